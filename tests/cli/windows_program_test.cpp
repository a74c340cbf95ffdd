// mkav.exe, the Windows program, under wine: the console program's cases
// run against it with every result checked exactly, file by file, and what
// only Windows has: policies in the registry, the settings file under
// %APPDATA%, links it does not make, and names that differ only in case on
// a file system that does not tell them apart. The cases run when
// KAV_MKAV_EXE names the program (scripts/test-wine sets it and the wine
// prefix); without it they are skipped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "tests/cli/cli_fixture.h"
#include "tests/support/deflate_fixture.h"
#include "tests/support/pe_builder.h"
#include "tests/support/samples.h"
#include "tests/support/sheet_sample.h"
#include "tests/support/utf16_bytes.h"

namespace kavtest {
namespace fs = std::filesystem;
namespace {

// Names in Cyrillic, CJK and emoji, as the tree and the foreign archives
// hold them.
const std::string kCyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80";
const std::string kCjk = "\xE6\xBC\xA2\xE5\xAD\x97\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88";
const std::string kEmoji = "emoji \xF0\x9F\x98\x80\xF0\x9F\x8E\x89";

std::string Text(const Bytes& bytes, size_t limit) {
  return std::string(bytes.begin(), bytes.begin() + std::min(limit, bytes.size()));
}

// Messages with the line ends of Windows text (each line feed written as
// CR LF) read as line feeds.
std::string Lf(std::string text) {
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
  return text;
}

// The text of a console screen as wine's console draws it on a terminal:
// control sequences dropped, a cursor move forward read as that many
// spaces, and line ends read as line feeds.
std::string Screen(const std::string& drawn) {
  std::string text;
  for (size_t i = 0; i < drawn.size(); ++i) {
    if (drawn[i] == '\r') continue;
    if (drawn[i] != '\x1b' || i + 1 == drawn.size() || drawn[i + 1] != '[') {
      text += drawn[i];
      continue;
    }
    size_t end = i + 2;
    while (end < drawn.size() && !(drawn[end] >= '@' && drawn[end] <= '~')) ++end;
    if (end < drawn.size() && drawn[end] == 'C') {
      text.append(static_cast<size_t>(std::max(1, std::atoi(drawn.c_str() + i + 2))), ' ');
    }
    i = end;
  }
  return text;
}

void SetTime(const fs::path& path, time_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

class WindowsProgramTest : public CliTest {
 protected:
  void SetUp() override {
    if (!UnderWine()) GTEST_SKIP() << "KAV_MKAV_EXE names no Windows program";
  }

  // A tree of what users keep: text, source, a Linux and a Windows
  // executable, a JPEG photograph, a worksheet, files holding deflate
  // streams (zip, gzip), names in three scripts, an empty file and folder.
  // Times are whole multiples of 100 ns, the Windows file time's step.
  void MakeMixedTree(const std::string& name) {
    const fs::path root = dir() / name;
    for (const char* folder : {"text", "bin", "media", "data", "packed", "void"}) {
      fs::create_directories(root / folder);
    }
    fs::create_directories(root / kCyrillic / kCjk);
    const std::string text = Text(SampleText(), 120000);
    WriteFile(root / "text" / "licence.txt", text);
    WriteFile(root / "text" / "engine.cpp", Text(SampleSource(), 80000));
    WriteFile(root / "bin" / "tool", Text(SampleElf(), 120000));
    const Bytes dll = FramePeImage(40);
    WriteFile(root / "bin" / "frames.dll", std::string(dll.begin(), dll.end()));
    WriteFile(dir() / "photo.bmp", Text(SampleImage(), SampleImage().size()));
    ASSERT_EQ(Shell("cjpeg -quality 85 photo.bmp > '" + name + "/media/photo.jpg'").code, 0);
    const Bytes sheet = SheetSample(400, 3);
    const Bytes types(kTypes, kTypes + sizeof(kTypes) - 1);
    const Bytes book = Zip({{"[Content_Types].xml", types}, {"xl/worksheets/sheet1.xml", sheet}});
    WriteFile(root / "data" / "book.xlsx", std::string(book.begin(), book.end()));
    const Bytes licence(text.begin(), text.end());
    const Bytes zip = Zip({{"licence.txt", licence, false, false, false, 9}});
    WriteFile(root / "packed" / "docs.zip", std::string(zip.begin(), zip.end()));
    const Bytes gz = GzipMember(licence, "licence.txt");
    WriteFile(root / "packed" / "licence.txt.gz", std::string(gz.begin(), gz.end()));
    WriteFile(root / kCyrillic / (kEmoji + ".txt"), kEmoji + "\n");
    WriteFile(root / kCyrillic / kCjk / (kCjk + ".txt"), std::string(3000, 'k'));
    WriteFile(root / "empty", "");
    long step = 0;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      SetTime(item.path(), 1600000000 + step * 86400, step * 123456700 % 1000000000);
      ++step;
    }
  }

  // mkav.exe with `args`, its messages read by `Lf`. Data reaches standard
  // output untranslated, so the cases take data through files.
  Outcome Run(const std::vector<std::string>& args) {
    Outcome o = Mkav(args);
    o.out = Lf(o.out);
    o.err = Lf(o.err);
    return o;
  }

  // Sets a policy value in the prefix's registry for the test's length.
  void SetPolicy(const std::string& hive, const std::string& value, int number) {
    const std::string key = "\"" + hive + "\\Software\\Policies\\Marvane KAV\"";
    ASSERT_EQ(Shell("wine reg add " + key + " /v " + value + " /t REG_DWORD /d " +
                    std::to_string(number) + " /f >/dev/null 2>&1")
                  .code,
              0);
    policies_.push_back(key);
  }

  void TearDown() override {
    for (const std::string& key : policies_) Shell("wine reg delete " + key + " /f >/dev/null 2>&1");
    fs::remove_all(WineProfile() / "AppData" / "Roaming" / "MarvaneKAV");
  }

  static constexpr char kTypes[] =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/"
      "package/2006/content-types\"><Override PartName=\"/xl/worksheets/sheet1.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
      "</Types>";

 private:
  std::vector<std::string> policies_;
};

// c, l and d at every tier and with each own codec: the tree comes back
// exactly (Windows keeps no permission bits), and the listing names every
// file in UTF-8. The kavcm blocks of the higher tiers are above 16 MiB: an
// account without the lock-pages right (wine's) gets them from the heap,
// silently, and nothing claims large pages.
TEST_F(WindowsProgramTest, EveryTierAndCodecRestoresTheTree) {
  MakeMixedTree("tree");
  for (const std::string option : {"-fast", "-balanced", "-max", "-supermax", "-codec=kavcm-bal",
                                   "-codec=kavbin-b", "-codec=mathcodec"}) {
    SCOPED_TRACE(option);
    const Outcome c = Run({"c", "-f", "-v", option, "tree", "x.kav"});
    ASSERT_EQ(c.code, 0) << c.err;
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.out.find("large page"), std::string::npos) << c.out;
    const Outcome l = Run({"l", "x.kav"});
    EXPECT_EQ(l.code, 0) << l.err;
    EXPECT_NE(l.out.find("  11 files, 9 folders, "), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("  tree/" + kCyrillic + "/" + kCjk + "/" + kCjk + ".txt\n"),
              std::string::npos)
        << l.out;
    EXPECT_NE(l.out.find("  tree/" + kCyrillic + "/" + kEmoji + ".txt\n"), std::string::npos);
    fs::remove_all(dir() / "out");
    const Outcome d = Run({"d", "x.kav", "out"});
    EXPECT_EQ(d.code, 0) << d.err;
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(CompareTrees(dir() / "tree", dir() / "out" / "tree", true, false), "");
  }
}

// Names outside ASCII on the command line, in and out: the default archive
// is named from the input, messages name it, and a target folder of such a
// name is made.
TEST_F(WindowsProgramTest, NamesOnTheCommandLine) {
  WriteFile(dir() / (kCyrillic + ".txt"), "words\n");
  const Outcome c = Run({"c", "-fast", kCyrillic + ".txt"});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_NE(c.out.find("] Compressing " + kCyrillic + ".txt\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("] Wrote " + kCyrillic + ".kav\n"), std::string::npos) << c.out;
  const Outcome d = Run({"d", kCyrillic + ".kav", kEmoji});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(d.out.rfind(kCyrillic + ".kav: ", 0), 0u) << d.out;
  EXPECT_EQ(ReadFile(dir() / kEmoji / (kCyrillic + ".txt")), "words\n");
}

// -rr adds a record; t finds damage and names the repair; repair rebuilds
// an archive that extracts the tree exactly.
TEST_F(WindowsProgramTest, RecoveryRecordRepairsDamage) {
  MakeMixedTree("tree");
  ASSERT_EQ(Run({"c", "-fast", "-rr", "tree"}).code, 0);
  const Outcome sound = Run({"t", "tree.kav"});
  EXPECT_EQ(sound.code, 0) << sound.err;
  EXPECT_NE(sound.out.find(", all blocks OK\n  recovery record (3%): the archive's "),
            std::string::npos)
      << sound.out;
  {
    std::fstream f(dir() / "tree.kav", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5000);
    f.write("\x00\xff\x00\xff", 4);
  }
  const Outcome t = Run({"t", "tree.kav"});
  EXPECT_EQ(t.code, 3);
  EXPECT_NE(t.err.find(" is damaged: repair it with: mkav repair tree.kav\n"), std::string::npos)
      << t.err;
  const Outcome r = Run({"repair", "tree.kav"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Repaired 1 piece: wrote tree.repaired.kav (with a new recovery record)\n"),
            std::string::npos)
      << r.out;
  ASSERT_EQ(Run({"d", "tree.repaired.kav", "out"}).code, 0);
  EXPECT_EQ(CompareTrees(dir() / "tree", dir() / "out" / "tree", true, false), "");
}

// A password typed at the console is not shown, and opens the archive; a
// wrong one is refused.
TEST_F(WindowsProgramTest, PasswordTypedAtTheConsoleIsNotEchoed) {
  WriteFile(dir() / "secret.txt", "the plans, in plain words\n");
  ASSERT_EQ(Run({"c", "-fast", "-pswordfish", "secret.txt", "enc.kav"}).code, 0);
  struct Case {
    std::string typed;
    int code;
    std::string said;
  };
  for (const Case& k : {Case{"swordfish", 0, ", all blocks OK"}, Case{"mackerel", 2, "wrong password"}}) {
    SCOPED_TRACE(k.typed);
    PtySession session({"t", "enc.kav"}, dir());
    ASSERT_TRUE(session.WaitFor("Password for enc.kav:")) << session.screen();
    ASSERT_TRUE(session.WaitForEchoOff()) << session.screen();
    session.Type(k.typed + "\r");
    Outcome o = session.Finish();
    o.out = Screen(o.out);
    EXPECT_EQ(o.code, k.code) << o.out;
    EXPECT_EQ(o.out.find(k.typed), std::string::npos) << "the password was echoed: " << o.out;
    EXPECT_NE(o.out.find(k.said), std::string::npos) << o.out;
  }
}

// A password for a new archive cannot be read from a pipe: the message
// says what is wanted, and no archive is written.
TEST_F(WindowsProgramTest, NewArchivePasswordFromAPipeIsRefused) {
  WriteFile(dir() / "secret.txt", "the plans, in plain words\n");
  Outcome o = Shell("echo swordfish | wine \"$MKAV\" c -fast -p secret.txt enc.kav");
  o.err = Lf(o.err);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "a password is needed to seal the new archive: give it after -p or type it at "
                   "a console\n");
  EXPECT_FALSE(fs::exists(dir() / "enc.kav"));
}

// Pipes on both sides: the filter mode, -si and -so, an archive read from
// standard input; the bytes come back exactly.
TEST_F(WindowsProgramTest, Pipes) {
  const std::string data = Text(SampleSource(), 300000);
  WriteFile(dir() / "data", data);
  const std::string mkav = "wine \"$MKAV\" ";
  ASSERT_EQ(Shell("cat data | " + mkav + "-fast | cat > f.kav").code, 0);
  ASSERT_EQ(Shell("cat f.kav | " + mkav + "-d | cat > back").code, 0);
  EXPECT_TRUE(ReadFile(dir() / "back") == data);
  ASSERT_EQ(Shell("cat data | " + mkav + "c -fast -si=notes.txt y.kav >/dev/null").code, 0);
  Outcome l = Shell("cat y.kav | " + mkav + "l -");
  l.out = Lf(l.out);
  EXPECT_EQ(l.code, 0) << l.err;
  EXPECT_EQ(l.out.rfind("stdin:\n", 0), 0u) << l.out;
  EXPECT_NE(l.out.find("  notes.txt\n"), std::string::npos) << l.out;
  ASSERT_EQ(Shell(mkav + "d -so y.kav 2>/dev/null | cat > so").code, 0);
  EXPECT_TRUE(ReadFile(dir() / "so") == data);
  EXPECT_EQ(TempLeft(), "") << "a pipe's temporary file was left behind";
}

// Foreign archives made by zip, 7-Zip and tar, with names in three
// scripts: listed in UTF-8, extracted and converted exactly.
TEST_F(WindowsProgramTest, ForeignArchivesWithNamesInThreeScripts) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"pkg/" + kCyrillic + ".txt", "one\n"},
      {"pkg/" + kCjk + "/" + kCjk + ".txt", std::string(5000, 'c')},
      {"pkg/" + kEmoji + ".txt", "three\n"}};
  for (const auto& [name, bytes] : files) {
    fs::create_directories((dir() / name).parent_path());
    WriteFile(dir() / name, bytes);
  }
  ASSERT_EQ(Shell("LC_ALL=C.UTF-8 zip -qr pkg.zip pkg && LC_ALL=C.UTF-8 7z a -bd pkg.7z pkg "
                  ">/dev/null && tar cf pkg.tar pkg")
                .code,
            0);
  for (const std::string archive : {"pkg.zip", "pkg.7z", "pkg.tar"}) {
    SCOPED_TRACE(archive);
    const Outcome l = Run({"l", archive});
    EXPECT_EQ(l.code, 0) << l.err;
    for (const auto& [name, bytes] : files) {
      EXPECT_NE(l.out.find("  " + name + "\n"), std::string::npos) << l.out;
    }
    const Outcome t = Run({"t", archive});
    EXPECT_EQ(t.code, 0) << t.err;
    const fs::path out = dir() / ("out-" + archive);
    EXPECT_EQ(Run({"d", archive, out.filename().string()}).code, 0);
    const Outcome c = Run({"convert", "-fast", "-f", archive});
    EXPECT_EQ(c.code, 0) << c.err;
    EXPECT_EQ(c.out.rfind(archive + " (", 0), 0u) << c.out;
    EXPECT_NE(c.out.find(", 3 files, 5010 bytes) -> pkg.kav: "), std::string::npos) << c.out;
    // A tar keeps no checksum of its files: the conversion says so, and
    // does not call it checked.
    const bool checked = archive != "pkg.tar";
    const std::string unchecked = checked ? "" :
        "  pkg.tar could not be checked: tar keeps no checksum of its files; its contents went "
        "into pkg.kav as they were read\n";
    EXPECT_TRUE(c.out.ends_with((checked ? ", checked\n" : ", compared with what was read\n") +
                                unchecked))
        << c.out;
    const fs::path native = dir() / ("native-" + archive);
    EXPECT_EQ(Run({"d", "pkg.kav", native.filename().string()}).code, 0);
    for (const auto& [name, bytes] : files) {
      EXPECT_TRUE(ReadFile(out / name) == bytes) << name;
      EXPECT_TRUE(ReadFile(native / name) == bytes) << name;
    }
  }
}

