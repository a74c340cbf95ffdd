/*
 * Tests the reading of an archive's tables through Parse, ParseFront, ParseCopy and List. The
 * tables stand twice in an archive: at the front, and again in the index at its end, which a
 * trailer of fixed size locates. The usual test has BuildArchive turn a plan into bytes, changes
 * some of them, and compares the tables or the exact message that comes back. Parse prefers the
 * front and falls back to the copy, so ParseFront and ParseCopy are called directly where one half
 * must answer alone. Offsets written by hand here rest on the format's layout and must change with
 * it.
 */
#include "core/container/archive_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "core/codec/codec.h"
#include "core/codec/codec_tables.h"
#include "core/common/crc32c.h"
#include "core/common/leb128.h"
#include "core/container/archive_format.h"
#include "core/container/memory_archive.h"
#include "core/container/tiers.h"
#include "tests/support/archive_builder.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::ArchivePlan;
using kavtest::BlockPlan;
using kavtest::BuiltArchive;
using kavtest::Bytes;

// A memory source that refuses every read overlapping [refuse_begin,
// refuse_end).
class RefusingSource : public ArchiveSource {
 public:
  explicit RefusingSource(Bytes bytes) : archive_(std::move(bytes)) {}
  u64 Size() const override { return archive_.Size(); }
  bool ReadAt(u64 offset, u8* buffer, u64 n) override {
    // Two half-open ranges overlap when each starts before the other ends. With both bounds at 0,
    // offset < 0 is false for an unsigned offset, so nothing is refused until a test sets a range.
    if (n != 0 && offset < refuse_end && offset + n > refuse_begin) return false;
    return archive_.ReadAt(offset, buffer, n);
  }
  // Public so that a test can move the range between calls on the same source.
  u64 refuse_begin = 0, refuse_end = 0;

 private:
  MemoryArchive archive_;
};

// Gives a prefix of the sample text. A length past its end is clamped, so the result may be
// shorter than n.
Bytes Text(std::size_t n) {
  const Bytes& text = kavtest::SampleText();
  return Bytes(text.begin(), text.begin() + std::min(n, text.size()));
}

// Two files in one stream of three blocks, an empty file in no stream.
ArchivePlan Small(const std::string& codec = "store", u64 block_size = 2048) {
  // With the default block size the 5000 bytes make blocks of 2048, 2048 and 904. Block 1 spans
  // both files: it holds the last 952 bytes of a.txt and the first 1096 of b/c.bin. Several tests
  // rely on these sizes and on "empty" being entry 2.
  return kavtest::SimpleArchive(
      {{"a.txt", Text(3000)}, {"b/c.bin", kavtest::SampleRandom(2000, 1)}, {"empty", {}}}, codec,
      block_size);
}

// Flattens the block table to one string, so that a single comparison covers all its fields and a
// failure prints both tables. The codec is cast to int because a stream would print a one-byte
// integer as a character.
std::string Blocks(const std::vector<Parsed::Block>& blocks) {
  std::ostringstream o;
  for (const Parsed::Block& b : blocks) {
    o << int(b.codec) << ":" << b.stream << "@" << b.offset << "+" << b.size << " " << b.crc
      << " at " << b.file_offset << "+" << b.stored << "; ";
  }
  return o.str();
}

// Does the same for the rest of the tables. Recipes are compared by their number alone, and the
// blocks are left to Blocks.
std::string Tables(const Parsed& p) {
  std::ostringstream o;
  o << "tier " << int(p.tier) << " total " << p.total_size << ";";
  for (const Entry& e : p.entries) o << " " << e.name << "/" << e.size << "/" << e.duplicate_of;
  for (const StreamReport& s : p.streams) {
    o << " stream " << int(s.filter) << "/" << s.size << ":";
    for (u32 m : s.members) o << m << ",";
  }
  o << " recipes " << p.recipes.size();
  return o.str();
}

bool ParseBytes(const Bytes& bytes, Parsed* p, std::string* error) {
  MemoryArchive source(bytes);
  return Parse(source, p, error);
}

// Asks ParseFront rather than Parse, which could succeed from the copy and hide the front's
// message. If the parse succeeds after all, the expectation fails the test but the function still
// returns.
std::string FrontError(const Bytes& bytes) {
  MemoryArchive source(bytes);
  Parsed p;
  std::string error;
  EXPECT_FALSE(ParseFront(source, &p, &error));
  return error;
}

// The counterpart for the index at the end, whose message Parse would keep in copy_error while the
// front is readable.
std::string CopyError(const Bytes& bytes) {
  MemoryArchive source(bytes);
  Parsed p;
  std::string error;
  EXPECT_FALSE(ParseCopy(source, &p, &error));
  return error;
}

// Appends the low n bytes of v, lowest first: 0x1234 with n = 4 gives 34 12 00 00. n must not
// exceed 8, since shifting a u64 by 64 bits is undefined.
void PutLe(Bytes& out, u64 v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}

// Replaces the index record and trailer by `record` and a trailer that fits.
void RewriteIndex(Bytes& bytes, u64 index_offset, const Bytes& record) {
  // Cutting at index_offset drops the old record and trailer together; the front and the blocks
  // before it stay as they were.
  bytes.resize(index_offset);
  bytes.insert(bytes.end(), record.begin(), record.end());
  // The trailer is 16 bytes: the index offset in 8, the CRC in 4, the magic in 4. The CRC covers
  // the record but not the offset, so a rewritten record passes the CRC check and is judged by its
  // contents.
  PutLe(bytes, index_offset, 8);
  PutLe(bytes, Crc32c(record.data(), record.size()), 4);
  bytes.insert(bytes.end(), kIndexMagic, kIndexMagic + 4);
}

