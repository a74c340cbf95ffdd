/*
 * Tests registering and unregistering the archive file types at two levels. The shared register
 * and unregister logic first runs against an in-memory store that logs its changes in order, so
 * the tests can compare exact rows, stops after a failed write and the closing notification. The
 * command-line forms, desktop-entry quoting and file-name matching are then checked as plain
 * functions. The last group starts the real program in a throw-away home and compares its files
 * before and after a run. Its environment must be set before the program starts, because the
 * folders come from there.
 */
#include "gui/file_association.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "gui/file_association_xdg.h"
#include "gui/icons.h"
#include "gui/spawn.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace fs = std::filesystem;
using filetype::kProgId;

// The per-user classes registry in memory: keys with their named values,
// and a log of every change in order.
class MemoryStore : public filetype::Store {
 public:
  // Key path, then value name, then text. The empty name stands for a key's default value, which
  // is where an extension keeps its owner.
  std::map<std::string, std::map<std::string, std::string>> keys;
  std::vector<std::string> log;
  // Counted from 0 over the life of the store, so the -1 set here matches no write.
  int fail_write = -1;  // the index of the write that fails with status 5
  // A key listed here returns its status and keeps its data, as a removal refused by the system
  // would.
  std::map<std::string, long> delete_status;  // forced results of DeleteTree

  // A missing key and a missing value give the same false, and *text is then left as it was.
  bool Read(const std::string& key, const std::string& name, std::string* text) override {
    const auto k = keys.find(key);
    if (k == keys.end()) return false;
    const auto v = k->second.find(name);
    if (v == k->second.end()) return false;
    *text = v->second;
    return true;
  }
  long Write(const std::string& key, const std::string& name, const std::string& text) override {
    // The counter moves on for a failed write too, but that write reaches neither the log nor the
    // keys. With fail_write = 4 the log therefore holds exactly rows 0 to 3.
    if (writes_++ == fail_write) return 5;
    log.push_back(key + "|" + name + "=" + text);
    keys[key][name] = text;
    return 0;
  }
  long DeleteTree(const std::string& key) override {
    // Logged before the outcome is known, so the log shows attempts, including those that find
    // nothing or are forced to fail.
    log.push_back("delete " + key);
    if (delete_status.count(key)) return delete_status[key];
    bool found = false;
    for (auto it = keys.begin(); it != keys.end();) {
      // The key itself or anything below it. The added backslash keeps siblings out: deleting a
      // key ending in ".kav" would not touch one ending in ".kavx".
      if (it->first == key || it->first.rfind(key + "\\", 0) == 0) {
        // erase returns the next element, so the iterator moves on in the other branch alone;
        // stepping here as well would skip a key.
        it = keys.erase(it);
        found = true;
      } else {
        ++it;
      }
    }
    return found ? 0 : filetype::kNotFound;
  }
  // Shares the log with the writes, which lets a test prove that the notification comes after
  // them.
  void Notify() override { log.push_back("notify"); }

 private:
  int writes_ = 0;
};

// The space in the folder name makes the quotes in the icon and command rows matter: unquoted, the
// command would split after "/opt/Marvane".
const std::string kProgram = "/opt/Marvane KAV/mkav_gui";

// The expected log of one registration, in MemoryStore's "key|name=text" form. Nothing stands
// between "|" and "=" where a default value is written. The order is part of the check, since the
// failure test compares prefixes of this list.
std::vector<std::string> NineRows(const std::string& program) {
  const std::string q = "\"" + program + "\"";
  return {
      "Software\\Classes\\.kav|=MarvaneKAV.Archive",
      "Software\\Classes\\.kav|PerceivedType=compressed",
      "Software\\Classes\\.mkav|=MarvaneKAV.Archive",
      "Software\\Classes\\.mkav|PerceivedType=compressed",
      "Software\\Classes\\MarvaneKAV.Archive|=Marvane KAV archive",
      "Software\\Classes\\MarvaneKAV.Archive\\DefaultIcon|=" + q + ",0",
      "Software\\Classes\\MarvaneKAV.Archive\\shell|=open",
      "Software\\Classes\\MarvaneKAV.Archive\\shell\\open|Icon=" + q + ",0",
      "Software\\Classes\\MarvaneKAV.Archive\\shell\\open\\command|=" + q + " \"%1\"",
  };
}

