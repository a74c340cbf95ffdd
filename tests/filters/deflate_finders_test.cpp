/*
 * Tests the search for deflate streams in zip, gzip, PNG, PDF, loose git object and git pack
 * files, together with the tar listing, PNG size and inflate helpers it works with. Most tests
 * build a file with a fixture, run it through Find and pass the streams to ExpectDescribes, which
 * inflates the stored bytes again and compares them with the content. Damage is made by patching a
 * byte at a known place of a format's header or trailer. What survives depends on the format: a
 * zip walk keeps the members before the damage, while a gzip walk gives up everything. The last
 * tests bound the memory that contents may take.
 */
#include "core/filters/deflate_finders.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core/filters/deflate_rebuild.h"
#include "tests/support/deflate_fixture.h"
#include "tests/support/host.h"
#include "tests/support/samples.h"
#include "tests/support/tar_fixture.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;
using kavtest::Deflated;

// The smallest content worth reporting, counted after inflating. Several cases sit close to it,
// such as the zip member of 1023 bytes.
constexpr u64 kMinimum = 1024;

// Nothing is clamped here: offset + n must lie within the sample. The furthest use, 40000 bytes
// from 80000, needs a sample of at least 120000 bytes.
Bytes Text(u64 offset, u64 n) {
  const Bytes& text = kavtest::SampleText();
  return Bytes(text.begin() + offset, text.begin() + offset + n);
}

Bytes Join(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<DeflateStream> Find(const Bytes& file, bool png = true, u64 minimum = kMinimum,
                                const std::atomic<bool>* cancel = nullptr) {
  std::vector<DeflateStream> out(1);  // emptied by the finder
  const bool found = FindDeflateStreams(file.data(), file.size(), minimum, &out, png, cancel);
  // Checked on every search made through this helper: the result is true exactly when the list is
  // not empty.
  EXPECT_EQ(found, !out.empty());
  return out;
}

// The stored bytes a record describes.
Bytes Stored(const Bytes& file, const DeflateStream& s) {
  // A stream in one run lists no pieces and is read from the file at its offset. Only a stream
  // split over several places carries its own joined copy.
  if (!s.pieces.empty()) return s.stored;
  return Bytes(file.begin() + s.offset, file.begin() + s.offset + s.length);
}

// A record's stored bytes inflate (raw, or wrapped when `zlib`) to its
// content, header included.
void ExpectDescribes(const Bytes& file, const DeflateStream& s) {
  const Bytes stored = Stored(file, s);
  ASSERT_EQ(stored.size(), s.length);
  Bytes content;
  u64 consumed = 0;
  // The size hint is 0, so nothing about the size is assumed, and the output is limited to 1 GiB.
  ASSERT_TRUE(Inflate(stored.data(), stored.size(), s.zlib, 0, &content, &consumed,
                      u64{1} << 30, nullptr));
  // Stored bytes that go on after the stream's end would inflate to the same content, so the count
  // of bytes used is checked as well.
  EXPECT_EQ(consumed, stored.size());
  EXPECT_EQ(content, s.content);
}

TEST(FindDeflateStreams, ZipMembersAndWhereTheWalkStops) {
  const Bytes a = Text(0, 5000), b = Text(5000, 3000), c = Text(9000, 4000);
  struct Case {
    const char* name;
    std::vector<kavtest::ZipMember> members;
    std::vector<std::string> labels;
  };
  // The flags after a member's content are stored, encrypted and data descriptor, then the level.
  // A plain stored member is stepped over by its size. With a descriptor the local header lacks
  // that size, and stored data has no end mark of its own as a deflate stream has, so the walk
  // cannot go on to c.txt.
  const std::vector<Case> cases = {
      {"deflated, stored, deflated",
       {{"a.txt", a}, {"b.txt", b, true}, {"dir/c.txt", c, false, false, false, 9}},
       {"a.txt", "dir/c.txt"}},
      {"the second encrypted", {{"a.txt", a}, {"b.txt", b, false, true}, {"c.txt", c}}, {"a.txt"}},
      {"data descriptors", {{"a.txt", a, false, false, true}, {"c.txt", c, false, false, true}},
       {"a.txt", "c.txt"}},
      {"small, empty and one-byte members passed over",
       {{"small", Text(0, 1023)}, {"empty", {}}, {"one", {'x'}}, {"c.txt", c}}, {"c.txt"}},
      {"a stored member with a descriptor stops the walk",
       {{"a.txt", a}, {"b.txt", b, true, false, true}, {"c.txt", c}}, {"a.txt"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes zip = kavtest::Zip(k.members);
    const std::vector<DeflateStream> found = Find(zip);
    ASSERT_EQ(found.size(), k.labels.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].label, k.labels[i]);
      EXPECT_FALSE(found[i].zlib);
      EXPECT_EQ(found[i].window_bits, 15);
      ExpectDescribes(zip, found[i]);
    }
  }
}

TEST(FindDeflateStreams, ZipWalkEndsAtAWrongCompressedSize) {
  Bytes zip = kavtest::Zip({{"a.txt", Text(0, 5000)}, {"c.txt", Text(9000, 4000)}});
  const std::vector<DeflateStream> whole = Find(zip);
  ASSERT_EQ(whole.size(), 2u);
  // The second member's compressed size one too large: the first stays.
  const u64 second = whole[1].offset - 30 - 5;
  // A local header has 30 fixed bytes and then the name, here the 5 bytes of "c.txt", so taking 35
  // from the data's offset gives the header's start. The compressed size is at byte 18 of it.
  zip[second + 18]++;
  const std::vector<DeflateStream> found = Find(zip);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].label, "a.txt");
}

TEST(FindDeflateStreams, GzipMembers) {
  const Bytes first = Text(0, 6000), second = Text(7000, 5000);
  const Bytes one = kavtest::GzipMember(first, "notes.txt");
  const Bytes two = kavtest::GzipMember(second);
  const Bytes file = Join({one, two});
  std::vector<DeflateStream> found = Find(file);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].label, "notes.txt");
  // The fixed header is 10 bytes, and "notes.txt" with its closing NUL takes 10 more, so the data
  // starts at 20.
  EXPECT_EQ(found[0].offset, 10u + 10u);
  EXPECT_EQ(found[1].label, kGzipStreamName);
  EXPECT_EQ(found[1].offset, one.size() + 10) << "the second member follows the trailer";
  for (const DeflateStream& s : found) ExpectDescribes(file, s);

  // A small first member is passed over; the next is still recorded.
  found = Find(Join({kavtest::GzipMember(Text(0, 100)), two}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].content, second);

  // Any damage gives nothing at all, the good first member included.
  Bytes wrong_crc = file;
  // A member ends in the CRC and the size of its content, four bytes each. The byte 8 from the end
  // is the CRC's first, and the last byte is the size's highest.
  wrong_crc[file.size() - 8] ^= 1;
  Bytes wrong_size = file;
  wrong_size[file.size() - 1] ^= 1;
  const Bytes truncated(file.begin(), file.end() - 3);
  Bytes bad_flags = file;
  // The flags are byte 3 of a member's header, and 0x20 is one of the bits the format reserves.
  bad_flags[one.size() + 3] |= 0x20;
  const Bytes* const damaged_files[] = {&wrong_crc, &wrong_size, &truncated, &bad_flags};
  for (const Bytes* damaged : damaged_files) {
    EXPECT_TRUE(Find(*damaged).empty());
  }
  // One stray byte after the last member ends the walk normally.
  EXPECT_EQ(Find(Join({file, {0x1F}})).size(), 2u);
}

TEST(FindDeflateStreams, GzipHeaderFields) {
  const Bytes content = Text(100, 3000);
  const Bytes member = kavtest::GzipMember(content);
  // The plain member's 10-byte header is cut off so that hand-made headers can go in front. The
  // trailer stays right, as it covers only the content.
  const Bytes body(member.begin() + 10, member.end());
  // FEXTRA, FNAME, FCOMMENT and FHCRC together.
  Bytes header = {0x1F, 0x8B, 8, 2 | 4 | 8 | 16, 0, 0, 0, 0, 0, 3, 3, 0, 'a', 'b', 'c'};
  for (char ch : std::string("dir/name.txt")) header.push_back(static_cast<u8>(ch));
  header.push_back(0);
  for (char ch : std::string("a comment")) header.push_back(static_cast<u8>(ch));
  header.push_back(0);
  // The header checksum is the low 16 bits of the CRC-32 over all header bytes before it, stored
  // low byte first.
  const u32 crc = static_cast<u32>(crc32(0, header.data(), static_cast<uInt>(header.size())));
  header.push_back(static_cast<u8>(crc));
  header.push_back(static_cast<u8>(crc >> 8));
  std::vector<DeflateStream> found = Find(Join({header, body}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].label, "dir/name.txt");
  EXPECT_EQ(found[0].offset, header.size());
  header.back() ^= 1;
  EXPECT_TRUE(Find(Join({header, body})).empty()) << "a wrong header CRC";

  // A name longer than 4096 bytes is passed over: the member is still found.
  Bytes named = {0x1F, 0x8B, 8, 8, 0, 0, 0, 0, 0, 3};
  // One byte over the limit. Only the name is given up, so the stream gets the label of a nameless
  // one.
  named.insert(named.end(), 4097, 'n');
  named.push_back(0);
  found = Find(Join({named, body}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].label, kGzipStreamName);
}

TEST(FindDeflateStreams, TarMembersOfAGzipContent) {
  const std::string long_name = std::string(120, 'x').append("/long.txt");
  kavtest::Tar tar;
  // The folder and the empty file give no member. The long name replaces "ignored" as the name of
  // the file after it, and type '7' counts as a file. The minimum does not apply to members: b.c
  // has just 100 bytes.
  tar.File("docs/a.txt", Text(0, 2000))
      .Special("docs", '5')
      .File("empty", {})
      .LongName(long_name)
      .File("ignored", Text(2000, 700))
      .File("b.c", Text(3000, 100), '7');
  const Bytes whole = tar.End();
  std::vector<DeflateStream> found = Find(kavtest::GzipMember(whole, "t.tar"));
  ASSERT_EQ(found.size(), 1u);
  // This refers into found, so it must not be used after found is assigned again below.
  const std::vector<ContentMember>& m = found[0].members;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].name, "docs/a.txt");
  EXPECT_EQ(m[0].offset, 512u);
  EXPECT_EQ(m[0].size, 2000u);
  EXPECT_EQ(m[1].name, long_name);
  EXPECT_EQ(m[1].size, 700u);
  EXPECT_EQ(m[2].name, "b.c");
  for (const ContentMember& member : m) {
    // The offsets must fit both the tar as it was built and the content that came out of the gzip
    // stream.
    EXPECT_EQ(Bytes(whole.begin() + member.offset, whole.begin() + member.offset + member.size),
              Bytes(found[0].content.begin() + member.offset,
                    found[0].content.begin() + member.offset + member.size));
  }
  // Without its end blocks the same image lists nothing, and is still a stream.
  found = Find(kavtest::GzipMember(tar.bytes()));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].members.empty());
}