// The unpacked index of an archive whose index is stored (codec 0).
Bytes IndexBody(const BuiltArchive& built) {
  // The record runs from index_offset up to the trailer: a codec id byte, the unpacked length as
  // LEB128, then the body. The length is read here to move pos past it, so the body starts at pos.
  const u8* record = built.bytes.data() + built.index_offset;
  const u64 length = built.bytes.size() - kTrailerSize - built.index_offset;
  EXPECT_EQ(record[0], kCodecStore);
  u64 pos = 1, unpacked = 0;
  EXPECT_TRUE(GetLeb128(record, length, &pos, &unpacked));
  return Bytes(record + pos, record + length);
}

// The inverse of IndexBody: wraps a body in a record that needs no decoder, so tests can edit the
// body byte by byte.
Bytes StoredIndex(const Bytes& body) {
  Bytes record = {kCodecStore};
  PutLeb128(record, body.size());
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

// ---- Sound archives ----

struct Variant {
  // One combination of codecs for the blocks, the front's tables and the index, which are packed
  // independently of each other.
  const char* name;
  std::string block_codec, tables_codec, index_codec;
};

const Variant kVariants[] = {
    {"plain", "store", "", "store"},
    {"zstd blocks", "zstd-3", "", "store"},
    {"bsc blocks, bsc index", "bsc-e2", "", "bsc-e2"},
    {"lzma blocks, tables packed by store", "lzma-1", "store", "store"},
    {"tables packed by bsc", "store", "bsc-e2", "bsc-e2"},
};

ArchivePlan PlanOf(const Variant& v) {
  ArchivePlan plan = Small(v.block_codec);
  plan.tables_codec = v.tables_codec;
  plan.index_codec = v.index_codec;
  return plan;
}

TEST(Parse, SoundArchivesFromTheFrontAndTheCopy) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    const ArchivePlan plan = PlanOf(v);
    const BuiltArchive built = kavtest::BuildArchive(plan);
    Parsed front;
    std::string error;
    ASSERT_TRUE(ParseBytes(built.bytes, &front, &error)) << error;
    EXPECT_FALSE(front.tables_from_copy);
    // Tier 255 is the one List names "explicit codec". 4294967295 is the largest u32 and marks an
    // entry that duplicates no other. The stream lists members 0 and 1 and leaves out entry 2, the
    // empty file.
    EXPECT_EQ(Tables(front),
              "tier 255 total 5000; a.txt/3000/4294967295 b/c.bin/2000/4294967295 "
              "empty/0/4294967295 stream 0/5000:0,1, recipes 0");
    ASSERT_EQ(front.blocks.size(), 3u);
    const u8 id = MakeCodec(v.block_codec)->Id();
    for (std::size_t k = 0; k < 3; ++k) {
      const Parsed::Block& b = front.blocks[k];
      const BlockPlan& s = plan.blocks[k];
      EXPECT_EQ(b.codec, id);
      EXPECT_EQ(b.stream, 0u);
      EXPECT_EQ(b.offset, 2048 * k);
      EXPECT_EQ(b.size, s.raw.size());
      EXPECT_EQ(b.crc, Crc32c(s.raw.data(), s.raw.size()));
      EXPECT_EQ(b.file_offset, built.stored_offsets[k]);
      // A block's stored bytes may be followed by no more than the head of the next record. The
      // last block has no next record, so it is measured up to the single byte that stands before
      // the index.
      const u64 end = k + 1 < 3 ? built.stored_offsets[k + 1] : built.index_offset - 1;
      // Checked before the difference below, which is unsigned and would wrap to a huge number if
      // a block ran past the limit.
      EXPECT_GE(end, b.file_offset + b.stored);
      EXPECT_LE(end - (b.file_offset + b.stored), 16u) << "the next record's head at most";
    }

    EXPECT_EQ(front.copy_error, "") << "the copy was read and agrees";

    MemoryArchive source(built.bytes);
    Parsed copy;
    // Parse answered from the front above, so the copy is parsed on its own to show that it holds
    // the same tables and block places.
    ASSERT_TRUE(ParseCopy(source, &copy, &error)) << error;
    EXPECT_TRUE(copy.tables_from_copy);
    EXPECT_EQ(Tables(copy), Tables(front));
    EXPECT_EQ(Blocks(copy.blocks), Blocks(front.blocks));
  }
}

TEST(Parse, NeverReadsBlockPayloads) {
  // Payloads longer than the reader's window: past its first window, no byte
  // of a payload may be read.
  const Bytes data = kavtest::SampleRandom(900000, 5);
  // 900000 bytes in blocks of 300000 make three payloads. They are stored unpacked, so each one's
  // length in the archive is known to be 300000, which the refused range below depends on.
  const BuiltArchive built =
      kavtest::BuildArchive(kavtest::SimpleArchive({{"r", data}}, "store", 300000));
  RefusingSource source(built.bytes);
  for (u64 offset : built.stored_offsets) {
    // The first window is left readable because reading a record's head may take in the start of
    // its payload.
    source.refuse_begin = offset + Reader::kWindow;
    source.refuse_end = offset + 300000;
    Parsed p;
    std::string error;
    ASSERT_TRUE(Parse(source, &p, &error)) << error;
    // Without this check a refused read could go unnoticed: Parse might fail at the front and
    // still succeed from the copy.
    EXPECT_FALSE(p.tables_from_copy);
  }
}

TEST(Parse, WholeSampleRoundTrip) {
  // Larger tables: every sample as a file, in two streams.
  std::vector<std::pair<std::string, Bytes>> files;
  for (const kavtest::Sample& s : kavtest::AllSamples(1 << 16)) files.emplace_back(s.name, s.data);
  ArchivePlan plan = kavtest::SimpleArchive(files, "zstd-3", 40000);
  plan.tier = 2;
  const BuiltArchive built = kavtest::BuildArchive(plan);
  Parsed p;
  std::string error;
  // This and the size check below are fatal, since the loop indexes entries by the position of the
  // input files.
  ASSERT_TRUE(ParseBytes(built.bytes, &p, &error)) << error;
  ASSERT_EQ(p.entries.size(), files.size());
  u64 total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(p.entries[i].name, files[i].first);
    EXPECT_EQ(p.entries[i].size, files[i].second.size());
    total += files[i].second.size();
  }
  EXPECT_EQ(p.total_size, total);
  EXPECT_EQ(p.tier, 2);
  EXPECT_EQ(p.blocks.size(), plan.blocks.size());
}

// ---- The fallback to the copy ----

TEST(Parse, DamagedFrontFallsBackToTheCopy) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    const BuiltArchive built = kavtest::BuildArchive(PlanOf(v));
    Parsed sound;
    std::string error;
    ASSERT_TRUE(ParseBytes(built.bytes, &sound, &error));

    struct Damage {
      const char* name;
      u64 offset;
      std::string front_message;
    };
    // A record starts right where the stored bytes before it end, and its first byte is the codec
    // id. Changing that byte gives an id the reader does not know, hence the message about a newer
    // version.
    const u64 second_record = sound.blocks[0].file_offset + sound.blocks[0].stored;
    // The header is four magic bytes, then version, flags and tier at offsets 4, 5 and 6. The
    // front's CRC is its last four bytes, so front_size - 1 hits the CRC itself. Damage to the
    // magic is reported before damage in general.
    const Damage damages[] = {
        {"first byte", 0, kNotAnArchive},
        {"tier byte", 6, kHeaderDamaged},
        {"first entry's time", 15, kHeaderDamaged},
        {"the front's CRC", built.front_size - 1, kHeaderDamaged},
        {"a block record's codec", second_record, kNewerVersion},
    };
    for (const Damage& d : damages) {
      SCOPED_TRACE(d.name);
      Bytes bytes = built.bytes;
      bytes[d.offset] ^= 0x5A;
      // The front's own message is checked first, because Parse then succeeds from the copy and
      // shows no error.
      EXPECT_EQ(FrontError(bytes), d.front_message);
      Parsed p;
      ASSERT_TRUE(ParseBytes(bytes, &p, &error)) << error;
      EXPECT_TRUE(p.tables_from_copy);
      EXPECT_EQ(Tables(p), Tables(sound));
      EXPECT_EQ(Blocks(p.blocks), Blocks(sound.blocks));

      MemoryArchive source(bytes);
      ArchiveInfo info;
      ASSERT_TRUE(List(source, &info, &error)) << error;
      EXPECT_TRUE(info.tables_from_copy);
    }
  }
}

TEST(Parse, DamagedEndReadsTheFront) {
  const BuiltArchive built = kavtest::BuildArchive(Small());
  // Counted back from the end, 1 is in the magic, 5 in the CRC, 12 in the index offset, and 17 is
  // the last byte of the index record, just before the 16-byte trailer.
  for (u64 from_end : {1, 5, 12, 17}) {
    SCOPED_TRACE(from_end);
    Bytes bytes = built.bytes;
    bytes[bytes.size() - from_end] ^= 0x21;
    Parsed p;
    std::string error;
    ASSERT_TRUE(ParseBytes(bytes, &p, &error)) << error;
    EXPECT_FALSE(p.tables_from_copy);
    EXPECT_NE(CopyError(bytes), "");
    // An unreadable copy does not fail Parse while the front is good. The reason is kept in
    // copy_error, and it must be the one ParseCopy gives alone.
    EXPECT_EQ(p.copy_error, CopyError(bytes)) << "why the blocks' places went unchecked";
    MemoryArchive source(bytes);
    ArchiveInfo info;
    ASSERT_TRUE(List(source, &info, &error)) << error;
    EXPECT_EQ(info.copy_error, p.copy_error);
  }
}

// ---- Which message Parse reports ----

struct MessageCase {
  // One way to make Parse fail. The first function changes the plan before the archive is built,
  // so the fault is written into it; the second damages the finished bytes and gets the build
  // result for its offsets.
  const char* name;
  std::function<void(ArchivePlan&)> plan;
  std::function<void(Bytes&, const BuiltArchive&)> bytes;
  std::string message;
};

void NoChange(ArchivePlan&) {}
void Unchanged(Bytes&, const BuiltArchive&) {}
// Flips one bit inside the index record without renewing the trailer's CRC, so the copy is refused
// and Parse is left with the front.
void DamageIndex(Bytes& b, const BuiltArchive& built) { b[built.index_offset + 20] ^= 1; }

// Tables of one entry, hand-made where no record can express the fault.
Bytes OneEntryTables(const Bytes& entry) {
  // The finished order is entry count, entry, recipe count, stream count. The entry's own bytes
  // are taken as they come, so they can hold values the reader must refuse.
  Bytes t = entry;
  t.insert(t.begin(), 1);  // one entry
  t.push_back(0);          // no recipes
  t.push_back(0);          // no streams
  return t;
}

TEST(Parse, ReportsEveryMessage) {
  const MessageCase cases[] = {
      {"empty source", NoChange, [](Bytes& b, const BuiltArchive&) { b.clear(); }, kNotAnArchive},
      {"another kind of file", NoChange,
       [](Bytes& b, const BuiltArchive&) {
         b.assign({'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0});
       },
       kNotAnArchive},
      {"cut after the front", NoChange,
       [](Bytes& b, const BuiltArchive& built) { b.resize(built.front_size + 3); },
       kTruncatedArchive},
      {"cut inside a block", NoChange,
       [](Bytes& b, const BuiltArchive& built) { b.resize(built.stored_offsets[2] + 10); },
       kTruncatedArchive},
      {"test version", [](ArchivePlan& s) { s.version = 7; }, Unchanged, kTestVersion},
      {"newer version", [](ArchivePlan& s) { s.version = 2; }, Unchanged, kNewerVersion},
      {"newer version in the front only", [](ArchivePlan& s) { s.version = 2; }, DamageIndex,
       kDamagedOrLater},
      {"newer flags", [](ArchivePlan& s) { s.extra_flags = 4; }, Unchanged, kNewerVersion},
      {"test-version packed tables, damaged index",
       [](ArchivePlan& s) { s.tables_codec = "store"; },
       [](Bytes& b, const BuiltArchive& built) {
         b[7] = 3;  // the packed tables' codec id
         // The front's last four bytes are a CRC over all the bytes before them. Renewing it keeps
         // the changed codec id from being reported as plain damage.
         const u32 crc = Crc32c(b.data(), built.front_size - 4);
         for (int i = 0; i < 4; ++i) b[built.front_size - 4 + i] = static_cast<u8>(crc >> (8 * i));
         // With a sound index Parse could take the tables from the copy and succeed, and the
         // front's message would not be seen.
         DamageIndex(b, built);
       },
       kTestVersion},
      {"bad entry flags",
       [](ArchivePlan& s) {
         s.entries[2].link = "a.txt";
         // An entry that is both a link and a folder contradicts itself.
         s.entries[2].is_dir = true;
       },
       Unchanged, kBadEntryFlags},
      {"unsafe name", [](ArchivePlan& s) { s.entries[0].name = "../x"; }, Unchanged,
       "unsafe name in archive: ../x"},
      {"name holding NUL", [](ArchivePlan& s) { s.entries[0].name = std::string("a\0b", 3); },
       Unchanged, kUnsafeName + std::string("a\0b", 3)},
      {"bad permissions",
       [](ArchivePlan& s) {
         // The last two bytes are a LEB128 number: 0x80 adds 0 and continues, 0x20 adds 32 * 128,
         // which makes 4096 or octal 10000, one past what twelve permission bits can hold.
         s.tables = OneEntryTables({0x11, 1, 'd', 0, 0x80, 0x20});
         // The hand-made tables declare no stream, so the blocks planned for the old tables would
         // have none to belong to.
         s.blocks.clear();
       },
       Unchanged, kBadPermissions},
      {"bad link",
       [](ArchivePlan& s) {
         s.tables = OneEntryTables({0x20, 1, 'l', 0, 0});
         s.blocks.clear();
       },
       Unchanged, kBadLink},
      {"bad duplicate",
       [](ArchivePlan& s) {
         s.entries[2].duplicate_of = 0;
         // Entry 0 is 3000 bytes long, so an entry of 1 byte cannot be its duplicate.
         s.entries[2].size = 1;
       },
       Unchanged, kBadDuplicate},
      {"bad recipe", [](ArchivePlan& s) { s.entries[2].rebuilt = true; }, Unchanged, kBadRecipe},
      {"bad stream table", [](ArchivePlan& s) { s.streams[0].members.push_back(0); }, Unchanged,
       kBadStreamTable},
      {"a file in no stream", [](ArchivePlan& s) { s.entries[2].size = 1; }, Unchanged,
       kFileInNoStream},
      {"block of an unknown codec",
       [](ArchivePlan& s) {
         s.blocks[1].codec_id = 200;
         // The stored bytes are supplied directly, as there is no codec 200 to produce them.
         s.blocks[1].stored = s.blocks[1].raw;
       },
       Unchanged, kNewerVersion},
      {"block of another stream", [](ArchivePlan& s) { s.blocks[2].stream = 1; }, Unchanged,
       kBadBlockTable},
      {"block missing", [](ArchivePlan& s) { s.blocks.pop_back(); }, Unchanged, kBlocksDoNotAddUp},
      // Records moved whole pass their own checks; the index at the end
      // says where each block belongs.
      {"blocks of different sizes exchanged", NoChange,
       [](Bytes& b, const BuiltArchive&) { b = kavtest::SwapBlockRecords(b, 0, 2); },
       "block 0 (store) does not match the index at the archive's end"},
      {"blocks of one size exchanged", NoChange,
       [](Bytes& b, const BuiltArchive&) { b = kavtest::SwapBlockRecords(b, 1, 0); },
       "block 0 (store) does not match the index at the archive's end"},
      {"a block's CRC changed in its record", NoChange,
       [](Bytes& b, const BuiltArchive& built) { b[built.stored_offsets[1] - 1] ^= 4; },
       "block 1 (store) does not match the index at the archive's end"},
      {"both halves damaged", NoChange,
       [](Bytes& b, const BuiltArchive& built) {
         // The tier byte is covered by the front's CRC, which no longer fits.
         b[6] ^= 1;
         // When neither half can be read, Parse reports the front's message, here kHeaderDamaged,
         // and not the copy's.
         DamageIndex(b, built);
       },
       kHeaderDamaged},
      {"both halves cut", NoChange,
       [](Bytes& b, const BuiltArchive& built) { b.resize(built.front_size - 2); },
       kTruncatedArchive},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    ArchivePlan plan = Small();
    // The order matters: the plan is changed, the archive built from it, and a copy of the bytes
    // damaged, while built keeps the original offsets.
    c.plan(plan);
    const BuiltArchive built = kavtest::BuildArchive(plan);
    Bytes bytes = built.bytes;
    c.bytes(bytes, built);
    // p is used even though Parse fails: its blocks_cut tells whether List must still succeed
    // below.
    Parsed p;
    std::string error;
    EXPECT_FALSE(ParseBytes(bytes, &p, &error));
    EXPECT_EQ(error, c.message);
    MemoryArchive source(bytes);
    ArchiveInfo info;
    std::string list_error;
    // Block records cut short leave the tables to list, and the blocks
    // before the cut.
    EXPECT_EQ(List(source, &info, &list_error), p.blocks_cut);
    EXPECT_EQ(list_error, p.blocks_cut ? "" : c.message);
    // BlocksFound gives kAllOnes unless the listing stops at a cut, so a number of blocks found
    // must go together with blocks_cut.
    EXPECT_EQ(BlocksFound(info) != kAllOnes, p.blocks_cut);
  }
}

// A packed front: header, codec id, raw length, the packed bytes, the CRC.
Bytes PackedFront(u8 codec, u64 raw_length, const Bytes& packed, bool good_crc = true) {
  // The eight fixed bytes are the magic, version 1, the flag for packed tables, tier 1 and the
  // codec id. raw_length is written as given, so a case can claim a length that the packed bytes
  // do not unpack to.
  Bytes b = {'M', 'K', 'A', 'V', 1, kPackedTablesFlag, 1, codec};
  PutLeb128(b, raw_length);
  PutLeb128(b, packed.size());
  b.insert(b.end(), packed.begin(), packed.end());
  // The CRC covers everything before it, header included, and is computed before PutLe appends to
  // b. Flipping its lowest bit is enough to make a bad one.
  PutLe(b, Crc32c(b.data(), b.size()) ^ (good_crc ? 0 : 1), 4);
  return b;
}

TEST(ParseFront, PackedTables) {
  const Bytes tables = {1, 0x01, 1, 'd', 0, 0, 0};  // one folder
  // The tables are complete without this zero, so decoding them leaves one byte unread, which must
  // count as damage.
  Bytes trailing = tables;
  trailing.push_back(0);
  // Well-formed tables whose folder is named "..", so the fault shows up after unpacking and the
  // tables' own message must come through.
  const Bytes unsafe = {1, 0x01, 2, '.', '.', 0, 0, 0};
  // One folder with a name of 2 MiB: zstd packs it far below 1/1024.
  Bytes long_name = {1, 0x01};
  PutLeb128(long_name, 2 << 20);
  long_name.resize(long_name.size() + (2 << 20), 'a');
  long_name.insert(long_name.end(), {0, 0, 0});
  Bytes squeezed;
  ASSERT_TRUE(MakeCodec("zstd-19")->Encode(long_name.data(), long_name.size(), {}, squeezed));
  // Makes sure the case lies past the ratio it is named for. long_name is 2097161 bytes, so the
  // packed form may be at most 1024 bytes: (1024 + 1024) * 1024 is 2097152, just below it.
  ASSERT_LT((squeezed.size() + 1024) * 1024, long_name.size());
  // Closes a front with the end marker, so an archive without blocks follows. The cases that stop
  // early are built without it.
  auto end = [](Bytes b) {
    b.push_back(kEndMarker);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  Bytes cut = PackedFront(0, tables.size(), tables);
  cut.resize(cut.size() - 1);
  // Declares 7 raw and 100 packed bytes, but the 7 bytes of tables are all that follow, so the
  // source ends inside the packed tables.
  Bytes beyond = {'M', 'K', 'A', 'V', 1, kPackedTablesFlag, 1, 0, 7, 100};
  beyond.insert(beyond.end(), tables.begin(), tables.end());
  // A case without a message must parse. The 1 TiB case has to be refused from the declared
  // length, as 7 packed bytes cannot stand for it.
  const Case cases[] = {
      {"sound", end(PackedFront(0, tables.size(), tables)), ""},
      {"bad CRC", end(PackedFront(0, tables.size(), tables, false)), kHeaderDamaged},
      {"CRC cut", cut, kTruncatedArchive},
      {"packed bytes beyond the source", beyond, kTruncatedArchive},
      {"retired codec 2", end(PackedFront(2, tables.size(), tables)), kTestVersion},
      {"retired codec 3", end(PackedFront(3, tables.size(), tables)), kTestVersion},
      {"retired codec 6", end(PackedFront(6, tables.size(), tables)), kTestVersion},
      {"unknown codec", end(PackedFront(200, tables.size(), tables)), kNewerVersion},
      {"raw length of 1 TiB", end(PackedFront(0, u64{1} << 40, tables)), kHeaderDamaged},
      {"expands over 1024 times", end(PackedFront(kCodecZstd, long_name.size(), squeezed)), ""},
      {"decode fails", end(PackedFront(0, tables.size() + 1, tables)), kHeaderDamaged},
      {"a raw byte left over", end(PackedFront(0, trailing.size(), trailing)), kHeaderDamaged},
      {"tables message stands", end(PackedFront(0, unsafe.size(), unsafe)),
       "unsafe name in archive: .."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryArchive source(c.bytes);
    Parsed p;
    std::string error;
    EXPECT_EQ(ParseFront(source, &p, &error), c.message.empty());
    EXPECT_EQ(error, c.message);
  }
}

// The four folders of the archive below, each "d<n>" and 247 'y's.
std::string Folders() {
  // Each name is 2 + 1 + 247 = 250 bytes, and with its slash 251, so the whole path prefix is 1004
  // bytes long.
  std::string folders;
  for (char level : {'0', '1', '2', '3'}) {
    folders += "d0" + std::string(1, level) + std::string(247, 'y') + "/";
  }
  return folders;
}

// Tables packed past the format's bound, as 1.1.5 packed the tables of many
// long names: an archive of 5,000 files in four folders of 250-byte names,
// written so by that version, which its reader refused. They are read where
// the memory budget holds them and what their decoder holds; under a limit
// the user gives that does not, the refusal names the limit that does.
TEST(ParseFront, TablesPackedPastTheBound) {
  const Bytes bytes = kavtest::ReadFileBytes(
      (kavtest::SourceDir() / "tests" / "fixtures" / "long-names-packed-past-bound.kav").string());
  ASSERT_FALSE(bytes.empty());
  ASSERT_EQ(bytes[5], kPackedTablesFlag);
  // The two lengths follow the header and the codec id, 8 bytes in all. GetLeb128 moves pos on, so
  // the second call reads the packed length.
  u64 pos = 8;
  u64 raw = 0, packed = 0;
  ASSERT_TRUE(GetLeb128(bytes.data(), bytes.size(), &pos, &raw));
  ASSERT_TRUE(GetLeb128(bytes.data(), bytes.size(), &pos, &packed));
  // Guards the fixture: if it kept within the bound, the rest of the test would show nothing.
  ASSERT_FALSE(PackedWithinBound(raw, packed));
  MemoryArchive source(bytes);
  Parsed p;
  std::string error;
  ASSERT_TRUE(Parse(source, &p, &error)) << error;
  EXPECT_FALSE(p.tables_from_copy);
  EXPECT_EQ(p.copy_error, "");
  u64 files = 0;
  for (const Entry& e : p.entries) files += !e.is_dir;
  EXPECT_EQ(files, 5000u);
  EXPECT_EQ(p.entries.back().name, "t4/" + Folders() + "f4999.txt");

  // Unpacking holds the packed and the unpacked tables and the decoder's
  // columns: a limit short of that is refused before they are read, naming
  // one that holds them and the entries they declare, under which they are
  // read.
  const u64 holding = raw + packed + tables::DecodeHeld(raw);
  // One MiB less than unpacking holds, so the refusal has to come from the unpacking.
  const u64 limit = holding - (1 << 20);
  EXPECT_FALSE(Parse(source, &p, &error, limit));
  // The message counts entries, not just files: 5000 files, the folder t4 and the four folders
  // below it make 5005.
  const std::string refusal = "not enough memory to extract under -M" +
                              std::to_string(WholeMiB(limit)) + ": its 5005 files and a block " +
                              "need about ";
  ASSERT_EQ(error.rfind(refusal, 0), 0u) << error;
  // The number is not fixed here, since it depends on what the entries take. stoull reads the
  // digits and stops at " MiB".
  const u64 named = std::stoull(error.substr(refusal.size()));
  EXPECT_GE(named, WholeMiB(holding));
  EXPECT_NE(error.find(" MiB; give -M" + std::to_string(named) + " or more"), std::string::npos);
  // The message must keep its word: the limit it names, shifted from MiB to bytes, has to be
  // enough.
  EXPECT_TRUE(Parse(source, &p, &error, named << 20)) << error;
}

// Under a limit the user gave, what an archive's entries will hold
// (FilesHeld) is counted from its tables before any of them is held: a
// limit that does not hold them is refused, from the front and from the
// copy alike, naming what they need; one that does reads them.
TEST(Parse, UnderALimitEntriesAreCountedBeforeTheyAreHeld) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (int i = 0; i < 3000; ++i) {
    // Spreads the files over 30 folders, d0 to d29, with 100 in each. Their contents are 1 to 7
    // bytes, so the entries and not the data take the memory.
    files.push_back({"tree/d" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt",
                     Text(1 + i % 7)});
  }
  const BuiltArchive built = kavtest::BuildArchive(kavtest::SimpleArchive(files));
  MemoryArchive source(built.bytes);
  Parsed p;
  std::string error;
  ASSERT_TRUE(Parse(source, &p, &error)) << error;
  const u64 held = FilesHeld(p.entries);
  // Taken now, because the later calls use p again and the expected messages need the full number.
  const u64 count = p.entries.size();
  ASSERT_TRUE(Parse(source, &p, &error, held)) << error;
  EXPECT_EQ(p.entries.size(), count);
  // held itself is accepted above and one byte less is refused, which pins the limit as inclusive.
  EXPECT_FALSE(Parse(source, &p, &error, held - 1));
  EXPECT_EQ(error, FilesOutOfMemory(true, count, held, held - 1));
  Bytes front_damaged = built.bytes;
  front_damaged[0] ^= 1;
  MemoryArchive copy(front_damaged);
  // With the front damaged and the copy refused for memory, Parse reports the front's message. The
  // copy's refusal is seen by calling ParseCopy itself.
  EXPECT_FALSE(Parse(copy, &p, &error, held - 1));
  EXPECT_EQ(error, kNotAnArchive);
  EXPECT_FALSE(ParseCopy(copy, &p, &error, held - 1));
  EXPECT_EQ(error, FilesOutOfMemory(true, count, held, held - 1));
  EXPECT_TRUE(Parse(copy, &p, &error, held)) << error;
}

TEST(ParseFront, PlainCrc) {
  const BuiltArchive built = kavtest::BuildArchive(Small());
  Bytes bad = built.bytes;
  // Lies within the CRC's four bytes, so the tables are intact and the comparison alone fails.
  bad[built.front_size - 3] ^= 0x10;
  EXPECT_EQ(FrontError(bad), kHeaderDamaged);
  Bytes cut = built.bytes;
  // A CRC that lacks its last byte counts as a truncated archive, not as a damaged header.
  cut.resize(built.front_size - 1);
  EXPECT_EQ(FrontError(cut), kTruncatedArchive);
}

TEST(ParseCopy, Messages) {
  const BuiltArchive built = kavtest::BuildArchive(Small());
  const u64 index = built.index_offset;
  const Bytes body = IndexBody(built);
  // Puts any record in place of the index under a fitting trailer, so what is refused is the
  // record and not its CRC.
  auto record = [&](Bytes r) {
    Bytes b = built.bytes;
    RewriteIndex(b, index, r);
    return b;
  };
  // A trailer naming another index offset, with the CRC of what lies there.
  auto trailer_offset = [&](u64 offset) {
    Bytes b = built.bytes;
    const u64 end = b.size() - 16;
    // An offset at or past the trailer covers no bytes, and the test avoids reading outside the
    // buffer. For offset 0 the CRC is right, so the offset has to be refused for another reason.
    const u32 crc = offset < end ? Crc32c(b.data() + offset, end - offset) : 0;
    for (int i = 0; i < 8; ++i) b[end + i] = static_cast<u8>(offset >> (8 * i));
    for (int i = 0; i < 4; ++i) b[end + 8 + i] = static_cast<u8>(crc >> (8 * i));
    return b;
  };
  // The index body with its block list changed: the last block starts inside
  // the one before it.
  Bytes overlapping = body;
  {
    Bytes tail;
    PutLeb128(tail, built.stored_offsets[2]);
    Bytes moved;
    // One byte past the start of block 1, while that block still runs for 2048 bytes, so the two
    // must overlap.
    PutLeb128(moved, built.stored_offsets[1] + 1);
    // The new number has to take as many bytes as the old one to overwrite it in place. Both lie
    // between 128 and 16383, which LEB128 writes in two bytes.
    ASSERT_EQ(tail.size(), moved.size());
    // Confirms that the index body really ends with the place of the last block before it is
    // overwritten.
    ASSERT_TRUE(std::equal(tail.begin(), tail.end(), overlapping.end() - tail.size()));
    std::copy(moved.begin(), moved.end(), overlapping.end() - moved.size());
  }
  // The body begins with a copy of the front, so its first byte is the archive magic. The same
  // layout lets a case below drop the block list by keeping front_size bytes.
  Bytes copy_not_archive = body;
  copy_not_archive[0] = 'X';
  Bytes wrong_magic = built.bytes;
  wrong_magic.back() = 'X';
  Bytes flipped = built.bytes;
  flipped[index + 30] ^= 4;
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  // 15 bytes is one short of a trailer. In the case of the excessive length, 0x80 0x80 0x80 0x01
  // is 2097152, while a record of 6 bytes allows (6 + 1024) * 1024 = 1054720. In the case where
  // decoding fails, 5 bytes are declared and 3 are there.
  const Case cases[] = {
      {"sound", built.bytes, ""},
      {"same index rewritten", record(StoredIndex(body)), ""},
      {"15 bytes", Bytes(built.bytes.end() - 15, built.bytes.end()), kNoCopy},
      {"empty", {}, kNoCopy},
      {"no trailer magic", wrong_magic, kNoCopy},
      {"index offset 0", trailer_offset(0), kCopyDamaged},
      {"index offset at the trailer", trailer_offset(built.bytes.size() - 16), kCopyDamaged},
      {"index offset beyond the source", trailer_offset(kAllOnes), kCopyDamaged},
      {"index CRC", flipped, kCopyDamaged},
      {"retired codec 3", record({3, 1, 0}), kTestVersion},
      {"retired codec 6", record({6, 1, 0}), kTestVersion},
      {"unknown codec", record({200, 1, 0}), kNewerVersion},
      {"length unreadable", record({0, 0x80}), kCopyDamaged},
      {"length above (index + 1024) KiB", record({0, 0x80, 0x80, 0x80, 0x01, 0}), kCopyDamaged},
      {"decode fails", record({0, 5, 1, 2, 3}), kCopyDamaged},
      {"copy's message stands", record(StoredIndex(copy_not_archive)), kNotAnArchive},
      {"overlapping blocks", record(StoredIndex(overlapping)), kCopyDamaged},
      {"block count missing",
       record(StoredIndex(Bytes(body.begin(), body.begin() + built.front_size))), kCopyDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryArchive source(c.bytes);
    Parsed p;
    std::string error;
    EXPECT_EQ(ParseCopy(source, &p, &error), c.message.empty());
    EXPECT_EQ(error, c.message);
  }

  RefusingSource refusing(built.bytes);
  // A single refused byte inside the record is enough. A failed read has its own message and must
  // not be taken for damage.
  refusing.refuse_begin = index + 3;
  refusing.refuse_end = index + 4;
  Parsed p;
  std::string error;
  EXPECT_FALSE(ParseCopy(refusing, &p, &error));
  EXPECT_EQ(error, kCannotReadArchive);
}

// ---- Listing ----

TEST(List, TierNames) {
  // Samples the range between the named tiers and 255, where a tier is listed as newer rather than
  // refused.
  const std::pair<u8, const char*> cases[] = {
      {0, "fast"},           {1, "balanced"},        {2, "max"},
      {3, "supermax"},       {4, "a newer tier"},    {7, "a newer tier"},
      {254, "a newer tier"}, {255, "explicit codec"}};
  for (const auto& [tier, name] : cases) {
    ArchivePlan plan = Small();
    plan.tier = tier;
    MemoryArchive source(kavtest::BuildArchive(plan).bytes);
    ArchiveInfo info;
    std::string error;
    ASSERT_TRUE(List(source, &info, &error)) << error;
    EXPECT_EQ(info.tier, name) << int(tier);
  }
}

TEST(List, FillsTheListing) {
  ArchivePlan plan = Small("zstd-3");
  // Gives the blocks of one stream three different codecs, to tell what is reported for a block
  // from what is reported for its stream.
  plan.blocks[1].codec = "store";
  plan.blocks[2].codec = "bsc-e1";
  plan.streams.emplace_back();  // no members, no blocks
  // The copy keeps the size of 3000, as a duplicate must match its original. It raises the total
  // from 5000 to 8000.
  Entry dup = plan.entries[0];
  dup.name = "dup";
  dup.duplicate_of = 0;
  plan.entries.push_back(dup);
  const kavtest::BuiltArchive built = kavtest::BuildArchive(plan);
  MemoryArchive source(built.bytes);
  ArchiveInfo info;
  // Fills info beforehand to show what List replaces: the 7 blocks must give way to the archive's
  // 3, while the timing must survive.
  info.seconds[3] = 1.5;
  info.blocks.resize(7);
  std::string error;
  ASSERT_TRUE(List(source, &info, &error)) << error;
  EXPECT_FALSE(info.tables_from_copy);
  EXPECT_EQ(info.total_size, 8000u) << "duplicates count";
  ASSERT_EQ(info.entries.size(), 4u);
  EXPECT_EQ(info.entries[3].name, "dup");
  EXPECT_EQ(info.entries[3].duplicate_of, 0u);
  ASSERT_EQ(info.streams.size(), 2u);
  EXPECT_EQ(info.streams[0].codec, "zstd") << "named after its first block";
  EXPECT_EQ(info.streams[1].codec, "") << "a stream without blocks";
  ASSERT_EQ(info.blocks.size(), 3u);
  // The codec as far as the block tells it: a zstd frame keeps no level, a
  // block-sorting block its entropy stage.
  const char* codecs[] = {"zstd", "store", "bsc-e1"};
  const u8 ids[] = {kCodecZstd, kCodecStore, kCodecBsc};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const BlockReport& b = info.blocks[k];
    EXPECT_EQ(b.codec, codecs[k]);
    EXPECT_EQ(b.stream, 0u);
    EXPECT_EQ(b.offset, 2048u * k);
    EXPECT_EQ(b.size, plan.blocks[k].raw.size());
    EXPECT_GT(b.stored, 0u);
    EXPECT_EQ(b.seconds, 0.0);
    EXPECT_EQ(b.codec_id, ids[k]);
    EXPECT_EQ(b.crc, Crc32c(plan.blocks[k].raw.data(), plan.blocks[k].raw.size()));
    EXPECT_EQ(b.file_offset, built.stored_offsets[k]) << "the place of its stored bytes";
  }
  EXPECT_EQ(info.blocks[1].stored, 2048u);
  EXPECT_EQ(info.seconds[3], 1.5) << "timings are left alone";
}

// ---- Damage anywhere ----

bool KnownMessage(const std::string& m) {
  // The messages about the copy, such as kNoCopy and kCopyDamaged, are left out on purpose: Parse
  // and List must not return them as their error.
  static const std::set<std::string> known = {
      kNotAnArchive,   kTruncatedArchive, kTestVersion,      kNewerVersion,  kBadEntryFlags,
      kBadPermissions, kBadLink,          kBadDuplicate,     kBadRecipe,     kBadStreamTable,
      kFileInNoStream, kBadBlockTable,    kBlocksDoNotAddUp, kHeaderDamaged, kDamagedOrLater};
  const std::string not_as_indexed = kNotAsIndexed;
  // A message about a misplaced block names the block in between, so its start and end are
  // matched. The size is compared first because the unsigned subtraction would wrap for a shorter
  // message.
  const bool block = m.rfind("block ", 0) == 0 && m.size() > not_as_indexed.size() &&
                     m.compare(m.size() - not_as_indexed.size(), not_as_indexed.size(),
                               not_as_indexed) == 0;
  return known.count(m) != 0 || m.rfind(kUnsafeName, 0) == 0 || block;
}

// List runs Parse, so one call covers both.
void ExpectSoundOrKnown(const Bytes& bytes, const std::string& what) {
  MemoryArchive source(bytes);
  ArchiveInfo info;
  std::string error;
  // Success is accepted as well, since the undamaged half may still supply the tables. What fails
  // is a message outside the known ones.
  if (!List(source, &info, &error)) {
    EXPECT_TRUE(KnownMessage(error)) << what << ": " << error;
  }
}

TEST(Parse, SurvivesEveryDamage) {
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"a", Text(300)}, {"d/b", kavtest::SampleRandom(200, 3)}, {"e", {}}};
  // Blocks are never decoded here, so their codec matters little; the form
  // of the front does. Packed bytes are checked by CRC before any decoder
  // sees them, so the packing codec matters little too.
  const Variant variants[] = {
      {"plain", "store", "", "store"},
      {"tables packed by store", "zstd-3", "store", "store"},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    // The 500 bytes make two blocks of 256 and 244. The archive is kept small because the loops
    // below parse it once for each change.
    ArchivePlan plan = kavtest::SimpleArchive(files, v.block_codec, 256);
    plan.tables_codec = v.tables_codec;
    plan.index_codec = v.index_codec;
    const Bytes sound = kavtest::BuildArchive(plan).bytes;
    for (std::size_t i = 0; i < sound.size(); ++i) {
      // The lowest bit, the highest bit, which in LEB128 says that another byte follows, and all
      // bits. None of the masks is zero, so the byte does change.
      for (u8 x : {0x01, 0x80, 0xFF}) {
        Bytes bytes = sound;
        bytes[i] ^= x;
        ExpectSoundOrKnown(bytes, "byte " + std::to_string(i) + " ^ " + std::to_string(x));
      }
    }
    // Runs from the empty source up to one byte short of the whole archive.
    for (std::size_t n = 0; n < sound.size(); ++n) {
      ExpectSoundOrKnown(Bytes(sound.begin(), sound.begin() + n), "cut to " + std::to_string(n));
    }
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
