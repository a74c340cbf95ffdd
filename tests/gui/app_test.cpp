/*
 * Pins down how command lines, dropped paths and saved settings turn into a screen, a task or a
 * window size. The functions under test communicate through globals such as g_app, g_task and
 * g_screen, so the AppTest fixture resets some of these around its tests. Many tests loop over a
 * table of cases: set the state, make the call, compare what it leaves behind. Paths point into a
 * temporary folder, because routing looks at what is on disk as well as at names.
 */
#include "gui/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files/fsutil.h"
#include "gui/compress_screen.h"
#include "gui/job_controller.h"
#include "gui/paths.h"
#include "gui/task.h"
#include "gui/task_window.h"
#include "tests/gui/headless.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"
#include "tests/support/utf16_bytes.h"

namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The temporary stream closes at the end of the statement, so the bytes are written out before
// this returns. An existing file is truncated, which lets the settings tests rewrite one file for
// each case.
void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The globals outlive a test, so they are reset before it and again after it, the latter for tests
// in the same process that do not use this fixture. GoogleTest constructs a new fixture object for
// each test, so each has its own TempFolder.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Itself sets back only the task, two g_app flags, the screen and the size request. g_recovery,
  // the compress screen's fields and the log are not touched here, so a test that reads them has
  // to fill them first.
  static void Reset() {
    g_task = Task{};
    g_app.task_mode = false;
    g_app.busy = false;
    g_screen = 0;
    int w, h;
    // Taking a pending size request is what clears it; the values are thrown away. One left over
    // would make the first check of SizeRequestIsHandedOutOnce fail.
    app::TakeWantedSize(&w, &h);
  }
  std::string At(const std::string& name) const { return (root.path() / name).string(); }
  kavtest::TempFolder root{"gui-app"};
};

// A refused command line must leave g_task as Reset made it: the "convert" rows with an empty or
// missing list expect kTaskTest and no paths, so the kind may not be stored before the list has
// yielded a name.
TEST_F(AppTest, TaskModeNeedsAKnownVerbAndAtLeastOneArchive) {
  // One line ends in "\r\n" and one in "\n": neither ending may remain in the paths.
  Write(At("list"), "x.kav\r\ny.kav\n");
  Write(At("empty"), "\n\n");
  struct Case {
    Args args;
    bool active;
    int kind;
    Args paths;
  };
  // Names are made absolute against the current folder.
  const auto full = [](const std::string& name) { return mkav::FullName(mkav::PathFromUtf8(name)); };
  const Case cases[] = {
      {{"mkav_gui", "--task", "test", "a.kav", "b.kav"}, true, kTaskTest, {full("a.kav"), full("b.kav")}},
      {{"mkav_gui", "--task", "test"}, false, kTaskTest, {}},
      {{"mkav_gui", "--task", "Test", "a.kav"}, false, kTaskTest, {}},  // verbs are case-sensitive
      {{"mkav_gui", "--task", "unpack", "a.kav"}, false, kTaskTest, {}},
      {{"mkav_gui", "--task", "repair", "./a.kav"}, true, kTaskRepair, {full("a.kav")}},
      {{"mkav_gui", "--task", "extract-to", "--list", At("list")}, true, kTaskExtractTo, {full("x.kav"), full("y.kav")}},
      // one word more: the words are paths
      {{"mkav_gui", "--task", "convert", "--list", At("list"), "z"}, true, kTaskConvert,
       {full("--list"), At("list"), full("z")}},
      {{"mkav_gui", "--task", "convert", "--list", At("empty")}, false, kTaskConvert, {}},
      {{"mkav_gui", "--task", "convert", "--list", At("missing")}, false, kTaskConvert, {}},
      {{"mkav_gui", "a.kav"}, false, kTaskTest, {}},
  };
  for (const Case& c : cases) {
    // An accepted row leaves the task active with its paths, which the next refused row would
    // otherwise see.
    Reset();
    // The label is the verb at index 2; for the row of two arguments 2 % 2 is 0, so the program
    // name is printed instead of reading past the end.
    EXPECT_EQ(app::ParseCommandLine(c.args), c.active) << c.args[2 % c.args.size()];
    EXPECT_EQ(app::IsTask(), c.active);
    EXPECT_EQ(g_app.task_mode, c.active);
    EXPECT_EQ(g_task.kind, c.kind);
    EXPECT_EQ(g_task.paths, c.paths);
  }
}

// An archive named without its folder, in its own folder, as a user types
// it: extracted into the folder beside it, named in full, never into "." +
// its name, a hidden folder that looks as if nothing was extracted. A name
// that begins with a dot keeps its own (".x.kav" into ".x").
TEST_F(AppTest, ABareArchiveNameExtractsBesideItNotIntoAHiddenFolder) {
  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process, and bare names are resolved against it. None
  // of the archives is created here: the folders follow from the words alone.
  fs::current_path(root.path());
  const std::string dir = root.path().string() + "/";
  struct Case {
    std::string word;    // as typed
    std::string folder;  // where extract-to writes it
  };
  const Case cases[] = {
      {"two.kav", dir + "two"},   {"./two.kav", dir + "two"},     {"empty.gz", dir + "empty"},
      {"multi.lz", dir + "multi"}, {".hidden.kav", dir + ".hidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Reset();
    ASSERT_TRUE(app::ParseCommandLine({"mkav_gui", "--task", "extract-to", c.word}));
    // TaskSetup works out g_task_out from the paths that ParseCommandLine stored, so it has to
    // come second.
    TaskSetup();
    EXPECT_EQ(std::string(g_task_out), c.folder);
    // For "./two.kav" the last slash is at 1, so the name starts at 2. Without a slash rfind gives
    // npos, and npos + 1 wraps to 0, which keeps the whole word.
    EXPECT_EQ(g_task.paths, Args{dir + c.word.substr(c.word.rfind('/') + 1)});
  }
  // Several: each into a folder of its own name inside the first's folder.
  Reset();
  ASSERT_TRUE(app::ParseCommandLine({"mkav_gui", "--task", "extract-to", "two.kav", "multi.lz"}));
  TaskSetup();
  EXPECT_EQ(std::string(g_task_out), root.path().string());
  EXPECT_EQ(TaskTarget(g_task.paths[1]), dir + "multi/");
  // A bare name given to the screens by hand is beside it too.
  EXPECT_EQ(ExtractFolder("two.kav"), "./two");
  // Later tests resolve relative names against the current folder too, so the old one is put back.
  fs::current_path(before);
}

TEST_F(AppTest, WindowFactsFollowTheMode) {
  struct Case {
    bool task;
    int kind;
    std::string title;
    int start_w, start_h, min_w, min_h;
    bool resizable;
    float title_height;
  };
  // In task mode the smallest size equals the starting size, in keeping with a window that cannot
  // be resized; the screens start at 900 x 520 and may shrink to 640 x 480.
  const Case cases[] = {
      {false, kTaskTest, "Marvane KAV", 900, 520, 640, 480, true, 64},
      {true, kTaskConvert, "Marvane KAV - Convert to .kav", 620, 490, 620, 490, false, 52},
      {true, kTaskExtractTo, "Marvane KAV - Extract to folders", 620, 490, 620, 490, false, 52},
  };
  for (const Case& c : cases) {
    g_task.active = c.task;
    g_task.kind = c.kind;
    int w = 0, h = 0;
    EXPECT_EQ(app::WindowTitle(), c.title);
    app::StartSize(&w, &h);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.start_w, c.start_h));
    app::MinSize(&w, &h);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.min_w, c.min_h));
    EXPECT_EQ(app::Resizable(), c.resizable);
    EXPECT_EQ(app::TitleHeight(), c.title_height);
  }
  // A kind without a title gives an empty string, not null; EXPECT_STREQ tells the two apart.
  EXPECT_STREQ(TaskTitle(7), "");
}

TEST(AppTables, TiersRecoveryAndDialogTypes) {
  EXPECT_STREQ(kTierNames[1], "Balanced");
  EXPECT_EQ(std::size(kTierNames), 4u);
  EXPECT_EQ(std::vector<int>(std::begin(kRecoveryPercents), std::end(kRecoveryPercents)),
            (std::vector<int>{0, 3, 5, 10}));
  // Each filter becomes one argument, in table order. Opening an archive lists the supported types
  // first, choosing any file lists "All Files" first, and saving offers *.kav but not *.mkav.
  EXPECT_EQ(plat::FilterArgs(kArchiveFilter),
            (Args{"--file-filter=All Supported Types | *.kav *.mkav *.zip *.jar *.nupkg *.7z *.rar *.tar "
                  "*.tgz *.tbz2 *.txz *.tzst *.gz *.bz2 *.xz *.lzma *.zst *.Z *.cab *.iso",
                  "--file-filter=Marvane KAV Archives | *.kav *.mkav", "--file-filter=All Files | *"}));
  EXPECT_EQ(plat::FilterArgs(kAnyFileFilter),
            (Args{"--file-filter=All Files | *", "--file-filter=Marvane KAV Archives | *.kav *.mkav"}));
  EXPECT_EQ(plat::FilterArgs(kSaveFilter),
            (Args{"--file-filter=Marvane KAV Archives | *.kav", "--file-filter=All Files | *"}));
}

