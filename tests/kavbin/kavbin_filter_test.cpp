// The in-place code and data filters: the bytes each one writes for the
// cases that pin its layout, and decode(encode(x)) = x for every id on real
// executables, random bytes and lengths around the chunk sizes.
#include <gtest/gtest.h>

#include <string>

#include "coders/kavbin/filter_x86.h"
#include "tests/support/host.h"
#include "tests/support/pe_builder.h"
#include "tests/support/samples.h"

namespace kavbin {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using Bytes = std::vector<u8>;

// Pins the filters from two sides: exact bytes for small hand-made buffers, and lossless round
// trips for large ones. The pinned cases go through one checker, which encodes a copy, compares
// it, then decodes that same buffer. The wider tests feed every id samples, awkward lengths and
// dense instruction patterns at several positions. Code filters mix the buffer's position into the
// operands they rewrite, so encode and decode must be given the same one. All work happens in
// place and the length stays the same.
struct PinCase {
  const char* name;
  u8 id;
  // Position of in[0] in the whole data, not an index into the buffer. With pos 100, the E9 at
  // index 1 ends at 106, so its operand -5 becomes 101, the 0x65 in the case.
  u64 pos;
  Bytes in;
  Bytes out;
};

// Each case encodes to its pinned bytes and decodes back.
template <std::size_t N>
void CheckPinned(const PinCase (&cases)[N]) {
  for (const PinCase& c : cases) {
    Bytes b = c.in;
    // The decode below starts from what the encoder really wrote, not from c.out, so a wrong
    // layout and a failed round trip are reported separately.
    filter_x86_encode_at(c.id, b.data(), b.size(), c.pos);
    EXPECT_EQ(b, c.out) << c.name;
    filter_x86_decode_at(c.id, b.data(), b.size(), c.pos);
    EXPECT_EQ(b, c.in) << c.name;
  }
}

TEST(KavbinFilters, CodeFiltersPinnedBytes) {
  // The x86 and x64 cases add the position after the instruction: 48 8B 05 is 7 bytes long, so
  // 0x10 becomes 0x17, while C7 05 counts only its first 6 bytes and gives 0x16. In the 25-bit
  // wrap, 0x00FFFFFF + 5 = 0x01000004 has bit 24 set and is sign-extended to 0xFF000004. The arm
  // BL at position 4 stores (4 + 8) / 4 = 3, and the armt pair at 0 stores (0 + 4) / 2 = 2.
  const PinCase cases[] = {
      {"x86 E8 at 0, n 5", 1, 0, {0xE8, 0, 0, 0, 0}, {0xE8, 5, 0, 0, 0}},
      {"x86 n 4", 1, 0, {0xE8, 0, 0, 0}, {0xE8, 0, 0, 0}},
      {"x86 top byte 78 skips 5", 1, 0, {0xE8, 0, 0, 0xE8, 0x78, 0, 0, 0, 0},
       {0xE8, 0, 0, 0xE8, 0x78, 0, 0, 0, 0}},
      {"x86 E9 at pos 100", 1, 100, {0x90, 0xE9, 0xFB, 0xFF, 0xFF, 0xFF},
       {0x90, 0xE9, 0x65, 0, 0, 0}},
      {"x86 25-bit wrap", 1, 0, {0xE8, 0xFF, 0xFF, 0xFF, 0x00}, {0xE8, 0x04, 0, 0, 0xFF}},
      {"x86 ignores rip forms", 1, 0, {0x8B, 0x05, 0x10, 0, 0, 0}, {0x8B, 0x05, 0x10, 0, 0, 0}},
      {"x64 48 8B 05", 2, 0, {0x48, 0x8B, 0x05, 0x10, 0, 0, 0}, {0x48, 0x8B, 0x05, 0x17, 0, 0, 0}},
      {"x64 mod 1 untouched", 2, 0, {0x8B, 0x45, 0x10, 0, 0, 0}, {0x8B, 0x45, 0x10, 0, 0, 0}},
      {"x64 C7 05 keeps the immediate", 2, 0, {0xC7, 0x05, 0x10, 0, 0, 0, 1, 0, 0, 0},
       {0xC7, 0x05, 0x16, 0, 0, 0, 1, 0, 0, 0}},
      {"x64 6-byte form at n - 5", 2, 0, {0x8B, 0x05, 0, 0, 0}, {0x8B, 0x05, 0, 0, 0}},
      {"x64 E8 at n - 5", 2, 0, {0xE8, 0, 0, 0, 0}, {0xE8, 5, 0, 0, 0}},
      {"x64 disp top byte 12", 2, 0, {0x8D, 0x05, 0, 0, 0, 0x12, 0xE8, 0, 0, 0, 0},
       {0x8D, 0x05, 0, 0, 0, 0x12, 0xE8, 11, 0, 0, 0}},
      {"arm BL, tail left alone", 6, 4, {0, 0, 0, 0xEB, 1, 0, 0, 0xEA, 0xEB, 0xEB},
       {3, 0, 0, 0xEB, 1, 0, 0, 0xEA, 0xEB, 0xEB}},
      {"armt pair", 5, 0, {0, 0xF0, 0, 0xF8}, {0, 0xF0, 2, 0xF8}},
      {"armt lone F0 steps 2", 5, 0, {0, 0xF0, 0, 0xF0, 0, 0xF8}, {0, 0xF0, 0, 0xF0, 3, 0xF8}},
      {"armt F0 in the last two bytes", 5, 0, {0, 0, 0, 0xF0}, {0, 0, 0, 0xF0}},
      {"arm64 BL", 4, 0, {0, 0, 0, 0, 0, 0, 0, 0x94}, {0, 0, 0, 0, 1, 0, 0, 0x94}},
      {"arm64 ADRP", 4, 0x3000, {0, 0, 0, 0x90}, {0, 0, 0, 0xF0}},
      {"arm64 ADRP page offset 2^17", 4, 0x3000, {0, 0, 0x10, 0x90}, {0, 0, 0x10, 0x90}},
      {"arm64 ADRP page offset -2^17", 4, 0x3000, {0, 0, 0xF0, 0x90}, {0, 0, 0xF0, 0xF0}},
      {"arm64 ADRP page offset below -2^17", 4, 0x3000, {0xE0, 0xFF, 0xEF, 0x90},
       {0xE0, 0xFF, 0xEF, 0x90}},
      {"riscv under 8 bytes", 11, 0x1000, {0xEF, 0, 0, 0, 0, 0, 0}, {0xEF, 0, 0, 0, 0, 0, 0}},
      {"riscv JAL ra", 11, 0x1000, {0xEF, 0, 0, 0, 0, 0, 0, 0}, {0xEF, 0, 0x08, 0, 0, 0, 0, 0}},
      {"riscv AUIPC t0 + JALR", 11, 0, {0x97, 0x12, 0, 0, 0xE7, 0x80, 0x02, 0x01},
       {0x17, 0x71, 0x0E, 0x28, 0, 0, 0x10, 0x10}},
      {"riscv AUIPC x2 escape", 11, 0, {0x17, 0x31, 0, 0x08, 0, 0, 0, 0},
       {0x97, 0, 0, 0, 0x03, 0x80, 0, 0}},
      {"riscv last 7 bytes", 11, 0, {0, 0, 0xEF, 0, 0, 0, 0, 0, 0}, {0, 0, 0xEF, 0, 0, 0, 0, 0, 0}},
      {"dotnet id leaves bytes", 3, 0, {0xE8, 0, 0, 0, 0}, {0xE8, 0, 0, 0, 0}},
      {"id 12 leaves bytes", 12, 0, {0xE8, 0, 0, 0, 0}, {0xE8, 0, 0, 0, 0}},
  };
  CheckPinned(cases);
}

// Lets a whole 4096-byte chunk be written as its few nonzero bytes. Indexes are not checked, so
// each must be below n.
Bytes Filled(u64 n, std::initializer_list<std::pair<u64, u8>> at) {
  Bytes b(n, 0);
  for (const auto& [i, v] : at) b[i] = v;
  return b;
}

// Takes the header by value, so one header can serve both the input and the expected output of a
// case.
Bytes WithPixels(Bytes header, std::initializer_list<u8> pixels) {
  header.insert(header.end(), pixels);
  return header;
}

TEST(KavbinFilters, DataFiltersPinnedBytes) {
  Bytes bm(54, 0);
  bm[0] = 'B';
  bm[1] = 'M';
  bm[28] = 32;
  // Has the same 32 at byte 28 as bm but no "BM" in front, and its case is treated as 3-byte
  // pixels: the bit count matters only together with the signature.
  Bytes plain32(54, 0);
  plain32[28] = 32;
  Bytes constant_left(4096);
  // Each 4-byte frame holds two 16-bit samples of 100. Predicting from the two samples before
  // gives 100, then 100 - 200 = -100, then 100 - 200 + 100 = 0. Signs are folded into the low bit,
  // so 100 is stored as 200 and -100 as 199.
  for (u64 k = 0; k < 1024; ++k) constant_left[4 * k] = 100, constant_left[4 * k + 2] = 100;
  Bytes two_chunks = constant_left;
  two_chunks.insert(two_chunks.end(), constant_left.begin(), constant_left.end());
  // Left 100 and right 100 in every frame: left residuals 100, -100, then 0;
  // the side channel is 0 throughout; prediction restarts per chunk.
  const Bytes wav_chunk = Filled(4096, {{0, 200}, {2, 199}});
  Bytes wav_two = wav_chunk;
  wav_two.insert(wav_two.end(), wav_chunk.begin(), wav_chunk.end());
  // The float cases split 4-byte values into planes of 1024 bytes in the order 0, 2, 1, 3, so byte
  // 1 of the first value lands at 2048. The bmp cases store the first and third colour minus the
  // middle one, and the middle one minus that of the pixel before: 40, 50, 60 after a middle value
  // of 20 gives 246 (-10), 30, 10. Bytes after the last whole chunk or pixel stay as they are.
  const PinCase cases[] = {
      {"wav silence", 7, 0, Bytes(4096, 0), Bytes(4096, 0)},
      {"wav constant left", 7, 0, constant_left, wav_chunk},
      {"wav restarts per chunk", 7, 0, two_chunks, wav_two},
      {"wav short buffer", 7, 0, Bytes(4095, 7), Bytes(4095, 7)},
      {"float chunk offsets", 9, 0, Filled(4097, {{0, 0x10}, {1, 0x11}, {2, 0x12}, {3, 0x13}, {4096, 9}}),
       Filled(4097, {{0, 0x10}, {2048, 0x11}, {1024, 0x12}, {3072, 0x13}, {4096, 9}})},
      {"float second value", 9, 0, Filled(4096, {{4, 1}, {7, 2}}), Filled(4096, {{1, 1}, {3073, 2}})},
      {"float short buffer", 9, 0, Bytes(4095, 7), Bytes(4095, 7)},
      {"bmp 54 bytes", 8, 0, Bytes(54, 9), Bytes(54, 9)},
      {"bmp 3-byte pixels without BM", 8, 0, WithPixels(plain32, {10, 20, 30, 40, 50, 60, 7}),
       WithPixels(plain32, {246, 20, 10, 246, 30, 10, 7})},
      {"bmp BM 32 bits keeps alpha", 8, 0, WithPixels(bm, {10, 20, 30, 99, 40, 50, 60, 98, 1}),
       WithPixels(bm, {246, 20, 10, 99, 246, 30, 10, 98, 1})},
      {"utf16 one byte", 10, 0, {5}, {5}},
      {"utf16 five bytes", 10, 0, {0, 1, 2, 3, 4}, {0, 2, 1, 3, 4}},
  };
  CheckPinned(cases);
}

TEST(KavbinFilters, TransformEntryPointsMatchTheDispatcher) {
  // Three whole chunks and a 17-byte tail, so both ways in must also agree on what they leave
  // alone.
  const Bytes data = kavtest::SampleRandom(3 * 4096 + 17, 9);
  for (u8 id : {7, 9}) {
    Bytes a = data;
    Bytes b = data;
    filter_x86_encode(id, a.data(), a.size());
    if (id == 7) transform_wav<true>(b.data(), b.size());
    if (id == 9) transform_float<true>(b.data(), b.size());
    EXPECT_EQ(a, b) << int{id};
  }
}

TEST(KavbinFilters, UtfChunksSplitEachWholeChunk) {
  Bytes b(65536 + 3);
  // Even positions count up and odd ones hold 0xAA, so after the split the first half of the chunk
  // must count up and the second half must be constant.
  for (u64 i = 0; i < b.size(); ++i) b[i] = static_cast<u8>(i & 1 ? 0xAA : i >> 1);
  const Bytes in = b;
  filter_x86_encode(10, b.data(), b.size());
  for (u64 k = 0; k < 32768; ++k) {
    ASSERT_EQ(b[k], static_cast<u8>(k));
    ASSERT_EQ(b[32768 + k], 0xAA);
  }
  // The three bytes after the chunk are one pair and an odd byte. Splitting a single pair keeps
  // its order, so they come out as they went in: 32768 and 32769 cut to a byte are 0x00 and 0x01.
  EXPECT_EQ(Bytes(b.end() - 3, b.end()), (Bytes{0x00, 0xAA, 0x01}));
  filter_x86_decode(10, b.data(), b.size());
  EXPECT_EQ(b, in);
}

std::vector<kavtest::Sample> RoundTripInputs() {
  std::vector<kavtest::Sample> inputs = {
      {"elf", Bytes(kavtest::SampleElf().begin(),
                    kavtest::SampleElf().begin() + std::min<std::size_t>(kavtest::SampleElf().size(), 1 << 20))},
      {"pe", kavtest::FramePeImage(40)},
      {"random", kavtest::SampleRandom(200000, 28)},
      {"image", kavtest::SampleImage()},
  };
  // 0 to 9 lie around the instruction lengths the code filters need, 4095 to 4097 around the wav
  // and float chunk, and 65535 to 65537 around the utf16 chunk.
  for (u64 n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 4095, 4096, 4097, 65535, 65536, 65537}) {
    inputs.push_back({"random " + std::to_string(n), kavtest::SampleRandom(n, n + 1)});
  }
  // A real compiled PE image: wine's 64-bit kernel32 (scripts/deps installs
  // wine for the Windows programs' checks).
  Bytes dll = kavtest::ReadFileBytes(
      kavtest::HostFile("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/kernel32.dll").string());
  // An empty read only drops this input; the others still run.
  if (!dll.empty()) {
    dll.resize(std::min<std::size_t>(dll.size(), 1 << 20));
    inputs.push_back({"wine kernel32.dll", dll});
  }
  return inputs;
}

// Bytes that every code filter converts often: call, rip-relative, BL,
// Thumb BL, JAL and AUIPC patterns with small offsets, packed together.
Bytes DenseBranches(u64 n) {
  const Bytes pattern = {0xE8, 0x10, 0, 0,    0,    0x8B, 0x05, 0xF0, 0xFF, 0xFF, 0xFF, 0,
                         0,    0,    0x94, 0,   0xF0, 0,    0xF8, 0xEF, 0,    0,    0,    0x97,
                         0x12, 0,    0,    0xE7, 0x80, 0x02, 0x01, 0x17, 0x31, 0,    0x08, 0xEB};
  Bytes b(n);
  for (u64 i = 0; i < n; ++i) b[i] = pattern[i % pattern.size()];
  return b;
}

TEST(KavbinFilters, EveryIdRoundTrips) {
  std::vector<kavtest::Sample> inputs = RoundTripInputs();
  // 100003 is 3 more than a multiple of 4, so the buffer ends in a partial word.
  inputs.push_back({"dense branches", DenseBranches(100003)});
  // Ids 0, 3 and 12 belong here too: an id this dispatcher does not convert must leave the bytes
  // alone in both directions.
  for (u8 id = 0; id <= 12; ++id) {
    for (const kavtest::Sample& s : inputs) {
      // The last position is 16 bytes below 2^32, so addresses pass the 32-bit limit inside the
      // longer inputs, and both directions have to wrap alike.
      for (u64 pos : {u64{0}, u64{0x401000}, u64{0xFFFFFFF0}}) {
        Bytes b = s.data;
        filter_x86_encode_at(id, b.data(), b.size(), pos);
        filter_x86_decode_at(id, b.data(), b.size(), pos);
        ASSERT_TRUE(b == s.data) << "id " << int{id} << " " << s.name << " pos " << pos;
      }
    }
  }
}

// A filter that did nothing would pass every round trip, so this shows that ids 1 and 2 really
// convert something in an executable.
TEST(KavbinFilters, CodeFiltersChangeRealCode) {
  const struct {
    u8 id;
    Bytes data;
  } cases[] = {{1, kavtest::SampleElf()}, {2, kavtest::SampleElf()}};
  for (const auto& c : cases) {
    Bytes b = c.data;
    filter_x86_encode(c.id, b.data(), b.size());
    EXPECT_NE(b, c.data) << int{c.id};
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavbin
