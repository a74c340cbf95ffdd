/*
 * Fits small rational factors between one column and a set of key columns, and offers each fit as
 * a type-25 stage. linpred_extra collects the usable key columns into a LinKeys block and returns
 * a closure over it. Each call of the closure runs propose, which ranks the keys by correlation
 * with the given column, takes a slope for the best ones and turns it into a fraction through
 * rational_of.
 */
#include "coders/mathcodec/mathcodec_linpred.h"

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

// keys and cols run in parallel: entry i of one belongs to entry i of the other, and each column
// holds n values.
struct LinKeys {
  mcvec<tv::Key> keys;
  mcvec<mcvec<i64>> cols;
  u64 n = 0;
  u64 k = 0;
};

bool any_negative(const mcvec<i64>& x) {
  return std::any_of(x.begin(), x.end(), [](i64 v) { return v < 0; });
}

// The last convergent of m's continued fraction whose denominator is 1..64.
std::pair<i64, i64> rational_of(double m) {
  // h1/k1 is the newest convergent and h2/k2 the one before. For m = 0.2 the quotients 0 and 5
  // give 0/1, then 1/5.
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
    // Stopping before the update keeps the previous convergent. For 0.33 the next denominator
    // would be about 100, so the result stays 1/3.
    if (k < 1 || k > kMaxDen) break;
    const i64 h = ai * h1 + h2;
    h2 = h1;
    h1 = h;
    k2 = k1;
    k1 = k;
    ++used;
    const double r = x - a;
    if (r < 1e-9) break;
    x = 1 / r;
  }
  return {h1, k1};
}

void propose(const LinKeys& lk, const mcvec<i64>& y, mcvec<tv::TStage>& out) {
  const u64 n = lk.n;
  if (y.size() != n || n == 0 || lk.cols.empty()) return;
  const auto dn = static_cast<double>(n);
  double sy = 0;
  for (const i64 v : y) sy += static_cast<double>(v);
  const double mean = sy / dn;
  double vy = 0;
  for (const i64 v : y) vy += (static_cast<double>(v) - mean) * (static_cast<double>(v) - mean);
  // A constant column has no correlation to measure, and vy divides the score below.
  if (!(vy > 0)) return;
  const bool y_neg = any_negative(y);
  struct Fit {
    double sx = 0;
    double sxx = 0;
    double sxy = 0;
    bool neg = false;
  };
  mcvec<Fit> fits(lk.cols.size());
  mcvec<std::pair<double, u64>> scored;
  for (u64 i = 0; i < lk.cols.size(); ++i) {
    const mcvec<i64>& x = lk.cols.data()[i];
    Fit& f = fits.data()[i];
    for (u64 r = 0; r < n; ++r) {
      const auto xv = static_cast<double>(x.data()[r]);
      f.sx += xv;
      f.sxx += xv * xv;
      f.sxy += xv * static_cast<double>(y.data()[r]);
    }
    f.neg = any_negative(x);
    const double v = f.sxx - f.sx * f.sx / dn;
    // The negated score makes the ascending sort put the strongest correlation first, with ties
    // going to the lower key index. Constant keys are left out because v would be a zero divisor.
    if (v > 0) scored.emplace_back(-std::fabs(f.sxy - f.sx * sy / dn) / std::sqrt(v * vy), i);
  }
  std::sort(scored.begin(), scored.end());
  // A key skipped below still uses up one of the k places.
  for (u64 j = 0; j < scored.size() && j < lk.k; ++j) {
    const u64 i = scored.data()[j].second;
    const Fit& f = fits.data()[i];
    double m = 0;
    if (!y_neg && !f.neg && f.sx > 0) {
      m = sy / f.sx;
    } else if (f.sxx > 0) {
      m = f.sxy / f.sxx;
    }
    if (!std::isfinite(m) || std::fabs(m) > kMaxSlope) continue;
    const auto [num, den] = rational_of(m);
    // A slope too small for the denominator limit comes out as 0: 0.01 would need 1/100 and ends
    // at 0/1.
    if (num == 0 || den == 0 || num == den) continue;
    tv::TStage st;
    st.type = 25;
    st.a = num;
    st.b = den;
    st.keys = {lk.keys.data()[i]};
    out.push_back(std::move(st));
  }
}

}  // namespace

CandGen linpred_extra(Sand& sand, const mcvec<tv::Key>& keys, u64 n, u64 max_keys) {
  auto lk = std::make_shared<LinKeys>();
  lk->n = n;
  lk->k = max_keys;
  for (const tv::Key& key : keys) {
    const mcvec<i64>& col = sand.fwd.model.rI(key);
    if (col.size() != n) continue;
    lk->keys.push_back(key);
    lk->cols.push_back(col);
  }
  // The closure shares ownership of the block, so it stays valid after this call returns.
  return [lk](const mcvec<i64>& y, mcvec<tv::TStage>& out) { propose(*lk, y, out); };
}

}  // namespace mc::m2::dtx