std::string Refusal(const std::string& ext, const std::string& owner) {
  return "The " + ext + " type already belongs to \"" + owner +
         "\" for this user. Remove that association first (or run --unregister of that program).";
}

TEST(FileAssociation, RegisterWritesTheNineRowsInOrderThenNotifies) {
  MemoryStore store;
  std::string message;
  ASSERT_TRUE(filetype::Register(store, kProgram, &message));
  // The whole log is compared, so an extra, missing or reordered write fails as well as a wrong
  // text.
  std::vector<std::string> want = NineRows(kProgram);
  want.push_back("notify");
  EXPECT_EQ(store.log, want);
  EXPECT_EQ(message,
            "Files named .kav (and .mkav) now show the Marvane KAV icon, are listed as \"Marvane KAV "
            "archive\" and open in:\n\n/opt/Marvane KAV/mkav_gui\n\nRun --register again if the program "
            "moves.");

  // Twice: the own ProgID counts as free. After a move the paths follow.
  store.log.clear();
  // The store still holds the first registration, so both extensions already name our ProgID. Each
  // row is written again, not just the changed ones, and the old path is overwritten.
  ASSERT_TRUE(filetype::Register(store, "/usr/bin/mkav_gui", &message));
  want = NineRows("/usr/bin/mkav_gui");
  want.push_back("notify");
  EXPECT_EQ(store.log, want);
  EXPECT_EQ(store.keys["Software\\Classes\\MarvaneKAV.Archive\\shell\\open\\command"][""],
            "\"/usr/bin/mkav_gui\" \"%1\"");
}

TEST(FileAssociation, OwnershipOfEachExtensionIsTestedBeforeAnyWrite) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> before;  // extension -> its default value
    bool ok;
    std::string message;  // for refusals
  };
  // Exactly kReadBytes characters, the length at which the registration no longer takes the text
  // for another program's name.
  const std::string long_text(filetype::kReadBytes, 'x');
  const Case cases[] = {
      {"free", {}, true, ""},
      {"empty text is taken over", {{".kav", ""}, {".mkav", ""}}, true, ""},
      {"own ProgID", {{".kav", kProgId}, {".mkav", kProgId}}, true, ""},
      {"unreadably long text counts as free", {{".kav", long_text}}, true, ""},
      {"case differs: another program", {{".kav", "marvanekav.archive"}}, false, Refusal(".kav", "marvanekav.archive")},
      {".kav taken", {{".kav", "7-Zip.kav"}}, false, Refusal(".kav", "7-Zip.kav")},
      {".mkav taken, .kav free", {{".mkav", "Other.Prog"}}, false, Refusal(".mkav", "Other.Prog")},
  };
  for (const Case& c : cases) {
    MemoryStore store;
    // Set directly in the map, past Write, so the log stays empty and the write counter at 0.
    for (const auto& [ext, text] : c.before) store.keys["Software\\Classes\\" + ext][""] = text;
    const auto before = store.keys;
    std::string message;
    EXPECT_EQ(filetype::Register(store, kProgram, &message), c.ok) << c.what;
    if (c.ok) {
      // Nine rows and the notification.
      EXPECT_EQ(store.log.size(), 10u) << c.what;
      EXPECT_EQ(store.keys["Software\\Classes\\.kav"][""], kProgId) << c.what;
    } else {
      EXPECT_EQ(message, c.message) << c.what;
      EXPECT_TRUE(store.log.empty()) << c.what;  // nothing written, nothing announced
      EXPECT_EQ(store.keys, before) << c.what;
    }
  }
}

// Fails the first, a middle and the last row. No rollback is made: the log ends with the rows
// before the failure, and no notification follows.
TEST(FileAssociation, FailedWriteStopsWithItsStatusAndKeepsEarlierRows) {
  for (int at : {0, 4, 8}) {
    MemoryStore store;
    store.fail_write = at;
    std::string message;
    EXPECT_FALSE(filetype::Register(store, kProgram, &message));
    EXPECT_EQ(message, "Could not write the registry keys (error 5).");
    const std::vector<std::string> rows = NineRows(kProgram);
    EXPECT_EQ(store.log, std::vector<std::string>(rows.begin(), rows.begin() + at)) << at;
  }
  MemoryStore store;
  std::string message;
  // An empty program path is refused before the store is changed, with a message of its own
  // instead of a status.
  EXPECT_FALSE(filetype::Register(store, "", &message));
  EXPECT_EQ(message, "Cannot find this program's own path.");
  EXPECT_TRUE(store.log.empty());
}

