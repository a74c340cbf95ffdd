// The c, t, l and d commands on folders and files: their printed lines, the
// refusal to replace a default archive, exact restoration of the tree,
// damaged and foreign files, and every tier, codec and filter option.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/codec.h"
#include "core/container/tiers.h"
#include "core/files/fsutil.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/archive_builder.h"
#include "tests/support/samples.h"
#include "tests/support/tar_fixture.h"

namespace kavtest {
namespace fs = std::filesystem;
namespace KAV_TEST_FILE_SCOPE {
namespace {

const char kStamp[] = "[#:#:#] ";

// True when `text` is `pattern` with each '#' standing for a run of digits.
bool Matches(const std::string& text, const std::string& pattern) {
  size_t t = 0;
  for (const char p : pattern) {
    if (p != '#') {
      if (t == text.size() || text[t] != p) return false;
      ++t;
      continue;
    }
    const size_t start = t;
    while (t < text.size() && text[t] >= '0' && text[t] <= '9') ++t;
    if (t == start) return false;
  }
  return t == text.size();
}

// The bytes of every file below `root`, as a decimal text.
std::string TreeBytes(const fs::path& root) {
  std::uintmax_t total = 0;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_regular_file() && !item.is_symlink()) total += item.file_size();
  }
  return std::to_string(total);
}

TEST_F(CliTest, CompressTestListExtractRestoreTheTree) {
  MakeTree("dir");
  const std::string level = BuiltLevel();
  // The default level when this build has its codecs.
  const std::vector<std::string> compress =
      level == "-balanced" ? std::vector<std::string>{"c", "dir"}
                           : std::vector<std::string>{"c", level, "dir"};
  const std::string total = TreeBytes(dir() / "dir");
  const Outcome c = Mkav(compress);
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.err, "");
  const auto lines = Lines(c.out);
  ASSERT_EQ(lines.size(), 9u) << c.out;
  EXPECT_EQ(lines[0], "(*)=------------------------------------------------=(*)");
  EXPECT_EQ(lines[1], "\tMarvane Kav v1.1.5 - Archival Compressor");
  EXPECT_EQ(lines[2], lines[0]);
  EXPECT_EQ(lines[3], "");
  EXPECT_TRUE(Matches(lines[4], kStamp + std::string("Compressing dir"))) << lines[4];
  EXPECT_TRUE(Matches(lines[5], kStamp + std::string("Level : ") + level)) << lines[5];
  EXPECT_TRUE(Matches(lines[6], kStamp + std::string("Starting compression...")));
  const std::string size = std::to_string(fs::file_size(dir() / "dir.kav"));
  EXPECT_TRUE(Matches(lines[7], kStamp + std::string("Done: ") + total + " -> " + size +
                                    " bytes (x#.#, #.# bpb) in #.# s (#.# MB/s)"))
      << lines[7];
  EXPECT_TRUE(Matches(lines[8], kStamp + std::string("Wrote dir.kav")));

  const Outcome again = Mkav(compress);
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.err, "dir.kav already exists: name the archive, or use -f to replace it\n");
  std::vector<std::string> forced = compress;
  forced.insert(forced.begin() + 1, "-f");
  EXPECT_EQ(Mkav(forced).code, 0);

  const Outcome t = Mkav({"t", "dir.kav"});
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_TRUE(Matches(t.out, "dir.kav: " + size +
                                 " -> " + total +
                                 " bytes in #.# s (#.# MB/s), all blocks OK\n"))
      << t.out;

  const Outcome l = Mkav({"l", "dir.kav"});
  EXPECT_EQ(l.code, 0) << l.err;
  const auto listed = Lines(l.out);
  ASSERT_GE(listed.size(), 3u);
  EXPECT_EQ(listed[0], "dir.kav:");
  EXPECT_TRUE(Matches(listed[1], "  5 files, 3 folders, 1 link, " + total + " bytes, # streams, tier " +
                                     level.substr(1)))
      << listed[1];
  EXPECT_NE(l.out.find("\n                            dir/docs/\n"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("\n                link        dir/readme -> docs/licence.txt\n"),
            std::string::npos);
  char licence[128];
  std::snprintf(licence, sizeof(licence), "\n  %12ju  %-10s  %s\n",
                fs::file_size(dir() / "dir" / "docs" / "licence.txt"), "text", "dir/docs/licence.txt");
  EXPECT_NE(l.out.find(licence), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("\n             0  "), std::string::npos);

  const Outcome d = Mkav({"d", "dir.kav", "out"});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_TRUE(Matches(d.out, "dir.kav: " + size + " -> " + total + " bytes in #.# s (#.# MB/s)\n"))
      << d.out;
  EXPECT_EQ(CompareTrees(dir() / "dir", dir() / "out" / "dir"), "");
  // A second extraction refuses to replace files without -f.
  const Outcome twice = Mkav({"d", "dir.kav", "out"});
  EXPECT_EQ(twice.code, 3);
  EXPECT_NE(twice.err.find(" exists (use -f to replace it)"), std::string::npos) << twice.err;
  EXPECT_EQ(twice.err.find("repair"), std::string::npos) << "a write failure is no damage";
  EXPECT_EQ(Mkav({"d", "-f", "dir.kav", "out"}).code, 0);
}

