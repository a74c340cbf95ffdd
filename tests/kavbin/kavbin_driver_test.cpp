// The compression driver: block planning and the repeat analysis, block
// lengths, context modes and their labels, stage names, and round trips
// through the decoder.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "coders/kavbin/kavbinary.h"
#include "tests/support/dotnet_builder.h"
#include "tests/support/samples.h"

namespace kavbin {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using Bytes = std::vector<u8>;

struct Coded {
  Bytes stream;
  KavBinMetrics metrics;
  std::vector<u64> lengths;  // block lengths from the table
  std::vector<u64> payloads;
};

Coded Compress(const Bytes& data, KavBinConfig config) {
  Coded c;
  c.stream = kavbin_compress(data, c.metrics, config);
  u64 pos = 8;
  EXPECT_EQ(get_varint(c.stream.data(), c.stream.size(), &pos), data.size());
  EXPECT_EQ(get_varint(c.stream.data(), c.stream.size(), &pos), data.size());
  const u64 count = get_varint(c.stream.data(), c.stream.size(), &pos);
  for (u64 i = 0; i < count; ++i) {
    c.lengths.push_back(get_varint(c.stream.data(), c.stream.size(), &pos));
    c.payloads.push_back(get_varint(c.stream.data(), c.stream.size(), &pos));
  }
  EXPECT_EQ(c.metrics.header_bytes, pos);
  Bytes back(data.size());
  kavbin_decompress_into(c.stream.data(), c.stream.size(), back.data(), back.size(), nullptr,
                         nullptr, 3, nullptr);
  EXPECT_TRUE(back == data) << "round trip";
  return c;
}

std::vector<std::string> StageNames(const KavBinMetrics& m) {
  std::vector<std::string> names;
  for (const auto& s : m.stages) names.push_back(s.name);
  return names;
}

KavBinConfig Store(int threads, int profile = 0, int blocks = 0) {
  KavBinConfig c;
  c.method = 0;
  c.threads = threads;
  c.profile = profile;
  c.blocks = blocks;
  return c;
}

TEST(KavbinDriver, ExplicitBlockCounts) {
  struct Case {
    int blocks;
    u64 size;
    std::vector<u64> lengths;
  } cases[] = {
      {20, 1000, {}},  // 16 blocks: 15 of 48 bytes and the rest
      {3, 100, {32, 32, 36}},
      {4, 40, {0, 0, 0, 40}},
      {1, 0, {0}},
  };
  for (const Case& c : cases) {
    const Coded coded = Compress(kavtest::SampleRandom(c.size, 1), Store(4, 0, c.blocks));
    if (c.lengths.empty()) {
      ASSERT_EQ(coded.lengths.size(), 16u);
      EXPECT_EQ(coded.lengths.front(), 48u);
      EXPECT_EQ(coded.lengths.back(), 1000u - 15 * 48);
    } else {
      EXPECT_EQ(coded.lengths, c.lengths) << c.blocks << " on " << c.size;
    }
    EXPECT_EQ(coded.lengths, coded.payloads) << "store keeps each block";
    EXPECT_EQ(StageNames(coded.metrics).size(), 1u) << "no analysis for a configured count";
  }
}

TEST(KavbinDriver, PlannedBlockCounts) {
  const u64 mib = 1 << 20;
  struct Case {
    u64 size;
    int threads;
    int profile;
    std::vector<std::string> stages;
    std::vector<u64> lengths;  // empty: not checked
    u64 blocks;
  } cases[] = {
      {3 * mib, 4, 0, {"analysis:repeats 0.000 (3 -> 3 blocks)", "codec:store x3"}, {}, 3},
      {3 * mib, 4, 2, {"codec:store"}, {}, 1},
      {3 * mib, 1, 0, {"codec:store"}, {}, 1},
      {8 * mib, 4, 0, {"analysis:repeats 0.000 (4 -> 4 blocks)", "codec:store x4"},
       std::vector<u64>(4, 2 * mib), 4},
      // More threads than blocks allowed: analysed with 32, coded with 16.
      {32 * mib, 32, 0, {"analysis:repeats 0.000 (32 -> 32 blocks)", "codec:store x16"}, {}, 16},
  };
  for (const Case& c : cases) {
    const Coded coded = Compress(kavtest::SampleRandom(c.size, 2), Store(c.threads, c.profile));
    EXPECT_EQ(StageNames(coded.metrics), c.stages) << c.size << " " << c.threads;
    EXPECT_EQ(coded.lengths.size(), c.blocks);
    if (!c.lengths.empty()) {
      EXPECT_EQ(coded.lengths, c.lengths);
    }
  }
}

// Identical halves: nearly every sampled window of the second half was seen
// in the first, so the stream keeps one block.
TEST(KavbinDriver, RepeatsKeepOneBlock) {
  Bytes data = kavtest::SampleRandom(3 << 20, 4);
  data.insert(data.end(), data.begin(), data.end());
  const Coded coded = Compress(data, Store(4));
  EXPECT_EQ(StageNames(coded.metrics),
            (std::vector<std::string>{"analysis:repeats 0.666 (4 -> 1 blocks)", "codec:store"}));
  EXPECT_EQ(coded.lengths.size(), 1u);
  const KavBinStageMetric& analysis = coded.metrics.stages[0];
  EXPECT_EQ(analysis.bytes_in, data.size());
  EXPECT_EQ(analysis.bytes_out, data.size());
}

// An input whose every window is sampled holds far more distinct keys than
// the analysis table has slots; the analysis ends once the table is full
// instead of probing the whole table for every later window.
TEST(KavbinDriver, AnalysisTableFilledByCraftedInput) {
  const u64 size = 2 << 20;  // the least that two blocks are planned for
  constexpr u64 kM = 0x9E3779B97F4A7C15ull;
  u64 m64 = 1;
  for (int i = 0; i < 64; ++i) m64 *= kM;
  const auto sampled = [](u64 h) {
    const u64 x = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull;
    return ((x >> 40) & 15) == 0;  // sampling shift 4 below 32 MiB
  };
  Bytes data = kavtest::SampleRandom(64, 5);
  u64 h = 0;
  for (u8 b : data) h = h * kM + b;
  u64 sampled_windows = sampled(h);
  while (data.size() < size) {
    // The first next byte that keeps the window ending with it sampled.
    const u64 out = data[data.size() - 64] * m64;
    u64 next = h * kM - out;
    int chosen = 0;
    for (int b = 0; b < 256; ++b) {
      if (sampled(next + static_cast<u64>(b))) {
        chosen = b;
        break;
      }
    }
    data.push_back(static_cast<u8>(chosen));
    h = next + static_cast<u64>(chosen);
    sampled_windows += sampled(h);
  }
  const u64 slots = std::bit_ceil(2 * (size >> 4));
  ASSERT_GT(sampled_windows, 2 * slots) << "the input must overfill the table";
  const Coded coded = Compress(data, Store(2));
  EXPECT_EQ(coded.metrics.stages.size(), 2u);
  EXPECT_EQ(coded.metrics.stages[0].name.rfind("analysis:repeats ", 0), 0u);
}

Bytes CallLike(u64 n, u64 seed) {
  Bytes b = kavtest::SampleRandom(n, seed);
  for (u64 i = 0; i + 5 <= n; i += 37) {
    b[i] = 0xE8;
    b[i + 4] = 0x00;
  }
  return b;
}

Bytes TextLike(u64 n) {
  const Bytes& t = kavtest::SampleText();
  return Bytes(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n));
}

KavBinConfig Cm(int context_mode, int blocks, int x86_width = 0) {
  KavBinConfig c;
  c.method = 2;
  c.threads = 2;
  c.blocks = blocks;
  c.context_mode = context_mode;
  c.x86_width = x86_width;
  return c;
}

// The cm header's flags byte of block i (bit 0: the tracker's 64-bit mode).
u8 CmFlags(const Coded& c, int i) {
  u64 at = c.metrics.header_bytes;
  for (int k = 0; k < i; ++k) at += c.payloads[k];
  return c.stream[at + 3];
}

TEST(KavbinDriver, ContextModesAndLabels) {
  Bytes mixed = CallLike(4096, 6);
  const Bytes text = TextLike(8192);
  const Bytes code = CallLike(4096, 7);
  mixed.insert(mixed.end(), text.begin(), text.end());
  mixed.insert(mixed.end(), code.begin(), code.end());
  struct Case {
    const char* name;
    Bytes data;
    KavBinConfig config;
    std::string stage;
  } cases[] = {
      {"x86 contexts", code, Cm(1, 1), "codec:cm [x86 ctx]"},
      {"word contexts", code, Cm(2, 2), "codec:cm x2 [word ctx]"},
      {"decided per block", mixed, Cm(0, 4), "codec:cm x4 [mixed ctx]"},
      {"text per block", text, Cm(0, 2), "codec:cm x2 [word ctx]"},
      {"store has no label", code, Store(2, 0, 2), "codec:store x2"},
  };
  for (const Case& c : cases) {
    const Coded coded = Compress(c.data, c.config);
    EXPECT_EQ(StageNames(coded.metrics), std::vector<std::string>{c.stage}) << c.name;
    const KavBinStageMetric& stage = coded.metrics.stages.back();
    EXPECT_EQ(stage.bytes_in, c.data.size());
    EXPECT_EQ(stage.bytes_out, coded.stream.size() - coded.metrics.header_bytes);
  }
}

// The tracker's width: 64-bit unless the stream is 32-bit x86 code, and the
// configuration's width decides over both.
TEST(KavbinDriver, X86Width) {
  const Bytes code = CallLike(2048, 8);
  EXPECT_EQ(CmFlags(Compress(code, Cm(1, 1)), 0) & 1, 1);
  EXPECT_EQ(CmFlags(Compress(code, Cm(1, 1, 1)), 0) & 1, 0);
  EXPECT_EQ(CmFlags(Compress(code, Cm(1, 1, 2)), 0) & 1, 1);
  // A 32-bit PE image found by the code detector.
  Bytes pe(4096, 0x90);
  pe[0] = 'M';
  pe[1] = 'Z';
  std::memcpy(pe.data() + 60, "\x80\0\0\0", 4);
  std::memcpy(pe.data() + 0x80, "PE\0\0\x4C\x01", 6);
  const Coded detected = Compress(pe, Cm(0, 1));
  EXPECT_EQ(CmFlags(detected, 0) & 1, 0);
  EXPECT_EQ(StageNames(detected.metrics), std::vector<std::string>{"codec:cm [x86 ctx]"});
  EXPECT_EQ(CmFlags(Compress(pe, Cm(0, 1, 2)), 0) & 1, 1);
}

// Every filter id in a cm stream of two blocks: the stream records the id,
// the stage names show where the filter ran, and the bytes come back. A
// .NET image that already carries the filter's marker does not decode back,
// so the driver drops the filter.
TEST(KavbinDriver, EveryFilterInACmStream) {
  const Bytes& elf = kavtest::SampleElf();
  const Bytes code(elf.begin(), elf.begin() + std::min<std::size_t>(elf.size(), 40000));
  Bytes dotnet = kavtest::BuildDotnetImage(true).bytes;
  dotnet.insert(dotnet.end(), code.begin(), code.begin() + 10000);
  Bytes marked = kavtest::BuildDotnetImage(false).bytes;
  marked[kavtest::BuildDotnetImage(false).cli + 19] |= 0x80;
  const Bytes image(kavtest::SampleImage().begin(),
                    kavtest::SampleImage().begin() + std::min<std::size_t>(kavtest::SampleImage().size(), 30000));
  struct Case {
    u8 filter;
    const Bytes* data;
    u8 recorded;
    std::string stage;
  } cases[] = {
      {1, &code, 1, "filter:x86 (per block, inside the codec stage)"},
      {2, &code, 2, "filter:x64 (per block, inside the codec stage)"},
      {3, &dotnet, 3, "filter:dotnet"},
      {3, &marked, 0, "filter:none"},
      {4, &code, 4, "filter:arm64 (per block, inside the codec stage)"},
      {5, &code, 5, "filter:armt (per block, inside the codec stage)"},
      {6, &code, 6, "filter:arm (per block, inside the codec stage)"},
      {7, &image, 7, "filter:wav (per block, inside the codec stage)"},
      {8, &image, 8, "filter:bmp"},
      {9, &image, 9, "filter:float (per block, inside the codec stage)"},
      {10, &image, 10, "filter:utf16 (per block, inside the codec stage)"},
      {11, &code, 11, "filter:riscv (per block, inside the codec stage)"},
  };
  for (const Case& c : cases) {
    KavBinConfig config = Cm(2, 2);
    config.filter = c.filter;
    const Coded coded = Compress(*c.data, config);
    EXPECT_EQ(coded.stream[5], c.recorded) << int{c.filter};
    EXPECT_EQ(StageNames(coded.metrics).front(), c.stage) << int{c.filter};
  }
}

TEST(KavbinDriver, ConfigurationErrors) {
  const Bytes data(100, 1);
  struct Case {
    int filter;
    int method;
    std::string message;
  } cases[] = {
      {12, 9, "kavbin: unknown filter id 12"},
      {0, 3, "kavbin: unknown codec id 3"},
  };
  for (const Case& c : cases) {
    KavBinConfig config;
    config.filter = static_cast<u8>(c.filter);
    config.method = static_cast<u8>(c.method);
    KavBinMetrics metrics;
    try {
      kavbin_compress(data, metrics, config);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavbin
