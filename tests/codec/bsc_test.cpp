#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/codec/bsc/block_coder.h"
#include "core/codec/bsc/block_format.h"
#include "core/codec/bsc/bwt.h"
#include "core/codec/bsc/lzp.h"
#include "core/codec/bsc/models.h"
#include "core/codec/bsc/qlfc.h"
#include "core/codec/bsc/runs.h"
#include "core/codec/codec_bsc.h"
#include "core/common/crc32c.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;

const char* const kNames[] = {"bsc-e0", "bsc-e1", "bsc-e2"};

Bytes EncodeWith(const std::string& name, const Bytes& data) {
  Bytes out;
  EXPECT_TRUE(MakeBscCodec(name)->Encode(data.data(), data.size(), BlockHint{}, out)) << name;
  return out;
}

bool DecodesTo(const Bytes& block, const Bytes& expected) {
  Bytes back(expected.size() + 1, 0xEE);
  const bool ok = DecoderFor(kCodecBsc)->Decode(block.data(), block.size(), back.data(),
                                                expected.size(), nullptr);
  return ok && std::equal(expected.begin(), expected.end(), back.begin()) &&
         back[expected.size()] == 0xEE;
}

bool Decodes(const Bytes& block, u64 raw) {
  Bytes back(raw + 1);
  return DecoderFor(kCodecBsc)->Decode(block.data(), block.size(), back.data(), raw, nullptr);
}

u32 HeaderU32(const Bytes& block, int at) {
  return static_cast<u32>(block[at]) | static_cast<u32>(block[at + 1]) << 8 |
         static_cast<u32>(block[at + 2]) << 16 | static_cast<u32>(block[at + 3]) << 24;
}

// Long repeats for LZP: a random phrase book recombined, with byte noise.
Bytes Repetitive() {
  const Bytes phrases = kavtest::SampleRandom(4096, 7);
  Bytes out;
  u64 x = 12345;
  while (out.size() < 300000) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const u64 at = (x >> 33) % 3000, length = 80 + (x >> 20) % 900;
    out.insert(out.end(), phrases.begin() + static_cast<std::ptrdiff_t>(at),
               phrases.begin() + static_cast<std::ptrdiff_t>(std::min<u64>(at + length, 4096)));
    out.push_back(static_cast<u8>(x >> 56));
  }
  return out;
}

// Every byte value in long and short runs, including the escape-heavy case
// where the least frequent byte is still common.
Bytes Runs() {
  Bytes out;
  for (int round = 0; round < 40; ++round) {
    for (int c = 0; c < 256; ++c) out.insert(out.end(), 1 + (c * 7 + round * 13) % 300, u8(c));
  }
  return out;
}

Bytes TwoSymbols() {
  Bytes out = kavtest::SampleRandom(200000, 3);
  for (u8& b : out) b = (b & 1) ? 'a' : 'b';
  return out;
}

Bytes AllSymbols() {
  Bytes out;
  for (int k = 0; k < 600; ++k) {
    for (int c = 0; c < 256; ++c) out.push_back(static_cast<u8>(c * (2 * k + 1)));
  }
  return out;
}

std::vector<kavtest::Sample> Inputs() {
  std::vector<kavtest::Sample> all = kavtest::AllSamples(1 << 18);
  all.push_back({"repetitive", Repetitive()});
  all.push_back({"runs", Runs()});
  all.push_back({"one_run", Bytes(100000, 'z')});
  all.push_back({"two_symbols", TwoSymbols()});
  all.push_back({"all_symbols", AllSymbols()});

  return all;
}

TEST(Bsc, RoundTripsEveryStageThroughTheSharedDecoder) {
  for (const auto& sample : Inputs()) {
    for (const char* name : kNames) {
      SCOPED_TRACE(sample.name + " " + name);
      const auto codec = MakeBscCodec(name);
      Bytes out = {1, 2, 3};
      if (sample.data.empty()) {
        EXPECT_FALSE(codec->Encode(sample.data.data(), 0, BlockHint{}, out));
        EXPECT_EQ(out, (Bytes{1, 2, 3}));
        continue;
      }
      ASSERT_TRUE(codec->Encode(sample.data.data(), sample.data.size(), BlockHint{}, out));
      ASSERT_EQ(out[0], 1);
      const Bytes block(out.begin() + 3, out.end());
      EXPECT_EQ(HeaderU32(block, 0), block.size());
      EXPECT_EQ(HeaderU32(block, 4), sample.data.size());
      EXPECT_TRUE(DecodesTo(block, sample.data));
      Bytes back(sample.data.size());
      EXPECT_TRUE(codec->Decode(block.data(), block.size(), back.data(), back.size(), nullptr));
      EXPECT_EQ(back, sample.data);
    }
  }
}

