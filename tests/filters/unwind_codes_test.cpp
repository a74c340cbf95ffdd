// Unwind code regeneration: the codes a prologue gives, their order and
// sizes, and the bytes they are written as.
#include "core/filters/unwind_codes.h"

#include <gtest/gtest.h>

#include <vector>

namespace mkav::unwind {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using Bytes = std::vector<u8>;

x64::Prologue FramePrologue() {
  x64::Prologue p;
  p.ops = {{1, x64::kOpPush, 5, 0}, {4, x64::kOpFramePointer, 5, 0}, {8, x64::kOpAlloc, 0, 32}};
  p.fp_set = true;
  p.fp_reg = 5;
  p.fp_offset = 0;
  p.fp_alloc = 8;
  p.alloc = 40;
  return p;
}

// Bytes 1 on of the record WriteCodes makes, up to its padded end.
Bytes Written(const x64::Prologue& p, bool use_fp, bool fp_info, int variant, int* slots) {
  std::vector<Code> codes;
  int fp_reg = 0, fp_off16 = 0;
  const int size = BuildCodes(p, use_fp, fp_info, variant, &codes, &fp_reg, &fp_off16);
  Bytes out(516, 0xEE);
  *slots = WriteCodes(out.data(), static_cast<u32>(size), fp_reg, fp_off16, codes, out.size());
  if (*slots < 0) return {};
  return Bytes(out.begin() + 1, out.begin() + 4 + 2 * (*slots + (*slots & 1)));
}

TEST(UnwindCodes, FramePrologueBytes) {
  int slots = 0;
  EXPECT_EQ(Written(FramePrologue(), true, false, 0, &slots),
            (Bytes{0x08, 0x03, 0x05, 0x08, 0x32, 0x04, 0x03, 0x01, 0x50, 0x00, 0x00}));
  EXPECT_EQ(slots, 3);
  // Variant 2: the same with every code offset 0.
  EXPECT_EQ(Written(FramePrologue(), true, false, 2, &slots),
            (Bytes{0x08, 0x03, 0x05, 0x00, 0x32, 0x00, 0x03, 0x00, 0x50, 0x00, 0x00}));
  // Without the frame register the SET_FPREG code goes, and the size stays.
  EXPECT_EQ(Written(FramePrologue(), false, false, 0, &slots),
            (Bytes{0x08, 0x02, 0x00, 0x08, 0x32, 0x01, 0x50}));
}

TEST(UnwindCodes, FrameOffsetInfoAndRegister) {
  x64::Prologue p = FramePrologue();
  p.ops[1].value = 32;
  p.fp_offset = 32;
  std::vector<Code> codes;
  int fp_reg = 0, fp_off16 = 0;
  BuildCodes(p, true, true, 0, &codes, &fp_reg, &fp_off16);
  EXPECT_EQ(fp_reg, 5);
  EXPECT_EQ(fp_off16, 2);
  ASSERT_EQ(codes.size(), 3u);
  EXPECT_EQ(codes[1].op, kSetFpreg);
  EXPECT_EQ(codes[1].info, 2);
  BuildCodes(p, true, false, 0, &codes, &fp_reg, &fp_off16);
  EXPECT_EQ(codes[1].info, 0);
}

TEST(UnwindCodes, AllocationSizes) {
  struct Case {
    i64 size;
    u8 op, info, extra;
    u16 slot1, slot2;
  };
  const Case cases[] = {
      {8, kAllocSmall, 0, 0, 0, 0},       {128, kAllocSmall, 15, 0, 0, 0},
      {136, kAllocLarge, 0, 1, 17, 0},    {132, kAllocLarge, 1, 2, 132, 0},
      {4, kAllocLarge, 1, 2, 4, 0},       {0, kAllocLarge, 0, 1, 0, 0},
      {0x7FFF8, kAllocLarge, 0, 1, 0xFFFF, 0},
      {0x80000, kAllocLarge, 1, 2, 0, 8}, {0x12345678, kAllocLarge, 1, 2, 0x5678, 0x1234},
  };
  for (const Case& c : cases) {
    x64::Prologue p;
    p.ops = {{7, x64::kOpAlloc, 0, c.size}};
    std::vector<Code> codes;
    int fp_reg = 0, fp_off16 = 0;
    EXPECT_EQ(BuildCodes(p, false, false, 0, &codes, &fp_reg, &fp_off16), 7);
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0].op, c.op) << c.size;
    EXPECT_EQ(codes[0].info, c.info) << c.size;
    EXPECT_EQ(codes[0].extra_slots, c.extra) << c.size;
    EXPECT_EQ(codes[0].slot1, c.slot1) << c.size;
    EXPECT_EQ(codes[0].slot2, c.slot2) << c.size;
  }
}

