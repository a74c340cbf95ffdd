// Foreign archives from the command line: listing, testing and extracting
// a zip and a tar.gz, passwords of an encrypted zip, convert with its
// result lines and refusals, and compressed tars whose damage every command
// tells.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>

#include "tests/cli/cli_fixture.h"
#include "tests/support/samples.h"

namespace kavtest {
namespace fs = std::filesystem;
namespace KAV_TEST_FILE_SCOPE {
namespace {

class ForeignTest : public CliTest {
 protected:
  void SetUp() override {
    fs::create_directories(dir() / "pkg" / "sub");
    WriteFile(dir() / "pkg" / "a.txt", "alpha\n");
    WriteFile(dir() / "pkg" / "sub" / "b.txt", std::string(5000, 'b'));
    ASSERT_EQ(Shell("zip -qr pkg.zip pkg && tar czf pkg.tar.gz pkg").code, 0);
  }
};

TEST_F(ForeignTest, ListTestExtract) {
  const Outcome l = Mkav({"l", "pkg.zip"});
  EXPECT_EQ(l.code, 0) << l.err;
  const auto lines = Lines(l.out);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_NE(lines[0].find(", 2 files, 2 folders, 5006 bytes"), std::string::npos) << l.out;
  EXPECT_EQ(lines[0].rfind("pkg.zip: ", 0), 0u);
  EXPECT_NE(l.out.find("\n          5000  pkg/sub/b.txt\n"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("\n                pkg/sub/\n"), std::string::npos) << l.out;

  const Outcome t = Mkav({"t", "pkg.tar.gz"});
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_NE(t.out.find(", gzip): 2 files, 5006 bytes read, all OK in "), std::string::npos) << t.out;

  const Outcome d = Mkav({"d", "pkg.zip", "out"});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_NE(d.out.find("): 2 files, 5006 bytes extracted in "), std::string::npos) << d.out;
  EXPECT_EQ(ReadFile(dir() / "out" / "pkg" / "sub" / "b.txt"), std::string(5000, 'b'));
  const Outcome so = Mkav({"d", "-so", "pkg.zip"});
  EXPECT_EQ(so.code, 3);
  EXPECT_NE(so.err.find("pkg.zip: it holds 2 files: -so writes"), std::string::npos) << so.err;
}

TEST_F(ForeignTest, EncryptedZipNeedsItsPassword) {
  ASSERT_EQ(Shell("zip -q -P hunter2 enc.zip pkg/a.txt").code, 0);
  // The listing needs no password; reading the data does.
  EXPECT_EQ(Mkav({"l", "enc.zip"}).code, 0);
  const Outcome t = Mkav({"t", "enc.zip"});
  EXPECT_EQ(t.code, 3);
  EXPECT_EQ(t.err, "enc.zip: the archive is encrypted: it needs a password (give it with "
                   "-p<password>)\n");
  EXPECT_EQ(Mkav({"t", "-pnope", "enc.zip"}).err, "enc.zip: wrong password\n");
  const Outcome d = Mkav({"d", "-phunter2", "enc.zip", "out"});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(ReadFile(dir() / "out" / "pkg" / "a.txt"), "alpha\n");
}

// An archive whose entries are not all read gives a partial result: the
// summary says how many entries were left out and the exit code is 3, in
// a listing too.
TEST_F(ForeignTest, SkippedEntriesMakeAPartialResult) {
  ASSERT_EQ(Shell("python3 -c \"import tarfile\n"
                  "with tarfile.open('evil.tar', 'w') as t:\n"
                  "    t.add('pkg/a.txt', arcname='../evil')\n"
                  "    t.add('pkg/a.txt', arcname='good.txt')\"")
                .code,
            0);
  const Outcome t = Mkav({"t", "evil.tar"});
  EXPECT_EQ(t.code, 3);
  EXPECT_NE(t.out.find("): 1 file, 6 bytes read, 1 entry skipped, 1 file not checked in "),
            std::string::npos)
      << t.out;
  EXPECT_NE(t.err.find("  skipped ../evil"), std::string::npos) << t.err;

  const Outcome d = Mkav({"d", "evil.tar", "out"});
  EXPECT_EQ(d.code, 3);
  EXPECT_NE(d.out.find(" bytes extracted, 1 entry skipped in "), std::string::npos) << d.out;
  EXPECT_EQ(ReadFile(dir() / "out" / "good.txt"), "alpha\n");
  EXPECT_FALSE(fs::exists(dir() / "evil"));

  // A listing of it is as partial.
  const Outcome l = Mkav({"l", "evil.tar"});
  EXPECT_EQ(l.code, 3);
  EXPECT_NE(l.out.find(", 1 file, 0 folders, 6 bytes, 1 entry skipped\n"), std::string::npos)
      << l.out;
  EXPECT_NE(l.err.find("  skipped ../evil"), std::string::npos) << l.err;
}

// A conversion holds all of its source or is not made: an archive without
// the entries that were skipped would stand for all of it. What cannot be
// converted is named, and nothing is left behind, no archive, no .partial.
TEST_F(ForeignTest, ConvertMakesAllOrNothing) {
  ASSERT_EQ(Shell("python3 -c \"import tarfile\n"
                  "with tarfile.open('evil.tar', 'w') as t:\n"
                  "    t.add('pkg/a.txt', arcname='../evil')\n"
                  "    t.add('pkg/a.txt', arcname='good.txt')\n"
                  "with tarfile.open('clash.tar', 'w') as t:\n"
                  "    t.add('pkg/a.txt', arcname='x/y.txt')\n"
                  "    t.add('pkg/a.txt', arcname='x')\" && "
                  "7z a -bd enc.7z pkg/a.txt > /dev/null && "
                  "7z a -bd -psecret enc.7z pkg/sub/b.txt > /dev/null")
                .code,
            0);
  struct Case {
    const char* source;
    const char* target;
    std::string err;
  };
  const Case cases[] = {
      {"evil.tar", "evil.kav",
       "evil.tar: 1 entry cannot be converted, so no archive was written\n"
       "  skipped ../evil: its name leaves the destination folder\n"},
      // Extracting the converted archive would have failed: x cannot be both.
      {"clash.tar", "clash.kav",
       "clash.tar: 1 entry cannot be converted, so no archive was written\n"
       "  skipped x: a folder of that name holds other entries\n"},
      // A password opens no 7-Zip entry here.
      {"enc.7z", "enc.kav",
       "enc.7z: 1 entry cannot be converted, so no archive was written\n"
       "  skipped pkg/sub/b.txt: encrypted entries of this format are not supported\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.source);
    const Outcome c = Mkav({"convert", "-fast", "-psecret", k.source, "pkg.zip"});
    EXPECT_EQ(c.code, 3);
    EXPECT_EQ(c.err, k.err);
    const auto lines = Lines(c.out);
    ASSERT_EQ(lines.size(), 2u) << c.out;
    EXPECT_EQ(lines[1], "1 of 2 archives converted");
    EXPECT_FALSE(fs::exists(dir() / k.target));
    EXPECT_FALSE(fs::exists(dir() / (std::string(k.target) + ".partial")));
    fs::remove(dir() / "pkg.kav");
  }
  // Extracting keeps what can be made and says what was left out.
  const Outcome d = Mkav({"d", "clash.tar", "out"});
  EXPECT_EQ(d.code, 3);
  EXPECT_EQ(d.err, "  skipped x: a folder of that name holds other entries\n");
  EXPECT_EQ(ReadFile(dir() / "out" / "x" / "y.txt"), "alpha\n");
}

// A time that 64 bits of nanoseconds miss takes the nearest they hold, and
// extracting or converting names each entry so changed.
TEST_F(ForeignTest, TimesBeyondTheRangeAreClampedAndNamed) {
  ASSERT_EQ(Shell("python3 -c \"import tarfile, io\n"
                  "with tarfile.open('t.tar', 'w', format=tarfile.GNU_FORMAT) as t:\n"
                  "    i = tarfile.TarInfo('late'); i.size = 4; i.mtime = 10413792000\n"
                  "    t.addfile(i, io.BytesIO(b'late'))\"")
                .code,
            0);
  const std::string note =
      "  late: its modification time lies outside the years 1677 to 2262 that an archive holds; "
      "the nearest time is kept\n";
  const Outcome d = Mkav({"d", "t.tar", "out"});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(d.err, note);
  EXPECT_EQ(Shell("stat -c %Y out/late").out, "9223372036\n");
  const Outcome c = Mkav({"convert", "-fast", "t.tar"});
  EXPECT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.err, note);
  ASSERT_EQ(Mkav({"d", "t.kav", "kav"}).code, 0);
  EXPECT_EQ(Shell("stat -c %Y kav/late").out, "9223372036\n");
}

// The mode bits of `path`, setuid, setgid and sticky bits included.
int ModeOf(const fs::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Setuid and setgid bits, and a file's sticky bit, come from whoever made
// the archive: d clears them unless -keepsetuid asks for them, from a tar
// and from the archive converted from it.
TEST_F(ForeignTest, SetuidBitsNeedKeepsetuid) {
  ASSERT_EQ(Shell("python3 -c \"import io, tarfile\n"
                  "with tarfile.open('suid.tar', 'w') as t:\n"
                  "    for name, mode in (('tool', 0o6777), ('sticky', 0o1644)):\n"
                  "        i = tarfile.TarInfo(name); i.mode = mode; i.size = 4\n"
                  "        t.addfile(i, io.BytesIO(b'data'))\"")
                .code,
            0);
  ASSERT_EQ(Mkav({"convert", "-fast", "suid.tar"}).code, 0);
  struct Case {
    const char* archive;
    bool keep;
    int tool;
    int sticky;
  };
  const Case cases[] = {{"suid.tar", false, 0777, 0644},
                        {"suid.tar", true, 06777, 01644},
                        {"suid.kav", false, 0777, 0644},
                        {"suid.kav", true, 06777, 01644}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.archive) + (c.keep ? " -keepsetuid" : ""));
    fs::remove_all(dir() / "out");
    const Outcome d = c.keep ? Mkav({"d", "-keepsetuid", c.archive, "out"})
                             : Mkav({"d", c.archive, "out"});
    ASSERT_EQ(d.code, 0) << d.err;
    EXPECT_EQ(ModeOf(dir() / "out" / "tool"), c.tool);
    EXPECT_EQ(ModeOf(dir() / "out" / "sticky"), c.sticky);
  }
}

// A name held twice (one name to libarchive on Windows for a composed and a
// decomposed accent): t reads both, d writes both, the later under a name of
// its own, and says so.
TEST_F(ForeignTest, ANameHeldTwiceKeepsBothFiles) {
  ASSERT_EQ(Shell("python3 -W ignore -c \"import zipfile\n"
                  "with zipfile.ZipFile('twice.zip', 'w') as z:\n"
                  "    z.writestr('same.txt', 'one')\n"
                  "    z.writestr('same.txt', 'two')\"")
                .code,
            0);
  const Outcome t = Mkav({"t", "twice.zip"});
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_NE(t.out.find("): 2 files, 6 bytes read, all OK in "), std::string::npos) << t.out;
  const Outcome d = Mkav({"d", "twice.zip", "out"});
  EXPECT_EQ(d.code, 3);
  EXPECT_NE(d.out.find("): 2 files, 6 bytes extracted, 1 written under another name in "),
            std::string::npos)
      << d.out;
  EXPECT_EQ(d.err, "  same.txt was written as same (2).txt: the archive holds another entry of "
                   "that name\n");
  EXPECT_EQ(ReadFile(dir() / "out" / "same.txt"), "one");
  EXPECT_EQ(ReadFile(dir() / "out" / "same (2).txt"), "two");
}

TEST_F(ForeignTest, ConvertChecksAndCounts) {
  WriteFile(dir() / "notes.txt", "not an archive\n");
  const Outcome c = Mkav({"convert", "-fast", "pkg.zip", "notes.txt"});
  EXPECT_EQ(c.code, 3);
  const auto lines = Lines(c.out);
  ASSERT_EQ(lines.size(), 2u) << c.out;
  EXPECT_EQ(lines[0].rfind("pkg.zip (", 0), 0u);
  EXPECT_NE(lines[0].find(", 2 files, 5006 bytes) -> pkg.kav: "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 9), ", checked");
  EXPECT_EQ(lines[1], "1 of 2 archives converted");
  EXPECT_EQ(c.err.rfind("notes.txt: cannot read it (damaged, or not an archive Marvane KAV reads)",
                        0),
            0u)
      << c.err;
  ASSERT_EQ(Mkav({"d", "pkg.kav", "out"}).code, 0);
  // zip keeps times in two-second steps: only the contents are compared.
  EXPECT_EQ(ReadFile(dir() / "out" / "pkg" / "sub" / "b.txt"), std::string(5000, 'b'));

  const Outcome again = Mkav({"convert", "-fast", "pkg.zip", "pkg.kav"});
  EXPECT_EQ(again.code, 3);
  EXPECT_EQ(again.err, "pkg.zip: pkg.kav already exists (use -f to replace it)\n"
                       "pkg.kav: already a Marvane KAV archive\n");
  EXPECT_EQ(again.out, "0 of 2 archives converted\n");
  const Outcome forced = Mkav({"convert", "-fast", "-f", "pkg.zip", "pkg.tar.gz"});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_NE(forced.out.find("\n2 of 2 archives converted, all checked\n"), std::string::npos);
}

// Names that python's zipfile stores as flagged UTF-8 and 7-Zip as UTF-16
// are listed, extracted and converted exactly whatever the locale.
TEST_F(ForeignTest, NonAsciiNamesUnderAnyLocale) {
  const std::string umlaut = "dir/\xC3\xBCn\xC3\xAF.txt";  // dir/ünï.txt
  const std::string cafe = "caf\xC3\xA9.txt";               // café.txt
  const std::string wide =                                   // ünïcødé_日本語.txt
      "\xC3\xBCn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9_\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt";
  ASSERT_EQ(Shell("python3 -c \"import zipfile\n"
                  "with zipfile.ZipFile('py.zip', 'w') as z:\n"
                  "    z.writestr('dir/\\u00fcn\\u00ef.txt', 'one')\n"
                  "    z.writestr('caf\\u00e9.txt', 'two')\"")
                .code,
            0);
  WriteFile(dir() / wide, "three");
  ASSERT_EQ(Shell("LC_ALL=C.UTF-8 7z a -bd u.7z " + wide + " > /dev/null").code, 0);
  fs::remove(dir() / wide);
  for (const std::string locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    const std::string mkav = "LC_ALL=" + locale + " \"$MKAV\" ";
    const Outcome zip = Shell(mkav + "l py.zip");
    EXPECT_EQ(zip.code, 0);
    EXPECT_EQ(zip.err, "");
    EXPECT_NE(zip.out.find(", 2 files, 0 folders, 6 bytes\n"), std::string::npos) << zip.out;
    EXPECT_NE(zip.out.find("\n             3  " + umlaut + "\n"), std::string::npos) << zip.out;
    EXPECT_NE(zip.out.find("\n             3  " + cafe + "\n"), std::string::npos) << zip.out;
    const Outcome seven = Shell(mkav + "l u.7z");
    EXPECT_NE(seven.out.find("\n             5  " + wide + "\n"), std::string::npos) << seven.out;

    const std::string out = "out-" + locale;
    EXPECT_EQ(Shell(mkav + "d py.zip " + out).code, 0);
    EXPECT_EQ(Shell(mkav + "d u.7z " + out).code, 0);
    const Outcome c = Shell(mkav + "convert -fast -f py.zip u.7z");
    EXPECT_EQ(c.code, 0) << c.err;
    EXPECT_NE(c.out.find("\n2 of 2 archives converted, all checked\n"), std::string::npos) << c.out;
    const std::string native = "native-" + locale;
    EXPECT_EQ(Shell(mkav + "d py.kav " + native + " && " + mkav + "d u.kav " + native).code, 0);
    for (const std::string& folder : {out, native}) {
      EXPECT_EQ(ReadFile(dir() / folder / umlaut), "one") << folder;
      EXPECT_EQ(ReadFile(dir() / folder / cafe), "two") << folder;
      EXPECT_EQ(ReadFile(dir() / folder / wide), "three") << folder;
    }
  }
}

// A zip or 7-Zip archive cut short is called what it is, by every command,
// not a file of some other kind.
TEST_F(ForeignTest, TruncatedArchivesSayWhatTheyAre) {
  ASSERT_EQ(Shell("7z a -bd pkg.7z pkg > /dev/null").code, 0);
  struct Case {
    std::string whole, cut, damage;
  };
  for (const Case& k : {Case{"pkg.zip", "cut.zip", "a truncated or damaged zip archive"},
                        Case{"pkg.7z", "cut.7z", "a truncated or damaged 7-Zip archive"}}) {
    SCOPED_TRACE(k.cut);
    const std::string bytes = ReadFile(dir() / k.whole);
    WriteFile(dir() / k.cut, bytes.substr(0, bytes.size() - 30));
    for (const char* command : {"t", "l", "d", "convert"}) {
      SCOPED_TRACE(command);
      const Outcome o = Mkav({command, k.cut});
      EXPECT_EQ(o.code, 3);
      EXPECT_EQ(o.err.rfind(k.cut + ": " + k.damage, 0), 0u) << o.err;
      EXPECT_EQ(Lines(o.err).size(), 1u) << o.err;
    }
  }
}

// 7z a -si stores standard input as a pipe (with the name -si gives, else
// none): those entries are files, named as given or, unnamed, after the
// archive less its extension, as 7z names them.
TEST_F(ForeignTest, EntriesFromStandardInputAreFiles) {
  ASSERT_EQ(Shell("printf hello | 7z a -bd -sihi.txt si.7z > /dev/null && "
                  "printf anonymous | 7z a -bd -si anon.7z > /dev/null")
                .code,
            0);
  struct Case {
    std::string archive, name, data;
  };
  for (const Case& k : {Case{"si.7z", "hi.txt", "hello"}, Case{"anon.7z", "anon", "anonymous"}}) {
    SCOPED_TRACE(k.archive);
    const std::string size = std::to_string(k.data.size());
    const Outcome l = Mkav({"l", k.archive});
    EXPECT_EQ(l.code, 0) << l.err;
    EXPECT_EQ(l.out, k.archive + ": 7-Zip, 1 file, 0 folders, " + size + " bytes\n" +
                         std::string(14 - size.size(), ' ') + size + "  " + k.name + "\n");
    const Outcome t = Mkav({"t", k.archive});
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_NE(t.out.find(" (7-Zip): 1 file, " + size + " bytes read, all OK in "),
              std::string::npos)
        << t.out;
    const Outcome d = Mkav({"d", k.archive, "out"});
    EXPECT_EQ(d.code, 0) << d.err;
    EXPECT_EQ(ReadFile(dir() / "out" / k.name), k.data);
    const Outcome c = Mkav({"convert", "-fast", k.archive});
    EXPECT_EQ(c.code, 0) << c.err;
    EXPECT_EQ(c.out.rfind(k.archive + " (7-Zip, 1 file, " + size + " bytes) -> ", 0), 0u) << c.out;
    const std::string native = k.archive.substr(0, k.archive.size() - 3) + ".kav";
    ASSERT_EQ(Mkav({"d", native, "native"}).code, 0);
    EXPECT_EQ(ReadFile(dir() / "native" / k.name), k.data);
  }
}

// An entry whose name the file system refuses (a component longer than it
// takes) is skipped with the system's reason and counted, and the entries
// after it are still extracted. Nothing but extraction refuses it: a test
// reads it, and a conversion keeps it, also through its work folder.
TEST_F(ForeignTest, ANameTheFileSystemRefusesIsSkipped) {
  const std::string long_name = std::string(300, 'n') + ".txt";
  const std::string long_folder = std::string(260, 'f') + "/inner.txt";
  ASSERT_EQ(Shell("python3 -c \"import zipfile\n"
                  "with zipfile.ZipFile('long.zip', 'w') as z:\n"
                  "    z.writestr('a.txt', 'one')\n"
                  "    z.writestr('" + long_name + "', 'long')\n"
                  "    z.writestr('" + long_folder + "', 'deep')\n"
                  "    z.writestr('z.txt', 'two')\"")
                .code,
            0);
  const Outcome d = Mkav({"d", "long.zip", "out"});
  EXPECT_EQ(d.code, 3);
  EXPECT_NE(d.out.find("): 2 files, 6 bytes extracted, 2 entries skipped in "), std::string::npos)
      << d.out;
  EXPECT_EQ(d.err, "  skipped " + long_name + ": File name too long\n" +
                       "  skipped " + long_folder + ": File name too long\n");
  EXPECT_EQ(ReadFile(dir() / "out" / "a.txt"), "one");
  EXPECT_EQ(ReadFile(dir() / "out" / "z.txt"), "two");

  const Outcome t = Mkav({"t", "long.zip"});
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_NE(t.out.find(": 4 files, 14 bytes read, all OK in "), std::string::npos) << t.out;
  for (const char* budget : {"", "0"}) {
    SCOPED_TRACE(budget);
    const std::string env = *budget ? std::string("MKAV_CONVERT_MEMORY=") + budget + " " : "";
    const Outcome c = Shell(env + "\"$MKAV\" convert -fast -f long.zip");
    EXPECT_EQ(c.code, 0) << c.err;
    const Outcome l = Mkav({"l", "long.kav"});
    EXPECT_NE(l.out.find("  " + long_name + "\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("  " + long_folder + "\n"), std::string::npos) << l.out;
  }
}

// -M holds for a conversion's contents too: beyond it they go through the
// work folder, so converting 64 MiB with -M8 takes no more memory than the
// same conversion sent through the work folder from the start.
TEST_F(ForeignTest, ConvertHoldsItsContentsToTheMemoryLimit) {
  ASSERT_EQ(Shell("head -c 64M /dev/zero > zeros && 7z a -bd zeros.7z zeros > /dev/null && "
                  "rm zeros")
                .code,
            0);
  // The peak resident size of the conversion in KiB.
  const auto peak = [&](const std::string& env) -> long {
    const Outcome o = Shell(env + " python3 -c 'import resource, subprocess, sys\n"
                                  "code = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)"
                                  ".returncode\n"
                                  "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
                                  "sys.exit(code)' \"$MKAV\" convert -fast -f -M8 zeros.7z");
    EXPECT_EQ(o.code, 0) << o.err;
    return o.code == 0 ? std::stol(o.out) : 0;
  };
  const long through_folder = peak("MKAV_CONVERT_MEMORY=0");
  const long limited = peak("");
  EXPECT_GT(through_folder, 0);
  EXPECT_LT(limited, through_folder + 32 * 1024);
  EXPECT_EQ(ReadFile(dir() / "zeros.kav").empty(), false);
}

// An archive of folders and links only still says what format it is; an
// archive with files is named at its first file (a zip's folders name
// another method than its files).
TEST_F(ForeignTest, ArchivesWithoutFilesNameTheirFormat) {
  EXPECT_EQ(Mkav({"l", "pkg.zip"}).out.rfind("pkg.zip: ZIP 2.0 (deflation), 2 files", 0), 0u);
  ASSERT_EQ(Shell("mkdir -p only/empty && ln -s elsewhere only/link && tar cf only.tar only").code,
            0);
  const Outcome l = Mkav({"l", "only.tar"});
  EXPECT_EQ(l.out.rfind("only.tar: GNU tar format, 0 files, 2 folders, 0 bytes, 1 link\n", 0), 0u)
      << l.out;
  const Outcome d = Mkav({"d", "only.tar", "out"});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(d.out.rfind("only.tar (GNU tar format): 0 files, 0 bytes extracted in ", 0), 0u)
      << d.out;
  const Outcome c = Mkav({"convert", "-fast", "only.tar"});
  EXPECT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out.rfind("only.tar (GNU tar format, 0 files, 0 bytes) -> only.kav: ", 0), 0u)
      << c.out;
}

// A tar compressed by gzip, xz or zstd and damaged anywhere (in the data or
// in the checks at the end, which lie after the tar's end) fails t, d and
// convert, which say so and write nothing.
TEST_F(ForeignTest, DamagedCompressedTarsNeverPassAsGood) {
  fs::create_directories(dir() / "d");
  const Bytes random = SampleRandom(200000, 9);
  WriteFile(dir() / "d" / "r.bin", std::string(random.begin(), random.end()));
  ASSERT_EQ(Shell("tar czf x.tar.gz d && tar cJf x.tar.xz d && tar --zstd -cf x.tar.zst d").code, 0);
  struct Case {
    const char* file;
    std::vector<size_t> tail;  // places counted from the end, in the stream's checks
  } cases[] = {
      {"x.tar.gz", {8, 5, 4, 1}},      // CRC-32, length
      {"x.tar.xz", {12, 8, 4, 1}},     // the footer
      {"x.tar.zst", {4, 1}},           // the content checksum
  };
  for (const Case& k : cases) {
    const std::string sound = ReadFile(dir() / k.file);
    const size_t n = sound.size();
    std::vector<size_t> places;
    for (size_t tenth = 1; tenth <= 9; tenth += 2) places.push_back(n * tenth / 10);
    for (size_t back : k.tail) places.push_back(n - back);
    const std::string name = std::string("v") + (std::strchr(k.file, '.'));
    for (size_t at : places) {
      SCOPED_TRACE(std::string(k.file) + " damaged at " + std::to_string(at));
      std::string damaged = sound;
      damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
      WriteFile(dir() / name, damaged);
      const Outcome t = Mkav({"t", name});
      EXPECT_EQ(t.code, 3) << t.out;
      EXPECT_NE(t.err.find(" stream is damaged: "), std::string::npos) << t.err;
      const Outcome c = Mkav({"convert", "-fast", name});
      EXPECT_EQ(c.code, 3) << c.out;
      EXPECT_NE(c.err.find(" stream is damaged: "), std::string::npos) << c.err;
      EXPECT_FALSE(fs::exists(dir() / "v.kav"));
      EXPECT_FALSE(fs::exists(dir() / "v.kav.partial"));
      // The stream's check comes after the file's data: d writes nothing.
      EXPECT_EQ(Mkav({"d", name, "out"}).code, 3);
      EXPECT_FALSE(fs::exists(dir() / "out" / "d" / "r.bin"));
    }
  }
  const Outcome t = Mkav({"t", "x.tar.zst"});
  EXPECT_EQ(t.code, 0) << t.err;
}

// What the readers pass over is lost, and every command says so with exit
// code 3, never "all OK": a gzip file whose second member's header is
// damaged (gzip -t: trailing garbage), an lzip file cut into a next member,
// a tar whose second header fails its check (tar t: "Skipping to next
// header"), also inside gzip and xz, where the reading once failed on
// libarchive's "INTERNAL ERROR". convert replaces nothing with what it read.
TEST_F(ForeignTest, WhatIsPassedOverFailsEveryCommand) {
  fs::create_directories(dir() / "s");
  WriteFile(dir() / "s" / "a.txt", "AAAA\n");
  WriteFile(dir() / "s" / "b.txt", "BBBB\n");
  WriteFile(dir() / "s" / "c.txt", "CCCC\n");
  const Bytes random = SampleRandom(200000, 5);
  WriteFile(dir() / "b", std::string(random.begin(), random.end()));
  ASSERT_EQ(Shell("printf 'first\\n' > a && (gzip -c a; gzip -c b) > m.gz && "
                  "python3 -c \"b=bytearray(open('m.gz','rb').read()); "
                  "i=b.find(b'\\x1f\\x8b\\x08',1); b[i+1]^=1; open('m2.gz','wb').write(b)\" && "
                  "(lzip -c a; printf LZ) > cut.lz && "
                  "tar cf abc.tar -C s a.txt b.txt c.txt && "
                  "python3 -c \"d=bytearray(open('abc.tar','rb').read()); d[1084]^=1; "
                  "open('abc_bad.tar','wb').write(d)\" && "
                  "gzip -k abc_bad.tar && xz -k abc_bad.tar")
                .code,
            0);
  const struct {
    const char* file;
    const char* message;  // on standard error
  } cases[] = {
      {"m2.gz", "the gzip stream is damaged: data after the last member is not a gzip member"},
      {"cut.lz", "the lzip stream is damaged: unexpected end of file"},
      {"abc_bad.tar", "  skipped (the header at byte 1024): a damaged header, passed over"},
      {"abc_bad.tar.gz", "  skipped (the header at byte 1024): a damaged header, passed over"},
      {"abc_bad.tar.xz", "  skipped (the header at byte 1024): a damaged header, passed over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    for (const std::string command : {"l", "t", "d"}) {
      std::vector<std::string> words = {command, c.file};
      if (command == "d") words.push_back(std::string("out-") + c.file);
      const Outcome o = Mkav(words);
      EXPECT_EQ(o.code, 3) << command << ": " << o.out << o.err;
      EXPECT_NE(o.err.find(c.message), std::string::npos) << command << ": " << o.err;
      EXPECT_EQ(o.err.find("INTERNAL ERROR"), std::string::npos) << o.err;
      EXPECT_EQ(o.out.find("all OK"), std::string::npos) << o.out;
    }
    const Outcome convert = Mkav({"convert", "-fast", c.file});
    EXPECT_EQ(convert.code, 3) << convert.out;
  }
  EXPECT_FALSE(fs::exists(dir() / "m2.kav"));
  EXPECT_FALSE(fs::exists(dir() / "cut.kav"));
  EXPECT_FALSE(fs::exists(dir() / "abc_bad.kav"));
  // d extracts the entries around the damaged header, and nothing else.
  for (const char* tar : {"abc_bad.tar", "abc_bad.tar.gz", "abc_bad.tar.xz"}) {
    const fs::path out = dir() / (std::string("out-") + tar);
    EXPECT_EQ(ReadFile(out / "a.txt"), "AAAA\n") << tar;
    EXPECT_EQ(ReadFile(out / "c.txt"), "CCCC\n") << tar;
    EXPECT_FALSE(fs::exists(out / "b.txt")) << tar;
  }
  EXPECT_FALSE(fs::exists(dir() / "out-m2.gz" / "m2"));
}

// A single file inside two compressions is named without both extensions,
// as it holds neither; an empty file is said to be empty, as a file that
// cannot be read is, not called no archive.
TEST_F(ForeignTest, NestedSingleFilesAndEmptyFiles) {
  ASSERT_EQ(Shell("printf 'plain text\\n' > x.txt && xz -c x.txt | gzip -c > x.txt.xz.gz && "
                  ": > x.gz").code,
            0);
  const Outcome d = Mkav({"d", "x.txt.xz.gz", "out"});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(ReadFile(dir() / "out" / "x.txt"), "plain text\n");
  EXPECT_FALSE(fs::exists(dir() / "out" / "x.txt.xz"));
  const Outcome c = Mkav({"convert", "-fast", "x.txt.xz.gz"});
  EXPECT_EQ(c.code, 0) << c.err;
  EXPECT_TRUE(fs::exists(dir() / "x.txt.kav"));
  for (const char* command : {"l", "t", "d"}) {
    const Outcome o = Mkav({command, "x.gz"});
    EXPECT_EQ(o.code, 2) << command;
    EXPECT_EQ(o.err, "x.gz: cannot read it: the file is empty\n") << command;
  }
}

// A zstd frame written without a checksum (as --no-check and many libraries
// write it) decodes the bytes damage leaves: t says the file was not checked
// instead of "all OK", and convert says that what it read could not be
// checked (the new archive's check proves only that it holds what was
// read); both exit 0, as for a sound file. A tar keeps no checksum of its
// own either. A frame with its checksum is checked.
TEST_F(ForeignTest, WhatNoChecksumCoveredIsToldAsNotChecked) {
  const Bytes random = SampleRandom(100000, 4);  // stored as it is: a damaged byte decodes
  WriteFile(dir() / "r.bin", std::string(random.begin(), random.end()));
  ASSERT_EQ(Shell("zstd -q --no-check r.bin -o v.bin.zst && zstd -q r.bin -o c.bin.zst && "
                  "tar cf pkg.tar pkg")
                .code,
            0);
  std::string damaged = ReadFile(dir() / "v.bin.zst");
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x20);
  WriteFile(dir() / "v.bin.zst", damaged);
  struct Case {
    const char* file;
    std::string outcome;  // after "bytes read"
    std::string line;     // the next line
  } cases[] = {
      {"v.bin.zst", ", 1 file not checked in ",
       "  not checked: v.bin: the zstd stream carries no checksum\n"},
      {"pkg.tar", ", 2 files not checked in ",
       "  not checked: all 2 files: tar keeps no checksum of its files\n"},
      {"c.bin.zst", ", all OK in ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome t = Mkav({"t", c.file});
    EXPECT_EQ(t.code, 0) << t.err;
    const auto lines = Lines(t.out);
    ASSERT_EQ(lines.size(), c.line.empty() ? 1u : 2u) << t.out;
    EXPECT_NE(lines[0].find(" bytes read" + c.outcome), std::string::npos) << t.out;
    if (!c.line.empty()) EXPECT_EQ(lines[1] + "\n", c.line);
  }
  const Outcome convert = Mkav({"convert", "-fast", "v.bin.zst", "c.bin.zst"});
  EXPECT_EQ(convert.code, 0) << convert.err;
  // What could not be checked is not called checked, alone or in the count.
  EXPECT_NE(convert.out.find(" s, compared with what was read\n  v.bin.zst could not be checked: "
                             "the zstd stream carries no checksum; its contents went into "
                             "v.bin.kav as they were read\n"),
            std::string::npos)
      << convert.out;
  EXPECT_EQ(convert.out.find("c.bin.zst could not"), std::string::npos) << convert.out;
  EXPECT_NE(convert.out.find(" s, checked\n2 of 2 archives converted\n"), std::string::npos)
      << convert.out;
  EXPECT_NE(ReadFile(dir() / "v.bin.kav"), "");
}

// A zip entry named "runme.sh\0.txt" would come out cut at the NUL, as
// runme.sh (and a second as runme (2).sh): such entries are refused as a
// native archive refuses them, named as stored, and convert writes nothing.
TEST_F(ForeignTest, ZipNamesHoldingANulAreSkipped) {
  ASSERT_EQ(Shell("python3 -c \"import io, zipfile\n"
                  "b = io.BytesIO()\n"
                  "with zipfile.ZipFile(b, 'w') as z:\n"
                  "    z.writestr('runme.shX.txt', 'echo one')\n"
                  "    z.writestr('runme.shY.txt', 'echo two')\n"
                  "    z.writestr('ok.txt', 'ok')\n"
                  "data = b.getvalue().replace(b'shX', b'sh\\0').replace(b'shY', b'sh\\0')\n"
                  "open('names.zip', 'wb').write(data)\"")
                .code,
            0);
  const std::string skipped = "  skipped runme.sh\\000.txt: its name holds a NUL character\n";
  const Outcome d = Mkav({"d", "names.zip", "out"});
  EXPECT_EQ(d.code, 3);
  EXPECT_NE(d.out.find("): 1 file, 2 bytes extracted, 2 entries skipped in "), std::string::npos)
      << d.out;
  EXPECT_EQ(d.err, skipped + skipped);
  EXPECT_EQ(ReadFile(dir() / "out" / "ok.txt"), "ok");
  size_t written = 0;
  for (const auto& entry : fs::directory_iterator(dir() / "out")) written += entry.exists();
  EXPECT_EQ(written, 1u);
  const Outcome c = Mkav({"convert", "-fast", "names.zip"});
  EXPECT_EQ(c.code, 3);
  EXPECT_EQ(c.err, "names.zip: 2 entries cannot be converted, so no archive was written\n" +
                       skipped + skipped);
  EXPECT_FALSE(fs::exists(dir() / "names.kav"));
}

// A failed reading names the entry as l lists it (a compressed file's as
// the file less its extension), and libarchive's reason on one line.
TEST_F(ForeignTest, ReadingErrorsNameTheEntryOnOneLine) {
  const Bytes random = SampleRandom(600000, 5);  // the damage shows after the first read
  WriteFile(dir() / "x.txt", std::string(random.begin(), random.end()));
  ASSERT_EQ(Shell("gzip -k x.txt && python3 -c \"import struct, zipfile\n"
                  "with zipfile.ZipFile('size.zip', 'w') as z:\n"
                  "    z.writestr('a.txt', 'x' * 5000)\n"
                  "b = bytearray(open('size.zip', 'rb').read())\n"
                  "struct.pack_into('<I', b, 22, 0xFFFFFFF0)\n"
                  "struct.pack_into('<I', b, b.find(b'PK\\1\\2') + 24, 0xFFFFFFF0)\n"
                  "open('size.zip', 'wb').write(b)\"")
                .code,
            0);
  std::string gz = ReadFile(dir() / "x.txt.gz");
  gz[gz.size() - 8] = static_cast<char>(gz[gz.size() - 8] ^ 0x01);  // its CRC-32
  WriteFile(dir() / "x.txt.gz", gz);
  // A small stream fails as it is opened, before its data are read.
  ASSERT_EQ(Shell("head -c 1000 x.txt > s.txt && gzip s.txt").code, 0);
  std::string small = ReadFile(dir() / "s.txt.gz");
  small[small.size() - 8] = static_cast<char>(small[small.size() - 8] ^ 0x01);
  WriteFile(dir() / "s.txt.gz", small);
  const struct {
    const char* file;
    const char* err;
  } cases[] = {
      {"x.txt.gz", "x.txt.gz: x.txt: the gzip stream is damaged: incorrect data check\n"},
      {"s.txt.gz", "s.txt.gz: s.txt: the gzip stream is damaged: incorrect data check\n"},
      {"size.zip",
       "size.zip: a.txt: ZIP uncompressed data is wrong size (read 5000, expected 4294967280)\n"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"t", "d"}) {
      SCOPED_TRACE(std::string(command) + " " + c.file);
      const Outcome o = *command == 't' ? Mkav({command, c.file}) : Mkav({command, c.file, "out"});
      EXPECT_EQ(o.code, 3);
      EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
    }
  }
}

// A single compressed file is listed at its real size, the one that convert
// counts, also when it is made of several gzip members (whose last states
// only its own length).
TEST_F(ForeignTest, ListGivesACompressedFilesRealSize) {
  WriteFile(dir() / "a.txt", std::string(5000, 'a'));
  WriteFile(dir() / "b.txt", std::string(7000, 'b'));
  ASSERT_EQ(Shell("gzip -c a.txt > notes.txt.gz && gzip -c b.txt >> notes.txt.gz").code, 0);
  const Outcome l = Mkav({"l", "notes.txt.gz"});
  EXPECT_EQ(l.code, 0) << l.err;
  EXPECT_EQ(l.out, "notes.txt.gz: compressed file, gzip, 1 file, 0 folders, 12000 bytes\n"
                   "         12000  notes.txt\n");
  const Outcome c = Mkav({"convert", "-fast", "notes.txt.gz"});
  EXPECT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out.rfind("notes.txt.gz (compressed file, gzip, 1 file, 12000 bytes) -> ", 0), 0u)
      << c.out;
}

// Every entry left out is counted and named once: the entries the reading
// skips and the links the extraction does not make, which alone also make
// the result partial.
TEST_F(ForeignTest, SkippedEntriesAreCountedAsTheyAreNamed) {
  ASSERT_EQ(Shell("python3 -c \"import tarfile\n"
                  "def link(t, name, target):\n"
                  "    i = tarfile.TarInfo(name); i.type = tarfile.SYMTYPE; i.linkname = target\n"
                  "    t.addfile(i)\n"
                  "with tarfile.open('two.tar', 'w') as t:\n"
                  "    t.add('pkg/a.txt', arcname='../evil')\n"
                  "    link(t, 'up', '../../x')\n"
                  "    t.add('pkg/a.txt', arcname='good.txt')\n"
                  "with tarfile.open('link.tar', 'w') as t:\n"
                  "    link(t, 'up', '/etc/passwd')\n"
                  "    t.add('pkg/a.txt', arcname='good.txt')\"")
                .code,
            0);
  struct Case {
    const char* archive;
    const char* count;
    std::string err;
  } cases[] = {
      {"two.tar", ", 2 entries skipped in ",
       "  skipped ../evil: its name leaves the destination folder\n"
       "  skipped the link up -> ../../x: it points outside the folder\n"},
      {"link.tar", ", 1 entry skipped in ",
       "  skipped the link up -> /etc/passwd: it points outside the folder\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.archive);
    fs::remove_all(dir() / "out");
    const Outcome d = Mkav({"d", k.archive, "out"});
    EXPECT_EQ(d.code, 3);
    EXPECT_NE(d.out.find(std::string(" bytes extracted") + k.count), std::string::npos) << d.out;
    EXPECT_EQ(d.err, k.err);
    EXPECT_EQ(ReadFile(dir() / "out" / "good.txt"), "alpha\n");
  }
}

// Damages f2.txt (or f1.txt's local header) of a zip or 7-Zip archive of
// f1.txt..f4.txt in the way its third argument names.
constexpr char kDamageScript[] = R"(import struct, subprocess, sys
src, dst, how = sys.argv[1:4]
b = bytearray(open(src, 'rb').read())
def local(name):
    i = b.find(b'PK\x03\x04')
    while True:
        n, e = struct.unpack_from('<HH', b, i + 26)
        if b[i + 30:i + 30 + n] == name: return i, i + 30 + n + e
        i = b.find(b'PK\x03\x04', i + 4)
def central(name):
    i = b.find(b'PK\x01\x02')
    while b[i + 46:i + 46 + struct.unpack_from('<H', b, i + 28)[0]] != name:
        i = b.find(b'PK\x01\x02', i + 4)
    return i
if how.startswith('7z-second'):  # inside f2's own packed stream, and f3's
    listing = subprocess.run(['7z', 'l', '-slt', src], capture_output=True, text=True).stdout
    packed = [int(l.split('= ')[1]) for l in listing.splitlines() if l.startswith('Packed Size = ')]
    b[32 + packed[0] + packed[1] // 2] ^= 1
    if how == '7z-second-third': b[32 + packed[0] + packed[1] + packed[2] // 2] ^= 1
elif how == '7z-block':  # early in the first block of a solid archive
    b[32 + 100] ^= 1
else:
    header, data = local(b'f2.txt')
    if how == 'data': b[data + 1000] ^= 1
    if how in ('local-crc', 'both-crc'): b[header + 14] ^= 1
    if how in ('central-crc', 'both-crc'): b[central(b'f2.txt') + 16] ^= 1
    if how == 'local-header': b[header + 1] ^= 1
    if how == 'first-header': b[local(b'f1.txt')[0] + 1] ^= 1
open(dst, 'wb').write(b)
)";

// One damaged entry of a zip or 7-Zip archive loses that entry alone: every
// intact entry after it is extracted (byte for byte as stored), every entry
// not written is named, t tests them all, and both exit 3. An entry whose
// zip local header cannot be read is lost alone too. Where libarchive
// cannot read on past the damage (the rest of a solid 7-Zip block), every
// entry not written is named, and the next block is read. A zip whose
// headers disagree on a CRC is damaged too, though its data match one.
TEST_F(ForeignTest, OneDamagedEntryLosesThatEntryAlone) {
  std::map<std::string, std::string> files;
  for (int i = 1; i <= 4; ++i) {
    const Bytes text = SampleRandom(27000, 20 + i);
    std::string content;
    for (const auto byte : text) content += "abcdefgh \n"[byte % 10];
    files["f" + std::to_string(i) + ".txt"] = content;
    WriteFile(dir() / ("f" + std::to_string(i) + ".txt"), content);
  }
  WriteFile(dir() / "damage.py", kDamageScript);
  const std::string all = "f1.txt f2.txt f3.txt f4.txt";
  ASSERT_EQ(Shell("zip -q -0 st.zip " + all + " && zip -q -9 df.zip " + all +
                  " && zip -q -0 -P pw enc.zip " + all + " && 7z a -bd -mx=9 -ms=off ns.7z " +
                  all + " > /dev/null && 7z a -bd -mx=9 -ms=on so.7z " + all +
                  " > /dev/null && 7z a -bd -mx=9 -ms=2f so2.7z " + all + " > /dev/null && rm " +
                  all)
                .code,
            0);
  struct Case {
    const char* source;
    const char* damage;
    std::vector<std::string> written;
    std::vector<std::string> lost;  // named "lost" by d
    std::string skipped;            // the line of a skipped f2.txt
  };
  const std::string headers = "  skipped f2.txt: its headers are damaged\n";
  const std::vector<std::string> intact = {"f1.txt", "f3.txt", "f4.txt"};
  const std::vector<std::string> none;
  const std::vector<std::string> every = {"f1.txt", "f2.txt", "f3.txt", "f4.txt"};
  const Case cases[] = {
      {"st.zip", "data", intact, {"f2.txt"}, ""},
      {"df.zip", "data", intact, {"f2.txt"}, ""},
      {"st.zip", "both-crc", intact, {"f2.txt"}, ""},
      {"st.zip", "local-crc", intact, {}, headers},
      {"st.zip", "central-crc", intact, {}, headers},
      {"df.zip", "local-header", intact, {}, headers},
      {"st.zip", "first-header", {"f2.txt", "f3.txt", "f4.txt"}, {},
       "  skipped f1.txt: its headers are damaged\n"},
      {"enc.zip", "data", intact, {"f2.txt"}, ""},
      {"ns.7z", "7z-second", intact, {"f2.txt"}, ""},
      {"ns.7z", "7z-second-third", {"f1.txt", "f4.txt"}, {"f2.txt", "f3.txt"}, ""},
      {"so.7z", "7z-block", none, every, ""},
      {"so2.7z", "7z-block", {"f3.txt", "f4.txt"}, {"f1.txt", "f2.txt"}, ""},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.damage) + "-" + c.source;
    SCOPED_TRACE(name);
    ASSERT_EQ(Shell(std::string("python3 damage.py ") + c.source + " " + name + " " + c.damage).code,
              0);
    const std::vector<std::string> pw = std::string(c.source) == "enc.zip"
                                            ? std::vector<std::string>{"-ppw"}
                                            : std::vector<std::string>{};
    const auto run = [&](std::vector<std::string> words) {
      words.insert(words.begin() + 1, pw.begin(), pw.end());
      return Mkav(words);
    };
    fs::remove_all(dir() / "out");
    const Outcome d = run({"d", name, "out"});
    EXPECT_EQ(d.code, 3) << d.err;
    std::vector<std::string> written;
    for (const auto& [file, content] : files) {
      if (!fs::exists(dir() / "out" / file)) continue;
      written.push_back(file);
      EXPECT_EQ(ReadFile(dir() / "out" / file), content) << file;
    }
    EXPECT_EQ(written, c.written);
    std::string lost;
    for (const std::string& file : c.lost) lost += "  lost " + file + "\n";
    EXPECT_NE(d.err.find(lost + c.skipped), std::string::npos) << d.err;
    size_t named = 0;
    for (size_t at = d.err.find("  lost "); at != std::string::npos; at = d.err.find("  lost ", at + 1))
      ++named;
    EXPECT_EQ(named, c.lost.size()) << d.err;
    const Outcome t = run({"t", name});
    EXPECT_EQ(t.code, 3) << t.out;
    EXPECT_EQ(t.out.find("all OK"), std::string::npos) << t.out;
    // t reads as much as d writes, and counts what it could not read.
    if (!c.written.empty()) {
      const std::string read =
          std::to_string(c.written.size()) + " files, " + std::to_string(27000 * c.written.size()) +
          " bytes read, " +
          (c.skipped.empty() ? std::to_string(c.lost.size()) + (c.lost.size() == 1 ? " file lost"
                                                                                   : " files lost")
                             : "1 entry skipped");
      EXPECT_NE(t.out.find("): " + read + " in "), std::string::npos) << t.out;
    }
    if (!c.lost.empty() && !c.written.empty()) {
      EXPECT_EQ(t.err.rfind(name + ": " + c.lost.front() + ": ", 0), 0u) << t.err;
    }
  }
  // A conversion holds all of its source or is not made, and says why.
  const Outcome convert = Mkav({"convert", "-fast", "data-st.zip"});
  EXPECT_EQ(convert.code, 3);
  EXPECT_EQ(convert.err.rfind("data-st.zip: 1 file could not be read, so no archive was written\n"
                              "  f2.txt: ZIP bad CRC: ",
                              0),
            0u)
      << convert.err;
  EXPECT_FALSE(fs::exists(dir() / "data-st.kav"));
  EXPECT_FALSE(fs::exists(dir() / "data-st.kav.partial"));
}

// A compressed tar whose stream fails is not extracted at all, since the
// stream's check comes after the files it covers; d names as lost every
// file the listing found before the failure.
TEST_F(ForeignTest, ACompressedTarThatFailsNamesTheFilesItFound) {
  for (int i = 1; i <= 4; ++i) {
    const Bytes random = SampleRandom(1 << 20, 40 + i);  // past the stream's first reads
    WriteFile(dir() / ("f" + std::to_string(i) + ".bin"), std::string(random.begin(), random.end()));
  }
  ASSERT_EQ(Shell("tar czf x.tar.gz f1.bin f2.bin f3.bin f4.bin").code, 0);
  std::string damaged = ReadFile(dir() / "x.tar.gz");
  damaged[damaged.size() - 6] = static_cast<char>(damaged[damaged.size() - 6] ^ 0x20);  // its CRC-32
  WriteFile(dir() / "v.tar.gz", damaged);
  const Outcome d = Mkav({"d", "v.tar.gz", "out"});
  EXPECT_EQ(d.code, 3);
  EXPECT_EQ(d.err.rfind("v.tar.gz: the gzip stream is damaged: incorrect data check\n"
                        "  lost f1.bin\n  lost f2.bin\n",
                        0),
            0u)
      << d.err;
  EXPECT_FALSE(fs::exists(dir() / "out"));
  EXPECT_EQ(Mkav({"t", "v.tar.gz"}).code, 3);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
