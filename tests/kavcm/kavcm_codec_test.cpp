// The kavcm codec: names, figures, round trips of every shape on real data,
// the block layout, damaged and crafted blocks, streams, progress and
// cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "coders/kavcm/kav_linewrap.h"
#include "core/codec/codec.h"
#include "core/common/crc32c.h"
#include "tests/support/cancel_run.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;

constexpr u64 kMiB = u64{1} << 20;
// The codec reports its progress in steps of this many input bytes.
constexpr u64 kProgressStep = 65536;

Bytes Head(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

Bytes MustEncode(const Codec& codec, const Bytes& data, u8 text) {
  BlockHint hint;
  hint.text = text;
  Bytes out;
  EXPECT_TRUE(codec.Encode(data.data(), data.size(), hint, out));
  return out;
}

bool DecodesTo(const Codec& codec, const Bytes& block, const Bytes& data) {
  Bytes back(data.size() + 1, 0xEE);
  if (!codec.Decode(block.data(), block.size(), back.data(), data.size(), nullptr)) return false;
  back.pop_back();
  return back == data;
}

TEST(KavcmCodec, Names) {
  struct Case {
    const char* name;
    int level;  // -1: refused
  };
  const Case cases[] = {{"kavcm-bal", 6},     {"kavcm-max", 6},     {"kavcm-bal0", 0},
                        {"kavcm-max9", 9},    {"kavcm-bal00", 0},   {"kavcm-max11", 11},
                        {"kavcm-bal10", 10},  {"kavcm-max12", -1},  {"kavcm-bal1x", -1},
                        {"kavcm-max123", -1}, {"kavcm-balx", -1},   {"kavcm-super", 8},
                        {"kavcm-super5", 5},  {"kavcm-super11", 11}, {"kavcm-super00", 0},
                        {"kavcm-superx", -1}, {"kavcm-super12", -1}, {"kavcm-", -1},
                        {"kavcm-bal-1", -1}};
  for (const Case& c : cases) {
    const std::unique_ptr<Codec> codec = MakeCodec(c.name);
    if (c.level < 0) {
      EXPECT_EQ(codec, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(codec, nullptr) << c.name;
    EXPECT_EQ(codec->Name(), c.name);
    EXPECT_EQ(codec->Id(), kCodecKavcm);
    const bool super = std::string(c.name).rfind("kavcm-super", 0) == 0;
    EXPECT_EQ(codec->EncodeMemory(0), (u64{super ? 0x3A0000u : 0x380000u} << c.level) +
                                          (super ? 56 : 40) * kMiB)
        << c.name;
  }
}

TEST(KavcmCodec, Figures) {
  const std::unique_ptr<Codec> bal = MakeCodec("kavcm-bal");
  const std::unique_ptr<Codec> max = MakeCodec("kavcm-max3");
  EXPECT_EQ(bal->MaxBlock(), kAllOnes);
  EXPECT_EQ(max->EncodeMemory(100 * kMiB), (u64{0x380000} << 3) + 128 * kMiB + 40 * kMiB);
  EXPECT_EQ(bal->DecodeMemory(nullptr, 0, 10), 0xE83800000ull + 20);
  const u8 one[1] = {2};
  EXPECT_EQ(bal->DecodeMemory(one, 1, 0), (u64{0x3A0000} << 2) + 56 * kMiB);
  const u8 super[2] = {20, 16};
  EXPECT_EQ(bal->DecodeMemory(super, 2, 1), (u64{0x3A0000} << 14) + 56 * kMiB + 2);
  const u8 maxrec[2] = {5, 15};
  EXPECT_EQ(bal->DecodeMemory(maxrec, 2, 128 * kMiB), (u64{0x380000} << 5) + 40 * kMiB + 128 * kMiB);
  EXPECT_EQ(bal->Speed(true), 5.0);
  EXPECT_EQ(bal->Speed(false), 3.5);
  EXPECT_EQ(max->Speed(true), 3.5);
  EXPECT_EQ(max->Speed(false), 2.5);
  const std::unique_ptr<Codec> super_codec = MakeCodec("kavcm-super");
  EXPECT_EQ(super_codec->Speed(true), 1.4);
  EXPECT_EQ(super_codec->Speed(false), 1.7);
  EXPECT_EQ(super_codec->EncodeMemory(100 * kMiB), (u64{0x3A0000} << 8) + 128 * kMiB + 56 * kMiB);
  EXPECT_GE(bal->ThreadsFor(1), 1);
}

TEST(KavcmCodec, RoundTripsEveryShapeOnAllSamples) {
  for (const char* name : {"kavcm-bal0", "kavcm-max0", "kavcm-super0"}) {
    const std::unique_ptr<Codec> codec = MakeCodec(name);
    ASSERT_NE(codec, nullptr) << name;
    for (const kavtest::Sample& s : kavtest::AllSamples(32 << 10)) {
      Bytes out = {1, 2};
      if (s.data.empty()) {
        EXPECT_FALSE(codec->Encode(s.data.data(), 0, BlockHint{}, out));
        EXPECT_EQ(out, (Bytes{1, 2})) << "a failed encode keeps the output";
        continue;
      }
      for (u8 text : {0, 1}) {
        const Bytes block = MustEncode(*codec, s.data, text);
        EXPECT_TRUE(DecodesTo(*DecoderFor(kCodecKavcm), block, s.data))
            << name << " " << s.name << " " << int(text);
      }
    }
  }
  // Higher levels change the table sizes and the weight-row masks.
  const Bytes text = Head(kavtest::SampleSource(), 20000);
  for (const char* name : {"kavcm-bal2", "kavcm-max1"}) {
    EXPECT_TRUE(DecodesTo(*MakeCodec(name), MustEncode(*MakeCodec(name), text, 1), text)) << name;
  }
}

// A "kavcm-super" block of 4 MiB or more is coded with the super shapes;
// below that with the max shapes. Mostly random bytes keep the binary shape
// in its fast mode, so the test stays quick.
TEST(KavcmCodec, SuperShapesFromFourMebibytes) {
  const std::unique_ptr<Codec> codec = MakeCodec("kavcm-super0");
  Bytes data = Head(kavtest::SampleSource(), 100000);
  const Bytes elf = Head(kavtest::SampleElf(), 100000);
  data.insert(data.end(), elf.begin(), elf.end());
  const Bytes noise = kavtest::SampleRandom(4 * kMiB - data.size() - 50000, 6);
  data.insert(data.end(), noise.begin(), noise.end());
  data.insert(data.end(), data.begin(), data.begin() + 50000);
  ASSERT_EQ(data.size(), 4 * kMiB);
  const Bytes block = MustEncode(*codec, data, 0);
  ASSERT_GE(block.size(), 2u);
  EXPECT_EQ(block[1], 16) << "model set super";
  EXPECT_TRUE(DecodesTo(*DecoderFor(kCodecKavcm), block, data));
  EXPECT_LT(block.size(), data.size() - 100000);

  const Bytes small = Head(data, 30000);
  const Bytes max_block = MustEncode(*codec, small, 0);
  EXPECT_EQ(max_block[1], 15) << "a smaller block is a max block";
  EXPECT_TRUE(DecodesTo(*DecoderFor(kCodecKavcm), max_block, small));
}

// Made-up English-like text with line breaks, the same on every machine.
Bytes MadeUpText(std::size_t n, u32 seed) {
  static const char* const kWords[] = {"the",   "archive", "of",    "block", "and",   "stream",
                                       "model", "coder",   "is",    "a",     "context", "byte",
                                       "mixer", "weight",  "table", "to",    "in",    "match"};
  Bytes out;
  std::size_t column = 0;
  while (out.size() < n) {
    seed = seed * 1103515245u + 12345u;
    const char* w = kWords[(seed >> 16) % std::size(kWords)];
    out.insert(out.end(), w, w + std::strlen(w));
    column += std::strlen(w) + 1;
    out.push_back(column > 64 ? '\n' : ' ');
    if (column > 64) column = 0;
  }
  out.resize(n);
  return out;
}

// Made-up records of little-endian fields, the same on every machine.
Bytes MadeUpRecords(std::size_t n, u32 seed) {
  Bytes out;
  for (u32 i = 0; out.size() < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    const u32 fields[] = {i, i * 40 + 0x1000, (seed >> 8) & 0xFFF, 0xE8u | (i % 7) << 8};
    for (u32 f : fields) {
      for (int k = 0; k < 4; ++k) out.push_back(static_cast<u8>(f >> (8 * k)));
    }
  }
  out.resize(n);
  return out;
}

// The coded bytes of every shape are part of the stored format: a change to
// the engine that alters them makes older archives unreadable. Inputs are
// made up here so the figures hold on every machine.
TEST(KavcmCodec, CodedBytesArePinned) {
  Bytes big = MadeUpRecords(150000, 3);
  const Bytes noise = kavtest::SampleRandom(4 * kMiB - big.size(), 11);
  big.insert(big.end(), noise.begin(), noise.end());
  const Bytes text = MadeUpText(60000, 1);
  const Bytes records = MadeUpRecords(60000, 2);
  struct Case {
    const char* codec;
    const Bytes* data;
    u8 text;
    std::size_t size;
    u32 crc;
  };
  const Case cases[] = {
      {"kavcm-bal0", &text, 1, 6331, 2324284502u},
      {"kavcm-bal0", &records, 0, 13363, 2031970060u},
      {"kavcm-max1", &text, 1, 6327, 3648472368u},
      {"kavcm-max0", &records, 0, 11075, 3286685047u},
      {"kavcm-super0", &big, 0, 4066268, 1720391769u},
  };
  for (const Case& c : cases) {
    const Bytes block = MustEncode(*MakeCodec(c.codec), *c.data, c.text);
    EXPECT_EQ(block.size(), c.size) << c.codec << " " << int(c.text);
    EXPECT_EQ(Crc32c(block.data(), block.size()), c.crc) << c.codec << " " << int(c.text);
  }
}

// One block at the default level on about a megabyte of text and source.
TEST(KavcmCodec, DefaultLevelOnAMegabyte) {
  Bytes data = Head(kavtest::SampleText(), 600000);
  const Bytes src = Head(kavtest::SampleSource(), 450000);
  data.insert(data.end(), src.begin(), src.end());
  const std::unique_ptr<Codec> codec = MakeCodec("kavcm-max");
  const Bytes block = MustEncode(*codec, data, 1);
  EXPECT_TRUE(DecodesTo(*codec, block, data));
  EXPECT_LT(block.size(), data.size() / 4);
}

TEST(KavcmCodec, BlockLayout) {
  const std::unique_ptr<Codec> codec = MakeCodec("kavcm-bal3");
  const Bytes one = {'x'};
  const Bytes text = MustEncode(*codec, one, 1);
  ASSERT_GE(text.size(), 9u);
  EXPECT_EQ(Bytes(text.begin(), text.begin() + 9), (Bytes{3, 14, 1, 0x40, 0, 0xA0, 0xC2, 0x1E, 2}))
      << "text: the layer flag and L = 2 (the layer's plain form)";
  EXPECT_EQ((text.size() - 9) % 4, 0u);
  EXPECT_TRUE(DecodesTo(*codec, text, one));
  const Bytes binary = MustEncode(*MakeCodec("kavcm-max"), Bytes(300, 7), 0);
  EXPECT_EQ(Bytes(binary.begin(), binary.begin() + 10),
            (Bytes{6, 15, 1, 0, 1, 0xA0, 0xC2, 0x1E, 0xAC, 0x02}));
}

// Headers that are short, malformed or out of range are refused before any
// decoding; the record's other bytes are checked as written.
TEST(KavcmCodec, RefusesCraftedHeaders) {
  const std::unique_ptr<Codec> codec = MakeCodec("kavcm-bal0");
  const Bytes data = Head(kavtest::SampleText(), 3000);
  const Bytes good = MustEncode(*codec, data, 0);
  ASSERT_TRUE(DecodesTo(*codec, good, data));
  struct Case {
    const char* what;
    std::size_t at;
    u8 value;
    bool decodes;
  };
  const Case cases[] = {
      {"flag bit 7 is not examined", 3, 0x80, true},
      {"flag bits 0..5", 3, 0x01, false},
      {"version", 2, 2, false},
      {"model set 13", 1, 13, false},
      {"model set 16 (another engine)", 1, 16, false},
      {"level 12", 0, 12, false},
      {"level 14", 0, 14, false},
      {"content 2", 4, 2, false},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    bad[c.at] = c.value;
    EXPECT_EQ(DecodesTo(*codec, bad, data), c.decodes) << c.what;
  }
  Bytes d(data.size());
  for (std::size_t cut = 0; cut < 10; ++cut) {
    EXPECT_FALSE(codec->Decode(good.data(), cut, d.data(), d.size(), nullptr)) << cut;
  }
  // L above the raw size (no layer) is refused; so is any other raw size.
  EXPECT_FALSE(codec->Decode(good.data(), good.size(), d.data(), d.size() - 1, nullptr));
  Bytes big = d;
  big.push_back(0);
  EXPECT_FALSE(codec->Decode(good.data(), good.size(), big.data(), big.size(), nullptr));
  // Eleven-byte LEB128 lengths are refused.
  Bytes longlen(good.begin(), good.begin() + 8);
  for (int i = 0; i < 10; ++i) longlen.push_back(0x80);
  longlen.push_back(0);
  EXPECT_FALSE(codec->Decode(longlen.data(), longlen.size(), d.data(), d.size(), nullptr));
}

// Flipped bits and cut blocks never crash, hang or write past the output.
TEST(KavcmCodec, CorruptionSweep) {
  for (const char* name : {"kavcm-bal0", "kavcm-max0"}) {
    const std::unique_ptr<Codec> codec = MakeCodec(name);
    for (u8 text : {0, 1}) {
      const Bytes data = Head(text ? kavtest::SampleText() : kavtest::SampleElf(), 4000);
      const Bytes block = MustEncode(*codec, data, text);
      const std::size_t n = data.size();
      Bytes dst(n + 64, 0x5A);
      for (std::size_t i = 0; i < block.size(); i += 1 + block.size() / 24) {
        Bytes bad = block;
        bad[i] ^= static_cast<u8>(1u << (i % 8));
        (void)codec->Decode(bad.data(), bad.size(), dst.data(), n, nullptr);
        (void)codec->Decode(block.data(), i, dst.data(), n, nullptr);
        for (std::size_t k = n; k < dst.size(); ++k) ASSERT_EQ(dst[k], 0x5A) << "wrote past raw";
      }
    }
  }
}

class VectorSource : public ByteSource {
 public:
  explicit VectorSource(const Bytes& b, std::size_t piece = 1000) : b_(b), piece_(piece) {}
  u64 Read(u8* buffer, u64 n) override {
    const u64 k = std::min<u64>({n, b_.size() - pos_, piece_});
    std::copy(b_.begin() + static_cast<std::ptrdiff_t>(pos_),
              b_.begin() + static_cast<std::ptrdiff_t>(pos_ + k), buffer);
    pos_ += k;
    return k;
  }

 private:
  const Bytes& b_;
  std::size_t piece_;
  u64 pos_ = 0;
};

class VectorSink : public ByteSink {
 public:
  bool Write(const u8* data, u64 n) override {
    bytes.insert(bytes.end(), data, data + n);
    ++writes;
    return !fail;
  }
  Bytes bytes;
  int writes = 0;
  bool fail = false;
};

TEST(KavcmCodec, StreamsInMemoryForm) {
  const std::unique_ptr<Codec> codec = MakeCodec("kavcm-max1");
  const Bytes data = Head(kavtest::SampleSource(), 40000);
  BlockHint hint;
  hint.text = 1;
  VectorSource in(data);
  VectorSink sink;
  ASSERT_TRUE(codec->EncodeStream(in, data.size(), hint, sink));
  EXPECT_EQ(sink.bytes, MustEncode(*codec, data, 1)) << "same payload as Encode";
  VectorSource stored(sink.bytes);
  VectorSink back;
  ASSERT_TRUE(codec->DecodeStream(stored, sink.bytes.size(), back, data.size(), nullptr));
  EXPECT_EQ(back.bytes, data);
  VectorSource short_in(data);
  VectorSink unused;
  EXPECT_FALSE(codec->EncodeStream(short_in, data.size() + 1, hint, unused));
  VectorSource empty(data);
  EXPECT_FALSE(codec->EncodeStream(empty, 0, hint, unused));
}

// Above 32 MiB the stream operations code piecewise; the layer takes its plain
// form and the announced length is n + 1. (Text only: the binary form differs
// just by the missing layer, which the in-memory tests cover.)
TEST(KavcmCodec, StreamsAbove32MiB) {
  Bytes data(33 * kMiB + 123);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>((i >> 12) * 7);
  const std::unique_ptr<Codec> codec = MakeCodec("kavcm-bal0");
  {
    const u8 text = 1;
    BlockHint hint;
    hint.text = text;
    VectorSource in(data, 1 << 16);
    VectorSink sink;
    ASSERT_TRUE(codec->EncodeStream(in, data.size(), hint, sink));
    EXPECT_EQ(sink.bytes[3], 0x40);
    EXPECT_EQ(Bytes(sink.bytes.begin() + 8, sink.bytes.begin() + 12), (Bytes{0xFC, 0x80, 0xC0, 0x10}))
        << "L = n + 1: the layer's plain form";
    std::atomic<u64> counter{0};
    Progress progress;
    progress.counter = &counter;
    VectorSource stored(sink.bytes, 1 << 16);
    VectorSink back;
    ASSERT_TRUE(codec->DecodeStream(stored, sink.bytes.size(), back, data.size(), &progress));
    EXPECT_TRUE(back.bytes == data);
    EXPECT_GT(counter.load(), data.size() - 65536);
    EXPECT_LE(counter.load(), data.size());
    VectorSource again(sink.bytes, 1 << 16);
    VectorSink failing;
    failing.fail = true;
    EXPECT_FALSE(codec->DecodeStream(again, sink.bytes.size(), failing, data.size(), nullptr));
  }
}

// A cancel flag and a progress counter wired into a hint for one call.
struct Watched {
  explicit Watched(u8 text) {
    progress.cancel = &cancel;
    progress.counter = &counter;
    hint.text = text;
    hint.progress = &progress;
  }
  std::atomic<bool> cancel{false};
  std::atomic<u64> counter{0};
  Progress progress;
  BlockHint hint;
};

// A cancel flag set mid-block stops the coding: after the flag at most one
// progress step of input is taken and the call returns long before the
// input's end; Encode leaves its output as it was.
TEST(KavcmCodec, CancellationStopsQuickly) {
  Bytes data = kavtest::SampleRandom(24 * kMiB, 3);
  const std::unique_ptr<Codec> codec = MakeCodec("kavcm-max");
  Watched w(0);
  std::atomic<bool>& cancel = w.cancel;
  std::atomic<u64>& counter = w.counter;
  Progress& progress = w.progress;
  const BlockHint& hint = w.hint;
  Bytes out = {9};
  bool ok = true;
  const kavtest::CancelRun run = kavtest::CancelWhen(
      cancel, [&counter] { return counter.load() >= 4 * kProgressStep; },
      [&] { ok = codec->Encode(data.data(), data.size(), hint, out); }, &counter);
  ASSERT_TRUE(run.set_during_call) << "the coding ended before the flag was set";
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, Bytes{9});
  EXPECT_LE(counter.load() - run.counter_at_flag, kProgressStep) << "input taken after the flag";
  EXPECT_LT(counter.load(), data.size() / 2);

  const Bytes small = Head(kavtest::SampleText(), 20000);
  const Bytes block = MustEncode(*MakeCodec("kavcm-bal0"), small, 1);
  Bytes dst(small.size());
  EXPECT_FALSE(codec->Decode(block.data(), block.size(), dst.data(), dst.size(), &progress))
      << "the flag is still set";
}

// Text wrapped at 72 columns, the sample text's words in a shuffled order,
// `size` bytes: the line-wrap layer takes such a block in whole before the
// model codes it, and gives it out whole after the model's last byte.
Bytes WrappedText(u64 size) {
  const Bytes& sample = kavtest::SampleText();
  std::vector<std::string> words;
  std::string word;
  for (const u8 c : sample) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(c);
    }
  }
  std::string out;
  std::string line;
  u64 x = 88172645463325252ull;
  while (out.size() < size) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const std::string& w = words[x % words.size()];
    if (!line.empty() && line.size() + 1 + w.size() > 72) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + w;
  }
  return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
}

// A cancel flag set while the model codes or decodes a block of wrapped text
// stops the call, which before went on to the block's end: the flag comes
// once the model has taken or given a progress step, and after it the model
// takes or gives at most one step more.
TEST(KavcmCodec, CancellationStopsWrappedText) {
  const Bytes text = WrappedText(2 * kMiB);
  kavflow::MemoryInput in(text.data(), text.size());
  LineWrapFilter layer(&in, 8 * kMiB);
  u8 form = 0;
  ASSERT_EQ(layer.read(&form, 1), 1u);
  ASSERT_EQ(form, 1) << "the layer takes the wrapped form";
  const std::unique_ptr<Codec> codec = MakeCodec("kavcm-bal");
  const Bytes block = MustEncode(*codec, text, 1);
  for (bool decode : {false, true}) {
    SCOPED_TRACE(decode ? "decode" : "encode");
    Watched w(1);
    bool ok = true;
    Bytes out;
    Bytes back(text.size());
    const kavtest::CancelRun run = kavtest::CancelWhen(
        w.cancel, [&w] { return w.counter.load() >= kProgressStep; },
        [&] {
          ok = decode ? codec->Decode(block.data(), block.size(), back.data(), back.size(),
                                      &w.progress)
                      : codec->Encode(text.data(), text.size(), w.hint, out);
        },
        &w.counter);
    ASSERT_TRUE(run.set_during_call) << "the call ended before the flag was set";
    EXPECT_FALSE(ok);
    EXPECT_LE(w.counter.load() - run.counter_at_flag, kProgressStep) << "work after the flag";
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
