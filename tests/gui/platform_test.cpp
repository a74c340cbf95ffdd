#include "gui/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The temporary stream is closed at the end of the statement, so the bytes are on file before the
// next call reads or runs it.
void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ReadList, SplitsLinesAsTheMenuWritesThem) {
  kavtest::TempFolder root("gui-list");
  const kavtest::ScopedEnv tmpdir("TMPDIR", root.path().c_str());
  struct Case {
    std::string bytes;
    Lines lines;
  };
  // In "a\r\r\n\r" the first line is "a\r\r" and loses one carriage return, giving "a\r"; the rest
  // is a lone "\r", which becomes empty and is dropped like every empty line.
  const Case cases[] = {
      {"first\r\n\r\nlast", {"first", "last"}},
      {"\n\n\n", {}},
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {" spaced \n", {" spaced "}},     // nothing trimmed but the one carriage return
      {"a\r\r\n\r", {"a\r"}},
      {"caf\xC3\xA9\n\xFF\n", {"caf\xC3\xA9", "\xFF"}},  // bytes as they are
  };
  for (const Case& c : cases) {
    const fs::path list = root.path() / "kav0001.tmp";
    Write(list, c.bytes);
    EXPECT_EQ(plat::ReadList(list.string()), c.lines) << c.bytes;
    EXPECT_FALSE(fs::exists(list)) << c.bytes;  // deleted even when it held nothing
  }
}

TEST(ReadList, DeletesOnlyAFileTheMenuWrote) {
  kavtest::TempFolder root("gui-list-rule");
  // Makes root the temporary folder, so a file directly in it with a fitting name counts as the
  // menu's.
  const kavtest::ScopedEnv tmpdir("TMPDIR", root.path().c_str());
  const fs::path tmp = root.path();
  fs::create_directory(tmp / "sub");
  Write(tmp / "sub" / "kav1.tmp", "x\n");
  Write(tmp / "list.txt", "x\n");
  Write(tmp / "kav.tm", "x\n");
  Write(tmp / "target", "x\n");
  fs::create_symlink(tmp / "target", tmp / "kav2.tmp");
  fs::create_directory(tmp / "kav3.tmp");
  // Nothing ever writes to this pipe, so a plain blocking open or read of it would hang the test.
  ASSERT_EQ(mkfifo((tmp / "kav4.tmp").c_str(), 0600), 0);
  Write(tmp / "kav5.tmp", "x\n");
  // Only root can normally give a file to another user, so the case of a foreign owner runs only
  // then.
  const bool root_user = geteuid() == 0;
  if (root_user) {
    ASSERT_EQ(chown((tmp / "kav5.tmp").c_str(), 65534, 65534), 0);
  }
  Write(tmp / "kav6.tmp", "x\n");
  struct Case {
    fs::path path;
    Lines lines;
    // Whether the path is there after the call; false for missing.tmp because it never was.
    bool kept;
  };
  const Case cases[] = {
      {tmp / "kav6.tmp", {"x"}, false},
      {tmp / "sub" / "kav1.tmp", {"x"}, true},  // not directly in the temporary folder
      {tmp / "list.txt", {"x"}, true},          // another name
      {tmp / "kav.tm", {"x"}, true},
      {tmp / "kav2.tmp", {"x"}, true},          // a link: read through, kept
      {tmp / "kav3.tmp", {}, true},             // a folder
      {tmp / "kav4.tmp", {}, true},             // a pipe is never waited on
      {tmp / "missing.tmp", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::ReadList(c.path.string()), c.lines) << c.path;
    // symlink_status looks at the link itself, so this proves that kav2.tmp was kept; its target
    // is checked after the loop.
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.kept) << c.path;
  }
  EXPECT_TRUE(fs::exists(tmp / "target"));
  if (root_user) {
    EXPECT_EQ(plat::ReadList((tmp / "kav5.tmp").string()), Lines{"x"});
    EXPECT_TRUE(fs::exists(tmp / "kav5.tmp"));  // another user's
  }
}

TEST(ReadList, FilesAbove64MiBCountAsUnreadable) {
  kavtest::TempFolder root("gui-list-size");
  const kavtest::ScopedEnv tmpdir("TMPDIR", root.path().c_str());
  const fs::path at_limit = root.path() / "kav7.tmp";
  const fs::path over = root.path() / "kav8.tmp";
  // resize_file needs a file that exists, so both are created empty first.
  Write(at_limit, "");
  Write(over, "");
  fs::resize_file(at_limit, 64 << 20);  // sparse: zero bytes, no line feed
  fs::resize_file(over, (64 << 20) + 1);
  // Exactly 64 MiB (67108864 bytes) is still read: the zero bytes hold no line feed and come back
  // as one line of that length. One byte more gives no lines, and the file stays.
  const Lines lines = plat::ReadList(at_limit.string());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), std::size_t{64} << 20);
  EXPECT_FALSE(fs::exists(at_limit));
  EXPECT_TRUE(plat::ReadList(over.string()).empty());
  EXPECT_TRUE(fs::exists(over));
}

TEST(FileFacts, FoldersFilesAndMissingPaths) {
  kavtest::TempFolder root("gui-facts");
  const fs::path folder = root.path() / "folder";
  const fs::path file = root.path() / "file";
  fs::create_directory(folder);
  Write(file, "12345");
  fs::create_directory_symlink(folder, root.path() / "link");
  // Sixteen characters, to the minute. regex_match needs the whole text to fit, so the empty text
  // of a missing path doesn't match.
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d)");
  struct Case {
    fs::path path;
    bool folder, exists;
    mkav::u64 size;
    bool dated;
  };
  // FileExists is false for a folder, and a link to a folder is reported as the folder it leads
  // to.
  const Case cases[] = {
      {folder, true, false, 0, true},
      {root.path() / "link", true, false, 0, true},
      {file, false, true, 5, true},
      {root.path() / "missing", false, false, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::IsFolder(c.path.string()), c.folder) << c.path;
    EXPECT_EQ(plat::FileExists(c.path.string()), c.exists) << c.path;
    const plat::Facts facts = plat::GetFacts(c.path.string());
    EXPECT_EQ(facts.size, c.size) << c.path;
    EXPECT_EQ(std::regex_match(facts.modified, stamp), c.dated) << c.path << " " << facts.modified;
  }
  // Five letters and the terminator: sizeof covers all six bytes, and the loop checks each of
  // them.
  char secret[6] = "abcde";
  plat::SecureZero(secret, sizeof secret);
  for (const char c : secret) EXPECT_EQ(c, 0);
}

TEST(Dialogs, FilterListsBecomeTypeArguments) {
  EXPECT_TRUE(plat::FilterArgs({}).empty());
  EXPECT_EQ(plat::FilterArgs({{"Marvane KAV Archives", "*.kav"}}),
            Lines{"--file-filter=Marvane KAV Archives | *.kav"});
  // Semicolons between patterns become spaces, and "*.*" becomes "*" because names without a dot
  // have to match too.
  EXPECT_EQ(plat::FilterArgs({{"Archives", "*.kav;*.mkav;*.Z"}, {"All Files", "*.*"}}),
            (Lines{"--file-filter=Archives | *.kav *.mkav *.Z", "--file-filter=All Files | *"}));
}

// One question to a fake dialog program: what it prints and exits with,
// what the caller is then given, and the arguments the program received
// (none to compare when empty).
struct DialogCase {
  // "open" and "save" select PickFile and PickSave; any other text goes to PickFolder.
  const char* what;
  std::string out;
  int rc;
  // One entry for each call of the callback, so empty means that it must not be called.
  std::vector<std::string> chosen;
  Lines args;
};

