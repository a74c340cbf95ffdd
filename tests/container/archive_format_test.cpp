/*
 * Pins down the archive's tables and block lists byte by byte, from the LEB128 numbers they are
 * made of up to the refusal of malformed ones. Out assembles bytes by hand, MemoryArchive serves
 * them to a Reader, and the parse functions fill a Parsed or give an error that is compared with
 * the expected message. The table tests change one sound set of tables, Rich, and send it through
 * WriteTables and back. The block tests start from a Parsed whose stream sizes are already set,
 * because block records are checked against them.
 */
#include "core/container/archive_format.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "core/codec/codec.h"
#include "core/common/crc32c.h"
#include "core/common/leb128.h"
#include "core/container/archive_reader.h"
#include "core/container/memory_archive.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using Bytes = std::vector<u8>;
constexpr u64 GiB = 1073741824;

// Hand-made archive bytes.
struct Out {
  // The methods below append here and return the object, so that a whole archive can be written as
  // one chain ending in .b.
  Bytes b;
  Out& U8(u8 v) {
    b.push_back(v);
    return *this;
  }
  Out& Leb(u64 v) {
    PutLeb128(b, v);
    return *this;
  }
  // Lowest byte first: 0x11223344 is appended as 44 33 22 11.
  Out& U32(u32 v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<u8>(v >> (8 * i)));
    return *this;
  }
  // The length goes first as LEB128 and no terminator follows, so "a" becomes 01 61.
  Out& Str(const std::string& s) {
    Leb(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Adds no length, unlike Str; a caller that needs a count writes it first.
  Out& Raw(const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
  // Seven bytes: the four letters, then version, flags and tier. The letters are spelled as u8
  // because a braced list in a range-for needs one common type.
  Out& Header(u8 version = 1, u8 flags = 0, u8 tier = 1) {
    for (u8 c : {u8{'M'}, u8{'K'}, u8{'A'}, u8{'V'}, version, flags, tier}) b.push_back(c);
    return *this;
  }
};

// ---- LEB128 ----

struct LebCase {
  Bytes bytes;
  bool ok;
  // Compared only when ok is true.
  u64 value;
};

// Seven bits per byte, lowest group first: 80 01 is 0 + (1 << 7) = 128. Nine bytes carry 63 bits,
// so just the lowest bit of a tenth byte fits, and 7F there still gives kAllOnes. An eleventh byte
// is refused even when the bits it adds are zero.
const std::vector<LebCase>& LebCases() {
  static const std::vector<LebCase> cases = {
      {{0x00}, true, 0},
      {{0x7F}, true, 127},
      {{0x80, 0x01}, true, 128},
      {{0x80, 0x80, 0x00}, true, 0},  // non-minimal
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, true, kAllOnes},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, true, kAllOnes},  // dropped
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, true, 0},         // ten bytes
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false, 0},  // eleven
      {{0x80}, false, 0},
      {{}, false, 0},
  };
  return cases;
}

TEST(Leb128, ReadsEveryFormUpToTenBytes) {
  for (const LebCase& c : LebCases()) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    u64 pos = 0, value = 99;
    // The same bytes go through the buffer decoder and, below, through the Reader, so that the two
    // cannot drift apart in what they accept.
    EXPECT_EQ(GetLeb128(c.bytes.data(), c.bytes.size(), &pos, &value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
      // The position must pass padding groups too: 80 80 00 has the value 0 but takes three bytes.
      EXPECT_EQ(pos, c.bytes.size());
    }
    MemoryArchive source(c.bytes);
    Reader r(source);
    const u64 read = r.Leb128();
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(read, c.value);
    }
    if (c.bytes.size() == 11) {
      EXPECT_EQ(read, 0u) << "an over-long form reads as 0";
    }
  }
}

// The stricter readers (the tables codec's) refuse a tenth byte above 1 and,
// with `minimal`, a last byte of 0 after others.
TEST(Leb128, RulesRefuseWhatTheyName) {
  // The tenth byte supplies bit 63 alone. With max_tenth = 1 a 02 there, which would be bit 64, is
  // an error instead of being dropped.
  const Leb128Rules wide{.max_tenth = 1};
  const Leb128Rules strict{.max_tenth = 1, .minimal = true};
  const struct {
    Bytes bytes;
    Leb128Rules rules;
    bool ok;
    u64 value;
  } cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, wide, true, kAllOnes},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, wide, false, 0},
      {{0x80, 0x80, 0x00}, wide, true, 0},
      {{0x80, 0x80, 0x00}, strict, false, 0},
      {{0x00}, strict, true, 0},
      {{0x80, 0x01}, strict, true, 128},
      {{0x80}, strict, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    std::size_t at = 0;
    u64 value = 99;
    // The decoder pulls its input through a callback, which reports the end of the data by
    // returning false; the lone 80 case ends that way.
    const bool ok = ReadLeb128(
        [&](u8* byte) {
          if (at == c.bytes.size()) return false;
          *byte = c.bytes[at++];
          return true;
        },
        &value, c.rules);
    EXPECT_EQ(ok, c.ok);
    // Compared for refused forms as well: value starts at 99, so a refusal has to set it to 0 and
    // not leave it alone.
    EXPECT_EQ(value, c.value);
  }
}

TEST(Leb128, WritersRoundTrip) {
  // The values stand on both sides of a length step: 127 takes one byte and 128 two, 16383 two and
  // 16384 three. The large ones surround bit 63, where the padded form ends.
  for (u64 v : {u64{0}, u64{1}, u64{127}, u64{128}, u64{16383}, u64{16384}, u64{1} << 62,
                (u64{1} << 63) - 1, u64{1} << 63, kAllOnes}) {
    SCOPED_TRACE(v);
    Bytes shortest;
    PutLeb128(shortest, v);
    u64 expected_length = 1;
    // One more byte for each further group of seven bits: 16384 shifts to 128 and then to 1, which
    // makes three bytes.
    for (u64 x = v; x >= 128; x >>= 7) ++expected_length;
    EXPECT_EQ(shortest.size(), expected_length);
    u64 pos = 0, back = 0;
    ASSERT_TRUE(GetLeb128(shortest.data(), shortest.size(), &pos, &back));
    EXPECT_EQ(back, v);
    if (v >= u64{1} << 63) continue;  // the padded form holds 63 bits
    Bytes padded;
    PutLeb128Padded(padded, v);
    ASSERT_EQ(padded.size(), 9u);
    // Eight continuation bits and a ninth byte without one make the fixed width readable by the
    // ordinary decoder, whatever the value. Nine groups of seven bits are the 63 bits it can hold.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(padded[i] & 0x80);
    EXPECT_FALSE(padded[8] & 0x80);
    pos = 0;
    ASSERT_TRUE(GetLeb128(padded.data(), padded.size(), &pos, &back));
    EXPECT_EQ(back, v);
  }
}

TEST(Leb128, ZigZag) {
  // The sign moves to the lowest bit: v from 0 up becomes 2v, and a negative v becomes -2v - 1. So
  // -64 becomes 127 and fits in one byte, while 64 becomes 128 and needs two. INT64_MIN maps to
  // kAllOnes, the longest form.
  const std::pair<i64, Bytes> cases[] = {
      {0, {0x00}},
      {-1, {0x01}},
      {1, {0x02}},
      {-64, {0x7F}},
      {64, {0x80, 0x01}},
      {INT64_MAX, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {INT64_MIN, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& [v, bytes] : cases) {
    SCOPED_TRACE(v);
    Bytes out;
    PutZigZag(out, v);
    EXPECT_EQ(out, bytes);
    u64 pos = 0, u = 0;
    ASSERT_TRUE(GetLeb128(out.data(), out.size(), &pos, &u));
    EXPECT_EQ(UnZigZag(u), v);
  }
}

// ---- Reader ----

// A memory source that counts its reads and may refuse one range.
class CountingSource : public ArchiveSource {
 public:
  explicit CountingSource(Bytes bytes) : archive_(std::move(bytes)) {}
  u64 Size() const override { return archive_.Size(); }
  bool ReadAt(u64 offset, u8* buffer, u64 n) override {
    // Counted before the refusal, so refused reads count too.
    ++reads;
    // Two half-open ranges overlap when each begins before the other ends. With the default range
    // 0 to 0 the first comparison is false for any offset, so nothing is refused.
    if (offset < refuse_end && offset + n > refuse_begin) return false;
    return archive_.ReadAt(offset, buffer, n);
  }
  int reads = 0;
  u64 refuse_begin = 0, refuse_end = 0;

 private:
  MemoryArchive archive_;
};

TEST(Reader, WindowsOverTheSource) {
  Bytes data(150000);
  // i * 7 alone repeats after 256 bytes, and a window loaded 64 KiB off would look right. The
  // second term differs by 128 at that distance and shows the mistake.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7 + (i >> 9));
  CountingSource source(data);
  Reader r(source);
  EXPECT_EQ(source.reads, 0) << "nothing read before the first byte";
  bool same = true;
  // One flag for the whole run keeps a failure to a single message. After a mismatch the && stops
  // the reading, so the counts checked below would then be off as well.
  for (std::size_t i = 0; i < data.size(); ++i) same = same && r.U8() == data[i];
  EXPECT_TRUE(same);
  EXPECT_TRUE(r.ok);
  // 150000 bytes are 65536 + 65536 + 18928.
  EXPECT_EQ(source.reads, 3) << "three windows of at most 64 KiB";
  EXPECT_EQ(r.Position(), data.size());
  EXPECT_EQ(r.Left(), 0u);
  // Reading past the end returns 0 and clears ok, so callers can read several fields and check ok
  // once afterwards.
  EXPECT_EQ(r.U8(), 0);
  EXPECT_FALSE(r.ok);
  r.SkipTo(0);
  EXPECT_EQ(r.U8(), 0);
  EXPECT_FALSE(r.ok) << "a failed reader stays failed";

  Reader skip(source);
  skip.SkipTo(70000);
  EXPECT_EQ(skip.U8(), data[70000]);
  // U8 took byte 70000, so the four bytes begin at 70001, lowest first.
  EXPECT_EQ(skip.U32(), u32{data[70001]} | u32{data[70002]} << 8 | u32{data[70003]} << 16 |
                            u32{data[70004]} << 24);
  std::string s;
  // Goes backwards, which a reader allows while it is ok; the ten bytes lie on both sides of
  // offset 65536.
  skip.SkipTo(65530);
  skip.Bytes(10, &s);
  EXPECT_EQ(s, std::string(data.begin() + 65530, data.begin() + 65540)) << "across windows";
  EXPECT_EQ(skip.Left(), data.size() - 65540);
  skip.SkipTo(data.size() + 5);
  // A position beyond the end must give 0 left, not a difference that wraps round to a huge
  // number. The skip itself is no error; the read after it is.
  EXPECT_EQ(skip.Left(), 0u);
  skip.U8();
  EXPECT_FALSE(skip.ok);

  // Refuses any read that covers byte 0. A refusal by the source has to end like the end of the
  // data: a 0 and ok cleared.
  source.refuse_begin = 0;
  source.refuse_end = 1;
  Reader refused(source);
  EXPECT_EQ(refused.U8(), 0);
  EXPECT_FALSE(refused.ok);
}

// ---- Writing and reading the tables ----

std::string Describe(const Entry& e) {
  // Text lets whole tables be compared with EXPECT_EQ and makes a difference readable. A field
  // that is not printed here is not compared, so a new one has to be added. The int casts keep u8
  // values from printing as characters.
  std::ostringstream o;
  o << e.name << " dir=" << e.is_dir << " size=" << e.size << " mtime=" << e.mtime
    << " perm=" << e.permissions << " link=" << e.link << " class=" << int(e.file_class)
    << " dup=" << e.duplicate_of << " part=" << e.part << " rebuilt=" << e.rebuilt
    << " source=" << int(e.class_source);
  return o.str();
}

std::string Describe(const Recipe& r) {
  std::ostringstream o;
  o << r.entry << " base=" << r.base << " crc=" << r.crc;
  for (const RecipeSegment& s : r.segments) {
    // The four flags print as digits in this order, so a preflate segment begins with 1100 and a
    // literal one with 0000.
    o << " [" << s.from_part << s.preflate << s.rebuild << s.continued << " part=" << s.part
      << " parts=";
    for (u32 p : s.parts) o << p << ",";
    o << " params=" << int(s.params.level) << "/" << int(s.params.mem_level) << "/"
      << int(s.params.window_bits) << "/" << s.params.zlib << " base=" << s.base_length
      << " length=" << s.length << "]";
  }
  return o.str();
}

// Covers the sizes of the filtered forms, but not the values in filtered or filtered_data.
std::string Describe(const StreamReport& s) {
  std::ostringstream o;
  o << "class=" << int(s.file_class) << " filter=" << int(s.filter) << " size=" << s.size
    << " members=";
  for (u32 m : s.members) o << m << ",";
  o << " filtered=";
  for (u64 f : s.filtered_sizes) o << f << ",";
  return o.str();
}

template <class T>
std::vector<std::string> DescribeAll(const std::vector<T>& items) {
  std::vector<std::string> out;
  for (const T& item : items) out.push_back(Describe(item));
  return out;
}

// What WriteTables takes. Recipes and streams refer to entries by index, so inserting or removing
// an entry shifts what they mean.
struct Tables {
  std::vector<Entry> entries;
  std::vector<Recipe> recipes;
  std::vector<StreamReport> streams;
};

Entry File(std::string name, u64 size, u8 file_class = kClassBinary) {
  Entry e;
  e.name = std::move(name);
  e.size = size;
  e.file_class = file_class;
  return e;
}

Entry Part(std::string name, u64 size) {
  Entry e = File(std::move(name), size);
  e.part = true;
  return e;
}

// With no flag set this is a literal segment, whose bytes come from the recipe's base part.
RecipeSegment Segment(u64 length) {
  RecipeSegment s;
  s.length = length;
  return s;
}

// One entry of every kind and a recipe with every segment kind.
Tables Rich() {
  // The numbers depend on each other. The segments' lengths 5 + 20 + 10 + 20 + 15 + 30 make the
  // 100 bytes of r.gz, and the base part's 14 bytes are used up by the literal's 5 and the base
  // lengths 4 + 3 + 2. The cases of RecordChecks upset these sums one at a time.
  Tables t;
  Entry folder;
  folder.name = "d";
  folder.is_dir = true;
  folder.permissions = 0755;
  Entry a = File("d/a", 10, kClassText);
  a.mtime = 1700000000123456789;
  Entry link;
  link.name = "d/l";
  link.link = "a";
  link.permissions = 0777;
  // A time before 1970, to send a negative number through the tables.
  link.mtime = -5;
  Entry dup = File("d/b", 10, kClassText);
  dup.duplicate_of = 1;
  Entry rebuilt = File("r.gz", 100, kClassCompressed);
  rebuilt.rebuilt = true;
  // Indices matter below: 0 to 6 are the folder, the file, the link, the duplicate, the rebuilt
  // file, the empty file and the worksheet; 7 to 12 are p0 to p5. Parts have to come last, since a
  // file after a part is refused.
  t.entries = {folder,
               a,
               link,
               dup,
               rebuilt,
               File("e", 0),
               File("s.xlsx", 50, kClassText),
               Part("p0", 14),
               Part("p1", 40),
               Part("p2", 30),
               Part("p3", 20),
               Part("p4", 25),
               Part("p5", 35)};
  Recipe r;
  r.entry = 4;
  r.base = 7;
  r.crc = 0xCAFEF00D;
  RecipeSegment literal = Segment(5);
  RecipeSegment deflated = Segment(20);
  deflated.from_part = true;
  deflated.part = 8;
  // In the order level, mem_level, window_bits, zlib.
  deflated.params = {9, 7, 12, true};
  RecipeSegment continued = Segment(10);
  continued.continued = true;
  RecipeSegment preflate = Segment(20);
  preflate.from_part = preflate.preflate = true;
  preflate.part = 9;
  preflate.base_length = 4;
  RecipeSegment rebuild = Segment(15);
  rebuild.from_part = rebuild.rebuild = true;
  rebuild.part = 10;
  rebuild.base_length = 3;
  RecipeSegment joined = Segment(30);
  joined.from_part = joined.rebuild = true;
  // A joined segment lists its parts here and repeats the first of them in part, which is what
  // parsing gives back.
  joined.parts = {11, 12};
  joined.part = 11;
  joined.base_length = 2;
  r.segments = {literal, deflated, continued, preflate, rebuild, joined};
  t.recipes = {r};
  StreamReport s0;
  // Files with bytes of their own and parts belong in exactly one stream. The folder, link,
  // duplicate, rebuilt file and empty file are in none, and entry 6 is in the next one.
  s0.members = {1, 7, 8, 9, 10, 11, 12};
  s0.size = 10 + 14 + 40 + 30 + 20 + 25 + 35;
  StreamReport s1;
  s1.file_class = kClassText;
  s1.filter = 12;
  s1.members = {6};
  s1.filtered_sizes = {60};
  // The size counts the stored form's 60 bytes, not the file's 50.
  s1.size = 60;
  t.streams = {s0, s1};
  return t;
}

bool ParseBytes(const Bytes& bytes, Parsed* out, std::string* error, u64 bound = 1 << 20) {
  // ParseTables stops before the four bytes of the CRC, so they are read here, without comparing
  // their value, to show that nothing else is left over.
  MemoryArchive source(bytes);
  Reader r(source);
  if (!ParseTables(r, bound, out, nullptr, error)) return false;
  // The plain front ends with its CRC.
  r.U32();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.Left(), 0u) << "every byte read";
  return true;
}

TEST(WriteTables, ExactLayout) {
  Tables t;
  Entry folder;
  folder.name = "d";
  folder.is_dir = true;
  folder.permissions = 0755;
  Entry file = File("d/a", 300, kClassText);
  // Written as zigzag, so -1 becomes the single byte 01.
  file.mtime = -1;
  Entry link;
  link.name = "l";
  link.link = "d/a";
  Entry dup = File("d/b", 300, kClassText);
  dup.mtime = 2;
  dup.duplicate_of = 1;
  Entry rebuilt = File("r", 7, kClassCompressed);
  rebuilt.rebuilt = true;
  Entry jpeg = File("i.jpg", 100, kClassMedia);
  jpeg.permissions = 0x1FFFF;  // written masked to 12 bits
  t.entries = {folder, file, link, dup, rebuilt, jpeg, Part("p", 4), Part("q", 9)};
  Recipe r;
  r.entry = 4;
  r.base = 6;
  r.crc = 0x11223344;
  RecipeSegment deflated = Segment(3);
  deflated.from_part = true;
  deflated.part = 7;
  deflated.params = {9, 8, 15, true};
  r.segments = {Segment(4), deflated};
  t.recipes = {r};
  StreamReport s0;
  s0.members = {1, 6, 7};
  StreamReport s1;
  s1.file_class = kClassMedia;
  s1.filter = 13;
  s1.members = {5};
  s1.filtered_sizes = {150};
  t.streams = {s0, s1};

  // An entry is a flags byte, the name with its length, the time, then what the flags call for.
  // The flags are 01 folder, 02 duplicate, 04 part, 08 rebuilt, 10 permissions and 20 link. So
  // 0755, which is 493, follows the folder's 11 as ED 03, and size 300 is AC 02. A recipe's
  // segment starts with its kind, and the bytes 89 8F pack the four deflate parameters. Streams
  // list class, filter, member count and members, then any filtered sizes: 150 is 96 01.
  const Bytes expected = Out()
                             .Header(1, 0, 3)
                             .Leb(8)
                             .Raw({0x11, 1, 'd', 0x00, 0xED, 0x03})
                             .Raw({0x00, 3, 'd', '/', 'a', 0x01, 0xAC, 0x02, 0x00})
                             .Raw({0x20, 1, 'l', 0x00, 3, 'd', '/', 'a'})
                             .Raw({0x02, 3, 'd', '/', 'b', 0x04, 0xAC, 0x02, 0x00, 0x01})
                             .Raw({0x08, 1, 'r', 0x00, 0x07, 0x03})
                             .Raw({0x10, 5, 'i', '.', 'j', 'p', 'g', 0x00, 0xFF, 0x1F, 0x64, 0x02})
                             .Raw({0x04, 1, 'p', 0x00, 0x04, 0x04})
                             .Raw({0x04, 1, 'q', 0x00, 0x09, 0x04})
                             .Raw({0x01, 0x04, 0x06, 0x44, 0x33, 0x22, 0x11, 0x02})
                             .Raw({0x00, 0x04, 0x01, 0x07, 0x89, 0x8F, 0x03})
                             .Raw({0x02, 0x04, 0x00, 0x03, 0x01, 0x06, 0x07})
                             .Raw({0x02, 0x0D, 0x01, 0x05, 0x96, 0x01})
                             .b;
  const Bytes front = WriteTables(t.entries, t.recipes, t.streams, 3);
  // An assertion, because the iterators below step back four bytes from the end.
  ASSERT_EQ(front.size(), expected.size() + 4);
  EXPECT_EQ(Bytes(front.begin(), front.end() - 4), expected);
  // The checksum covers everything from the first header byte to the last stream and is stored
  // lowest byte first.
  const u32 crc = Crc32cPlain(expected.data(), expected.size());
  EXPECT_EQ(Bytes(front.end() - 4, front.end()), Out().U32(crc).b);

  Parsed parsed;
  std::string error;
  ASSERT_TRUE(ParseBytes(front, &parsed, &error)) << error;
  EXPECT_EQ(parsed.tier, 3);
  // The duplicate and the rebuilt file count with their full sizes, which makes 707.
  EXPECT_EQ(parsed.total_size, 300u + 300 + 7 + 100) << "parts, links and folders excluded";
  EXPECT_EQ(parsed.entries[5].permissions, 0xFFF);
}

TEST(WriteTables, EveryKindRoundTrips) {
  const Tables t = Rich();
  Parsed parsed;
  std::string error;
  ASSERT_TRUE(ParseBytes(WriteTables(t.entries, t.recipes, t.streams, 255), &parsed, &error))
      << error;
  EXPECT_EQ(parsed.tier, 255);
  EXPECT_EQ(DescribeAll(parsed.entries), DescribeAll(t.entries));
  EXPECT_EQ(DescribeAll(parsed.recipes), DescribeAll(t.recipes));
  // Stream sizes are not in the written bytes, so an equal size here means that the parser summed
  // them from the members, taking filtered sizes where there are some.
  EXPECT_EQ(DescribeAll(parsed.streams), DescribeAll(t.streams));
  // d/a and its duplicate give 10 each, r.gz 100 and the worksheet 50; the empty file adds
  // nothing.
  EXPECT_EQ(parsed.total_size, 10u + 10 + 100 + 50);
}

struct TablesCase {
  const char* name;
  // Gets a fresh copy of Rich, so a case cannot influence the next one.
  std::function<void(Tables&)> mutate;
  std::string message;  // empty: accepted
};

TEST(ParseTables, RecordChecks) {
  // These helpers return the actual change. They capture by copy because their arguments are gone
  // by the time the change is run.
  auto dup_of = [](u32 original, u64 size) {
    return [=](Tables& t) {
      t.entries[3].duplicate_of = original;
      t.entries[3].size = size;
    };
  };
  auto params = [](u8 level, u8 mem_level, u8 window) {
    // Segment 1 is the deflated one, the first that carries parameters.
    return [=](Tables& t) { t.recipes[0].segments[1].params = {level, mem_level, window, false}; };
  };
  auto member = [](u32 m) { return [=](Tables& t) { t.streams[0].members.push_back(m); }; };
  // Sets the stored size of the worksheet, 50 bytes long. The limit is 4 x 50 + 4096 = 4296, so
  // 4297 is refused, and so is 0.
  auto filtered = [](u64 stored) {
    return [=](Tables& t) { t.streams[1].filtered_sizes = {stored}; };
  };
  // Where one change would break two rules, the case adjusts the rest, so that the message belongs
  // to the rule it names. The joined parts are entries 11 and 12: with p5 at 35 bytes, GiB - 35
  // for p4 makes exactly the 1 GiB allowed.
  const TablesCase cases[] = {
      {"sound", [](Tables&) {}, ""},
      {"nested name", [](Tables& t) { t.entries[1].name = "a/b"; }, ""},
      {"link that is a folder", [](Tables& t) { t.entries[2].is_dir = true; }, kBadEntryFlags},
      {"link that is a part", [](Tables& t) { t.entries[2].part = true; }, kBadEntryFlags},
      {"part that is a folder", [](Tables& t) { t.entries[8].is_dir = true; }, kBadEntryFlags},
      {"part that is rebuilt", [](Tables& t) { t.entries[8].rebuilt = true; }, kBadEntryFlags},
      {"rebuilt duplicate", [](Tables& t) { t.entries[4].duplicate_of = 1; }, kBadEntryFlags},
      {"file after a part", [](Tables& t) { t.entries.push_back(File("z", 0)); }, kBadEntryFlags},
      {"parent name", [](Tables& t) { t.entries[1].name = "../x"; },
       "unsafe name in archive: ../x"},
      {"absolute name", [](Tables& t) { t.entries[1].name = "/x"; }, "unsafe name in archive: /x"},
      // A name of its own: Windows writes it in a form it holds.
      {"drive path", [](Tables& t) { t.entries[1].name = "c:\\x"; }, ""},
      {"empty name", [](Tables& t) { t.entries[1].name = ""; }, "unsafe name in archive: "},
      {"duplicate of a later entry", dup_of(4, 10), kBadDuplicate},
      {"duplicate of itself", dup_of(3, 10), kBadDuplicate},
      {"duplicate of a folder", dup_of(0, 10), kBadDuplicate},
      {"duplicate of another size", dup_of(1, 11), kBadDuplicate},
      {"duplicate of size 0", dup_of(2, 0), kBadDuplicate},
      {"duplicate of a duplicate",
       [](Tables& t) {
         // Entry 3 is itself a duplicate. The size is made equal so that the chain is the sole
         // reason for refusal.
         t.entries[5].duplicate_of = 3;
         t.entries[5].size = 10;
       },
       kBadDuplicate},
      {"segments one byte short", [](Tables& t) { t.entries[4].size = 101; }, kBadRecipe},
      {"base part one byte unused", [](Tables& t) { t.entries[7].size = 15; }, kBadRecipe},
      {"part used twice", [](Tables& t) { t.recipes[0].segments[1].part = 9; }, kBadRecipe},
      {"base part used as a segment part", [](Tables& t) { t.recipes[0].segments[1].part = 7; },
       kBadRecipe},
      {"rebuilt file without recipe", [](Tables& t) { t.recipes.clear(); }, kBadRecipe},
      {"part never used",
       [](Tables& t) {
         // The new part becomes entry 13 and joins a stream; otherwise it would also be a part in
         // no stream.
         t.entries.push_back(Part("p6", 5));
         t.streams[0].members.push_back(13);
       },
       kBadRecipe},
      {"second recipe for the same file", [](Tables& t) { t.recipes.push_back(t.recipes[0]); },
       kBadRecipe},
      {"recipe of a file that is not rebuilt", [](Tables& t) { t.recipes[0].entry = 1; },
       kBadRecipe},
      {"recipe entry out of range", [](Tables& t) { t.recipes[0].entry = 99; }, kBadRecipe},
      {"base that is not a part", [](Tables& t) { t.recipes[0].base = 1; }, kBadRecipe},
      {"continuation first",
       [](Tables& t) {
         t.recipes[0].segments[0].continued = true;  // takes nothing from the base
         // The literal's 5 bytes are no longer taken, so the base shrinks from 14 to 9 to stay
         // fully used.
         t.entries[7].size = 9;
       },
       kBadRecipe},
      {"level 0", params(0, 8, 15), kBadRecipe},
      {"level 10", params(10, 8, 15), kBadRecipe},
      {"memLevel 0", params(6, 0, 15), kBadRecipe},
      {"memLevel 10", params(6, 10, 15), kBadRecipe},
      {"windowBits 7", params(6, 8, 7), kBadRecipe},
      {"windowBits 16", params(6, 8, 16), kBadRecipe},
      {"edge parameters", params(1, 9, 8), ""},
      {"joined parts alone",
       [](Tables& t) {
         // p5 leaves the entries and stream 0 as well. Otherwise it would be an unused part, or
         // the stream would name an entry that is gone.
         t.recipes[0].segments[5].parts = {11};
         t.entries.pop_back();
         t.streams[0].members.pop_back();
       },
       kBadRecipe},
      {"joined parts above 1 GiB", [](Tables& t) { t.entries[11].size = GiB; }, kBadRecipe},
      {"joined parts of exactly 1 GiB", [](Tables& t) { t.entries[11].size = GiB - 35; }, ""},
      {"segment of length 0", [](Tables& t) { t.recipes[0].segments.push_back(Segment(0)); },
       kBadRecipe},
      {"side data beyond the base", [](Tables& t) { t.recipes[0].segments[3].base_length = 15; },
       kBadRecipe},
      {"literal beyond the base",
       [](Tables& t) {
         // 15 bytes are more than the base's 14. The file grows by the same 10 bytes as the
         // literal, to 110, so the sum of the segments still holds.
         t.recipes[0].segments[0].length = 15;
         t.entries[4].size = 110;
       },
       kBadRecipe},
      {"stream names a duplicate", member(3), kBadStreamTable},
      {"stream names a folder", member(0), kBadStreamTable},
      {"stream names an empty file", member(5), kBadStreamTable},
      {"stream names a rebuilt file", member(4), kBadStreamTable},
      {"stream names a file twice", member(1), kBadStreamTable},
      {"stream names a file of another stream", member(6), kBadStreamTable},
      {"stream member out of range", member(99), kBadStreamTable},
      {"filtered size 0", filtered(0), kBadStreamTable},
      {"filtered size 4 x size + 4096", filtered(4 * 50 + 4096), ""},
      {"filtered size 4 x size + 4097", filtered(4 * 50 + 4097), kBadStreamTable},
      {"filter 14", [](Tables& t) { t.streams[0].filter = 14; }, ""},
      {"filter 15", [](Tables& t) { t.streams[0].filter = 15; }, kNewerVersion},
      {"file in no stream",
       [](Tables& t) {
         // Both lists are emptied together, since they run in parallel; entry 6 is then in no
         // stream.
         t.streams[1].members.clear();
         t.streams[1].filtered_sizes.clear();
       },
       kFileInNoStream},
      {"part in no stream", [](Tables& t) { t.streams[0].members.pop_back(); }, kFileInNoStream},
  };
  for (const TablesCase& c : cases) {
    SCOPED_TRACE(c.name);
    Tables t = Rich();
    c.mutate(t);
    Parsed parsed;
    std::string error;
    // WriteTables writes the broken tables as they are given, which leaves the refusing to the
    // parser under test.
    const bool ok = ParseBytes(WriteTables(t.entries, t.recipes, t.streams, 1), &parsed, &error);
    EXPECT_EQ(ok, c.message.empty());
    EXPECT_EQ(error, c.message);
  }
}

TEST(ParseTables, CountsAreBounded) {
  const Tables t = Rich();
  const Bytes front = WriteTables(t.entries, t.recipes, t.streams, 1);
  Parsed parsed;
  std::string error;
  // The bound caps the counts read from the data; one above it is reported as a cut-off archive.
  // 13 entries pass with a bound of 13.
  EXPECT_FALSE(ParseBytes(front, &parsed, &error, 12)) << "13 entries";
  EXPECT_EQ(error, kTruncatedArchive);
  // Starts again from empty tables, so nothing of the failed parse can remain.
  parsed = Parsed{};
  EXPECT_TRUE(ParseBytes(front, &parsed, &error, 13)) << error;
}

TEST(ParseTables, HeaderChecks) {
  struct Case {
    Bytes bytes;
    std::string message;
  };
  // Empty tables after the header.
  const Bytes empty_tables = {0, 0, 0};
  // Fewer than four bytes or wrong letters mean that this is no archive; once the letters match, a
  // short header is a truncated one. Versions 6 and 12 get a message of their own, while their
  // neighbours 5 and 13 count as newer. Flag value 2 is accepted, but 3, 4 and 0x80 are not, and
  // the tier is not limited.
  const Case cases[] = {
      {{}, kNotAnArchive},
      {{'M', 'K', 'A'}, kNotAnArchive},
      {{'M', 'K', 'A', 'X', 1, 0, 1}, kNotAnArchive},
      {{'M', 'K', 'A', 'V'}, kTruncatedArchive},
      {{'M', 'K', 'A', 'V', 1}, kTruncatedArchive},
      {{'M', 'K', 'A', 'V', 1, 0}, kTruncatedArchive},
      {Out().Header(6).Raw(empty_tables).b, kTestVersion},
      {Out().Header(12).Raw(empty_tables).b, kTestVersion},
      {Out().Header(13).Raw(empty_tables).b, kNewerVersion},
      {Out().Header(5).Raw(empty_tables).b, kNewerVersion},
      {Out().Header(0).Raw(empty_tables).b, kNewerVersion},
      {Out().Header(2).Raw(empty_tables).b, kNewerVersion},
      {Out().Header(1, 3).Raw(empty_tables).b, kNewerVersion},
      {Out().Header(1, 4).Raw(empty_tables).b, kNewerVersion},
      {Out().Header(1, 0x80).Raw(empty_tables).b, kNewerVersion},
      {Out().Header(1, 0, 200).Raw(empty_tables).b, ""},
      {Out().Header(1, 2).Raw(empty_tables).b, ""},  // plain tables follow when not asked
      {Out().Header(1, 0, 1).Raw({0, 0}).b, kTruncatedArchive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    MemoryArchive source(c.bytes);
    Reader r(source);
    Parsed parsed;
    std::string error;
    EXPECT_EQ(ParseTables(r, c.bytes.size(), &parsed, nullptr, &error), c.message.empty());
    EXPECT_EQ(error, c.message);
  }
}

TEST(ParseTables, ToldOfPackedTables) {
  for (u8 flags : {0, 2}) {
    const Bytes bytes = Out().Header(1, flags, 7).Raw({0, 0, 0}).b;
    MemoryArchive source(bytes);
    Reader r(source);
    Parsed parsed;
    std::string error;
    // Starts as the opposite of the expected answer, so the test fails if ParseTables does not set
    // it.
    bool packed = !flags;
    ASSERT_TRUE(ParseTables(r, bytes.size(), &parsed, &packed, &error)) << error;
    EXPECT_EQ(packed, flags == 2);
    EXPECT_EQ(parsed.tier, 7);
    // With the flag set and a place to report it, the tables are left for the caller to read. The
    // header's tier is filled in either way.
    EXPECT_EQ(r.Position(), flags == 2 ? kHeaderSize : bytes.size()) << "stops after the header";
  }
}

TEST(ParseTablesBody, FieldChecks) {
  struct Case {
    const char* name;
    Bytes tables;
    std::string message;
  };
  // A count of zero for each of the two.
  const Bytes no_more_tables = {0, 0};  // recipes, streams
  auto one = [&](const Bytes& entry) { return Out().Leb(1).Raw(entry).Raw(no_more_tables).b; };
  // A rebuilt entry of 1 byte and its part, made by one segment of `kind`.
  auto recipe_of_kind = [&](u8 kind) {
    // In order: the rebuilt entry and the part, both of size 1; one recipe for entry 0 with base
    // 1, a CRC of 0 and one segment of length 1; one stream holding the part. Kind 0 takes its
    // byte from the base, so all sums hold and just the kind is in question.
    return Out()
        .Leb(2)
        .Raw({0x08, 1, 'r', 0, 1, 4})
        .Raw({0x04, 1, 'p', 0, 1, 4})
        .Raw({1, 0, 1, 0, 0, 0, 0, 1, kind, 1})
        .Raw({1, 4, 0, 1, 1})
        .b;
  };
  // These bytes begin at the entry count, without header or CRC. Unknown flag bits and segment
  // kinds are taken as a sign of a newer version, not as damage. Limits are tried on both sides:
  // permissions 4095 (FF 1F) and 4096 (80 20), link targets of 4096 and 4097 bytes.
  const Case cases[] = {
      {"folder", one({0x01, 1, 'd', 0}), ""},
      {"flags 64", one({0x40, 1, 'd', 0}), kNewerVersion},
      {"flags 128", one({0x81, 1, 'd', 0}), kNewerVersion},
      {"permissions 4095", one({0x11, 1, 'd', 0, 0xFF, 0x1F}), ""},
      {"permissions 4096", one({0x11, 1, 'd', 0, 0x80, 0x20}), kBadPermissions},
      {"link with permissions", one({0x30, 1, 'l', 0, 0xFF, 0x03, 1, 'a'}), ""},
      {"link with the folder bit", one({0x21, 1, 'l', 0, 1, 'a'}), kBadEntryFlags},
      {"link target of length 0", one({0x20, 1, 'l', 0, 0}), kBadLink},
      {"link target longer than the data", one({0x20, 1, 'l', 0, 5, 'a'}), kBadLink},
      {"link target of 4097 bytes",
       Out().Leb(1).Raw({0x20, 1, 'l', 0}).Str(std::string(4097, 'a')).Raw(no_more_tables).b,
       kBadLink},
      {"link target of 4096 bytes",
       Out().Leb(1).Raw({0x20, 1, 'l', 0}).Str(std::string(4096, 'a')).Raw(no_more_tables).b, ""},
      {"link target unreadable", one({0x20, 1, 'l', 0, 0x80}), kBadLink},
      {"name longer than the data", Out().Leb(1).Raw({0x00, 100, 'a'}).b, kTruncatedArchive},
      {"non-minimal entry count", Out().Raw({0x80, 0x80, 0x00}).Raw(no_more_tables).b, ""},
      {"over-long entry count", Bytes(12, 0x80), kTruncatedArchive},
      {"file cut short", Out().Leb(1).Raw({0x00, 1, 'f', 0, 5}).b, kTruncatedArchive},
      {"recipe count above the entries", Out().Leb(0).Leb(1).Leb(0).b, kTruncatedArchive},
      {"member count above the entries", Out().Leb(0).Leb(0).Leb(1).Raw({0, 0, 1, 0}).b,
       kTruncatedArchive},
      {"segment kind 0", recipe_of_kind(0), ""},
      {"segment kind 6", recipe_of_kind(6), kNewerVersion},
      {"segment kind 255", recipe_of_kind(255), kNewerVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryArchive source(c.tables);
    Reader r(source);
    Parsed parsed;
    std::string error;
    // The bound is the length of the data. A recipe count of 1 is below it, yet is refused with no
    // entries, so the entry count limits that table too.
    EXPECT_EQ(ParseTablesBody(r, c.tables.size(), &parsed, &error), c.message.empty());
    EXPECT_EQ(error, c.message);
    if (c.message.empty()) {
      EXPECT_EQ(r.Left(), 0u);
    }
  }
}

// ---- Block records ----

Parsed TwoStreams(u64 first = 100, u64 second = 50) {
  // The block parsers need the stream sizes to be known beforehand; entries are not needed for
  // these checks.
  Parsed p;
  p.streams.resize(2);
  p.streams[0].size = first;
  p.streams[1].size = second;
  return p;
}

// One front block record.
Bytes Record(u8 codec, u64 stream, u64 raw, u64 stored, u32 crc = 0x01020304) {
  // The filler stands in for compressed data. Parsing does not decode it, so a record may claim 2
  // GiB raw with three bytes stored.
  return Out().U8(codec).Leb(stream).Leb(raw).Leb(stored).U32(crc).Raw(Bytes(stored, 0xAB)).b;
}

std::string Blocks(const std::vector<Parsed::Block>& blocks) {
  std::ostringstream o;
  for (const Parsed::Block& b : blocks) {
    // Reads as codec:stream@place in the stream+raw size, then the CRC, then where the stored
    // bytes begin in the archive and how many there are.
    o << int(b.codec) << ":" << b.stream << "@" << b.offset << "+" << b.size << " " << b.crc
      << " at " << b.file_offset << "+" << b.stored << "; ";
  }
  return o.str();
}

TEST(ParseBlockRecords, RecordsAndOffsets) {
  Bytes bytes = Out().Raw({1, 2, 3}).b;  // the front before them
  Out records;
  // Offsets count from the start of the archive and point past the record's fields. 3 front bytes
  // + 8 bytes of fields give 11; 11 + 60 + 8 gives 79; the last record has 16 bytes of fields
  // because of its nine-byte length, so 79 + 40 + 16 gives 135.
  records.Raw(Record(0, 0, 60, 60)).Raw(Record(0, 0, 40, 40, 7));
  records.U8(0).Leb(1).Leb(50);
  PutLeb128Padded(records.b, 50);  // patchable stored length
  records.U32(9).Raw(Bytes(50, 0xCD)).U8(kEndMarker);
  bytes.insert(bytes.end(), records.b.begin(), records.b.end());
  MemoryArchive source(bytes);
  Reader r(source);
  r.SkipTo(3);
  Parsed p = TwoStreams();
  std::string error;
  ASSERT_TRUE(ParseBlockRecords(r, &p, &error)) << error;
  EXPECT_EQ(Blocks(p.blocks),
            "0:0@0+60 16909060 at 11+60; 0:0@60+40 7 at 79+40; 0:1@0+50 9 at 135+50; ");
  EXPECT_EQ(r.Left(), 0u);
}

TEST(ParseBlockRecords, Checks) {
  // Depends on the build: without a decoder for this codec the block counts as newer, and with one
  // this record is refused as a bad block.
  const std::string tables_codec =
      DecoderFor(kCodecTables) != nullptr ? kBadBlockTable : kNewerVersion;
  struct Case {
    const char* name;
    Bytes records;
    std::string message;
    // Size of stream 0, raised in the large cases so that the block matches its stream and the
    // codec's own limit decides.
    u64 first = 100;
  };
  // Completes the list with a sound block for stream 1 and the end marker, leaving the first
  // record as the one on trial.
  auto both = [](const Bytes& first) {
    return Out().Raw(first).Raw(Record(0, 1, 50, 50)).U8(kEndMarker).b;
  };
  // The blocks of a stream must add up exactly: 60 + 41 passes the 100 bytes and is a bad table,
  // while 99 is found too short at the end. Codec 0 may hold 2 GiB in one block; zstd is accepted
  // at 1 GiB and refused at 2 GiB, and lzma is refused one byte above 1 GiB.
  const Case cases[] = {
      {"sound", both(Record(0, 0, 100, 100)), ""},
      {"no end marker", Out().Raw(Record(0, 0, 100, 100)).Raw(Record(0, 1, 50, 50)).b,
       kTruncatedArchive},
      {"stored bytes beyond the source",
       Out().Raw(Record(0, 0, 100, 100)).U8(0).Leb(1).Leb(50).Leb(51).U32(0).Raw(Bytes(50, 0)).b,
       kTruncatedArchive},
      {"cut in a field", Out().Raw(Record(0, 0, 100, 100)).U8(0).Leb(1).b, kTruncatedArchive},
      {"codec without decoder", both(Record(200, 0, 100, 100)), kNewerVersion},
      {"codec 4", both(Record(4, 0, 100, 100)), kNewerVersion},
      {"retired codec 3", both(Record(3, 0, 100, 100)), kNewerVersion},
      {"tables codec", both(Record(kCodecTables, 0, 100, 100)), tables_codec},
      {"stream out of range", both(Record(0, 2, 100, 100)), kBadBlockTable},
      {"streams out of order",
       Out().Raw(Record(0, 1, 50, 50)).Raw(Record(0, 0, 100, 100)).U8(kEndMarker).b,
       kBadBlockTable},
      {"beyond its stream", both(Record(0, 0, 101, 1)), kBadBlockTable},
      {"beyond its stream after a block",
       both(Out().Raw(Record(0, 0, 60, 1)).Raw(Record(0, 0, 41, 1)).b), kBadBlockTable},
      {"a stream short", both(Record(0, 0, 99, 99)), kBlocksDoNotAddUp},
      {"a stream without blocks", Out().Raw(Record(0, 0, 100, 100)).U8(kEndMarker).b,
       kBlocksDoNotAddUp},
      {"2 GiB stored", both(Record(0, 0, 2 * GiB, 3)), "", 2 * GiB},
      {"2 GiB zstd", both(Record(kCodecZstd, 0, 2 * GiB, 3)), kBadBlockTable, 2 * GiB},
      {"1 GiB zstd", both(Record(kCodecZstd, 0, GiB, 3)), "", GiB},
      {"1 GiB + 1 lzma", both(Record(kCodecLzma, 0, GiB + 1, 3)), kBadBlockTable, GiB + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryArchive source(c.records);
    Reader r(source);
    Parsed p = TwoStreams(c.first);
    std::string error;
    EXPECT_EQ(ParseBlockRecords(r, &p, &error), c.message.empty());
    EXPECT_EQ(error, c.message);
  }
}

// One block of the index's list.
Bytes IndexBlock(u8 codec, u64 stream, u64 raw, u64 stored, u64 offset) {
  // Unlike a front record, this names the place of the stored bytes by offset and does not carry
  // them.
  return Out().U8(codec).Leb(stream).Leb(raw).Leb(stored).U32(5).Leb(offset).b;
}

TEST(ParseIndexBlocks, Checks) {
  // The index begins at 1000, so the end marker is at 999; the archive is
  // 2000 bytes long.
  struct Case {
    const char* name;
    Bytes list;
    std::string message;
  };
  auto list = [](const Bytes& a, const Bytes& b) { return Out().Leb(2).Raw(a).Raw(b).b; };
  // Occupies 500 to 549, so a first block of 100 bytes may begin at 400 but not at 401.
  const Bytes second = IndexBlock(0, 1, 50, 50, 500);
  // 949 + 50 = 999 stops right before the end marker, and 950 would cover it. For the offset
  // kAllOnes - 10, adding 50 wraps round to 39, so a check of the plain sum would let it through.
  const Case cases[] = {
      {"sound", list(IndexBlock(0, 0, 100, 100, 10), second), ""},
      {"adjacent", list(IndexBlock(0, 0, 100, 100, 400), second), ""},
      {"ends at the end marker",
       list(IndexBlock(0, 0, 100, 100, 10), IndexBlock(0, 1, 50, 50, 949)), ""},
      {"overlaps the end marker",
       list(IndexBlock(0, 0, 100, 100, 10), IndexBlock(0, 1, 50, 50, 950)), kCopyDamaged},
      {"stored length beyond the archive",
       list(IndexBlock(0, 0, 100, 100, 10), IndexBlock(0, 1, 50, kAllOnes, 2)), kCopyDamaged},
      {"offset wraps",
       list(IndexBlock(0, 0, 100, 100, 10), IndexBlock(0, 1, 50, 50, kAllOnes - 10)), kCopyDamaged},
      {"overlapping blocks", list(IndexBlock(0, 0, 100, 100, 401), second), kCopyDamaged},
      {"count above the archive size", Out().Leb(2001).b, kCopyDamaged},
      {"count unreadable", Out().Raw({0x80}).b, kCopyDamaged},
      {"list cut short", Out().Leb(2).Raw(IndexBlock(0, 0, 100, 100, 10)).b, kCopyDamaged},
      {"codec without decoder", list(IndexBlock(77, 0, 100, 100, 10), second), kNewerVersion},
      {"stream out of range", list(IndexBlock(0, 3, 100, 100, 10), second), kBadBlockTable},
      {"does not add up", Out().Leb(1).Raw(IndexBlock(0, 0, 100, 100, 10)).b, kBlocksDoNotAddUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryArchive source(c.list);
    Reader r(source);
    Parsed p = TwoStreams();
    std::string error;
    EXPECT_EQ(ParseIndexBlocks(r, 2000, 1000, &p, &error), c.message.empty());
    EXPECT_EQ(error, c.message);
    if (c.message.empty()) {
      EXPECT_EQ(p.blocks.size(), 2u);
    }
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
