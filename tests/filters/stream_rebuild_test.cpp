/*
 * Checks that a deflate stream can be remade byte for byte from its uncompressed content and a
 * small record. The rebuild tests compress sample text, take a record from DeflateRebuildRecord or
 * spell one out by hand, then pass content, record and stored size to RebuildStream and compare
 * the result with the stored stream. A kind-4 record carries an optional prefix and then settings
 * or data, while a kind-3 record wraps another record and rearranges its result. The remaining
 * tests cover the number and blob reader, the window block and the settings query. The tests share
 * only the constant sample text, so their order does not matter.
 */
#include "core/filters/stream_rebuild.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/filters/deflate_rebuild.h"
#include "core/filters/rebuild_record.h"
#include "tests/support/deflate_fixture.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;
using kavtest::Deflated;

// There is no bounds check: offset + n must lie within the sample text, or the iterators run past
// its end.
Bytes Text(u64 offset, u64 n) {
  const Bytes& text = kavtest::SampleText();
  return Bytes(text.begin() + offset, text.begin() + offset + n);
}

// The first argument is taken by value, so appending to it leaves the caller's bytes unchanged.
Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Here size is the exact length of the stream to make, not a capacity, and a null cancel means
// that the rebuild cannot be interrupted.
bool Rebuild(const Bytes& content, const Bytes& record, u64 size, Bytes* out,
         const std::atomic<bool>* cancel = nullptr) {
  return RebuildStream(content, record.data(), record.size(), size, out, cancel);
}

// A kind-3 record of `nested` with the pieces (offset, length).
Bytes Pieces(const Bytes& nested, const std::vector<std::pair<u64, u64>>& pieces) {
  // Layout: kind, version, the nested record as a length-prefixed blob, the piece count, then an
  // offset and a length for each piece. Nothing is checked here, which lets the tests build
  // records that must be refused.
  Bytes record = {kRecordPieces, kRecordVersion};
  Blob(record, nested.data(), nested.size());
  Put(record, pieces.size());
  for (const auto& [offset, length] : pieces) {
    Put(record, offset);
    Put(record, length);
  }
  return record;
}

// The record format is stored in archives: its bytes are pinned.
TEST(DeflateRebuildRecord, WritesTheStoredForm) {
  // The settings take two bytes after the mode byte 0. The first has memLevel in its high four
  // bits and the level in its low four, so level 9 with memLevel 8 gives 0x89; the second is the
  // window bits, 15.
  const DeflateParams settings{9, 8, 15, false};
  const Bytes header = {'b', 'l', 'o', 'b', ' ', '5', 0};
  EXPECT_EQ(DeflateRebuildRecord(&settings, {}, header.data(), header.size()),
            (Bytes{4, 1, 7, 'b', 'l', 'o', 'b', ' ', '5', 0, 0, 0x89, 15}));
  const DeflateParams small{1, 9, 9, false};
  EXPECT_EQ(DeflateRebuildRecord(&small, {7, 7}, nullptr, 0), (Bytes{4, 1, 0, 0, 0x91, 9}))
      << "settings win over data";
  // Data is stored under mode byte 1 with its length in LEB128: 200 has the low seven bits 0x48,
  // written as 0xC8 with the continuation bit, and 200 >> 7 leaves 0x01.
  const Bytes data(200, 0xAA);
  Bytes expected = {4, 1, 0, 1, 0xC8, 0x01};
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(DeflateRebuildRecord(nullptr, data, nullptr, 0), expected);

  const Bytes prefix(65, 'p');
  // Two bytes of kind and version, one of prefix length, the 64 prefix bytes, then the mode byte
  // and two settings bytes. At 65 prefix bytes the writer returns an empty record instead.
  EXPECT_EQ(DeflateRebuildRecord(&settings, {}, prefix.data(), 64).size(), 2u + 1 + 64 + 3);
  EXPECT_TRUE(DeflateRebuildRecord(&settings, {}, prefix.data(), 65).empty());
  // With the last field true no record is made, even though data is passed along as well.
  const DeflateParams wrapped{6, 8, 15, true};
  EXPECT_TRUE(DeflateRebuildRecord(&wrapped, data, nullptr, 0).empty());
  EXPECT_TRUE(DeflateRebuildRecord(nullptr, {}, nullptr, 0).empty());
}

