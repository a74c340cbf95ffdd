// The c, t, l and d commands on folders and files: their printed lines, the
// refusal to replace a default archive, exact restoration of the tree,
// damaged and foreign files, and every tier, codec and filter option.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/codec/codec.h"
#include "core/container/tiers.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/archive_builder.h"
#include "tests/support/samples.h"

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
      // Not characters: their bytes of 0x80 to 0x9F are escaped as lone ones.
      {"surrogate\xED\xA0\x80", "surrogate\xED\xA0\\200"},
      {"overlong\xE0\x80\xAF", "overlong\xE0\\200\xAF"},
      {"beyond\xF4\x90\x80\x80", "beyond\xF4\\220\\200\\200"},
      {"cut\xE2\x82", "cut\xE2\\202"},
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

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
