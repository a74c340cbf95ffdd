// The cm method: x86 tracker, constant curves, memory, header and
// parameters, model sizing, the coded bytes of every kind count, and the
// coding loop's progress and cancellation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <tuple>

#include "coders/kavbin/cm_tables.h"
#include "coders/kavbin/cm_tracker.h"
#include "coders/kavbin/codec_cm.h"
#include "core/common/crc32c.h"
#include "core/common/kav_pages_system.h"
#include "tests/support/host.h"
#include "tests/support/samples.h"
#include "tests/support/scoped_env.h"

namespace kavbin {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using Bytes = std::vector<u8>;

using kavtest::ScopedEnv;

// ---- x86 tracker ----

X86Tracker Fed(const Bytes& bytes, bool x64) {
  // The mode is set before the first byte because the tracker consults it while decoding: 0x40
  // completes an instruction in 32-bit mode but is a REX prefix in 64-bit mode.
  X86Tracker t;
  t.x64 = x64;
  for (u8 b : bytes) t.update(b);
  return t;
}

// In these rows state 0 means no instruction is part-way through (prefixes alone leave it there),
// 5 waits for displacement bytes and 6 for immediate bytes, with left counting those still due.
// imm keeps the immediate's full size after completion, so 48 B8 plus eight bytes ends with left 0
// and imm 8. last_op changes only on completion and holds the map above the opcode byte: 0F 84
// gives 0x184, 0F 38 00 gives 0x200.
TEST(CmTracker, Instructions) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool x64;
    int state, left, imm;
    int last_op;  // -1: not checked
  } cases[] = {
      {"40 is an instruction in 32-bit mode", {0x40}, false, 0, 0, 0, 0x040},
      {"40 is REX in 64-bit mode", {0x40}, true, 0, 0, 0, 0},
      {"48 B8: 8-byte immediate", {0x48, 0xB8}, true, 6, 8, 8, 0},
      {"48 B8 and eight bytes", {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, true, 0, 0, 8, 0x0B8},
      {"B8 in 32-bit mode", {0x48, 0xB8}, false, 6, 4, 4, 0x048},
      {"66 B8: 2 bytes", {0x66, 0xB8}, false, 6, 2, 2, 0},
      {"E8 ignores 66", {0x66, 0xE8}, false, 6, 4, 4, 0},
      {"0F 84 rel32", {0x0F, 0x84}, false, 6, 4, 4, 0},
      {"0F 84 completes", {0x90, 0x0F, 0x84, 1, 2, 3, 4}, false, 0, 0, 4, 0x184},
      {"0F 05 completes at once", {0x0F, 0x05}, false, 0, 0, 0, 0x105},
      {"0F 3A 0F C0: 1-byte immediate", {0x0F, 0x3A, 0x0F, 0xC0}, false, 6, 1, 1, -1},
      {"0F 38 00 C0 completes", {0x0F, 0x38, 0x00, 0xC0}, false, 0, 0, 0, 0x200},
      {"F6 C0 imm8", {0xF6, 0xC0}, false, 6, 1, 1, -1},
      {"F6 D0 none", {0xF6, 0xD0}, false, 0, 0, 0, 0x0F6},
      {"66 F7 C0 imm16", {0x66, 0xF7, 0xC0}, false, 6, 2, 2, -1},
      {"F7 C0 imm32", {0xF7, 0xC0}, false, 6, 4, 4, -1},
      {"8B 05 disp32", {0x8B, 0x05}, false, 5, 4, 0, -1},
      {"8B 44 24 SIB then disp8", {0x8B, 0x44, 0x24}, false, 5, 1, 0, -1},
      {"8B 44 24 08 completes", {0x8B, 0x44, 0x24, 0x08}, false, 0, 0, 0, 0x08B},
      {"8B 04 25 SIB base 5", {0x8B, 0x04, 0x25}, false, 5, 4, 0, -1},
      {"8B C0 completes", {0x8B, 0xC0}, false, 0, 0, 0, 0x08B},
      {"A1 in 64-bit mode", {0xA1}, true, 6, 8, 8, -1},
      {"A1 in 32-bit mode", {0xA1}, false, 6, 4, 4, -1},
      {"C8: 3 bytes", {0xC8}, false, 6, 3, 3, -1},
      {"C2: 2 bytes", {0xC2}, false, 6, 2, 2, -1},
      {"prefixes change nothing", {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x67, 0xF0, 0xF2, 0xF3},
       false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const X86Tracker t = Fed(c.bytes, c.x64);
    EXPECT_EQ(t.state, c.state) << c.name;
    EXPECT_EQ(t.left, c.left) << c.name;
    EXPECT_EQ(t.imm, c.imm) << c.name;
    if (c.last_op >= 0) {
      EXPECT_EQ(t.last_op, c.last_op) << c.name;
    }
  }
  EXPECT_EQ(Fed({0x48}, true).rex, 0x48);
  EXPECT_EQ(Fed({0x48, 0x4C}, true).rex, 0x4C) << "the later REX counts";
  // Completion clears the REX byte, so it cannot leak into the next instruction.
  EXPECT_EQ(Fed({0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, true).rex, 0);
  EXPECT_EQ(Fed({0x66, 0x26}, false).opsize, 1) << "66 stays until completion";
  // The 90 completes first as 0x090; when 0F 84 and its four bytes complete, 0x184 becomes last_op
  // and the older value moves to prev_op.
  EXPECT_EQ(Fed({0x90, 0x0F, 0x84, 1, 2, 3, 4}, false).prev_op, 0x090);
  // 8B C1 completes as one instruction, then E8 has received one of its four immediate bytes, so
  // the tracker is still in state 6. A reader of modrm has to allow for the stale 0xC1 there.
  const X86Tracker call = Fed({0x8B, 0xC1, 0xE8, 0}, false);
  EXPECT_EQ(call.state, 6);
  EXPECT_EQ(call.modrm, 0xC1) << "an earlier ModRM byte stays during E8's immediate";
  EXPECT_EQ(call.map, 0);
}

// The second table by its rule; the first at every property bit.
TEST(CmTracker, OpcodeTables) {
  // Entries default to 0x01 and the exceptions below replace that. The exception sets do not
  // overlap, so their order does not matter. 0x38 and 0x3A keep the default although the tracker
  // treats them as escapes to further maps, as the 0F 38 00 C0 row shows.
  for (int op = 0; op < 256; ++op) {
    u8 expected = 0x01;
    for (int none : {0x05, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x0E, 0x77, 0xA0, 0xA1, 0xA2, 0xA8, 0xA9, 0xAA}) {
      if (op == none) expected = 0;
    }
    if ((op >= 0x30 && op <= 0x37) || (op >= 0xC8 && op <= 0xCF)) expected = 0;
    if (op >= 0x80 && op <= 0x8F) expected = 0x10;
    for (int imm8 : {0x70, 0x71, 0x72, 0x73, 0xA4, 0xAC, 0xBA, 0xC2, 0xC4, 0xC5, 0xC6}) {
      if (op == imm8) expected = 0x05;
    }
    EXPECT_EQ(g_x86[1][op], expected) << std::hex << op;
  }
  // Bits combine: C8 is 0x24, the 0x20 of C2's two-byte immediate plus 0x04 for one more byte,
  // which matches the three bytes the tracker expects. F7 carries no immediate bit even though F7
  // C0 takes one, because that depends on the ModRM byte that follows.
  const std::pair<int, int> first[] = {{0x00, 0x01}, {0x05, 0x08}, {0x26, 0x02}, {0x40, 0x02},
                                       {0x4F, 0x02}, {0x69, 0x09}, {0x6B, 0x05}, {0x81, 0x09},
                                       {0xA3, 0x80}, {0xB8, 0x40}, {0xC2, 0x20}, {0xC8, 0x24},
                                       {0xE8, 0x10}, {0xF0, 0x02}, {0xF7, 0x01}, {0xFF, 0x01}};
  for (const auto& [op, value] : first) EXPECT_EQ(g_x86[0][op], value) << std::hex << op;
  // The rows above sample only sixteen entries; the checksum covers the other 240 as well.
  EXPECT_EQ(mkav::Crc32c(g_x86[0], 256), 2084732433u) << "the one-byte map, pinned whole";
}

// ---- curves and memory ----

TEST(CmCurves, Logistic) {
  // The output is on a 16-bit scale with index 2048 as one half. The two ends add up to 65536 (32
  // + 65504), so neither certainty is ever reached at the ends.
  const kavtab::Logistic& l = g_log;
  EXPECT_EQ(l.squash[0], 32);
  EXPECT_EQ(l.squash[2048], 32768);
  EXPECT_EQ(l.squash[4095], 65504);
  // The flat ends are symmetric about the centre: index 100 lies 1948 below 2048 and index 3996
  // lies 1948 above it. The neighbours 101 and 3995 must already have left the clamp.
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(l.squash[i], 32) << i;
  EXPECT_GT(l.squash[101], 32);
  for (int i = 3996; i < 4096; ++i) EXPECT_EQ(l.squash[i], 65504) << i;
  EXPECT_LT(l.squash[3995], 65504);
  const std::pair<int, int> stretch[] = {{0, -2047}, {1, -2025}, {2047, 0},
                                         {2048, 0},  {2049, 0},  {4095, 2047}};
  for (const auto& [k, v] : stretch) EXPECT_EQ(l.stretch[k], v) << k;
  // This table mirrors about 2047.5, pairing k with 4095 - k, so index 1 holds -2025 and index
  // 4094 holds 2025. The other curve mirrors about 2048 instead, so the two tables are not
  // interchangeable.
  for (int k = 0; k < 4096; ++k) ASSERT_EQ(l.stretch[k], -l.stretch[4095 - k]) << k;
}

TEST(CmCurves, Curve) {
  const kavcurve::Curve& c = g_curve;
  // A signed input indexes the table by its 16-bit pattern: -1 becomes 65535 and -32768 becomes
  // 32768. Negative inputs therefore use the upper half of the table, and an int16 value needs no
  // range check.
  const auto squash = [&c](int s) { return c.squash[static_cast<std::uint16_t>(s)]; };
  const std::pair<int, int> values[] = {{0, 2048},   {1, 2052},   {-1, 2044}, {256, 2994},
                                        {-256, 1102}, {2025, 4094}, {2026, 4095}, {32767, 4095},
                                        {-2025, 2},   {-2026, 1},   {-32768, 1}};
  // The far ends give 1 and 4095 on a 12-bit scale, and already do so from -2026 and 2026 in these
  // rows, so extreme inputs saturate without reaching 0 or 4096.
  for (const auto& [s, v] : values) EXPECT_EQ(squash(s), v) << s;
  // The mirror of stretch[2049] = 0: stretch[2047] is 0, not -1.
  const std::pair<int, int> stretch[] = {{0, -2047},  {1, -2047}, {2, -1952},  {2047, 0},
                                         {2048, 0},   {2049, 0},  {2050, 1},   {4094, 1952},
                                         {4095, 2047}};
  for (const auto& [k, v] : stretch) EXPECT_EQ(c.stretch[k], v) << k;
  // k = 0 is left out because its partner would be index 4096, past the last 12-bit value. Index
  // 2048 is its own partner, which forces it to 0.
  for (int k = 1; k < 4096; ++k) ASSERT_EQ(c.stretch[k], -c.stretch[4096 - k]) << k;
  // Pinned whole: any change to either curve changes every stored stream.
  EXPECT_EQ(mkav::Crc32c(reinterpret_cast<const u8*>(c.squash), sizeof c.squash), 3150685756u);
  // These checksums run over the raw array bytes, so they depend on element width and byte order
  // as well as on the values.
  EXPECT_EQ(mkav::Crc32c(reinterpret_cast<const u8*>(c.stretch), sizeof c.stretch), 730004063u);
  EXPECT_EQ(mkav::Crc32c(reinterpret_cast<const u8*>(g_log.squash), sizeof g_log.squash), 3835121830u);
  EXPECT_EQ(mkav::Crc32c(reinterpret_cast<const u8*>(g_log.stretch), sizeof g_log.stretch), 1058881036u);
}

TEST(CmMemory, ZeroedAlignedAndReleased) {
  // 17 MiB is one MiB short of a multiple of 2 MiB, so large pages would round it up to 18 MiB.
  // That expected size fits only this length; the two small lengths pass only as ordinary memory
  // of exactly the requested size.
  for (u64 len : {u64{1}, u64{1000}, u64{17} << 20}) {
    kavmem::Block block;
    // The counter is compared with a starting value, not with zero, so memory held elsewhere does
    // not disturb the check.
    const u64 before = kavmem::in_use();
    u8* p = static_cast<u8*>(kavmem::alloc_zeroed(len, block));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[len - 1], 0);
    EXPECT_EQ(block.size, block.large ? u64{18} << 20 : len) << "large pages round up";
    EXPECT_EQ(kavmem::in_use(), before + block.size);
    EXPECT_GE(kavmem::peak(), kavmem::in_use());
    kavmem::release(block);
    EXPECT_EQ(block.ptr, nullptr);
    EXPECT_EQ(block.size, 0u);
    EXPECT_EQ(kavmem::in_use(), before);
    // The first release clears the pointer and the size, which is how a repeated call can be
    // harmless; otherwise the counter would drop below its starting value.
    kavmem::release(block);  // a second release does nothing
    EXPECT_EQ(kavmem::in_use(), before);
  }
}

TEST(CmMemory, LargePagesFromTheSystemsMinimumRoundedUpToIt) {
  // A stand-in system that grants 2 MiB large pages to anyone, from the heap.
  static const kavpages::LargePageSystem kStandIn{
      [] { return u64{2} << 20; }, [](u64 n) { return std::calloc(n, 1); },
      [](void* block, u64) { std::free(block); }, [](void*, u64) { return false; }};
  // The replacement system is installed per thread, so a thread of its own keeps it away from
  // other tests. kStandIn is static, which lets the captureless lambda name it.
  std::thread([] {
    kavpages::UseLargePagesOnThisThread(&kStandIn);
    // With a 2 MiB minimum, 3 MiB rounds up to 4 MiB, while 2 and 4 MiB are exact. 1 MiB lies
    // below the minimum and stays an ordinary allocation.
    for (const auto& [len, large, size] : {std::tuple{u64{3} << 20, true, u64{4} << 20},
                                           std::tuple{u64{4} << 20, true, u64{4} << 20},
                                           std::tuple{u64{2} << 20, true, u64{2} << 20},
                                           std::tuple{u64{1} << 20, false, u64{1} << 20}}) {
      kavmem::Block block;
      kavmem::alloc_zeroed(len, block);
      // Large pages can also be switched off by large_pages_wanted(); then even the big rows must
      // be ordinary blocks of exactly len bytes.
      EXPECT_EQ(block.large, large && kavmem::large_pages_wanted()) << len;
      EXPECT_EQ(block.size, block.large ? size : len) << len;
      kavmem::release(block);
    }
    kavpages::UseLargePagesOnThisThread(nullptr);
  }).join();
}

// ---- header and parameters ----

Bytes Header(const KavCodecOptions& options) {
  // An empty block still gets a complete header: six fixed bytes (kind count, table bits, learning
  // rate, flags, match-table bits, flag value), then one byte per kind. The first byte therefore
  // tells where to cut off the coder word that follows.
  Bytes out;
  kavbin_cm_compress(nullptr, 0, options, out);
  return Bytes(out.begin(), out.begin() + 6 + out[0]);
}

KavCodecOptions Options(int level, u32 context_mode, u32 code_kind = 0) {
  KavCodecOptions o;
  o.level = level;
  o.context_mode = context_mode;
  o.code_kind = code_kind;
  return o;
}

// The level sets both bit sizes: 16 and 20 at level 0, 18 and 22 at level 1, 22 and 22 at level 2.
// The context mode changes the flags and two of the six kinds, from 101 and 102 to 111 and 116.
// Code kind 1 clears flag bit 0.
TEST(CmHeader, DefaultsByLevelAndMode) {
  EXPECT_EQ(Header(Options(1, 0)),
            (Bytes{0x06, 0x12, 0x14, 0x07, 0x16, 0x30, 0x01, 0x02, 0x03, 0x65, 0x66, 0x6B}));
  EXPECT_EQ(Header(Options(1, 1)),
            (Bytes{0x06, 0x12, 0x14, 0x15, 0x16, 0x30, 0x01, 0x02, 0x03, 0x6F, 0x74, 0x6B}));
  EXPECT_EQ(Header(Options(0, 0, 1)),
            (Bytes{0x06, 0x10, 0x14, 0x06, 0x14, 0x30, 0x01, 0x02, 0x03, 0x65, 0x66, 0x6B}));
  // Levels outside 0..2 are clamped, not refused: 7 acts as 2 and -1 as 0.
  EXPECT_EQ(Header(Options(7, 0)), Header(Options(2, 0)));
  EXPECT_EQ(Header(Options(-1, 0)), Header(Options(0, 0)));
  EXPECT_EQ(Header(Options(2, 0))[1], 22);
  EXPECT_EQ(Header(Options(2, 0))[4], 22);
}

// Whether the environment can hold `value`; the rows with an empty value
// are left out, said so, where it cannot (Windows).
bool CanSet(const char* name, const char* value) {
  if (*value != '\0' || kavtest::EmptyEnvValuesKept()) return true;
  std::cout << "  " << name << "=\"\": left out, an empty value cannot be set here\n";
  return false;
}

// The base flags byte is 0x07. X64=0 clears bit 0, DIRECT=0 clears bit 2, and MIXSEL selects
// neither bit, bit 1 or bit 4, so 7 ends as 0x15. An empty BITS value reads as 0 and is raised to
// 10 instead of falling back to the level's default.
TEST(CmHeader, EnvironmentOverridesAndClamps) {
  struct Case {
    const char* name;
    const char* value;
    int field;  // header offset
    int expected;
  } cases[] = {
      {"KAVBIN_CM_BITS", "99", 1, 24},  {"KAVBIN_CM_BITS", "3", 1, 10},
      {"KAVBIN_CM_BITS", "", 1, 10},    {"KAVBIN_CM_HT", "30", 4, 26},
      {"KAVBIN_CM_HT", "12", 4, 12},    {"KAVBIN_CM_FLAG", "-5", 5, 0},
      {"KAVBIN_CM_FLAG", "300", 5, 255}, {"KAVBIN_CM_LR", "0", 2, 1},
      {"KAVBIN_CM_LR", "99", 2, 31},    {"KAVBIN_CM_MIXSEL", "0", 3, 0x05},
      {"KAVBIN_CM_MIXSEL", "7", 3, 0x15}, {"KAVBIN_CM_MIXSEL", "1", 3, 0x07},
      {"KAVBIN_CM_DIRECT", "0", 3, 0x03}, {"KAVBIN_CM_X64", "0", 3, 0x06},
  };
  for (const Case& c : cases) {
    if (!CanSet(c.name, c.value)) continue;
    const ScopedEnv env(c.name, c.value);
    EXPECT_EQ(Header(Options(1, 0))[c.field], c.expected) << c.name << "=" << c.value;
  }
}

// A letter adds a base to its number: 100 for x, 104 for s, 106 for m, 108 for w. The sum is kept
// in one byte, so w200 is 308 - 256 = 52 and -1 is 255. Empty items are dropped, and text without
// a number counts as 0.
TEST(CmHeader, KindLists) {
  struct Case {
    const char* text;
    Bytes kinds;
  } cases[] = {
      {"2,,x1,", {2, 101}}, {"m1", {107}}, {"s3", {107}}, {"x7", {107}},
      {"w0,s4,m2,x8", {108, 108, 108, 108}}, {"w200", {52}}, {"1,2,3,w3,w8,m1", {1, 2, 3, 111, 116, 107}},
      {" 5,-1,abc", {5, 255, 0}}, {"", {}}, {",,,", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_kinds(c.text), c.kinds) << c.text;
  // The parser itself accepts empty lists; the count is checked when a stream is made. Nine kinds
  // are refused, not cut down to eight.
  for (const char* bad : {"", ",,,", "1,2,3,4,5,6,7,8,9"}) {
    if (!CanSet("KAVBIN_CM_CTX", bad)) continue;
    const ScopedEnv env("KAVBIN_CM_CTX", bad);
    try {
      Header(Options(1, 0));
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "kavbin: KAVBIN_CM_CTX needs 1..8 kinds");
    }
  }
  // The override replaces the default list completely, so the count byte falls from 6 to 2 while
  // the other fields keep their level 1 values.
  const ScopedEnv env("KAVBIN_CM_CTX", "x3,105");
  EXPECT_EQ(Header(Options(1, 0)), (Bytes{0x02, 0x12, 0x14, 0x07, 0x16, 0x30, 103, 105}));
}

// Overrides that would make a model a decoder refuses are clamped: table
// bits first, then match-table bits, then kinds.
TEST(CmHeader, OverridesNeverExceedTheLimit) {
  struct Case {
    const char* kinds;
    u64 n;
    int bits;  // after clamping
    std::size_t count;
  } cases[] = {
      {"3,4,5,6,7,8,x2,x3", 1, 24, 8},  // a small block bounds the tables itself
      {"3,4,5,6,7,8,x2,x3", 100000, 17, 8},
      {"3,4,5,6,7,8,x2,x3", 16 << 20, 20, 8},
      {"m1,m1,m1,m1,m1,m1,m1,m1", 1, 10, 1},  // direct tables: only kinds help
  };
  // Both requests are the largest the header allows, so any smaller result below comes from the
  // memory limit and not from the range clamp.
  const ScopedEnv bits("KAVBIN_CM_BITS", "24");
  const ScopedEnv ht("KAVBIN_CM_HT", "26");
  for (const Case& c : cases) {
    const ScopedEnv ctx("KAVBIN_CM_CTX", c.kinds);
    std::vector<u8> kinds;
    const Params p = make_config(Options(2, 0), c.n, {}, &kinds);
    // The limit depends on the block size n, so the same kinds may keep 20 table bits at 16 MiB
    // but only 17 at 100000 bytes.
    EXPECT_LE(cm_model_bytes(p, kinds.data(), static_cast<int>(kinds.size()), c.n, {}),
              kavbin_cm_limit(c.n))
        << c.kinds << " " << c.n;
    EXPECT_EQ(p.bits, c.bits) << c.kinds << " " << c.n;
    EXPECT_EQ(kinds.size(), c.count) << c.kinds << " " << c.n;
  }
}

// Returns the exception's text, or an empty string when decoding succeeds, so one table can hold
// both good and bad headers.
std::string DecodeError(const Bytes& stream, u64 size) {
  Bytes out(size);
  try {
    kavbin_cm_decompress(stream.data(), stream.size(), out.data(), size, nullptr);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// The length check comes first: five bytes are too short, while six bytes with a count of 1 pass
// it and fail because the kind code is missing. The refused values sit just outside the ranges the
// encoder clamps to. The sound row has no coder words at all and still decodes ten bytes without
// an error.
TEST(CmHeader, DecoderChecks) {
  const Bytes good = {1, 16, 20, 7, 20, 48, 1};
  struct Case {
    const char* name;
    Bytes stream;
    std::string message;
  } cases[] = {
      {"sound", good, ""},
      {"five bytes", {1, 16, 20, 7, 20}, "kavbin: cm stream too short"},
      {"no kind code", {1, 16, 20, 7, 20, 48}, "kavbin: bad cm header"},
      {"no kinds", {0, 16, 20, 7, 20, 48}, "kavbin: bad cm header"},
      {"nine kinds", {9, 16, 20, 7, 20, 48, 1, 1, 1, 1, 1, 1, 1, 1, 1}, "kavbin: bad cm header"},
      {"bits 25", {1, 25, 20, 7, 20, 48, 1}, "kavbin: bad cm header"},
      {"bits 9", {1, 9, 20, 7, 20, 48, 1}, "kavbin: bad cm header"},
      {"lr 0", {1, 16, 0, 7, 20, 48, 1}, "kavbin: bad cm header"},
      {"lr 32", {1, 16, 32, 7, 20, 48, 1}, "kavbin: bad cm header"},
      {"ht 9", {1, 16, 20, 7, 9, 48, 1}, "kavbin: bad cm header"},
      {"ht 27", {1, 16, 20, 7, 27, 48, 1}, "kavbin: bad cm header"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeError(c.stream, 10), c.message) << c.name;
}

// The flags' unused bits are ignored, and bit 4 wins over bit 1.
TEST(CmHeader, FlagsAsTheDecoderReadsThem) {
  const Bytes data = kavtest::SampleRandom(3000, 9);
  for (const auto& [mode, unused, both] : {std::tuple{0u, 0xE8, 0x00}, std::tuple{1u, 0xE8, 0x02}}) {
    Bytes stream;
    kavbin_cm_compress(data.data(), data.size(), Options(0, mode), stream);
    // The flags are altered after encoding, so decoding must still use the original model. In mode
    // 1 the byte 0x15 gains bit 1 as well as the unused bits 3, 5, 6 and 7, and must still be read
    // as bit 4's choice.
    stream[3] |= static_cast<u8>(unused | both);
    Bytes back(data.size());
    kavbin_cm_decompress(stream.data(), stream.size(), back.data(), back.size(), nullptr);
    EXPECT_EQ(back, data) << mode;
  }
}

// ---- model sizing ----

TEST(CmModel, BlockBits) {
  // The result is the base-2 logarithm of n, rounded up, plus one, held within 11..31. 1024 gives
  // 10 + 1 = 11, and 1025 needs 11 bits and gives 12.
  const std::pair<u64, int> cases[] = {{0, 11},    {1, 11},    {1024, 11},        {1025, 12},
                                       {2048, 12}, {4096, 13}, {u64{1} << 30, 31}, {(u64{1} << 30) + 1, 31},
                                       {u64{1} << 40, 31}};
  for (const auto& [n, h] : cases) EXPECT_EQ(block_bits(n), h) << n;
}

TEST(CmModel, TableBits) {
  Params level0;  // bits 16
  Params plain = level0;
  plain.direct = false;
  struct Case {
    u8 code;
    int direct_bits;  // with the direct flag
    int hashed_bits;  // without it
  } cases[] = {{1, 13, 13}, {2, 16, 16}, {3, 16, 16}, {101, 16, 16}, {102, 16, 16}, {107, 17, 16}};
  // With 21 block bits the block size does not restrict these rows. Kind 1 has 13 bits either way,
  // while 107 gets its 17 only with the direct flag.
  for (const Case& c : cases) {
    EXPECT_EQ(kind_table_bits(c.code, 21, level0, 0), c.direct_bits) << int{c.code};
    EXPECT_EQ(kind_table_bits(c.code, 21, plain, 0), c.hashed_bits) << int{c.code};
  }
  // A 100-byte block: h = 11; no hashed table above 2^11 rows or below 2^10.
  for (int code = 0; code < 256; ++code) {
    const int bits = kind_table_bits(static_cast<u8>(code), block_bits(100), plain, 0);
    EXPECT_TRUE(bits >= 10 && bits <= 11) << code;
  }
  // Overrides from KAVBIN_CM_KBITS's form.
  const KindBits kb = parse_kind_bits("12,,20");
  EXPECT_EQ(kb, (KindBits{12, 0, 20, 0, 0, 0, 0, 0}));
  EXPECT_EQ(parse_kind_bits("5,x,-3"), (KindBits{5, 0, -3, 0, 0, 0, 0, 0}));
  // An override may exceed the level's 16 bits, as 20 does. It is still raised to at least 10 and
  // cut to the block's bits, so 20 becomes 15 when those are 15.
  EXPECT_EQ(kind_table_bits(3, 21, level0, kb[0]), 12);
  EXPECT_EQ(kind_table_bits(3, 21, level0, kb[1]), 16);
  EXPECT_EQ(kind_table_bits(3, 21, level0, kb[2]), 20);
  EXPECT_EQ(kind_table_bits(3, 21, level0, 5), 10);
  EXPECT_EQ(kind_table_bits(3, 15, level0, 20), 15);
  EXPECT_EQ(kind_table_bits(1, 21, level0, 20), 13) << "a direct table keeps its size";
}

TEST(CmModel, MemoryOfALargeBlock) {
  // 64 MiB at level 2 with the x86 kinds: h = 27; tables of 128 KiB, 4 MiB,
  // 64 MiB, 1 MiB, 64 MiB and 2 MiB, the match model with b = 22, and
  // 1 MiB of weights.
  Params p;
  p.bits = 22;
  p.ht = 22;
  const Bytes kinds = parse_kinds("1,2,3,x1,x2,m1");
  const u64 mib = 1 << 20;
  // A table takes 16 bytes for each of its 2^bits rows: 13 bits make 128 KiB, 22 bits make 64 MiB.
  // The 16 MiB added below is the match table, four bytes for each of 2^22 entries.
  const u64 tables = mib / 8 + 4 * mib + 64 * mib + mib + 64 * mib + 2 * mib;
  EXPECT_EQ(cm_model_bytes(p, kinds.data(), 6, 64 * mib, {}), tables + 16 * mib + 126016 + mib);
  // The decoder sizes a model from its stream's header.
  const Bytes header = {6, 22, 20, 7, 22, 48, 1, 2, 3, 101, 102, 107};
  EXPECT_EQ(kavbin_cm_model_memory(header.data(), header.size(), 64 * mib),
            tables + 16 * mib + 126016 + mib);
  // A header shorter than six bytes yields 0 instead of an exception, so a caller must not take 0
  // for a real model size.
  EXPECT_EQ(kavbin_cm_model_memory(header.data(), 5, 64 * mib), 0u);
  // Seven kinds take 16-lane weights; mixsel 0 takes 4 weight sets.
  p.mixsel = 0;
  const Bytes seven = parse_kinds("4,4,4,4,4,4,4");
  p.direct = false;
  // A 100-byte block has 11 block bits, so each hashed table shrinks to 2^11 rows, 32 KiB, and the
  // match table to 4096 bytes despite ht = 22. The weights are 4 sets of 256 by 16 two-byte
  // values, 32768 bytes.
  EXPECT_EQ(cm_model_bytes(p, seven.data(), 7, 100, {}),
            7 * (u64{16} << 11) + 4096 + 126016 + 4 * 256 * 16 * 2);
}

// ---- coded streams ----

// Code bytes, a string table and a word array, as a small executable has.
Bytes Fixture(u64 n) {
  // The bytes depend on n alone, with no clock or outside seed, because checksums further down are
  // pinned to streams made from them. Any edit here changes those values.
  Bytes b;
  const Bytes code = {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x10, 0x89, 0x7D, 0xFC,
                      0x8B, 0x45, 0xFC, 0xE8, 0x10, 0x00, 0x00, 0x00, 0x48, 0x8B, 0x04,
                      0x25, 0x00, 0x10, 0x40, 0x00, 0xC9, 0xC3, 0x0F, 0x84, 0x20, 0x00,
                      0x00, 0x00, 0x66, 0xB8, 0x01, 0x00, 0xF7, 0xC0, 1, 0, 0, 0};
  const std::string text = "main\0printf\0the quick brown fox jumps over the lazy dog\0";
  u64 x = 12345;
  while (b.size() < n) {
    for (int r = 0; r < 3; ++r) b.insert(b.end(), code.begin(), code.end());
    b.insert(b.end(), text.begin(), text.end());
    for (int i = 0; i < 8; ++i) {
      // The generator relies on unsigned 64-bit wraparound, which is well defined. Each step gives
      // a word from 0x401000 to 0x401FF0 in steps of 16, stored low byte first.
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      const u32 w = static_cast<u32>(0x401000 + ((x >> 40) & 0xFF0));
      for (int k = 0; k < 4; ++k) b.push_back(static_cast<u8>(w >> (8 * k)));
    }
    b.push_back(static_cast<u8>(x >> 56));
  }
  // The loop appends whole rounds and overshoots, so the result is trimmed to exactly n bytes.
  b.resize(n);
  return b;
}

// Each stream is decoded again before it is returned, so tests that only compare streams also
// check the decoder under the settings in force. A mismatch is reported without stopping the
// caller.
Bytes Encode(const Bytes& data, const KavCodecOptions& options) {
  Bytes out;
  kavbin_cm_compress(data.data(), data.size(), options, out);
  Bytes back(data.size());
  kavbin_cm_decompress(out.data(), out.size(), back.data(), back.size(), nullptr);
  EXPECT_EQ(back, data) << "round trip";
  return out;
}

// Every kind count, with kinds of every context family, pinned by the CRC
// of its stream. Any change here changes the stored format. (The block is
// large enough for eight kinds to stay within the decoder's memory.)
TEST(CmStreams, PinnedForEveryKindCount) {
  struct Case {
    const char* kinds;
    const char* mixsel;
    const char* direct;
    const char* flag;
    u32 crc;
  } cases[] = {
      {"1", "1", "1", "48", 192654645u},
      {"2,x1", "0", "0", "0", 3540556121u},
      {"3,x2,m1", "2", "1", "8", 2539975576u},
      {"4,x3,s1,m2", "1", "0", "48", 1075354757u},
      {"5,w1,w2,w3,w4", "2", "1", "16", 178610064u},
      {"1,2,3,x1,x2,m1", "1", "1", "48", 740354475u},
      {"6,w5,w6,w7,w8,8,0", "2", "0", "4", 378005028u},
      {"1,2,3,x1,x2,x3,m1,m2", "1", "1", "12", 204587479u},
  };
  const Bytes data = Fixture(40000);
  for (const Case& c : cases) {
    const ScopedEnv kinds("KAVBIN_CM_CTX", c.kinds);
    const ScopedEnv mixsel("KAVBIN_CM_MIXSEL", c.mixsel);
    const ScopedEnv direct("KAVBIN_CM_DIRECT", c.direct);
    const ScopedEnv flag("KAVBIN_CM_FLAG", c.flag);
    const Bytes stream = Encode(data, Options(0, 0));
    // The count must match the requested list, which shows that the memory limit dropped no kind
    // at this block size.
    EXPECT_EQ(stream[0], parse_kinds(c.kinds).size());
    EXPECT_EQ(mkav::Crc32c(stream.data(), stream.size()), c.crc) << c.kinds;
    // A model could restore the data and still predict badly; this bound demands fewer than 20000
    // bytes for the 40000 given.
    EXPECT_LT(stream.size(), data.size() / 2) << c.kinds;
  }
}

// The store form of a row replacement and the next-byte prefetch change no
// coded bit.
TEST(CmStreams, ClaimAndPrefetchChangeNothing) {
  const Bytes data = Fixture(8000);
  // The reference streams are made before either variable is set by this test. Each of the six
  // combinations must then reproduce both byte for byte.
  const Bytes x86 = Encode(data, Options(1, 0));
  const Bytes word = Encode(data, Options(1, 1));
  for (const char* claim : {"0", "1", "2"}) {
    for (const char* pfn : {"0", "1"}) {
      const ScopedEnv c("KAVBIN_CM_CLAIM", claim);
      const ScopedEnv p("KAVBIN_CM_PFN", pfn);
      EXPECT_EQ(Encode(data, Options(1, 0)), x86) << claim << " " << pfn;
      EXPECT_EQ(Encode(data, Options(1, 1)), word) << claim << " " << pfn;
    }
  }
}

TEST(CmStreams, EmptyAndOneByteBlocks) {
  Bytes empty;
  kavbin_cm_compress(nullptr, 0, Options(1, 0), empty);
  // The six fixed bytes and six kind codes take the first 12 bytes, so what remains is coder
  // output alone.
  EXPECT_EQ(Bytes(empty.begin() + 12, empty.end()), (Bytes{0, 0, 0, 0}))
      << "one word of end_stream for low 0";
  int calls = 0;
  KavHooks hooks;
  hooks.user = &calls;
  hooks.progress = [](void* user, u64) { ++*static_cast<int*>(user); };
  // This hook counts its call and then asks to cancel, so a single poll would be seen both in the
  // counter and as an exception.
  hooks.cancel = [](void* user) { return ++*static_cast<int*>(user) > 0; };
  kavbin_cm_decompress(empty.data(), empty.size(), nullptr, 0, &hooks);
  EXPECT_EQ(calls, 0) << "an empty block calls no hook";
  for (u8 b : {0, 0x41, 0xFF}) Encode(Bytes{b}, Options(2, 1));
  // Coder words cut short decode to some bytes without failing.
  const Bytes data = Fixture(5000);
  Bytes stream = Encode(data, Options(1, 0));
  stream.resize(stream.size() / 2);
  Bytes back(data.size());
  // The output is deliberately not compared: the test asks only that nothing is thrown. The codec
  // does not notice truncation here, so a caller needs a checksum of its own to detect it.
  kavbin_cm_decompress(stream.data(), stream.size(), back.data(), back.size(), nullptr);
}

TEST(CmStreams, ProgressInChunksAndCancellation) {
  struct Log {
    std::vector<u64> steps;
    bool cancel = false;
  } log;
  KavHooks hooks;
  hooks.user = &log;
  hooks.progress = [](void* user, u64 n) { static_cast<Log*>(user)->steps.push_back(n); };
  hooks.cancel = [](void* user) { return static_cast<Log*>(user)->cancel; };
  // One byte more than 65536, so that the loop has to run a full chunk and then a remainder of 1.
  const Bytes data = kavtest::SampleRandom(65537, 10);
  KavCodecOptions options = Options(0, 0);
  options.hooks = &hooks;
  Bytes stream;
  kavbin_cm_compress(data.data(), data.size(), options, stream);
  // Progress reports the bytes of each step, not a running total; a caller has to add them up
  // itself.
  EXPECT_EQ(log.steps, (std::vector<u64>{65536, 1}));
  // Both directions write to the same log, so it is emptied before decoding.
  log.steps.clear();
  Bytes back(data.size());
  kavbin_cm_decompress(stream.data(), stream.size(), back.data(), back.size(), &hooks);
  EXPECT_EQ(back, data);
  EXPECT_EQ(log.steps, (std::vector<u64>{65536, 1}));
  // Until here the cancel hook answered false. From now on the first poll stops the work, in the
  // encoder through options.hooks and in the decoder through its own argument.
  log.cancel = true;
  Bytes out = {7};
  try {
    kavbin_cm_compress(data.data(), data.size(), options, out);
    ADD_FAILURE() << "not cancelled";
  } catch (const KavCancelled& e) {
    EXPECT_STREQ(e.what(), "kavbin: cancelled");
  }
  EXPECT_THROW(kavbin_cm_decompress(stream.data(), stream.size(), back.data(), back.size(), &hooks),
               KavCancelled);
}

// Table-bit overrides change the model on both sides; the stream does not
// record them.
TEST(CmStreams, KindBitsOnBothSides) {
  const Bytes data = Fixture(30000);
  // Five entries cover the first five of the six default kinds; the sixth stays 0 and keeps its
  // normal size.
  const KindBits kb = parse_kind_bits("10,10,10,10,10");
  Bytes with;
  kavbin_cm_compress_with(data.data(), data.size(), Options(1, 0), kb, with);
  // The streams must differ, or the override had no effect and the round trip below would prove
  // nothing.
  EXPECT_NE(with, Encode(data, Options(1, 0)));
  Bytes back(data.size());
  // The caller has to pass the same kb again, since a decoder with default table sizes would build
  // a different model and predict differently.
  kavbin_cm_decompress_with(with.data(), with.size(), back.data(), back.size(), nullptr, kb);
  EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavbin
