// Model state sizes and starting values, the block record, and the match
// model's sizing and verification.
#include <gtest/gtest.h>

#include "coders/kavcm/kav_drive.h"
#include "coders/kavcm/kav_parts.h"
#include "coders/kavcm/kav_record.h"

namespace kavdrive {
namespace KAV_TEST_FILE_SCOPE {
namespace {

// The expected numbers pin the layout of the model's memory. At level 0 the bal text shape has 2
// MiB of state hash plus 32 MiB, so hash_range is 0x2200000. one_symbol[0] starts 512 bytes later
// at 0x2200200, which leaves 0x80000 bytes up to the block size of 0x2280200.
TEST(KavcmParts, SizesAndStartingValues) {
  EXPECT_EQ(StateHashBytes(0), u64{2} << 20);
  EXPECT_EQ(StateHashBytes(10), u64{2} << 30);
  // Same size as at level 10: the table stops growing at 2 GiB, although level 14 is still a valid
  // level in a block record.
  EXPECT_EQ(StateHashBytes(14), u64{2} << 30);
  Parts<BalText> text(0);
  EXPECT_EQ(text.state_block.size, 0x2280200u);
  EXPECT_EQ(text.weight_block.size, 4096u * 8 * 2);
  EXPECT_EQ(text.history_mask + 1, 0x40000u);
  EXPECT_EQ(text.hash_range, (u64{2} << 20) + (u64{32} << 20));
  EXPECT_EQ(text.one_symbol[0], (u64{2} << 20) + (u64{32} << 20) + 512);
  // Start weights shrink as a shape gains input lanes, which keeps their sum about constant: 14336
  // / 6 rounds down to 2389 here, and 14336 / 12 to 1194 for the max binary shape below.
  EXPECT_EQ(text.weights[0], 2389);
  EXPECT_EQ(text.weights[5], 2389);
  EXPECT_EQ(text.weights[6], 0) << "bias lane";
  EXPECT_EQ(text.rates[0], 864);
  EXPECT_EQ(text.rates[255], 40);
  EXPECT_EQ(text.bit_apm[0], 0x00243A40u);
  // Row 80, last of 16 entries. It equals apm_row[15] in the shared tables, just as bit_apm[0]
  // equals apm_row[0].
  EXPECT_EQ(text.flag_apm[80 * 16 + 15], 0xFFDBC640u);
  EXPECT_EQ(text.contexts.byte_ring, nullptr);
  Parts<MaxBinary> binary(1);
  EXPECT_EQ(binary.hash_range, u64{4} << 20);
  // Unlike the bal text shape, hash_range here is the 4 MiB state hash alone, and order2 lies
  // beyond it.
  EXPECT_EQ(binary.order2, (u64{4} << 20) + 0x20200);
  EXPECT_EQ(binary.one_symbol[3], (u64{4} << 20) + 0x2020200 + 0x40000);
  EXPECT_EQ(binary.weights[11], 1194) << "the match lane starts like the others";
  EXPECT_EQ(binary.weights[12], 0);
  EXPECT_EQ(binary.rates[0], 1093);
  EXPECT_EQ(binary.rates[255], 72);
  EXPECT_EQ(binary.fast_table[4095], 0x20000000u);
  Parts<MaxText> max_text(0);
  EXPECT_NE(max_text.contexts.byte_ring, nullptr);
  EXPECT_EQ(max_text.contexts.stem_mode, 1);
}

// What the codec announces for decoding covers what a block's model takes.
TEST(KavcmParts, DecodeMemoryCoversTheModel) {
  for (u32 level = 0; level <= 11; ++level) {
    // The arithmetic must be 64-bit: 0x380000 << 11 is 7 GiB, past the range of u32. Level 0 gives
    // 3.5 MiB + 40 MiB.
    const u64 announced = (u64{0x380000} << level) + (u64{40} << 20);
    for (u64 need : {PartsMemory<BalText>(level), PartsMemory<BalBinary>(level),
                     PartsMemory<MaxText>(level), PartsMemory<MaxBinary>(level)}) {
      EXPECT_LE(need, announced) << level;
    }
  }
}

TEST(KavcmRecall, SizingAndVerification) {
  // In the three cases checked, the variable part is the largest power of two not above the
  // argument: 100 gives 64, 1 MiB gives 1 MiB and 16 GiB gives 16 GiB.
  EXPECT_EQ(kavrecall::MemoryFor(100), 126016u + 64);
  EXPECT_EQ(kavrecall::MemoryFor(u64{1} << 34), 126016u + (u64{8} << 31));
  EXPECT_EQ(kavrecall::MemoryFor(u64{4} << 18), 126016u + (u64{8} << 17));
  u8 ring[64] = {};
  // The period 4 divides the ring size 64, so the pattern continues without a break across the
  // wrap from index 0 to index 63.
  for (int i = 0; i < 64; ++i) ring[i] = static_cast<u8>(i % 4);
  // Positions 7 and 63 see the same history all the way round the ring;
  // bounded verification stops at the start of the history.
  EXPECT_EQ(kavrecall::detail::verified_length(ring, 7, 63, 63, false), 32);
  // The compared bytes lie before the position: 7 has indexes 6 down to 0 behind it, hence 7.
  // Without the bound, the comparison wraps and runs to 32.
  EXPECT_EQ(kavrecall::detail::verified_length(ring, 7, 63, 63, true), 7);
  EXPECT_EQ(kavrecall::detail::verified_length(ring, 3, 63, 63, true), 3);
  EXPECT_EQ(kavrecall::detail::verified_length(ring, 0, 63, 63, true), 0);
  // Out of phase: the byte before 6 is 1 and the byte before 63 is 2, so the first comparison
  // fails.
  EXPECT_EQ(kavrecall::detail::verified_length(ring, 6, 63, 63, false), 0);
}

// The reader gets just a pointer and a length, so callers keep the vector in a named variable
// while they read.
kavflow::MemoryInput Over(const std::vector<u8>& b) { return kavflow::MemoryInput(b.data(), b.size()); }

TEST(KavcmRecord, ReadsAndChecks) {
  struct Case {
    const char* what;
    std::vector<u8> bytes;
    bool valid;
    u64 consumed;
  };
  // A three-byte LEB128 integer: 0x20 + (0x42 << 7) + (0x1E << 14) = 500000. With the five head
  // bytes before it, a full record takes 8 bytes.
  const std::vector<u8> tail = {0xA0, 0xC2, 0x1E};
  const auto rec = [&tail](std::vector<u8> head, std::vector<u8> leb = {}) {
    head.insert(head.end(), leb.empty() ? tail.begin() : leb.begin(), leb.empty() ? tail.end() : leb.end());
    head.push_back(0x77);  // the next byte must not be consumed
    return head;
  };
  const std::vector<u8> ten1 = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  // Nine bytes carry 63 bits, so the tenth has room for bit 63 alone. A 1 there still fits in 64
  // bits; a 2 would need bit 64.
  const std::vector<u8> ten2 = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02};
  const Case cases[] = {
      {"bal text", rec({6, 14, 1, 0x40, 0}), true, 8},
      {"flags 0x80", rec({6, 15, 1, 0x80, 1}), true, 8},
      {"flags 0xC0", rec({6, 15, 1, 0xC0, 1}), true, 8},
      {"flag bit 0", rec({6, 15, 1, 0x41, 0}), false, 8},
      {"level 14", rec({14, 16, 1, 0, 1}), true, 8},
      {"level 15", rec({15, 14, 1, 0, 1}), false, 8},
      {"version 0", rec({1, 14, 0, 0, 1}), false, 8},
      {"content 2", rec({1, 14, 1, 0, 2}), false, 8},
      {"set 17", rec({1, 17, 1, 0, 1}), false, 8},
      {"ten-byte integer", rec({1, 14, 1, 0, 1}, ten1), true, 15},
      {"tenth byte 2", rec({1, 14, 1, 0, 1}, ten2), false, 15},
      {"short", {1, 14, 1}, false, 3},
  };
  for (const Case& c : cases) {
    kavflow::MemoryInput in = Over(c.bytes);
    const BlockRecord r(&in);
    EXPECT_EQ(r.valid, c.valid) << c.what;
    // The count is checked for rejected records too: a bad field does not end the read early, so a
    // wrong level still consumes all 8 bytes.
    EXPECT_EQ(in.total_read(), c.consumed) << c.what;
  }
  std::vector<u8> partial = {3, 15, 1, 0x40};
  kavflow::MemoryInput in = Over(partial);
  const BlockRecord p(&in);
  EXPECT_FALSE(p.valid);
  EXPECT_EQ(p.level, 3);
  EXPECT_TRUE(p.layer) << "fields come from the bytes that arrived";
  std::vector<u8> binary_with_layer = rec({2, 14, 1, 0x40, 1});
  kavflow::MemoryInput bin = Over(binary_with_layer);
  const BlockRecord b(&bin);
  std::vector<u8> sink;
  kavflow::VectorOutput out(&sink);
  std::unique_ptr<LineWrapFilter> layer(b.new_layer(&out));
  EXPECT_NE(layer, nullptr) << "the layer bit, not the content, decides";
}

TEST(KavcmRecord, StoresFitsAndMakesCoders) {
  BlockRecord text(kavcoder::kSuper, 8, kavcoder::kText);
  EXPECT_TRUE(text.valid);
  // One byte below the 4 MiB limit (0x400000); the block of exactly that size below stays super.
  text.fit_to_block(0x3FFFFF);
  EXPECT_EQ(text.model_set, kavcoder::kMax) << "a super block below 4 MiB is a max block";
  BlockRecord big(kavcoder::kSuper, 8, kavcoder::kBinary);
  big.fit_to_block(0x400000);
  EXPECT_EQ(big.model_set, kavcoder::kSuper);
  std::vector<u8> bytes;
  kavflow::VectorOutput out(&bytes);
  // Storing comes after fitting, so the set byte is 15 for max and not 16 for super. The level, 8,
  // is unchanged.
  text.store(&out);
  EXPECT_EQ(bytes, (std::vector<u8>{8, 15, 1, 0x40, 0, 0xA0, 0xC2, 0x1E}));
  std::unique_ptr<kavcoder::Coder> coder(text.new_coder());
  EXPECT_NE(coder, nullptr);
  std::unique_ptr<kavcoder::Coder> super(big.new_coder());
  EXPECT_NE(dynamic_cast<Driver<SuperBinary>*>(super.get()), nullptr);
  // A binary record built from its parameters has no layer bit, so there is no layer to make. A
  // record read from bytes can have that bit with binary content, as the previous test shows.
  std::unique_ptr<LineWrapFilter> no_layer(BlockRecord(kavcoder::kBal, 1, kavcoder::kBinary).new_layer(&out));
  EXPECT_EQ(no_layer, nullptr);
  EXPECT_FALSE(BlockRecord(kavcoder::kBal, 15, kavcoder::kText).valid);
}

// Empty input: one zero word; n = 0 decodes to nothing.
TEST(KavcmDriver, EmptyBlock) {
  std::vector<u8> words;
  kavflow::VectorOutput out(&words);
  kavflow::MemoryInput empty(nullptr, 0);
  std::unique_ptr<kavcoder::Coder> coder(BlockRecord(kavcoder::kBal, 0, kavcoder::kBinary).new_coder());
  coder->encode(&empty, &out);
  EXPECT_EQ(words, std::vector<u8>(4, 0));
  std::vector<u8> back;
  kavflow::VectorOutput back_out(&back);
  kavflow::MemoryInput in(words.data(), words.size());
  // The coder that did the encoding also decodes. The length comes from the caller, not from the
  // words.
  coder->decode(&in, &back_out, 0);
  EXPECT_TRUE(back.empty());
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavdrive
