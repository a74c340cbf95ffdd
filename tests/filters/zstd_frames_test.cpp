#include "core/filters/zstd_frames.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>

#include "core/filters/rebuild_record.h"
#include "core/filters/stream_rebuild.h"
#include "core/filters/zstd_format.h"
#include "tests/support/samples.h"
#include "tests/support/tar_fixture.h"
#include "tests/support/zstd_fixture.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;
using kavtest::Skewed;
using Settings = kavtest::ZstdSettings;

Bytes Cut(const Bytes& b, u64 n) { return Bytes(b.begin(), b.begin() + std::min<u64>(n, b.size())); }

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool At(const Bytes& buffer, u64 pos, DeflateStream* s, const std::atomic<bool>* cancel = nullptr) {
  return ZstdAt(buffer.data(), buffer.size(), pos, 1024, s, cancel);
}

bool Make(const Bytes& content, const Bytes& record, u64 size, Bytes* out) {
  return RebuildStream(content, record.data(), record.size(), size, out, nullptr);
}

// Words drawn with fixed odds from a fixed vocabulary: text whose letter
// statistics stay the same from block to block, so libzstd reuses a block's
// Huffman table in the next one (treeless literals) whatever else changes.
Bytes Words(u64 size) {
  static const char* const kWords[] = {"the", "of", "and", "archive", "block", "stream", "record", "header",
                                       "table", "value", "frame", "literal", "sequence", "offset", "match", "length"};
  Bytes out;
  u32 x = 12345;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    const char* w = kWords[(x >> 16) % 16];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    out.push_back((x >> 8) % 11 == 0 ? '\n' : ' ');
  }
  out.resize(size);
  return out;
}

// The literal section types of a frame's compressed blocks, read from its record.
std::set<u32> LiteralTypes(const Bytes& record) {
  std::set<u32> types;
  Reader r{record.data() + 2, record.size() - 2};
  r.ReadBlob(kZstdMaxFrameHeader);
  for (bool last = false; !last && r.ok && r.avail > 0;) {
    const u8 b[3] = {r.Byte(), r.Byte(), r.Byte()};
    const u32 h = b[0] | b[1] << 8 | b[2] << 16;
    last = (h & 1) != 0;
    const u32 type = (h >> 1) & 3;
    if (type == 1) r.Byte();
    if (type != 2) continue;
    const Bytes header = r.ReadBlob(5);
    r.ReadBlob(129);
    r.ReadBlob(kZstdMaxBlock);
    LiteralHeader lit;
    if (ReadLiteralHeader(header.data(), header.size(), &lit)) types.insert(lit.type);
  }
  return types;
}

// Frames made by libzstd at the levels and options a user reaches for are
// made again byte for byte from their content and record. ZstdAt takes
// exactly those whose record is at most half the frame: text and source
// code, whose sequences sections are most of the frame, stay compressed.
TEST(ZstdAt, RebuildsLibraryFramesExactly) {
  const Bytes tar = kavtest::Tar()
                        .File("doc/licences.txt", Cut(kavtest::SampleText(), 150000))
                        .File("src/all.cpp", Cut(kavtest::SampleSource(), 600000))
                        .End();
  const Bytes skewed_tar = kavtest::Tar()
                               .File("a.bin", Skewed(200000, 1))
                               .File("b.bin", Skewed(150000, 2))
                               .End();
  const Bytes image = Cut(kavtest::SampleImage(), 200000);
  const Bytes& text = kavtest::SampleText();
  const Bytes words = Words(600000);
  struct Case {
    const char* name;
    const Bytes* data;
    Settings settings;
    bool taken;
  };
  const Case cases[] = {
      {"tar -1", &tar, {1}, false},
      {"tar -3", &tar, {3}, false},
      {"tar -19", &tar, {19}, false},
      {"tar --ultra -22", &tar, {22}, false},
      {"tar --long=27", &tar, {3, true, 27}, false},
      {"tar --no-check", &tar, {3, false}, false},
      {"tar from a pipe", &tar, {3, true, 0, true}, false},
      {"text -3", &text, {3}, false},
      {"words -3", &words, {3}, false},
      {"skewed tar -1", &skewed_tar, {1}, true},
      {"skewed tar -19", &skewed_tar, {19}, true},
      {"skewed tar --ultra -22 --no-check", &skewed_tar, {22, false}, true},
      {"skewed tar --long=27 from a pipe", &skewed_tar, {3, true, 27, true}, true},
      {"image -1", &image, {1}, true},
      {"image -19", &image, {19}, false},
  };
  std::set<u32> types;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = kavtest::ZstdFrame(*c.data, c.settings);
    ZstdFrameHeader h;
    ASSERT_TRUE(ReadZstdFrameHeader(frame.data(), frame.size(), &h));
    const Bytes record = ZstdFrameRecord(frame.data(), frame.size(), h, nullptr);
    Bytes made;
    ASSERT_TRUE(Make(*c.data, record, frame.size(), &made));
    EXPECT_EQ(made, frame);
    const std::set<u32> seen = LiteralTypes(record);
    types.insert(seen.begin(), seen.end());

    const Bytes buffer = Join(Bytes(13, 'x'), frame);
    DeflateStream s;
    EXPECT_EQ(At(buffer, 13, &s), c.taken) << record.size() << " of " << frame.size();
    EXPECT_EQ(c.taken, record.size() <= frame.size() / 2);
    if (!c.taken) continue;
    ASSERT_EQ(s.content, *c.data);
    EXPECT_EQ(s.offset, 13u);
    EXPECT_EQ(s.length, frame.size());
    EXPECT_EQ(s.label, "zstd content");
    EXPECT_TRUE(s.rebuilt);
    EXPECT_EQ(s.record, record);
    if (c.data == &skewed_tar) {
      ASSERT_EQ(s.members.size(), 2u);
      EXPECT_EQ(s.members[1].name, "b.bin");
    }
  }
  EXPECT_TRUE(types.count(2) && types.count(3))
      << "tree and treeless literals both met: " << testing::PrintToString(types);
}

// Byte-built frames: a literals Huffman table given directly (not by
// libzstd's encoder), reused by a treeless block, blocks without
// sequences, RLE and raw blocks.
class HandFrame {
 public:
  HandFrame& Raw(const Bytes& data) { return Block(0, data, data); }
  HandFrame& Rle(u8 byte, u64 n) { return Block(1, Bytes{byte}, Bytes(n, byte)); }
  // A compressed block of literals only, coded with a table of four 2-bit
  // codes for 'a'..'d' (tree given) or with the table before it (treeless).
  HandFrame& Literals(const Bytes& literals, bool tree, bool single_stream) {
    const Bytes description = tree ? Description() : Bytes{};
    HuffmanTable table;
    u64 used = 0;
    const Bytes given = Description();
    EXPECT_TRUE(ReadHuffmanTable(given.data(), given.size(), &table, &used));
    Bytes streams;
    EXPECT_TRUE(HuffmanEncode(table, literals.data(), literals.size(), single_stream, &streams));
    const u64 compressed = description.size() + streams.size();
    const u64 regenerated = literals.size();
    // Size format 0 (one stream) or 1 (four), ten bits for each size.
    const u32 bits = (tree ? 2u : 3u) | (single_stream ? 0u : 1u) << 2 |
                     static_cast<u32>(regenerated) << 4 | static_cast<u32>(compressed) << 14;
    Bytes body = {static_cast<u8>(bits), static_cast<u8>(bits >> 8), static_cast<u8>(bits >> 16)};
    body = Join(Join(body, description), streams);
    body.push_back(0);  // no sequences
    return Block(2, body, literals);
  }
  // A compressed block of n copies of one literal (RLE literals, n < 4096).
  HandFrame& RleLiterals(u8 byte, u64 n) {
    const Bytes body = {static_cast<u8>(1 | 1 << 2 | (n & 15) << 4), static_cast<u8>(n >> 4), byte,
                        0};
    return Block(2, body, Bytes(n, byte));
  }
  // The frame: unknown content size or the given one, no checksum.
  Bytes Frame(bool size_known) const {
    Bytes f = {0x28, 0xB5, 0x2F, 0xFD};
    if (size_known) {
      f.push_back(0x80);  // four content-size bytes
      f.push_back(0x38);  // 128 KiB window
      for (int i = 0; i < 4; ++i) f.push_back(static_cast<u8>(content_.size() >> (8 * i)));
    } else {
      f.push_back(0x00);
      f.push_back(0x38);
    }
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      const Bytes& b = blocks_[i];
      const u32 h = (i + 1 == blocks_.size() ? 1u : 0u) | types_[i] << 1 |
                    static_cast<u32>(sizes_[i]) << 3;
      f.push_back(static_cast<u8>(h));
      f.push_back(static_cast<u8>(h >> 8));
      f.push_back(static_cast<u8>(h >> 16));
      f = Join(f, b);
    }
    return f;
  }
  const Bytes& content() const { return content_; }

 private:
  // Weights of symbols 0..99, given directly: 97..99 weigh 1 and so does the
  // last symbol, 100, that the description leaves implied.
  static Bytes Description() {
    Bytes d = {127 + 100};
    for (u32 s = 0; s < 100; s += 2) {
      d.push_back(static_cast<u8>((s >= 97 ? 1 : 0) << 4 | (s + 1 >= 97 ? 1 : 0)));
    }
    return d;
  }
  HandFrame& Block(u32 type, const Bytes& body, const Bytes& output) {
    types_.push_back(type);
    sizes_.push_back(type == 1 ? output.size() : body.size());
    blocks_.push_back(body);
    content_ = Join(content_, output);
    return *this;
  }
  std::vector<u32> types_;
  std::vector<u64> sizes_;
  std::vector<Bytes> blocks_;
  Bytes content_;
};

