/*
 * Checks the rANS coder from both ends: exact bytes for small inputs pin the stream layout, round
 * trips over sample data cover both orders, and damaged or hand-built streams must be refused.
 * Most tests go through Coded, which encodes into a fresh vector, and Decodes, which decodes to
 * the expected length and compares. The stream carries neither that length nor the order, so the
 * decoder must be given both.
 */
#include "core/codec/rans.h"

#include <gtest/gtest.h>

#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;

Bytes Coded(const Bytes& data, int order) {
  Bytes out;
  rans::Encode(data.data(), data.size(), order, out);
  return out;
}

// False means either that Decode refused the stream or that it produced other bytes, so
// EXPECT_FALSE on this asks for less than EXPECT_FALSE on rans::Decode itself.
bool Decodes(const Bytes& coded, int order, const Bytes& expected) {
  Bytes out(expected.size());
  return rans::Decode(coded.data(), coded.size(), order, out.data(), out.size()) &&
         out == expected;
}

TEST(Rans, OneSymbolTableLeavesTheStateAlone) {
  const Bytes data(10, 0x61);
  // 0x00 is the symbol count less one and 0x61 the symbol. The last symbol's frequency is not
  // stored: it takes what is left of 4096, here all of it, so the state stays at 2^23, written
  // big-endian as 00 80 00 00.
  EXPECT_EQ(Coded(data, 0), (Bytes{0x00, 0x61, 0x00, 0x80, 0x00, 0x00}));
  EXPECT_TRUE(Decodes(Coded(data, 0), 0, data));
}

TEST(Rans, EncodeAppendsBehindExistingBytes) {
  Bytes out = {7, 7};
  const Bytes data(10, 0x61);
  rans::Encode(data.data(), data.size(), 0, out);
  EXPECT_EQ(out, (Bytes{7, 7, 0x00, 0x61, 0x00, 0x80, 0x00, 0x00}));
}

// Order 1 stores the count of tables less one, then per context in rising
// order its gap byte and table; byte 0 is coded in context 0.
TEST(Rans, OrderOneTablesInContextOrderWithGaps) {
  const Bytes data = {'a', 'b'};
  // Context 0 holds only 'a'. The next context is 'a' itself (0x61), so its gap is 0x61 - 0 - 1 =
  // 0x60, and its table holds only 'b'.
  EXPECT_EQ(Coded(data, 1), (Bytes{0x01, 0x00, 0x00, 'a', 0x60, 0x00, 'b', 0x00, 0x80, 0x00,
                                   0x00}));
  EXPECT_TRUE(Decodes(Coded(data, 1), 1, data));
}

// One dominant value and 255 others once: every rare symbol is raised to
// frequency 1 and the dominant one is lowered from 4085 to 3841.
TEST(Rans, NormalisationRepairsTheSumOneUnitAtATime) {
  Bytes data(100000, 0);
  // The largest index is 255 * 300 = 76500, so each rare value gets its own position and 99745
  // zeros remain.
  for (int s = 1; s < 256; ++s) data[s * 300] = static_cast<u8>(s);
  const Bytes coded = Coded(data, 0);
  // Count and first symbol, 255 gaps, two bytes for the dominant frequency and one for each of 254
  // rare ones. The last frequency is implied: 4096 - 3841 - 254 = 1.
  ASSERT_GT(coded.size(), 2u + 255 + 2 + 254);
  EXPECT_EQ(coded[0], 255);  // 256 symbols
  EXPECT_EQ(coded[1], 0);    // the first is 0
  for (int i = 2; i < 257; ++i) ASSERT_EQ(coded[i], 0) << "gap " << i;
  EXPECT_EQ(coded[257], 0x80);  // 3841 - 1 = 3840 in LEB128
  EXPECT_EQ(coded[258], 0x1E);
  for (int i = 259; i < 259 + 254; ++i) ASSERT_EQ(coded[i], 0) << "rare " << i;
  EXPECT_TRUE(Decodes(coded, 0, data));
}

Bytes Skewed(std::size_t n) {
  Bytes data = kavtest::SampleRandom(n, 9);
  // Of the 256 byte values, 200 become 'e', 40 become 't' and 16 stay as they are.
  for (u8& b : data) b = b < 200 ? 'e' : b < 240 ? 't' : b;
  return data;
}

// Lengths on both sides of each change in the number of interleaved states.
TEST(Rans, RoundTripsAtEveryStateCount) {
  const std::vector<std::pair<const char*, Bytes>> sources = {
      {"text", kavtest::SampleText()},
      {"elf", kavtest::SampleElf()},
      {"random", kavtest::SampleRandom(70000, 1)},
      {"skewed", Skewed(70000)},
  };
  for (const auto& [name, source] : sources) {
    for (std::size_t n : {1, 2, 17, 511, 512, 4095, 4096, 65536}) {
      // Guards the iterator arithmetic below, which would run past the end of a shorter sample.
      ASSERT_GE(source.size(), n);
      const Bytes data(source.begin(), source.begin() + n);
      for (int order : {0, 1}) {
        EXPECT_TRUE(Decodes(Coded(data, order), order, data)) << name << " " << n << " " << order;
      }
    }
  }
}

TEST(Rans, WrongLengthOrOrderFails) {
  for (std::size_t n : {511, 512, 4095, 4096}) {
    const Bytes data(kavtest::SampleText().begin(), kavtest::SampleText().begin() + n);
    const Bytes coded = Coded(data, 0);
    Bytes out(n + 1);
    EXPECT_FALSE(rans::Decode(coded.data(), coded.size(), 0, out.data(), n - 1)) << n;
    EXPECT_FALSE(rans::Decode(coded.data(), coded.size(), 0, out.data(), n + 1)) << n;
  }
  const Bytes text(kavtest::SampleText().begin(), kavtest::SampleText().begin() + 3000);
  EXPECT_FALSE(Decodes(Coded(text, 1), 0, text));
}

TEST(Rans, EmptyInput) {
  EXPECT_TRUE(Coded({}, 0).empty());
  u8 byte = 0;
  EXPECT_TRUE(rans::Decode(nullptr, 0, 0, &byte, 0));
  // With no output wanted, even one leftover input byte is an error.
  EXPECT_FALSE(rans::Decode(&byte, 1, 1, &byte, 0));
}

TEST(Rans, DamagedStreamsFail) {
  const Bytes data(kavtest::SampleText().begin(), kavtest::SampleText().begin() + 2000);
  for (int order : {0, 1}) {
    const Bytes coded = Coded(data, order);
    Bytes shorter(coded.begin(), coded.end() - 1);
    Bytes longer = coded;
    longer.push_back(0);
    EXPECT_FALSE(Decodes(shorter, order, data));
    EXPECT_FALSE(Decodes(longer, order, data));
    // Every cut and every flipped byte is refused or decodes to something;
    // none reads out of bounds (checked under the sanitizers).
    Bytes out(data.size());
    for (std::size_t cut = 0; cut < coded.size(); cut += 13) {
      // Unlike a flipped byte, whose result is ignored, a cut stream must be refused outright,
      // including the empty one at cut 0.
      EXPECT_FALSE(rans::Decode(coded.data(), cut, order, out.data(), out.size()));
    }
    for (std::size_t i = 0; i < coded.size(); i += 11) {
      Bytes bad = coded;
      bad[i] ^= 0x55;
      (void)rans::Decode(bad.data(), bad.size(), order, out.data(), out.size());
    }
  }
}

TEST(Rans, MalformedTablesFail) {
  const Bytes state = {0x00, 0x80, 0x00, 0x00};
  // Appends a valid state of 2^23, so that the table is the only thing wrong with the stream.
  auto with_state = [&](Bytes b) {
    b.insert(b.end(), state.begin(), state.end());
    return b;
  };
  // Worked values: the gap case reaches symbol 240 + 32 + 1 = 273; 80 20 is 4096, a frequency of
  // 4097; FF 1F is 4095, a frequency of 4096 that leaves 0 for the second symbol; 80 02 claims 257
  // tables; gap FF after context 0 gives context 256.
  struct Case {
    const char* name;
    Bytes coded;
    int order;
  } cases[] = {
      {"no table", {}, 0},
      {"symbols missing", {0x02, 0x10}, 0},
      {"gap past 255", with_state({0x01, 0xF0, 0x20, 0x00}), 0},
      {"frequency over 4095", with_state({0x01, 0x10, 0x00, 0x80, 0x20}), 0},
      {"frequencies leave nothing", with_state({0x01, 0x10, 0x00, 0xFF, 0x1F}), 0},
      {"frequency of ten bytes", with_state({0x01, 0x10, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80,
                                             0x80, 0x80, 0x80, 0x80, 0x00}), 0},
      {"state below 2^23", {0x00, 0x61, 0x00, 0x7F, 0xFF, 0xFF}, 0},
      {"states cut", {0x00, 0x61, 0x00, 0x80, 0x00}, 0},
      {"table count over 255", with_state({0x80, 0x02, 0x00, 0x00, 0x61}), 1},
      {"context past 255", with_state({0x01, 0x00, 0x00, 0x61, 0xFF, 0x00, 0x61}), 1},
      {"no table for context 0", with_state({0x00, 0x05, 0x00, 0x61}), 1},
  };
  for (const Case& c : cases) {
    u8 out[10];
    EXPECT_FALSE(rans::Decode(c.coded.data(), c.coded.size(), c.order, out, 10)) << c.name;
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