TEST(RebuildStream, DeflateSettingsRemakeTheStream) {
  // 50000 bytes exceed even the largest window used below, 2^15 = 32768, so the window bits limit
  // how far back matches can reach.
  const Bytes content = Text(0, 50000);
  const Bytes header = {'b', 'l', 'o', 'b', ' ', '5', '0', '0', '0', '0', 0};
  for (const DeflateParams params :
       {DeflateParams{6, 8, 15, false}, {9, 9, 12, false}, {1, 8, 9, false}}) {
    for (const Bytes& prefix : {Bytes{}, header, Bytes(64, 'p')}) {
      SCOPED_TRACE(std::to_string(params.level) + " prefix " + std::to_string(prefix.size()));
      // The stream covers prefix and content together, but Rebuild receives the content alone, so
      // the prefix has to come out of the record.
      const Bytes stored = Deflated(Join(prefix, content), params);
      const Bytes record = DeflateRebuildRecord(&params, {}, prefix.data(), prefix.size());
      Bytes out;
      ASSERT_TRUE(Rebuild(content, record, stored.size(), &out));
      EXPECT_EQ(out, stored);
      // The size must match exactly in both directions; a stream that merely starts correctly does
      // not count as rebuilt.
      EXPECT_FALSE(Rebuild(content, record, stored.size() + 1, &out)) << "one byte more";
      EXPECT_FALSE(Rebuild(content, record, stored.size() - 1, &out)) << "one byte less";
      EXPECT_LE(out.size(), stored.size() - 1) << "never past the size";
    }
  }
  // The empty content deflates to the two bytes of an empty final block.
  const DeflateParams standard;
  Bytes out;
  EXPECT_TRUE(Rebuild({}, DeflateRebuildRecord(&standard, {}, nullptr, 0), 2, &out));
  EXPECT_EQ(out, (Bytes{0x03, 0x00}));
}

// Damaged, refused and not yet supported records, each against a content
// that a sound record would rebuild.
TEST(RebuildStream, RefusedRecords) {
  const Bytes content = Text(0, 3000);
  const DeflateParams standard;
  const Bytes stored = Deflated(content, standard);
  const u64 size = stored.size();
  // No prefix, mode 0, memLevel 8 with level 6, window bits 15. The assertion below proves that
  // this record works, so a case that differs from it in one field fails because of that field.
  const Bytes good = {4, 1, 0, 0, 0x86, 15};
  Bytes out;
  ASSERT_TRUE(Rebuild(content, good, size, &out));
  // Both lengths are below 128, so each is a single LEB128 byte and can be written directly.
  const Bytes prefix64 = Join({4, 1, 64}, Bytes(64, 'p'));
  const Bytes prefix65 = Join({4, 1, 65}, Bytes(65, 'p'));
  struct Case {
    const char* name;
    Bytes record;
  };
  const Case cases[] = {
      {"two bytes", {4, 1}},
      {"one byte", {4}},
      {"version 2", {4, 2, 0, 0, 0x86, 15}},
      {"kind 0", {0, 1, 0, 0, 0x86, 15}},
      {"kind 5", {5, 1, 0, 0, 0x86, 15}},
      {"mode 2", {4, 1, 0, 2, 0x86, 15}},
      {"level 0", {4, 1, 0, 0, 0x80, 15}},
      {"level 10", {4, 1, 0, 0, 0x8A, 15}},
      {"memLevel 0", {4, 1, 0, 0, 0x06, 15}},
      {"memLevel 10", {4, 1, 0, 0, 0xA6, 15}},
      {"window bits 7", {4, 1, 0, 0, 0x86, 7}},
      {"window bits 16", {4, 1, 0, 0, 0x86, 16}},
      {"a third settings byte", {4, 1, 0, 0, 0x86, 15, 0}},
      {"one settings byte", {4, 1, 0, 0, 0x86}},
      {"no mode byte", {4, 1, 0}},
      {"prefix past the end", {4, 1, 5, 'a'}},
      {"a prefix of 65 bytes", Join(prefix65, {0, 0x86, 15})},
      {"reconstruction data (not made by this build)", {4, 1, 0, 1, 2, 9, 9}},
      {"empty reconstruction data", {4, 1, 0, 1, 0}},
      {"a cabinet folder", {1, 1, 1, 100, 10, 0, 1, 0}},
      {"a zstd frame", {2, 1, 3, 0x28, 0xB5, 0x2F}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Rebuild(content, c.record, size, &out)) << c.name;
  }
  // A prefix of exactly 64 bytes is taken (it then has to match, and here
  // the stream was made without it).
  const Bytes with64 = Deflated(Join(Bytes(64, 'p'), content), standard);
  EXPECT_TRUE(Rebuild(content, Join(prefix64, {0, 0x86, 15}), with64.size(), &out));
  EXPECT_EQ(out, with64);
  // A set cancel flag: false at once, nothing written.
  std::atomic<bool> cancel{true};
  // Old bytes are put in first, so that the empty check shows that a cancelled call also clears
  // what the buffer held before.
  out.assign(5, 1);
  EXPECT_FALSE(Rebuild(content, good, size, &out, &cancel));
  EXPECT_TRUE(out.empty());
}

