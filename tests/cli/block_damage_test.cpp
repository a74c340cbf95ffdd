// Damage in one block of an archive of several streams: d and t go on past
// it, every file outside the damaged block's reach comes out exactly, and
// the files in it are named as lost. Runs against mkav, and against mkav.exe
// under wine when KAV_MKAV_EXE names it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/container/archive_reader.h"
#include "core/container/crypt.h"
#include "core/container/memory_archive.h"
#include "core/filters/filter_stream.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/archive_builder.h"
#include "tests/support/deflate_fixture.h"
#include "tests/support/samples.h"

namespace kavtest {
namespace fs = std::filesystem;
namespace {

std::string Piece(const Bytes& bytes, std::size_t from, std::size_t n) {
  from = std::min(from, bytes.size());
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                     bytes.begin() + static_cast<std::ptrdiff_t>(std::min(from + n, bytes.size())));
}

// The lines of a message, each without the carriage return Windows ends it
// with.
std::vector<std::string> MessageLines(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return lines;
}

// The last line of a message, empty when there is none.
std::string LastLine(const std::string& text) {
  const std::vector<std::string> lines = MessageLines(text);
  return lines.empty() ? std::string() : lines.back();
}

// The entries a damaged block k takes with it: the stream members holding
// any of its bytes (with a streaming filter, every later member too, and
// those ending up to `held` bytes before it, which the filter may hold back),
// their duplicates, and the rebuilt files made from any of these.
std::set<mkav::u32> Reach(const mkav::ArchiveInfo& info, std::size_t k, mkav::u64 held) {
  const mkav::BlockReport& block = info.blocks[k];
  const mkav::StreamReport& stream = info.streams[block.stream];
  const bool streaming = mkav::IsStreamingFilter(stream.filter);
  std::set<mkav::u32> lost;
  mkav::u64 start = 0;
  for (std::size_t m = 0; m < stream.members.size(); ++m) {
    const mkav::u32 id = stream.members[m];
    const mkav::u64 end = start + (stream.filtered_sizes.empty() ? info.entries[id].size
                                                                   : stream.filtered_sizes[m]);
    const bool meets = start < block.offset + block.size && end > block.offset;
    if (meets || (streaming && end + held > block.offset)) lost.insert(id);
    start = end;
  }
  for (bool grew = true; grew;) {
    const std::size_t before = lost.size();
    for (mkav::u32 i = 0; i < info.entries.size(); ++i) {
      if (lost.count(info.entries[i].duplicate_of) > 0) lost.insert(i);
    }
    for (const mkav::Recipe& r : info.recipes) {
      bool from_lost = lost.count(r.base) > 0;
      for (const mkav::RecipeSegment& s : r.segments) {
        if (!s.from_part) continue;
        from_lost = from_lost || (s.parts.empty() && lost.count(s.part) > 0);
        for (mkav::u32 p : s.parts) from_lost = from_lost || lost.count(p) > 0;
      }
      if (from_lost) lost.insert(r.entry);
    }
    grew = lost.size() != before;
  }
  return lost;
}

// Reach over several blocks.
std::set<mkav::u32> Reach(const mkav::ArchiveInfo& info, const std::set<std::size_t>& blocks,
                          mkav::u64 held) {
  std::set<mkav::u32> lost;
  for (std::size_t k : blocks) {
    const std::set<mkav::u32> more = Reach(info, k, held);
    lost.insert(more.begin(), more.end());
  }
  return lost;
}

// The advice after damage to an archive made without a recovery record.
constexpr char kMadeWithoutRecord[] =
    "  the archive is damaged and cannot be repaired: it was made without a recovery record (-rr)";
// The advice after damage that every block was decoded past, which leaves
// the files intact; the line before it says so.
constexpr char kFilesIntact[] = "  its files are intact";
constexpr char kIntactWithoutRecord[] =
    "  the archive cannot be repaired (no recovery record): copy its files out or make it anew to keep them "
    "safe";

// The advice of d or t in `err`: after damage that loses no block, that
// the files are intact and what keeps them safe; else that the archive
// cannot be repaired.
void ExpectAdvice(const std::string& err, bool intact) {
  EXPECT_EQ(LastLine(err), intact ? kIntactWithoutRecord : kMadeWithoutRecord) << err;
  // A line of its own, whichever line ending the system writes.
  std::istringstream lines(err);
  bool told = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    told = told || line == kFilesIntact;
  }
  EXPECT_EQ(told, intact) << err;
}

class BlockDamageTest : public CliTest {
 protected:
  // Text and source over several blocks, three executables under the x64
  // filter over two, two gzip files rebuilt from their parts, a duplicate,
  // a link, an empty file and an empty folder.
  void MakeTree() {
    const fs::path root = dir() / "tree";
    fs::create_directories(root / "src");
    fs::create_directories(root / "bin");
    fs::create_directories(root / "gz");
    fs::create_directories(root / "void");
    const Bytes& source = SampleSource();
    for (int i = 0; i < 10; ++i) {
      WriteFile(root / "src" / ("part" + std::to_string(i) + ".cpp"),
                Piece(source, static_cast<std::size_t>(i) * 260000, 60000 + 40000 * i));
    }
    WriteFile(root / "licence.txt", Piece(SampleText(), 0, 200000));
    WriteFile(root / "copy.txt", Piece(SampleText(), 0, 200000));
    for (int i = 0; i < 3; ++i) {
      WriteFile(root / "bin" / ("tool" + std::to_string(i)), Piece(SampleElf(), 0, 300000 + 150000 * i));
    }
    for (int i = 0; i < 2; ++i) {
      const std::string text = Piece(SampleText(), 50000 * static_cast<std::size_t>(i), 120000);
      const Bytes gz = GzipMember(Bytes(text.begin(), text.end()), "t" + std::to_string(i));
      WriteFile(root / "gz" / ("t" + std::to_string(i) + ".gz"), std::string(gz.begin(), gz.end()));
    }
    WriteFile(root / "empty", "");
    fs::create_symlink("licence.txt", root / "readme");
  }

  // Compresses the tree at -fast -B1 into `name`, sealed when a password
  // is given; `bytes` gets the archive's file and `info` its listing.
  void Compress(const std::string& name, const std::string& password, std::string* bytes,
                mkav::ArchiveInfo* info) {
    std::vector<std::string> args = {"c", "-fast", "-B1"};
    if (!password.empty()) args.push_back("-p" + password);
    args.insert(args.end(), {"tree", name});
    const Outcome c = Mkav(args);
    ASSERT_EQ(c.code, 0) << c.err;
    *bytes = ReadFile(dir() / name);
    mkav::MemoryArchive file(Bytes(bytes->begin(), bytes->end()));
    std::string error;
    if (password.empty()) {
      ASSERT_TRUE(mkav::List(file, info, &error)) << error;
      return;
    }
    mkav::DecryptingSource plain(file);
    ASSERT_TRUE(plain.Open(password, &error)) << error;
    ASSERT_TRUE(mkav::List(plain, info, &error)) << error;
  }

  // The tree with 2 MiB of noise beside it, sealed with the password
  // "Secret1" into s.kav: several chunks, the noise's blocks over some.
  void CompressSealedTree(std::string* sealed, mkav::ArchiveInfo* info) {
    MakeTree();
    const Bytes noise = SampleRandom(2 << 20, 31);
    WriteFile(dir() / "tree" / "noise.bin", std::string(noise.begin(), noise.end()));
    Compress("s.kav", "Secret1", sealed, info);
  }

  // d of `bytes`, the sealed tree of `info` damaged, as damaged.kav into a
  // folder named after `what`: code 3, every file written but those of
  // `blocks`, which are named as lost (CheckWritten).
  Outcome ExtractSealed(const std::string& bytes, const std::string& what,
                        const mkav::ArchiveInfo& info, const std::set<std::size_t>& blocks) {
    WriteFile(dir() / "damaged.kav", bytes);
    const fs::path out = dir() / ("out " + what);
    const Outcome d = Mkav({"d", "-pSecret1", "damaged.kav", out.filename().string()});
    EXPECT_EQ(d.code, 3) << d.err;
    const std::set<std::string> missing =
        CheckWritten(d, out, info, Reach(info, blocks, 0), Reach(info, blocks, 16));
    EXPECT_EQ(missing.empty(), blocks.empty());
    return d;
  }

