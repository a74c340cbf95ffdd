#include "core/foreign/foreign.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/le_bytes.h"
#include "core/container/crypt.h"
#include "core/container/decompress.h"
#include "core/files/archive_file.h"
#include "core/foreign/convert.h"
#include "core/files/disk_writer.h"
#include "core/files/files.h"
#include "core/files/input_collection.h"
#include "core/foreign/foreign_names.h"
#include "core/foreign/rar5_crypt.h"
#include "tests/foreign/fixtures.h"
#include "tests/foreign/tool_recipes.h"
#include "tests/support/host.h"
#include "tests/support/memory_writer.h"
#include "tests/support/deflate_fixture.h"
#include "tests/support/samples.h"
#include "tests/support/tar_fixture.h"
#include "tests/support/zstd_fixture.h"

namespace mkav {
namespace {

namespace fs = std::filesystem;
using kavtest::Bytes;
using kavtest::Member;
using kavtest::MemoryWriter;
using kavtest::FlatTree;
using kavtest::FormatCase;
using kavtest::MakeToolFiles;
using kavtest::NestedTree;
using kavtest::Recipe;
using kavtest::Text;
using kavtest::TempDir;
using kavtest::WriteBytes;
using kavtest::ZipCryptoCheckPasses;
using Tree = std::map<std::string, Bytes>;

constexpr char kNoTools[] = "the archivers that make this fixture run on Linux only";

Bytes Of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::vector<Member> Members(const Tree& tree) {
  std::vector<Member> members;
  for (const auto& [name, data] : tree) members.push_back({name, data});
  return members;
}

// Files of a walk's entry list by name (sizes only).
std::map<std::string, u64> FileSizes(const std::vector<Entry>& entries) {
  std::map<std::string, u64> sizes;
  for (const Entry& e : entries)
    if (!e.is_dir && e.link.empty()) sizes[e.name] = e.size;
  return sizes;
}

std::map<std::string, u64> TreeSizes(const Tree& tree) {
  std::map<std::string, u64> sizes;
  for (const auto& [name, data] : tree) sizes[name] = data.size();
  return sizes;
}

u64 TreeBytes(const Tree& tree) {
  u64 total = 0;
  for (const auto& [name, data] : tree) total += data.size();
  return total;
}

Settings ZstdSettings() {
  Settings settings;
  settings.codec = "zstd-3";
  settings.threads = 2;
  return settings;
}

// The files of a native archive.
Tree ExtractNative(const std::string& path, const std::string& password = "") {
  FileArchiveSource file(path);
  DecryptingSource plain(file);
  std::string error;
  if (!password.empty() && !plain.Open(password, &error)) return {{"open failed", {}}};
  ArchiveSource& source = password.empty() ? static_cast<ArchiveSource&>(file) : plain;
  MemoryWriter writer;
  if (!Decompress(source, 2, writer, nullptr, &error, nullptr, nullptr, 0))
    return {{"decompress failed: " + error, {}}};
  return writer.files;
}

// Every archive the tests have Linux tools make can be had: made here, or
// on Windows handed on by a Linux run of this test with KAV_FIXTURES_OUT set.
TEST(ForeignFixtures, EveryRecipeGivesItsFiles) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  std::set<std::string> keys;
  for (const kavtest::ToolRecipe& recipe : kavtest::ToolRecipes()) {
    SCOPED_TRACE(recipe.key);
    EXPECT_TRUE(keys.insert(recipe.key).second) << "a key given twice";
    TempDir dir;
    EXPECT_TRUE(MakeToolFiles(dir.path(), recipe));
    const Tree files = kavtest::ReadTree(dir.path());
    for (const std::string& name : recipe.made)
      EXPECT_TRUE(files.count(name) != 0 && !files.at(name).empty()) << name;
  }
}

TEST(ForeignNames, SafeNameTable) {
  struct Case {
    const char* stored;
    const char* safe;
  } cases[] = {
      {"/etc/hosts", "etc/hosts"},
      {"a//b/./c", "a/b/c"},
      {"../x", ""},
      {"a/../b", ""},
      {"a/..", ""},
      {"./", ""},
      {".", ""},
      {"d/", "d"},
      {"", ""},
      {"...", "..."},
      {"x/.../y", "x/.../y"},
      // '\\' and ':' are characters of Linux names.
      {"dir\\file", "dir\\file"},
      {"a:b", "a:b"},
      {"d:rel", "d:rel"},
      {"up\\..\\..\\x", "up\\..\\..\\x"},
      {"x/C:\\y", "x/C:\\y"},
      {"x/\\y", "x/\\y"},
      // Rooted as Windows paths are.
      {"C:\\x", ""},
      {"c:/x", ""},
      {"C:", ""},
      {"\\x", ""},
      {"\\\\server\\share", ""},
      {"/\\x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeName(c.stored), c.safe) << c.stored;
  EXPECT_EQ(SafeName(nullptr), "");
}

TEST(ForeignNames, FileNameAndStripExtension) {
  EXPECT_EQ(FileName("a/b\\c.gz"), "c.gz");
  EXPECT_EQ(FileName("plain"), "plain");
  struct Case {
    const char* name;
    const char* result;
  } cases[] = {{"notes.txt.gz", "notes.txt"}, {"dump.XZ", "dump"}, {"blob.bin", "blob.bin"},
               {".gz", ".gz"},                {"noext", "noext"}, {"x.Z", "x"}};
  for (const Case& c : cases) {
    std::string name = c.name;
    bool stripped = StripExtension(&name, kCompressedExtensions, std::size(kCompressedExtensions));
    EXPECT_EQ(name, c.result) << c.name;
    EXPECT_EQ(stripped, name != c.name) << c.name;
  }
}

TEST(ForeignNames, ConvertedArchivePath) {
  struct Case {
    const char* source;
    const char* target;
  } cases[] = {
      {"pkg.zip", "pkg.kav"},           {"pkg.tar.gz", "pkg.kav"},     {"pkg.TGZ", "pkg.kav"},
      {"notes.txt.gz", "notes.txt.kav"}, {"data.gz", "data.kav"},       {"libx.a", "libx.kav"},
      {".zip", ".zip.kav"},             {"d/x.y/pkg.7z", "d/x.y/pkg.kav"},
      {"d\\pkg.cab", "d\\pkg.kav"},     {"plain", "plain.kav"},
      // Each compression layer's extension goes, as the file inside is named.
      {"text.lz.gz", "text.kav"},       {"x.txt.xz.gz", "x.txt.kav"},  {"pkg.tar.lz.xz", "pkg.kav"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConvertedArchivePath(c.source), c.target) << c.source;
}

// Each format lists from its headers, then extracts byte-exactly.
bool MakeArchive(const TempDir& dir, const FormatCase& c, const Tree& tree) {
  std::string label = c.label;
  std::string path = dir / c.archive;
  if (label == "lha") return WriteBytes(path, kavtest::BuildLha(Members(tree))), true;
  if (label == "rar4") return WriteBytes(path, kavtest::BuildRar4(Members(tree))), true;
  if (label == "rar5") return WriteBytes(path, kavtest::BuildRar5(Members(tree))), true;
  return MakeToolFiles(dir.path(), Recipe(std::string("formats-") + c.label));
}

class Formats : public testing::TestWithParam<FormatCase> {};

TEST_P(Formats, ListsExtractsAndConverts) {
  const FormatCase& c = GetParam();
  if (!c.command.empty() && !kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  const Tree& tree = c.flat ? FlatTree() : NestedTree();
  TempDir dir;
  ASSERT_TRUE(MakeArchive(dir, c, tree));
  std::string archive = dir / c.archive;
  EXPECT_TRUE(IsForeignArchive(archive));

  std::vector<Entry> listed;
  ForeignReport report;
  std::string error;
  ASSERT_TRUE(ListForeign(archive, &listed, &report, &error, nullptr, "")) << error;
  EXPECT_EQ(FileSizes(listed), TreeSizes(tree));
  EXPECT_EQ(report.files, tree.size());
  EXPECT_EQ(report.bytes, TreeBytes(tree));
  EXPECT_FALSE(report.format.empty());
  EXPECT_TRUE(report.skipped.empty()) << report.skipped[0];

  MemoryWriter writer;
  std::vector<Entry> read;
  ASSERT_TRUE(ReadForeign(archive, writer, &read, &report, &error, nullptr, "")) << error;
  EXPECT_TRUE(writer.faults.empty());
  EXPECT_EQ(writer.finish_calls, 1);
  EXPECT_TRUE(writer.files == tree) << c.label;
  EXPECT_EQ(FileSizes(read), TreeSizes(tree));
  EXPECT_EQ(report.files, tree.size());
  EXPECT_EQ(report.bytes, TreeBytes(tree));
  if (!c.flat) {
    EXPECT_EQ(report.folders, writer.folders.size());
  }
  // Converted, the native archive extracts to the same tree.
  std::string target = ConvertedArchivePath(archive);
  ForeignReport converted;
  ASSERT_TRUE(ConvertArchive(archive, target, ZstdSettings(), "", &converted, nullptr, &error,
                             nullptr))
      << error;
  EXPECT_EQ(converted.files, tree.size());
  EXPECT_TRUE(ExtractNative(target) == tree);
}

INSTANTIATE_TEST_SUITE_P(
    Foreign, Formats, testing::ValuesIn(kavtest::FormatCases()),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace mkav

namespace mkav {
namespace {

// Single compressed files: one entry named after the archive file.
TEST(ForeignSingle, CompressedFilesTakeTheirRawName) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  struct Case {
    const char* file;
    const char* entry;
    const char* filters;
    const char* input = "in";  // what it was made from
  } cases[] = {
      {"notes.txt.gz", "notes.txt", "gzip"},
      {"notes.txt.bz2", "notes.txt", "bzip2"},
      {"dump.XZ", "dump", "xz"},
      {"n.lzma", "n", "lzma"},
      {"n.lz", "n", "lzip"},
      {"n.zst", "n", "zstd"},
      {"n.Z", "n", "compress (.Z)"},
      {"x.bin", "x.bin.out", "gzip"},
      {"\xc3\xb1" "ame.gz", "\xc3\xb1" "ame", "gzip"},  // opened by its UTF-8 name
      // A zero block first is no empty tar when more follows.
      {"z.gz", "z", "gzip", "zero-start"},
      {"z.bz2", "z", "bzip2", "zero-start"},
      {"z.xz", "z", "xz", "zero-start"},
      {"z.zst", "z", "zstd", "zero-start"},
      {"zeros.gz", "zeros", "gzip", "zeros"},
  };
  TempDir dir;
  const kavtest::ToolRecipe& recipe = Recipe("single-raw-names");
  ASSERT_TRUE(MakeToolFiles(dir.path(), recipe));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes& data = recipe.inputs.at(c.input);
    std::string path = dir / c.file;
    EXPECT_TRUE(IsForeignArchive(path));
    MemoryWriter writer;
    std::vector<Entry> entries;
    ForeignReport report;
    std::string error;
    ASSERT_TRUE(ReadForeign(path, writer, &entries, &report, &error, nullptr, "")) << error;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, c.entry);
    EXPECT_EQ(entries[0].size, data.size());
    EXPECT_EQ(writer.files[c.entry], data);
    EXPECT_EQ(report.format, "compressed file");
    EXPECT_EQ(report.filters, c.filters);
    EXPECT_EQ(report.files, 1u);
  }
}

TEST(ForeignSingle, UnsafeRawNameIsSkippedAndDoubleFiltersAreJoined) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  TempDir dir;
  ASSERT_TRUE(MakeToolFiles(dir.path(), Recipe("single-unsafe")));
  MemoryWriter writer;
  std::vector<Entry> entries;
  ForeignReport report;
  std::string error;
  ASSERT_TRUE(ReadForeign(dir / "..gz", writer, &entries, &report, &error, nullptr, ""));
  EXPECT_TRUE(entries.empty());
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_NE(report.skipped[0].find(kSkipLeavesFolder), std::string::npos);
  EXPECT_TRUE(writer.files.empty());

  // Both layers are decoded, so both extensions go: n.xz would name a file
  // of plain text.
  ASSERT_TRUE(ListForeign(dir / "n.xz.gz", &entries, &report, &error, nullptr, ""));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "n");
  EXPECT_EQ(report.filters, "xz+gzip");
}

// lzip files are read here, member after member, each checked: libarchive's
// reader ends one at its first empty member, dropping the members after it,
// and checks nothing of an empty member's trailer. An empty file is one
// empty file, members after an empty one are read, and a cut or a damaged
// trailer is damage.
TEST(ForeignSingle, LzipMembersAreAllReadAndChecked) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  TempDir dir;
  const kavtest::ToolRecipe& recipe = Recipe("lzip-members");
  ASSERT_TRUE(MakeToolFiles(dir.path(), recipe));
  const Bytes& h = recipe.inputs.at("h");
  Bytes twice = h;  // both members of heh.lz
  twice.insert(twice.end(), h.begin(), h.end());
  const Bytes empty = kavtest::ReadFileBytes(dir / "e.lz");
  ASSERT_EQ(empty.size(), 36u);  // header 6, data, trailer 20
  Bytes crc = empty;
  crc[empty.size() - 20] ^= 1;
  struct Case {
    const char* file;
    Bytes bytes;          // empty: as made
    const char* entry;
    Bytes data;
    const char* damage;   // null: sound
  } cases[] = {
      {"e.lz", {}, "e", {}, nullptr},
      {"heh.lz", {}, "heh", twice, nullptr},
      {"crc.lz", crc, "crc", {}, "crc: the lzip stream is damaged: a member's data or checks are corrupt"},
      {"cut.lz", Bytes(empty.begin(), empty.begin() + 16), "cut", {},
       "cut: the lzip stream is damaged: unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    if (!c.bytes.empty()) WriteBytes(dir / c.file, c.bytes);
    MemoryWriter writer;
    std::vector<Entry> entries;
    ForeignReport report;
    std::string error;
    EXPECT_EQ(ReadForeign(dir / c.file, writer, &entries, &report, &error, nullptr, ""),
              c.damage == nullptr) << error;
    EXPECT_EQ(ListForeign(dir / c.file, &entries, &report, &error, nullptr, ""), c.damage == nullptr);
    if (c.damage != nullptr) {
      EXPECT_TRUE(writer.files.empty());
      EXPECT_EQ(ForeignArchiveDamage(dir / c.file), c.damage);
    } else {
      EXPECT_EQ(writer.files, (std::map<std::string, Bytes>{{c.entry, c.data}}));
    }
  }
}

TEST(ForeignDetect, WhatCountsAsForeign) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  TempDir dir;
  WriteBytes(dir / "plain.txt", Text(3000));
  WriteBytes(dir / "empty", {});
  ASSERT_TRUE(MakeToolFiles(dir.path(), Recipe("detect-empty-tar")));
  EXPECT_FALSE(IsForeignArchive(dir / "plain.txt"));
  EXPECT_FALSE(IsForeignArchive(dir / "empty"));
  EXPECT_FALSE(IsForeignArchive(dir / "none.tar"));
  EXPECT_FALSE(IsForeignArchive(dir / "none.tar.gz"));
  EXPECT_FALSE(IsForeignArchive(dir / "zeroed.tar.gz"));
  // Zeros, whatever made them: gzip -d gives the file.
  EXPECT_TRUE(IsForeignArchive(dir / "none.gz"));
  EXPECT_FALSE(IsForeignArchive(dir / "missing"));
  std::vector<Entry> entries;
  ForeignReport report;
  std::string error;
  EXPECT_FALSE(ListForeign(dir / "missing", &entries, &report, &error, nullptr, ""));
  EXPECT_FALSE(error.empty());
}

// Names an archive holds as flagged UTF-8 (python's zipfile) or as UTF-16
// (7-Zip) come out as UTF-8 although the test runs in the "C" locale every
// process starts in, and the thread's own locale is back afterwards. A
// stored name that is no UTF-8 at all is skipped with its own reason.
TEST(ForeignNames, NamesAreUtf8WhateverTheLocale) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  TempDir dir;
  const std::string umlaut = "dir/\xC3\xBCn\xC3\xAF.txt";            // dir/ünï.txt
  const std::string cafe = "caf\xC3\xA9.txt";                         // café.txt
  const std::string wide = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt";  // 日本語.txt
  ASSERT_TRUE(MakeToolFiles(dir.path(), Recipe("names-utf8-zip")));
  ASSERT_TRUE(MakeToolFiles(dir.path(), Recipe("names-utf16-7z")));
  ASSERT_EQ(MB_CUR_MAX, 1u) << "the test must start in the C locale";

  std::vector<Entry> entries;
  ForeignReport report;
  std::string error;
  MemoryWriter writer;
  ASSERT_TRUE(ReadForeign(dir / "u.zip", writer, &entries, &report, &error, nullptr, "")) << error;
  EXPECT_EQ(writer.files[umlaut], (Bytes{'o', 'n', 'e'}));
  EXPECT_EQ(writer.files[cafe], (Bytes{'t', 'w', 'o'}));
  EXPECT_TRUE(report.skipped.empty()) << report.skipped[0];
  ASSERT_TRUE(ListForeign(dir / "w.7z", &entries, &report, &error, nullptr, "")) << error;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, wide);

