/*
 * Tests how the MSZIP folders of a cabinet become streams that can be rebuilt byte for byte, and
 * how damaged cabinets are refused. Cabinets come from a fixture, or from gcab and wixl where
 * these are installed, and go through the Find helper or, for an installer, through the finder for
 * whole files. ExpectWhole then ties a stream's pieces, stored bytes, content and record to each
 * other, and RecordBlocks decodes a record by hand. The damage cases patch fields of a good
 * cabinet at fixed offsets, which hold only while the fixture writes its header without a reserve
 * area.
 */
#include "core/filters/cab_folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/common/le_bytes.h"
#include "core/filters/compound_cabs.h"
#include "core/filters/rebuild_record.h"
#include "core/filters/rebuild_streams.h"
#include "core/filters/stream_rebuild.h"
#include "tests/support/cab_fixture.h"
#include "tests/support/host.h"
#include "tests/support/samples.h"
#include "tests/support/temp_folder.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;
using kavtest::CabFile;
using kavtest::CabFolder;
using kavtest::Cabinet;

// Slices of the sample texts, cut short where the sample ends.
Bytes Text(u64 offset, u64 n) {
  const Bytes& text = kavtest::SampleText();
  // Only the end is clamped: an offset past the sample's end would put the first iterator behind
  // the second.
  return Bytes(text.begin() + offset, text.begin() + std::min<u64>(text.size(), offset + n));
}

Bytes Source(u64 n) {
  const Bytes& source = kavtest::SampleSource();
  return Bytes(source.begin(), source.begin() + std::min<u64>(source.size(), n));
}

// The result says whether a usable cabinet starts at pos; how many folders were reported shows
// only in out, which may stay empty on success.
bool Find(const Bytes& buffer, std::vector<DeflateStream>* out, u64 pos = 0,
          u64 min_content = 1024, const std::atomic<bool>* cancel = nullptr) {
  return CabAt(buffer.data(), buffer.size(), pos, min_content, out, cancel);
}

// The stream's stored bytes are the buffer's pieces joined, and its record
// makes them again from its content.
void ExpectWhole(const Bytes& buffer, const DeflateStream& s) {
  // Joining the pieces in their listed order must give the stored bytes, so the order of the
  // pieces matters as much as their ranges.
  Bytes joined;
  u64 total = 0;
  for (const StoredPiece& p : s.pieces) {
    ASSERT_LE(p.offset + p.length, buffer.size());
    joined.insert(joined.end(), buffer.begin() + p.offset, buffer.begin() + p.offset + p.length);
    total += p.length;
  }
  EXPECT_EQ(joined, s.stored);
  EXPECT_EQ(total, s.length);
  ASSERT_FALSE(s.pieces.empty());
  EXPECT_EQ(s.offset, s.pieces[0].offset);
  Bytes made;
  ASSERT_TRUE(RebuildStream(s.content, s.record.data(), s.record.size(), s.length, &made, nullptr));
  EXPECT_EQ(made, s.stored);
  // A record as large as the bytes it replaces would save nothing.
  EXPECT_LT(s.record.size(), s.stored.size());
  EXPECT_EQ(s.label, "cab folder");
  EXPECT_TRUE(s.rebuilt);
  EXPECT_FALSE(s.zlib);
  EXPECT_EQ(s.window_bits, 15);
}

// The record's block fields: (u, c, t) per block.
std::vector<std::array<u64, 3>> RecordBlocks(const Bytes& record) {
  EXPECT_EQ(record[0], kRecordCabinet);
  EXPECT_EQ(record[1], kRecordVersion);
  // Two plain bytes, kind and version, come before the block count. Each block then has three
  // numbers and a blob.
  Reader r{record.data() + 2, record.size() - 2};
  std::vector<std::array<u64, 3>> blocks(r.Get());
  for (auto& b : blocks) {
    // A braced list is evaluated left to right, so the three reads fill u, c and t in the order
    // they are stored.
    b = {r.Get(), r.Get(), r.Get()};
    // The blob is read just to step over it; the next block's numbers start behind it.
    r.ReadBlob(record.size());
  }
  // Bytes left over would mean that the layout read here is not the one written.
  EXPECT_TRUE(r.ok && r.avail == 0);
  return blocks;
}

