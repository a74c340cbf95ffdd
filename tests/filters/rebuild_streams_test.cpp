/*
 * Searches buffers holding cabinets, compound documents or zstd frames for compressed streams, and
 * checks that what is found can be remade byte for byte. Tables pair each built input with the
 * number of streams expected. Find runs the search, then ExpectStreams cuts the cabinet streams'
 * pieces out of the same buffer and replays each record through RebuildStream. Zstd streams come
 * back without pieces, so their test compares against the buffer itself.
 */
#include "core/filters/rebuild_streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "core/filters/cab_folders.h"
#include "core/filters/compound_cabs.h"
#include "core/common/le_bytes.h"
#include "core/filters/rebuild_record.h"
#include "core/filters/stream_rebuild.h"
#include "tests/support/cab_fixture.h"
#include "tests/support/compound_fixture.h"
#include "tests/support/samples.h"
#include "tests/support/zstd_fixture.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;
using kavtest::Cabinet;
using kavtest::Compound;
using kavtest::CompoundOptions;
using kavtest::SectorOrder;

// A slice of the sample text, cut short where the sample ends.
Bytes Text(u64 offset, u64 n) {
  const Bytes& text = kavtest::SampleText();
  // Only the end is clamped, so offset must not pass the end of the sample or the range would be
  // invalid.
  return Bytes(text.begin() + offset, text.begin() + std::min<u64>(text.size(), offset + n));
}

// The first argument is taken by value, so joining leaves the caller's buffer unchanged and calls
// can be nested.
Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool Find(const Bytes& buffer, std::vector<DeflateStream>* out,
          const std::atomic<bool>* cancel = nullptr) {
  return FindRebuildStreams(buffer.data(), buffer.size(), 1024, out, cancel);
}

// Every stream lies in the buffer where its pieces say, in ascending order
// without overlap, and its record makes its stored bytes.
void ExpectStreams(const Bytes& buffer, const std::vector<DeflateStream>& streams) {
  // Carried across streams as well as pieces: a stream may not start before the last piece of the
  // stream ahead of it has ended.
  u64 end = 0;
  for (const DeflateStream& s : streams) {
    ASSERT_FALSE(s.pieces.empty());
    EXPECT_EQ(s.offset, s.pieces[0].offset);
    EXPECT_GE(s.offset, end);
    Bytes joined;
    for (const StoredPiece& p : s.pieces) {
      ASSERT_GE(p.offset, end);
      // Must come before the slice below, which would otherwise run past the buffer. A failed
      // ASSERT leaves only this helper; the calling test goes on.
      ASSERT_LE(p.offset + p.length, buffer.size());
      joined.insert(joined.end(), buffer.begin() + p.offset, buffer.begin() + p.offset + p.length);
      end = p.offset + p.length;
    }
    EXPECT_EQ(joined, s.stored);
    // The length is the sum of the pieces, not the distance from first to last, so gaps between
    // pieces do not count.
    EXPECT_EQ(joined.size(), s.length);
    Bytes made;
    ASSERT_TRUE(RebuildStream(s.content, s.record.data(), s.record.size(), s.length, &made,
                              nullptr));
    EXPECT_EQ(made, s.stored);
  }
}