  ASSERT_TRUE(ListForeign(dir / "bad.zip", &entries, &report, &error, nullptr, "")) << error;
  EXPECT_EQ(FileSizes(entries),
            (std::map<std::string, u64>{{umlaut, 3}, {cafe, 3}, {"last.txt", 4}}));
  EXPECT_EQ(report.skipped,
            (std::vector<std::string>{std::string("(entry 3)") + kSkipNameNotText}));
  EXPECT_EQ(MB_CUR_MAX, 1u) << "the thread's locale was not given back";
}

// Files that begin as a zip, 7-Zip or cabinet archive does but cannot be
// read as one are named as damaged archives of that format; sound archives,
// empty ones and other files are not.
TEST(ForeignDetect, DamagedArchivesAreToldFromOtherFiles) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  TempDir dir;
  ASSERT_TRUE(MakeToolFiles(dir.path(), Recipe("detect-damaged")));
  ASSERT_TRUE(MakeToolFiles(dir.path(), Recipe("detect-empty-zip")));
  const auto cut = [&](const std::string& from, const std::string& to, size_t n) {
    Bytes bytes = kavtest::ReadFileBytes(dir / from);
    bytes.resize(bytes.size() - n);
    WriteBytes(dir / to, bytes);
  };
  cut("t.zip", "cut.zip", 30);
  cut("t.7z", "cut.7z", 30);
  cut("t.cab", "cut.cab", kavtest::ReadFileBytes(dir / "t.cab").size() - 30);
  struct Case {
    const char* file;
    const char* damage;  // the beginning of the message; "" for none
  };
  for (const Case& c : {Case{"cut.zip", "a truncated or damaged zip archive"},
                        Case{"cut.7z", "a truncated or damaged 7-Zip archive"},
                        Case{"cut.cab", "a truncated or damaged cabinet archive"},
                        Case{"t.zip", ""}, Case{"t.7z", ""}, Case{"empty.zip", ""},
                        Case{"a.txt", ""}, Case{"missing.zip", ""}}) {
    SCOPED_TRACE(c.file);
    EXPECT_FALSE(c.damage[0] && IsForeignArchive(dir / c.file));
    EXPECT_EQ(ForeignArchiveDamage(dir / c.file).rfind(c.damage, 0), 0u);
    if (!c.damage[0]) {
      EXPECT_EQ(ForeignArchiveDamage(dir / c.file), "");
    }
  }
}

// A 7-Zip archive's start header states the format's version and where its
// header lies, under a CRC-32 of its own. Where that CRC-32 fails (the CRC,
// or the next header's offset, size or CRC-32 damaged, or all of it zeroed)
// or the major version is not 0, libarchive reads the archive as sound or
// as empty, or fails with a reason about whatever it took for the header:
// every reading refuses it, saying what is damaged. Any minor version is
// read. A header that fails the CRC-32 stated for it, or that lies past the
// file's end, is refused as such.
TEST(ForeignDetect, SevenZipStartHeadersAreChecked) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  TempDir dir;
  const kavtest::ToolRecipe& recipe = Recipe("detect-damaged");
  ASSERT_TRUE(MakeToolFiles(dir.path(), recipe));
  const Bytes sound = kavtest::ReadFileBytes(dir / "t.7z");
  ASSERT_GE(sound.size(), 32u);
  const std::string damaged = "a truncated or damaged 7-Zip archive";
  struct Case {
    const char* file;
    void (*damage)(Bytes& bytes);
    bool crc_made_right;  // the start header's CRC-32 then stated for what it covers
    std::string why;      // after damaged + ": the "; "" when it is sound
    bool refused;
  };
  const std::string version =
      "start header gives an unknown version (1." + std::to_string(sound[7]) + ")";
  const std::string crc = "start header fails its CRC-32";
  const std::string header_crc = "header fails its CRC-32";
  const std::string past_end = "header lies past the file's end";
  // The header's first byte: the start header gives its offset after itself.
  static const auto header = [](Bytes& b) -> u8& { return b[32 + Le32(b.data() + 12)]; };
  const Case cases[] = {
      {"start-crc.7z", [](Bytes& b) { b[8] ^= 0x08; }, false, crc, true},
      {"major.7z", [](Bytes& b) { b[6] ^= 0x01; }, false, version, true},
      {"minor.7z", [](Bytes& b) { b[7] ^= 0x01; }, false, "", false},
      {"next-offset.7z", [](Bytes& b) { b[12] ^= 0x01; }, false, crc, true},
      {"next-size.7z", [](Bytes& b) { b[20] ^= 0x80; }, false, crc, true},
      {"next-crc.7z", [](Bytes& b) { b[28] ^= 0x01; }, false, crc, true},
      {"next-crc-stated.7z", [](Bytes& b) { b[28] ^= 0x01; }, true, header_crc, true},
      // One less (7z's multithreaded match finder makes the packed size,
      // and so the offset's last bit, vary from run to run): the header it
      // points to begins a byte early, still within the file.
      {"next-offset-stated.7z", [](Bytes& b) { for (size_t i = 12; i < 20 && b[i]-- == 0; ++i) {} },
       true, header_crc, true},
      {"next-size-stated.7z", [](Bytes& b) { b[20] ^= 0x80; }, true, past_end, true},
      {"next-size-huge.7z", [](Bytes& b) { b[27] = 0xFF; }, true, past_end, true},
      {"header-first.7z", [](Bytes& b) { header(b) ^= 0x01; }, false, header_crc, true},
      {"header-last.7z", [](Bytes& b) { b.back() ^= 0x01; }, false, header_crc, true},
      {"header-cut.7z", [](Bytes& b) { b.pop_back(); }, false, past_end, true},
      // As a writer that stopped before its end leaves it: libarchive reads
      // an empty archive.
      {"start-zeroed.7z", [](Bytes& b) { std::fill(b.begin() + 8, b.begin() + 32, 0); }, false,
       crc, true},
      {"sound.7z", [](Bytes&) {}, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Bytes bytes = sound;
    c.damage(bytes);
    if (c.crc_made_right) {
      const uLong covered = crc32(crc32(0, nullptr, 0), bytes.data() + 12, 20);
      for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<u8>(covered >> (8 * i));
    }
    const std::string path = dir / c.file;
    WriteBytes(path, bytes);
    const std::string message = c.why.empty() ? "" : damaged + ": the " + c.why;
    std::vector<Entry> entries;
    ForeignReport report;
    std::string error;
    MemoryWriter writer;
    EXPECT_EQ(ListForeign(path, &entries, &report, &error, nullptr, ""), !c.refused) << error;
    const std::string listed = error;
    EXPECT_EQ(ReadForeign(path, writer, &entries, &report, &error, nullptr, ""), !c.refused);
    EXPECT_TRUE(writer.files == (c.refused ? Tree() : recipe.inputs));
    const std::string damage = ForeignArchiveDamage(path);
    EXPECT_EQ(damage.rfind(damaged, 0), c.refused ? 0u : std::string::npos) << damage;
    if (!message.empty()) {
      EXPECT_EQ(listed, message);
      EXPECT_EQ(error, message);
      EXPECT_EQ(damage, message);
    }
  }
}

// Names that leave the folder, a file's name twice and folders met twice.
// In a zip, '\\' separates folders as in the names Windows tools store
// (libarchive reads every zip's so), so a\\b is a/b.
TEST(ForeignCrafted, ZipNamesAreMadeSafeOrSkipped) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  TempDir dir;
  ASSERT_TRUE(MakeToolFiles(dir.path(), Recipe("crafted-zip-names")));
  std::vector<Entry> entries;
  ForeignReport report;
  std::string error;
  MemoryWriter writer;
  ASSERT_TRUE(ReadForeign(dir / "c.zip", writer, &entries, &report, &error, nullptr, "")) << error;
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"abs/x", "a/b", "dup", "dup", "d", "e"}));
  EXPECT_EQ(report.skipped, (std::vector<std::string>{
                                std::string("../evil.txt") + kSkipLeavesFolder,
                                std::string("d/") + kSkipSecondEntry}));
  // Both files named dup are written: what they become is the writer's.
  for (const char* commit : {"commit 2", "commit 3"}) {
    EXPECT_NE(std::find(writer.log.begin(), writer.log.end(), commit), writer.log.end()) << commit;
  }
  EXPECT_EQ(report.files, 5u);
  EXPECT_EQ(report.folders, 1u);
}

// Linux names hold '\\' and ':' like any other character: such names (and
// those holding what else Windows names cannot, or naming a device) are
// taken as stored, written as they are where the disk holds them, and in
// Windows' form where it takes only Windows names, as a native archive's
// names are; a conversion stores them as stored. Names rooted as Windows
// paths are were made to leave any folder, and are skipped.
TEST(ForeignCrafted, LinuxNamesAreTakenAsStored) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  TempDir dir;
  ASSERT_TRUE(MakeToolFiles(dir.path(), Recipe("crafted-tar-linux-names")));
  struct Name {
    const char* stored;
    const char* windows;  // as written where only Windows names are held
  };
  const Name names[] = {
      {"names/colon:x", "names/colon_x"},     {"names/back\\slash", "names/back_slash"},
      {"names/q?.txt", "names/q_.txt"},       {"names/CON", "names/CON_"},
      {"names/up\\..\\..\\x", "names/up_.._.._x"}, {"d:rel", "d_rel"},
  };
  const std::vector<bool> forms =
      OnlyWindowsNames() ? std::vector<bool>{true} : std::vector<bool>{false, true};
  for (const bool windows : forms) {
    SCOPED_TRACE(windows ? "Windows names" : "any names");
    const fs::path target = dir.path() / (windows ? "windows" : "any");
    std::vector<Entry> entries;
    ForeignReport report;
    std::string error;
    std::vector<std::string> renamed;
    {
      DiskWriter writer(target.string(), false);
      writer.windows_names = windows;
      ASSERT_TRUE(ReadForeign(dir / "names.tar", writer, &entries, &report, &error, nullptr, ""))
          << error;
      renamed = writer.renamed;
    }
    EXPECT_TRUE(report.skipped.empty()) << report.skipped[0];
    ASSERT_EQ(entries.size(), std::size(names));
    Tree expected;
    for (size_t i = 0; i < std::size(names); ++i) {
      EXPECT_EQ(entries[i].name, names[i].stored);
      expected[windows ? names[i].windows : names[i].stored] = Of(names[i].stored);
    }
    EXPECT_TRUE(kavtest::ReadTree(target) == expected);
    EXPECT_EQ(renamed.size(), windows ? std::size(names) : 0u);
  }

  std::vector<Entry> entries;
  ForeignReport report;
  std::string error;
  ASSERT_TRUE(ListForeign(dir / "rooted.tar", &entries, &report, &error, nullptr, "")) << error;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "kept");
  std::vector<std::string> skipped;
  for (const char* stored : {"C:\\x", "c:/y", "D:", "\\rooted", "\\\\server\\share\\z"})
    skipped.push_back(stored + std::string(kSkipLeavesFolder));
  EXPECT_EQ(report.skipped, skipped);

  const std::string native = dir / "names.kav";
  ASSERT_TRUE(ConvertArchive(dir / "names.tar", native, ZstdSettings(), "", &report, nullptr,
                             &error, nullptr))
      << error;
  Tree stored;
  for (const Name& name : names) stored[name.stored] = Of(name.stored);
  EXPECT_TRUE(ExtractNative(native) == stored);
}

// A crafted archive, written into `dir`: listed and read, it skips the
// entries `skipped` names and delivers `files`.
struct SkipCase {
  const char* file;
  Bytes bytes;
  std::vector<std::string> skipped;
  Tree files;
};

// Where each zip local header of `bytes` begins (by its signature: the
// zips built here hold no such bytes elsewhere).
std::vector<size_t> LocalHeaderPlaces(const Bytes& bytes) {
  const std::string signature("PK\x03\x04", 4);
  std::vector<size_t> places;
  for (auto at = std::search(bytes.begin(), bytes.end(), signature.begin(), signature.end());
       at != bytes.end(); at = std::search(at + 1, bytes.end(), signature.begin(), signature.end()))
    places.push_back(static_cast<size_t>(at - bytes.begin()));
  return places;
}

// Reads the foreign archive at `path` into `writer`: ReadForeign's result,
// with its report in `*report`.
bool ReadInto(const std::string& path, MemoryWriter& writer, ForeignReport* report) {
  std::vector<Entry> entries;
  std::string error;
  return ReadForeign(path, writer, &entries, report, &error, nullptr, "");
}

void ExpectSkipped(const TempDir& dir, const SkipCase& c) {
  SCOPED_TRACE(c.file);
  WriteBytes(dir / c.file, c.bytes);
  std::vector<Entry> entries;
  ForeignReport report;
  std::string error;
  ASSERT_TRUE(ListForeign(dir / c.file, &entries, &report, &error, nullptr, "")) << error;
  EXPECT_EQ(report.skipped, c.skipped);
  MemoryWriter writer;
  ASSERT_TRUE(ReadForeign(dir / c.file, writer, &entries, &report, &error, nullptr, "")) << error;
  EXPECT_EQ(report.skipped, c.skipped);
  EXPECT_TRUE(writer.files == c.files);
}

// A stored name (or link target) that holds a NUL would reach the reader cut
// at it, as another name: "runme.sh\0.txt" would be written as runme.sh,
// twice as runme.sh and its renamed copy. Such entries are skipped, named
// as stored, in every format whose headers give a name's length (a zip's
// Unicode Path field too, which libarchive prefers), also where they come
// compressed; the entries beside them are taken. Names whose field only
// ends in NULs (ustar's, GNU's and cpio's terminators) are whole names.
TEST(ForeignCrafted, NamesHoldingANulAreSkipped) {
  TempDir dir;
  const std::string cut("runme.sh\0.txt", 13);
  const std::string target("ok.txt\0../../x", 14);
  const Bytes script = Of("#!/bin/sh\n"), ok = Of("ok\n");
  const auto pax = [](const std::string& key, const std::string& value) {
    return kavtest::Tar().File("././@PaxHeader", kavtest::PaxRecord(key, value), 'x');
  };
  const Bytes pax_tar = pax("path", cut).File("placeholder", script).File("ok.txt", ok).End();
  const Bytes gnu_tar =
      kavtest::Tar().LongName(cut).File("placeholder", script).File("ok.txt", ok).End();
  const Bytes newc = kavtest::BuildCpio({{cut, script}, {"ok.txt", ok}});
  const std::string named = cut + kSkipNameHasNul;
  const std::vector<std::string> one = {named};
  const Tree taken = {{"ok.txt", ok}};
  const SkipCase cases[] = {
      {"names.zip", kavtest::BuildZip({{cut, script}, {cut, script}, {"ok.txt", ok}}), {named, named},
       taken},
      {"unicode-path.zip",
       kavtest::BuildZip({{"clean.txt", script, false, kavtest::ZipUnicodePath("clean.txt", cut)},
                          {"ok.txt", ok}}),
       one, taken},
      {"pax.tar", pax_tar, one, taken},
      {"linkpath.tar",
       pax("linkpath", target).Special("link", '2').File("ok.txt", ok).End(),
       {"link" + std::string(kSkipLinkHasNul)}, taken},
      {"gnu.tar", gnu_tar, one, taken},
      {"newc.cpio", newc, one, taken},
      {"odc.cpio", kavtest::BuildCpio({{cut, script}, {"ok.txt", ok}}, true), one, taken},
      {"pax.tar.gz", kavtest::GzipMember(pax_tar), one, taken},
      {"gnu.tar.zst", kavtest::ZstdFrame(gnu_tar), one, taken},
      {"newc.cpio.gz.zst", kavtest::ZstdFrame(kavtest::GzipMember(newc)), one, taken},
      {"field.tar", kavtest::Tar().File(std::string("a.txt\0junk", 10), ok).End(), {},
       {{"a.txt", ok}}},
      {"long.tar", kavtest::Tar().LongName(std::string(150, 'n')).File("x", ok).End(), {},
       {{std::string(150, 'n'), ok}}},
  };
  for (const SkipCase& c : cases) ExpectSkipped(dir, c);
}

// A ".." component refuses a name wherever it stands, but says that the
// name leaves the destination only where it does: a/../fine.txt stays
// inside (it is refused since a link at a would lead it elsewhere).
TEST(ForeignCrafted, DotDotNamesAreRefusedForWhatTheyAre) {
  TempDir dir;
  const Bytes ok = Of("ok\n");
  kavtest::Tar tar;
  const std::vector<std::pair<std::string, const char*>> names = {
      {"a/../fine.txt", kSkipDotDot},          {"a/b/../../deep.txt", kSkipDotDot},
      {"x/..", kSkipDotDot},                   {"a/../../up.txt", kSkipLeavesFolder},
      {"../x", kSkipLeavesFolder},             {"./../y", kSkipLeavesFolder},
      {"C:/../z", kSkipLeavesFolder},
  };
  std::vector<std::string> skipped;
  for (const auto& [name, reason] : names) {
    tar.File(name, ok);
    skipped.push_back(name + reason);
  }
  ExpectSkipped(dir, {"dots.tar", tar.File("ok.txt", ok).End(), skipped, {{"ok.txt", ok}}});
}

// libarchive finds a zip's entries through its directory but names each by
// its local header: where the two give different names, the entry was
// stored under a name nothing tells, and it is skipped, named as the
// directory gives it (as unzip and 7z list it); a NUL in either name is
// refused. The names compare byte for byte, with their Unicode Path fields
// (which libarchive takes over the header's name whatever version they
// state) and, for a name that is not ASCII, its UTF-8 flag. An entry whose
// headers agree is taken, and so is every entry after the one skipped; also
// where the directory's end record states a comment longer than what is
// left of the file, which other readers read past. Records that point to
// one local header are read as one entry, which libarchive gives the first
// record's attributes: it is taken when that record agrees with the header,
// and every other record there is named as skipped, none left unsaid.
TEST(ForeignCrafted, ZipNamesMustAgreeBetweenTheHeaders) {
  TempDir dir;
  const Bytes data = Of("data\n"), ok = Of("ok\n");
  const std::string cafe_cp437 = "caf\x82.txt", cafe = "caf\xC3\xA9.txt";
  // An entry of `data` whose headers both give `name` and `extra`, which
  // the cases change in its local header.
  const auto entry = [&](const std::string& name, const Bytes& extra = {}) {
    Member member;
    member.name = name;
    member.data = data;
    member.extra = extra;
    return member;
  };
  const auto zip = [&](const Member& member) {
    Member last;
    last.name = "ok.txt";
    last.data = ok;
    return kavtest::BuildZip({member, last});
  };
  const auto differ = [](const std::string& name) {
    return std::vector<std::string>{name + kSkipNamesDiffer};
  };
  Member central_nul = entry(std::string("evil\0.txt", 9));
  central_nul.local_name = "good.txt";
  Member central_up = entry("../escape9.txt");
  central_up.local_name = "a.txt";
  Member flipped = entry("empty.txt");
  flipped.local_name = "\xE5mpty.txt";
  Member local_nul = entry("plain.txt");
  local_nul.local_name = std::string("plain.txt\0.sh", 13);
  const Bytes unicode_cafe = kavtest::ZipUnicodePath(cafe_cp437, cafe);
  Member unicode_local = entry(cafe_cp437);
  unicode_local.local_extra = unicode_cafe;
  Member unicode_central = entry(cafe_cp437, unicode_cafe);
  unicode_central.local_extra = Bytes();
  Member unicode_other = entry(cafe_cp437, kavtest::ZipUnicodePath(cafe_cp437, "two.txt"));
  unicode_other.local_extra = kavtest::ZipUnicodePath(cafe_cp437, "one.txt");
  const std::string cut("run.sh\0.txt", 11);
  Member utf8_local = entry(cafe);
  utf8_local.local_flags = 0x800;
  Member utf8_both = entry(cafe);
  utf8_both.flags = 0x800;
  const Tree only_ok = {{"ok.txt", ok}};
  // Entries whose records point to the local header of `first`.
  const auto sharing = [&](const std::vector<Member>& first, const std::vector<Member>& others) {
    std::vector<Member> members = first;
    for (Member member : others) {
      member.header_of = 0;
      members.push_back(member);
    }
    members.push_back(entry("ok.txt"));
    members.back().data = ok;
    return kavtest::BuildZip(members);
  };
  Member pointed = entry("b.txt");
  pointed.header_of = 1;
  Bytes second_record = kavtest::BuildZip({pointed, entry("a.txt"), entry("ok.txt")});
  Bytes long_comment = zip(entry("same.txt"));
  long_comment.back() = 0x10;  // the comment's length, in the end record's last two bytes
  const SkipCase cases[] = {
      {"central-nul.zip", zip(central_nul), {central_nul.name + kSkipNameHasNul}, only_ok},
      {"central-up.zip", zip(central_up), differ("../escape9.txt"), only_ok},
      {"local-flipped.zip", zip(flipped), differ("empty.txt"), only_ok},
      {"local-nul.zip", zip(local_nul), {*local_nul.local_name + kSkipNameHasNul}, only_ok},
      {"same.zip", zip(entry("same.txt")), {}, {{"same.txt", data}, {"ok.txt", ok}}},
      {"long-comment.zip", long_comment, {}, {{"same.txt", data}, {"ok.txt", ok}}},
      {"unicode-both.zip", zip(entry(cafe_cp437, unicode_cafe)), {}, {{cafe, data}, {"ok.txt", ok}}},
      {"unicode-local.zip", zip(unicode_local), differ(cafe_cp437), only_ok},
      {"unicode-central.zip", zip(unicode_central), differ(cafe), only_ok},
      {"unicode-other.zip", zip(unicode_other), differ("two.txt"), only_ok},
      {"unicode-v2-nul.zip", zip(entry("plain.txt", kavtest::ZipUnicodePath("plain.txt", cut, 2))),
       {cut + kSkipNameHasNul}, only_ok},
      {"utf8-local.zip", zip(utf8_local), {cafe + kSkipHeadersDamaged}, only_ok},
      {"utf8-both.zip", zip(utf8_both), {}, {{cafe, data}, {"ok.txt", ok}}},
      {"shared-header.zip", sharing({entry("a.txt")}, {entry("b.txt")}), differ("b.txt"),
       {{"a.txt", data}, {"ok.txt", ok}}},
      {"many-share-a-header.zip",
       sharing({entry("a.txt")}, {entry("b.txt"), entry("c.txt"), entry("d.txt")}),
       {std::string("b.txt") + kSkipNamesDiffer, std::string("c.txt") + kSkipNamesDiffer,
        std::string("d.txt") + kSkipNamesDiffer},
       {{"a.txt", data}, {"ok.txt", ok}}},
      {"record-twice.zip", sharing({entry("a.txt")}, {entry("a.txt")}),
       {std::string("a.txt") + kSkipSecondEntry}, {{"a.txt", data}, {"ok.txt", ok}}},
      // The header is read with the attributes of b.txt's record, which
      // comes first: a.txt's agreeing record cannot tell it.
      {"second-record-agrees.zip", second_record,
       {std::string("b.txt") + kSkipNamesDiffer, std::string("a.txt") + kSkipHeadersDamaged},
       {{"ok.txt", data}}},
  };
  for (const SkipCase& c : cases) ExpectSkipped(dir, c);
}

// A zip entry's local header and its directory record must also agree on
// how its data are read: libarchive reads the method and flags from the
// local header (unzip the method from the directory) and passes a zero
// CRC-32 or size there; where they disagree, what the entry holds depends
// on the reader, and it is skipped as damaged. An entry with a data
// descriptor states its CRC-32 and sizes after the data (in the local
// header they are 0), but its directory record cannot state data of no
// compressed size (libarchive would give an empty file). The flags that say
// how an entry is read or named must agree too (unzip -t calls an entry
// whose UTF-8 flags differ damaged, ASCII name or not). Sizes in zip64 fields are left to libarchive.
TEST(ForeignCrafted, ZipHeadersMustAgreeOnHowDataAreRead) {
  TempDir dir;
  const Bytes data = Of("data\n"), ok = Of("ok\n");
  const auto entry = [&](auto change) {
    Member member;
    member.name = "entry.txt";
    member.data = data;
    change(member);
    Member last;
    last.name = "ok.txt";
    last.data = ok;
    return kavtest::BuildZip({member, last});
  };
  const u32 size = static_cast<u32>(data.size());
  const u32 sum = static_cast<u32>(crc32(crc32(0, nullptr, 0), data.data(), size));
  // A zip64 field (tag 1, 16 bytes): the size, then the compressed size.
  Bytes zip64 = {0x01, 0x00, 16, 0x00};
  for (int field = 0; field < 2; ++field) {
    const Bytes value = {static_cast<u8>(size), 0, 0, 0, 0, 0, 0, 0};
    zip64.insert(zip64.end(), value.begin(), value.end());
  }
  const std::vector<std::string> damaged = {std::string("entry.txt") + kSkipHeadersDamaged};
  const Tree only_ok = {{"ok.txt", ok}}, both = {{"entry.txt", data}, {"ok.txt", ok}};
  const SkipCase cases[] = {
      {"method.zip", entry([](Member& m) { m.method = 8, m.local_method = 0; }), damaged, only_ok},
      {"central-encrypted.zip", entry([](Member& m) { m.flags = 0x1, m.local_flags = 0; }),
       damaged, only_ok},
      {"local-descriptor.zip", entry([](Member& m) { m.local_flags = 0x8; }), damaged, only_ok},
      {"local-crc-zero.zip", entry([&](Member& m) { m.local_sums = {{0, size, size}}; }), damaged,
       only_ok},
      {"local-packed-zero.zip", entry([&](Member& m) { m.local_sums = {{sum, 0, size}}; }),
       damaged, only_ok},
      {"local-size-zero.zip", entry([&](Member& m) { m.local_sums = {{sum, size, 0}}; }), damaged,
       only_ok},
      {"descriptor.zip", entry([](Member& m) {
         m.flags = 0x8, m.local_sums = {{0, 0, 0}}, m.descriptor = true;
       }), {}, both},
      {"descriptor-packed-zero.zip", entry([&](Member& m) {
         m.flags = 0x8, m.local_sums = {{0, 0, 0}}, m.descriptor = true;
         m.central_sums = {{sum, 0, size}};
       }), damaged, only_ok},
      {"zip64.zip", entry([&](Member& m) {
         m.local_sums = {{sum, 0xFFFFFFFF, 0xFFFFFFFF}}, m.local_extra = zip64;
       }), {}, both},
      {"utf8-ascii.zip", entry([](Member& m) { m.local_flags = 0x800; }), damaged, only_ok},
      {"central-utf8-ascii.zip", entry([](Member& m) { m.flags = 0x800, m.local_flags = 0; }),
       damaged, only_ok},
      {"local-masked.zip", entry([](Member& m) { m.local_flags = 0x2000; }), damaged, only_ok},
  };
  for (const SkipCase& c : cases) ExpectSkipped(dir, c);
}

// Any number of pax headers may stand before one entry; beyond 16 MiB of
// them its name is not looked for, and the entry is skipped, not taken
// unseen. What follows is read as ever.
TEST(ForeignCrafted, HeadersTooLongToReadAreSkipped) {
  TempDir dir;
  kavtest::Tar tar;
  for (int i = 0; i < 19; ++i)
    tar.File("././@PaxHeader", kavtest::PaxRecord("comment", std::string(900000, 'c')), 'x');
  const Bytes image = tar.File("hidden.txt", Of("a")).File("after.txt", Of("b")).End();
  for (const auto& [file, bytes] : {std::pair<const char*, Bytes>{"many.tar", image},
                                    {"many.tar.gz", kavtest::GzipMember(image)}}) {
    SCOPED_TRACE(file);
    WriteBytes(dir / file, bytes);
    MemoryWriter writer;
    ForeignReport report;
    ASSERT_TRUE(ReadInto(dir / file, writer, &report));
    EXPECT_EQ(report.skipped,
              std::vector<std::string>{std::string("hidden.txt") + kSkipHeadersTooLong});
    EXPECT_TRUE(writer.files == (Tree{{"after.txt", Of("b")}}));
  }
}

// libarchive reads some damaged or oversized headers only in part, with a
// warning, and then names the entry by what it did read: a pax path over
// 1 MB would give the entry its 100-character ustar name. Such an entry is
// skipped by the name libarchive gives, also where it comes compressed;
// warnings that change nothing taken (a user name or an ACL it cannot
// read) leave the entry taken.
TEST(ForeignCrafted, EntriesReadWithoutPartOfTheirHeadersAreSkipped) {
  TempDir dir;
  const Bytes data = Of("data\n"), ok = Of("ok\n");
  const auto pax = [](const Bytes& records) {
    return kavtest::Tar().File("././@PaxHeader", records, 'x');
  };
  const auto with = [&](kavtest::Tar tar) { return tar.File("short.txt", data).File("ok.txt", ok).End(); };
  Bytes malformed = kavtest::PaxRecord("mtime", "1");
  malformed.insert(malformed.begin(), 'x');  // a length that is no number
  kavtest::Tar deep;
  for (int i = 0; i < 40; ++i) deep.File("././@PaxHeader", kavtest::PaxRecord("comment", "c"), 'x');
  const Bytes long_path = with(pax(kavtest::PaxRecord("path", std::string(1000000, 'a'))));
  const Tree both = {{"short.txt", data}, {"ok.txt", ok}}, after = {{"ok.txt", ok}};
  const std::string too_long = std::string("short.txt") + kSkipHeadersTooLong;
  const SkipCase cases[] = {
      {"long-path.tar", long_path, {too_long}, after},
      {"long-path.tar.gz", kavtest::GzipMember(long_path), {too_long}, after},
      {"malformed.tar", with(pax(malformed)), {std::string("short.txt") + kSkipHeadersDamaged}, after},
      // libarchive stops at the 33rd header, gives what it read as an entry
      // without a name, and reads on from the next header it finds.
      {"deep.tar", with(deep),
       {std::string("(no name)") + kSkipHeadersDamaged, std::string("short.txt") + kSkipHeadersDamaged},
       after},
      {"uname.tar", with(pax(kavtest::PaxRecord("uname", "\xff\xfe"))), {}, both},
      {"acl.tar", with(pax(kavtest::PaxRecord("SCHILY.acl.access", "nonsense"))), {}, both},
  };
  for (const SkipCase& c : cases) ExpectSkipped(dir, c);
}

// A tar header that fails its check, or a cpio header libarchive searches
// past, loses its entry (tar t: "Skipping to next header", exit 2): the
// entries around it are taken, and the lost one is named by where its
// header was, in a listing and in a reading alike, also inside a
// compression (where libarchive was once asked to skip data in the wrong
// state). A header damaged into zeros reads as the tar's end: the data
// after it are named as not read. So is a cpio's last entry, whose damaged
// header libarchive searched past to the trailer without a word. A tar
// whose first header is damaged is told as a damaged tar.
Bytes Joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

TEST(ForeignCrafted, DamagedHeadersAreNamedAsLost) {
  TempDir dir;
  const Bytes a = Of("AAAA\n"), b = Of("BBBB\n"), c = Of("CCCC\n");
  const Bytes tar = kavtest::Tar().File("a.txt", a).File("b.txt", b).File("c.txt", c).End();
  const auto flipped = [](Bytes bytes, size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
  };
  // The second header begins at 1024, the third at 2048; byte 1084 is in
  // the second one's mode field.
  const Bytes second = flipped(tar, 1084);
  Bytes zeroed = tar;
  std::fill(zeroed.begin() + 1024, zeroed.begin() + 1536, 0);
  const Bytes cpio = kavtest::BuildCpio({{"a.txt", a}, {"b.txt", b}, {"c.txt", c}});
  const std::string magic = "070701";
  const size_t cpio_second = std::search(cpio.begin() + 1, cpio.end(), magic.begin(), magic.end()) -
                             cpio.begin();
  const size_t cpio_third = std::search(cpio.begin() + static_cast<std::ptrdiff_t>(cpio_second) + 1,
                                        cpio.end(), magic.begin(), magic.end()) -
                            cpio.begin();
  const auto lost = [](size_t at) {
    return "(the header at byte " + std::to_string(at) + ")" + kSkipDamagedHeader;
  };
  const Tree ac = {{"a.txt", a}, {"c.txt", c}}, ab = {{"a.txt", a}, {"b.txt", b}};
  const SkipCase cases[] = {
      {"second.tar", second, {lost(1024)}, ac},
      {"second.tar.gz", kavtest::GzipMember(second), {lost(1024)}, ac},
      {"second.tar.zst", kavtest::ZstdFrame(second), {lost(1024)}, ac},
      {"last.tar", flipped(tar, 2048 + 100), {lost(2048)}, ab},
      {"zeroed.tar", zeroed, {std::string("(the header at byte 2048)") + kSkipAfterEnd},
       {{"a.txt", a}}},
      {"zeroed.tar.gz", kavtest::GzipMember(zeroed),
       {std::string("(the header at byte 2048)") + kSkipAfterEnd}, {{"a.txt", a}}},
      // A maker's padding after the end, not zeros, holds no header.
      {"padded.tar", Joined(tar, Bytes(1024, 'p')), {}, {{"a.txt", a}, {"b.txt", b}, {"c.txt", c}}},
      {"second.cpio", flipped(cpio, cpio_second + 3), {lost(cpio_second)}, ac},
      {"second.cpio.gz", kavtest::GzipMember(flipped(cpio, cpio_second + 3)), {lost(cpio_second)},
       ac},
      {"last.cpio", flipped(cpio, cpio_third + 3), {lost(cpio_third)}, ab},
      // Sound ones lose nothing.
      {"sound.tar.gz", kavtest::GzipMember(tar), {}, {{"a.txt", a}, {"b.txt", b}, {"c.txt", c}}},
      {"sound.cpio", cpio, {}, {{"a.txt", a}, {"b.txt", b}, {"c.txt", c}}},
  };
  for (const SkipCase& k : cases) ExpectSkipped(dir, k);

  // libarchive takes no tar whose first header is damaged: such a file is
  // told as a damaged tar, not as a file of no known kind.
  WriteBytes(dir / "first.tar", flipped(tar, 60));
  EXPECT_FALSE(IsForeignArchive(dir / "first.tar"));
  EXPECT_EQ(ForeignArchiveDamage(dir / "first.tar").rfind("a truncated or damaged tar archive", 0),
            0u);
}

// A zip's local header that libarchive cannot read (its signature damaged,
// its name running past the file's end) loses its entries alone, as unzip
// reads such a zip: they are named as skipped, and the entries after it are
// read. Where a stand-in for the header would not fit before the next one,
// and past a bound on how often the zip is opened again, the reading ends
// and names every entry it did not reach as lost.
TEST(ForeignCrafted, ZipLocalHeadersThatCannotBeReadLoseTheirEntriesAlone) {
  TempDir dir;
  const auto zip_of = [](const std::vector<std::string>& names) {
    std::vector<Member> members;
    for (const std::string& name : names) {
      Member member;
      member.name = name;
      member.data = Of(name + " data\n");
      members.push_back(member);
    }
    return members;
  };
  const std::vector<Member> members = zip_of({"a.txt", "b.txt", "c.txt", "d.txt"});
  const Bytes zip = kavtest::BuildZip(members);
    // A copy of `bytes` whose local headers `which` (by their order) have a
  // damaged signature.
  const auto damaged = [&](const Bytes& bytes, const std::vector<size_t>& which) {
    const std::vector<size_t> places = LocalHeaderPlaces(bytes);
    Bytes copy = bytes;
    for (size_t i : which) copy.at(places.at(i) + 1) ^= 0x20;
    return copy;
  };
  const auto skipped = [](const std::vector<std::string>& names) {
    std::vector<std::string> lines;
    for (const std::string& name : names) lines.push_back(name + kSkipHeadersDamaged);
    return lines;
  };
  const auto without = [&](const std::vector<std::string>& names) {
    Tree tree;
    for (const Member& member : members)
      if (std::find(names.begin(), names.end(), member.name) == names.end())
        tree[member.name] = member.data;
    return tree;
  };
  Bytes name_past_end = zip;
  name_past_end[LocalHeaderPlaces(zip)[3] + 27] = 0xFF;  // the high byte of d.txt's name length
  // With an extended time field in every header, b.txt's name made to run
  // on to c.txt's header, whose signature then reads as a field too long
  // for the extra field: libarchive stops at c.txt's header, having failed
  // in b.txt's.
  std::vector<Member> timed = members;
  for (Member& member : timed) member.extra = {'U', 'T', 5, 0, 3, 0, 0, 0, 0};
  Bytes name_into_next = kavtest::BuildZip(timed);
  name_into_next[LocalHeaderPlaces(name_into_next)[1] + 26] = 5 + 9 + 11;
  const SkipCase cases[] = {
      {"second.zip", damaged(zip, {1}), skipped({"b.txt"}), without({"b.txt"})},
      {"first.zip", damaged(zip, {0}), skipped({"a.txt"}), without({"a.txt"})},
      {"last.zip", damaged(zip, {3}), skipped({"d.txt"}), without({"d.txt"})},
      {"two.zip", damaged(zip, {1, 2}), skipped({"b.txt", "c.txt"}), without({"b.txt", "c.txt"})},
      {"every.zip", damaged(zip, {0, 1, 2, 3}), skipped({"a.txt", "b.txt", "c.txt", "d.txt"}), {}},
      {"name-past-end.zip", name_past_end, skipped({"d.txt"}), without({"d.txt"})},
      {"name-into-next.zip", name_into_next, skipped({"b.txt"}), without({"b.txt"})},
      {"sound.zip", zip, {}, without({})},
  };
  for (const SkipCase& k : cases) ExpectSkipped(dir, k);
  // A zip whose first header is damaged is still a zip.
  EXPECT_TRUE(IsForeignArchive(dir / "first.zip"));

  const auto expect_ended = [&](const std::string& file, const Bytes& bytes,
                                const std::vector<std::string>& names, const Tree& written) {
    SCOPED_TRACE(file);
    WriteBytes(dir / file, bytes);
    MemoryWriter writer;
    ForeignReport report;
    EXPECT_FALSE(ReadInto(dir / file, writer, &report));
    EXPECT_EQ(report.lost, names);
    EXPECT_TRUE(writer.files == written);
  };
  // b's local header names it "b": a stand-in with its listed name takes
  // more room than lies before c's header.
  std::vector<Member> long_listed = members;
  long_listed[1].name = "b-listed-under-a-longer-name.txt";
  long_listed[1].local_name = "b";
  expect_ended("no-room.zip", damaged(kavtest::BuildZip(long_listed), {1}),
               {"b-listed-under-a-longer-name.txt", "c.txt", "d.txt"}, {{"a.txt", members[0].data}});
  // Every one of many headers damaged: each entry is named as lost, once.
  std::vector<std::string> many;
  for (int i = 100; i < 200; ++i) many.push_back(std::to_string(i) + ".txt");
  std::vector<size_t> every(many.size());
  std::iota(every.begin(), every.end(), 0);
  expect_ended("many.zip", damaged(kavtest::BuildZip(zip_of(many)), every), many, {});
}

// A listing and the reading after it read the one file opened: a file put
// in its place between them (same name and size, other bytes) is never
// read, and a file written in place is refused.
TEST(ForeignFile, ListingAndReadingReadTheSameOpenFile) {
  TempDir dir;
  const std::string path = dir / "x.tar.gz";
  const Bytes first = kavtest::GzipMember(kavtest::Tar().File("f.txt", Of("first\n")).End());
  const Bytes other = kavtest::GzipMember(kavtest::Tar().File("f.txt", Of("other\n")).End());
  ASSERT_EQ(first.size(), other.size());
  WriteBytes(path, first);
  const ForeignFile file(path);
  ASSERT_TRUE(file.is_open());
  std::vector<Entry> entries;
  ForeignReport report;
  std::string error;
  ASSERT_TRUE(ListForeign(file, &entries, &report, &error, nullptr, "")) << error;
  WriteBytes(dir / "new", other);
  // Windows refuses to replace a file that is held open, which keeps the
  // same promise; where the name can be moved, the open file must still win.
  std::error_code replaced_error;
  std::filesystem::rename(dir / "new", path, replaced_error);
  MemoryWriter writer;
  ASSERT_TRUE(ReadForeign(file, writer, &entries, &report, &error, nullptr, "")) << error;
  EXPECT_EQ(writer.files, (Tree{{"f.txt", Of("first\n")}}));

  const ForeignFile replaced(path);
  ASSERT_TRUE(ListForeign(replaced, &entries, &report, &error, nullptr, "")) << error;
  {
    std::fstream in_place(path, std::ios::binary | std::ios::in | std::ios::out);
    in_place.write(reinterpret_cast<const char*>(first.data()),
                   static_cast<std::streamsize>(first.size()));
  }
  // A clock that did not move between the writes would hide the change.
  std::filesystem::last_write_time(
      path, std::filesystem::last_write_time(path) + std::chrono::seconds(2));
  MemoryWriter none;
  EXPECT_FALSE(ReadForeign(replaced, none, &entries, &report, &error, nullptr, ""));
  EXPECT_EQ(error, kForeignFileChanged);
  EXPECT_TRUE(none.files.empty());
}

// One name cannot be a file and a folder: whichever came first is kept, so
// that what is taken can be made (and a conversion of it extracted).
TEST(ForeignCrafted, NamesThatClashKeepTheFirst) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  TempDir dir;
  ASSERT_TRUE(MakeToolFiles(dir.path(), Recipe("crafted-tar-clash")));
  const std::vector<std::string> skipped = {std::string("x") + kSkipNameIsFolder,
                                            std::string("f/g.txt") + kSkipFolderIsFile,
                                            std::string("f/") + kSkipSecondEntry};
  std::vector<Entry> entries;
  ForeignReport report;
  std::string error;
  ASSERT_TRUE(ListForeign(dir / "c.tar", &entries, &report, &error, nullptr, "")) << error;
  EXPECT_EQ(report.skipped, skipped);

  const fs::path target = dir.path() / "target";
  {
    DiskWriter writer(target.string(), false);
    ASSERT_TRUE(ReadForeign(dir / "c.tar", writer, &entries, &report, &error, nullptr, ""))
        << error;
  }
  EXPECT_EQ(report.skipped, skipped);
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"x/y.txt", "f", "d", "d/e.txt", "xy"}));
  EXPECT_TRUE(kavtest::ReadTree(target) == (Tree{{"x/y.txt", Of("under x")},
                                                 {"f", Of("file f")},
                                                 {"d/e.txt", Of("in d")},
                                                 {"xy", Of("beside x")}}));
}

// Times that 64 bits of nanoseconds do not hold take the nearest they hold,
// and the report names each entry whose time was changed so.
TEST(ForeignCrafted, TimesBeyondWhatAnArchiveHoldsAreClampedAndNamed) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  TempDir dir;
  ASSERT_TRUE(MakeToolFiles(dir.path(), Recipe("crafted-tar-times")));
  std::vector<Entry> entries;
  ForeignReport report;
  std::string error;
  MemoryWriter writer;
  ASSERT_TRUE(ReadForeign(dir / "t.tar", writer, &entries, &report, &error, nullptr, "")) << error;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].mtime, kLatestTime);
  EXPECT_EQ(entries[1].mtime, kEarliestTime);
  EXPECT_EQ(entries[2].mtime, i64{1700000000} * 1000000000);
  EXPECT_EQ(report.clamped_times, (std::vector<std::string>{"late", "early"}));
  EXPECT_TRUE(report.skipped.empty());
}

// Links, hard links and devices in a tar archive, extracted to disk: what
// is skipped says why, and nothing lands outside the target folder.
TEST(ForeignCrafted, TarLinksAndDevicesExtractInsideTheFolder) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  TempDir dir;
  ASSERT_TRUE(MakeToolFiles(dir.path(), Recipe("crafted-tar-links")));
  fs::path target = dir.path() / "target";
  std::vector<Entry> entries;
  ForeignReport report;
  std::string error;
  {
    DiskWriter writer(target.string(), false);
    ASSERT_TRUE(ReadForeign(dir / "c.tar", writer, &entries, &report, &error, nullptr, ""))
        << error;
    // Where links are made, out and abs are refused: they point outside the
    // folder. Elsewhere (Windows) all three are skipped.
    EXPECT_EQ(writer.refused.size(), CanMakeLinks() ? 2u : 0u);
    EXPECT_EQ(writer.links_skipped, CanMakeLinks() ? 0 : 3);
  }
  Bytes data = {'d', 'a', 't', 'a'};
  Tree expected = {{"f", data},  {"h1", data}, {"h4", data},
                   {"tmp-abs", {'a', 'b', 's'}}, {"later", {'l', 'a', 't', 'e', 'r'}}};
  EXPECT_TRUE(kavtest::ReadTree(target) == expected);
  EXPECT_EQ(fs::is_symlink(target / "l"), CanMakeLinks());
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "out")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "abs")));
  EXPECT_FALSE(fs::exists(dir.path() / "evil"));
  EXPECT_FALSE(fs::exists(dir.path() / "outside"));
  std::set<std::string> beside;
  for (const auto& item : fs::directory_iterator(dir.path()))
    beside.insert(item.path().filename().string());
  EXPECT_EQ(beside, (std::set<std::string>{"c.tar", "target"}));

  EXPECT_EQ(report.skipped, (std::vector<std::string>{
                                std::string("h2") + kSkipHardLink,
                                std::string("h3") + kSkipHardLink,
                                std::string("nolink") + kSkipNoLinkTarget,
                                std::string("dev") + kSkipNotRegular,
                                std::string("../evil") + kSkipLeavesFolder,
                                std::string("h5") + kSkipHardLink,
                                std::string("h6") + kSkipHardLink}));
  EXPECT_EQ(report.files, 5u);
  EXPECT_EQ(report.bytes, 4u + 4 + 4 + 3 + 5);
  EXPECT_EQ(report.links, 3u);
  EXPECT_EQ(report.folders, 1u);

  // The listing takes the same entries, hard links with their target's size.
  std::vector<Entry> listed;
  ForeignReport list_report;
  ASSERT_TRUE(ListForeign(dir / "c.tar", &listed, &list_report, &error, nullptr, ""));
  EXPECT_EQ(FileSizes(listed), FileSizes(entries));
  EXPECT_EQ(list_report.skipped, report.skipped);
  EXPECT_EQ(list_report.bytes, report.bytes);
}

// A zip's symbolic links, whose targets libarchive reads with their local
// headers, are checked against their directory records as any entry is:
// one inside the folder is made, one that leads out of it is refused for
// that, and neither is called damaged; nor is one whose target follows a
// data descriptor's flag, its size stated only in the directory, or is
// deflated (libarchive counts those bytes twice as read, and says the next
// header begins past where it does).
TEST(ForeignCrafted, ZipLinksExtractInsideTheFolder) {
  TempDir dir;
  const auto link = [](const std::string& name, const std::string& target) {
    Member member;
    member.name = name;
    member.data = Of(target);
    member.unix_mode = 0120777;
    return member;
  };
  const auto deflated_link = [&](const std::string& name, const std::string& target) {
    Member member = link(name, target);
    member.data = kavtest::Deflated(member.data);
    member.method = 8;
    const u32 sum = static_cast<u32>(
        crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(target.data()),
              static_cast<uInt>(target.size())));
    member.local_sums = member.central_sums = {
        {sum, static_cast<u32>(member.data.size()), static_cast<u32>(target.size())}};
    return member;
  };
  Member file;
  file.name = "sub/f.txt";
  file.data = Of("fine\n");
  Member described = link("dd", "sub/f.txt");
  described.flags = 0x8, described.local_sums = {{0, 0, 0}}, described.descriptor = true;
  Member renamed = link("inner", "sub/f.txt");
  renamed.local_name = "other";
  Member renamed_file = file;
  renamed_file.name = "plain.txt";
  renamed_file.local_name = "other.txt";
  // A target that deflates to more bytes than the next local header holds.
  std::string far = "../../";
  for (u32 i = 1; far.size() < 300; i = i * 1103515245 + 12345) far += static_cast<char>('a' + i % 26);
  WriteBytes(dir / "links.zip",
             kavtest::BuildZip({link("ok", "sub/f.txt"), link("pw", "/etc/passwd"), described,
                                deflated_link("zl", "sub/f.txt"), file, deflated_link("zu", far),
                                renamed_file, renamed}));
  const fs::path target = dir.path() / "target";
  const std::vector<std::string> skipped = {std::string("plain.txt") + kSkipNamesDiffer,
                                            std::string("inner") + kSkipNamesDiffer};
  std::vector<Entry> entries;
  ForeignReport report;
  std::string error;
  {
    DiskWriter writer(target.string(), false);
    ASSERT_TRUE(ReadForeign(dir / "links.zip", writer, &entries, &report, &error, nullptr, ""))
        << error;
    const std::string outside = ": it points outside the folder";
    const std::vector<std::string> refused = {"pw -> /etc/passwd" + outside,
                                              "zu -> " + far + outside};
    EXPECT_EQ(writer.refused, CanMakeLinks() ? refused : std::vector<std::string>{});
  }
  EXPECT_EQ(report.skipped, skipped);
  EXPECT_EQ(report.links, 5u);
  EXPECT_TRUE(kavtest::ReadTree(target) == (Tree{{"sub/f.txt", Of("fine\n")}}));
  if (CanMakeLinks()) {
    EXPECT_EQ(fs::read_symlink(target / "ok"), fs::path("sub/f.txt"));
    EXPECT_EQ(fs::read_symlink(target / "dd"), fs::path("sub/f.txt"));
    EXPECT_EQ(fs::read_symlink(target / "zl"), fs::path("sub/f.txt"));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "pw")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "zu")));

  std::vector<Entry> listed;
  ForeignReport list_report;
  ASSERT_TRUE(ListForeign(dir / "links.zip", &listed, &list_report, &error, nullptr, ""));
  EXPECT_EQ(list_report.skipped, skipped);
  std::map<std::string, std::string> links;
  for (const Entry& e : listed)
    if (!e.link.empty()) links[e.name] = e.link;
  EXPECT_EQ(links, (std::map<std::string, std::string>{
                       {"ok", "sub/f.txt"}, {"pw", "/etc/passwd"}, {"dd", "sub/f.txt"},
                       {"zl", "sub/f.txt"}, {"zu", far}}));
}

// A zip entry whose local header and data run into the next local header,
// or into the directory, is damaged, as unzip says of such overlapping
// pieces, also where it holds no data (a folder whose extra field's length
// was made a byte longer reads as before).
TEST(ForeignCrafted, ZipEntriesThatRunIntoTheNextAreDamaged) {
  TempDir dir;
  const auto entry = [](const std::string& name, const std::string& data, u32 mode) {
    Member member;
    member.name = name;
    member.data = Of(data);
    member.unix_mode = mode;
    member.extra = {'U', 'T', 5, 0, 3, 0, 0, 0, 0};
    return member;
  };
  const Member folder = entry("dir/", "", 040755), file = entry("f.txt", "fine\n", 0100644);
  const Bytes first = kavtest::BuildZip({folder, file}), last = kavtest::BuildZip({file, folder});
  const auto longer_extra = [](Bytes bytes, size_t header) {
    ++bytes[LocalHeaderPlaces(bytes)[header] + 28];
    return bytes;
  };
  const std::vector<std::string> skipped = {std::string("dir/") + kSkipHeadersDamaged};
  const Tree fine = {{"f.txt", Of("fine\n")}};
  const SkipCase cases[] = {
      {"into-next.zip", longer_extra(first, 0), skipped, fine},
      {"into-directory.zip", longer_extra(last, 1), skipped, fine},
      {"sound.zip", first, {}, fine},
  };
  for (const SkipCase& k : cases) ExpectSkipped(dir, k);
}

// A zip link whose target, as libarchive reads it with the local header,
// is not the one stored (a damaged extra field's length shifts it, a byte
// of it damaged, or both headers state another CRC-32) fails the CRC-32
// its directory states, as unzip says:
// it is skipped, never made pointing elsewhere, and the file beside it is
// read.
TEST(ForeignCrafted, ZipLinksWhoseTargetFailsItsCrcAreSkipped) {
  TempDir dir;
  Member file;
  file.name = "f.txt";
  file.data = Of("fine\n");
  Member stored;
  stored.name = "ln";
  stored.data = Of("f.txt");
  stored.unix_mode = 0120777;
  stored.extra = {'U', 'T', 5, 0, 3, 0, 0, 0, 0};  // an extended time field, as zip -y writes
  Member deflated = stored;
  deflated.data = kavtest::Deflated(Of("f.txt"));
  deflated.method = 8;
  const u32 sum = static_cast<u32>(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>("f.txt"), 5));
  deflated.local_sums = deflated.central_sums = {{sum, static_cast<u32>(deflated.data.size()), 5}};
  // Both headers stating another CRC-32 than the target's.
  Member wrong_sum = deflated;
  wrong_sum.local_sums = wrong_sum.central_sums = {{sum ^ 1, static_cast<u32>(deflated.data.size()), 5}};
  const Bytes with_stored = kavtest::BuildZip({stored, file});
  const Bytes with_deflated = kavtest::BuildZip({deflated, file});
  const size_t target = 30 + 2 + 9;  // the link's target follows its header, name and extra field
  const auto changed = [](Bytes bytes, size_t at, u8 to) {
    bytes[at] = to;
    return bytes;
  };
  const std::vector<std::string> skipped = {std::string("ln") + kSkipLinkTargetDamaged};
  const Tree fine = {{"f.txt", Of("fine\n")}};
  const SkipCase cases[] = {
      {"extra-none.zip", changed(with_stored, 28, 0), skipped, fine},
      {"target-byte.zip", changed(with_stored, target, 'g'), skipped, fine},
      {"deflated-wrong-sum.zip", kavtest::BuildZip({wrong_sum, file}), skipped, fine},
      {"deflated-extra-none.zip", changed(with_deflated, 28, 0), skipped, fine},
      // Made longer, it runs into the next header: damaged for that too.
      {"extra-longer.zip", changed(with_stored, 28, 10), {std::string("ln") + kSkipHeadersDamaged}, fine},
      {"sound.zip", with_stored, {}, fine},
      {"sound-deflated.zip", with_deflated, {}, fine},
  };
  for (const SkipCase& k : cases) ExpectSkipped(dir, k);
}

// cpio and tar from real tools store hard links their own ways.
TEST(ForeignCrafted, HardLinksFromRealToolsKeepTheirData) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  TempDir dir;
  ASSERT_TRUE(MakeToolFiles(dir.path(), Recipe("crafted-hard-links")));
  Tree expected = {{"f", Text(5000)}, {"g", Text(5000)}, {"d/y", Text(700)}, {"d/z", Text(700)}};
  for (const char* name : {"h.cpio", "h.tar"}) {
    SCOPED_TRACE(name);
    MemoryWriter writer;
    std::vector<Entry> entries;
    ForeignReport report;
    std::string error;
    ASSERT_TRUE(ReadForeign(dir / name, writer, &entries, &report, &error, nullptr, "")) << error;
    EXPECT_TRUE(writer.files == expected);
    EXPECT_TRUE(writer.faults.empty());
    EXPECT_EQ(report.files, 4u);
    EXPECT_TRUE(report.skipped.empty());
  }
}

}  // namespace
}  // namespace mkav