// The entropy stages alone, on runs that start with symbol 1: the first run
// has no rank and must not pass for a run of rank 1.
TEST(Bsc, StagesCodeFirstRunOfSymbolOne) {
  for (u64 first : {1, 5, 40, 300}) {
    Bytes block(first, 1);
    const Bytes rest = TwoSymbols();
    block.insert(block.end(), rest.begin(), rest.begin() + 5000);
    for (int stage = 0; stage < 3; ++stage) {
      Bytes coded(2 * block.size() + 4096), back(block.size());
      const u64 size = bsc::EncodeStage(stage, block.data(), block.size(), coded.data(),
                                        coded.size(), nullptr);
      ASSERT_NE(size, 0u);
      EXPECT_TRUE(bsc::DecodeStage(stage, coded.data(), size, back.data(), back.size(), nullptr))
          << stage << " " << first;
      EXPECT_EQ(back, block) << stage << " " << first;
    }
  }
}

// Each stage fills a buffer of exactly its coded size, refuses a smaller one
// and never writes past the capacity it is given.
TEST(Bsc, StagesFitTheirExactSize) {
  const Bytes block(kavtest::SampleText().begin(), kavtest::SampleText().begin() + 20000);
  for (int stage = 0; stage < 3; ++stage) {
    Bytes roomy(2 * block.size() + 4096);
    const u64 size = bsc::EncodeStage(stage, block.data(), block.size(), roomy.data(),
                                      roomy.size(), nullptr);
    ASSERT_GT(size, 16u);
    for (const u64 capacity : {size, size - 1, size - 9, size / 2}) {
      SCOPED_TRACE(std::to_string(stage) + " " + std::to_string(capacity));
      Bytes out(capacity + 16, 0xA5);
      const u64 got =
          bsc::EncodeStage(stage, block.data(), block.size(), out.data(), capacity, nullptr);
      EXPECT_EQ(got, capacity == size ? size : 0u);
      if (got != 0) {
        EXPECT_TRUE(std::equal(roomy.begin(), roomy.begin() + size, out.begin()));
      }
      EXPECT_EQ(Bytes(out.begin() + capacity, out.end()), Bytes(16, 0xA5));
    }
  }
}

// The recency list against a plain one, on ranks that cross its 32-entry
// steps.
TEST(Bsc, RecencyListMatchesAPlainList) {
  bsc::RecencyList list;
  Bytes plain(256), got(256);
  for (int i = 0; i < 256; ++i) plain[i] = static_cast<u8>(i);
  const u32 edges[] = {0, 1, 15, 16, 31, 32, 33, 63, 64, 95, 96, 223, 224, 255};
  u64 x = 5;
  for (int step = 0; step < 4000; ++step) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const u32 r = step % 2 == 0 ? edges[(x >> 40) % 14] : static_cast<u32>(x >> 56);
    const u8 sym = plain[r];
    ASSERT_EQ(list.Position(sym), r) << step;
    list.MoveToFront(r);
    plain.erase(plain.begin() + r);
    plain.insert(plain.begin(), sym);
    for (u32 k = 0; k < 256; ++k) got[k] = list[k];
    ASSERT_EQ(got, plain) << step;
  }
}

// The three-lane counter update must stay the scalar one, lane by lane,
// through the fast start, the rate limits and saturation near 0 and 1.
TEST(Bsc, LaneCounterUpdateMatchesTheScalarOne) {
  bsc::Counter lanes[3];
  bsc::Counter scalar[3];
  const u32 limits[3] = {80, 500, 80};
  u32 x = 99;
  for (int i = 0; i < 5000; ++i) {
    x = x * 1103515245u + 12345u;
    const u32 bit = i < 1500 ? 1 : (i < 3000 ? 0 : (x >> 30) & 1);
    bsc::UpdateCounters(&lanes[0], &lanes[1], &lanes[2], bit, 80, 500, 80);
    for (int k = 0; k < 3; ++k) {
      scalar[k].Update(bit, limits[k]);
      ASSERT_EQ(lanes[k].v, scalar[k].v) << "step " << i << " lane " << k;
    }
  }
}

