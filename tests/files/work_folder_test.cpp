// Work folders: a folder a killed run left behind is told from one in use
// and from the user's own, and only it is removed.
#include "core/files/work_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/files/archive_file.h"
#include "core/files/fsutil.h"
#include "tests/support/host.h"
#include "tests/support/temp_folder.h"

namespace mkav {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
  return names;
}

// A work folder made by a process that then ends without removing it, as a
// killed one does: the folder stays and its lock is gone.
[[maybe_unused]] const bool kLeaveStale = kavtest::RegisterChildAction("leave-stale", [](const auto& args) {
  auto* folder = new WorkFolder;  // never destroyed
  const bool made = folder->Make(PathFromUtf8(args.at(0)));
  if (made) std::ofstream(folder->contents() / "part") << "written before the kill";
  return made ? 0 : 1;
});

void LeaveStale(const fs::path& base) {
  const kavtest::ChildEnd child = kavtest::RunChildAction("leave-stale", {Utf8Name(base)});
  ASSERT_TRUE(child.ran && child.code == 0);
}

TEST(WorkFolder, MadeEmptyAndRemovedWithItsOwner) {
  kavtest::TempFolder dir("work");
  const fs::path base = dir.path() / "x.kav.work";
  {
    WorkFolder folder;
    ASSERT_TRUE(folder.Make(base));
    EXPECT_TRUE(fs::is_directory(folder.contents()));
    EXPECT_TRUE(fs::is_empty(folder.contents()));
    EXPECT_EQ(folder.contents().parent_path(), base);
    std::ofstream(folder.contents() / "f") << "data";
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_FALSE(WorkFolder().Make(dir.path() / "missing" / "x.kav.work"));
}

// A signal that ends the program removes a work folder in use with all it
// holds, as it removes the other side files (the signal's thread calls
// RemoveHeldSideFiles); its owner then finds nothing left to remove.
TEST(WorkFolder, RemovedWithTheSideFilesOnASignal) {
  kavtest::TempFolder dir("work");
  WorkFolder folder;
  ASSERT_TRUE(folder.Make(dir.path() / "x.kav.work"));
  fs::create_directories(folder.contents() / "sub");
  std::ofstream(folder.contents() / "sub" / "f") << "data";
  RemoveHeldSideFiles();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WorkFolder, OnlyWhatAKilledRunLeftIsRemoved) {
  kavtest::TempFolder dir("work");
  const fs::path base = dir.path() / "x.kav.work";
  WorkFolder running;  // in use: base
  ASSERT_TRUE(running.Make(base));
  ASSERT_NO_FATAL_FAILURE(LeaveStale(base));  // base-1
  ASSERT_EQ(Names(dir.path()), (std::set<std::string>{"x.kav.work", "x.kav.work-1"}));
  fs::copy(dir.path() / "x.kav.work-1", dir.path() / "x.kav.work-2", fs::copy_options::recursive);
  // The user's: a folder with a file of the marker's name but other words in
  // it, a folder without one, a file, a folder whose "owner" is a fifo (never
  // waited on), and names outside the family.
  fs::create_directories(dir.path() / "x.kav.work-3");
  std::ofstream(dir.path() / "x.kav.work-3" / "owner") << "my notes";
  fs::create_directories(dir.path() / "x.kav.work-4" / "contents");
  std::ofstream(dir.path() / "x.kav.work-5") << "a file";
  fs::create_directories(dir.path() / "x.kav.work-6");
  kavtest::MakeFifo(dir.path() / "x.kav.work-6" / "owner");
  fs::copy(dir.path() / "x.kav.work-1", dir.path() / "x.kav.work-old", fs::copy_options::recursive);
  fs::copy(dir.path() / "x.kav.work-1", dir.path() / "y.kav.work", fs::copy_options::recursive);

  WorkFolder::RemoveStale(base);
  EXPECT_EQ(Names(dir.path()),
            (std::set<std::string>{"x.kav.work", "x.kav.work-3", "x.kav.work-4", "x.kav.work-5",
                                   "x.kav.work-6", "x.kav.work-old", "y.kav.work"}));
  EXPECT_TRUE(fs::is_directory(running.contents()));

  // The next one takes the first free name and leaves the others alone.
  ASSERT_NO_FATAL_FAILURE(LeaveStale(base));  // base-1 again
  WorkFolder next;
  ASSERT_TRUE(next.Make(base));
  EXPECT_EQ(next.contents().parent_path(), dir.path() / "x.kav.work-1");
  EXPECT_TRUE(fs::is_empty(next.contents()));
  EXPECT_EQ(fs::file_size(dir.path() / "x.kav.work-3" / "owner"), 8u);
}

}  // namespace
}  // namespace mkav
