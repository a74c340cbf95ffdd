// Linear-prediction candidates for the pipeline search.
#include "coders/mathcodec/search/linear_prediction.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace mc::m2::dtx {

namespace {

// Largest factor denominator, partial quotient count and quotient size.
constexpr i64 kMaxDen = 64;
constexpr int kMaxQuotients = 32;
constexpr double kMaxQuotient = 1e12;
constexpr double kMaxSlope = 1e9;

// State of one generator: the usable key columns with their sums, the row count every column must
// match, and the most keys to rank.
struct LinKeys {
  mcvec<KeyFit> fits;
  u64 n = 0;
  u64 k = 0;
};

bool any_negative(const mcvec<i64>& x) {
  return std::any_of(x.begin(), x.end(), [](i64 v) { return v < 0; });
}

// The last convergent of m's continued fraction whose denominator is 1..64.
std::pair<i64, i64> rational_of(double m) {
  // h1/k1 is the latest convergent and h2/k2 the one before it. For m = 0.19 the loop passes 0/1,
  // 1/5, 3/16 and 4/21, and returns 4/21 because the next denominator is beyond 64.
  i64 h1 = 1;
  i64 h2 = 0;
  i64 k1 = 0;
  i64 k2 = 1;
  double x = m;
  for (int used = 0; used < kMaxQuotients;) {
    const double a = std::floor(x);
    if (std::fabs(a) > kMaxQuotient) break;
    const auto ai = static_cast<i64>(a);
    // k1 is 0 only at the first quotient, so the bound keeps ai small.
    const i64 k = ai * k1 + k2;
    if (k < 1 || k > kMaxDen) break;
    const i64 h = ai * h1 + h2;
    h2 = h1;
    h1 = h;
    k2 = k1;
    k1 = k;
    ++used;
    // Because a is a floor, r is in [0, 1) even for negative m, so the sign stays in the
    // numerator: -0.5 gives -1/1, then -1/2.
    const double r = x - a;
    // A remainder this small means the fraction has met m; going on would divide by almost nothing
    // or by zero.
    if (r < 1e-9) break;
    x = 1 / r;
  }
  return {h1, k1};
}

// The factor of a slope; 0/0 when it has none.
std::pair<i64, i64> factor_of(double m) {
  // Must come first: NaN and infinity cannot go through the floor and integer cast in rational_of.
  if (!std::isfinite(m) || std::fabs(m) > kMaxSlope) return {0, 0};
  const auto [num, den] = rational_of(m);
  // Slopes near 0 or 1 end here too: 0.01 stops at 0/1 and 1.001 at 1/1, since their next
  // denominators exceed 64.
  if (num == 0 || den == 0 || num == den) return {0, 0};
  return {num, den};
}

}  // namespace

KeyFit key_fit(const tv::Key& key, const mcvec<i64>& col, u64 n) {
  KeyFit f;
  f.key = key;
  f.col = col;
  for (const i64 v : col) {
    const auto x = static_cast<double>(v);
    f.sum += x;
    f.sumsq += x * x;
  }
  f.neg = any_negative(col);
  // For 1, 2, 3 the sums are 6 and 14, so sxx = 14 - 36/3 = 2. The size test also protects
  // correlated_keys, which reads n rows of each column whose sxx is positive.
  if (col.size() == n && n > 0) {
    const auto dn = static_cast<double>(n);
    f.mean = f.sum / dn;
    f.sxx = f.sumsq - f.sum * f.sum / dn;
  }
  return f;
}

mcvec<KeyCorr> correlated_keys(const mcvec<KeyFit>& keys, const mcvec<i64>& y, u64 n, u64 max_keys) {
  mcvec<KeyCorr> out;
  if (y.size() != n || n == 0 || keys.empty()) return out;
  const auto dn = static_cast<double>(n);
  double sy = 0;
  for (const i64 v : y) sy += static_cast<double>(v);
  const double mean = sy / dn;
  double vy = 0;
  for (const i64 v : y) vy += (static_cast<double>(v) - mean) * (static_cast<double>(v) - mean);
  // A constant y has no correlation, and vy is a divisor below.
  if (!(vy > 0)) return out;
  const bool y_neg = any_negative(y);
  mcvec<double> sxy(keys.size(), 0);
  mcvec<std::pair<double, u64>> scored;
  for (u64 i = 0; i < keys.size(); ++i) {
    const KeyFit& f = keys.data()[i];
    if (!(f.sxx > 0)) continue;
    double s = 0;
    for (u64 r = 0; r < n; ++r) s += static_cast<double>(f.col.data()[r]) * static_cast<double>(y.data()[r]);
    sxy.data()[i] = s;
    // The score is minus the absolute correlation, so an ascending sort puts the strongest first
    // and equal scores fall back to the lower index. Keys 1, 2, 3 against y = 2, 4, 6 give -(28 -
    // 24) / sqrt(2 x 8) = -1.
    scored.emplace_back(-std::fabs(s - f.sum * sy / dn) / std::sqrt(f.sxx * vy), i);
  }
  std::sort(scored.begin(), scored.end());
  for (u64 j = 0; j < scored.size() && j < max_keys; ++j) {
    const u64 i = scored.data()[j].second;
    const KeyFit& f = keys.data()[i];
    double m = 0;
    if (!y_neg && !f.neg && f.sum > 0) {
      m = sy / f.sum;
    } else if (f.sumsq > 0) {
      m = sxy.data()[i] / f.sumsq;
    }
    const auto [num, den] = factor_of(m);
    // A key without a factor is still listed as 0/0 and uses up one of the max_keys places.
    out.push_back({i, num, den});
  }
  return out;
}

CandGen linpred_extra(Sand& sand, const mcvec<tv::Key>& keys, u64 n, u64 max_keys) {
  // Held by shared pointer so that copies of the returned function share one set of fits. The
  // function keeps no reference to the sandbox or to `keys`.
  auto lk = std::make_shared<LinKeys>();
  lk->n = n;
  lk->k = max_keys;
  for (const tv::Key& key : keys) {
    const mcvec<i64>& col = sand.fwd.model.rI(key);
    if (col.size() == n) lk->fits.push_back(key_fit(key, col, n));
  }
  return [lk](const mcvec<i64>& y, mcvec<tv::TStage>& out) {
    for (const KeyCorr& kc : correlated_keys(lk->fits, y, lk->n, lk->k)) {
      if (kc.num == 0) continue;
      tv::TStage st;
      st.type = 25;
      st.a = kc.num;
      st.b = kc.den;
      st.keys = {lk->fits.data()[kc.index].key};
      out.push_back(std::move(st));
    }
  };
}

}  // namespace mc::m2::dtx