TEST(FindTarMembers, Cases) {
  const Bytes data = Text(0, 600);
  const auto image = [&](const kavtest::Tar& t) { return t.End(); };
  kavtest::Tar plain;
  plain.File("a", data);
  Bytes ustar_prefix = kavtest::TarHeader("file.txt", data.size(), '0', "some/folder");
  ustar_prefix.insert(ustar_prefix.end(), data.begin(), data.end());
  // The 512-byte header and 600 bytes of data end at 1112, which rounds up to 1536. The 1024 zero
  // bytes after that are the two blocks of the end marker.
  ustar_prefix.resize(1536 + 1024, 0);
  Bytes shifted(700, 0);  // the image starts at 700, within the first 1024 bytes
  const Bytes plain_image = image(plain);
  shifted.insert(shifted.end(), plain_image.begin(), plain_image.end());
  Bytes too_late(1024, 0);
  too_late.insert(too_late.end(), plain_image.begin(), plain_image.end());
  Bytes dirty_end = plain_image;
  dirty_end.back() = 1;
  Bytes base256 = plain_image;
  // Byte 124 is where the size field starts, and its top bit marks a binary size instead of octal
  // digits. The header checksum covers this field, hence the reseal, so that the size is what gets
  // refused and not the checksum.
  base256[124] = 0x80;
  kavtest::Reseal(base256, "%06o", 6);
  Bytes spaces = plain_image;
  std::memset(spaces.data() + 124, ' ', 12);
  kavtest::Reseal(spaces, "%06o", 6);
  Bytes short_data = plain_image;
  short_data.resize(512 + 512);  // the data block, but no end marker

  struct Case {
    const char* name;
    Bytes content;
    std::vector<std::pair<std::string, u64>> members;  // name, offset
  };
  // For the shifted image the member's data is expected at 700 + 512 = 1212: offsets count from
  // the start of the content, not of the image.
  const std::vector<Case> cases = {
      {"one member", plain_image, {{"a", 512}}},
      {"ustar prefix", ustar_prefix, {{"some/folder/file.txt", 512}}},
      {"starts at 700", shifted, {{"a", 1212}}},
      {"starts at 1024", too_late, {}},
      {"end marker not all zero", dirty_end, {}},
      {"base-256 size", base256, {}},
      {"size of spaces only", spaces, {}},
      {"no end marker", short_data, {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ContentMember> m = FindTarMembers(c.content);
    ASSERT_EQ(m.size(), c.members.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
      EXPECT_EQ(m[i].name, c.members[i].first);
      EXPECT_EQ(m[i].offset, c.members[i].second);
      // Every image here is built from the same 600 bytes, so one size fits all the members.
      EXPECT_EQ(m[i].size, data.size());
    }
  }
}

TEST(FindDeflateStreams, PngImageDataInOneOrSeveralChunks) {
  const Bytes content = Text(0, 20000);
  // The third option is the window size in bits, which must come back in window_bits, and the last
  // one asks for the zlib wrapper.
  const Bytes wrapped = Deflated(content, {9, 8, 13, true});
  for (int chunks : {1, 3}) {
    SCOPED_TRACE(chunks);
    const Bytes png = kavtest::Png(wrapped, chunks);
    EXPECT_TRUE(Find(png, false).empty()) << "PNG files only when asked for";
    const std::vector<DeflateStream> found = Find(png);
    ASSERT_EQ(found.size(), 1u);
    const DeflateStream& s = found[0];
    EXPECT_EQ(s.label, kPngDataName);
    EXPECT_EQ(s.window_bits, 13);
    EXPECT_FALSE(s.zlib);
    // The wrapper is 2 bytes in front and 4 behind, so 6 bytes are left out and the stream counts
    // as raw deflate.
    EXPECT_EQ(s.length, wrapped.size() - 6) << "header and Adler-32 are not stored bytes";
    EXPECT_EQ(s.pieces.size(), chunks == 1 ? 0u : 3u);
    ExpectDescribes(png, s);
    if (chunks == 3) {
      u64 total = 0;
      // The pieces must follow the stored bytes in order, each one starting where the last ended.
      for (const StoredPiece& p : s.pieces) {
        EXPECT_EQ(Bytes(png.begin() + p.offset, png.begin() + p.offset + p.length),
                  Bytes(s.stored.begin() + total, s.stored.begin() + total + p.length));
        total += p.length;
      }
      EXPECT_EQ(total, s.length);
      EXPECT_EQ(s.offset, s.pieces[0].offset);
    }
  }
  Bytes no_data = kavtest::Png({}, 1);
  EXPECT_TRUE(Find(no_data).empty());
  EXPECT_TRUE(Find(kavtest::Png(Deflated(Text(0, 500), {6, 8, 15, true}), 2)).empty())
      << "too small";
}

// The inflated size of the image data, from the header chunk alone: a
// filter byte and the packed pixels per row, per pass when interlaced; 0 for
// a header that is no PNG's.
TEST(PngInflatedSize, FromTheHeaderChunk) {
  using kavtest::PngShape;
  // A row costs its filter byte plus its pixels: 3 RGB pixels of 16 bits take 3 * 3 * 2 = 18, so
  // two rows make 38. The interlaced 5 x 5 image at 4 bytes a pixel adds up its passes: 5 + 5 + 9
  // + 10 + 13 + 27 + 42 = 111. A pass without pixels adds nothing, not even filter bytes. A size
  // that does not fit in 64 bits becomes kAllOnes instead of wrapping round.
  const struct {
    PngShape shape;
    u64 size;
  } cases[] = {
      {{1, 1, 8, 0, 0}, 2},
      {{100, 100, 8, 0, 0}, 100 * 101},
      {{3, 2, 16, 2, 0}, 2 * (1 + 18)},         // RGB, two bytes a sample
      {{10, 1, 1, 3, 0}, 1 + 2},                // palette, a bit a pixel
      {{4000, 3000, 8, 6, 0}, 3000ull * 16001},
      {{5, 5, 8, 6, 1}, 111},                   // interlaced: seven passes
      {{1, 1, 16, 4, 1}, 5},                    // only the first pass has a pixel
      {{0x7FFFFFFF, 0x7FFFFFFF, 16, 6, 0}, kAllOnes},  // past 64 bits
      {{0, 1, 8, 0, 0}, 0},
      {{1, 0x80000000u, 8, 0, 0}, 0},
      {{1, 1, 16, 3, 0}, 0},                    // no 16-bit palettes
      {{1, 1, 4, 2, 0}, 0},                     // nor RGB under 8 bits
      {{1, 1, 8, 5, 0}, 0},
      {{1, 1, 8, 0, 2}, 0},
  };
  for (const auto& c : cases) {
    // The image data is the same for every shape and fits none of them on purpose, as the size
    // must come from the header alone.
    const Bytes png = kavtest::Png(Deflated(Text(0, 100), {6, 8, 15, true}), 1, c.shape);
    EXPECT_EQ(PngInflatedSize(png.data(), png.size()), c.size)
        << c.shape.width << "x" << c.shape.height << " depth " << int{c.shape.depth} << " colour "
        << int{c.shape.colour} << " interlace " << int{c.shape.interlace};
  }
  const Bytes png = kavtest::Png(Deflated(Text(0, 100), {6, 8, 15, true}), 1, {100, 100});
  EXPECT_EQ(PngInflatedSize(png.data(), kPngHeaderBytes - 1), 0u) << "cut short";
  // Byte 0 belongs to the signature, 11 is the last byte of the first chunk's length, 12 the first
  // letter of its type, and 26 the compression method, which may only be 0.
  for (std::size_t at : {0, 11, 12, 26}) {
    Bytes damaged = png;
    damaged[at] ^= 1;
    EXPECT_EQ(PngInflatedSize(damaged.data(), damaged.size()), 0u) << at;
  }
}

TEST(FindDeflateStreams, PdfStreams) {
  const Bytes a = Text(0, 4000), b = Text(4000, 200), c = Text(5000, 3000);
  const Bytes pdf = kavtest::Pdf({Deflated(a, {6, 8, 15, true}), Deflated(b, {6, 8, 15, true}),
                                  Deflated(c, {9, 9, 12, true})});
  std::vector<DeflateStream> found = Find(pdf);
  ASSERT_EQ(found.size(), 2u) << "the small stream is passed over";
  EXPECT_EQ(found[0].content, a);
  EXPECT_EQ(found[1].content, c);
  EXPECT_EQ(found[1].window_bits, 12);
  for (const DeflateStream& s : found) {
    EXPECT_EQ(s.label, kPdfStreamName);
    ExpectDescribes(pdf, s);
  }
  // CR LF puts the data after the LF; a lone CR right before it.
  for (const char* eol : {"\r\n", "\r"}) {
    const Bytes crlf = kavtest::Pdf({Deflated(a, {6, 8, 15, true})}, eol);
    found = Find(crlf);
    ASSERT_EQ(found.size(), 1u) << eol;
    EXPECT_EQ(found[0].content, a);
  }
  EXPECT_TRUE(Find(kavtest::Pdf({Deflated(a, {6, 8, 15, true})}, " ")).empty());
  // "endstream" followed by zlib data is no stream start.
  Bytes trick(pdf.begin(), pdf.begin() + 20);
  // The first 20 bytes of a real PDF are kept so that the buffer is still taken for one. The word
  // ends in "stream", so a search for that word alone would be fooled.
  const Bytes more = Join({{'e', 'n', 'd', 's', 't', 'r', 'e', 'a', 'm', '\n'},
                           Deflated(a, {6, 8, 15, true})});
  trick.insert(trick.end(), more.begin(), more.end());
  EXPECT_TRUE(Find(trick).empty());
  // The header must start within the first 1024 bytes.
  Bytes late(1020, ' ');
  // The PDF now starts at byte 1020, so its five-byte mark "%PDF-" runs to 1025, over the 1024
  // bytes.
  late.insert(late.end(), pdf.begin(), pdf.end());
  EXPECT_TRUE(Find(late).empty());
}

TEST(FindDeflateStreams, LooseGitObjects) {
  const Bytes data = Text(0, 5000);
  const Bytes object = kavtest::LooseObject("blob", data);
  std::vector<DeflateStream> found = Find(object);
  ASSERT_EQ(found.size(), 1u);
  const DeflateStream& s = found[0];
  // The 2-byte zlib header is skipped and the 4-byte checksum left off, as for PNG, so the length
  // is 6 less than the object's.
  EXPECT_EQ(s.offset, 2u);
  EXPECT_EQ(s.length, object.size() - 6);
  // The content starts with "blob 5000" and a NUL, 10 bytes that belong to the object's header and
  // not to its data.
  EXPECT_EQ(s.header_length, 10u);
  EXPECT_FALSE(s.zlib);
  EXPECT_TRUE(s.label.empty());
  ExpectDescribes(object, s);
  EXPECT_EQ(Bytes(s.content.begin() + 10, s.content.end()), data);

  struct Case {
    const char* name;
    Bytes object;
  };
  // The third argument replaces the digits of the size. The small tree has 1000 bytes of data and
  // 10 of header, still under 1024. 2^30 is 1073741824, so the last case is one past it.
  const Case refused[] = {
      {"digits 4999 for 5000 bytes", kavtest::LooseObject("blob", data, "4999")},
      {"no digits", kavtest::LooseObject("blob", data, "x")},
      {"another type word", kavtest::LooseObject("blobs", data)},
      {"under the minimum", kavtest::LooseObject("tree", Text(0, 1000))},
      {"21 digits", kavtest::LooseObject("blob", data, "000000000000000005000")},
      {"a value past 2^30", kavtest::LooseObject("blob", data, "1073741825")},
  };
  for (const Case& c : refused) EXPECT_TRUE(Find(c.object).empty()) << c.name;
  // Leading zeros are accepted as long as the digits number no more than 20.
  EXPECT_EQ(Find(kavtest::LooseObject("commit", data, "00000000000000005000")).size(), 1u)
      << "20 digits";
  Bytes longer = object;
  longer.push_back(0);
  EXPECT_TRUE(Find(longer).empty()) << "the stream must fill the buffer";
}

TEST(FindDeflateStreams, GitPackObjects) {
  const Bytes a = Text(0, 3000), b = Text(3000, 500), c = Text(4000, 70000);
  // Each object is given as its type number and content. The middle one has 500 bytes, too few to
  // report, but the walk must still step over it to reach the third.
  const Bytes pack = kavtest::Pack({{3, a}, {1, b}, {2, c}});
  std::vector<DeflateStream> found = Find(pack);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].content, a);
  EXPECT_EQ(found[1].content, c);
  for (const DeflateStream& s : found) {
    // Unlike a loose object, a packed one is kept with its zlib wrapper as part of the stored
    // bytes.
    EXPECT_TRUE(s.zlib);
    EXPECT_TRUE(s.label.empty());
    ExpectDescribes(pack, s);
  }
  Bytes version4 = pack;
  // The version is a big-endian number in bytes 4 to 7, so byte 7 is its low end.
  version4[7] = 4;
  EXPECT_TRUE(Find(version4).empty());
  // An object whose size field is wrong ends the walk there.
  Bytes wrong = pack;
  // Byte 12 follows the pack header and starts the first object. Its low four bits are the low
  // bits of the size, so 3000 becomes 3001. As this is the first object, nothing was found before
  // it.
  wrong[12] ^= 1;
  EXPECT_TRUE(Find(wrong).empty());
}