TEST_F(CliTest, SeveralInputsAndNamedArchive) {
  MakeTree("a");
  WriteFile(dir() / "b.txt", "bee\n");
  const Outcome c = Mkav({"c", "-fast", "a/", "b.txt", "both.kav"});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_NE(c.out.find("] Compressing 2 files and folders\n"), std::string::npos) << c.out;
  // A named archive is replaced without -f.
  EXPECT_EQ(Mkav({"c", "-fast", "b.txt", "both.kav"}).code, 0);
  const Outcome l = Mkav({"l", "both.kav"});
  EXPECT_NE(l.out.find("  1 file, 0 folders, 4 bytes, 1 stream, tier fast\n"), std::string::npos)
      << l.out;
  EXPECT_NE(l.out.find("  stream   0 text            1 file "), std::string::npos) << l.out;
}

TEST_F(CliTest, EmptyFolderGivesZeroRatio) {
  fs::create_directories(dir() / "void");
  const Outcome c = Mkav({"c", "-fast", "void"});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_NE(c.out.find("Done: 0 -> "), std::string::npos);
  EXPECT_NE(c.out.find(" bytes (x0.000, 0.000 bpb) in "), std::string::npos) << c.out;
}

TEST_F(CliTest, DamagedArchiveFailsTestWithAdvice) {
  const Bytes random = SampleRandom(400000, 3);
  WriteFile(dir() / "data.bin", std::string(random.begin(), random.end()));
  ASSERT_EQ(Mkav({"c", "-fast", "data.bin"}).code, 0);
  {
    std::fstream f(dir() / "data.kav", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(200000);
    f.put('\x5a');
    f.put('\xa5');
  }
  const Outcome t = Mkav({"t", "data.kav"});
  EXPECT_EQ(t.code, 3);
  const auto lines = Lines(t.err);
  ASSERT_EQ(lines.size(), 2u) << t.err;
  EXPECT_EQ(lines[0].rfind("data.kav: ", 0), 0u);
  EXPECT_EQ(lines[1], "  the archive is damaged and cannot be repaired: it was made without a "
                      "recovery record (-rr)");
  EXPECT_TRUE(t.out.empty());
  EXPECT_EQ(Mkav({"d", "data.kav", "out"}).code, 3);
  EXPECT_FALSE(fs::exists(dir() / "out" / "data.bin"));
}

// A memory limit below what one block needs is refused before anything is
// written, with no advice about damage, naming the -M that holds the block;
// that limit extracts.
TEST_F(CliTest, MemoryLimitBelowABlocksNeedIsRefused) {
  const Bytes& sample = SampleText();
  const std::string text(sample.begin(), sample.begin() + 20000);
  WriteFile(dir() / "a.txt", text);
  ASSERT_EQ(Mkav({"c", "-codec=zstd-3", "a.txt"}).code, 0);
  const std::string refusal =
      "a.kav: not enough memory to extract under -M1: a block needs about 17 MiB; give -M17 or "
      "more\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"t", "-M1", "a.kav"}, {"d", "-M1", "a.kav", "out"}}) {
    SCOPED_TRACE(args[0]);
    const Outcome o = Mkav(args);
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.err, refusal);
  }
  EXPECT_FALSE(fs::exists(dir() / "out" / "a.txt"));
  EXPECT_EQ(Mkav({"d", "-M17", "a.kav", "out"}).code, 0);
  EXPECT_TRUE(ReadFile(dir() / "out" / "a.txt") == text);
}

TEST_F(CliTest, FileThatIsNoArchive) {
  WriteFile(dir() / "notes.txt", "just some words, not an archive at all\n");
  for (const char* command : {"t", "l", "d"}) {
    SCOPED_TRACE(command);
    const Outcome o = Mkav({command, "notes.txt"});
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.err, "notes.txt: not a Marvane KAV archive\n");
  }
}

// An archive that cannot be opened gets the system's reason and no advice
// about damage or repair.
TEST_F(CliTest, ArchiveThatCannotBeOpened) {
  fs::create_directories(dir() / "folder");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"t", "missing.kav"}, 2, "missing.kav: cannot read it: No such file or directory\n"},
      {{"d", "missing.kav"}, 2, "missing.kav: cannot read it: No such file or directory\n"},
      {{"l", "folder"}, 2, "folder: cannot read it: it is a folder\n"},
      {{"t", "folder"}, 2, "folder: cannot read it: it is a folder\n"},
      {{"repair", "folder"}, 2, "folder: cannot read it: it is a folder\n"},
      {{"convert", "missing.zip"}, 3, "missing.zip: cannot read it: No such file or directory\n"},
      // A backslash in a name is shown escaped, so that escapes stay unambiguous.
      {{"l", "a\\b.kav"}, 2, "a\\\\b.kav: cannot read it: No such file or directory\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args[0] + " " + k.args[1]);
    const Outcome o = Mkav(k.args);
    EXPECT_EQ(o.code, k.code);
    EXPECT_EQ(o.err, k.err);
  }
}

// A named archive replaces an archive of ours, any other file only with -f,
// and never one of its own inputs.
TEST_F(CliTest, NamedArchiveSparesOtherFiles) {
  WriteFile(dir() / "report.md", "# report\n");
  WriteFile(dir() / "budget.csv", "rent,100\n");
  const Outcome kept = Mkav({"c", "-fast", "report.md", "budget.csv"});
  EXPECT_EQ(kept.code, 2);
  EXPECT_EQ(kept.err, "budget.csv exists and is not a Marvane KAV archive: use -f to replace it\n");
  EXPECT_EQ(ReadFile(dir() / "budget.csv"), "rent,100\n");
  EXPECT_EQ(Mkav({"c", "-fast", "-f", "report.md", "budget.csv"}).code, 0);
  EXPECT_EQ(ReadFile(dir() / "budget.csv").substr(0, 4), "MKAV");
  // An empty file holds nothing to lose (a name made by mktemp).
  WriteFile(dir() / "empty.kav", "");
  EXPECT_EQ(Mkav({"c", "-fast", "report.md", "empty.kav"}).code, 0);

  fs::create_directories(dir() / "dir");
  WriteFile(dir() / "dir" / "a.txt", "a\n");
  ASSERT_EQ(Mkav({"c", "-fast", "dir/a.txt", "dir/old.kav"}).code, 0);
  fs::create_hard_link(dir() / "report.md", dir() / "link.kav");
  struct Case {
    std::vector<std::string> inputs;
    std::string archive;
  };
  const std::vector<Case> cases = {
      {{"report.md"}, "report.md"},
      {{"dir"}, "dir/old.kav"},               // inside an input folder
      {{"budget.csv", "report.md"}, "link.kav"},  // the same file under another name
  };
  for (const Case& k : cases) {
    for (const bool force : {false, true}) {
      SCOPED_TRACE(k.archive + (force ? " -f" : ""));
      std::vector<std::string> args = {"c", "-fast"};
      if (force) args.push_back("-f");
      args.insert(args.end(), k.inputs.begin(), k.inputs.end());
      args.push_back(k.archive);
      const std::string before = ReadFile(dir() / k.archive);
      const Outcome o = Mkav(args);
      EXPECT_EQ(o.code, 2);
      EXPECT_EQ(o.err, k.archive + " is one of the inputs: an archive cannot hold itself\n");
      EXPECT_EQ(ReadFile(dir() / k.archive), before);
    }
  }
}

// Control characters in names never reach the terminal: listings show them
// escaped as tar does, and extraction keeps the exact names.
TEST_F(CliTest, ControlCharactersInNamesAreEscaped) {
  struct Case {
    std::string name, shown;
  };
  const std::vector<Case> cases = {
      {"\x1b]0;pwned\x07\x1b[2Jx.txt", "\\033]0;pwned\\a\\033[2Jx.txt"},
      {"two\nlines", "two\\nlines"},
      {"tab\tcr\r", "tab\\tcr\\r"},
      {"del\x7f", "del\\177"},
      {"csi\xC2\x9Bx", "csi\\302\\233x"},  // U+009B, a C1 control in UTF-8
      {"lone\x9B", "lone\\233"},             // the same control as a lone byte
      {"caf\xC3\xA9", "caf\xC3\xA9"},          // printable text is kept
      {"euro\xE2\x82\xAC", "euro\xE2\x82\xAC"},  // so are continuation bytes of 0x80 to 0x9F
      {"emoji\xF0\x9F\x98\x80", "emoji\xF0\x9F\x98\x80"},
      // Bidirectional controls would show the letters around them in
      // another order: "invoice<RLO>fdp.txt" as "invoicetxt.pdf".
      {"invoice\xE2\x80\xAE" "fdp.txt", "invoice\\342\\200\\256fdp.txt"},  // U+202E
      {"lre\xE2\x80\xAA", "lre\\342\\200\\252"},                        // U+202A
      {"lro\xE2\x80\xAD", "lro\\342\\200\\255"},                        // U+202D
      {"lri\xE2\x81\xA6", "lri\\342\\201\\246"},                        // U+2066
      {"pdi\xE2\x81\xA9", "pdi\\342\\201\\251"},                        // U+2069
      {"lrm\xE2\x80\x8E", "lrm\\342\\200\\216"},                        // U+200E
      {"rlm\xE2\x80\x8F", "rlm\\342\\200\\217"},                        // U+200F
      {"alm\xD8\x9C", "alm\\330\\234"},                                    // U+061C
      // Their neighbours are text.
      {"permille\xE2\x80\xB0", "permille\xE2\x80\xB0"},                  // U+2030
      {"arabic\xD8\x9F", "arabic\xD8\x9F"},                                // U+061F
      // Not UTF-8: a terminal would guess at them, so every byte is escaped.
      {"surrogate\xED\xA0\x80", "surrogate\\355\\240\\200"},
      {"overlong\xE0\x80\xAF", "overlong\\340\\200\\257"},
      {"beyond\xF4\x90\x80\x80", "beyond\\364\\220\\200\\200"},
      {"cut\xE2\x82", "cut\\342\\202"},
      {"latin1caf\xE9", "latin1caf\\351"},
      {"nbsp\xA0", "nbsp\\240"},
  };
  fs::create_directories(dir() / "n");
  std::string script = "import tarfile, io\nwith tarfile.open('n.tar', 'w') as t:\n";
  for (const Case& k : cases) {
    // One letter each, so that no file is stored as a duplicate of another.
    const std::string letter(1, static_cast<char>('a' + (&k - cases.data())));
    WriteFile(dir() / "n" / k.name, letter);
    std::string bytes;
    for (const char c : k.name) bytes += "\\x" + std::string(1, "0123456789abcdef"[(c >> 4) & 15]) +
                                         "0123456789abcdef"[c & 15];
    script += "    i = tarfile.TarInfo(b'" + bytes + "'.decode('utf-8', 'surrogateescape'))\n"
              "    i.size = 1\n    t.addfile(i, io.BytesIO(b'" + letter + "'))\n";
  }
  WriteFile(dir() / "make.py", script);
  ASSERT_EQ(Shell("python3 make.py").code, 0);
  ASSERT_EQ(Mkav({"c", "-fast", "n"}).code, 0);
  const Outcome native = Mkav({"l", "n.kav"});
  const Outcome foreign = Mkav({"l", "n.tar"});
  for (const Outcome* o : {&native, &foreign}) {
    EXPECT_EQ(o->code, 0) << o->err;
    for (const Case& k : cases) {
      const std::string line =
          o == &native ? "  text        n/" + k.shown + "\n" : "  " + k.shown + "\n";
      EXPECT_NE(o->out.find("  1" + line), std::string::npos) << k.shown << "\n" << o->out;
    }
    EXPECT_EQ(o->out.find_first_of("\x1b\x07\r\x7f\x9b"), std::string::npos) << o->out;
    for (std::string_view rest = o->out; !rest.empty();) {
      char32_t cp = 0;
      const size_t n = mkav::DecodeUtf8(rest, cp);
      ASSERT_NE(n, 0u) << "not UTF-8 at " << o->out.size() - rest.size() << "\n" << o->out;
      EXPECT_FALSE(cp == 0x202E || cp == 0x2066 || cp == 0x061C) << o->out;
      rest.remove_prefix(n);
    }
  }
  EXPECT_EQ(Lines(native.out).size(), 4 + cases.size()) << native.out;
  EXPECT_EQ(Lines(foreign.out).size(), 1 + cases.size()) << foreign.out;
  ASSERT_EQ(Mkav({"d", "n.kav", "out"}).code, 0);
  for (const Case& k : cases) {
    EXPECT_EQ(ReadFile(dir() / "out" / "n" / k.name).size(), 1u) << k.shown;
  }
}

// A '\' and a ':' are bytes of a name on Linux (systemd escapes '-' in its
// units' names as \x2d): such trees are stored whole and come back with the
// same names, each a single file inside the folder.
TEST_F(CliTest, NamesWithBackslashesAndColonsAreStored) {
  const std::vector<std::string> names = {"tree/system/system-systemd\\x2dcryptsetup.slice",
                                          "tree/man3/App::Cpan.3perl", "tree/odd/a\\..\\..\\b",
                                          "tree/odd/..\\up", "tree/odd/C:x"};
  for (const std::string& name : names) {
    fs::create_directories((dir() / name).parent_path());
    WriteFile(dir() / name, name);
  }
  const Outcome c = Mkav({"c", "-fast", "tree"});
  EXPECT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.err, "");
  const Outcome d = Mkav({"d", "tree.kav", "out"});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(CompareTrees(dir() / "tree", dir() / "out" / "tree"), "");
  EXPECT_EQ(ReadFile(dir() / "out" / "tree" / "odd" / "..\\up"), "tree/odd/..\\up");
  EXPECT_FALSE(fs::exists(dir() / "out" / "up"));
  EXPECT_FALSE(fs::exists(dir() / "b"));
}

// What an archive cannot hold is told of, not dropped without a word: pipes
// and sockets inside a folder are counted (as links are where they cannot
// be made), a time beyond the years 1677 to 2262 is clamped and its file
// named. Neither makes the archive less than what it could hold.
TEST_F(CliTest, SpecialFilesAndTimesBeyondTheRangeAreToldOf) {
  fs::create_directories(dir() / "t");
  WriteFile(dir() / "t" / "late.txt", "late");
  WriteFile(dir() / "t" / "now.txt", "now");
  ASSERT_EQ(Shell("mkfifo t/fifo && python3 -c \"import socket\n"
                  "socket.socket(socket.AF_UNIX).bind('t/sock')\" && "
                  "touch -d '2300-01-01 00:00:00 UTC' t/late.txt")
                .code,
            0);
  const Outcome c = Mkav({"c", "-fast", "t"});
  EXPECT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.err,
            "  skipped 2 special files: an archive holds files, folders and links, not pipes, "
            "sockets or devices\n"
            "  t/late.txt: its modification time lies outside the years 1677 to 2262 that an "
            "archive holds; the nearest time is kept\n");
  const Outcome l = Mkav({"l", "t.kav"});
  EXPECT_NE(l.out.find("  2 files, 1 folder, 7 bytes"), std::string::npos) << l.out;
  ASSERT_EQ(Mkav({"d", "t.kav", "out"}).code, 0);
  // The latest time 64 bits of nanoseconds hold: 2262-04-11 23:47:16 UTC.
  EXPECT_EQ(Shell("stat -c %Y out/t/late.txt").out, "9223372036\n");
}