TEST_F(AppTest, SizeRequestIsHandedOutOnce) {
  int w = 1, h = 1;
  EXPECT_FALSE(app::TakeWantedSize(&w, &h));
  app::WantSize(860, 956);
  EXPECT_TRUE(app::TakeWantedSize(&w, &h));
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(860, 956));
  EXPECT_FALSE(app::TakeWantedSize(&w, &h));
}

TEST_F(AppTest, CommandLineOpensTheScreenItNames) {
  fs::create_directory(At("dir"));
  fs::create_directory(At("dir2"));
  fs::create_directory(At("box.kav"));  // a folder named like an archive
  Write(At("notes.txt"), "plain text");
  // Empty on purpose: with nothing inside to recognize, the name alone sends it to the decompress
  // screen, whatever the case of its extension.
  Write(At("a.MKAV"), "");
  Write(At("b.txt"), "");
  Write(At("c.txt"), "");
  gzFile gz = gzopen(At("data.bin").c_str(), "wb");  // foreign without a telling name
  gzputs(gz, "compressed");
  gzclose(gz);
  // Opening a pipe for reading blocks until something writes to it, so a router that looked inside
  // this one would hang the test.
  ASSERT_EQ(mkfifo(At("pipe").c_str(), 0600), 0);  // must not be opened
  // Mixes line endings and has a blank line, which must not count as an item: three files and one
  // folder remain.
  Write(At("list"), At("notes.txt") + "\n" + At("b.txt") + "\r\n\n" + At("c.txt") + "\n" + At("dir") + "\n");
  Write(At("empty"), "");
  using O = app::Opening;
  const auto full = [](const std::string& name) { return mkav::FullName(mkav::PathFromUtf8(name)); };
  struct Case {
    Args args;
    O::Kind kind;
    std::string path;
    std::string summary;
  };
  const std::string dir = root.path().string() + "/";
  // A switch counts only with the right number of words after it: "--extract" with two, or
  // "--compress" with none, is taken as a file name and made absolute. One item after "--compress"
  // opens as a single path, while several get a summary instead of a path.
  const Case cases[] = {
      {{"mkav_gui"}, O::kHome, "", ""},
      {{"mkav_gui", At("dir")}, O::kCompress, At("dir"), ""},
      {{"mkav_gui", At("box.kav")}, O::kCompress, At("box.kav"), ""},
      {{"mkav_gui", At("a.MKAV")}, O::kDecompress, At("a.MKAV"), ""},
      {{"mkav_gui", At("notes.txt")}, O::kCompress, At("notes.txt"), ""},
      {{"mkav_gui", At("data.bin")}, O::kDecompress, At("data.bin"), ""},
      {{"mkav_gui", At("pipe")}, O::kCompress, At("pipe"), ""},
      {{"mkav_gui", At("missing.kav")}, O::kDecompress, At("missing.kav"), ""},
      {{"mkav_gui", "--extract", At("a.MKAV")}, O::kDecompress, At("a.MKAV"), ""},
      {{"mkav_gui", "--extract", At("a.MKAV"), "more"}, O::kCompress, full("--extract"), ""},
      {{"mkav_gui", "--compress"}, O::kCompress, full("--compress"), ""},
      {{"mkav_gui", "--Register"}, O::kCompress, full("--Register"), ""},  // only an ordinary word
      {{"mkav_gui", "--compress", At("notes.txt")}, O::kCompress, At("notes.txt"), ""},
      {{"mkav_gui", "--compress", At("notes.txt"), At("dir")}, O::kCompressItems, "", "1 file and 1 folder in " + dir},
      {{"mkav_gui", "--compress", At("dir"), At("dir2")}, O::kCompressItems, "", "2 folders in " + dir},
      {{"mkav_gui", "--compress", At("b.txt"), At("c.txt")}, O::kCompressItems, "", "2 files in " + dir},
      {{"mkav_gui", "--compress", "--list", At("list")}, O::kCompressItems, "", "3 files and 1 folder in " + dir},
      {{"mkav_gui", "--compress", "--list", At("empty")}, O::kHome, "", ""},
  };
  for (const Case& c : cases) {
    const O opening = app::RouteCommandLine(c.args);
    const std::string what = c.args.size() > 1 ? c.args.back() : "no arguments";
    EXPECT_EQ(opening.kind, c.kind) << what;
    EXPECT_EQ(opening.path, c.path) << what;
    EXPECT_EQ(opening.summary, c.summary) << what;
  }

  // The items reach the compress screen with one archive for all of them.
  app::OpenCommandLine({"mkav_gui", "--compress", At("b.txt"), At("dir")});
  EXPECT_EQ(g_screen, 1);
  EXPECT_EQ(g_comp_items, (Args{At("b.txt"), At("dir")}));
  EXPECT_EQ(std::string(g_comp_in), "1 file and 1 folder in " + dir);
  EXPECT_EQ(std::string(g_comp_out), mkav::DefaultArchivePath(g_comp_items));

  // Task mode opens no screen.
  Reset();
  // Set directly, without parsing, so the archive argument would open screen 2 if the active task
  // did not prevent it.
  g_task.active = true;
  app::OpenCommandLine({"mkav_gui", At("a.MKAV")});
  EXPECT_EQ(g_screen, 0);
}

