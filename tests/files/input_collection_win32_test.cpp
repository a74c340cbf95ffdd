#include "core/files/input_collection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files/fsutil.h"
#include "tests/support/temp_folder.h"

namespace mkav {
namespace {

namespace fs = std::filesystem;

// The drive of the test folder ("C:"), whose root every form below names.
std::string DriveOf(const fs::path& folder) {
  return Utf8Name(fs::absolute(folder)).substr(0, 2);
}

// A drive's root has no name to stand under in the archive: refused as a
// root is on every system, never taken for a missing file, and the
// caller's lists are left as they were.
TEST(InputCollectionWin32, DriveRootsAreRefusedAsRoots) {
  const kavtest::TempFolder temp("root");
  const std::string drive = DriveOf(temp.path());
  ASSERT_EQ(drive.size(), 2u);
  ASSERT_EQ(drive[1], ':');
  const std::string extended = "\\\\?\\" + drive + "\\";
  for (const std::string& input : {drive + "\\", drive + "/", drive + "\\\\", extended}) {
    SCOPED_TRACE(input);
    std::vector<Entry> entries(1);
    PathList paths = {"kept"};
    std::string error;
    EXPECT_FALSE(CollectInputs({input}, &entries, &paths, &error, nullptr));
    EXPECT_EQ(error, "cannot archive " + input + " (give a file or a folder)");
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(paths.size(), 1u);
  }
}

// Trailing separators of a folder below a root still go: the folder is
// named by its own name, whichever separator the input ends in.
TEST(InputCollectionWin32, FolderWithTrailingSeparatorKeepsItsName) {
  const kavtest::TempFolder temp("trail");
  fs::create_directories(temp.path() / "photos");
  std::ofstream(temp.path() / "photos" / "a.txt", std::ios::binary) << "a";
  const std::string folder = Utf8Name(fs::absolute(temp.path() / "photos"));
  for (const std::string& input : {folder + "\\", folder + "/", folder + "\\\\"}) {
    SCOPED_TRACE(input);
    std::vector<Entry> entries;
    PathList paths;
    std::string error;
    ASSERT_TRUE(CollectInputs({input}, &entries, &paths, &error, nullptr)) << error;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "photos");
    EXPECT_EQ(entries[1].name, "photos/a.txt");
  }
}

}  // namespace
}  // namespace mkav