// c -v, l -v and t -v print the same block lines: each block's place in the
// archive and its codec as compressing named it (the block-sorting coder's
// blocks record their entropy stage).
TEST_F(CliTest, VerboseListingsShowEachBlocksPlaceAndCodec) {
  std::string text;
  while (text.size() < (5u << 19)) text += std::string(SampleText().begin(), SampleText().end());
  text.resize(5u << 19);  // three blocks of at most 1 MiB
  WriteFile(dir() / "in.txt", text);
  // The block lines without their seconds, which only c and t measure.
  const auto blocks = [](const std::string& out) {
    std::vector<std::string> lines;
    for (std::string line : Lines(out)) {
      if (line.rfind("    block ", 0) != 0) continue;
      const size_t seconds = line.size() >= 11 ? line.rfind(" s") : std::string::npos;
      if (seconds != std::string::npos && seconds + 2 == line.size()) line.resize(line.size() - 11);
      line.erase(line.find_last_not_of(' ') + 1);
      lines.push_back(line);
    }
    return lines;
  };
  for (const char* codec : {"bsc-e0", "bsc-e1", "bsc-e2"}) {
    SCOPED_TRACE(codec);
    const std::string archive = std::string(codec) + ".kav";
    const Outcome c = Mkav({"c", "-v", std::string("-codec=") + codec, "-B1", "in.txt", archive});
    ASSERT_EQ(c.code, 0) << c.err;
    const std::vector<std::string> written = blocks(c.out);
    ASSERT_EQ(written.size(), 3u) << c.out;
    for (const std::string& line : written) {
      EXPECT_EQ(line.substr(line.size() - 4), "b-" + std::string(codec + 4)) << line;
      EXPECT_EQ(line.find("@          0 "), std::string::npos) << line;
    }
    const Outcome l = Mkav({"l", "-v", archive});
    EXPECT_EQ(l.code, 0) << l.err;
    EXPECT_EQ(blocks(l.out), written) << l.out;
    const Outcome t = Mkav({"t", "-v", archive});
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(blocks(t.out), written) << t.out;
    // The stream lines name the codec too.
    EXPECT_NE(t.out.find(" b-" + std::string(codec + 4) + "\n"), std::string::npos) << t.out;
  }
}

TEST_F(CliTest, EveryBuiltTierWorksEndToEnd) {
  MakeTree("dir");
  for (const mkav::Tier& tier : mkav::Tiers()) {
    SCOPED_TRACE(tier.name);
    const std::string archive = tier.name + ".kav";
    const Outcome c = Mkav({"c", "-" + tier.name, "dir", archive});
    if (!TierBuilt(tier.name)) {
      EXPECT_EQ(c.code, 1);
      EXPECT_EQ(c.err.rfind("unknown codec ", 0), 0u) << c.err;
      continue;
    }
    ASSERT_EQ(c.code, 0) << c.err;
    EXPECT_NE(c.out.find("] Level : -" + tier.name + "\n"), std::string::npos);
    ASSERT_EQ(Mkav({"d", archive, tier.name}).code, 0);
    EXPECT_EQ(CompareTrees(dir() / "dir", dir() / tier.name / "dir"), "");
  }
}

TEST_F(CliTest, ExplicitCodecAndFilter) {
  MakeTree("dir");
  struct Case {
    std::vector<std::string> options;
    std::string stream_end;  // how the listing's stream lines end
  };
  const std::vector<Case> cases = {
      {{"-codec=zstd-3"}, "  zstd"},
      {{"-codec=lzma-2"}, "  lzma"},
      {{"-codec=bsc-e0"}, "  b"},
      {{"-codec=store"}, "  store"},
      {{"-codec=zstd-3", "-filter=x86"}, "  zstd + x86"},
      {{"-codec=zstd-3", "-filter=none"}, "  zstd"},
  };
  for (const Case& k : cases) {
    std::vector<std::string> args = {"c", "-fast"};
    args.insert(args.end(), k.options.begin(), k.options.end());
    args.insert(args.end(), {"dir", "x.kav"});
    SCOPED_TRACE(k.options.back());
    const Outcome c = Mkav(args);
    ASSERT_EQ(c.code, 0) << c.err;
    // The level line names the tier also when a codec decides.
    EXPECT_NE(c.out.find("] Level : -fast\n"), std::string::npos);
    const Outcome l = Mkav({"l", "x.kav"});
    EXPECT_NE(l.out.find("tier explicit codec\n"), std::string::npos) << l.out;
    bool found = false;
    for (const std::string& line : Lines(l.out)) {
      if (line.rfind("  stream ", 0) == 0) found = found || line.find(k.stream_end) != std::string::npos;
    }
    EXPECT_TRUE(found) << l.out;
    fs::remove_all(dir() / "x");
    ASSERT_EQ(Mkav({"d", "x.kav", "x"}).code, 0);
    EXPECT_EQ(CompareTrees(dir() / "dir", dir() / "x" / "dir"), "");
  }
}

// An archive that holds one name twice extracts both files: the later under
// a name of its own, said on standard error and counted in the summary, and
// the exit code says the tree is not the archive's.
TEST_F(CliTest, ANameHeldTwiceIsWrittenUnderAnother) {
  const Bytes archive =
      BuildArchive(SimpleArchive({{"same.txt", {'o', 'n', 'e'}}, {"same.txt", {'t', 'w', 'o'}}}))
          .bytes;
  WriteFile(dir() / "twice.kav", std::string(archive.begin(), archive.end()));
  const Outcome d = Mkav({"d", "twice.kav", "out"});
  EXPECT_EQ(d.code, 3);
  EXPECT_TRUE(Matches(d.out, "twice.kav: # -> 6 bytes in #.# s (#.# MB/s), 1 written under "
                             "another name\n"))
      << d.out;
  EXPECT_EQ(d.err, "  same.txt was written as same (2).txt: the archive holds another entry of "
                   "that name\n");
  EXPECT_EQ(ReadFile(dir() / "out" / "same.txt"), "one");
  EXPECT_EQ(ReadFile(dir() / "out" / "same (2).txt"), "two");
  const Outcome t = Mkav({"t", "twice.kav"});
  EXPECT_EQ(t.code, 0) << t.err;
}

// Files in archive order, as a native archive or a tar made byte by byte
// (its folders implied by the names), written into `name`.
void WriteArchiveOf(const fs::path& name, const std::vector<std::pair<std::string, std::string>>& files) {
  std::string bytes;
  if (name.extension() == ".tar") {
    Tar tar;
    for (const auto& [file, text] : files) tar.File(file, Bytes(text.begin(), text.end()));
    const Bytes image = tar.End();
    bytes.assign(image.begin(), image.end());
  } else {
    std::vector<std::pair<std::string, Bytes>> plan;
    for (const auto& [file, text] : files) plan.emplace_back(file, Bytes(text.begin(), text.end()));
    const Bytes archive = BuildArchive(SimpleArchive(plan)).bytes;
    bytes.assign(archive.begin(), archive.end());
  }
  WriteFile(name, bytes);
}

// Two names of one hash (FNV-1a of 64 bits, which extraction chains over a
// name's folders) are two names: each folder keeps its own files and each
// file its own name, at the top and in every folder below such a pair, from
// a native archive and a tar alike. Once the second of each pair was taken
// for the first, its file written as "f (2).txt", exit code 3.
TEST_F(CliTest, NamesOfOneHashAreTwoNames) {
  const std::pair<std::string, std::string> pairs[] = {{"edgiiacafpemmoip", "admbofecjdkkpmdj"},
                                                       {"c5bde799c2362419", "a1a9a9bf38687075"}};
  for (const auto& [x, y] : pairs) {
    const std::vector<std::pair<std::string, std::string>> shapes[] = {
        {{x + "/f.txt", "x"}, {y + "/f.txt", "y"}, {x + "/sub/deep/f.txt", "x deep"},
         {y + "/sub/deep/f.txt", "y deep"}},
        {{x, "x file"}, {y, "y file"}},
        {{x + "/f.txt", "in x"}, {y, "y file"}},
        {{y + "/f.txt", "in y"}, {x, "x file"}},
    };
    for (const auto& files : shapes) {
      for (const std::string archive : {"pair.kav", "pair.tar"}) {
        SCOPED_TRACE(archive + ": " + files.front().first + ", " + files.back().first);
        WriteArchiveOf(dir() / archive, files);
        fs::remove_all(dir() / "out");
        const Outcome d = Mkav({"d", archive, "out"});
        EXPECT_EQ(d.code, 0) << d.err;
        EXPECT_EQ(d.err, "");
        for (const auto& [name, text] : files) EXPECT_EQ(ReadFile(dir() / "out" / name), text) << name;
      }
    }
  }
}

// A name held again is written under "stem (n).ext" with an n that no entry
// of the archive holds as its own name, wherever that entry comes: the
// archive's own names are written as they stand, the repeats take the
// numbers left free. Once a tar's "a (4).txt" after five a.txt was written as
// "a (4) (2).txt", said to be another entry of that name.
TEST_F(CliTest, RepeatedNamesTakeOnlyNumbersNoEntryHolds) {
  const std::string again = ": the archive holds another entry of that name";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::string, std::string>> written;  // name -> contents
    std::string said;
  };
  const std::vector<std::pair<std::string, std::string>> five = {
      {"a.txt", "1"}, {"a.txt", "2"}, {"a.txt", "3"}, {"a.txt", "4"}, {"a.txt", "5"}};
  const std::vector<std::pair<std::string, std::string>> numbered = {
      {"a.txt", "1"}, {"a (2).txt", "2"}, {"a (3).txt", "3"}, {"a (4).txt", "own"},
      {"a (5).txt", "4"}, {"a (6).txt", "5"}};
  const std::string renamed = "  a.txt was written as a (2).txt" + again + "\n  a.txt was written as a (3).txt" +
                              again + "\n  a.txt was written as a (5).txt" + again +
                              "\n  a.txt was written as a (6).txt" + again + "\n";
  std::vector<std::pair<std::string, std::string>> own_last = five;
  own_last.emplace_back("a (4).txt", "own");
  std::vector<std::pair<std::string, std::string>> own_first = {{"a (4).txt", "own"}};
  own_first.insert(own_first.end(), five.begin(), five.end());
  std::vector<std::pair<std::string, std::string>> own_between = {five[0], five[1], five[2]};
  own_between.emplace_back("a (4).txt", "own");
  own_between.insert(own_between.end(), {five[3], five[4]});
  const Case cases[] = {
      {"its own name last", own_last, numbered, renamed},
      {"its own name first", own_first, numbered, renamed},
      {"its own name between", own_between, numbered, renamed},
      {"in a folder, twice over",
       {{"d/x.bin", "1"}, {"d/x.bin", "2"}, {"d/x.bin", "3"}, {"d/x (2).bin", "own 2"},
        {"d/x (3).bin", "own 3"}},
       {{"d/x.bin", "1"}, {"d/x (4).bin", "2"}, {"d/x (5).bin", "3"}, {"d/x (2).bin", "own 2"},
        {"d/x (3).bin", "own 3"}},
       "  d/x.bin was written as d/x (4).bin" + again + "\n  d/x.bin was written as d/x (5).bin" +
           again + "\n"},
  };
  for (const Case& c : cases) {
    for (const std::string archive : {"names.kav", "names.tar"}) {
      SCOPED_TRACE(archive + ": " + c.what);
      WriteArchiveOf(dir() / archive, c.files);
      fs::remove_all(dir() / "out");
      const Outcome d = Mkav({"d", archive, "out"});
      EXPECT_EQ(d.code, 3) << d.err;
      EXPECT_EQ(d.err, c.said);
      std::set<std::string> names;
      for (const auto& [name, text] : c.written) {
        EXPECT_EQ(ReadFile(dir() / "out" / name), text) << name;
        names.insert(fs::path(name).filename().string());
      }
      const fs::path folder = dir() / "out" / fs::path(c.written.front().first).parent_path();
      std::set<std::string> found;
      for (const auto& item : fs::directory_iterator(folder)) found.insert(item.path().filename().string());
      EXPECT_EQ(found, names);
    }
  }
}

