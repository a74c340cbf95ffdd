// The streaming filters: fixed values of each transform, the x64 opcode set,
// calls to one target turning into one byte string, round trips on real data
// for every id, and the same output however the stream is cut into calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/filters/filter_stream.h"
#include "core/common/le_bytes.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;

// Takes the data by value because the filter works in place, so the caller's copy stays available
// for comparison. The returned count must equal the size: a one-shot call also accounts for tail
// bytes it leaves unchanged.
Bytes Encoded(u8 id, Bytes data) {
  EXPECT_EQ(FilterEncode(id, data.data(), data.size()), data.size());
  return data;
}

Bytes Decoded(u8 id, Bytes data) {
  EXPECT_EQ(FilterDecode(id, data.data(), data.size()), data.size());
  return data;
}

Bytes Le32Bytes(u32 v) { return {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}; }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One row is checked in both directions, so `expected` is also the input of the decode check.
struct Fixed {
  const char* what;
  u8 id;
  Bytes input;
  Bytes expected;
};

TEST(FilterStream, FixedValues) {
  Bytes zeros10(10, 0);
  Bytes float_in, float_out;
  // 1024 floats make exactly 4096 bytes, one full block; HeldBackTails shows that 4095 bytes are
  // not enough. The output gathers byte 0 of every float, then bytes 2, 1 and 3.
  for (int k = 0; k < 1024; ++k) float_in.insert(float_in.end(), {0x00, 0x11, 0x22, 0x33});
  for (u8 b : {0x00, 0x22, 0x11, 0x33}) float_out.insert(float_out.end(), 1024, b);
  // Relative operands gain the address they are counted from. The RIP operand's instruction ends
  // at 10 + 7 = 17, so 0x100 becomes 0x111. In the bit 24 row, 0x00FFFFFF + 5 = 0x01000004, and
  // the set bit 24 turns the top byte into FF. Thumb counts from 2 + 4 = 6 in halfwords, giving 3;
  // ARM counts from 4 + 8 = 12 in words, also giving 3.
  const std::vector<Fixed> cases = {
      {"call at 0 gets +5", kFilterX86, {0xE8, 0, 0, 0, 0, 0x90}, {0xE8, 5, 0, 0, 0, 0x90}},
      {"call ending the buffer", kFilterX86, {0xE8, 0, 0, 0, 0}, {0xE8, 5, 0, 0, 0}},
      {"far call untouched, next 4 bytes skipped", kFilterX86,
       {0xE8, 0xE8, 0, 0, 0x78, 0, 0, 0, 0, 0, 0},
       {0xE8, 0xE8, 0, 0, 0x78, 0, 0, 0, 0, 0, 0}},
      {"bit 24 folds into a top byte FF", kFilterX86, Cat({{0xE9}, Le32Bytes(0x00FFFFFF), {0}}),
       Cat({{0xE9}, Le32Bytes(0xFF000004), {0}})},
      {"REX stepped over, RIP operand +17", kFilterX64,
       Cat({zeros10, {0x48, 0x8B, 0x05}, Le32Bytes(0x100)}),
       Cat({zeros10, {0x48, 0x8B, 0x05}, Le32Bytes(0x111)})},
      {"FF 15 and FF 25", kFilterX64,
       Cat({{0xFF, 0x15}, Le32Bytes(0), {0xFF, 0x25}, Le32Bytes(0), {0}}),
       Cat({{0xFF, 0x15}, Le32Bytes(6), {0xFF, 0x25}, Le32Bytes(12), {0}})},
      {"BL 0 at 0 and at 4", kFilterArm64, Cat({Le32Bytes(0x94000000), Le32Bytes(0x94000000)}),
       Cat({Le32Bytes(0x94000000), Le32Bytes(0x94000001)})},
      {"ADRP at 4 KiB: +1 page, beyond 512 MiB left alone", kFilterArm64,
       Cat({Bytes(4096, 0), Le32Bytes(0x90000000), Le32Bytes(0x90200000)}),
       Cat({Bytes(4096, 0), Le32Bytes(0xB0000000), Le32Bytes(0x90200000)})},
      {"Thumb BL 0 at 2", kFilterArmThumb, {0, 0, 0x00, 0xF0, 0x00, 0xF8},
       {0, 0, 0x00, 0xF0, 0x03, 0xF8}},
      {"ARM BL 0 at 4", kFilterArm, {0, 0, 0, 0, 0, 0, 0, 0xEB}, {0, 0, 0, 0, 3, 0, 0, 0xEB}},
      {"RISC-V 7 bytes", kFilterRiscv, {0xEF, 0, 0, 0, 0x17, 0, 0}, {0xEF, 0, 0, 0, 0x17, 0, 0}},
      {"float planes 0 2 1 3", kFilterFloat, float_in, float_out},
      {"bmp 53 bytes", kFilterBmp, Bytes(53, 7), Bytes(53, 7)},
      {"utf16 tail", kFilterUtf16, {0x61, 0, 0x62, 0, 0x63}, {0x61, 0x62, 0, 0, 0x63}},
  };
  for (const Fixed& c : cases) {
    EXPECT_EQ(Encoded(c.id, c.input), c.expected) << c.what;
    // Decoding starts from the literal expected bytes, not from the encoder's output, so matching
    // mistakes in both directions cannot cancel out.
    EXPECT_EQ(Decoded(c.id, c.expected), c.input) << c.what;
  }
}