// A tar holding a symbolic link: its files are extracted, and the link is
// reported as one Windows does not get.
TEST_F(WindowsProgramTest, TarWithALinkExtractsItsFiles) {
  ASSERT_EQ(Shell("mkdir pkg && printf alpha > pkg/a.txt && ln -s a.txt pkg/link && "
                  "tar cf pkg.tar pkg && rm -r pkg")
                .code,
            0);
  const Outcome d = Run({"d", "pkg.tar", "out"});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(d.err, "  skipped 1 symbolic link: links are made on Linux and macOS only\n");
  EXPECT_EQ(ReadFile(dir() / "out" / "pkg" / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "out" / "pkg" / "link")));
}

// Policies from the registry, the machine's before the user's, override
// the settings file and -motw; the settings file is read from %APPDATA%.
TEST_F(WindowsProgramTest, PoliciesAndSettingsFile) {
  WriteFile(dir() / "a.txt", "words worth keeping\n");
  const fs::path settings = WineProfile() / "AppData" / "Roaming" / "MarvaneKAV";
  fs::create_directories(settings);
  WriteFile(settings / "settings.ini", "recovery=7\r\n");
  const Outcome plain = Run({"c", "-fast", "-f", "a.txt"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  // The record says where it came from, naming the file as Windows does.
  const std::string account = WineProfile().filename().string();
  EXPECT_NE(plain.out.find("] Adding a 7% recovery record (from settings.ini: C:\\users\\" + account +
                           "\\AppData\\Roaming\\MarvaneKAV\\settings.ini)...\n"),
            std::string::npos)
      << plain.out;
  SetPolicy("HKCU", "RecoveryRecord", 9);
  const Outcome user = Run({"c", "-fast", "-f", "a.txt"});
  EXPECT_NE(user.out.find("] Adding a 9% recovery record (from an administrator's policy)...\n"),
            std::string::npos)
      << user.out;
  SetPolicy("HKLM", "RecoveryRecord", 5);
  const Outcome machine = Run({"c", "-fast", "-f", "a.txt"});
  EXPECT_NE(machine.out.find("] Adding a 5% recovery record (from an administrator's policy)...\n"),
            std::string::npos)
      << machine.out;
  EXPECT_EQ(Run({"l", "a.kav"}).out.rfind("a.kav: (recovery record 5%)\n", 0), 0u);

  SetPolicy("HKCU", "MarkOfTheWeb", 0);
  const Outcome d = Run({"d", "-motw=on", "a.kav", "out"});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(d.err, "an administrator's policy turns Mark of the Web off\n");
  EXPECT_EQ(ReadFile(dir() / "out" / "a.txt"), "words worth keeping\n");
}

// A settings file saved as Windows' text editor saves "Unicode" (UTF-16
// after its mark) counts; without the mark it cannot be read, which
// mkav.exe says on standard error.
TEST_F(WindowsProgramTest, SettingsFileInUtf16) {
  WriteFile(dir() / "a.txt", "words worth keeping\n");
  const fs::path folder = WineProfile() / "AppData" / "Roaming" / "MarvaneKAV";
  fs::create_directories(folder);
  const std::string shown =
      "C:\\users\\" + WineProfile().filename().string() + "\\AppData\\Roaming\\MarvaneKAV\\settings.ini";
  WriteFile(folder / "settings.ini", "\xFF\xFE" + Utf16Bytes(u"recovery=7\r\n"));
  const Outcome read = Run({"c", "-fast", "a.txt"});
  ASSERT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(read.err, "");
  EXPECT_NE(read.out.find("] Adding a 7% recovery record (from settings.ini: " + shown + ")...\n"),
            std::string::npos)
      << read.out;
  WriteFile(folder / "settings.ini", Utf16Bytes(u"recovery=7\r\n"));
  const Outcome garbled = Run({"c", "-fast", "a.txt", "b.kav"});
  ASSERT_EQ(garbled.code, 0) << garbled.err;
  EXPECT_EQ(garbled.err, "cannot read the settings file " + shown +
                             ": it is not text (UTF-8, or UTF-16 with a byte-order mark); its settings are "
                             "not used\n");
  EXPECT_EQ(garbled.out.find("recovery record"), std::string::npos) << garbled.out;
}

const std::string kComposed = "names/caf\xC3\xA9.txt";
const std::string kDecomposed = "names/cafe\xCC\x81.txt";

// A tree of names that Windows takes for one (README.txt and ReadMe.TXT,
// the folders dir and Dir), beside the two forms of "café.txt", which it
// keeps apart, names in three scripts and a path longer than 260
// characters; every file's bytes are its own. Returns name -> bytes.
std::map<std::string, std::string> MakeNamesTree(const fs::path& dir) {
  const std::string long_path =
      "long/" + std::string(120, 'l') + "/" + std::string(150, 'm') + ".txt";
  const std::map<std::string, std::string> files = {
      {"names/case/README.txt", "upper\n"},
      {"names/case/ReadMe.TXT", "mixed\n"},
      {"names/dir/a.txt", "in dir\n"},
      {"names/Dir/b.txt", "in Dir\n"},
      {kComposed, "composed\n"},
      {kDecomposed, "decomposed\n"},
      {"names/" + kCyrillic + ".txt", "cyrillic\n"},
      {"names/" + kCjk + "/" + kCjk + ".txt", "cjk\n"},
      {"names/" + kEmoji + ".txt", "emoji\n"},
      {"names/" + long_path, "long\n"},
  };
  for (const auto& [name, bytes] : files) {
    fs::create_directories((dir / name).parent_path());
    WriteFile(dir / name, bytes);
  }
  return files;
}

// Checks what d wrote into `out` from the names tree `files`, with the
// messages `err`: every file's bytes once, nothing else, and every file that
// no message ("  X was written as Y: why") names, nor a folder of it, under
// its own name. Returns the names the messages give as written otherwise.
std::vector<std::string> ExpectEveryFileKept(const fs::path& out,
                                             const std::map<std::string, std::string>& files,
                                             const std::string& err) {
  std::vector<std::string> renamed;
  for (const std::string& line : Lines(err)) {
    const size_t as = line.find(" was written as ");
    if (line.starts_with("  ") && as != std::string::npos) renamed.push_back(line.substr(2, as - 2));
  }
  std::multiset<std::string> expected, found;
  for (const auto& [name, bytes] : files) {
    expected.insert(bytes);
    const std::string& own = name;
    const bool named = std::any_of(renamed.begin(), renamed.end(), [&](const std::string& r) {
      return own == r || own.starts_with(r + "/");
    });
    // libarchive gives both forms of an accent as one name on Windows.
    if (!named && name != kComposed && name != kDecomposed) {
      EXPECT_EQ(ReadFile(out / name), bytes) << name;
    }
  }
  for (const auto& item : fs::recursive_directory_iterator(out)) {
    if (item.is_regular_file()) found.insert(ReadFile(item.path()));
  }
  EXPECT_EQ(found, expected);
  return renamed;
}

// Names that Windows takes for one file: d writes the later under a name
// of its own, says so, counts it in the summary and ends with code 3; the
// files after it are written all the same, nothing of the archive is
// written over (with -f neither), and t, which writes nothing, passes. The
// same from a zip, a 7-Zip archive and a tar, whose reader gives the two
// forms of an accent as one name.
TEST_F(WindowsProgramTest, NamesThatDifferOnlyInCase) {
  const std::map<std::string, std::string> files = MakeNamesTree(dir());
  ASSERT_EQ(Shell(std::string("'") + MKAV_PROGRAM + "' c -fast names names.kav >/dev/null && " +
                  "LC_ALL=C.UTF-8 zip -qr names.zip names && " +
                  "LC_ALL=C.UTF-8 7z a -bd names.7z names >/dev/null && tar cf names.tar names")
                .code,
            0);
  for (const std::string archive : {"names.kav", "names.zip", "names.7z", "names.tar"}) {
    for (const bool force : {false, true}) {
      SCOPED_TRACE(archive + (force ? " -f" : ""));
      const fs::path out = dir() / "out";
      fs::remove_all(out);
      const Outcome d = force ? Run({"d", "-f", archive, "out"}) : Run({"d", archive, "out"});
      EXPECT_EQ(d.code, 3) << d.err;
      const std::vector<std::string> renamed = ExpectEveryFileKept(out, files, d.err);
      EXPECT_NE(d.out.find(", " + std::to_string(renamed.size()) + " written under other names"),
                std::string::npos)
          << d.out;
      // Which of two names comes first is the archive's order.
      const auto one_of = [&](const std::string& a, const std::string& b) {
        return std::count(renamed.begin(), renamed.end(), a) +
                   std::count(renamed.begin(), renamed.end(), b) ==
               1;
      };
      EXPECT_TRUE(one_of("names/case/README.txt", "names/case/ReadMe.TXT")) << d.err;
      EXPECT_TRUE(one_of("names/dir", "names/Dir")) << d.err;
      EXPECT_EQ(renamed.size(), archive == "names.kav" ? 2u : 3u) << d.err;
      const Outcome t = Run({"t", archive});
      EXPECT_EQ(t.code, 0) << t.err;
    }
  }
}

// Names Linux holds and Windows does not: the characters * ? " < > | and ':',
// a '\\' as in systemd's units, device names, a dot or a space at the end.
// An archive of them made by the Linux mkav, or by tar, is sound: mkav.exe
// lists the names as stored and tests it, and calls nothing damaged; d
// writes each under a name Windows holds (one an entry has already yields),
// names it with its reason, counts it in the summary and ends with code 3,
// every other file exactly as it was.
TEST_F(WindowsProgramTest, NamesFromLinuxThatWindowsCannotHold) {
  // Stored name -> written name.
  const std::map<std::string, std::string> hostile = {
      {"q?.txt", "q_ (2).txt"},  // q_.txt is another entry's
      {"star*.txt", "star_.txt"},
      {"lt<gt>.txt", "lt_gt_.txt"},
      {"pipe|.txt", "pipe_.txt"},
      {"quote\".txt", "quote_.txt"},
      {"colon:x", "colon_x"},
      {"CON", "CON_"},
      {"aux.txt", "aux_.txt"},
      {"COM1.log", "COM1_.log"},
      {"nul.tar.gz", "nul_.tar.gz"},
      {"dot.", "dot_"},
      {"space ", "space_"},
      {"system/a\\x2db.service", "system/a_x2db.service"},
      {"system/system-systemd\\x2dcryptsetup.slice", "system/system-systemd_x2dcryptsetup.slice"},
  };
  const std::vector<std::string> plain = {"q_.txt", "plain.txt", "system/getty.target"};
  std::map<std::string, std::string> bytes;  // stored name -> its file's bytes
  for (const auto& [name, written] : hostile) bytes[name] = "the file " + name + "\n";
  for (const std::string& name : plain) bytes[name] = "the file " + name + "\n";
  for (const auto& [name, content] : bytes) {
    fs::create_directories((dir() / "names" / name).parent_path());
    WriteFile(dir() / "names" / name, content);
  }
  // The tar holds q_.txt before q?.txt: a foreign archive's names are
  // decided in its order, as they come.
  ASSERT_EQ(Shell(std::string("'") + MKAV_PROGRAM + "' c -fast names names.kav >/dev/null && " +
                  "find names -type f | LC_ALL=C sort -r > list && " +
                  "tar cf names.tar --no-recursion -T list")
                .code,
            0);

  for (const std::string archive : {"names.kav", "names.tar"}) {
    SCOPED_TRACE(archive);
    const Outcome l = Run({"l", archive});
    EXPECT_EQ(l.code, 0) << l.err;
    EXPECT_EQ(l.err, "");
    for (const auto& [name, content] : bytes) {
      EXPECT_NE(l.out.find("  names/" + name + "\n"), std::string::npos) << name << "\n" << l.out;
    }
    const Outcome t = Run({"t", archive});
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.err, "");

    const fs::path out = dir() / ("out-" + archive);
    const Outcome d = Run({"d", archive, out.filename().string()});
    EXPECT_EQ(d.code, 3) << d.err;
    EXPECT_NE(d.out.find(", " + std::to_string(hostile.size()) + " written under other names"),
              std::string::npos)
        << d.out;
    for (const auto& [name, written] : hostile) {
      EXPECT_NE(d.err.find("  names/" + name + " was written as names/" + written + ": Windows "),
                std::string::npos)
          << name << "\n" << d.err;
      EXPECT_EQ(ReadFile(out / "names" / written), bytes[name]) << name;
    }
    for (const std::string& name : plain) {
      EXPECT_EQ(ReadFile(out / "names" / name), bytes[name]) << name;
    }
    size_t files = 0;
    for (const auto& item : fs::recursive_directory_iterator(out)) {
      files += item.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, bytes.size());
    for (const Outcome* o : {&l, &t, &d}) {
      EXPECT_EQ((o->out + o->err).find("damaged"), std::string::npos) << o->out << o->err;
    }
  }
}

}  // namespace
}  // namespace kavtest