// "." and ".." name the folder they resolve to: the default archive is that
// folder's name plus .kav beside it, never "..kav" inside the tree it packs
// (which a second run would pack too).
TEST_F(CliTest, DotInputsNameTheArchiveAfterTheirFolder) {
  fs::create_directories(dir() / "proj" / "sub");
  WriteFile(dir() / "proj" / "a.txt", "a\n");
  const fs::path archive = fs::canonical(dir()) / "proj.kav";
  struct Case {
    const char* where;  // the current folder, below dir()
    const char* input;
  };
  const Case cases[] = {{"proj", "."},      {"proj", "./"},      {"proj/sub", ".."},
                        {".", "proj/."},    {".", "proj/./"},    {"proj/sub", "../."},
                        {"proj", "sub/.."}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.where) + ": c " + k.input);
    const Outcome c = Shell(std::string("cd ") + k.where + " && exec \"$MKAV\" c -fast " + k.input);
    ASSERT_EQ(c.code, 0) << c.err;
    EXPECT_NE(c.out.find("] Wrote " + archive.string() + "\n"), std::string::npos) << c.out;
    const Outcome again = Shell(std::string("cd ") + k.where + " && exec \"$MKAV\" c -fast " + k.input);
    EXPECT_EQ(again.code, 2);
    EXPECT_EQ(again.err, archive.string() + " already exists: name the archive, or use -f to replace it\n");
    const Outcome l = Mkav({"l", "proj.kav"});
    EXPECT_NE(l.out.find("  proj/a.txt\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("  proj/sub/\n"), std::string::npos) << l.out;
    fs::remove(archive);
    EXPECT_EQ(fs::directory_iterator(dir() / "proj" / "sub"), fs::directory_iterator());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir() / "proj"), fs::directory_iterator()), 2);
  }
  // A root has no name: it cannot be archived at all.
  const Outcome root = Mkav({"c", "-fast", "/"});
  EXPECT_EQ(root.code, 2);
  EXPECT_EQ(root.err, "cannot archive / (give a file or a folder)\n");
}

// A path longer than the system takes whole (4096 bytes on Linux) is walked
// from open folders: such a tree is compressed, listed and extracted
// identical.
TEST_F(CliTest, PathsLongerThanTheSystemTakesWholeAreStored) {
  // 25 folders of 200-byte names, a file midway and one at the bottom; the
  // trees are compared and removed from open folders, as no path reaches
  // their bottom.
  WriteFile(dir() / "deep.py", R"(import os, sys
step = 'n' * 200
def make(top):
    os.mkdir(top)
    d = os.open(top, os.O_RDONLY)
    for i in range(25):
        os.mkdir(step, dir_fd=d)
        d = os.open(step, os.O_RDONLY, dir_fd=d)
        if i in (12, 24):
            f = os.open('file%d.txt' % i, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=d)
            os.write(f, b'level %d\n' % i)
            os.close(f)
def files(top):
    return sorted((root[len(top):], name, open(os.open(name, os.O_RDONLY, dir_fd=fd)).read())
                  for root, dirs, names, fd in os.fwalk(top) for name in names)
def remove(top):
    for root, dirs, names, fd in os.fwalk(top, topdown=False):
        for name in names: os.unlink(name, dir_fd=fd)
        for name in dirs: os.rmdir(name, dir_fd=fd)
    os.rmdir(top)
if sys.argv[1] == 'make': make(sys.argv[2])
elif sys.argv[1] == 'same': sys.exit(0 if files(sys.argv[2]) == files(sys.argv[3]) and len(files(sys.argv[2])) == 2 else 1)
else: [remove(t) for t in sys.argv[2:] if os.path.exists(t)]
)");
  ASSERT_EQ(Shell("python3 deep.py make deep").code, 0);
  const Outcome c = Mkav({"c", "-fast", "deep"});
  EXPECT_EQ(c.code, 0) << c.err;
  const Outcome l = Mkav({"l", "deep.kav"});
  EXPECT_EQ(l.code, 0) << l.err;
  EXPECT_NE(l.out.find("  2 files, 26 folders, 18 bytes, "), std::string::npos) << l.out;
  std::string bottom = "deep";
  for (int i = 0; i < 25; ++i) bottom += "/" + std::string(200, 'n');
  EXPECT_NE(l.out.find("  " + bottom + "/file24.txt\n"), std::string::npos);
  const Outcome d = Mkav({"d", "deep.kav", "out"});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(Shell("python3 deep.py same deep out/deep").code, 0);
  EXPECT_EQ(Shell("python3 deep.py remove deep out/deep").code, 0);
}