TEST(FilterStream, X64OpcodeSet) {
  const std::vector<u8> set = {0x8B, 0x89, 0x8D, 0x8A, 0x88, 0x3B, 0x39, 0x3A, 0x38, 0x03, 0x01,
                               0x2B, 0x29, 0x33, 0x13, 0x0B, 0x09, 0x23, 0x21, 0x85, 0x84, 0x87,
                               0x63, 0xFF, 0xC7, 0xC6, 0x80, 0x81, 0x83, 0xF6, 0xF7, 0x1B};
  for (int b = 0; b < 256; ++b) {
    // These two take their displacement right after the opcode, so 0x05 would be its low byte and
    // not a ModRM byte. The x86 filter converts them as well, which would break the second
    // expectation below.
    if (b == 0xE8 || b == 0xE9) continue;
    // ModRM 0x05 means mod 00, rm 101: a RIP-relative operand with a 32-bit displacement. The
    // instruction ends at 6, so an opcode in the set turns 0x40 into 0x46.
    const Bytes in = Cat({{u8(b), 0x05}, Le32Bytes(0x40), {0x90}});
    const bool in_set = std::count(set.begin(), set.end(), b) != 0;
    EXPECT_EQ(Encoded(kFilterX64, in) != in, in_set) << b;
    // The x86 filter knows no RIP-relative operands.
    EXPECT_EQ(Encoded(kFilterX86, in), in) << b;
  }
}

TEST(FilterStream, HeldBackTails) {
  struct Case {
    u8 id;
    u64 n;
    u64 returned;
  };
  // With the last argument false, Process returns how many leading bytes are final, and position
  // advances by that count alone. x86 keeps back 5 of 100 bytes, ARM64 the 3 bytes after a whole
  // word, and utf16 what follows a 65536-byte block. Bitmaps wait for all 54 header bytes. Ids
  // without a byte transform, such as 200, hold nothing back.
  const Case cases[] = {{kFilterX86, 5, 0},        {kFilterX86, 100, 95}, {kFilterX64, 100, 95},
                        {kFilterRiscv, 7, 0},      {kFilterArm64, 7, 4},  {kFilterArm, 9, 8},
                        {kFilterWav, 4100, 4096},  {kFilterFloat, 4095, 0},
                        {kFilterUtf16, 70000, 65536}, {kFilterBmp, 53, 0}, {kFilterBmp, 54, 54},
                        {kFilterNone, 3, 3},       {kFilterXlsx, 3, 3},   {200, 3, 3}};
  for (const Case& c : cases) {
    Bytes data(c.n, 0);
    FilterStream f{c.id, true};
    EXPECT_EQ(f.Process(data.data(), data.size(), false), c.returned) << int(c.id);
    EXPECT_EQ(f.position, c.returned) << int(c.id);
  }
}