// Fake desktop programs in a folder put first on PATH: each writes its
// arguments, one a line, to NAME.args in the record folder, then waits
// until "release" exists there and leaves NAME.done.
class FakePrograms : public ::testing::Test {
 protected:
  // The old PATH stays behind the fakes because the scripts of Fake need mv, sleep and touch from
  // it.
  FakePrograms() : path_("PATH", ((root.path() / "bin").string() + ":" + std::getenv("PATH")).c_str()) {}

  void SetUp() override { fs::create_directory(root.path() / "bin"); }

  // `after` is shell text run once NAME.done is there; "exit 1\n" makes the program fail, and
  // without it the script ends with the status of touch.
  void Fake(const std::string& name, const std::string& after = "") {
    const fs::path script = root.path() / "bin" / name;
    const std::string rec = (root.path() / name).string();
    // The arguments go to NAME.part and are then renamed, so NAME.args appears complete and
    // Received can't read half of it.
    Write(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + rec + ".part'\nmv '" + rec + ".part' '" +
                      rec + ".args'\nwhile [ ! -e '" + (root.path() / "release").string() +
                      "' ]; do sleep 0.01; done\ntouch '" + rec + ".done'\n" + after);
    fs::permissions(script, fs::perms::owner_all);
  }

  // Waits (on the file, with a generous guard against a hang) for what
  // NAME received.
  Lines Received(const std::string& name) {
    const fs::path args = root.path() / (name + ".args");
    // If the guard runs out, the file can't be opened and the result is empty, so the caller's
    // comparison fails instead of the test hanging.
    WaitFor([&] { return fs::exists(args); });
    std::ifstream in(args);
    Lines lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  bool Done(const std::string& name) const { return fs::exists(root.path() / (name + ".done")); }

  // The file stays, so fakes started later run straight through until a test removes it.
  void Release() { Write(root.path() / "release", ""); }

  void WaitDone(const std::string& name) {
    WaitFor([&] { return Done(name); });
  }

  // A fake dialog program `name` that records its arguments, one a line,
  // prints $FAKE_OUT and exits with $FAKE_RC; each case is asked of it.
  void AskDialog(const std::string& name, const std::vector<DialogCase>& cases);

  // Must be declared before path_: members are initialised in order of declaration, and path_ is
  // built from root.path().
  kavtest::TempFolder root{"gui-fakes"};

 private:
  // A loaded machine may take long to start a script; the guard only stops a
  // hang, so it is far above any slowdown.
  template <class Ready>
  static void WaitFor(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    // Returns the same way when the time is up, so callers learn of a timeout only from their own
    // checks.
    while (!ready() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  kavtest::ScopedEnv path_;
};

TEST_F(FakePrograms, OpenFolderAndUrlStartXdgOpenAndReturnAtOnce) {
  Fake("xdg-open");
  const std::string folder = (root.path() / "a folder").string();
  // "release" doesn't exist yet, so a call that waited for the program to end would never come
  // back.
  plat::OpenFolder(folder);
  EXPECT_FALSE(Done("xdg-open"));  // returned while the program still runs
  EXPECT_EQ(Received("xdg-open"), Lines{folder});
  Release();
  WaitDone("xdg-open");
  // Clears the first round. With these files left, Received would return the folder again and Done
  // would be true at once. WaitDone comes first, so the first script is already past its wait loop
  // when "release" goes.
  fs::remove(root.path() / "release");
  fs::remove(root.path() / "xdg-open.args");
  fs::remove(root.path() / "xdg-open.done");
  plat::OpenUrl("https://example.org/kav?a=1&b=2");
  EXPECT_FALSE(Done("xdg-open"));
  EXPECT_EQ(Received("xdg-open"), Lines{"https://example.org/kav?a=1&b=2"});
  Release();
  WaitDone("xdg-open");
}

TEST_F(FakePrograms, ShowInFolderAsksTheFileManager) {
  Fake("dbus-send");
  const std::string dir = root.path().string();
  // The comma has to arrive as %2C because dbus-send splits an array at commas. The folder is
  // expected unescaped, which holds while its path has only characters that a URI keeps as they
  // are.
  plat::ShowInFolder(dir + "/a, b.kav");
  EXPECT_FALSE(Done("dbus-send"));
  EXPECT_EQ(Received("dbus-send"),
            (Lines{"--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                   "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                   "array:string:file://" + dir + "/a%2C%20b.kav", "string:"}));
  Release();
  WaitDone("dbus-send");
}

TEST_F(FakePrograms, ShowInFolderOpensTheFolderWithoutAFileManager) {
  Fake("dbus-send", "exit 1\n");
  Fake("xdg-open");
  const std::string dir = root.path().string();
  Release();  // nothing waits here: the fallback is what is looked at
  // dbus-send fails here, so the folder goes to xdg-open. "sub" was never created, so ".." has to
  // be resolved from the text of the path.
  plat::ShowInFolder(dir + "/sub/../x.kav");
  EXPECT_EQ(Received("xdg-open"), Lines{dir});
  WaitDone("xdg-open");
}

void FakePrograms::AskDialog(const std::string& name, const std::vector<DialogCase>& cases) {
  const std::string rec = (root.path() / name).string();
  const fs::path script = root.path() / "bin" / name;
  // Uses only what the shell has built in, so it also runs when PATH holds nothing but the fakes.
  // printf '%s' adds no line feed; a case that wants one has it in `out`.
  Write(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + rec + ".args'\nprintf '%s' \"$FAKE_OUT\"\nexit $FAKE_RC\n");
  fs::permissions(script, fs::perms::owner_all);
  for (const DialogCase& c : cases) {
    // Set before the call so that the dialog program inherits both values, and set anew for each
    // case.
    const kavtest::ScopedEnv out("FAKE_OUT", c.out.c_str());
    const kavtest::ScopedEnv rc("FAKE_RC", std::to_string(c.rc).c_str());
    std::vector<std::string> chosen;
    const auto keep = [&](const std::string& path) { chosen.push_back(path); };
    const std::string what = c.what;
    bool shown = false;
    if (what == "open") {
      shown = plat::PickFile({{"Archives", "*.kav;*.zip"}, {"All Files", "*.*"}}, keep);
    } else if (what == "save") {
      shown = plat::PickSave({{"Marvane KAV Archives", "*.kav"}}, "kav", keep);
    } else {
      shown = plat::PickFolder("Extract to", keep);
    }
    // True says that a dialog was shown, also when it was cancelled; only `chosen` tells the two
    // apart.
    EXPECT_TRUE(shown) << c.what;
    EXPECT_EQ(chosen, c.chosen) << c.what << " " << c.out;
    if (!c.args.empty()) {
      EXPECT_EQ(Received(name), c.args) << c.what;
    }
  }
}

TEST_F(FakePrograms, FileDialogsRunZenity) {
  Release();
  const std::string dir = root.path().string();
  // The save rows show when "kav" is added: "new" becomes "new.kav", "new.tar" stays, and
  // "dir.d/new" still gets it because a dot in a folder's name is no extension.
  AskDialog("zenity",
                {
                    {"open", dir + "/a.zip\n", 0, {dir + "/a.zip"},
                     {"--file-selection", "--file-filter=Archives | *.kav *.zip", "--file-filter=All Files | *"}},
                    {"open", "", 1, {}, {}},    // cancelled
                    {"open", "\n", 0, {}, {}},  // nothing chosen
                    {"save", dir + "/new\n", 0, {dir + "/new.kav"},
                     {"--file-selection", "--save", "--confirm-overwrite", "--file-filter=Marvane KAV Archives | *.kav"}},
                    {"save", dir + "/new.tar\n", 0, {dir + "/new.tar"}, {}},
                    {"save", dir + "/dir.d/new\n", 0, {dir + "/dir.d/new.kav"}, {}},
                    {"folder", dir + "/out\n", 0, {dir + "/out"}, {"--file-selection", "--directory", "--title=Extract to"}},
                });
}

// With only kdialog installed it asks, from the working folder, with the
// same type lists; with neither program nothing is called and the call
// says no dialog could be shown.
TEST_F(FakePrograms, FileDialogsRunKdialogWithoutZenityAndSayWhenThereIsNone) {
  const std::string bin = (root.path() / "bin").string();
  // Replaces the fixture's PATH altogether, so a zenity installed on the machine can't be found in
  // place of the fake kdialog.
  const kavtest::ScopedEnv only_fakes("PATH", bin.c_str());
  const std::string dir = root.path().string(), here = fs::current_path().string();
  AskDialog("kdialog",
                {
                    {"open", dir + "/a.zip\n", 0, {dir + "/a.zip"},
                     {"--getopenfilename", here, "Archives (*.kav *.zip)", "All Files (*)"}},
                    {"open", "", 1, {}, {}},  // cancelled
                    {"save", dir + "/new\n", 0, {dir + "/new.kav"},
                     {"--getsavefilename", here, "Marvane KAV Archives (*.kav)"}},
                    {"folder", dir + "/out\n", 0, {dir + "/out"},
                     {"--title", "Extract to", "--getexistingdirectory", here}},
                });

  // The folder of fakes is now empty and is all of PATH, so neither program can be found.
  fs::remove(root.path() / "bin" / "kdialog");
  bool called = false;
  const auto call = [&](const std::string&) { called = true; };
  EXPECT_FALSE(plat::PickFile({{"All Files", "*.*"}}, call));
  EXPECT_FALSE(plat::PickSave({{"All Files", "*.*"}}, "kav", call));
  EXPECT_FALSE(plat::PickFolder("Extract to", call));
  EXPECT_FALSE(called);
}

// Each text is one argument of the command, kept above the window when it
// is named; a title or filter is never split or read by a shell.
TEST(Dialogs, CommandsOfBothPrograms) {
  // Only the pattern list is rewritten, to "*.kav *"; the semicolon and "$(x)" in the name must
  // come through unchanged.
  const std::vector<plat::Filter> types = {{"A; B $(x)", "*.kav;*.*"}};
  struct Case {
    const char* program;
    const char* kind;
    // When empty, the attach arguments are left out. zenity takes the window as one argument,
    // "--attach=77", and kdialog as two.
    std::string window;
    Lines argv;
  };
  const Case cases[] = {
      {"zenity", "open", "", {"zenity", "--file-selection", "--file-filter=A; B $(x) | *.kav *"}},
      {"zenity", "save", "77", {"zenity", "--file-selection", "--modal", "--attach=77", "--save", "--confirm-overwrite",
                                "--file-filter=A; B $(x) | *.kav *"}},
      {"zenity", "folder", "", {"zenity", "--file-selection", "--directory", "--title=It's \"here\""}},
      {"kdialog", "open", "77", {"kdialog", "--attach", "77", "--getopenfilename", "/start", "A; B $(x) (*.kav *)"}},
      {"kdialog", "save", "", {"kdialog", "--getsavefilename", "/start", "A; B $(x) (*.kav *)"}},
      {"kdialog", "folder", "77",
       {"kdialog", "--title", "It's \"here\"", "--attach", "77", "--getexistingdirectory", "/start"}},
  };
  for (const Case& c : cases) {
    const std::string kind = c.kind;
    // A title goes only with "folder" and filters only with the other kinds. "/start" is passed
    // every time but shows up only in the kdialog commands.
    EXPECT_EQ(plat::DialogCommand(c.program, kind, kind == "folder" ? "It's \"here\"" : "",
                                  kind == "folder" ? std::vector<plat::Filter>{} : types, c.window, "/start"),
              c.argv)
        << c.program << " " << c.kind;
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
