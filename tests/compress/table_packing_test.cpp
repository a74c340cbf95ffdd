#include "core/compress/table_packing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "core/codec/codec.h"
#include "core/codec/codec_tables.h"
#include "core/codec/codec_zstd.h"
#include "core/common/crc32c.h"
#include "core/common/leb128.h"
#include "core/compress/compress.h"
#include "core/container/archive_format.h"
#include "core/container/archive_reader.h"
#include "core/container/decompress.h"
#include "core/container/memory_archive.h"
#include "tests/codec/tables_fixture.h"
#include "tests/support/files_reader.h"
#include "tests/support/host.h"
#include "tests/support/memory_writer.h"
#include "tests/support/samples.h"
#include "tests/support/scoped_env.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;

// Sets MKAV_PLAIN_TABLES for one scope (empty where the system keeps empty
// values).
class PlainTables {
 public:
  PlainTables() : env_("MKAV_PLAIN_TABLES", kavtest::PresentValue()) {}

 private:
  kavtest::ScopedEnv env_;
};

u64 ReadLeb(const Bytes& b, u64* pos) {
  u64 v = 0;
  EXPECT_TRUE(GetLeb128(b.data(), b.size(), pos, &v));
  return v;
}

u64 Le(const Bytes& b, u64 at, int n) {
  u64 v = 0;
  for (int i = 0; i < n; ++i) v |= u64{b[at + i]} << (8 * i);
  return v;
}

void PutLe(Bytes& out, u64 v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}

TEST(PackFront, EmptyTablesStayPlain) {
  Bytes image = WriteTables({}, {}, {}, 1);
  const Bytes before = image;
  Bytes front;
  bool starved = true;
  EXPECT_FALSE(PackFront(image, &front, u64{1} << 30, &starved));
  EXPECT_EQ(image, before);
  EXPECT_FALSE(starved) << "plain since packing gains nothing, not for want of memory";
}

TEST(PackFront, PackedLayoutAndTheImageItLeaves) {
  const kavtest::TablesFixture t = kavtest::MakeTablesFixture(30, 20);
  Bytes image = WriteTables(t.entries, t.recipes, t.streams, 2);
  const Bytes plain = image;
  Bytes front;
  ASSERT_TRUE(PackFront(image, &front));
  EXPECT_EQ(Bytes(front.begin(), front.begin() + 7), (Bytes{'M', 'K', 'A', 'V', 1, 2, 2}));
  const u8 codec = front[7];
  EXPECT_EQ(codec, kCodecTables);
  u64 pos = 8;
  const u64 n = ReadLeb(front, &pos);
  const u64 packed = ReadLeb(front, &pos);
  EXPECT_EQ(n, plain.size() - 11);
  ASSERT_EQ(pos + packed + 4, front.size());
  const u32 crc = Crc32c(front.data(), front.size() - 4);
  EXPECT_EQ(Bytes(front.end() - 4, front.end()),
            (Bytes{u8(crc), u8(crc >> 8), u8(crc >> 16), u8(crc >> 24)}));
  Bytes tables(n);
  ASSERT_TRUE(DecoderFor(codec)->Decode(front.data() + pos, packed, tables.data(), n, nullptr));
  EXPECT_EQ(tables, Bytes(plain.begin() + 7, plain.end() - 4));
  // The image keeps its tables, takes flags 2 and the packed front's CRC.
  EXPECT_EQ(image[5], 2);
  EXPECT_EQ(Bytes(image.begin() + 7, image.end() - 4), Bytes(plain.begin() + 7, plain.end() - 4));
  EXPECT_EQ(Bytes(image.end() - 4, image.end()), Bytes(front.end() - 4, front.end()));
}

TEST(PackFront, PlainTablesSwitch) {
  const kavtest::TablesFixture t = kavtest::MakeTablesFixture(30, 20);
  Bytes image = WriteTables(t.entries, t.recipes, t.streams, 2);
  const Bytes before = image;
  Bytes front;
  PlainTables plain;
  EXPECT_FALSE(PackFront(image, &front));
  EXPECT_EQ(image, before);
}

TEST(PackIndex, SmallestFormOrStored) {
  Bytes packed = {1, 2, 3};
  const Bytes noise = kavtest::SampleRandom(40, 3);
  EXPECT_EQ(PackIndex(noise, &packed), kCodecStore);
  EXPECT_TRUE(packed.empty());

  for (int folders : {5, 300}) {
    const Bytes body = kavtest::IndexBody(kavtest::MakeTablesFixture(folders, 20));
    const u8 codec = PackIndex(body, &packed);
    EXPECT_EQ(codec, kCodecTables) << folders;
    Bytes out(body.size());
    ASSERT_TRUE(DecoderFor(codec)->Decode(packed.data(), packed.size(), out.data(), out.size(),
                                          nullptr));
    EXPECT_EQ(out, body);
  }
  // Text the tables model cannot read still shrinks with "bsc-e2".
  const Bytes text(kavtest::SampleText().begin(), kavtest::SampleText().begin() + 20000);
  EXPECT_EQ(PackIndex(text, &packed), kCodecBsc);
}

TEST(PackIndex, PlainTablesLeavesOnlyTheBlockSorter) {
  const Bytes body = kavtest::IndexBody(kavtest::MakeTablesFixture(300, 20));
  PlainTables plain;
  Bytes packed;
  EXPECT_EQ(PackIndex(body, &packed), kCodecBsc);
}

// The plain image of the tables of `files` one-line files in folders of a
// thousand: tables of about 1.7 MB for 60,000.
Bytes ManyFilesImage(int files) {
  std::vector<Entry> entries(files);
  for (int i = 0; i < files; ++i) {
    entries[i].name = "in/d" + std::to_string(i / 1000) + "/file" + std::to_string(i) + ".txt";
    entries[i].size = 12 + i % 7;
    entries[i].mtime = 1700000000000000000 + i * 1000;
  }
  return WriteTables(entries, {}, {}, 0);
}

// Under a limit, packing holds the plain form, the tables codec's own and
// its trials within it: a limit that holds every trial packs as no limit
// does; one that holds the tables codec but not its larger trials packs
// with the rest; one that does not hold the tables codec packs with zstd at
// its fastest level, whose output is counted as it is written; one that
// holds none of that leaves the tables plain, and says it was for want of
// memory. Each packed form decodes to the tables, front and index alike.
TEST(PackFront, UnderALimitThePackingFitsOrTheTablesStayPlain) {
  const Bytes plain = ManyFilesImage(60000);
  const u64 n = plain.size() - 11;
  ASSERT_GT(n, u64{1} << 20) << "the tables codec's own room must pass the fast coder's";
  Bytes free_front;
  Bytes free_image = plain;
  ASSERT_TRUE(PackFront(free_image, &free_front));
  const u64 tables = plain.size() + tables::EncodeHeld(n);
  std::vector<u8> fastest;
  ASSERT_TRUE(ZstdEncodeWithin(plain.data() + 7, n, 1, n, &fastest));
  const u64 light = fastest.size();
  ASSERT_LT(2 * light, n) << "the fast coder's form must be well within the tables";
  const struct {
    u64 memory;
    std::optional<u8> codec;  // none: the front stays plain
  } cases[] = {
      {u64{1} << 30, kCodecTables},
      {tables + (u64{2} << 20), kCodecTables},
      {tables - 1, kCodecZstd},
      // zstd's output is counted as it is written (twice, as it grows), not
      // as large as the tables; the index's is a few bytes longer.
      {plain.size() + (u64{2} << 20) + 2 * light + 64, kCodecZstd},
      {plain.size() + (u64{2} << 20) + 2 * light - 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memory);
    Bytes image = plain;
    Bytes front;
    bool starved = !c.codec;
    ASSERT_EQ(PackFront(image, &front, c.memory, &starved), c.codec.has_value());
    EXPECT_EQ(starved, !c.codec);
    if (!c.codec) {
      EXPECT_EQ(image, plain);
      continue;
    }
    EXPECT_EQ(front[7], *c.codec);
    u64 pos = 8;
    const u64 raw = ReadLeb(front, &pos);
    const u64 packed = ReadLeb(front, &pos);
    ASSERT_EQ(raw, n);
    Bytes out(n);
    ASSERT_TRUE(DecoderFor(front[7])->Decode(front.data() + pos, packed, out.data(), n, nullptr));
    EXPECT_EQ(out, Bytes(plain.begin() + 7, plain.end() - 4));
    if (c.memory == u64{1} << 30) EXPECT_EQ(front, free_front) << "as without a limit";

    Bytes body = plain;
    body.push_back(0);  // no blocks
    Bytes index;
    const u8 codec = PackIndex(body, &index, c.memory);
    EXPECT_EQ(codec, *c.codec);
    Bytes back(body.size());
    ASSERT_TRUE(DecoderFor(codec)->Decode(index.data(), index.size(), back.data(), back.size(),
                                          nullptr));
    EXPECT_EQ(back, body);
  }
  Bytes body = plain;
  body.push_back(0);
  Bytes index;
  bool starved = false;
  EXPECT_EQ(PackIndex(body, &index, body.size() + n, &starved), kCodecStore);
  EXPECT_TRUE(index.empty());
  EXPECT_TRUE(starved);
}

// An archive with packed tables and a packed index, one stored block per
// stream, laid out as the writer lays it out.
struct Built {
  Bytes bytes;
  u64 front_size = 0;
  u64 index_offset = 0;
  u8 index_codec = 0;
};

Built BuildArchive(const kavtest::TablesFixture& t) {
  Built b;
  Bytes image = WriteTables(t.entries, t.recipes, t.streams, 1);
  if (!PackFront(image, &b.bytes)) b.bytes = image;
  b.front_size = b.bytes.size();
  Bytes blocks;
  for (std::size_t s = 0; s < t.streams.size(); ++s) {
    const Bytes raw(t.streams[s].size, static_cast<u8>(s));
    const u32 crc = Crc32c(raw.data(), raw.size());
    b.bytes.push_back(kCodecStore);
    PutLeb128(b.bytes, s);
    PutLeb128(b.bytes, raw.size());
    PutLeb128(b.bytes, raw.size());
    PutLe(b.bytes, crc, 4);
    blocks.push_back(kCodecStore);
    PutLeb128(blocks, s);
    PutLeb128(blocks, raw.size());
    PutLeb128(blocks, raw.size());
    PutLe(blocks, crc, 4);
    PutLeb128(blocks, b.bytes.size());
    b.bytes.insert(b.bytes.end(), raw.begin(), raw.end());
  }
  b.bytes.push_back(kEndMarker);
  b.index_offset = b.bytes.size();
  Bytes body = image;
  PutLeb128(body, t.streams.size());
  body.insert(body.end(), blocks.begin(), blocks.end());
  Bytes packed;
  b.index_codec = PackIndex(body, &packed);
  Bytes record = {b.index_codec};
  PutLeb128(record, body.size());
  const Bytes& payload = b.index_codec == kCodecStore ? body : packed;
  record.insert(record.end(), payload.begin(), payload.end());
  b.bytes.insert(b.bytes.end(), record.begin(), record.end());
  PutLe(b.bytes, b.index_offset, 8);
  PutLe(b.bytes, Crc32c(record.data(), record.size()), 4);
  b.bytes.insert(b.bytes.end(), {'M', 'K', 'A', 'T'});
  return b;
}

void ExpectTables(const Parsed& p, const kavtest::TablesFixture& t) {
  ASSERT_EQ(p.entries.size(), t.entries.size());
  for (std::size_t i = 0; i < t.entries.size(); ++i) {
    EXPECT_EQ(p.entries[i].name, t.entries[i].name);
    EXPECT_EQ(p.entries[i].size, t.entries[i].size);
    EXPECT_EQ(p.entries[i].mtime, t.entries[i].mtime);
  }
  EXPECT_EQ(p.recipes.size(), t.recipes.size());
  EXPECT_EQ(p.streams.size(), t.streams.size());
  EXPECT_EQ(p.blocks.size(), t.streams.size());
}

TEST(TablePacking, PackedArchivesReadFromTheFrontAndFromTheCopy) {
  const kavtest::TablesFixture t = kavtest::MakeTablesFixture(10, 10);
  const Built b = BuildArchive(t);
  ASSERT_EQ(b.bytes[5], kPackedTablesFlag);
  ASSERT_EQ(b.bytes[7], kCodecTables);
  ASSERT_EQ(b.index_codec, kCodecTables);
  MemoryArchive source(b.bytes);
  std::string error;
  Parsed front, copy;
  ASSERT_TRUE(ParseFront(source, &front, &error)) << error;
  ExpectTables(front, t);
  ASSERT_TRUE(ParseCopy(source, &copy, &error)) << error;
  ExpectTables(copy, t);
}

// The tables of `files` empty files in one folder `depth` levels down, each
// folder's name `length` bytes, the files named `stem` and their number.
kavtest::TablesFixture NameShape(int depth, int length, int files, const std::string& stem) {
  kavtest::TablesFixture t;
  std::string folder;
  for (int level = 0; level < depth; ++level) {
    folder += std::string(length, static_cast<char>('a' + level % 26)) + "/";
  }
  for (int i = 0; i < files; ++i) {
    Entry e;
    e.name = folder + stem + std::to_string(i);
    e.mtime = i64{1700000000000000000};
    t.entries.push_back(std::move(e));
  }
  return t;
}

// Names packed small, past what the reader takes of packed tables (a raw
// length of (packed + 1024) KiB), are packed less small, within it, and an
// archive with a million entries in fewer bytes keeps its front: every
// shape reads back from the front and from the copy at the end.
TEST(TablePacking, EveryNameShapeReadsBackFromTheFront) {
  const struct {
    const char* shape;
    kavtest::TablesFixture tables;
  } cases[] = {
      {"deep", NameShape(8, 100, 5000, "f")},
      {"long", NameShape(4, 250, 5000, "file-")},
      {"repetitive", NameShape(1, 4, 3000, std::string(1000, 'r'))},
      {"a million names", NameShape(2, 3, 1000000, "")},
      {"one name", NameShape(1, 250, 1, "f")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    const Built b = BuildArchive(c.tables);
    if (b.bytes[5] == kPackedTablesFlag) {
      u64 pos = 8;
      const u64 raw = ReadLeb(b.bytes, &pos);
      EXPECT_TRUE(PackedWithinBound(raw, ReadLeb(b.bytes, &pos)));
    }
    const u64 index_length = b.bytes.size() - kTrailerSize - b.index_offset;
    u64 pos = b.index_offset + 1;
    EXPECT_TRUE(PackedWithinBound(ReadLeb(b.bytes, &pos), index_length));
    MemoryArchive source(b.bytes);
    std::string error;
    Parsed front, copy;
    ASSERT_TRUE(ParseFront(source, &front, &error)) << error;
    ExpectTables(front, c.tables);
    ASSERT_TRUE(ParseCopy(source, &copy, &error)) << error;
    ExpectTables(copy, c.tables);
  }
}

// Damage anywhere in the packed front or the packed index gives the other
// copy or a clean message, never a crash.
TEST(TablePacking, CorruptionSweep) {
  const kavtest::TablesFixture t = kavtest::MakeTablesFixture(3, 6);
  const Built b = BuildArchive(t);
  ASSERT_EQ(b.bytes[5], kPackedTablesFlag);
  ASSERT_EQ(b.index_codec, kCodecTables);
  std::vector<u64> positions;
  for (u64 i = 0; i < b.front_size; ++i) positions.push_back(i);
  for (u64 i = b.index_offset; i < b.bytes.size(); ++i) positions.push_back(i);
  for (u64 i : positions) {
    for (u8 flip : {0x01, 0xFF}) {
      Bytes bad = b.bytes;
      bad[i] ^= flip;
      MemoryArchive source(bad);
      Parsed parsed;
      std::string error;
      if (Parse(source, &parsed, &error)) {
        ExpectTables(parsed, t);
      } else {
        EXPECT_FALSE(error.empty()) << i;
      }
    }
  }
}

// A compression of many small files in folders: the front and the index
// come out packed by the tables codec, and the archive extracts exactly.
// With MKAV_PLAIN_TABLES the front stays plain and the index is not offered
// to the tables codec.
TEST(TablePacking, CompressionPacksItsTables) {
  std::vector<Entry> entries;
  std::vector<Bytes> files;
  for (int d = 0; d < 30; ++d) {
    for (int f = 0; f < 20; ++f) {
      Entry e;
      e.name = "project/module" + std::to_string(d) + "/part" + std::to_string(f) + ".txt";
      e.mtime = (1700000000 + d * 60 + f) * i64{1000000000};
      e.permissions = 0644;
      Bytes data = kavtest::SampleRandom(50 + (d * 37 + f * 11) % 300, d * 100 + f);
      for (u8& b : data) b = 'a' + b % 4;
      e.size = data.size();
      entries.push_back(e);
      files.push_back(std::move(data));
    }
  }
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain tables" : "packed tables");
    std::optional<PlainTables> plain_tables;
    if (plain) plain_tables.emplace();
    kavtest::FilesReader reader(files);
    MemoryArchive sink;
    Settings settings;
    settings.codec = "zstd-9";
    settings.threads = 2;
    std::vector<Entry> list = entries;
    ArchiveInfo info;
    std::string error;
    ASSERT_TRUE(Compress(list, reader, settings, sink, &info, &error)) << error;
    const Bytes& a = sink.bytes();
    const u64 index = Le(a, a.size() - kTrailerSize, 8);
    if (plain) {
      EXPECT_EQ(a[5], 0);
      EXPECT_NE(a[index], kCodecTables);
    } else {
      EXPECT_EQ(a[5], kPackedTablesFlag);
      EXPECT_EQ(a[7], kCodecTables);
      EXPECT_EQ(a[index], kCodecTables);
    }

    MemoryArchive source(a);
    kavtest::MemoryWriter writer;
    ASSERT_TRUE(Decompress(source, 2, writer, nullptr, &error, nullptr, nullptr, 0)) << error;
    ASSERT_EQ(writer.files.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(writer.files[entries[i].name], files[i]) << entries[i].name;
    }
    Parsed copy;
    ASSERT_TRUE(ParseCopy(source, &copy, &error)) << error;
    EXPECT_EQ(copy.entries.size(), entries.size());
  }
}