// Every stage looks at the flag, both ways, and a set flag makes the whole
// block fail with `out` as it was.
TEST(Bsc, SetCancelFlagStopsEveryStage) {
  const std::atomic<bool> cancel{true};
  const Bytes block = kavtest::SampleText();
  for (int stage = 0; stage < 3; ++stage) {
    Bytes coded(2 * block.size() + 4096);
    EXPECT_EQ(bsc::EncodeStage(stage, block.data(), block.size(), coded.data(), coded.size(),
                               &cancel),
              0u)
        << stage;
    std::vector<u8> out = {1};
    EXPECT_FALSE(bsc::EncodeBlock(block.data(), block.size(), stage, out, &cancel)) << stage;
    EXPECT_EQ(out, std::vector<u8>{1}) << stage;

    const u64 size =
        bsc::EncodeStage(stage, block.data(), block.size(), coded.data(), coded.size(), nullptr);
    ASSERT_NE(size, 0u);
    Bytes back(block.size());
    EXPECT_FALSE(bsc::DecodeStage(stage, coded.data(), size, back.data(), back.size(), &cancel))
        << stage;
    std::vector<u8> whole;
    ASSERT_TRUE(bsc::EncodeBlock(block.data(), block.size(), stage, whole, nullptr));
    EXPECT_FALSE(bsc::DecodeBlock(whole.data(), whole.size(), back.data(), back.size(), &cancel))
        << stage;
    EXPECT_TRUE(bsc::DecodeBlock(whole.data(), whole.size(), back.data(), back.size(), nullptr));
  }
}

TEST(Bsc, LzpTakesLongRepeatsOnly) {
  bsc::BlockHeader h;
  const Bytes data = Repetitive();
  const Bytes repeats = EncodeWith("bsc-e2", data);
  ASSERT_TRUE(bsc::ReadHeader(repeats.data(), repeats.size(), h));
  EXPECT_EQ(h.lzp_hash_bits, bsc::kLzpHashBits);
  EXPECT_EQ(h.lzp_min_length, bsc::kLzpMinLength);
  EXPECT_LT(h.sorted_size, h.data_size / 2);
  const Bytes random = EncodeWith("bsc-e2", kavtest::SampleRandom(100000, 9));
  ASSERT_TRUE(bsc::ReadHeader(random.data(), random.size(), h));
  EXPECT_EQ(h.lzp_hash_bits, 0);
  EXPECT_EQ(h.sorted_size, h.data_size);
}

// Repeats whose source overlaps the bytes being written, at every distance
// around the 8-byte copy step, for both minimum lengths.
TEST(Bsc, LzpCopiesOverlappingMatches) {
  for (const int min_length : {bsc::kLzpFastMinLength, bsc::kLzpMinLength}) {
    for (const u64 period : {1, 2, 7, 8, 9, 15, 16, 17, 71, 72, 73, 200}) {
      SCOPED_TRACE(std::to_string(min_length) + " " + std::to_string(period));
      const Bytes unit = kavtest::SampleRandom(period, period);
      Bytes data = kavtest::SampleRandom(300, 5);
      for (u64 k = 0; k < 3; ++k) {
        for (u64 i = 0; i < 1000 + 37 * k; ++i) data.push_back(unit[i % period]);
        const Bytes noise = kavtest::SampleRandom(50, k);
        data.insert(data.end(), noise.begin(), noise.end());
      }
      const u8 escape = bsc::LeastFrequentByte(data.data(), data.size());
      Bytes coded(data.size());
      const u64 m = bsc::LzpEncode(data.data(), data.size(), escape, min_length, coded.data());
      ASSERT_NE(m, 0u);
      Bytes back(data.size() + 1, 0xEE);
      ASSERT_TRUE(bsc::LzpDecode(coded.data(), m, escape, min_length, back.data(), data.size()));
      EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
      EXPECT_EQ(back[data.size()], 0xEE);
    }
  }
}

// The fast stage takes shorter repeats; a header whose minimum length is not
// its stage's is refused even with valid checksums.
TEST(Bsc, LzpMinimumLengthFollowsTheStage) {
  const Bytes data = Repetitive();
  for (int s = 0; s < 3; ++s) {
    SCOPED_TRACE(kNames[s]);
    const Bytes block = EncodeWith(kNames[s], data);
    bsc::BlockHeader h;
    ASSERT_TRUE(bsc::ReadHeader(block.data(), block.size(), h));
    EXPECT_EQ(h.lzp_min_length, s == 0 ? bsc::kLzpFastMinLength : bsc::kLzpMinLength);
    EXPECT_TRUE(DecodesTo(block, data));
    for (const int other : {bsc::kLzpFastMinLength, bsc::kLzpMinLength, 4, 255}) {
      if (other == h.lzp_min_length) continue;
      Bytes bad = block;
      bad[18] = static_cast<u8>(other);
      bsc::StampChecksums(bad.data(), bad.size());
      EXPECT_FALSE(Decodes(bad, data.size())) << other;
    }
  }
}

TEST(Bsc, StagesDifferAndCodeDeterministically) {
  const Bytes& text = kavtest::SampleText();
  Bytes blocks[3];
  for (int s = 0; s < 3; ++s) {
    blocks[s] = EncodeWith(kNames[s], text);
    EXPECT_EQ(blocks[s][16], s);
    EXPECT_EQ(EncodeWith(kNames[s], text), blocks[s]);
  }
  EXPECT_NE(blocks[0], blocks[1]);
  EXPECT_NE(blocks[1], blocks[2]);
}

// Pseudo-text from a fixed word list, with long repeats; the same on every
// machine.
Bytes Words() {
  const char* const words[] = {"block ", "sorting ", "the ", "of ", "coder\n", "rank ",
                               "run ", "and ", "a ", "symbol, ", "context ", "is "};
  Bytes out;
  u64 x = 2024;
  while (out.size() < 150000) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    if ((x >> 60) == 0 && out.size() > 500) {
      out.insert(out.end(), out.end() - 400, out.end() - 100);
      continue;
    }
    const char* w = words[(x >> 33) % 12];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
  }
  return out;
}

// The coded bytes are pinned: a change to any stage's output shows here.
TEST(Bsc, OutputIsPinned) {
  const Bytes words = Words();
  const u32 expected[3] = {3368272784u, 2658279150u, 1262183672u};
  for (int s = 0; s < 3; ++s) {
    const Bytes block = EncodeWith(kNames[s], words);
    EXPECT_EQ(Crc32c(block.data(), block.size()), expected[s])
        << kNames[s] << " size " << block.size();
    EXPECT_TRUE(DecodesTo(block, words));
  }
}

TEST(Bsc, Figures) {
  EXPECT_EQ(MakeBscCodec("bsc-e3"), nullptr);
  EXPECT_EQ(MakeBscCodec("bsc-e"), nullptr);
  EXPECT_EQ(MakeBscCodec("bsc-e2 "), nullptr);
  for (const char* name : kNames) {
    const auto codec = MakeBscCodec(name);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->Name(), name);
    EXPECT_EQ(codec->Id(), 1);
    EXPECT_EQ(codec->MaxBlock(), 268435456u);
    EXPECT_EQ(codec->EncodeMemory(1000), 5000u + 16777216u);
    EXPECT_EQ(codec->DecodeMemory(nullptr, 0, 1000), 5000u + 16777216u);
    EXPECT_EQ(codec->Threads(), 1);
    EXPECT_EQ(codec->ThreadsFor(u64{1} << 28), 1);
    EXPECT_EQ(codec->Speed(true), 25.0);
  }
}

TEST(Bsc, RefusesImpossibleSizes) {
  const Bytes data(1000, 'q');
  const Bytes block = EncodeWith("bsc-e2", data);
  const Codec* d = DecoderFor(kCodecBsc);
  Bytes back(data.size() + 1);
  // Too short to hold a header.
  EXPECT_FALSE(d->Decode(block.data(), 27, back.data(), data.size(), nullptr));
  // A raw size beyond 2^31 - 1 is refused before dst is touched.
  EXPECT_FALSE(d->Decode(block.data(), block.size(), back.data(), 2147483648ull, nullptr));
  // The header's sizes must match the call's.
  EXPECT_FALSE(d->Decode(block.data(), block.size(), back.data(), data.size() - 1, nullptr));
  EXPECT_FALSE(d->Decode(block.data(), block.size(), back.data(), data.size() + 1, nullptr));
  Bytes longer = block;
  longer.push_back(0);
  EXPECT_FALSE(Decodes(longer, data.size()));
  // Encode refuses an empty block; the upper bound is checked before reading.
  Bytes out;
  EXPECT_FALSE(MakeBscCodec("bsc-e0")->Encode(data.data(), 0, BlockHint{}, out));
  EXPECT_FALSE(MakeBscCodec("bsc-e0")->Encode(data.data(), 0x7FFFFFE4, BlockHint{}, out));
  EXPECT_TRUE(out.empty());
}