TEST(CabAt, MszipFoldersBecomeRebuiltStreams) {
  struct Case {
    const char* name;
    CabFolder folder;
    kavtest::CabOptions options;
    u64 tail;
  };
  // 100000 bytes at 32768 a block make three full blocks and one of 1696; 5500 at 1000 a block
  // make six. The tail is the t expected in every block, 1 only where the blocks end in a sync
  // flush.
  const Case cases[] = {
      {"text, four blocks", {Text(0, 100000)}, {}, 0},
      {"source at level 9", {Source(70000), 1, false, 9}, {}, 0},
      {"sync-flushed blocks", {Text(3, 70000), 1, true}, {}, 1},
      {"reserve present", {Text(7, 40000)}, {.reserve = true}, 0},
      {"blocks of 1000 bytes", {Text(11, 5500), 1, false, 6, 1000}, {}, 0},
      {"one block", {Text(0, 2000)}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two files cover the folder's content without a gap: a.txt has the first 1000 bytes and
    // b.txt the rest, so a case needs more than 1000 bytes of content.
    const Bytes cab = Cabinet({c.folder}, {{"a.txt", 1000, 0, 0}, {"b.txt",
                               static_cast<u32>(c.folder.content.size() - 1000), 1000, 0}},
                              c.options);
    // With 13 bytes in front, an offset counted from the cabinet instead of the buffer would show
    // up in ExpectWhole.
    Bytes buffer(13, 'x');
    buffer.insert(buffer.end(), cab.begin(), cab.end());
    std::vector<DeflateStream> out;
    ASSERT_TRUE(Find(buffer, &out, 13));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].content, c.folder.content);
    ExpectWhole(buffer, out[0]);
    const auto blocks = RecordBlocks(out[0].record);
    ASSERT_EQ(blocks.size(), out[0].pieces.size());
    u64 content = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      EXPECT_EQ(blocks[b][1], out[0].pieces[b].length);
      EXPECT_EQ(blocks[b][2], c.tail);
      content += blocks[b][0];
    }
    EXPECT_EQ(content, c.folder.content.size());
    ASSERT_EQ(out[0].members.size(), 2u);
    EXPECT_EQ(out[0].members[1].name, "b.txt");
    EXPECT_EQ(out[0].members[1].offset, 1000u);
  }
}