// Random letters 'a' to 'd', the symbols the byte-built table codes.
Bytes Letters(u64 n, u64 seed) {
  Bytes out = kavtest::SampleRandom(n, seed);
  for (u8& b : out) b = static_cast<u8>('a' + (b & 3));
  return out;
}

// libzstd decodes what our own Huffman coder wrote; the record rebuilds it.
TEST(ZstdAt, RebuildsByteBuiltFrames) {
  struct Case {
    const char* name;
    HandFrame frame;
    bool taken;
    Bytes runs;  // bytes of the RLE blocks and RLE literals, each last in the content
  };
  const Case cases[] = {
      {"tree, then treeless four streams",
       HandFrame().Literals(Letters(1000, 1), true, true).Literals(Letters(1000, 2), false, false)
           .Rle('z', 3000),
       true, {'z'}},
      {"treeless first: no table yet", HandFrame().Literals(Letters(1000, 3), false, true), false,
       {}},
      {"four streams, then raw and RLE blocks and RLE literals",
       HandFrame().Literals(Letters(1000, 4), true, false).Raw(Bytes(20, 'r')).Rle(0, 5000)
           .RleLiterals('q', 3000),
       true, {0, 'q'}},
      {"raw blocks only", HandFrame().Raw(Cut(kavtest::SampleText(), 3000)).Raw(Bytes(9, 'e')),
       true, {}},
  };
  for (const Case& c : cases) {
    for (bool size_known : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (size_known ? ", size known" : ""));
      const Bytes frame = c.frame.Frame(size_known);
      Bytes decoded(c.frame.content().size() + 1);
      const size_t n = ZSTD_decompress(decoded.data(), decoded.size(), frame.data(), frame.size());
      if (std::string(c.name).rfind("treeless first", 0) != 0) {
        ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
        decoded.resize(n);
        ASSERT_EQ(decoded, c.frame.content());
      }
      DeflateStream s;
      EXPECT_EQ(At(frame, 0, &s), c.taken);
      if (!c.taken) continue;
      EXPECT_EQ(s.content, c.frame.content());
      EXPECT_TRUE(s.members.empty());
      // Every byte under an RLE block or RLE literals is checked, not assumed.
      for (const u8 b : c.runs) {
        const auto run = std::find(s.content.rbegin(), s.content.rend(), b);
        Bytes changed = s.content;
        changed[changed.size() - 1 - (run - s.content.rbegin())] ^= 1;
        Bytes made;
        EXPECT_FALSE(Make(changed, s.record, frame.size(), &made)) << b;
      }
    }
  }
}