TEST(FileAssociation, UnregisterRemovesOnlyWhatIsOursAndReportsRealFailures) {
  const std::string done = "The .kav and .mkav file types are no longer registered for this user.";
  {  // nothing registered: still a success
    MemoryStore store;
    std::string message;
    EXPECT_TRUE(filetype::Unregister(store, &message));
    EXPECT_EQ(message, done);
    // With no extension naming our ProgID, no delete is tried on either of them. The ProgID tree
    // is deleted without a look first, and its kNotFound counts as success.
    EXPECT_EQ(store.log, (std::vector<std::string>{"delete Software\\Classes\\MarvaneKAV.Archive", "notify"}));
  }
  {  // registered, then .mkav given to another program: that one stays
    MemoryStore store;
    std::string message;
    ASSERT_TRUE(filetype::Register(store, kProgram, &message));
    // Only the default value changes hands; the PerceivedType written by the registration stays in
    // the key.
    store.keys["Software\\Classes\\.mkav"][""] = "Other.Prog";
    EXPECT_TRUE(filetype::Unregister(store, &message));
    EXPECT_EQ(message, done);
    // The .kav key and the ProgID with its subkeys are gone. The key now owned by the other
    // program is kept whole, not just its default value.
    ASSERT_EQ(store.keys.size(), 1u);
    EXPECT_EQ(store.keys.begin()->first, "Software\\Classes\\.mkav");
    EXPECT_EQ(store.keys.begin()->second[""], "Other.Prog");
  }
  {  // a removal that fails for another reason than absence
    MemoryStore store;
    std::string message;
    ASSERT_TRUE(filetype::Register(store, kProgram, &message));
    // Status 5 differs from kNotFound, so it must be reported, yet it must not keep the remaining
    // removals or the notification from happening.
    store.delete_status["Software\\Classes\\.kav"] = 5;
    EXPECT_FALSE(filetype::Unregister(store, &message));
    EXPECT_EQ(message, "Could not remove the registration (error 5).");
    EXPECT_EQ(store.keys.count("Software\\Classes\\MarvaneKAV.Archive"), 0u);  // the rest still went
    EXPECT_EQ(store.log.back(), "notify");
  }
}

// The first argument alone selects the form, and --quiet counts only directly after it. Both are
// compared with case, and further words are ignored.
TEST(FileAssociation, RegistrationFormsOfTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool active, unregister, quiet;
  };
  const Case cases[] = {
      {{"mkav_gui", "--register"}, true, false, false},
      {{"mkav_gui", "--unregister", "--quiet"}, true, true, true},
      {{"mkav_gui", "--register", "--quiet", "more"}, true, false, true},
      {{"mkav_gui", "--register", "--Quiet"}, true, false, false},
      {{"mkav_gui", "--register", "x", "--quiet"}, true, false, false},
      {{"mkav_gui", "--Register"}, false, false, false},
      {{"mkav_gui", "a.kav", "--register"}, false, false, false},
      {{"mkav_gui"}, false, false, false},
  };
  for (const Case& c : cases) {
    const filetype::RegistrationForm form = filetype::ParseRegistrationForm(c.args);
    // The remainder keeps the label in range: with one argument 1 % 1 is 0 and names the program,
    // with more it is 1 and names the option.
    EXPECT_EQ(form.active, c.active) << c.args[1 % c.args.size()];
    // The other two fields are not checked for an inactive form.
    if (!c.active) continue;
    EXPECT_EQ(form.unregister, c.unregister);
    EXPECT_EQ(form.quiet, c.quiet);
  }

  // The exit code, and the message shown only without --quiet.
  for (const bool quiet : {false, true}) {
    MemoryStore store;
    store.keys["Software\\Classes\\.kav"][""] = "Other.Prog";
    std::vector<std::pair<std::string, bool>> shown;
    const auto show = [&](const std::string& text, bool error) { shown.emplace_back(text, error); };
    filetype::RegistrationForm form{true, false, quiet};
    // The refusal gives exit code 1 with or without --quiet; only the message is suppressed.
    EXPECT_EQ(filetype::RunRegistrationForm(form, store, kProgram, show), 1);
    form.unregister = true;
    // Succeeds although .kav belongs to another program, since leaving a foreign extension alone
    // is no failure.
    EXPECT_EQ(filetype::RunRegistrationForm(form, store, kProgram, show), 0);
    if (quiet) {
      EXPECT_TRUE(shown.empty());
    } else {
      ASSERT_EQ(shown.size(), 2u);
      EXPECT_EQ(shown[0], std::make_pair(Refusal(".kav", "Other.Prog"), true));
      EXPECT_FALSE(shown[1].second);
    }
  }
}

