/*
 * Checks which note or message LargePagesExitOutcome gives for an exit code and the setting that
 * was asked for. Each row expects one of the two texts and a null for the other. Code 0 follows
 * the request, while code 3 gives the large note even when off was asked.
 */
#include "gui/large_pages_outcome.h"

#include <gtest/gtest.h>

#include <string>

namespace KAV_TEST_FILE_SCOPE {
namespace {

// A std::string can't be built from a null pointer, so null gets a text of its own, distinct from
// "".
std::string Text(const char* s) { return s ? s : "(none)"; }

TEST(LargePagesOutcome, EachExitCodeGivesItsNoteOrMessage) {
  const std::string cannot = plat::kCannotChangeMessage;
  const std::string admin = "An administrator gave this account that right, so Marvane KAV leaves it alone.";
  struct Case {
    int code;
    bool on;
    std::string note, message;
  };
  const Case cases[] = {
      {0, true, "Large after next sign-in", "(none)"},
      {0, false, "Standard after next sign-in", "(none)"},
      {1, true, "(none)", cannot},
      {2, true, "(none)", cannot},
      {2, false, "(none)", cannot},
      {3, true, "Large after next sign-in", "(none)"},
      {3, false, "Large after next sign-in", "(none)"},
      {4, false, "(none)", admin},
      {5, true, "(none)", cannot},
      {-1, false, "(none)", cannot},
      {259, true, "(none)", cannot},  // STILL_ACTIVE and other odd codes
  };
  for (const Case& c : cases) {
    const plat::LargePagesOutcome out = plat::LargePagesExitOutcome(c.code, c.on);
    EXPECT_EQ(Text(out.note), c.note) << c.code << " " << c.on;
    EXPECT_EQ(Text(out.message), c.message) << c.code << " " << c.on;
  }
  // The rows above compare with the constant itself, so only this pins its wording.
  EXPECT_EQ(cannot,
            "Marvane KAV can't change this setting from here. An administrator can turn it on in "
            "Local Security Policy (secpol.msc, on Windows Pro and above): Local Policies, User "
            "Rights Assignment, \"Lock pages in memory\", then add your account and sign out of "
            "Windows and back in.");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