// What a damaged or foreign record or frame does: fail, never more.
TEST(MakeZstd, RefusesWhatDoesNotMatch) {
  const Bytes data = Skewed(100000, 5);
  const Bytes frame = kavtest::ZstdFrame(data, {5});
  DeflateStream s;
  ASSERT_TRUE(At(frame, 0, &s));
  const Bytes& record = s.record;
  Bytes made;
  ASSERT_TRUE(Make(data, record, frame.size(), &made));

  ZstdFrameHeader h;
  ASSERT_TRUE(ReadZstdFrameHeader(frame.data(), frame.size(), &h));
  ASSERT_TRUE(h.checksum);
  ASSERT_TRUE(h.content_size_known);
  Bytes other_size = record;  // the content size field, last in the header blob
  other_size[2 + h.header_size] ^= 1;
  const Bytes more_content = Join(data, Bytes{'!'});
  struct Case {
    const char* name;
    Bytes content;
    Bytes record;
    u64 size;
  };
  const Case cases[] = {
      {"checksum cut short", data, Cut(record, record.size() - 1), frame.size()},
      {"bytes after the checksum", data, Join(record, Bytes{0}), frame.size()},
      {"content size differs", data, other_size, frame.size()},
      {"content left over", more_content, record, frame.size()},
      {"content missing", Cut(data, data.size() - 1), record, frame.size()},
      {"size one short", data, record, frame.size() - 1},
      {"header blob empty", data, Bytes{2, 1, 0}, frame.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Make(c.content, c.record, c.size, &made));
  }
  const std::atomic<bool> cancel{true};
  EXPECT_FALSE(RebuildStream(data, record.data(), record.size(), frame.size(), &made, &cancel));
  EXPECT_FALSE(At(frame, 0, &s, &cancel));
}

TEST(ZstdAt, RefusesFramesItDoesNotTake) {
  const Bytes data = Skewed(50000, 6);
  const Bytes frame = kavtest::ZstdFrame(data, {3});
  Bytes dictionary = frame;  // descriptor asks for a 1-byte dictionary id
  dictionary[4] |= 1;
  dictionary.insert(dictionary.begin() + 6, 7);
  Bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 1, 2, 3, 4};
  Bytes huge_window = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 21 << 3, 1, 0, 0};  // 2 GiB window
  Bytes reserved = frame;
  reserved[4] |= 0x08;
  struct Case {
    const char* name;
    Bytes buffer;
    u64 min_content;
  };
  const Case cases[] = {
      {"dictionary id", dictionary, 1024},
      {"skippable frame", skippable, 0},
      {"window over 1 GiB", huge_window, 0},
      {"reserved descriptor bit", reserved, 1024},
      {"truncated frame", Cut(frame, frame.size() - 5), 1024},
      {"content below min_content", frame, data.size() + 1},
      {"raw block: the record is over half the frame",
       HandFrame().Raw(Bytes(10, 'r')).Frame(false), 0},
  };
  DeflateStream taken;
  ASSERT_TRUE(At(frame, 0, &taken));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeflateStream s;
    EXPECT_FALSE(ZstdAt(c.buffer.data(), c.buffer.size(), 0, c.min_content, &s, nullptr));
  }
}