TEST(FindDeflateStreams, SizesAndCancel) {
  EXPECT_TRUE(Find({0x1F, 0x8B}).empty()) << "two bytes run the gzip walk";
  EXPECT_TRUE(Find({}).empty());
  EXPECT_TRUE(Find({'P', 'K', 3, 4}).empty());
  const Bytes gz = kavtest::GzipMember(Text(0, 4000));
  std::atomic<bool> cancel{true};
  EXPECT_TRUE(Find(gz, true, kMinimum, &cancel).empty());
  // The same file without the flag shows that the cancel alone emptied the result.
  EXPECT_EQ(Find(gz).size(), 1u);
  // A buffer over 1 GiB is refused before anything is read (its pages are
  // never touched).
  const u64 size = kMaxFinderBytes + 1;
  const kavtest::ZeroPages map(size);
  ASSERT_NE(map.data(), nullptr);
  // The element put in beforehand proves that a refused buffer clears the list too.
  std::vector<DeflateStream> out(1);
  EXPECT_FALSE(FindDeflateStreams(map.data(), size, kMinimum, &out, true, nullptr));
  EXPECT_TRUE(out.empty());
}

// The contents a walk holds together are bounded (1 GiB, tried here with a
// smaller bound): a walk that would pass it gives no records at all, even
// those found before.
TEST(FindDeflateStreams, ContentsTogetherStayWithinTheBound) {
  const Bytes a = Text(0, 40000), b = Text(40000, 40000), c = Text(80000, 40000);
  const Bytes pdf = kavtest::Pdf({Deflated(a, {6, 8, 15, true}), Deflated(b, {6, 8, 15, true}),
                                  Deflated(c, {6, 8, 15, true})});
  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"zip", kavtest::Zip({{"a", a}, {"b", b}, {"c", c}})},
      {"gzip", Join({kavtest::GzipMember(a), kavtest::GzipMember(b), kavtest::GzipMember(c)})},
      {"pack", kavtest::Pack({{3, a}, {3, b}, {3, c}})},
      {"pdf", pdf},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<DeflateStream> out;
    // The three contents of 40000 bytes come to 120000, so the bound itself is still allowed.
    EXPECT_TRUE(FindDeflateStreamsWithin(k.file.data(), k.file.size(), kMinimum, &out, true,
                                         nullptr, 120000));
    EXPECT_EQ(out.size(), 3u) << "exactly at the bound";
    // With one byte less the first two contents still fit, at 80000, and the third does not. The
    // list comes back empty all the same.
    EXPECT_FALSE(FindDeflateStreamsWithin(k.file.data(), k.file.size(), kMinimum, &out, true,
                                          nullptr, 119999));
    EXPECT_TRUE(out.empty());
  }
}

