#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "coders/mathcodec/model/decode_order.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/search/pipeline_search.h"
#include "coders/mathcodec/search/token_modes.h"
#include "coders/mathcodec/slots/pipeline_pick.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mc::i64;
using mc::mcvec;
using mc::u64;
using mc::m2::dtx::NumPlan;
using mc::m2::dtx::ParKey;
using mc::m2::dtx::PtrSlot;
using mc::tv::Cls;
using mc::tv::Key;
using mc::tv::Part;
using mc::tv::Slot;
using mc::tv::TStage;

// A class of the given slot format types behind a leading literal.
Cls ClassOf(std::initializer_list<int> types, bool named = true) {
  Cls c;
  c.named = named;
  c.parts.push_back(Part{});
  c.parts[0].text = "x";
  int s = 0;
  for (const int t : types) {
    Part p;
    p.lit = false;
    p.slot.fmt.type = t;
    c.parts.push_back(p);
    c.slot_parts.push_back(++s);
  }
  c.nslots = s;
  return c;
}

Slot& SlotOf(mc::m2::dtx::TD& td, int c, int s) {
  Cls& cls = td.sand->frame.classes[static_cast<u64>(c)];
  return cls.parts[static_cast<u64>(cls.slot_parts[static_cast<u64>(s)])].slot;
}

TStage Reads(int slot) {
  TStage st;
  st.type = 4;
  Key k;
  k.a = 0;
  k.b = slot;
  st.keys = {k};
  return st;
}

bool AnyReference(mc::m2::dtx::TD& td) {
  for (const Cls& c : td.sand->frame.classes) {
    for (const Part& p : c.parts) {
      for (const TStage& st : p.slot.stages) {
        if (st.type == 4 || st.type == 6 || st.type == 7) return true;
      }
    }
  }
  return false;
}

class MathcodecPick : public ::testing::Test {
 protected:
  void SetUp() override { td.sand = std::make_unique<mc::m2::dtx::Sand>(); }
  void TearDown() override { mc::ResetState(); }

  // Class 0: an amount, a total close to it, a token and an empty numeric
  // slot; class 1: the misc class with a slot whose stages must stay.
  void Ledger() {
    td.sand->frame.classes = {ClassOf({0, 0, 2, 0}), ClassOf({0}, false)};
    td.sand->frame.ncls = 2;
    std::mt19937_64 rng(9);
    mcvec<i64> amount;
    mcvec<i64> total;
    mcvec<std::string> words;
    for (int i = 0; i < 400; ++i) {
      amount.push_back(static_cast<i64>(rng() % 1000000));
      total.push_back(amount.back() + static_cast<i64>(rng() % 3));
      words.push_back(i % 3 == 0 ? "GET" : "POST");
    }
    td.sand->ref(0, 0, amount);
    td.sand->ref(0, 1, total);
    td.sand->ref(0, 3, {});
    td.cls_data.resize(2);
    td.cls_data[0].text_cols = {{}, {}, words, {}};
    SlotOf(td, 1, 0).stages = {TStage{}};
  }

  mc::m2::dtx::TD td;
  const std::map<int, mcvec<PtrSlot>> no_ptrs{};
  const mcvec<ParKey> no_par{};
  const std::map<int, NumPlan> no_plans{};
};

TEST_F(MathcodecPick, NoClassesOnlyEmptiesTheKeyCache) {
  td.sand->fwd.model.cache[{2, 0, 0, 0, 0}] = {1, 2};
  EXPECT_TRUE(mc::m2::dtx::pick_pipelines(td, true, no_ptrs, no_par, no_plans));
  EXPECT_TRUE(td.sand->fwd.model.cache.empty());
}