TEST(ReadLiteralHeader, DecodesEverySizeFormat) {
  struct Case {
    Bytes bytes;
    bool ok;
    LiteralHeader want;
  };
  const Case cases[] = {
      {{0x00 | 31 << 3}, true, {1, 31, 31, 0, false}},
      {{0x01 | 5 << 3}, true, {1, 5, 1, 1, false}},
      {{0x04 | 0x30, 0xAB}, true, {2, 0xAB3, 0xAB3, 0, false}},
      {{0x0D | 0x10, 0x00, 0x02}, true, {3, 0x2001, 1, 1, false}},
      {{0x0C, 0x00, 0x40}, false, {}},  // 1 MiB of raw literals
      {{0xC2, 0x12, 0x32}, true, {3, 300, 200, 2, true}},
      {{0x03 | 1 << 2 | 0x10, 0x00, 0x04}, true, {3, 1, 16, 3, false}},
      {{0x02 | 2 << 2 | 0x10, 0x00, 0x0C, 0x00}, true, {4, 1, 3, 2, false}},
      {{0x02 | 3 << 2, 0x00, 0x02, 0x40, 0x00}, true, {5, 0x2000, 256, 2, false}},
      {{0x02 | 3 << 2, 0x00, 0x00, 0x00, 0x80}, true, {5, 0, 0x20000, 2, false}},
      {{0x02 | 3 << 2, 0x00, 0x00, 0x40, 0x80}, false, {}},  // compressed size over 131072
      {{0x02 | 3 << 2, 0x00, 0x00, 0x00}, false, {}},         // one byte short
      {{}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    LiteralHeader h;
    ASSERT_EQ(ReadLiteralHeader(c.bytes.data(), c.bytes.size(), &h), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(h.header_size, c.want.header_size);
    EXPECT_EQ(h.regenerated_size, c.want.regenerated_size);
    EXPECT_EQ(h.compressed_size, c.want.compressed_size);
    EXPECT_EQ(h.type, c.want.type);
    EXPECT_EQ(h.single_stream, c.want.single_stream);
  }
}

struct Traced {
  std::vector<std::pair<u64, u64>> sequences;
  int stop_after = -1;
};

int Note(void* user, u64 ll, u64 ml) {
  Traced& t = *static_cast<Traced*>(user);
  if (t.stop_after == static_cast<int>(t.sequences.size())) return 0;
  t.sequences.emplace_back(ll, ml);
  return 1;
}

// The sequences section of the first compressed block of a frame.
Bytes FirstSequences(const Bytes& record) {
  Reader r{record.data() + 2, record.size() - 2};
  r.ReadBlob(kZstdMaxFrameHeader);
  while (r.ok && r.avail > 0) {
    const u8 b[3] = {r.Byte(), r.Byte(), r.Byte()};
    const u32 h = b[0] | b[1] << 8 | b[2] << 16;
    const u32 type = (h >> 1) & 3;
    if (type == 1) r.Byte();
    if (type != 2) continue;
    r.ReadBlob(5);
    r.ReadBlob(129);
    return r.ReadBlob(kZstdMaxBlock);
  }
  return {};
}

TEST(TraceSequences, StopsOnEveryFault) {
  const Bytes data = Cut(kavtest::SampleSource(), 60000);
  const Bytes frame = kavtest::ZstdFrame(data, {3});
  ZstdFrameHeader h;
  ASSERT_TRUE(ReadZstdFrameHeader(frame.data(), frame.size(), &h));
  const Bytes seq = FirstSequences(ZstdFrameRecord(frame.data(), frame.size(), h, nullptr));
  ASSERT_GT(seq.size(), 10u);
  SequenceTables tables;
  Traced all;
  ASSERT_TRUE(TraceSequences(seq.data(), seq.size(), &tables, Note, &all));
  ASSERT_GT(all.sequences.size(), 2u);
  EXPECT_TRUE(tables.present);
  u64 walked = 0;
  for (const auto& [ll, ml] : all.sequences) {
    EXPECT_GE(ml, 3u);
    walked += ll + ml;
  }
  EXPECT_LE(walked, data.size());

  Traced stopped{{}, 1};
  SequenceTables fresh;
  EXPECT_FALSE(TraceSequences(seq.data(), seq.size(), &fresh, Note, &stopped));
  EXPECT_FALSE(fresh.present) << "tables are kept only from a whole trace";
  Bytes extra = seq;
  extra.push_back(0x01);  // bits left over
  Traced t;
  EXPECT_FALSE(TraceSequences(extra.data(), extra.size(), &fresh, Note, &t));
  const Bytes repeat = {1, 0xFC, 0x01};  // one sequence, every table repeated
  EXPECT_FALSE(TraceSequences(repeat.data(), repeat.size(), &fresh, Note, &t));
  const Bytes none = {0};
  Traced zero;
  EXPECT_TRUE(TraceSequences(none.data(), none.size(), &fresh, Note, &zero));
  EXPECT_TRUE(zero.sequences.empty());
  const Bytes none_with_more = {0, 0};
  EXPECT_FALSE(TraceSequences(none_with_more.data(), none_with_more.size(), &fresh, Note, &zero));
  const Bytes rle = {1, 0x54, 4, 0, 5, 0x01};  // RLE codes 4, 0, 5: no bits at all
  EXPECT_TRUE(TraceSequences(rle.data(), rle.size(), &fresh, Note, &zero));
  ASSERT_EQ(zero.sequences.size(), 1u);
  EXPECT_EQ(zero.sequences[0], std::make_pair(u64{4}, u64{8}));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