TEST_F(AppTest, DropsGoWhereTheScreenUnderThemTakesThem) {
  fs::create_directory(At("dir"));
  Write(At("a.kav"), "");
  guitest::Headless ui(ImVec2(900, 520));
  struct Case {
    int screen;
    std::string path;
    float x;
    bool busy;
    int then;
  };
  // The window is 900 wide, so x = 100 and x = 500 fall on either side of its middle at 450. The
  // side matters only on the home screen: screens 1 and 2 keep a drop wherever it lands.
  const Case cases[] = {
      {0, At("a.kav"), 100, false, 1},  // left half of home: compress
      {0, At("dir"), 100, false, 1},
      {0, At("a.kav"), 500, false, 2},  // right half: open
      {0, At("dir"), 500, false, 0},    // a folder is no archive
      {1, At("a.kav"), 800, false, 1},
      {2, At("a.kav"), 100, false, 2},
      {2, At("dir"), 100, false, 2},
      {0, At("a.kav"), 100, true, 0},   // discarded while a job runs
  };
  for (const Case& c : cases) {
    g_screen = c.screen;
    g_app.busy = c.busy;
    // Emptied so that a path found there afterwards must come from this drop and not from an
    // earlier row.
    g_dec_in[0] = '\0';
    app::Drop(c.path, c.x);
    ui.RawFrame([] { app::Frame(); });
    EXPECT_EQ(g_screen, c.then) << c.screen << " " << c.path << " " << c.x;
    if (c.then == 2 && c.screen != 2) {
      EXPECT_EQ(std::string(g_dec_in), c.path);
    }
    ui.RawFrame([] { app::Frame(); });  // a drop is routed once
    EXPECT_EQ(g_screen, c.then);
  }
  g_app.busy = false;
}

// The compress screen starts from the settings file's recovery record, one
// saved as UTF-16 too; a settings file that cannot be read is named in the
// log, where the user sees it.
TEST_F(AppTest, CompressScreenReadsUtf16SettingsAndLogsOnesThatCannotBeRead) {
  // Points the settings lookup into the temporary folder, so the result does not depend on the
  // settings of whoever runs the tests.
  const kavtest::ScopedEnv config("XDG_CONFIG_HOME", At("config").c_str());
  fs::create_directories(At("config/MarvaneKAV"));
  const std::string settings = At("config/MarvaneKAV/settings.ini");
  struct Case {
    std::string bytes;
    int recovery;  // percent
    std::string warning;
  };
  // The last row has the same UTF-16 text as the first but no byte-order mark, so it is refused.
  // It expects 0 right after a row that gave 5, so GoCompress must also clear the earlier choice.
  const Case cases[] = {
      {"\xFF\xFE" + kavtest::Utf16Bytes(u"recovery=5\r\n"), 5, ""},
      {"\xEF\xBB\xBFrecovery=5\r\n", 5, ""},
      {kavtest::Utf16Bytes(u"recovery=5\r\n"), 0,
       "Warning: cannot read the settings file " + settings +
           ": it is not text (UTF-8, or UTF-16 with a byte-order mark); its settings are not used"},
  };
  for (const Case& c : cases) {
    Write(settings, c.bytes);
    GoCompress(At("notes.txt"));
    EXPECT_EQ(g_recovery, c.recovery) << c.warning;
    ASSERT_FALSE(g_app.lines.empty());
    const std::string& last = g_app.lines.back();
    // Log lines begin with a bracketed stamp; the text starts two characters after the first "] ".
    EXPECT_EQ(last.substr(last.find("] ") + 2), c.warning.empty() ? "Ready for compression task." : c.warning);
  }
}

