// Float factor readers: a decimal float column that is a chain slot's
// column times a factor constant over long stretches of rows is coded as
// that product, the per-segment factors living in a float latent.
#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "coders/mathcodec/numerics/deterministic_math.h"
#include "coders/mathcodec/slots/numeric_plan.h"
#include "coders/mathcodec/stream/cost_estimates.h"

namespace mc::m2::dtx {

namespace {

// Fewest rows with both values positive a reference needs, as a share.
constexpr double kMinPositive = 0.95;
// The steps of the log ratio (median) and of the ratio between segments,
// in units of the reader's float precision.
constexpr double kScoreUlps = 4;
constexpr double kBreakFactor = 8;
// Segments of this many rows or more sample about kSegSamples of them.
constexpr i64 kDenseSegment = 320;
constexpr i64 kSegSamples = 160;
// Factor candidates m (1 + v 2^-26), v = -kFactorSteps .. kFactorSteps,
// keep the top 44 bits: what a latent code holds.
constexpr int kFactorSteps = 12;
constexpr int kCodeShift = 20;

// A float column's value in row r read at width w (32: the low half).
double value_at(const mcvec<i64>& col, u64 r, int w) {
  const i64 bits = col[r];
  if (w == 32) return std::bit_cast<float>(static_cast<u32>(bits));
  return std::bit_cast<double>(bits);
}

mcvec<double> values_of(const mcvec<i64>& col, u64 rows, int w) {
  mcvec<double> out(rows);
  for (u64 r = 0; r < rows; ++r) out[r] = value_at(col, r, w);
  return out;
}

double ln(double x) { return dmath::log2(x) * dmath::kLn2; }

// Median step of ln(X / Y) between rows; negative when Y is positive
// together with X in too few rows to qualify as a reference.
double ref_score(const mcvec<double>& x, const mcvec<double>& y) {
  const u64 rows = x.size();
  mcvec<double> l(rows);
  u64 both = 0;
  for (u64 r = 0; r < rows; ++r) {
    if (x[r] > 0 && y[r] > 0) {
      ++both;
      l[r] = ln(x[r] / y[r]);
    }
  }
  if (static_cast<double>(both) < kMinPositive * static_cast<double>(rows)) return -1;
  mcvec<double> steps;
  for (u64 r = 1; r < rows; ++r) steps.push_back(std::fabs(l[r] - l[r - 1]));
  return median_of(std::move(steps));
}

// Distance of two stored float patterns, as bits of a difference coder.
double bits_apart(i64 a, i64 b) {
  const u64 d = a >= b ? static_cast<u64>(a) - static_cast<u64>(b) : static_cast<u64>(b) - static_cast<u64>(a);
  return dmath::log2(1 + static_cast<double>(d));
}

// The stored bits of c x y at width w, as the decoder's product makes them.
i64 product_bits(double c, double y, int w) {
  const double p = c * y;
  if (w == 32) return std::bit_cast<i32>(static_cast<float>(p));
  return std::bit_cast<i64>(p);
}

double cleared(double v) { return std::bit_cast<double>(std::bit_cast<i64>(v) >> kCodeShift << kCodeShift); }

struct Factor {
  double value = 0;
  i64 code = 0;
};

// The factor of rows [a, b): near the median ratio, the candidate whose
// products on the sampled rows come closest to X's stored bits.
Factor segment_factor(const mcvec<i64>& xbits, const mcvec<double>& y, const mcvec<double>& ratio, i64 a, i64 b,
                      int w) {
  const double m = median_of(mcvec<double>(ratio.begin() + a, ratio.begin() + b));
  const i64 step = b - a < kDenseSegment ? 1 : (b - a) / kSegSamples;
  Factor best;
  double best_cost = 0;
  for (int v = -kFactorSteps; v <= kFactorSteps; ++v) {
    const double raw = m * (1 + v * 0x1p-26);
    const double c = cleared(raw);
    double cost = 0;
    for (i64 r = a; r < b; r += step) {
      const auto row = static_cast<u64>(r);
      cost += bits_apart(xbits[row], product_bits(c, y[row], w));
    }
    if (v == -kFactorSteps || cost < best_cost) {
      best = {c, std::bit_cast<i64>(raw) >> kCodeShift};
      best_cost = cost;
    }
  }
  return best;
}

// Reader of X against reference y (at decimals dy): the segments where the
// ratio X / Y stays within the print tolerance and their factors.
LatP reader_latent(const mcvec<i64>& xbits, const mcvec<double>& x, const mcvec<double>& y, int dy, int w,
                   double ulp) {
  const u64 rows = x.size();
  mcvec<double> ratio(rows);
  for (u64 r = 0; r < rows; ++r) ratio[r] = y[r] > 0 ? x[r] / y[r] : x[r];
  double h = 0.5;
  for (int i = 0; i < dy; ++i) h /= 10;
  LatP lat;
  lat.fl = true;
  lat.starts.push_back(0);
  for (u64 r = 1; r < rows; ++r) {
    const double slack = h * (1 / std::max(y[r], 1e-300) + 1 / std::max(y[r - 1], 1e-300));
    if (std::fabs(ratio[r] - ratio[r - 1]) > kBreakFactor * (kScoreUlps * ulp + slack)) {
      lat.starts.push_back(static_cast<i64>(r));
    }
  }
  lat.fvals.resize(rows);
  for (u64 i = 0; i < lat.starts.size(); ++i) {
    const i64 a = lat.starts[i];
    const i64 b = i + 1 < lat.starts.size() ? lat.starts[i + 1] : static_cast<i64>(rows);
    const Factor f = segment_factor(xbits, y, ratio, a, b, w);
    lat.codes.push_back(f.code);
    for (i64 r = a; r < b; ++r) lat.fvals[static_cast<u64>(r)] = f.value;
  }
  return lat;
}

// Makes the reader of X when some chain slot qualifies as its reference.
void make_reader(NumState& st, int X) {
  const Fl& fx = st.facts.at(X);
  const int w = fx.bits;
  const double ulp = w == 32 ? 0x1p-24 : 0x1p-53;
  const mcvec<i64>& xbits = st.col(X);
  const mcvec<double> x = values_of(xbits, st.rows, w);
  int ref = -1;
  double best = 0;
  mcvec<double> y;
  for (const int Y : st.chain_slots) {
    mcvec<double> v = values_of(st.col(Y), st.rows, w);
    const double score = ref_score(x, v);
    if (score < 0 || (ref >= 0 && !(score < best))) continue;
    ref = Y;
    best = score;
    y = std::move(v);
  }
  if (ref < 0 || !(best <= kScoreUlps * ulp)) return;
  const auto fy = st.facts.find(ref);
  const int dy = fy == st.facts.end() ? 0 : fy->second.dec;
  LatP lat = reader_latent(xbits, x, y, dy, w, ulp);
  lat.id = 3 + static_cast<i32>(st.reader_order.size());
  lat.name = "M" + std::to_string(X);
  tv::TStage stage;
  stage.type = 15;
  stage.byte1 = w;
  stage.keys = {{0, st.cls, ref}, {4, st.cls, lat.id}};
  mcvec<mcvec<i64>>& store = st.model().lat_d[static_cast<u64>(st.cls)];
  const auto id = static_cast<u64>(lat.id);
  if (store.size() <= id) store.resize(id + 1);
  store[id].clear();
  for (const double f : lat.fvals) store[id].push_back(std::bit_cast<i64>(f));
  st.readers[X] = {std::move(lat), std::move(stage)};
  st.reader_order.push_back(X);
}

// Bits of a reader's latent streams: its segment lengths and codes.
double side_cost(const LatP& lat, u64 rows) {
  mcvec<i64> lengths;
  for (u64 i = 0; i < lat.starts.size(); ++i) {
    const i64 end = i + 1 < lat.starts.size() ? lat.starts[i + 1] : static_cast<i64>(rows);
    lengths.push_back(end - lat.starts[i]);
  }
  return scost(lengths) + scost(lat.codes);
}

}  // namespace

void make_readers(NumState& st) {
  if (st.chain_slots.empty()) return;
  for (const int X : st.dec_floats) {
    if (std::find(st.chain_slots.begin(), st.chain_slots.end(), X) == st.chain_slots.end()) make_reader(st, X);
  }
}

void accept_readers(NumState& st) {
  for (const int X : st.reader_order) {
    const Scaled& rd = st.readers.at(X);
    const Pipe with = st.search(st.col(X), {rd.stage});
    const Pipe generic = st.search(st.col(X), {});
    if (generic.cost > with.cost + side_cost(rd.lat, st.rows)) {
      st.out.pipes[X] = with.stages;
      st.out.lats.push_back(rd.lat);
    }
  }
}

}  // namespace mc::m2::dtx