TEST_F(MathcodecPick, WithReferencesATotalReadsItsAmount) {
  Ledger();
  SlotOf(td, 0, 3).stages = {TStage{}};
  ASSERT_TRUE(mc::m2::dtx::pick_pipelines(td, true, no_ptrs, no_par, no_plans));
  const mcvec<TStage>& total = SlotOf(td, 0, 1).stages;
  ASSERT_FALSE(total.empty());
  EXPECT_EQ(total[0], Reads(0));
  // The token slot gets its mode and no stages; the empty slot no stages;
  // the misc class is not visited.
  EXPECT_EQ(SlotOf(td, 0, 2).tok_mode, mc::m2::choose_token_mode(td.cls_data[0].text_cols[2], 0));
  EXPECT_TRUE(SlotOf(td, 0, 2).stages.empty());
  EXPECT_TRUE(SlotOf(td, 0, 3).stages.empty());
  EXPECT_EQ(SlotOf(td, 1, 0).stages, (mcvec<TStage>{TStage{}}));
  // The residual and published columns of every numeric slot are left.
  mc::tv::Decoder& model = td.sand->fwd.model;
  mcvec<i64> res;
  mc::m2::dtx::pipe_cost(*td.sand, total, model.values[0][1], &res);
  EXPECT_EQ(model.raw[0][1], res);
  EXPECT_EQ(model.inter[0][1], model.values[0][1]);
  EXPECT_TRUE(model.raw[0][2].empty());
}

TEST_F(MathcodecPick, WithoutReferencesNoKeyedStage) {
  Ledger();
  const mcvec<ParKey> par = {{0, 0, 0, 1}};
  ASSERT_TRUE(mc::m2::dtx::pick_pipelines(td, true, no_ptrs, no_par, no_plans));
  ASSERT_TRUE(AnyReference(td));
  ASSERT_TRUE(mc::m2::dtx::pick_pipelines(td, false, no_ptrs, par, no_plans));
  EXPECT_FALSE(AnyReference(td));
  // A numeric plan's own references stay.
  std::map<int, NumPlan> plans;
  plans[0].pipes[1] = {Reads(0)};
  ASSERT_TRUE(mc::m2::dtx::pick_pipelines(td, false, no_ptrs, par, plans));
  EXPECT_EQ(SlotOf(td, 0, 1).stages, (mcvec<TStage>{Reads(0)}));
}

TEST_F(MathcodecPick, ConstantColumnsAreNoPredictors) {
  Ledger();
  td.sand->ref(0, 0, mcvec<i64>(400, 7));
  ASSERT_TRUE(mc::m2::dtx::pick_pipelines(td, true, no_ptrs, no_par, no_plans));
  for (const TStage& st : SlotOf(td, 0, 1).stages) EXPECT_NE(st.type, 4);
}

TEST_F(MathcodecPick, PointerSlotsStartWithMinusOne) {
  Ledger();
  std::map<int, mcvec<PtrSlot>> ptrs;
  ptrs[0] = {{0, 1}};
  ASSERT_TRUE(mc::m2::dtx::pick_pipelines(td, false, ptrs, no_par, no_plans));
  const mcvec<TStage>& st = SlotOf(td, 0, 0).stages;
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st[0].type, 5);
}

TEST_F(MathcodecPick, PlannedReadersOfASlotAreNoPredictors) {
  // Slot 1 equals slot 0, which the plan codes from slot 1: slot 1 must
  // not take slot 0 as its predictor (that would be a cycle).
  Ledger();
  td.sand->ref(0, 0, td.sand->fwd.model.values[0][1]);
  std::map<int, NumPlan> plans;
  plans[0].pipes[0] = {Reads(1)};
  ASSERT_TRUE(mc::m2::dtx::pick_pipelines(td, true, no_ptrs, no_par, plans));
  for (const TStage& st : SlotOf(td, 0, 1).stages) EXPECT_NE(st, Reads(0));
  mcvec<int> order;
  EXPECT_TRUE(mc::m2::dtx::slot_order(td.sand->frame, 0, order));
  // Without the plan slot 1 does read slot 0.
  ASSERT_TRUE(mc::m2::dtx::pick_pipelines(td, true, no_ptrs, no_par, no_plans));
  EXPECT_EQ(SlotOf(td, 0, 1).stages[0], Reads(0));
}

