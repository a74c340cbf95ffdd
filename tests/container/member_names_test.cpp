#include "core/container/member_names.h"

#include <gtest/gtest.h>

#include <string>

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

TEST(SafeArchiveName, RefusesEverythingThatLeavesOrConfusesTheFolder) {
  struct Case {
    std::string name;
    bool safe;
  };
  const Case cases[] = {
      {"file", true},
      {"dir/sub/file.txt", true},
      {".profile", true},
      {"dir/.hidden/..x", true},
      {"a\x01" "b", true},  // control characters are allowed
      {"CON", true},        // so are names Windows reserves
      {"", false},
      {"/abs", false},
      {"dir/", false},
      {"a//b", false},
      {".", false},
      {"..", false},
      {"a/./b", false},
      {"a/../b", false},
      {"../x", false},
      {"a/..", false},
      // Cut at the NUL, the name would be another entry's.
      {std::string("a\0b", 3), false},
      {std::string("dir/\0", 5), false},
      // Bytes of a name on every system: Linux trees hold them, and Windows
      // writes such names in a form of its own, a '\' never a separator.
      {"a\\b", true},
      {"..\\x", true},  // one name, not a step up
      {"system/system-systemd\\x2dcryptsetup.slice", true},
      {"C:x", true},
      {"man3/App::Cpan.3perl", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeArchiveName(c.name), c.safe) << c.name;
  }
}

TEST(SafeLinkTarget, UpwardStepsOnlyFirstAndNoDeeperThanTheLink) {
  struct Case {
    const char* link;
    std::string target;
    bool safe;
  };
  const Case cases[] = {
      {"d/link", "../x", true},
      {"d/link", "./../x", true},
      {"d/link", "x/./y", true},
      {"d/link", "x//y/", true},
      {"d/link", "C:x", true},  // ':' is allowed in a target
      {"d/link", "..", true},
      {"d/e/link", "../../x", true},
      {"link", "x", true},
      {"d/link", "../../x", false},
      {"d/link", "x/../y", false},  // down and up again is refused
      {"link", "../x", false},
      {"link", "..", false},
      {"d/link", "/etc/passwd", false},
      {"d/link", "..\\x", false},
      {"d/link", "", false},
      {"d/link", std::string("x\0y", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeLinkTarget(c.link, c.target), c.safe) << c.link << " -> " << c.target;
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
