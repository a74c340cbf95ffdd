#include <gtest/gtest.h>

#include <random>
#include <string>

#include "coders/mathcodec/table_discovery/column_dependencies.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "tests/mathcodec/stream_builder.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mc::m2::dtx::bucket_cands;
using mc::m2::dtx::CandGen;
using mc::m2::dtx::FDSlot;
using mc::m2::dtx::fd_est;
using mc::m2::dtx::num_cands;
using mc::tv::Key;
using mc::tv::TStage;

// A column of its own rows `rows` of the table, with value identities
// `vals` and `nvals` distinct values; as a predictor, `keys` per table row.
FDSlot Col(mcvec<u64> vals, u64 nvals, mcvec<u32> rows = {}, mcvec<u64> keys = {}) {
  FDSlot s;
  if (rows.empty()) {
    for (u32 i = 0; i < vals.size(); ++i) rows.push_back(i);
  }
  s.vals = std::move(vals);
  s.nvals = nvals;
  s.rows = std::move(rows);
  s.keys = std::move(keys);
  return s;
}

FDSlot Keys(mcvec<u64> keys) { return Col({}, 0, {}, std::move(keys)); }

class MathcodecTabPlan : public ::testing::Test {
 protected:
  void TearDown() override { mc::ResetState(); }
};

TEST_F(MathcodecTabPlan, DependencyEstimates) {
  // With nvals 3 each joint combination costs log2(4) + 1 = 3 bits.
  const FDSlot a = Col({0, 0, 1, 1, 2, 2, 2, 2}, 3);
  const FDSlot same = Keys({0, 0, 1, 1, 2, 2, 2, 2});
  const FDSlot flat = Keys(mcvec<u64>(8, 5));
  const FDSlot sum = Col({0, 1, 1, 2}, 3);  // b + c
  const FDSlot b = Keys({0, 0, 1, 1});
  const FDSlot c = Keys({0, 1, 0, 1});
  // Rows 2 and 3 of a table whose predictor differs there but not in rows 0, 1.
  const FDSlot part = Col({0, 1}, 3, {2, 3});
  const FDSlot rowkeys = Keys({9, 9, 7, 8});
  struct Case {
    const char* name;
    const FDSlot* a;
    const FDSlot* b;
    const FDSlot* c;
    double bits;
  };
  const Case cases[] = {
      {"a function of its predictor: the dictionary term only", &a, &same, nullptr, 3 * 3},
      // 8 x 1.5 bits of entropy more.
      {"independent of its predictor", &a, &flat, nullptr, 12 + 3 * 3},
      {"half known from one predictor", &sum, &b, nullptr, 4 + 4 * 3},
      {"known from two predictors", &sum, &b, &c, 4 * 3},
      {"predictor keys by table row", &part, &rowkeys, nullptr, 2 * 3},
      {"no rows", &flat, &a, nullptr, 0},
  };
  // Twice, with a larger table in between: generations and sizes never leak.
  FDSlot big;
  std::mt19937_64 rng(7);
  for (u32 i = 0; i < 5000; ++i) {
    big.vals.push_back(rng() % 64);
    big.rows.push_back(i);
    big.keys.push_back(rng() % 64);
  }
  big.nvals = 64;
  for (int round = 0; round < 2; ++round) {
    for (const Case& k : cases) EXPECT_EQ(fd_est(*k.a, k.b, k.c), k.bits) << k.name << " " << round;
    const double independent = fd_est(big, &big, nullptr);
    EXPECT_GT(independent, 5000.0 * 5.5);  // about 6 bits a row, no saving
    mc::ResetState();
  }
  // A row past the predictor's keys.
  const FDSlot two = Keys({1, 2});
  EXPECT_EQ(Message([&] { fd_est(part, &b, &two); }), "index out of range");
}

TEST_F(MathcodecTabPlan, BucketOffersOnlyForTheFullColumn) {
  const mcvec<i64> col = {3, -1, 400, 2};
  struct Case {
    u64 n;
    mcvec<i64> input;
    bool offered;
  };
  const Case cases[] = {{4, col, true}, {5, col, false}, {3, col, false}, {0, {}, false}};
  for (const Case& c : cases) {
    mcvec<TStage> out = {TStage{}};
    bucket_cands(c.n)(c.input, out);
    ASSERT_EQ(out.size(), c.offered ? 2u : 1u) << c.n;
    if (c.offered) {
      EXPECT_EQ(out[1], mc::m2::dtx::mk_bucket(col, 4));
    }
  }
}

TEST_F(MathcodecTabPlan, NumericCandidatesOnTheFirstTwoCalls) {
  Key k1;
  k1.a = 3;
  k1.b = 1;
  Key k2;
  k2.kind = 8;
  k2.a = 4;
  k2.b = 0;
  k2.c = 3;
  TStage lin;
  lin.type = 25;
  const CandGen linpred = [&lin](const mcvec<i64>&, mcvec<TStage>& out) { out.push_back(lin); };
  int calls = 0;
  const CandGen gen = num_cands(3, {k1, k2}, linpred, calls);
  const mcvec<i64> full = {1, 2, 3};
  const mcvec<i64> shorter = {1, 2};
  const auto types = [&](const mcvec<i64>& in) {
    mcvec<TStage> out;
    gen(in, out);
    std::string s;
    for (const TStage& t : out) {
      s += std::to_string(t.type);
      for (const Key& k : t.keys) s += k == k1 ? "k1" : k == k2 ? "k2" : "k?";
      s += " ";
    }
    return s;
  };
  EXPECT_EQ(types(full), "16 4k1 4k2 25 ");
  EXPECT_EQ(types(shorter), "4k1 4k2 25 ");
  EXPECT_EQ(types(full), "16 ");
  EXPECT_EQ(types(shorter), "");
  // The driver starts the next search.
  calls = 0;
  EXPECT_EQ(types(full), "16 4k1 4k2 25 ");
  // No linear-prediction generator, no keys.
  int calls2 = 0;
  mcvec<TStage> out;
  num_cands(3, {}, nullptr, calls2)(full, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, 16);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