TEST_F(MathcodecPick, PlannedSlotsTakeNoContextFromTheirReaders) {
  // The plan codes slot 1 from slot 4, so slot 3 is searched before slot 1
  // and takes slot 1 as its predictor, leaving the noise e as its
  // residual. Slot 1's residual is large exactly where e is 1: the best
  // context for it would be slot 3's residual, which would close a cycle.
  td.sand->frame.classes = {ClassOf({0, 0, 0, 0, 0}), ClassOf({0}, false)};
  td.sand->frame.ncls = 2;
  td.cls_data.resize(2);
  td.cls_data[0].text_cols.resize(5);
  std::mt19937_64 rng(5);
  mcvec<i64> cols[5];
  for (int i = 0; i < 400; ++i) {
    const i64 e = static_cast<i64>(rng() % 2);
    cols[0].push_back(static_cast<i64>(rng() % 1000000));
    cols[2].push_back(static_cast<i64>(rng() % 1000000));
    cols[4].push_back(static_cast<i64>(rng() % 1000000));
    cols[1].push_back(cols[4].back() + (e != 0 ? 500000 : 0) + static_cast<i64>(rng() % 7));
    cols[3].push_back(cols[1].back() + e);
  }
  for (int s = 0; s < 5; ++s) td.sand->ref(0, s, cols[s]);
  std::map<int, NumPlan> plans;
  plans[0].pipes[1] = {Reads(4)};
  ASSERT_TRUE(mc::m2::dtx::pick_pipelines(td, true, no_ptrs, no_par, plans));
  EXPECT_EQ(SlotOf(td, 0, 3).stages.front(), Reads(1));
  for (const TStage& st : SlotOf(td, 0, 1).stages) {
    for (const Key& k : st.keys) EXPECT_FALSE(k.b == 3 && k.kind <= 3) << "stage " << st.type << " key kind " << k.kind;
  }
  mcvec<int> order;
  EXPECT_TRUE(mc::m2::dtx::slot_order(td.sand->frame, 0, order));
}

TEST_F(MathcodecPick, SearchedSlotsTakeNoContextFromTheirReaders) {
  // The plan codes slot 1 from slot 4, so slot 2 is searched before slot 4
  // and takes slot 1 as its predictor, leaving the noise e as its residual.
  // Slot 4 is large exactly where e is 1: slot 2's residual would be its
  // best context, and it would close the cycle 4, 2, 1, 4.
  td.sand->frame.classes = {ClassOf({0, 0, 0, 0, 0}), ClassOf({0}, false)};
  td.sand->frame.ncls = 2;
  td.cls_data.resize(2);
  td.cls_data[0].text_cols.resize(5);
  std::mt19937_64 rng(9);
  mcvec<i64> cols[5];
  for (int i = 0; i < 400; ++i) {
    const i64 e = static_cast<i64>(rng() % 2);
    cols[0].push_back(static_cast<i64>(rng() % 1000000));
    cols[3].push_back(static_cast<i64>(rng() % 1000000));
    cols[4].push_back(static_cast<i64>(rng() % 1000) + (e != 0 ? 500000 : 0));
    cols[1].push_back(cols[4].back() + static_cast<i64>(rng() % 7));
    cols[2].push_back(cols[1].back() + e);
  }
  for (int s = 0; s < 5; ++s) td.sand->ref(0, s, cols[s]);
  std::map<int, NumPlan> plans;
  plans[0].pipes[1] = {Reads(4)};
  ASSERT_TRUE(mc::m2::dtx::pick_pipelines(td, true, no_ptrs, no_par, plans));
  EXPECT_EQ(SlotOf(td, 0, 2).stages.front(), Reads(1));
  for (const TStage& st : SlotOf(td, 0, 4).stages) {
    for (const Key& k : st.keys) EXPECT_FALSE(k.b == 2 && k.kind <= 3) << "stage " << st.type << " key kind " << k.kind;
  }
  mcvec<int> order;
  EXPECT_TRUE(mc::m2::dtx::slot_order(td.sand->frame, 0, order));
}

TEST_F(MathcodecPick, PlanCycleFails) {
  Ledger();
  std::map<int, NumPlan> plans;
  plans[0].pipes[0] = {Reads(1)};
  plans[0].pipes[1] = {Reads(0)};
  EXPECT_FALSE(mc::m2::dtx::pick_pipelines(td, true, no_ptrs, no_par, plans));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