namespace mkav {
namespace {

// Encrypted zip entries, traditional and AES: listed without a password,
// extracted only with the right one.
TEST(ForeignEncrypted, ZipNeedsTheRightPassword) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  TempDir dir;
  const Tree& tree = Recipe("encrypted-zip").inputs;
  ASSERT_TRUE(MakeToolFiles(dir.path(), Recipe("encrypted-zip")));
  for (const char* name : {"trad.zip", "aes.zip"}) {
    SCOPED_TRACE(name);
    std::string path = dir / name;
    // A wrong password that the traditional header's one-byte check already
    // refuses (the next test takes one that passes it).
    std::string wrong_password = "WRONG";
    for (int i = 1; ZipCryptoCheckPasses(kavtest::ReadFileBytes(path), wrong_password); ++i)
      wrong_password = "WRONG" + std::to_string(i);
    EXPECT_TRUE(IsForeignArchive(path));
    std::vector<Entry> entries;
    ForeignReport report;
    std::string error;
    ASSERT_TRUE(ListForeign(path, &entries, &report, &error, nullptr, "")) << error;
    EXPECT_EQ(report.encrypted, 2u);
    EXPECT_EQ(FileSizes(entries), TreeSizes(tree));

    MemoryWriter none;
    EXPECT_FALSE(ReadForeign(path, none, &entries, &report, &error, nullptr, ""));
    EXPECT_EQ(error, kPasswordNeededError);
    EXPECT_TRUE(none.files.empty());

    EXPECT_FALSE(CheckForeignPassword(path, wrong_password, &error));
    EXPECT_EQ(error, kWrongPasswordError);
    MemoryWriter wrong;
    EXPECT_FALSE(ReadForeign(path, wrong, &entries, &report, &error, nullptr, wrong_password));
    EXPECT_EQ(error, std::string("a.txt: ") + kWrongPasswordError);
    EXPECT_TRUE(wrong.files.empty());
    EXPECT_EQ(wrong.aborted.size(), 1u);

    EXPECT_TRUE(CheckForeignPassword(path, "SECRET", &error)) << error;
    MemoryWriter right;
    ASSERT_TRUE(ReadForeign(path, right, &entries, &report, &error, nullptr, "SECRET")) << error;
    EXPECT_TRUE(right.files == tree);
    EXPECT_EQ(report.encrypted, 2u);
  }
  // Nothing encrypted: any password passes.
  std::string error;
  EXPECT_TRUE(CheckForeignPassword(dir / "plain.zip", "anything", &error));
}

// The traditional cipher checks a password against one byte: one wrong
// password in 256 passes it and garbles the data. The check still calls it
// a wrong password, not damage.
TEST(ForeignEncrypted, WrongZipPasswordPastTheOneByteCheckIsStillWrong) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  TempDir dir;
  ASSERT_TRUE(MakeToolFiles(dir.path(), Recipe("encrypted-slipping")));
  for (const char* name : {"trad.zip", "stored.zip"}) {
    SCOPED_TRACE(name);
    std::string path = dir / name;
    Bytes zip = kavtest::ReadFileBytes(path);
    std::string slipping;
    for (int i = 0; slipping.empty() && i < 100000; ++i) {
      std::string candidate = "WRONG" + std::to_string(i);
      if (ZipCryptoCheckPasses(zip, candidate)) slipping = candidate;
    }
    ASSERT_FALSE(slipping.empty());
    ASSERT_TRUE(ZipCryptoCheckPasses(zip, "SECRET"));

    std::string error;
    EXPECT_FALSE(CheckForeignPassword(path, slipping, &error));
    EXPECT_EQ(error, kWrongPasswordError);
    MemoryWriter writer;
    std::vector<Entry> entries;
    ForeignReport report;
    EXPECT_FALSE(ReadForeign(path, writer, &entries, &report, &error, nullptr, slipping));
    EXPECT_TRUE(writer.files.empty());
    EXPECT_TRUE(CheckForeignPassword(path, "SECRET", &error)) << error;
  }
}

// libarchive cannot decrypt 7-Zip, RAR or RAR5 entries: they are skipped
// with a reason, the plain entries beside them are extracted.
TEST(ForeignEncrypted, UndecryptableFormatsSkipTheirEncryptedEntries) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  TempDir dir;
  ASSERT_TRUE(MakeToolFiles(dir.path(), Recipe("encrypted-7z")));
  std::vector<Member> members = {{"plain.txt", Text(3000)}, {"secret.txt", Text(4000), true}};
  WriteBytes(dir / "m4.rar", kavtest::BuildRar4(members));
  WriteBytes(dir / "m5.rar", kavtest::BuildRar5(members));
  for (const char* name : {"m.7z", "m4.rar", "m5.rar"}) {
    SCOPED_TRACE(name);
    for (const char* password : {"", "SECRET"}) {
      MemoryWriter writer;
      std::vector<Entry> entries;
      ForeignReport report;
      std::string error;
      ASSERT_TRUE(ReadForeign(dir / name, writer, &entries, &report, &error, nullptr, password))
          << error;
      EXPECT_TRUE(writer.files == (Tree{{"plain.txt", Text(3000)}}));
      EXPECT_EQ(report.skipped,
                std::vector<std::string>{std::string("secret.txt") + kSkipEncryptionUnsupported});
      EXPECT_EQ(report.files, 1u);
      EXPECT_EQ(report.encrypted, 0u);
      EXPECT_TRUE(CheckForeignPassword(dir / name, password, &error)) << error;
    }
  }
  // Encrypted headers: a foreign archive that cannot be listed.
  EXPECT_TRUE(IsForeignArchive(dir / "h.7z"));
  std::vector<Entry> entries;
  ForeignReport report;
  std::string error;
  EXPECT_FALSE(ListForeign(dir / "h.7z", &entries, &report, &error, nullptr, "SECRET"));
  EXPECT_FALSE(error.empty());
}

// The RAR 5 header scan behind that: encrypted names, and nothing from
// headers that fail their check.
TEST(ForeignEncrypted, Rar5HeaderScan) {
  TempDir dir;
  Bytes rar = kavtest::BuildRar5({{"a", Text(100)}, {"d/s", Text(50), true}, {"t", {}, true}});
  WriteBytes(dir / "ok.rar", rar);
  EXPECT_EQ(Rar5EncryptedFiles(dir / "ok.rar"), (std::set<std::string>{"d/s", "t"}));
  Bytes damaged = rar;
  damaged[8 + 4 + 1] ^= 1;  // the main header's type: its CRC no longer holds
  WriteBytes(dir / "bad.rar", damaged);
  EXPECT_TRUE(Rar5EncryptedFiles(dir / "bad.rar").empty());
  Bytes cut(rar.begin(), rar.begin() + 40);
  WriteBytes(dir / "cut.rar", cut);
  EXPECT_TRUE(Rar5EncryptedFiles(dir / "cut.rar").empty());
  WriteBytes(dir / "other", kavtest::BuildRar4({{"a", Text(10), true}}));
  EXPECT_TRUE(Rar5EncryptedFiles(dir / "other").empty());
  EXPECT_TRUE(Rar5EncryptedFiles(dir / "missing").empty());
}

// Stops reading on the cancel flag, before a header or inside a file.
class CancellingWriter : public MemoryWriter {
 public:
  explicit CancellingWriter(std::atomic<bool>* flag) : flag_(flag) {}
  bool Write(u64 id, const u8* data, u64 n, std::string* error) override {
    flag_->store(true);
    return MemoryWriter::Write(id, data, n, error);
  }

 private:
  std::atomic<bool>* flag_;
};

TEST(ForeignFailures, CancelAndWriterFailuresAbortTheFile) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  TempDir dir;
  ASSERT_TRUE(MakeToolFiles(dir.path(), Recipe("failures-cancel")));
  std::string path = dir / "t.zip";
  std::vector<Entry> entries;
  ForeignReport report;
  std::string error;

  std::atomic<bool> cancel{true};
  EXPECT_FALSE(ListForeign(path, &entries, &report, &error, &cancel, ""));
  EXPECT_EQ(error, "cancelled");

  cancel = false;
  CancellingWriter cancelling(&cancel);
  EXPECT_FALSE(ReadForeign(path, cancelling, &entries, &report, &error, &cancel, ""));
  EXPECT_EQ(error, "cancelled");
  EXPECT_EQ(cancelling.aborted, std::set<u64>{0});
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(cancelling.finish_calls, 0);

  MemoryWriter failing;
  failing.fail_write_of = "big.bin";
  EXPECT_FALSE(ReadForeign(path, failing, &entries, &report, &error, nullptr, ""));
  EXPECT_EQ(error, "cannot write big.bin");
  EXPECT_EQ(failing.aborted, std::set<u64>{0});
  EXPECT_TRUE(failing.faults.empty());
}

// A failed reading names the entry as a listing shows it (a compressed
// file's as the file less its extension, which libarchive calls "data"),
// and its reason on one line (libarchive ends some of its own with a line
// break).
TEST(ForeignFailures, MessagesNameTheEntryAsListedOnOneLine) {
  TempDir dir;
  Bytes gz = kavtest::GzipMember(kavtest::SampleRandom(600000, 7));  // past the first read
  gz[gz.size() - 8] ^= 0x01;  // the CRC-32, read after every block of data
  Bytes zip = kavtest::BuildZip({{"a.txt", Text(5000)}});
  const auto size_field = [&](size_t at) {
    for (size_t i = 0; i < 4; ++i) zip[at + i] = i == 0 ? 0xF0 : 0xFF;
  };
  size_field(22);  // the local header's uncompressed size
  const std::string central("PK\1\2");
  size_field(std::search(zip.begin(), zip.end(), central.begin(), central.end()) - zip.begin() + 24);
  struct Case {
    const char* file;
    Bytes bytes;
    const char* error;
    bool lost;  // the entry alone is lost, the reading goes on
  } cases[] = {
      {"r.bin.gz", gz, "r.bin: the gzip stream is damaged: incorrect data check", false},
      {"size.zip", zip,
       "a.txt: ZIP uncompressed data is wrong size (read 5000, expected 4294967280)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteBytes(dir / c.file, c.bytes);
    MemoryWriter writer;
    std::vector<Entry> entries;
    ForeignReport report;
    std::string error;
    EXPECT_EQ(ReadForeign(dir / c.file, writer, &entries, &report, &error, nullptr, ""), c.lost);
    EXPECT_EQ(c.lost ? report.failures : std::vector<std::string>{error},
              std::vector<std::string>{c.error});
  }
}

// A zip entry whose data are damaged is lost with libarchive's reason,
// naming the entry.
TEST(ForeignFailures, DamagedDataNamesTheEntry) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  TempDir dir;
  ASSERT_TRUE(MakeToolFiles(dir.path(), Recipe("failures-damaged")));
  Bytes bytes = kavtest::ReadFileBytes(dir / "t.zip");
  for (size_t i = 100; i < 2000; ++i) bytes[i] ^= 0x55;
  WriteBytes(dir / "t.zip", bytes);
  MemoryWriter writer;
  std::vector<Entry> entries;
  ForeignReport report;
  std::string error;
  EXPECT_TRUE(ReadForeign(dir / "t.zip", writer, &entries, &report, &error, nullptr, "")) << error;
  EXPECT_EQ(report.lost, std::vector<std::string>{"a.txt"});
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].rfind("a.txt: ", 0), 0u) << report.failures[0];
  EXPECT_TRUE(writer.files.empty());
  EXPECT_EQ(writer.aborted.size(), 1u);
}

}  // namespace
}  // namespace mkav