TEST(RebuildStream, PiecesTileTheNestedResult) {
  const Bytes content = Text(0, 20000);
  const DeflateParams standard;
  const Bytes stored = Deflated(content, standard);
  const Bytes nested = DeflateRebuildRecord(&standard, {}, nullptr, 0);
  const u64 n = stored.size();
  // The expected output: pieces are joined in the order the record lists them, while their offsets
  // point into the nested result. For {n - 7, 7} first, the output begins with the stream's last
  // seven bytes.
  const auto runs = [&](const std::vector<std::pair<u64, u64>>& pieces) {
    Bytes out;
    for (const auto& [offset, length] : pieces) {
      out.insert(out.end(), stored.begin() + offset, stored.begin() + offset + length);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<u64, u64>> pieces;
    bool ok;
  };
  // The overlap, gap and past-the-size cases also have lengths that do not add up to n: 100 + (n -
  // 90) is n + 10, and 100 + (n - 101) is n - 1. They therefore do not single out the tiling
  // check, which the pair after the loop does.
  const std::vector<Case> cases = {
      {"one piece", {{0, n}}, true},
      {"in order", {{0, 100}, {100, n - 100}}, true},
      {"out of order", {{n - 7, 7}, {0, 100}, {100, n - 107}}, true},
      {"overlap", {{0, 100}, {90, n - 90}}, false},
      {"gap", {{0, 100}, {101, n - 101}}, false},
      {"a zero length", {{0, n}, {5, 0}}, false},
      {"past the size", {{0, n - 10}, {n - 10, 11}}, false},
  };
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_EQ(Rebuild(content, Pieces(nested, c.pieces), n, &out), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(out, runs(c.pieces)) << c.name;
    }
  }
  // Pieces (0, 5) and (3, n - 5) pass every bound of their own (their lengths
  // add up to n) and fail only at the tiling check.
  Bytes out;
  EXPECT_TRUE(Rebuild(content, Pieces(nested, {{0, 5}, {5, n - 5}}), n, &out));
  // This covers bytes 3 and 4 twice and leaves the last two bytes uncovered, since the second
  // piece ends at 3 + n - 5 = n - 2.
  EXPECT_FALSE(Rebuild(content, Pieces(nested, {{0, 5}, {3, n - 5}}), n, &out));
  // Nesting is one level deep; a nested record of one byte is no record.
  EXPECT_FALSE(Rebuild(content, Pieces(Pieces(nested, {{0, n}}), {{0, n}}), n, &out));
  EXPECT_FALSE(Rebuild(content, Pieces({4}, {{0, n}}), n, &out));
}

// Numbers are LEB128 of at most ten bytes, the tenth at most 1, needless
// continuation bytes accepted.
TEST(RebuildRecordReader, NumbersAndBlobs) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    u64 value;
  };
  // Nine bytes carry 63 bits, so the tenth supplies bit 63 alone: 1 gives 2^63, and 2 would need
  // bit 64. Ten bytes of 0x80 fail because the tenth still asks for an eleventh.
  const std::vector<Case> cases = {
      {"one byte", {0x05}, true, 5},
      {"two bytes", {0xC8, 0x01}, true, 200},
      {"non-minimal", {0x85, 0x80, 0x00}, true, 5},
      {"tenth byte 1", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, true,
       u64{1} << 63},
      {"tenth byte 2", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, false, 0},
      {"eleven bytes", Bytes(10, 0x80), false, 0},
      {"truncated", {0x80}, false, 0},
      {"nothing", {}, false, 0},
  };
  for (const Case& c : cases) {
    Reader r{c.bytes.data(), c.bytes.size()};
    // The value is compared for failing cases too: a failed read has to return 0, not the bits
    // gathered so far.
    EXPECT_EQ(r.Get(), c.value) << c.name;
    EXPECT_EQ(r.ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r.avail, 0u) << c.name;
    }
  }
  // A blob of length 3 followed by one spare byte, which the third read below takes as a length of
  // 9 with nothing left behind it.
  const Bytes blob = {3, 'a', 'b', 'c', 9};
  Reader r{blob.data(), blob.size()};
  EXPECT_TRUE(r.ReadBlob(2).empty());
  EXPECT_FALSE(r.ok) << "longer than its maximum";
  // A failure sticks to the reader, so a fresh one is needed to read the same bytes again.
  r = Reader{blob.data(), blob.size()};
  EXPECT_EQ(r.ReadBlob(3), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(r.avail, 1u);
  EXPECT_TRUE(r.ReadBlob(100).empty());
  EXPECT_FALSE(r.ok) << "past the end";
  EXPECT_EQ(r.Get(), 0u) << "stays failed";
  Bytes written;
  Put(written, 200);
  Blob(written, blob.data(), 2);
  EXPECT_EQ(written, (Bytes{0xC8, 0x01, 2, 3, 'a'}));
}

// The tenth-byte rule reaches records: a kind-3 piece offset of ten bytes.
TEST(RebuildStream, ATenthLeb128ByteAbove1FailsTheRecord) {
  const Bytes content = Text(0, 2000);
  const DeflateParams standard;
  const Bytes stored = Deflated(content, standard);
  const Bytes nested = DeflateRebuildRecord(&standard, {}, nullptr, 0);
  Bytes record = {kRecordPieces, kRecordVersion};
  Blob(record, nested.data(), nested.size());
  record.push_back(1);  // one piece: offset 0 in ten bytes, then the length
  const Bytes zero_in_ten = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
  record.insert(record.end(), zero_in_ten.begin(), zero_in_ten.end());
  Put(record, stored.size());
  Bytes out;
  EXPECT_TRUE(Rebuild(content, record, stored.size(), &out)) << "non-minimal forms are read";
  // The piece length is the last number in the record, so the byte just before it is the tenth
  // byte of the offset. If the length takes two bytes, that is index size - 3.
  record[record.size() - Leb128Length(stored.size()) - 1] = 0x02;
  EXPECT_FALSE(Rebuild(content, record, stored.size(), &out));
}

TEST(DictionaryBlock, HoldsThe32KiBBeforeThePosition) {
  const Bytes content = Text(0, 40000);
  for (const u64 pos : {u64{0}, u64{100}, u64{32768}, u64{40000}}) {
    SCOPED_TRACE(pos);
    const Bytes block = DictionaryBlock(content, pos);
    ASSERT_EQ(block.size(), 32773u);
    // The header of a stored deflate block that is not final: a zero type byte, the length 0x8000
    // in little-endian order, then its complement 0x7FFF. With 32768 bytes of payload this makes
    // 32773.
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 5), (Bytes{0x00, 0x00, 0x80, 0xFF, 0x7F}));
    // Positions with less content before them are padded with zeros in front: at 100 the block
    // holds 32668 zeros and then 100 bytes. At 40000 it holds content bytes 7232 to 39999 and no
    // padding.
    const u64 held = std::min<u64>(pos, 32768);
    EXPECT_EQ(Bytes(block.begin() + 5, block.end() - held), Bytes(32768 - held, 0));
    EXPECT_EQ(Bytes(block.end() - held, block.end()),
              Bytes(content.begin() + (pos - held), content.begin() + pos));
  }
  // A raw stream after it inflates to the window and the stream's content.
  const Bytes tail = Text(40000, 5000);
  // The two can simply be joined because a stored block ends on a byte boundary and this one is
  // not marked final, so the inflater goes on into the next stream.
  const Bytes whole = Join(DictionaryBlock(content, 40000), Deflated(tail));
  Bytes out;
  u64 consumed = 0;
  ASSERT_TRUE(Inflate(whole.data(), whole.size(), false, 0, &out, &consumed, 1 << 20, nullptr));
  EXPECT_EQ(Bytes(out.begin() + 32768, out.end()), tail);
}

TEST(ReplaysZlibSettings, JudgesTheRecordThatDoesTheWork) {
  const DeflateParams standard;
  const Bytes settings = DeflateRebuildRecord(&standard, {}, nullptr, 0);
  const Bytes data = DeflateRebuildRecord(nullptr, {1, 2, 3}, nullptr, 0);
  EXPECT_FALSE(ReplaysZlibSettings(Bytes{4}.data(), 1)) << "too short to judge";
  EXPECT_FALSE(ReplaysZlibSettings(Bytes{2, 1, 0}.data(), 3));
  EXPECT_TRUE(ReplaysZlibSettings(settings.data(), settings.size()));
  // The answer for a kind-3 record comes from the record nested in it. The single piece {0, 1}
  // need not fit a real stream, because nothing is rebuilt here.
  const Bytes nested = Pieces(settings, {{0, 1}});
  EXPECT_TRUE(ReplaysZlibSettings(nested.data(), nested.size()));
  EXPECT_FALSE(ReplaysZlibSettings(data.data(), data.size()));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