  // What d wrote into `out` from a damaged archive of the tree listed in
  // `info`: every file it wrote is the original and none of `must`; every
  // file it left out is one of `may` and is named as lost in `d`'s message;
  // the link, the empty file and the empty folder are made, and no staged
  // file stays behind. Returns the names of the files left out.
  std::set<std::string> CheckWritten(const Outcome& d, const fs::path& out, const mkav::ArchiveInfo& info,
                                     const std::set<mkav::u32>& must, const std::set<mkav::u32>& may) {
    std::set<std::string> named;
    for (const std::string& line : MessageLines(d.err)) {
      if (line.rfind("  lost ", 0) == 0) named.insert(line.substr(7));
    }
    std::set<std::string> missing;
    for (mkav::u32 id = 0; id < info.entries.size(); ++id) {
      const mkav::Entry& e = info.entries[id];
      if (e.part || e.is_dir || !e.link.empty()) continue;
      const fs::path path = out / e.name;
      if (!fs::exists(path)) {
        missing.insert(e.name);
        EXPECT_GT(may.count(id), 0u) << e.name << " lies outside the damage's reach";
        continue;
      }
      EXPECT_EQ(must.count(id), 0u) << e.name << " was written from damaged bytes";
      EXPECT_TRUE(ReadFile(path) == ReadFile(dir() / e.name)) << e.name << " differs";
    }
    EXPECT_EQ(named, missing) << "each lost file is named, and only those";
    EXPECT_TRUE(fs::exists(out / "tree" / "empty"));
    EXPECT_TRUE(fs::is_directory(out / "tree" / "void"));
    if (!UnderWine()) {
      EXPECT_TRUE(fs::is_symlink(out / "tree" / "readme"));
    }
    for (const auto& item : fs::directory_iterator(out)) {
      EXPECT_EQ(item.path().filename().string().rfind(".mkav-extract-", 0), std::string::npos)
          << "a staged file stays behind";
    }
    return missing;
  }
};

// 64 bytes in the middle of block k's payload changed.
std::string Damage(std::string archive, const mkav::BlockReport& block) {
  const mkav::u64 at = block.file_offset + block.stored / 2;
  for (mkav::u64 i = at; i < std::min(at + 64, block.file_offset + block.stored); ++i) {
    archive[i] = static_cast<char>(archive[i] ^ 0xA5);
  }
  return archive;
}

// Every block of the archive damaged in turn: d writes every file outside
// that block's reach exactly, names each file it lost, makes the link and
// the empty file, leaves no staged file and ends with code 3. t goes on
// through every block and names each damaged one.
TEST_F(BlockDamageTest, DamageInOneBlockLosesOnlyTheFilesInIt) {
  MakeTree();
  std::string sound;
  mkav::ArchiveInfo info;
  ASSERT_NO_FATAL_FAILURE(Compress("d.kav", "", &sound, &info));
  ASSERT_GE(info.streams.size(), 3u);
  ASSERT_TRUE(std::any_of(info.streams.begin(), info.streams.end(), [](const mkav::StreamReport& s) {
    return mkav::IsStreamingFilter(s.filter);
  })) << "the executables' stream";
  ASSERT_FALSE(info.recipes.empty()) << "the rebuilt gzip files";
  ASSERT_GE(info.blocks.size(), 5u);
  for (std::size_t k = 0; k < info.blocks.size(); ++k) {
    SCOPED_TRACE("block " + std::to_string(k));
    WriteFile(dir() / "damaged.kav", Damage(sound, info.blocks[k]));
    const fs::path out = dir() / ("out" + std::to_string(k));
    const Outcome d = Mkav({"d", "damaged.kav", out.filename().string()});
    EXPECT_EQ(d.code, 3) << d.err;
    const std::vector<std::string> said = MessageLines(d.err);
    const std::string failed = "damaged.kav: block " + std::to_string(k) + " (";
    EXPECT_EQ(std::count_if(said.begin(), said.end(),
                            [&](const std::string& l) { return l.rfind("damaged.kav: block ", 0) == 0; }),
              1)
        << d.err;
    EXPECT_TRUE(std::any_of(said.begin(), said.end(),
                            [&](const std::string& l) { return l.rfind(failed, 0) == 0; }))
        << d.err;
    EXPECT_FALSE(CheckWritten(d, out, info, Reach(info, k, 0), Reach(info, k, 16)).empty());
  }
  const std::size_t last = info.blocks.size() - 1;
  WriteFile(dir() / "damaged.kav", Damage(Damage(sound, info.blocks[0]), info.blocks[last]));
  const Outcome t = Mkav({"t", "damaged.kav"});
  EXPECT_EQ(t.code, 3) << t.err;
  const std::vector<std::string> said = MessageLines(t.err);
  ASSERT_GE(said.size(), 2u) << t.err;
  EXPECT_EQ(said[0].rfind("damaged.kav: block 0 (", 0), 0u) << t.err;
  EXPECT_EQ(said[1].rfind("damaged.kav: block " + std::to_string(last) + " (", 0), 0u) << t.err;
}

// An archive cut short is read as far as it goes: the blocks wholly before
// the cut are written, and those from the one it falls in on are lost and
// named; a cut in the index at the end loses nothing, and is told.
TEST_F(BlockDamageTest, ACutArchiveGivesTheFilesBeforeTheCut) {
  MakeTree();
  std::string sound;
  mkav::ArchiveInfo info;
  ASSERT_NO_FATAL_FAILURE(Compress("d.kav", "", &sound, &info));
  const std::size_t blocks = info.blocks.size();
  ASSERT_GE(blocks, 3u);
  for (std::size_t k : {std::size_t{0}, blocks / 2, blocks - 1, blocks}) {
    SCOPED_TRACE(k < blocks ? "cut in block " + std::to_string(k) : std::string("cut in the index"));
    const mkav::BlockReport* in = k < blocks ? &info.blocks[k] : nullptr;
    const std::size_t cut = in ? in->file_offset + in->stored / 2 : sound.size() - 20;
    WriteFile(dir() / "cut.kav", sound.substr(0, cut));
    const fs::path out = dir() / ("out" + std::to_string(k));
    const Outcome d = Mkav({"d", "cut.kav", out.filename().string()});
    EXPECT_EQ(d.code, 3) << d.err;
    std::set<std::size_t> gone;
    for (std::size_t b = k; b < blocks; ++b) gone.insert(b);
    const std::set<std::string> missing =
        CheckWritten(d, out, info, Reach(info, gone, 0), Reach(info, gone, 16));
    EXPECT_EQ(missing.empty(), k == blocks);
    if (k < blocks) {
      const std::vector<std::string> said = MessageLines(d.err);
      EXPECT_NE(std::find(said.begin(), said.end(), "cut.kav: " + mkav::BlocksNotFound(k)), said.end())
          << d.err;
    }
  }
}

// Damage in one chunk of a sealed archive of several chunks: every chunk
// that passes its check is read, so d writes every file whose blocks lie
// outside the damaged chunk, whether that chunk holds the front tables,
// blocks only, or the end with the index (then the records of the blocks
// that reach into it are lost with them); a damaged front header or header
// copy loses nothing. d and t end with code 3 either way, and so does l
// when a chunk failed, all with the same advice.
TEST_F(BlockDamageTest, DamageInOneChunkOfASealedArchiveLosesOnlyItsBlocks) {
  std::string sealed;
  mkav::ArchiveInfo info;
  ASSERT_NO_FATAL_FAILURE(CompressSealedTree(&sealed, &info));
  // The header, chunks of 1 MiB and 20 bytes more, the header's copy.
  constexpr mkav::u64 kChunk = 1 << 20;
  const mkav::u64 stored = sealed.size() - 37 - 46;
  const mkav::u64 chunks = stored / (kChunk + 20) + 1;
  const mkav::u64 size = (chunks - 1) * kChunk + stored % (kChunk + 20) - 20;
  ASSERT_GE(chunks, 3u);
  struct Row {
    std::string what;
    mkav::u64 at;                 // the byte changed in the sealed file
    std::set<std::size_t> blocks;  // the blocks it takes with it
  };
  std::vector<Row> rows = {{"front header", 20, {}}, {"header copy", sealed.size() - 46 + 20, {}}};
  for (mkav::u64 k = 0; k < chunks; ++k) {
    const mkav::u64 begin = k * kChunk, end = std::min(size, begin + kChunk);
    Row row{"chunk " + std::to_string(k), 37 + k * (kChunk + 20) + 4 + (end - begin) / 2, {}};
    for (std::size_t b = 0; b < info.blocks.size(); ++b) {
      const mkav::BlockReport& block = info.blocks[b];
      if (block.file_offset < end && block.file_offset + block.stored > begin) row.blocks.insert(b);
    }
    rows.push_back(row);
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string damaged = sealed;
    damaged[row.at] = static_cast<char>(damaged[row.at] ^ 0x5A);
    const Outcome d = ExtractSealed(damaged, row.what, info, row.blocks);
    // Whichever chunk failed, the advice is the same; a header lost
    // loses no file.
    ExpectAdvice(d.err, row.blocks.empty());
    const Outcome t = Mkav({"t", "-pSecret1", "damaged.kav"});
    EXPECT_EQ(t.code, 3) << t.err;
    ExpectAdvice(t.err, row.blocks.empty());
    // Every chunk holds a block's record or first bytes, which l reads: l
    // tells the failure, however it found the tables.
    if (row.what.rfind("chunk", 0) == 0) {
      const Outcome l = Mkav({"l", "-pSecret1", "damaged.kav"});
      EXPECT_EQ(l.code, 3) << l.err;
      const std::vector<std::string> said = MessageLines(l.err);
      EXPECT_NE(std::find(said.begin(), said.end(), "damaged.kav: " + std::string(mkav::kChunkFailedError)),
                said.end())
          << l.err;
      EXPECT_EQ(LastLine(l.err), kMadeWithoutRecord) << l.err;
    }
  }
}

// A sealed archive cut where a chunk begins, or up to 19 bytes after, is
// read as any other cut: every chunk before it is read, each file whose
// blocks lie wholly before the cut is written and every other is named as
// lost, code 3. Such a cut once gave "a damaged archive (cut short)" and no
// file. A header copy zeroed whole once lost the last chunk; now nothing
// is lost and the copy is told.
TEST_F(BlockDamageTest, ASealedArchiveCutWhereAChunkBeginsGivesTheFilesBeforeIt) {
  std::string sealed;
  mkav::ArchiveInfo info;
  ASSERT_NO_FATAL_FAILURE(CompressSealedTree(&sealed, &info));
  constexpr mkav::u64 kChunk = 1 << 20;
  const mkav::u64 chunks = (sealed.size() - 37 - 46) / (kChunk + 20) + 1;
  ASSERT_GE(chunks, 3u);
  struct Row {
    std::string what;
    std::string bytes;
    std::set<std::size_t> blocks;  // the blocks lost with what is cut off
    std::string said;              // a line of d that tells the damage, or ""
  };
  std::vector<Row> rows;
  for (mkav::u64 k = 1; k < chunks; ++k) {
    std::set<std::size_t> gone;
    for (std::size_t b = 0; b < info.blocks.size(); ++b) {
      if (info.blocks[b].file_offset + info.blocks[b].stored > k * kChunk) gone.insert(b);
    }
    for (const mkav::u64 r : {0, 19}) {
      rows.push_back({"cut at chunk " + std::to_string(k) + " + " + std::to_string(r),
                      sealed.substr(0, 37 + k * (kChunk + 20) + r), gone, ""});
    }
  }
  std::string zeroed = sealed;
  std::fill(zeroed.end() - 46, zeroed.end(), '\0');
  rows.push_back({"its header copy zeroed", zeroed, {},
                  "damaged.kav: the copy of the archive's encryption header at its end is damaged"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Outcome d = ExtractSealed(row.bytes, row.what, info, row.blocks);
    if (!row.said.empty()) {
      const std::vector<std::string> said = MessageLines(d.err);
      EXPECT_NE(std::find(said.begin(), said.end(), row.said), said.end()) << d.err;
    }
  }
}

// A sealed archive of exactly 1 MiB ends with an empty chunk; without it
// every file is still read, and d and t tell the chunk missing with the
// code of damage. Once they said "a damaged archive (cut short)" and read
// nothing.
TEST_F(BlockDamageTest, ASealedArchiveOfOneMiBWithoutItsEmptyLastChunkIsRead) {
  constexpr mkav::u64 kChunk = 1 << 20;
  // One stored file, grown until the archive is exactly 1 MiB.
  Bytes data = SampleRandom(kChunk - 4096, 41);
  Bytes archive;
  for (int round = 0; round < 8; ++round) {
    archive = BuildArchive(SimpleArchive({{"one.bin", data}})).bytes;
    if (archive.size() == kChunk) break;
    data = SampleRandom(data.size() + kChunk - archive.size(), 41);
  }
  ASSERT_EQ(archive.size(), kChunk);
  mkav::MemoryArchive file;
  mkav::EncryptingSink sink(file, "Secret1", 1000);
  ASSERT_TRUE(sink.ok() && sink.Write(archive.data(), archive.size()) && sink.Finish());
  Bytes bytes = file.bytes();
  ASSERT_EQ(bytes.size(), 37 + (kChunk + 20) + 20 + 46);
  bytes.erase(bytes.begin() + 37 + kChunk + 20, bytes.begin() + 37 + kChunk + 40);
  WriteFile(dir() / "damaged.kav", std::string(bytes.begin(), bytes.end()));
  const std::string said = "damaged.kav: " + std::string(mkav::kLastChunkMissing);
  const Outcome d = Mkav({"d", "-pSecret1", "damaged.kav", "out"});
  EXPECT_EQ(d.code, 3) << d.err;
  EXPECT_EQ(ReadFile(dir() / "out" / "one.bin"), std::string(data.begin(), data.end()));
  const std::vector<std::string> d_said = MessageLines(d.err);
  EXPECT_NE(std::find(d_said.begin(), d_said.end(), said), d_said.end()) << d.err;
  const Outcome t = Mkav({"t", "-pSecret1", "damaged.kav"});
  EXPECT_EQ(t.code, 3) << t.err;
  const std::vector<std::string> t_said = MessageLines(t.err);
  EXPECT_NE(std::find(t_said.begin(), t_said.end(), said), t_said.end()) << t.err;
}

// A sealed archive of several chunks whose last chunk holds no block, only
// the end marker and the index: when that chunk fails, every block is still
// read, yet d, t and l name the chunk's failure with the code of damage. Cut
// inside its first chunk, it has lost its end with the header's copy, and
// is called cut short, not an archive of one chunk.
TEST_F(BlockDamageTest, AFailedChunkWithoutBlocksAndACutFirstChunkAreTold) {
  constexpr mkav::u64 kChunk = 1 << 20;
  // The noise is sized until its blocks end where the last chunk begins.
  std::size_t noise = 2 * kChunk + 1000;
  std::string sealed;
  mkav::ArchiveInfo info;
  for (int round = 0; round < 4; ++round) {
    const Bytes bytes = SampleRandom(noise, 37);
    fs::create_directories(dir() / "tree");
    WriteFile(dir() / "tree" / "noise.bin", std::string(bytes.begin(), bytes.end()));
    ASSERT_NO_FATAL_FAILURE(Compress("s.kav", "Secret1", &sealed, &info));
    const mkav::BlockReport& last = info.blocks.back();
    const mkav::u64 end = last.file_offset + last.stored;
    const mkav::u64 over = end % kChunk;
    if (over == 0) break;
    noise = over < kChunk / 2 ? noise - over : noise + (kChunk - over);
  }
  const mkav::BlockReport& last = info.blocks.back();
  ASSERT_EQ((last.file_offset + last.stored) % kChunk, 0u) << "the blocks end where a chunk begins";
  std::string last_chunk = sealed;
  last_chunk[sealed.size() - 46 - 30] ^= 0x5A;
  const struct {
    const char* what;
    std::string bytes;
    std::string said;  // how a line that tells the damage ends
    bool files;        // d writes the file
  } cases[] = {
      {"last chunk", last_chunk, mkav::kChunkFailedError, true},
      {"cut inside the first chunk", sealed.substr(0, 37 + kChunk / 2), mkav::kCutShortError, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    WriteFile(dir() / "damaged.kav", k.bytes);
    const fs::path out = dir() / ("out " + std::string(k.what));
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"d", "-pSecret1", "damaged.kav", out.filename().string()},
          std::vector<std::string>{"t", "-pSecret1", "damaged.kav"},
          std::vector<std::string>{"l", "-pSecret1", "damaged.kav"}}) {
      SCOPED_TRACE(command[0]);
      const Outcome o = Mkav(command);
      EXPECT_EQ(o.code, 3) << o.err;
      const std::vector<std::string> said = MessageLines(o.err);
      EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& line) {
        return line.rfind("damaged.kav: ", 0) == 0 && line.size() >= k.said.size() &&
               line.compare(line.size() - k.said.size(), k.said.size(), k.said) == 0;
      })) << o.err;
      // A listing decodes no file; d and t decode them all past a chunk
      // that holds no block.
      ExpectAdvice(o.err, k.files && command[0] != "l");
    }
    EXPECT_EQ(fs::exists(out / "tree" / "noise.bin") && ReadFile(out / "tree" / "noise.bin") ==
                                                          ReadFile(dir() / "tree" / "noise.bin"),
              k.files);
  }
}

}  // namespace
}  // namespace kavtest