TEST(FilterStream, WavBlocks) {
  Bytes silence(4100, 0);
  EXPECT_EQ(Encoded(kFilterWav, silence), silence);
  Bytes tone(4100);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = u8(i * 37 + (i >> 3));
  const Bytes out = Encoded(kFilterWav, tone);
  EXPECT_NE(Bytes(out.begin(), out.begin() + 4096), Bytes(tone.begin(), tone.begin() + 4096));
  // Only the full 4096-byte block is transformed; the last 4 bytes are an incomplete block and
  // stay as they were.
  EXPECT_EQ(Bytes(out.begin() + 4096, out.end()), Bytes(tone.begin() + 4096, tone.end()));
  // A linear ramp is predicted exactly after its first two frames: residual 0.
  Bytes ramp(4096);
  for (int k = 0; k < 1024; ++k) {
    // Each frame packs two 16-bit channels. The largest value is 50 + 5 * 1023 = 5165, so neither
    // channel overflows its half of the word.
    PutLe32(ramp.data() + 4 * k, u32(100 + 3 * k) | u32(50 + 5 * k) << 16);
  }
  const Bytes r = Encoded(kFilterWav, ramp);
  // Two earlier samples predict the next: after 100 and 103 comes 2 * 103 - 100 = 106, which is
  // the actual value. The first 4 bytes are left out because the opening samples lack that
  // history.
  EXPECT_TRUE(std::all_of(r.begin() + 4, r.begin() + 2048, [](u8 b) { return b == 0; }));
}

TEST(FilterStream, BmpFourthByteAndHeader) {
  Bytes bmp(54 + 4 * 100);
  bmp[0] = 'B';
  bmp[1] = 'M';
  // Offset 28 holds the bits per pixel. At 32 a pixel takes 4 bytes, and the fourth must pass
  // through unchanged.
  bmp[28] = 32;
  for (std::size_t i = 54; i < bmp.size(); ++i) bmp[i] = u8(i * 7);
  const Bytes out = Encoded(kFilterBmp, bmp);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 54), Bytes(bmp.begin(), bmp.begin() + 54));
  for (std::size_t i = 54 + 3; i < bmp.size(); i += 4) EXPECT_EQ(out[i], bmp[i]) << i;
  // The first pixel: B - G, G - 0, R - G.
  EXPECT_EQ(out[54], u8(bmp[54] - bmp[55]));
  EXPECT_EQ(out[55], bmp[55]);
  // With bytes i * 7 mod 256 the first pixel is 122, 129, 136, so the encoded bytes are 249 (-7),
  // 129 and 7.
  EXPECT_EQ(out[56], u8(bmp[56] - bmp[55]));
  // Without the 32-bit header the pixels are 3 bytes: byte 57 is a blue.
  Bytes plain = bmp;
  plain[28] = 24;
  EXPECT_EQ(Encoded(kFilterBmp, plain)[57], u8(plain[57] - plain[58]));
}