// The recovery record's percent in the settings is the screen's choice as
// it stands (mkav takes any from 1 to 100), offered in its place beside the
// usual sizes; anything else there means none.
TEST_F(AppTest, CompressScreenTakesTheSavedRecoveryPercentAsItIs) {
  const kavtest::ScopedEnv config("XDG_CONFIG_HOME", At("config").c_str());
  fs::create_directories(At("config/MarvaneKAV"));
  struct Case {
    const char* line;
    int recovery;
    std::vector<int> offered;
    const char* summary;
  };
  // A saved 7 is inserted in order between 5 and 10, while 5 is already there and is not repeated.
  // 101 is out of range and falls back to 0, which the summary leaves out altogether.
  const Case cases[] = {
      {"recovery=7", 7, {0, 3, 5, 7, 10}, "No password, recovery 7%"},
      {"recovery=9", 9, {0, 3, 5, 9, 10}, "No password, recovery 9%"},
      {"recovery=1", 1, {0, 1, 3, 5, 10}, "No password, recovery 1%"},
      {"recovery=100", 100, {0, 3, 5, 10, 100}, "No password, recovery 100%"},
      {"recovery=5", 5, {0, 3, 5, 10}, "No password, recovery 5%"},
      {"recovery=0", 0, {0, 3, 5, 10}, "No password"},
      {"recovery=101", 0, {0, 3, 5, 10}, "No password"},
  };
  for (const Case& c : cases) {
    Write(At("config/MarvaneKAV/settings.ini"), std::string(c.line) + "\n");
    GoCompress(At("notes.txt"));
    EXPECT_EQ(g_recovery, c.recovery) << c.line;
    EXPECT_EQ(RecoveryChoices(g_recovery), c.offered) << c.line;
    EXPECT_EQ(OptionsSummary(false, g_recovery), c.summary) << c.line;
  }
}

TEST(Paths, DirOfAndFileNameSplitAtSlashesOnly) {
  struct Case {
    std::string path, dir, name;
  };
  // DirOf keeps everything up to the last slash, but FileName first drops trailing slashes. For
  // "/data/photos/" the folder is therefore the whole path and the name still "photos", so joining
  // the two does not always give the path back.
  const Case cases[] = {
      {"photos.kav", ".", "photos.kav"},
      {"/data/photos.kav", "/data/", "photos.kav"},
      {"/data/photos/", "/data/photos/", "photos"},
      {"/data/photos///", "/data/photos///", "photos"},
      {"dir\\file.kav", ".", "dir\\file.kav"},  // '\' is a name byte
      {"/", "/", ""},
      {"", ".", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DirOf(c.path), c.dir) << c.path;
    EXPECT_EQ(FileName(c.path), c.name) << c.path;
  }
}

TEST(Paths, ExtractFolderAvoidsAFileOfTheSameName) {
  kavtest::TempFolder root("gui-extract");
  const std::string dir = root.path().string() + "/";
  EXPECT_EQ(ExtractFolder(dir + "photos.tar.gz"), dir + "photos");
  EXPECT_EQ(ExtractFolder(dir + "b.MKAV"), dir + "b");
  // With no archive extension to remove, the folder would have the archive's own name, so " files"
  // is added even though nothing of that name exists yet.
  EXPECT_EQ(ExtractFolder(dir + "notes"), dir + "notes files");
  Write(dir + "photos", "a file in the way");
  EXPECT_EQ(ExtractFolder(dir + "photos.tar.gz"), dir + "photos files");
  fs::create_directory(dir + "b");  // a folder is where extraction goes
  EXPECT_EQ(ExtractFolder(dir + "b.MKAV"), dir + "b");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