TEST(UnwindCodes, SavesAndVolatilePushes) {
  // mov [rsp+8], rbx; push rdi; push rax; sub rsp, 0x20; movaps [rsp], xmm6
  x64::Prologue p;
  p.ops = {{5, x64::kOpSave, 3, 8},
           {6, x64::kOpPush, 7, 0},
           {7, x64::kOpPush, 0, 0},
           {11, x64::kOpAlloc, 0, 32},
           {15, x64::kOpSaveXmm, 6, -48}};
  p.alloc = 48;
  std::vector<Code> codes;
  int fp_reg = 0, fp_off16 = 0;
  EXPECT_EQ(BuildCodes(p, false, false, 0, &codes, &fp_reg, &fp_off16), 15);
  // The rbx save happened before the pushes but is described at the end of
  // the last allocation; at one offset saves come first, later ones first.
  struct Want {
    u32 offset;
    u8 op, info;
    u16 slot1;
  };
  const Want want[] = {{15, kSaveXmm128, 6, 0},   // t = 48 - 48 = 0
                       {11, kSaveNonvol, 3, 7},   // t = 48 + 8 = 56, / 8
                       {11, kAllocSmall, 3, 0},
                       {7, kAllocSmall, 0, 0},    // a volatile push: 8 bytes
                       {6, kPushNonvol, 7, 0}};
  ASSERT_EQ(codes.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(codes[i].offset, want[i].offset) << i;
    EXPECT_EQ(codes[i].op, want[i].op) << i;
    EXPECT_EQ(codes[i].info, want[i].info) << i;
    EXPECT_EQ(codes[i].slot1, want[i].slot1) << i;
  }
  // Saves that do not scale, or lie beyond the near forms, take two slots.
  p.ops = {{3, x64::kOpSave, 3, -44}, {5, x64::kOpSaveXmm, 7, 0x100000 - 48}};
  BuildCodes(p, false, false, 0, &codes, &fp_reg, &fp_off16);
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0].op, kSaveXmm128Far);
  EXPECT_EQ(codes[0].slot2, 0x10);
  EXPECT_EQ(codes[1].op, kSaveNonvolFar);
  EXPECT_EQ(codes[1].slot1, 4);  // t = 48 - 44
}

TEST(UnwindCodes, PrologueSizeByVariant) {
  x64::Prologue p = FramePrologue();
  p.cookie_end = 20;
  p.stos_end = 30;
  p.funclet_end = 12;
  std::vector<Code> codes;
  int fp_reg = 0, fp_off16 = 0;
  EXPECT_EQ(BuildCodes(p, true, false, 0, &codes, &fp_reg, &fp_off16), 30);
  EXPECT_EQ(BuildCodes(p, true, false, 1, &codes, &fp_reg, &fp_off16), 12);
  EXPECT_EQ(BuildCodes(p, true, false, 2, &codes, &fp_reg, &fp_off16), 30);
  p.ehstate_end = 40;
  EXPECT_EQ(BuildCodes(p, true, false, 0, &codes, &fp_reg, &fp_off16), 40);
}

TEST(UnwindCodes, WriteCodesRefusals) {
  std::vector<Code> codes(1);
  codes[0] = {8, kAllocSmall, 3, 0, 0, 0};
  u8 out[8] = {};
  EXPECT_EQ(WriteCodes(out, 255, 0, 0, codes, 8), 1);
  EXPECT_EQ(WriteCodes(out, 256, 0, 0, codes, 8), -1) << "prologue size 256";
  EXPECT_EQ(WriteCodes(out, 8, 0, 0, codes, 7), -1) << "no room for the padding slot";
  codes[0].offset = 256;
  EXPECT_EQ(WriteCodes(out, 8, 0, 0, codes, 8), -1) << "an operation at offset 256";
  std::vector<Code> many(128, Code{1, kAllocLarge, 0, 1, 2, 0});
  std::vector<u8> big(1024);
  EXPECT_EQ(WriteCodes(big.data(), 8, 0, 0, many, big.size()), -1) << "256 slots";
  many.pop_back();
  many.push_back(Code{1, kAllocSmall, 0, 0, 0, 0});
  EXPECT_EQ(WriteCodes(big.data(), 8, 0, 0, many, big.size()), 255);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav::unwind
