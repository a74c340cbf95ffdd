/*
 * Tests the planning of fixed-width records on generated data, from the whole plan down to the
 * cost of a single column. Plan() hands the same buffer to record_plan for both of its data
 * arguments, along with the record width. The tests then read the head, where the first record
 * starts, and the slots with their offsets, widths and stages. The last test calls chain_cost and
 * choose_field directly, without a record plan.
 */
#include "coders/mathcodec/discovery/record_layouts.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "tests/mathcodec/binary_samples.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace m2 = mc::m2;
using m2::Stage;
using mc::mcvec;
using mc::u32;
using mc::u64;
using mc::u8;

bool Plan(const std::vector<u8>& data, u64 w, m2::RecPlan& plan) {
  return m2::record_plan(data.data(), data.size(), data.data(), data.size(), w, plan);
}

TEST(McRecPlan, NeedsSixtyFiveRecords) {
  const std::vector<u8> data = SensorRecords(65);
  m2::RecPlan plan;
  EXPECT_TRUE(Plan(data, 16, plan));
  EXPECT_EQ(plan.width, 16u);
  EXPECT_LT(plan.cost, 1e299);
  // Dropping 16 bytes leaves 64 records, one too few. The refused plan must keep its cost of 1e300
  // and its empty slots.
  const std::vector<u8> short_data(data.begin(), data.end() - 16);
  m2::RecPlan none;
  EXPECT_FALSE(Plan(short_data, 16, none));
  EXPECT_EQ(none.cost, 1e300);
  EXPECT_TRUE(none.slots.empty());
}

TEST(McRecPlan, FindsTheFields) {
  const std::vector<u8> data = SensorRecords(600);
  m2::RecPlan plan;
  ASSERT_TRUE(Plan(data, 16, plan));
  EXPECT_EQ(plan.head, 0u);
  // The counter is a 4-byte field coded by its differences.
  ASSERT_FALSE(plan.slots.empty());
  const m2::Slot& id = plan.slots.front();
  EXPECT_EQ(id.offset, 0u);
  EXPECT_EQ(id.width, 4);
  EXPECT_EQ(id.big_endian, 0);
  ASSERT_FALSE(id.stages.empty());
  EXPECT_EQ(id.stages.back().type, Stage::kDelta);
  // The quarters become a float grid field.
  bool grid = false;
  for (const m2::Slot& s : plan.slots) {
    if (s.offset == 8 && s.width == 8 && s.type == 2) {
      ASSERT_FALSE(s.stages.empty());
      // The step is held as a bit pattern, so it is cast back to a double before the comparison.
      // 0.25 is exact in binary, which makes a plain == enough.
      grid = s.stages.front().type == Stage::kGrid &&
             std::bit_cast<double>(s.stages.front().step) == 0.25;
    }
  }
  EXPECT_TRUE(grid);
  for (u64 i = 1; i < plan.slots.size(); ++i) {
    // Slots come in rising order and may not overlap, but a gap between two of them is allowed.
    EXPECT_GE(plan.slots[i].offset, plan.slots[i - 1].offset + plan.slots[i - 1].width);
  }
}

// A 4-byte counter three bytes into 6-byte records: the plan starts the
// records where the counter is aligned.
TEST(McRecPlan, MisalignedFieldMovesTheHead) {
  std::vector<u8> data = {0x55, 0x66, 0x77};
  u32 x = 9;
  for (u32 k = 0; k < 800; ++k) {
    const u32 id = 70000 + 3 * k;
    data.insert(data.end(), reinterpret_cast<const u8*>(&id), reinterpret_cast<const u8*>(&id) + 4);
    x = x * 1103515245 + 12345;
    data.push_back(static_cast<u8>(x >> 24));
    data.push_back(static_cast<u8>(x >> 16));
  }
  m2::RecPlan plan;
  ASSERT_TRUE(Plan(data, 6, plan));
  EXPECT_EQ(plan.head, 3u);
  ASSERT_FALSE(plan.slots.empty());
  EXPECT_EQ(plan.slots.front().offset, 0u);
  EXPECT_EQ(plan.slots.front().width, 4);
}

TEST(McRecPlan, ChainCosts) {
  mcvec<mc::i64> ramp;
  for (int i = 0; i < 256; ++i) ramp.push_back(1000 + 7 * i);
  // The ramp rises by 7 at each step, so its differences are constant and must cost less than the
  // values 1000 to 2785 themselves.
  const double plain = m2::chain_cost({}, ramp);
  Stage delta;
  delta.type = Stage::kDelta;
  const double diff = m2::chain_cost({delta}, ramp);
  EXPECT_LT(diff, plain);
  // An empty chain is the column's estimate; each stage adds its charge.
  Stage pool;
  pool.type = Stage::kPool;
  const mcvec<mc::i64> same(256, 5);
  EXPECT_GE(m2::chain_cost({pool}, same), m2::chain_cost({}, same) + 16);

  m2::FieldPlan fp;
  mcvec<double> doubles(ramp.begin(), ramp.end());
  ASSERT_TRUE(m2::choose_field(ramp, 4, false, doubles, fp));
  ASSERT_EQ(fp.stages.size(), 1u);
  EXPECT_EQ(fp.stages[0].type, Stage::kDelta);
  // Exact equality holds only if choose_field prices the chain it picks just as chain_cost does.
  EXPECT_EQ(fp.cost, diff);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