// Two layers of escaping meet here. Quoting puts a backslash before ", $, ` and \, then the
// desktop file's string rules double each backslash. So a quote ends up with two backslashes
// before it, and a single backslash becomes four. A percent sign is doubled because % starts a
// field code such as %f.
TEST(XdgAssociation, ExecLineQuotesThePathForDesktopEntries) {
  struct Case {
    std::string program, exec;
  };
  const Case cases[] = {
      {"/usr/bin/mkav_gui", "\"/usr/bin/mkav_gui\" %f"},
      {"/opt/My Apps/mkav_gui", "\"/opt/My Apps/mkav_gui\" %f"},
      {"/a\"b/$x/`c`/d\\e/100%/f", "\"/a\\\\\"b/\\\\$x/\\\\`c\\\\`/d\\\\\\\\e/100%%/f\" %f"},
  };
  for (const Case& c : cases) {
    std::string exec;
    ASSERT_TRUE(filetype::ExecLine(c.program, &exec)) << c.program;
    EXPECT_EQ(exec, c.exec);
  }
  std::string exec;
  // Refused: a relative path, a path with a line break, which would end the Exec line and begin
  // another key, and an empty path.
  EXPECT_FALSE(filetype::ExecLine("mkav_gui", &exec));
  EXPECT_FALSE(filetype::ExecLine("/tmp/a\nExec=/bin/evil", &exec));
  EXPECT_FALSE(filetype::ExecLine("", &exec));
}

// For "archive.kav" the user's weight 60 beats both patterns of weight 50 that match. For
// "archive.mkav" the weight 80 pattern is out because its cs flag demands capitals; two of weight
// 50 remain, and the 12 characters of "archive.*kav" beat the 6 of "*.mkav".
TEST(XdgAssociation, TypeOfNameTakesWeightThenLengthThenFirst) {
  const kavtest::TempFolder dir("globs");
  const fs::path user = dir.path() / "user", system = dir.path() / "system";
  std::ofstream(user) << "# comment\n60:application/x-marvane-kav:*.kav\n";
  std::ofstream(system) << "50:application/x-other:*.kav\n80:application/x-exact:ARCHIVE.MKAV:cs\n"
                           "50:application/x-long:archive.*kav\n50:text/x-short:*.mkav\n";
  // The last file does not exist; it must add nothing and not spoil the lookup.
  const std::vector<std::string> files = {user.string(), system.string(), (dir.path() / "missing").string()};
  EXPECT_EQ(filetype::TypeOfName(files, "archive.kav"), "application/x-marvane-kav");
  EXPECT_EQ(filetype::TypeOfName(files, "archive.KAV"), "application/x-marvane-kav");
  EXPECT_EQ(filetype::TypeOfName(files, "archive.mkav"), "application/x-long");
  EXPECT_EQ(filetype::TypeOfName(files, "ARCHIVE.MKAV"), "application/x-exact");
  EXPECT_EQ(filetype::TypeOfName(files, "archive.zip"), "");
}