// Calls at many positions to one absolute target encode to one byte string.
TEST(FilterStream, CallsToOneTargetMatch) {
  // A multiple of 4, so that the shifts in the ARM, Thumb and ARM64 encoders below drop no set
  // bits.
  const u32 target = 0x12340;
  struct Case {
    u8 id;
    u64 step;  // bytes per instruction
    std::function<Bytes(u32 pc)> call;
  };
  const std::vector<Case> cases = {
      {kFilterX86, 5, [&](u32 pc) { return Cat({{0xE8}, Le32Bytes(target - (pc + 5))}); }},
      {kFilterX64, 6,
       [&](u32 pc) { return Cat({{0x8D, 0x05}, Le32Bytes(target - (pc + 6))}); }},
      {kFilterArm64, 4,
       [&](u32 pc) { return Le32Bytes(0x94000000 | (((target - pc) >> 2) & 0x03FFFFFF)); }},
      {kFilterArm, 4,
       [&](u32 pc) {
         // An ARM branch counts from 8 bytes past itself, in words: at pc 0 the field is 0x12338
         // >> 2 = 0x48CE.
         const u32 off = ((target - (pc + 8)) >> 2) & 0xFFFFFF;
         return Bytes{u8(off), u8(off >> 8), u8(off >> 16), 0xEB};
       }},
      {kFilterArmThumb, 4,
       [&](u32 pc) {
         // Thumb counts from pc + 4 in halfwords and splits the 22-bit offset into two 11-bit
         // halves, the high one first. At pc 0 the offset is 0x919E, which gives the bytes 12 F0
         // 9E F9.
         const u32 off = ((target - (pc + 4)) >> 1) & 0x3FFFFF;
         return Bytes{u8(off >> 11), u8(0xF0 | ((off >> 19) & 7)), u8(off),
                      u8(0xF8 | ((off >> 8) & 7))};
       }},
      {kFilterRiscv, 4,
       [&](u32 pc) {  // jal ra, target
         const u32 imm = target - pc;
         // The jal immediate is scattered: bit 20 goes to bit 31, bits 10..1 to 30..21, bit 11 to
         // 20, and bits 19..12 stay in place. The 1 << 7 selects ra as the link register.
         const u32 word = ((imm >> 20) & 1) << 31 | ((imm >> 1) & 0x3FF) << 21 |
                          ((imm >> 11) & 1) << 20 | ((imm >> 12) & 0xFF) << 12 | 1 << 7 | 0x6F;
         return Le32Bytes(word);
       }},
  };
  for (const Case& c : cases) {
    Bytes code;
    for (u32 pc = 0; pc < 64 * c.step; pc += static_cast<u32>(c.step)) {
      const Bytes one = c.call(pc);
      code.insert(code.end(), one.begin(), one.end());
    }
    code.insert(code.end(), 8, 0);
    const Bytes out = Encoded(c.id, code);
    // The input displacement differs at each pc, so equal instructions here can only come from the
    // transform.
    for (u64 at = c.step; at < 64 * c.step; at += c.step) {
      ASSERT_TRUE(std::equal(out.begin(), out.begin() + c.step, out.begin() + at))
          << int(c.id) << " at " << at;
    }
    EXPECT_NE(out, code) << int(c.id);
    EXPECT_EQ(Decoded(c.id, out), code) << int(c.id);
  }
}

// RISC-V auipc ra, hi; jalr ra, lo(ra): the pair is stored with the
// absolute target big-endian in its second word.
TEST(FilterStream, RiscvAuipcPair) {
  const u32 target = 0x00ABC123;
  for (u32 pc : {0u, 0x100u, 0x7F8u}) {
    const u32 rel = target - pc;
    // jalr sign-extends its 12-bit immediate, so hi is rounded up when lo is 0x800 or more. At pc
    // 0x7F8, rel is 0xABB92B: lo 0x92B counts as -0x6D5 and hi becomes 0xABC000. The other two
    // positions need no rounding.
    const u32 hi = (rel + 0x800) & 0xFFFFF000;
    const u32 lo = rel & 0xFFF;
    Bytes code(pc, 0x13);  // 0x13131313 is an addi, not a pair
    const Bytes pair =
        Cat({Le32Bytes(hi | 1 << 7 | 0x17), Le32Bytes(lo << 20 | 1 << 15 | 1 << 7 | 0x67)});
    code.insert(code.end(), pair.begin(), pair.end());
    code.insert(code.end(), 8, 0);
    const Bytes out = Encoded(kFilterRiscv, code);
    EXPECT_EQ(Be32(out.data() + pc + 4), target) << pc;
    EXPECT_EQ(Decoded(kFilterRiscv, out), code) << pc;
  }
}

// The ids whose streams Process handles, and some it passes through.
const u8 kIds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 200};