TEST(FindRebuildStreams, ScansForCabinets) {
  const Bytes a = Cabinet({{Text(0, 40000)}});
  const Bytes b = Cabinet({{Text(500, 20000)}, {Text(900, 30000)}});
  // The 0 makes this a stored folder, which holds nothing to rebuild and adds nothing to the
  // count.
  Bytes no_mszip = Cabinet({{Text(0, 5000), 0}});
  Bytes refused = a;
  refused[24] = 2;  // versionMinor
  struct Case {
    const char* name;
    Bytes buffer;
    // Counts folders, not cabinets: a has one and b has two, so the case that joins them expects
    // 3.
    std::size_t found;
  };
  const Case cases[] = {
      {"cabinet at the start", a, 1},
      {"cabinets after other bytes", Join(Join(Bytes(77, 'q'), a), Join(Bytes(5, 0), b)), 3},
      {"cabinet inside a stored cabinet is jumped over", Cabinet({{a, 0}}), 0},
      {"refused cabinet is passed by one byte", Join(refused, a), 1},
      {"stored-only cabinet then a cabinet", Join(no_mszip, a), 1},
      {"three bytes", Bytes{'M', 'S', 'C'}, 0},
      {"seven bytes", Bytes{'M', 'S', 'C', 'F', 0, 0, 0}, 0},
      {"compound signature on 511 bytes",
       Join(Bytes(kCompoundSignature, kCompoundSignature + 8), Bytes(503, 0)), 0},
      {"compound signature before a cabinet",
       Join(Bytes(kCompoundSignature, kCompoundSignature + 8), Join(Bytes(600, 0), a)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with two stale entries, so a search that only appended would give the wrong count.
    std::vector<DeflateStream> out(2);
    EXPECT_EQ(Find(c.buffer, &out), c.found > 0);
    ASSERT_EQ(out.size(), c.found) << "out is emptied first";
    ExpectStreams(c.buffer, out);
  }
  std::vector<DeflateStream> out;
  // Set before the search starts, so the result must be false even though the same cabinet gives a
  // stream in the table above.
  const std::atomic<bool> cancel{true};
  EXPECT_FALSE(Find(a, &out, &cancel));
}

TEST(FindRebuildStreams, ReadsCabinetsInCompoundDocuments) {
  const Bytes one = Cabinet({{Text(0, 60000)}});
  const Bytes two = Cabinet({{Text(100, 30000)}, {Text(7000, 50000)}});
  struct Case {
    const char* name;
    std::vector<Bytes> streams;
    CompoundOptions options;
    std::size_t found;
    u32 difat_sectors = 0;
  };
  // With 512-byte sectors a FAT sector maps 128 sectors, and the header lists 109 FAT sectors. A
  // DIFAT sector lists 127 more plus a link, so 240 FAT sectors leave 131 and need two. A stream
  // of 4095 bytes falls just under the 4096-byte cutoff and belongs in the mini stream.
  // Interleaved folders would break the no-overlap rule in ExpectStreams, so one is kept.
  const Case cases[] = {
      {"in order", {one}, {}, 1},
      {"two folders, 4096-byte sectors", {Bytes(5000, 'z'), two}, {4}, 2},
      {"reversed sectors", {one, Cabinet({{Text(100, 30000)}})}, {3, SectorOrder::kReversed}, 2},
      {"reversed folders share a sector", {two}, {3, SectorOrder::kReversed}, 1},
      {"interleaved folders keep the first", {one, Cabinet({{Text(40, 60000)}})},
       {3, SectorOrder::kInterleaved}, 1},
      {"cabinet stream of 4095 bytes", {Bytes(one.begin(), one.begin() + 4095)}, {}, 0},
      {"112 FAT sectors: 109 in the header, 3 in a DIFAT sector", {Bytes(7300000, 'z'), one},
       {}, 1, 1},
      {"240 FAT sectors: 109 in the header, the rest in a chain of two DIFAT sectors",
       {Bytes(15600000, 'z'), one}, {3, SectorOrder::kReversed}, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes doc = Compound(c.streams, c.options);
    // Header offset 72 holds the DIFAT sector count; this proves the fixture really built the
    // layout the case is named for.
    EXPECT_EQ(Le32(doc.data() + 72), c.difat_sectors);
    std::vector<DeflateStream> out(1);
    EXPECT_EQ(Find(doc, &out), c.found > 0);
    ASSERT_EQ(out.size(), c.found);
    // Pieces must ascend in the reversed layouts too, so stored holds a folder's bytes in file
    // order.
    ExpectStreams(doc, out);
    for (const DeflateStream& s : out) {
      EXPECT_EQ(s.record[0], kRecordPieces);
      EXPECT_EQ(s.label, "cab folder");
    }
    if (c.options.order == SectorOrder::kReversed) {
      const u64 sector = 512;
      // Reading out[0] relies on every reversed case expecting at least one stream.
      for (const StoredPiece& p : out[0].pieces) {
        // A piece starting 100 bytes into a sector may be at most 412 bytes long.
        EXPECT_LE(p.offset % sector + p.length, sector) << "pieces end at sector boundaries";
      }
    }
  }
}

TEST(FindRebuildStreams, RefusesDamagedCompoundDocuments) {
  const Bytes good = Compound({Cabinet({{Text(0, 60000)}})});
  // Counts the header as a sector. Sector n starts at (n + 1) * 512, so a block appended to a
  // 10-sector file gets number 9, which is sectors - 1.
  const u64 sectors = good.size() / 512;
  // One more sector whose last FAT-like entry points at itself.
  Bytes looped = good;
  looped.resize(good.size() + 512, 0);
  PutLe32(looped.data() + looped.size() - 4, static_cast<u32>(sectors - 1));
  // Header offset 68 names the first DIFAT sector, here the appended one.
  PutLe32(looped.data() + 68, static_cast<u32>(sectors - 1));
  // Copied once the chain start is set but before the counts differ: this copy claims one DIFAT
  // sector and ends its chain properly, while looped claims two and follows the link back to
  // itself.
  Bytes ended = looped;
  PutLe32(ended.data() + 72, 1);
  PutLe32(ended.data() + ended.size() - 4, 0xFFFFFFFE);
  PutLe32(looped.data() + 72, 2);
  struct Case {
    const char* name;
    Bytes doc;
    bool found;
  };
  const auto patched = [&](u64 at, std::vector<u8> bytes) {
    Bytes doc = good;
    std::copy(bytes.begin(), bytes.end(), doc.begin() + at);
    return doc;
  };
  // Offset 44 is the number of FAT sectors and offset 80 the second slot of the header's list, so
  // both slots are meant to name sector 0.
  Bytes twice = patched(44, {2, 0, 0, 0});
  PutLe32(twice.data() + 80, 0);
  // Offset 48 holds the directory's first sector. Entries are 128 bytes and the first is the root,
  // so this is the second: a directory at sector 5 gives 6 * 512 + 128 = 3200.
  const u64 entry = (Le32(good.data() + 48) + 1) * 512 + 128;
  const u64 size = Le32(good.data() + entry + 120);
  // Patched header fields are the major version at 26, byte order at 28 and sector shift at 30,
  // where 12 means 4096 bytes. In the directory entry, 66 is the object type and 120 the stream
  // size; adding 512 to the size asks for one more sector than the chain has.
  const Case cases[] = {
      {"as built", good, true},
      {"one DIFAT sector", ended, true},
      {"DIFAT chain revisits its sector", looped, false},
      {"version 3 with 4096-byte sectors", patched(30, {12, 0}), false},
      {"version 4 with 512-byte sectors", patched(26, {4, 0}), false},
      {"other byte order", patched(28, {0xFF, 0xFE}), false},
      {"no FAT sector", patched(44, {0, 0, 0, 0}), false},
      {"FAT sector listed twice", twice, false},
      {"directory chain leaves the file", patched(48, {0xFF, 0xFF, 0, 0}), false},
      {"stream chain one sector short",
       patched(entry + 120, {static_cast<u8>(size + 512), static_cast<u8>((size + 512) >> 8),
                             static_cast<u8>((size + 512) >> 16)}),
       false},
      {"stream of a storage", patched(entry + 66, {1}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DeflateStream> out(1);
    EXPECT_EQ(Find(c.doc, &out), c.found);
    if (c.found) ExpectStreams(c.doc, out);
  }
}

TEST(FindRebuildStreams, ScansForZstdFrames) {
  const Bytes a = kavtest::ZstdFrame(kavtest::Skewed(40000, 1), {3});
  const Bytes b = kavtest::ZstdFrame(kavtest::Skewed(9000, 2), {19, false, 0, true});
  const Bytes text = kavtest::ZstdFrame(Text(0, 40000), {3});  // record over half the frame
  const Bytes cab = Cabinet({{Text(0, 40000)}});
  struct Case {
    const char* name;
    Bytes buffer;
    std::size_t found;
    std::vector<u64> frames;  // offsets of the zstd streams among them
  };
  const Case cases[] = {
      {"two frames back to back", Join(a, b), 2, {0, a.size()}},
      {"frames among other bytes", Join(Join(Bytes(9, 'q'), a), Join(Bytes(3, 0), b)), 2,
       {9, 9 + a.size() + 3}},
      {"a frame turned away, then one taken", Join(text, b), 1, {text.size()}},
      {"a cabinet, then a frame", Join(cab, a), 2, {cab.size()}},
      {"a frame inside a stored cabinet is jumped over", Cabinet({{a, 0}}), 0, {}},
      {"a frame cut short", Bytes(a.begin(), a.end() - 1), 0, {}},
      {"a frame inside a compound document is not looked for", Compound({Join(a, a)}), 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DeflateStream> out(1);
    EXPECT_EQ(Find(c.buffer, &out), c.found > 0);
    ASSERT_EQ(out.size(), c.found);
    std::vector<u64> frames;
    for (const DeflateStream& s : out) {
      // Cabinet streams count towards found but not frames, which is why the cabinet case expects
      // two streams and one offset.
      if (s.label != "zstd content") continue;
      frames.push_back(s.offset);
      // A frame is one unbroken run, located by offset and length alone; ExpectStreams would fail
      // on the empty pieces.
      EXPECT_TRUE(s.pieces.empty());
      EXPECT_FALSE(s.zlib);
      EXPECT_EQ(s.window_bits, 15);
      Bytes made;
      ASSERT_TRUE(RebuildStream(s.content, s.record.data(), s.record.size(), s.length, &made,
                                nullptr));
      EXPECT_EQ(made, Bytes(c.buffer.begin() + s.offset, c.buffer.begin() + s.offset + s.length));
    }
    EXPECT_EQ(frames, c.frames);
  }
  // Frames are taken while their contents fit the bound together.
  const Bytes both = Join(a, b);
  // The contents are 40000 and 9000 bytes. A bound of 49000 admits both and 48999 only the first.
  // At 39999 the first is too big, yet the second is still taken, so an oversized frame does not
  // end the search.
  for (const auto& [bound, found] : {std::pair<u64, std::size_t>{49000, 2}, {48999, 1},
                                     {39999, 1}, {8999, 0}}) {
    std::vector<DeflateStream> out;
    FindRebuildStreamsWithin(both.data(), both.size(), 1024, &out, nullptr, bound);
    EXPECT_EQ(out.size(), found) << bound;
  }
  std::vector<DeflateStream> out;
  const std::atomic<bool> cancel{true};
  EXPECT_FALSE(Find(a, &out, &cancel));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
