#include "core/files/path_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace mkav {
namespace {

namespace fs = std::filesystem;

// Each path comes back as it went in, by index, as the last, and in turn,
// whatever the paths around it hold.
TEST(PathList, GivesEveryPathBackAsItWasAdded) {
  const std::vector<fs::path> added = {
      fs::path("photos") / "a.jpg", "", fs::path("photos") / "x" / "y.jpg", "single",
      fs::path("caf\xC3\xA9") / "n\xC3\xBC"};
  PathList list;
  EXPECT_TRUE(list.empty());
  for (const fs::path& p : added) list.push_back(p);
  ASSERT_EQ(list.size(), added.size());
  for (std::size_t i = 0; i < added.size(); ++i) {
    EXPECT_EQ(list[i], added[i]) << i;
    EXPECT_EQ(list.Native(i), added[i].native()) << i;
  }
  EXPECT_EQ(list.back(), added.back());
  std::size_t i = 0;
  for (const fs::path& p : list) EXPECT_EQ(p, added[i++]);
  EXPECT_EQ(i, added.size());
}

TEST(PathList, ListsOfTheSamePathsAreEqual) {
  PathList a = {"x", "yz"};
  PathList b;
  b.push_back("x");
  b.push_back("yz");
  EXPECT_EQ(a, b);
  // The same characters cut in other places are other paths.
  EXPECT_NE(a, (PathList{"xy", "z"}));
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.characters(), 0u);
}

}  // namespace
}  // namespace mkav