// A file that has the unfinished archive's name (another run's, or the
// user's) is never taken over: the command refuses, and leaves it as it was.
TEST_F(CliTest, AFileInTheWayOfTheUnfinishedArchiveIsKept) {
  WriteFile(dir() / "a.txt", "some text\n");
  ASSERT_EQ(Shell("tar cf a.tar a.txt").code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string archive;
    int code;
    std::string prefix;  // of the message: the source of a conversion
  };
  const std::vector<Case> cases = {
      {{"c", "-fast", "a.txt"}, "a.kav", 2, ""},
      {{"c", "-fast", "a.txt", "named.kav"}, "named.kav", 2, ""},
      {{"convert", "-fast", "a.tar"}, "a.kav", 3, "a.tar: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args[0] + " " + k.archive);
    const fs::path partial = dir() / (k.archive + ".partial");
    WriteFile(partial, "mine\n");
    const Outcome o = Mkav(k.args);
    EXPECT_EQ(o.code, k.code);
    EXPECT_EQ(o.err, k.prefix + "cannot write " + (dir() / k.archive).string() + ": " +
                         partial.string() +
                         " already exists (another run may be writing it): remove it, or name "
                         "another archive\n");
    EXPECT_EQ(ReadFile(partial), "mine\n");
    EXPECT_FALSE(fs::exists(dir() / k.archive));
    fs::remove(partial);
  }
}

// A signal that ends a command removes the files it made to work with: the
// unfinished archive of c, the temporary archive of c bound for standard
// output, the copy of an archive read from standard input; and the process
// ends as the signal ends it. Each run is held just after its file was made
// (it writes a line into a pipe that is full, or reads a pipe that stays
// empty), so the signal finds it running however fast the machine is.
TEST_F(CliTest, ASignalRemovesTheFilesACommandWorksWith) {
  if (UnderWine()) GTEST_SKIP() << "POSIX signals";
  WriteFile(dir() / "a.txt", "some text\n");
  struct Case {
    std::vector<std::string> args;
    int held;            // the descriptor on the pipe that holds the run up
    std::string suffix;  // of the temporary file it makes; "" for a.kav.partial
  };
  const std::vector<Case> cases = {
      {{"c", "-fast", "a.txt"}, 1, ""},
      // The progress lines go to standard error, the archive's copy to
      // standard output once the archive is complete.
      {{"c", "-fast", "a.txt", "-"}, 2, "out.kav"},
      {{"t", "-"}, 0, "in"},
  };
  for (const Case& k : cases) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(k.args[0] + " " + k.args.back() + ", signal " + std::to_string(sig));
      int ends[2];
      ASSERT_EQ(pipe(ends), 0);
      const int child_end = k.held == 0 ? ends[0] : ends[1];
      const int own_end = k.held == 0 ? ends[1] : ends[0];
      if (k.held != 0) {
        ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
        const std::string block(4096, 'x');
        while (write(ends[1], block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(fcntl(ends[1], F_SETFL, 0), 0);
      }
      const std::string program = MkavPath();
      std::vector<char*> argv = {const_cast<char*>(program.c_str())};
      for (const std::string& arg : k.args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      const pid_t child = fork();
      if (child == 0) {
        for (const int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
        const int null = open("/dev/null", O_RDWR);
        if (chdir(dir().c_str()) != 0 || setenv("TMPDIR", tmp().c_str(), 1) != 0 || null < 0 ||
            dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(child_end, k.held) < 0) {
          _exit(126);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
      }
      close(child_end);
      const fs::path made = k.suffix.empty() ? dir() / "a.kav.partial"
                                             : tmp() / ("mkav-" + std::to_string(child) + "-0-" +
                                                        k.suffix);
      for (int waited = 0; waited < 60000 && !fs::exists(made); ++waited) usleep(1000);
      EXPECT_TRUE(fs::exists(made));
      kill(child, fs::exists(made) ? sig : SIGKILL);
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      close(own_end);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      EXPECT_FALSE(fs::exists(made));
      EXPECT_EQ(TempLeft(), "");
      EXPECT_FALSE(fs::exists(dir() / "a.kav"));
      fs::remove(made);  // so that a failure here fails no later run
    }
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