// A size field read from the file chooses only the first allocation, never
// more than the stream could inflate to.
TEST(Inflate, ASizeHintDoesNotAllocateBeyondWhatTheInputCanGive) {
  const Bytes content = Text(0, 3000);
  const Bytes raw = Deflated(content);
  Bytes out;
  u64 consumed = 0;
  ASSERT_TRUE(Inflate(raw.data(), raw.size(), false, u64{1} << 30, &out, &consumed, u64{1} << 30,
                      nullptr));
  EXPECT_EQ(out, content);
  // Deflate can expand its input at most 1032 times, so this follows from the input's size and not
  // from the 1 GiB hint; 4096 is an allowance on top.
  EXPECT_LE(out.capacity(), 1032 * raw.size() + 4096);
  // The zip walk passes a member's uncompressed size as the hint.
  Bytes zip = kavtest::Zip({{"a.txt", content}});
  // The uncompressed size is at bytes 22 to 25 of the first local header, low byte first, so 0x40
  // in the last makes 0x40000000. The wrong size does not cost the member: it is still found.
  zip[22] = zip[23] = zip[24] = 0;
  zip[25] = 0x40;  // 1 GiB
  const std::vector<DeflateStream> found = Find(zip);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_LE(found[0].content.capacity(), 1032 * raw.size() + 4096);
}

// Contents are held until the archive is written: the buffer they grew in by
// doubling gives back its spare room, with or without a size to start from.
TEST(Inflate, ContentsHoldNoSpareRoom) {
  // A buffer that grew by doubling would pass 2097152 and end at 4194304 bytes. The checks below
  // allow an eighth over the content, about 3375000, so they fail if that room is kept.
  Bytes content;  // 3 MB of numbers, past a power of two
  for (u32 i = 0; content.size() < 3000000; ++i) {
    const std::string line = std::to_string(i * 7919u % 100003u) + "\n";
    content.insert(content.end(), line.begin(), line.end());
  }
  const Bytes raw = Deflated(content);
  Bytes out;
  u64 consumed = 0;
  // The hint is 0 here, so the buffer has to grow from nothing.
  ASSERT_TRUE(Inflate(raw.data(), raw.size(), false, 0, &out, &consumed, u64{1} << 30, nullptr));
  EXPECT_EQ(out, content);
  EXPECT_LE(out.capacity(), content.size() + content.size() / 8);
  const std::vector<DeflateStream> found = Find(kavtest::GzipMember(content));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].content, content);
  EXPECT_LE(found[0].content.capacity(), content.size() + content.size() / 8);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