// A throw-away home with its own data and configuration folders, no desktop
// named (so the generic xdg-mime rules apply) and no display.
class XdgHome : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests can rely on all three
  // tools.
  void SetUp() override {
    for (const char* tool : {"xdg-mime", "update-mime-database", "update-desktop-database"}) {
      if (plat::FindProgram(tool).empty()) GTEST_SKIP() << tool << " missing (scripts/deps installs it)";
    }
  }
  fs::path Data() const { return home_.path() / "data"; }
  fs::path Package() const { return Data() / "mime/packages/marvane-kav.xml"; }
  fs::path Desktop() const { return Data() / "applications/marvane-kav.desktop"; }
  fs::path AppIcon() const { return Data() / "icons/hicolor/scalable/apps/marvane-kav.svg"; }
  fs::path TypeIcon() const { return Data() / "icons/hicolor/scalable/mimetypes/application-x-marvane-kav.svg"; }

  // Runs the built program as a separate process and returns its status; its output is dropped, so
  // messages are checked through an XdgStore in the test process.
  static int Gui(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {MKAV_GUI};
    argv.insert(argv.end(), words.begin(), words.end());
    std::string out;
    return plat::RunCapture(argv, &out);
  }
  // Returns the output and drops the status, so a check against "" says that the tool printed
  // nothing, not that it succeeded.
  static std::string Capture(const std::vector<std::string>& argv) {
    std::string out;
    plat::RunCapture(argv, &out);
    return out;
  }
  // Every file under the home with its content.
  std::map<std::string, std::string> Snapshot() const {
    // Compares by path and content: a file rewritten with the same bytes counts as unchanged, and
    // a new empty folder goes unnoticed.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      files[entry.path().string()] = text.str();
    }
    return files;
  }
  // A desktop entry of another program for `type`, made its default.
  void OtherProgramOwns(const std::string& type) {
    fs::create_directories(Data() / "applications");
    std::ofstream(Data() / "applications/other.desktop")
        << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %f\nMimeType=" << type << ";\n";
    // ASSERT returns from this helper only; the calling test goes on after a failure here.
    ASSERT_EQ(Capture({"xdg-mime", "default", "other.desktop", type}), "");
  }

  // Must stay before env_, whose initializers use its path: members are built in order of
  // declaration and destroyed in reverse.
  kavtest::TempFolder home_{"xdg-home"};
  kavtest::ScopedEnv env_[11] = {
      {"HOME", home_.path().c_str()},
      {"XDG_DATA_HOME", (home_.path() / "data").c_str()},
      {"XDG_CONFIG_HOME", (home_.path() / "config").c_str()},
      {"XDG_CONFIG_DIRS", (home_.path() / "etc").c_str()},
      {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
      {"XDG_CURRENT_DESKTOP", nullptr},
      {"XDG_MENU_PREFIX", nullptr},
      {"DESKTOP_SESSION", nullptr},
      {"KDE_FULL_SESSION", nullptr},
      {"GNOME_DESKTOP_SESSION_ID", nullptr},
      {"DISPLAY", nullptr},
  };
};

