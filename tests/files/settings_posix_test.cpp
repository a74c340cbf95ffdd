/*
 * Exercises how recovery and Mark-of-the-Web defaults are resolved from a settings file and two
 * policy files, and how a zone mark is stored in an extended attribute. The fixture points a
 * ConfigPlaces into a temporary folder, each case writes or removes real files there, and the
 * functions under test receive those places as an argument, which keeps this machine's own
 * configuration out of the results. One test instead changes the process environment and current
 * folder, and puts both back before it checks anything. The zone tests extend the same fixture and
 * are skipped where the file system refuses user attributes.
 */
#include "core/files/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/temp_folder.h"

namespace mkav {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  // Only names the three paths. Nothing is created on disk, so a test starts with all three files
  // absent, and their parent folders too.
  void SetUp() override {
    places_.machine_policies = root_ / "etc/policies.ini";
    places_.user_policies = root_ / "config/MarvaneKAV/policies.ini";
    places_.settings = root_ / "config/MarvaneKAV/settings.ini";
  }

  // Writes the file, or removes it for no text.
  static void Put(const fs::path& path, const std::optional<std::string>& text) {
    // Removing a file that is not there is no error, so this serves both uses. An empty text still
    // creates an empty file, a different case from no file.
    fs::remove(path);
    if (!text) return;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << *text;
  }
  // A file that cannot be opened reads as an empty string, so this alone does not tell a missing
  // file from an empty one.
  static std::string Get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Has to stay declared before root_, which is initialised from it; members are initialised in
  // the order of their declaration.
  kavtest::TempFolder temp_{"settings"};
  const fs::path root_ = temp_.path();
  ConfigPlaces places_;
};

// XDG_CONFIG_HOME counts only as an absolute path; otherwise an absolute HOME with .config is
// used, and failing that there are no user files. For example, "relative" with "/home/u" gives
// /home/u/.config/MarvaneKAV, while "relative" with "." gives nothing. The machine's policy path
// depends on neither.
TEST(ConfigPlaces, ComeFromTheConfigurationFolderNeverTheCurrentOne) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* folder;  // of both user files; empty for none
  };
  const Case cases[] = {
      {"/xdg", "/home/u", "/xdg/MarvaneKAV"},
      {"", "/home/u", "/home/u/.config/MarvaneKAV"},
      {nullptr, "/home/u", "/home/u/.config/MarvaneKAV"},
      {"relative", "/home/u", "/home/u/.config/MarvaneKAV"},
      {nullptr, nullptr, ""},
      {"", "", ""},
      {nullptr, "relative", ""},
      {"relative", ".", ""},
  };
  for (const Case& c : cases) {
    const ConfigPlaces places = PlacesFor(c.xdg, c.home);
    const std::string at = std::string(c.xdg ? c.xdg : "(null)") + " " + (c.home ? c.home : "(null)");
    EXPECT_EQ(places.machine_policies, fs::path("/etc/MarvaneKAV/policies.ini")) << at;
    const fs::path folder = c.folder;
    // No folder has to mean an empty path. Joining the name to an empty folder would give the
    // relative "settings.ini", which is a file in the current folder.
    EXPECT_EQ(places.settings, folder.empty() ? fs::path() : folder / "settings.ini") << at;
    EXPECT_EQ(places.user_policies, folder.empty() ? fs::path() : folder / "policies.ini") << at;
  }
}

// The environment wrappers: with no home, a settings file in the current
// folder must not switch Mark-of-the-Web copying off.
TEST_F(SettingsTest, EnvironmentWithoutAHomeHasNoSettingsFile) {
  struct Saved {
    const char* name;
    // Without a value the variable was unset, which the restore below keeps apart from set but
    // empty.
    std::optional<std::string> value;
  };
  Saved saved[] = {{"XDG_CONFIG_HOME", {}}, {"HOME", {}}};
  // The values are copied because the pointer from getenv may not outlast the later changes to the
  // environment.
  for (Saved& s : saved) {
    if (const char* v = std::getenv(s.name)) s.value = v;
  }
  const fs::path old_folder = fs::current_path();
  // Two decoys, placed where a relative lookup from root_ would find them. Their values differ
  // from the defaults, so reading either one would show up in mark or recovery.
  Put(root_ / "settings.ini", "mark_of_the_web=0\nrecovery=50\n");
  Put(root_ / "MarvaneKAV/settings.ini", "mark_of_the_web=0\nrecovery=50\n");
  fs::current_path(root_);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  // Results from here on are only collected; they are checked once the folder and the variables
  // are restored.
  const fs::path no_home = SettingsPath();
  const ConfigPlaces places = SystemPlaces();
  ConfigPlaces no_machine = places;  // this machine's own policies stay out of the test
  no_machine.machine_policies.clear();
  const bool mark = MarkOfTheWebDefault(no_machine);
  const int recovery = RecoveryDefault(no_machine);
  const bool saved_setting = SetRecoveryDefault(7, no_machine);
  setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  const fs::path with_xdg = SettingsPath();
  fs::current_path(old_folder);
  for (const Saved& s : saved) {
    if (s.value) {
      setenv(s.name, s.value->c_str(), 1);
    } else {
      unsetenv(s.name);
    }
  }
  EXPECT_TRUE(no_home.empty());
  EXPECT_TRUE(places.user_policies.empty());
  EXPECT_TRUE(mark);
  EXPECT_EQ(recovery, 0);
  EXPECT_FALSE(saved_setting);
  // The refused save must not have fallen back to the file in the current folder either.
  EXPECT_EQ(Get(root_ / "settings.ini"), "mark_of_the_web=0\nrecovery=50\n");
  EXPECT_EQ(with_xdg, root_ / "MarvaneKAV/settings.ini");
}

// The value has to be the single character 0, directly after the equals sign and up to the end of
// the line. One carriage return before the newline belongs to the line end, so "0\r\n" is off, but
// "0\r\r\n" leaves "0\r" and stays on. The key must start the line and match in case.
TEST_F(SettingsTest, MarkOfTheWebIsOffOnlyForExactlyZero) {
  struct Case {
    std::optional<std::string> file;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"", true},
      {"mark_of_the_web=0", false},
      {"mark_of_the_web=0\n", false},
      {"mark_of_the_web=0\r\n", false},
      {"a=1\r\nmark_of_the_web=0\r\nb=2\r\n", false},
      {"mark_of_the_web=00", true},
      {"mark_of_the_web= 0", true},
      {"mark_of_the_web=", true},
      {"mark_of_the_web=0 ", true},
      {"mark_of_the_web=1\nmark_of_the_web=0\n", true},  // the first line counts
      {" mark_of_the_web=0", true},
      {"MARK_OF_THE_WEB=0", true},
      {"mark_of_the_web =0", true},
      {"mark_of_the_web=0\r\r\n", true},
  };
  for (const Case& c : cases) {
    Put(places_.settings, c.file);
    EXPECT_EQ(MarkOfTheWebDefault(places_), c.on) << (c.file ? *c.file : "(no file)");
  }
  places_.settings.clear();
  EXPECT_TRUE(MarkOfTheWebDefault(places_));
}

// Blanks and a sign are skipped and digits are read up to the first other character: " \t12x"
// gives 12. A result outside 1 to 100 becomes 0, the same as having no setting; it is not clamped
// to the nearest bound.
TEST_F(SettingsTest, RecoveryDefaultReadsLikeAtoiWithinOneToHundred) {
  struct Case {
    std::optional<std::string> file;
    int percent;
  };
  const Case cases[] = {
      {std::nullopt, 0},
      {"recovery=5", 5},
      {"recovery=7%", 7},
      {"recovery=0", 0},
      {"recovery=100", 100},
      {"recovery=1\r\n", 1},
      {"recovery=101", 0},
      {"recovery=-3", 0},
      {"recovery=+8", 8},
      {"recovery= \t12x", 12},
      {"recovery=", 0},
      {"recovery=abc", 0},
      {"recovery=99999999999999999999", 0},
      {"recovery=4294967301", 0},  // would wrap to 5 in 32 bits
      {"recovery=9\nrecovery=4\n", 9},
      {"x=1\r\n\r\nrecovery=30\r\n", 30},
      {" recovery=30", 0},
  };
  for (const Case& c : cases) {
    Put(places_.settings, c.file);
    EXPECT_EQ(RecoveryDefault(places_), c.percent) << (c.file ? *c.file : "(no file)");
  }
}

// A usable number in the machine's policies wins over the user's policies, which win over the
// settings file or the caller's wish. Usable only means that it fits 32 bits: 4294967295 does, so
// it overrides recovery=50 and then yields 0 for being out of range, while 4294967296 counts as
// absent and leaves 50. Policy values are read more strictly than settings: " 5" is no number
// here. A leading UTF-8 byte order mark does not hide the first key.
TEST_F(SettingsTest, PoliciesOverrideTheUserMachineFirst) {
  struct Case {
    std::optional<std::string> machine;
    std::optional<std::string> user;
    std::optional<std::string> settings;
    int recovery;
    // What the caller asks for. It passes through unchanged when neither policy file sets
    // MarkOfTheWeb; otherwise 0 forces the mark off, and 1 or 2 forces it on.
    bool mark_wanted;
    bool mark;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "recovery=50", 50, true, true},
      {std::nullopt, std::nullopt, std::nullopt, 0, false, false},
      {"RecoveryRecord=0", std::nullopt, "recovery=50", 0, true, true},
      {"RecoveryRecord=100", std::nullopt, "recovery=50", 100, true, true},
      {"RecoveryRecord=150", std::nullopt, "recovery=50", 0, true, true},
      {"RecoveryRecord=10\n", "RecoveryRecord=20\n", "recovery=50", 10, true, true},
      {std::nullopt, "RecoveryRecord=20\r\n", "recovery=50", 20, true, true},
      {"", "RecoveryRecord=20", std::nullopt, 20, true, true},
      // A value that is not a 32-bit number counts as absent in its file.
      {"RecoveryRecord=abc", "RecoveryRecord=20", std::nullopt, 20, true, true},
      {"RecoveryRecord=4294967296", std::nullopt, "recovery=50", 50, true, true},
      {"RecoveryRecord=4294967295", std::nullopt, "recovery=50", 0, true, true},
      {"RecoveryRecord= 5", std::nullopt, "recovery=50", 50, true, true},
      {"RecoveryRecord=", std::nullopt, "recovery=50", 50, true, true},
      {"recoveryrecord=5", std::nullopt, "recovery=50", 50, true, true},
      {"RecoveryRecord=7\nRecoveryRecord=8", std::nullopt, std::nullopt, 7, true, true},
      {"MarkOfTheWeb=0", std::nullopt, "mark_of_the_web=1", 0, true, false},
      {"MarkOfTheWeb=2", std::nullopt, "mark_of_the_web=0", 0, false, true},
      {std::nullopt, "MarkOfTheWeb=0", std::nullopt, 0, true, false},
      {"MarkOfTheWeb=1", "MarkOfTheWeb=0", std::nullopt, 0, false, true},
      {"x=1\nMarkOfTheWeb=0\nRecoveryRecord=3\n", std::nullopt, std::nullopt, 3, true, false},
      {"\xEF\xBB\xBFRecoveryRecord=6\r\n", std::nullopt, "recovery=50", 6, true, true},
  };
  for (const Case& c : cases) {
    Put(places_.machine_policies, c.machine);
    Put(places_.user_policies, c.user);
    Put(places_.settings, c.settings);
    const std::string at = (c.machine ? *c.machine : "-") + " | " + (c.user ? *c.user : "-");
    EXPECT_EQ(RecoveryDefault(places_), c.recovery) << at;
    EXPECT_EQ(MarkOfTheWeb(c.mark_wanted, places_), c.mark) << at;
  }
  // An arbitrary starting value, to show that a policy that is not found leaves the caller's
  // variable untouched.
  u32 value = 77;
  Put(places_.machine_policies, std::nullopt);
  Put(places_.user_policies, std::nullopt);
  EXPECT_FALSE(PolicyNumber("RecoveryRecord", value, places_));
  EXPECT_EQ(value, 77u);
}

// The percent comes with where it came from: a policy, also one that turns
// the record off, or a settings value that counts; else nowhere.
TEST_F(SettingsTest, ChooseRecoveryTellsWhereThePercentCameFrom) {
  struct Case {
    std::optional<std::string> machine;
    std::optional<std::string> user;
    std::optional<std::string> settings;
    int percent;
    RecoveryOrigin origin;
  };
  // Out-of-range values part ways here: recovery=101 is as good as no setting and gives kNone, but
  // RecoveryRecord=150 still decides the outcome, so its 0 percent is reported as kPolicy.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 0, RecoveryOrigin::kNone},
      {std::nullopt, std::nullopt, "recovery=5", 5, RecoveryOrigin::kSettingsFile},
      {std::nullopt, std::nullopt, "recovery=0", 0, RecoveryOrigin::kNone},
      {std::nullopt, std::nullopt, "recovery=101", 0, RecoveryOrigin::kNone},
      {"RecoveryRecord=9", std::nullopt, "recovery=5", 9, RecoveryOrigin::kPolicy},
      {std::nullopt, "RecoveryRecord=0", "recovery=5", 0, RecoveryOrigin::kPolicy},
      {"RecoveryRecord=150", std::nullopt, std::nullopt, 0, RecoveryOrigin::kPolicy},
  };
  for (const Case& c : cases) {
    Put(places_.machine_policies, c.machine);
    Put(places_.user_policies, c.user);
    Put(places_.settings, c.settings);
    const RecoveryChoice choice = ChooseRecovery(places_);
    const std::string at = (c.machine ? *c.machine : "-") + " | " + (c.user ? *c.user : "-") +
                           " | " + (c.settings ? *c.settings : "-");
    EXPECT_EQ(choice.percent, c.percent) << at;
    EXPECT_EQ(choice.origin, c.origin) << at;
  }
}

// A pipe in the place of a settings or policy file is named, never waited
// on for a writer.
TEST_F(SettingsTest, PipesInTheirPlacesAreNotWaitedOn) {
  for (const fs::path* place : {&places_.machine_policies, &places_.user_policies, &places_.settings}) {
    fs::create_directories(place->parent_path());
    // Opening a pipe for reading normally blocks until a writer comes, and none does here, so a
    // plain open would hang this test instead of failing it.
    ASSERT_EQ(mkfifo(place->c_str(), 0600), 0);
  }
  EXPECT_EQ(RecoveryDefault(places_), 0);
  EXPECT_TRUE(MarkOfTheWeb(true, places_));
  EXPECT_EQ(SettingsProblem(places_), "cannot read the settings file " + places_.settings.string() +
                                          ": it is not a file; its settings are not used");
}

// Every old recovery line is dropped, the other lines are kept in order, blank ones included, and
// the new line goes last. Line ends become plain newlines: "a=1\r\nrecovery=3\r\n\r\nrecovery=4"
// set to 10 gives "a=1\n\nrecovery=10\n". The number is written as given, even -3 or 250, since
// the range is applied on reading.
TEST_F(SettingsTest, SetRecoveryDefaultKeepsOtherLines) {
  struct Case {
    std::optional<std::string> before;
    int percent;
    std::string after;
  };
  const Case cases[] = {
      {"a=1\r\nrecovery=3\r\n\r\nrecovery=4", 10, "a=1\n\nrecovery=10\n"},
      {std::nullopt, 5, "recovery=5\n"},
      {"", 0, "recovery=0\n"},
      {"mark_of_the_web=0\nrecovery=1\nb", -3, "mark_of_the_web=0\nb\nrecovery=-3\n"},
      {"recovery=3\n", 250, "recovery=250\n"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_ / "config");  // the folders are made as well
    Put(places_.settings, c.before);
    ASSERT_TRUE(SetRecoveryDefault(c.percent, places_));
    EXPECT_EQ(Get(places_.settings), c.after);
  }
  // The last case left recovery=250 in the file, which reads back as 0.
  EXPECT_EQ(RecoveryDefault(places_), 0);
  ASSERT_TRUE(SetRecoveryDefault(25, places_));
  EXPECT_EQ(RecoveryDefault(places_), 25);

  places_.settings = root_ / "file/settings.ini";  // a file stands where the folder would be
  Put(root_ / "file", "x");
  EXPECT_FALSE(SetRecoveryDefault(5, places_));
  places_.settings.clear();
  EXPECT_FALSE(SetRecoveryDefault(5, places_));
}

// Adds one unmarked file to the fixture. The skip in SetUp keeps the test bodies from running
// where attributes cannot be stored.
class ZoneTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    file_ = root_ / "file";
    Put(file_, "contents");
    // The probe uses another attribute name, so the file still carries no zone mark when a test
    // starts.
    if (setxattr(file_.c_str(), "user.probe", "x", 1, 0) != 0) {
      GTEST_SKIP() << "the temporary folder's file system takes no user extended attributes";
    }
  }
  // Reads the attribute without following a link, independently of the code under test. The buffer
  // is larger than the 65536 bytes Linux allows for a value, so size is no cause of failure; any
  // error reads as "(none)".
  static std::string Attribute(const fs::path& path) {
    std::string text(70000, '\0');
    const ssize_t n = lgetxattr(path.c_str(), "user.Zone.Identifier", text.data(), text.size());
    return n < 0 ? "(none)" : text.substr(0, static_cast<size_t>(n));
  }
  static void SetAttribute(const fs::path& path, const std::string& text) {
    // The length is passed explicitly, so zero bytes inside the text are stored too. A failure
    // here ends only this helper, and the calling test goes on.
    ASSERT_EQ(setxattr(path.c_str(), "user.Zone.Identifier", text.data(), text.size(), 0), 0);
  }

  fs::path file_;
};

TEST_F(ZoneTest, OnlyTextWithZoneIdCountsAsAMark) {
  struct Case {
    std::string stored;
    bool mark;
  };
  // The text "ZoneId=" may stand anywhere but must match in case, and the whole stored value is
  // then returned. The entry with a zero byte gives its length of 12, as the string would
  // otherwise end after "a"; it shows that the search goes on past that byte.
  const Case cases[] = {
      {"[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=https://example.com/\r\n", true},
      {"ZoneId=", true},
      {"xZoneId=3", true},
      {std::string("a\0b ZoneId=4", 12), true},
      {"[ZoneTransfer]\r\nZone=3\r\n", false},
      {"zoneid=3", false},
      {"ZoneId", false},
  };
  EXPECT_EQ(ZoneIdentifier(file_), "");
  EXPECT_EQ(ZoneIdentifier(root_ / "missing"), "");
  for (const Case& c : cases) {
    SetAttribute(file_, c.stored);
    EXPECT_EQ(ZoneIdentifier(file_), c.mark ? c.stored : "") << c.stored;
  }
  // Read through a link to the marked file.
  fs::create_symlink("file", root_ / "link");
  // The file still holds the last case, "ZoneId" without the equals sign, so there is no mark to
  // read through the link yet.
  EXPECT_EQ(ZoneIdentifier(root_ / "link"), "");
  SetAttribute(file_, "ZoneId=3");
  EXPECT_EQ(ZoneIdentifier(root_ / "link"), "ZoneId=3");

  // The largest attribute the system keeps is read whole, if this file
  // system keeps one that large.
  std::string large(65536, 'z');
  // Puts the key in the last 7 bytes, 65529 + 7 = 65536, so a read cut short by even one byte
  // would miss the mark.
  large.replace(65529, 7, "ZoneId=");
  if (setxattr(file_.c_str(), "user.Zone.Identifier", large.data(), large.size(), 0) == 0) {
    EXPECT_EQ(ZoneIdentifier(file_), large);
  }
}

// Reading a mark follows links, but writing by path does not: the link's target stays unmarked,
// and a missing file is not created. A new text replaces the old one whole, and an empty text
// changes nothing.
TEST_F(ZoneTest, MarkZoneWritesReplacesAndNeverFollowsLinks) {
  MarkZone(file_, "");
  EXPECT_EQ(Attribute(file_), "(none)");
  MarkZone(file_, "ZoneId=3\r\nHostUrl=about:internet\r\n");
  EXPECT_EQ(Attribute(file_), "ZoneId=3\r\nHostUrl=about:internet\r\n");
  MarkZone(file_, "ZoneId=2");
  EXPECT_EQ(Attribute(file_), "ZoneId=2");
  MarkZone(file_, "");  // no text: the mark stays
  EXPECT_EQ(Attribute(file_), "ZoneId=2");

  Put(root_ / "other", "x");
  fs::create_symlink("other", root_ / "link");
  MarkZone(root_ / "link", "ZoneId=3");
  EXPECT_EQ(Attribute(root_ / "other"), "(none)");
  MarkZone(root_ / "missing", "ZoneId=3");
  EXPECT_FALSE(fs::exists(root_ / "missing"));

  // The overload for an open file marks whatever the descriptor refers to, and a read-only one is
  // enough. This file was still unmarked after the attempt through the link, so the mark found
  // below comes from this call.
  const int fd = open((root_ / "other").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  MarkZone(fd, "ZoneId=4");
  close(fd);
  EXPECT_EQ(Attribute(root_ / "other"), "ZoneId=4");
}

}  // namespace
}  // namespace mkav