// With the address space nearly used up, allocations and thread starts fail
// inside the coders: packing gives the plain forms, and no exception or
// crash ends the process. (The sanitizers reserve address space of their
// own, so the limit cannot be set under them.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__has_feature)
#define KAV_CAN_LIMIT_MEMORY 1
#elif defined(__has_feature)
#if !__has_feature(address_sanitizer)
#define KAV_CAN_LIMIT_MEMORY 1
#endif
#endif
#ifdef KAV_CAN_LIMIT_MEMORY
TEST(TablePackingDeathTest, ExhaustedMemoryNeverEndsTheProcess) {
  if (!kavtest::AddressSpaceLimits()) GTEST_SKIP() << "no address-space limit on this system";
  const kavtest::TablesFixture t = kavtest::MakeTablesFixture(300, 20);
  const Bytes body = kavtest::IndexBody(t);
  const Bytes plain = WriteTables(t.entries, t.recipes, t.streams, 1);
  EXPECT_EXIT(
      {
        bool sound = true;
        for (u64 headroom : {1, 4, 40}) {
          kavtest::LimitAddressSpace(headroom << 20);
          Bytes image = plain;
          Bytes front;
          Bytes packed;
          const bool front_packed = PackFront(image, &front);
          const u8 codec = PackIndex(body, &packed);
          // The plain image changes only along with a packed front.
          sound = sound && (front_packed ? image[5] == kPackedTablesFlag : image == plain) &&
                  (codec == kCodecStore) == packed.empty();
        }
        std::_Exit(sound ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif
#undef KAV_CAN_LIMIT_MEMORY

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