TEST_F(XdgHome, RegisterQuietTwiceThenUnregisterLeavesNoFiles) {
  EXPECT_EQ(Gui({"--unregister", "--quiet"}), 0);  // nothing there yet
  ASSERT_EQ(Gui({"--register", "--quiet"}), 0);
  EXPECT_EQ(Capture({"xdg-mime", "query", "default", "application/x-marvane-kav"}), "marvane-kav.desktop\n");
  std::ifstream globs(Data() / "mime/globs2");
  std::stringstream text;
  text << globs.rdbuf();
  EXPECT_NE(text.str().find("application/x-marvane-kav:*.kav"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("application/x-marvane-kav:*.mkav"), std::string::npos) << text.str();
  std::string exec;
  // Expects the path with symbolic links resolved, as that is the form the registration writes.
  ASSERT_TRUE(filetype::ExecLine(fs::canonical(MKAV_GUI).string(), &exec));
  std::ifstream desktop(Desktop());
  std::stringstream entry;
  entry << desktop.rdbuf();
  // The line breaks on both sides make this match a whole line, not part of a longer one.
  EXPECT_NE(entry.str().find("\nExec=" + exec + "\n"), std::string::npos) << entry.str();
  EXPECT_NE(entry.str().find("\nMimeType=application/x-marvane-kav;\n"), std::string::npos);
  if (!plat::FindProgram("desktop-file-validate").empty()) {
    // exec is reused as the output buffer from here on; the expected command it held has been
    // compared already.
    EXPECT_EQ(plat::RunCapture({"desktop-file-validate", Desktop().string()}, &exec), 0) << exec;
  }
  // The entry and the type show the program's own icon, which the user's
  // hicolor theme holds under their names.
  EXPECT_NE(entry.str().find("\nIcon=marvane-kav\n"), std::string::npos) << entry.str();
  for (const fs::path& icon : {AppIcon(), TypeIcon()}) {
    std::ifstream in(icon);
    std::stringstream svg;
    svg << in.rdbuf();
    EXPECT_EQ(svg.str(), ui::ProgramIconSvg()) << icon;
    if (!plat::FindProgram("xmllint").empty()) {
      EXPECT_EQ(plat::RunCapture({"xmllint", "--noout", icon.string()}, &exec), 0) << exec;
    }
  }

  const auto first = Snapshot();
  EXPECT_EQ(Gui({"--register", "--quiet"}), 0);
  // Registering again must give the same bytes, so nothing may be appended or added a second time.
  EXPECT_EQ(Snapshot(), first);

  EXPECT_EQ(Gui({"--unregister", "--quiet"}), 0);
  EXPECT_FALSE(fs::exists(Package()));
  EXPECT_FALSE(fs::exists(Desktop()));
  EXPECT_FALSE(fs::exists(AppIcon()));
  EXPECT_FALSE(fs::exists(TypeIcon()));
  EXPECT_EQ(Capture({"xdg-mime", "query", "default", "application/x-marvane-kav"}), "");
}

TEST_F(XdgHome, AnotherProgramsDefaultRefusesAndNothingIsWritten) {
  // Our type with another desktop file as its default.
  ASSERT_EQ(Gui({"--register", "--quiet"}), 0);
  // From here the type is still ours, but its default is not, and the default decides who owns the
  // extension.
  OtherProgramOwns("application/x-marvane-kav");
  auto before = Snapshot();
  EXPECT_EQ(Gui({"--register", "--quiet"}), 1);
  EXPECT_EQ(Snapshot(), before);
  // Built from the same environment as the child process, so it sees the same folders; this call
  // gives the wording that the exit code cannot.
  filetype::XdgStore store(filetype::FoldersFromEnvironment());
  std::string message;
  EXPECT_FALSE(filetype::Register(store, "/usr/bin/mkav_gui", &message));
  EXPECT_EQ(message, Refusal(".kav", "other.desktop"));
  // Unregistering leaves the extensions (not ours) and removes our entry.
  EXPECT_EQ(Gui({"--unregister", "--quiet"}), 0);
  // The package holds the file name patterns, which now count as the other program's; the desktop
  // entry is ours whatever the default is.
  EXPECT_TRUE(fs::exists(Package()));
  EXPECT_FALSE(fs::exists(Desktop()));
}

// .kav is free and only .mkav is taken. Both are tested before the first write, so no half
// registration with .kav alone can result.
TEST_F(XdgHome, MkavOfAnotherTypeLeavesKavUnassociatedToo) {
  fs::create_directories(Data() / "mime/packages");
  std::ofstream(Data() / "mime/packages/other.xml")
      << "<?xml version=\"1.0\"?>\n<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
         "<mime-type type=\"application/x-other\"><comment>Other</comment><glob pattern=\"*.mkav\"/></mime-type>\n"
         "</mime-info>\n";
  // The package must be compiled before the lookup can find its pattern; other.xml alone would
  // have no effect.
  ASSERT_EQ(Capture({"update-mime-database", (Data() / "mime").string()}), "");
  OtherProgramOwns("application/x-other");
  // Taken after the other program is set up, so any difference comes from the refused
  // registration.
  const auto before = Snapshot();
  EXPECT_EQ(Gui({"--register", "--quiet"}), 1);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_FALSE(fs::exists(Package()));
}

TEST_F(XdgHome, RemovalThatFailsReportsError) {
  ASSERT_EQ(Gui({"--register", "--quiet"}), 0);
  // A folder where the entry's file was: removing it fails, not for absence.
  fs::remove(Desktop());
  // The inner folder matters: an empty folder could simply be removed, while one with content
  // gives ENOTEMPTY.
  fs::create_directories(Desktop() / "x");
  EXPECT_EQ(Gui({"--unregister", "--quiet"}), 1);
  filetype::XdgStore store(filetype::FoldersFromEnvironment());
  std::string message;
  // The run before has already removed the package; that absence is not an error, so the status
  // still comes from the folder.
  EXPECT_FALSE(filetype::Unregister(store, &message));
  EXPECT_EQ(message, "Could not remove the registration (error 39).");  // ENOTEMPTY
  EXPECT_FALSE(fs::exists(Package()));  // the extensions went all the same
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
