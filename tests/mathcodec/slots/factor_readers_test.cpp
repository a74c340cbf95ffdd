#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "coders/mathcodec/slots/numeric_plan.h"
#include "tests/mathcodec/numplan_fixture.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mc::m2::dtx::Fl;
using mc::m2::dtx::NumPlan;
using mc::m2::dtx::NumState;
using mc::tv::Key;

constexpr u64 kRows = 600;

// A raw price column at two decimals: a random walk around 100.
mcvec<double> Prices(u64 seed) {
  std::mt19937_64 rng(seed);
  mcvec<double> out;
  i64 cents = 10000;
  for (u64 r = 0; r < kRows; ++r) {
    cents += static_cast<i64>(rng() % 201) - 100;
    if (cents < 100) cents = 100;
    out.push_back(static_cast<double>(cents) / 100);
  }
  return out;
}

// y times `first` up to row `cut`, then times `second`, as 64-bit float bits.
mcvec<i64> Scaled(const mcvec<double>& y, double first, double second, u64 cut) {
  mcvec<i64> out;
  for (u64 r = 0; r < y.size(); ++r) out.push_back(std::bit_cast<i64>(y[r] * (r < cut ? first : second)));
  return out;
}

mcvec<i64> Bits64(const mcvec<double>& v) {
  mcvec<i64> out;
  for (const double x : v) out.push_back(std::bit_cast<i64>(x));
  return out;
}

class McNumRead : public NumPlanFixture {
 protected:
  // Class 0 of 64-bit float slots with the given columns; `chain` are the
  // chain slots and every slot is a decimal float of `dec` decimals.
  void Floats(const mcvec<mcvec<i64>>& cols, const mcvec<int>& chain, int dec = 2) {
    Start(mcvec<mc::tv::Fmt>(cols.size(), Fmt(4, 0, 64)), cols);
    mc::tv::Decoder& m = td.sand->fwd.model;
    m.lat_i.resize(1);
    m.lat_d.resize(1);
    m.lat_i[0].assign(3, {});
    m.lat_d[0].assign(3, {});
    st = std::make_unique<NumState>(td, 0, plan);
    for (int s = 0; s < static_cast<int>(cols.size()); ++s) {
      st->facts[s] = Fl{64, dec, 0};
      st->dec_floats.push_back(s);
    }
    st->chain_slots = chain;
  }

  NumPlan plan;
  std::unique_ptr<NumState> st;
};

TEST_F(McNumRead, FactorChangeMakesTwoSegmentsAndIsAccepted) {
  const mcvec<double> y = Prices(1);
  Floats({Bits64(y), Scaled(y, 0.5, 0.25, 300)}, {0});
  mc::m2::dtx::make_readers(*st);

  ASSERT_EQ(st->reader_order, (mcvec<int>{1}));
  const mc::m2::dtx::Scaled& rd = st->readers.at(1);
  EXPECT_EQ(rd.lat.id, 3);
  EXPECT_TRUE(rd.lat.fl);
  EXPECT_EQ(rd.lat.name, "M1");
  EXPECT_TRUE(rd.lat.vals.empty());
  EXPECT_EQ(rd.lat.starts, (mcvec<i64>{0, 300}));
  ASSERT_EQ(rd.lat.fvals.size(), kRows);
  EXPECT_NEAR(rd.lat.fvals[0], 0.5, 1e-12);
  EXPECT_NEAR(rd.lat.fvals[299], 0.5, 1e-12);
  EXPECT_NEAR(rd.lat.fvals[300], 0.25, 1e-12);
  // Codes are the factor's top bits: what the latent's stream stores.
  EXPECT_EQ(rd.lat.codes, (mcvec<i64>{Bits(0.5) >> 20, Bits(0.25) >> 20}));
  EXPECT_EQ(rd.stage.type, 15);
  EXPECT_EQ(rd.stage.byte1, 64);
  EXPECT_EQ(rd.stage.keys, (mcvec<Key>{{0, 0, 0}, {4, 0, 3}}));
  // The decoder's second latent store holds the factors of every row.
  const mcvec<i64>& words = td.sand->fwd.model.lat_d[0][3];
  ASSERT_EQ(words.size(), kRows);
  EXPECT_EQ(words[0], Bits(rd.lat.fvals[0]));
  EXPECT_EQ(words[599], Bits(rd.lat.fvals[599]));

  mc::m2::dtx::accept_readers(*st);
  ASSERT_EQ(plan.lats.size(), 1u);
  EXPECT_EQ(plan.lats[0].name, "M1");
  ASSERT_EQ(plan.pipes.count(1), 1u);
  EXPECT_EQ(plan.pipes.at(1).front(), rd.stage);
  // The product reproduces every value: nothing is left to code.
  mcvec<i64> res;
  mc::m2::dtx::pipe_cost(*td.sand, {rd.stage}, st->col(1), &res);
  EXPECT_EQ(res, mcvec<i64>(kRows, 0));
}

TEST_F(McNumRead, ThirtyTwoBitReaderPredictsFromNarrowedProducts) {
  const mcvec<double> y = Prices(2);
  mcvec<i64> ybits;
  mcvec<i64> xbits;
  for (u64 r = 0; r < kRows; ++r) {
    const float yf = static_cast<float>(y[r]);
    ybits.push_back(Bits32(yf));
    xbits.push_back(Bits32(static_cast<float>(static_cast<double>(yf) * (r < 400 ? 0.125 : 0.375))));
  }
  Floats({ybits, xbits}, {0});
  st->facts[0].bits = 32;
  st->facts[1].bits = 32;
  mc::m2::dtx::make_readers(*st);
  ASSERT_EQ(st->reader_order, (mcvec<int>{1}));
  const mc::m2::dtx::Scaled& rd = st->readers.at(1);
  EXPECT_EQ(rd.stage.byte1, 32);
  EXPECT_EQ(rd.lat.starts, (mcvec<i64>{0, 400}));
  mcvec<i64> res;
  mc::m2::dtx::pipe_cost(*td.sand, {rd.stage}, st->col(1), &res);
  EXPECT_EQ(res, mcvec<i64>(kRows, 0));
}

TEST_F(McNumRead, NoReaderWithoutAQualifyingReference) {
  const mcvec<double> y = Prices(3);
  struct Case {
    const char* what;
    mcvec<i64> x;
    mcvec<int> chain;
  };
  // Every 16th row is not positive: 94 % of the rows have both values
  // positive, below the 95 % a reference needs.
  mcvec<i64> sparse = Scaled(y, 0.5, 0.5, kRows);
  for (u64 r = 0; r < kRows; r += 16) sparse[r] = Bits(0.0);
  // A ratio that wanders from row to row is no multiple.
  mcvec<i64> wandering;
  std::mt19937_64 rng(9);
  for (u64 r = 0; r < kRows; ++r) wandering.push_back(Bits(y[r] * (1 + static_cast<double>(rng() % 1000) / 1e4)));
  const Case cases[] = {
      {"94 % positive", sparse, {0}},
      {"wandering ratio", wandering, {0}},
      {"no chain slots", Scaled(y, 0.5, 0.25, 300), {}},
  };
  for (const Case& c : cases) {
    plan = {};
    Floats({Bits64(y), c.x}, c.chain);
    mc::m2::dtx::make_readers(*st);
    EXPECT_TRUE(st->readers.empty()) << c.what;
    EXPECT_EQ(td.sand->fwd.model.lat_d[0].size(), 3u) << c.what;
    mc::m2::dtx::accept_readers(*st);
    EXPECT_TRUE(plan.lats.empty()) << c.what;
    EXPECT_TRUE(plan.pipes.empty()) << c.what;
  }
}

TEST_F(McNumRead, ReferenceIsTheChainSlotWithTheSteadiestRatio) {
  const mcvec<double> a = Prices(4);
  const mcvec<double> b = Prices(5);
  Floats({Bits64(a), Bits64(b), Scaled(b, 2, 2, kRows)}, {0, 1});
  mc::m2::dtx::make_readers(*st);
  ASSERT_EQ(st->reader_order, (mcvec<int>{2}));
  EXPECT_EQ(st->readers.at(2).stage.keys[0], (Key{0, 0, 1}));
  EXPECT_EQ(st->readers.at(2).lat.starts, (mcvec<i64>{0}));
}

TEST_F(McNumRead, ARejectedReaderLeavesAGapInTheNumbers) {
  // Slot 3 reads the constant chain slot 1: its reader is made (number 4)
  // but a constant costs next to nothing without it.
  const mcvec<double> y = Prices(6);
  const mcvec<double> two(kRows, 2.0);
  Floats({Bits64(y), Bits64(two), Scaled(y, 0.5, 0.25, 300), Scaled(two, 0.5, 0.5, kRows), Scaled(y, 3, 3, kRows)},
         {0, 1});
  mc::m2::dtx::make_readers(*st);
  ASSERT_EQ(st->reader_order, (mcvec<int>{2, 3, 4}));
  EXPECT_EQ(st->readers.at(2).lat.id, 3);
  EXPECT_EQ(st->readers.at(3).lat.id, 4);
  EXPECT_EQ(st->readers.at(3).stage.keys[0], (Key{0, 0, 1}));
  EXPECT_EQ(st->readers.at(4).lat.id, 5);
  EXPECT_EQ(td.sand->fwd.model.lat_d[0].size(), 6u);

  mc::m2::dtx::accept_readers(*st);
  ASSERT_EQ(plan.lats.size(), 2u);
  EXPECT_EQ(plan.lats[0].name, "M2");
  EXPECT_EQ(plan.lats[0].id, 3);
  EXPECT_EQ(plan.lats[1].name, "M4");
  EXPECT_EQ(plan.lats[1].id, 5);
  EXPECT_EQ(plan.pipes.count(2), 1u);
  EXPECT_EQ(plan.pipes.count(3), 0u);
  EXPECT_EQ(plan.pipes.count(4), 1u);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