// Bytes that give every transform something to do: random bytes with call
// and branch patterns, a bitmap header in front.
Bytes Busy(std::size_t n, u64 seed) {
  Bytes b = kavtest::SampleRandom(n, seed);
  std::mt19937_64 rng(seed);
  // Writing the bound as i + 8 < n avoids unsigned wraparound for n below 8 and keeps the furthest
  // write, b[i + 5], inside the buffer.
  for (std::size_t i = 0; i + 8 < n; i += 1 + rng() % 24) {
    switch (rng() % 6) {
      // A top displacement byte of 00 or FF makes the operand look like a near call, which the x86
      // transform converts; random bytes would seldom do so.
      case 0: b[i] = 0xE8; b[i + 4] = rng() % 2 ? 0 : 0xFF; break;
      case 1: b[i] = 0x8B; b[i + 1] = 0x05; b[i + 5] = 0; break;
      case 2: b[i + 3] = 0x94; break;
      case 3: b[i + 1] = 0xF0; b[i + 3] = 0xF8; break;
      // The mask leaves only bit 1 of the register bits in this byte, so the jal links through x1
      // or x5.
      case 4: b[i] = 0xEF; b[i + 1] &= 0xF2; break;
      default: b[i] = 0x97; break;
    }
  }
  // Written after the patterns, which could otherwise overwrite the header fields. Shorter buffers
  // have no room for a header and get none.
  if (n >= 54) {
    b[0] = 'B';
    b[1] = 'M';
    b[28] = 32;
    b[29] = 0;
  }
  return b;
}

TEST(FilterStream, RoundTripsOnRealData) {
  std::vector<kavtest::Sample> samples = kavtest::AllSamples(1 << 18);
  samples.push_back({"busy", Busy(300000, 7)});
  for (const kavtest::Sample& s : samples) {
    for (u8 id : kIds) {
      EXPECT_EQ(Decoded(id, Encoded(id, s.data)), s.data) << s.name << " id " << int(id);
    }
  }
}

// Feeds `data` through one FilterStream in calls of random sizes, presenting
// each held-back tail again, as the stream input and the stream writer do.
// Every other call brings only a few bytes, so that tails are held back
// inside instructions, blocks and the bitmap header too.
Bytes Streamed(u8 id, bool encode, const Bytes& data, std::mt19937_64& rng) {
  // One object serves the whole stream, since its position supplies the addresses the transforms
  // add or subtract.
  FilterStream f{id, encode};
  Bytes out, pending;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t most = rng() % 2 ? 16 : 70000;
    // The limit is drawn anew on each pass, so a call brings 0 to 15 or 0 to 69999 new bytes. With
    // 0, Process sees only the held-back tail, or nothing.
    const std::size_t take = std::min<std::size_t>(data.size() - at, rng() % most);
    pending.insert(pending.end(), data.begin() + at, data.begin() + at + take);
    at += take;
    const u64 r = f.Process(pending.data(), pending.size(), false);
    EXPECT_LE(r, pending.size());
    out.insert(out.end(), pending.begin(), pending.begin() + r);
    pending.erase(pending.begin(), pending.begin() + r);
  }
  // The final call must release everything, including a tail too short to transform; otherwise the
  // output would lose its end.
  EXPECT_EQ(f.Process(pending.data(), pending.size(), true), pending.size());
  out.insert(out.end(), pending.begin(), pending.end());
  EXPECT_EQ(f.position, data.size());
  return out;
}

TEST(FilterStream, SplitsGiveTheOutputOfOneCall) {
  std::mt19937_64 rng(42);
  // 53 and 54 lie on either side of the complete bitmap header, and 200000 spans several of the
  // largest blocks.
  for (std::size_t n : {0, 1, 5, 53, 54, 300, 200000}) {
    const Bytes data = Busy(n, n + 1);
    for (u8 id : kIds) {
      const Bytes once = Encoded(id, data);
      for (int round = 0; round < 3; ++round) {
        // The generator carries on across rounds, so each round cuts the data elsewhere, while the
        // fixed seed keeps a failure repeatable.
        ASSERT_EQ(Streamed(id, true, data, rng), once) << int(id) << " n " << n;
        ASSERT_EQ(Streamed(id, false, once, rng), data) << int(id) << " n " << n;
      }
    }
  }
}

TEST(FilterStream, X86FunctionsMatchFilterOne) {
  const Bytes data = Busy(5000, 3);
  Bytes x = data;
  // The free functions take no position or id, so they must agree with a stream that starts at 0.
  X86Encode(x.data(), x.size());
  EXPECT_EQ(x, Encoded(kFilterX86, data));
  X86Decode(x.data(), x.size());
  EXPECT_EQ(x, data);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