TEST(CabAt, OnlyMszipFoldersAreReported) {
  const Bytes text = Text(0, 50000);
  const CabFolder stored{Text(100, 3000), 0};
  const CabFolder lzx{Text(200, 3000), 0x1503};
  // 1000 bytes is under Find's default minimum of 1024.
  const CabFolder small{Text(300, 1000)};
  struct Case {
    const char* name;
    std::vector<CabFolder> folders;
    std::size_t found;
  };
  // A folder written as just {text} takes the fixture's default compression, which is MSZIP.
  const Case cases[] = {
      {"stored then MSZIP", {stored, {text}}, 1},
      {"LZX then MSZIP", {lzx, {text}}, 1},
      {"stored only", {stored}, 0},
      {"content below the minimum", {small}, 0},
      {"two MSZIP folders", {{text}, {Source(30000)}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes cab = Cabinet(c.folders);
    std::vector<DeflateStream> out;
    // A cabinet with nothing to report is still a success, so the cases with 0 found pass here
    // too.
    ASSERT_TRUE(Find(cab, &out));
    ASSERT_EQ(out.size(), c.found);
    for (const DeflateStream& s : out) ExpectWhole(cab, s);
  }
}

// Offsets of the first folder's first data block header.
u64 FirstBlock(const Bytes& cab) { return Le32(cab.data() + 36); }

TEST(CabAt, RefusesBadHeadersAndBlocks) {
  const Bytes good = Cabinet({{Text(0, 40000)}, {Text(9, 40000)}});
  const u64 block = FirstBlock(good);
  // A folder entry takes 8 bytes, so the second one starts at 36 + 8 = 44.
  const u64 second_folder = Le32(good.data() + 44);
  struct Case {
    const char* name;
    u64 at;
    Bytes bytes;
  };
  // Numbers are little-endian: {0x01, 0x80} is 32769, one more than a block may hold. In a block
  // header the stored size is at 4, the content size at 6 and the data at 8, where "CK" comes
  // before the deflate bytes at 10. The overlap case moves the second folder back by 8 bytes and
  // patches only the low half of its offset, so the subtraction must not borrow from the upper
  // half.
  const Case cases[] = {
      {"versionMinor 2", 24, {2}},
      {"versionMajor 2", 25, {2}},
      {"continued from another cabinet", 30, {1}},
      {"continued into another cabinet", 30, {2}},
      {"reserved field set", 4, {1}},
      {"no folders", 26, {0, 0}},
      {"cabinet longer than the buffer", 8, {0xFF, 0xFF, 0x0F, 0}},
      {"block of 32769 bytes", block + 6, {0x01, 0x80}},
      {"block of 0 bytes", block + 6, {0, 0}},
      {"cbData of 2", block + 4, {2, 0}},
      {"no CK", block + 8, {'C', 'J'}},
      {"damaged deflate data", block + 10, {0xFF, 0xFF, 0xFF}},
      {"second folder overlaps the first", 44, {static_cast<u8>(second_folder - 8),
                                                static_cast<u8>((second_folder - 8) >> 8)}},
      {"folder data before the file table", 36, {8, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good;
    std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + c.at);
    // One element put in beforehand shows whether a refused cabinet touches the list.
    std::vector<DeflateStream> out(1);
    EXPECT_FALSE(Find(bad, &out));
    EXPECT_EQ(out.size(), 1u) << "out is left as it was";
  }
  std::vector<DeflateStream> out;
  EXPECT_TRUE(Find(good, &out));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_FALSE(Find(good, &out, 1)) << "no MSCF there";
  EXPECT_FALSE(Find(good, &out, good.size() - 35)) << "fewer than 36 bytes";
  const std::atomic<bool> cancel{true};
  EXPECT_FALSE(Find(good, &out, 0, 1024, &cancel));
  // The refused calls, the cancelled one included, kept the two streams found before.
  EXPECT_EQ(out.size(), 2u);
}

TEST(CabAt, FileTableDecidesTheMembers) {
  const Bytes content = Text(0, 20000);
  struct Case {
    const char* name;
    std::vector<CabFile> files;
    std::vector<std::string> members;
  };
  // The two names sit on either side of the longest name accepted.
  const std::string n4095(4095, 'n');
  const std::string n4096(4096, 'n');
  // A file is given as name, size, offset in the content and folder index. A bad entry costs the
  // whole list, not just itself: the 4096-byte name also drops the good "a" before it. In the
  // overlap case "a" ends at 10000 and "b" starts at 9999, one byte too early.
  const Case cases[] = {
      {"in content order", {{"b", 15000, 5000, 0}, {"a", 5000, 0, 0}}, {"a", "b"}},
      {"name of 4095 bytes", {{n4095, 20000, 0, 0}}, {n4095}},
      {"name of 4096 bytes stops the list", {{"a", 100, 0, 0}, {n4096, 20000, 0, 0}}, {}},
      {"empty file is no member", {{"e", 0, 5, 0}, {"a", 20000, 0, 0}}, {"a"}},
      {"overlapping files", {{"a", 10000, 0, 0}, {"b", 10000, 9999, 0}}, {}},
      {"file past the content", {{"a", 20001, 0, 0}}, {}},
      {"folder index out of range", {{"a", 20000, 0, 1}}, {}},
      {"no files", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes cab = Cabinet({{content}}, c.files);
    std::vector<DeflateStream> out;
    ASSERT_TRUE(Find(cab, &out));
    // A file table that gives no members does not cost the stream itself.
    ASSERT_EQ(out.size(), 1u);
    std::vector<std::string> names;
    for (const ContentMember& m : out[0].members) names.push_back(m.name);
    EXPECT_EQ(names, c.members);
  }
}

TEST(InflateMszip, NeedsTheExactSizeAndEveryByte) {
  const Bytes content = Text(0, 20000);
  const Bytes cab = Cabinet({{content}});
  const u64 block = FirstBlock(cab);
  // The block's stored size counts the two bytes "CK", which are no deflate data.
  const u64 data = Le16(cab.data() + block + 4) - 2;
  // The dictionary block goes first because the data is inflated as one deflate stream behind it.
  // Its 32768 bytes come out in front of the content, hence the offset in the checks below.
  Bytes in = DictionaryBlock({}, 0);
  in.insert(in.end(), cab.begin() + block + 10, cab.begin() + block + 10 + data);
  Bytes out;
  EXPECT_TRUE(InflateMszip(in, content.size(), &out));
  EXPECT_EQ(out.size(), 32768 + content.size());
  EXPECT_TRUE(std::equal(content.begin(), content.end(), out.begin() + 32768));
  EXPECT_FALSE(InflateMszip(in, content.size() - 1, &out));
  // A refused call still leaves the output at the size asked for, so only the result tells whether
  // it can be used.
  EXPECT_EQ(out.size(), 32768 + content.size() - 1);
  EXPECT_FALSE(InflateMszip(in, content.size() + 1, &out));
  in.push_back(0);
  EXPECT_FALSE(InflateMszip(in, content.size(), &out)) << "a byte after the stream";
}

// A cabinet as a cabinet tool writes it.
TEST(CabAt, ReadsGcabCabinets) {
  if (!kavtest::HaveTool("gcab")) GTEST_SKIP() << "gcab is not installed";
  kavtest::TempFolder dir("cab");
  const Bytes text = Text(0, 120000);
  const Bytes source = Source(60000);
  // The unnamed stream is closed at the end of the statement, so the file is complete before the
  // tool reads it.
  std::ofstream((dir.path() / "text.txt").string(), std::ios::binary)
      .write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size()));
  std::ofstream((dir.path() / "source.c").string(), std::ios::binary)
      .write(reinterpret_cast<const char*>(source.data()),
             static_cast<std::streamsize>(source.size()));
  const std::string cab = (dir.path() / "t.cab").string();
  ASSERT_EQ(std::system(("cd '" + dir.path().string() + "' && gcab -cz '" + cab +
                         "' text.txt source.c > /dev/null 2>&1").c_str()),
            0);
  const Bytes bytes = kavtest::ReadFileBytes(cab);
  std::vector<DeflateStream> out;
  ASSERT_TRUE(Find(bytes, &out));
  // Both files share one folder, so they come back as two members of a single stream.
  ASSERT_EQ(out.size(), 1u);
  ExpectWhole(bytes, out[0]);
  ASSERT_EQ(out[0].members.size(), 2u);
  EXPECT_EQ(out[0].members[0].name, "text.txt");
  EXPECT_EQ(Bytes(out[0].content.begin(), out[0].content.begin() + text.size()), text);
}

// An installer as wixl writes it: the cabinet sits in a stream of a compound
// document, its folder is found through the document and its files are the
// stream's members.
TEST(CabAt, ReadsCabinetsInWixlInstallers) {
  if (!kavtest::HaveTool("wixl")) GTEST_SKIP() << "wixl is not installed";
  kavtest::TempFolder dir("msi");
  const Bytes text = Text(0, 120000);
  std::ofstream((dir.path() / "text.txt").string(), std::ios::binary)
      .write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size()));
  std::ofstream((dir.path() / "t.wxs").string()) << kavtest::WixlSource({{"text", "text.txt"}});
  ASSERT_EQ(std::system(("cd '" + dir.path().string() +
                         "' && wixl -o t.msi t.wxs > /dev/null 2>&1").c_str()),
            0);
  const Bytes msi = kavtest::ReadFileBytes((dir.path() / "t.msi").string());
  ASSERT_EQ(Bytes(msi.begin(), msi.begin() + 8),
            Bytes(kCompoundSignature, kCompoundSignature + 8));
  std::vector<DeflateStream> out;
  // The cabinet does not start at the file's start, and its bytes can lie scattered over the
  // document's sectors, so the search starts from the whole file instead of CabAt.
  ASSERT_TRUE(FindRebuildStreams(msi.data(), msi.size(), 1024, &out, nullptr));
  ASSERT_EQ(out.size(), 1u);
  // The record's kind differs from that of a plain cabinet, so RecordBlocks could not read it.
  EXPECT_EQ(out[0].record[0], kRecordPieces);
  ExpectWhole(msi, out[0]);
  ASSERT_EQ(out[0].members.size(), 1u);
  // The cabinet holds the name given first in the pair, not the name on disk.
  EXPECT_EQ(out[0].members[0].name, "text");
  EXPECT_EQ(Bytes(out[0].content.begin(), out[0].content.begin() + text.size()), text);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