// A block of over 1 MiB is inverted along 16 chains whose starts follow the
// header; a start moved to another valid row breaks the chain joins.
TEST(Bsc, ChainStartsAreChecked) {
  Bytes data = kavtest::SampleRandom((1u << 20) + 5000, 11);
  for (u8& b : data) b = static_cast<u8>('a' + (b & 15));
  const Bytes block = EncodeWith("bsc-e0", data);
  bsc::BlockHeader h;
  ASSERT_TRUE(bsc::ReadHeader(block.data(), block.size(), h));
  ASSERT_GE(h.sorted_size, 1u << 20);
  EXPECT_TRUE(DecodesTo(block, data));
  for (int chain = 1; chain < 16; chain += 7) {
    Bytes bad = block;
    u8* start = bad.data() + bsc::kHeaderSize + 4 * (chain - 1);
    start[0] ^= 1;
    bsc::StampChecksums(bad.data(), bad.size());
    EXPECT_FALSE(Decodes(bad, data.size())) << chain;
  }
}

// Blocks of 2^24 bytes and more have rows too wide to share a word with
// their symbol, and take the inverse's other path.
TEST(Bsc, InverseOfBlocksFrom16MiB) {
  Bytes data = kavtest::SampleRandom((1u << 24) + 5, 12);
  for (u8& b : data) b = static_cast<u8>('a' + (b & 15));
  const u32 n = static_cast<u32>(data.size());
  Bytes column = data;
  u32 starts[bsc::kMaxChains];
  ASSERT_TRUE(bsc::ForwardBwt(column.data(), n, starts));
  Bytes back(n);
  EXPECT_TRUE(bsc::InverseBwt(column.data(), n, starts, back.data()));
  EXPECT_TRUE(back == data);
  starts[9] = starts[9] % n + 1;
  EXPECT_FALSE(bsc::InverseBwt(column.data(), n, starts, back.data()));
}

// Truncations and single-bit flips anywhere are caught by the checks.
TEST(Bsc, DamagedBlocksAreRefused) {
  const Bytes data(kavtest::SampleText().begin(), kavtest::SampleText().begin() + 60000);
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    const Bytes block = EncodeWith(name, data);
    for (u64 cut = 0; cut < block.size(); cut += 1 + cut / 3) {
      EXPECT_FALSE(Decodes(Bytes(block.begin(), block.begin() + static_cast<long>(cut)),
                           data.size()))
          << cut;
    }
    for (u64 bit = 0; bit < block.size() * 8; bit += 1 + bit / 16) {
      Bytes bad = block;
      bad[bit / 8] ^= static_cast<u8>(1 << (bit % 8));
      EXPECT_FALSE(Decodes(bad, data.size())) << bit;
    }
  }
}

// Damaged blocks whose checksums were made to match again reach the inner
// decoders, which must refuse them cleanly.
TEST(Bsc, CraftedBlocksWithValidChecksumsNeverCrash) {
  const auto head = [](const Bytes& b) { return Bytes(b.begin(), b.begin() + 40000); };
  const Bytes sources[] = {head(Repetitive()), head(Runs()), kavtest::SampleRandom(5000, 1),
                           head(kavtest::SampleSource())};
  u64 x = 99;
  for (const Bytes& data : sources) {
    for (const char* name : kNames) {
      const Bytes block = EncodeWith(name, data);
      ASSERT_GT(block.size(), bsc::kHeaderSize);
      for (int trial = 0; trial < 40; ++trial) {
        Bytes bad = block;
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const u64 at = bsc::kHeaderSize + (x >> 33) % (bad.size() - bsc::kHeaderSize);
        bad[at] ^= static_cast<u8>(1 + (x >> 13) % 255);
        if (trial % 4 == 1) bad.resize(at + 1);  // cut the payload short as well
        if (trial % 4 == 2) bad[8 + (x >> 40) % 12] ^= static_cast<u8>(1 << ((x >> 50) % 8));
        bad[0] = static_cast<u8>(bad.size());
        bad[1] = static_cast<u8>(bad.size() >> 8);
        bad[2] = static_cast<u8>(bad.size() >> 16);
        bad[3] = static_cast<u8>(bad.size() >> 24);
        bsc::StampChecksums(bad.data(), bad.size());
        EXPECT_FALSE(Decodes(bad, data.size())) << name << " trial " << trial;
      }
    }
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
