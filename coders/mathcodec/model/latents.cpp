// Numeric helpers of slot planning and the record of one latent column.
#include "coders/mathcodec/model/latents.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>

namespace mc::m2::dtx {

namespace {

constexpr double kNoLatent = 1e300;
// Most multipliers min_quantum tries and the widest tolerance it accepts.
constexpr i64 kMaxQuantum = 65536;
constexpr double kQuantumTolerance = 0.15;
// Most decimals the tick test takes: t x 2 x 10^dec stays within 128 bits
// for every 64-bit t.
constexpr int kMaxTickDecimals = 18;

// The first state with the smallest cost + extra(p) (from kNoLatent, state 0
// when none is below it).
template <class F>
std::pair<u64, double> cheapest(u64 K, F cost) {
  u64 arg = 0;
  double best = kNoLatent;
  for (u64 p = 0; p < K; ++p) {
    const double c = cost(p);
    if (c < best) {
      best = c;
      arg = p;
    }
  }
  return {arg, best};
}

// floor(a / b) for b > 0.
__int128 floor_div128(__int128 a, __int128 b) {
  const __int128 q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

}  // namespace

double value_of(i64 bits, int fbits) {
  if (fbits == 32) return std::bit_cast<float>(static_cast<u32>(bits));
  return std::bit_cast<double>(bits);
}

i64 bits_of(double v, int fbits) {
  if (fbits == 32) return static_cast<i32>(std::bit_cast<u32>(static_cast<float>(v)));
  return std::bit_cast<i64>(v);
}

void viterbi(const mcvec<double>& unary, u64 T, u64 K, const mcvec<double>& trans, mcvec<int>& path) {
  if (T == 0 && K == 0) {
    path.clear();
    return;
  }
  if (T == 0 || K == 0) mcvec_out_of_range();
  mcvec<double> c(T * K);
  mcvec<int> back(T * K);
  for (u64 k = 0; k < K; ++k) c[k] = unary[k];
  for (u64 t = 1; t < T; ++t) {
    for (u64 k = 0; k < K; ++k) {
      const auto [p, sum] = cheapest(K, [&](u64 q) { return c[(t - 1) * K + q] + trans[q * K + k]; });
      back[t * K + k] = static_cast<int>(p);
      c[t * K + k] = sum + unary[t * K + k];
    }
  }
  path.assign(T, 0);
  path[T - 1] = static_cast<int>(cheapest(K, [&](u64 q) { return c[(T - 1) * K + q]; }).first);
  for (u64 t = T - 1; t > 0; --t) path[t - 1] = back[t * K + static_cast<u64>(path[t])];
}

i64 min_quantum(const mcvec<double>& x, const mcvec<double>& unc, int dec) {
  const u64 n = x.size();
  if (n == 0) return 1;
  // Half a unit of the last decimal; halving is exact, so dividing by
  // 10^dec rounds as 0.5 x 10^-dec does.
  double p10 = 1;
  for (int k = 0; k < dec; ++k) p10 = p10 * 10;
  const double h = 0.5 / p10;
  mcvec<double> w(n);
  double wmax = 0;
  for (u64 j = 0; j < n; ++j) {
    w[j] = 0.5 * unc[j] + h;
    wmax = std::max(wmax, w[j]);
  }
  const double ratio = kQuantumTolerance / wmax;
  // A quotient past the multiplier range (or not a number) tries k = 1 only.
  i64 kmax = ratio < static_cast<double>(kMaxQuantum) ? static_cast<i64>(ratio) + 1 : 1;
  kmax = std::clamp<i64>(kmax, 1, kMaxQuantum);
  for (i64 k = 1; k <= kmax; ++k) {
    const auto kd = static_cast<double>(k);
    bool pass = true;
    for (u64 j = 0; j < n && pass; ++j) {
      const double v = kd * x.data()[j];
      const double width = kd * w.data()[j];
      pass = std::fabs(v - std::nearbyint(v)) <= width + 1e-9 && width <= kQuantumTolerance;
    }
    if (pass) return k;
  }
  return 0;
}

double median_of(mcvec<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const u64 n = v.size();
  if (n % 2 == 1) return v.data()[n / 2];
  return (v.data()[n / 2 - 1] + v.data()[n / 2]) * 0.5;
}

void maximal_under_divisibility(const mcvec<i64>& a, const mcvec<i64>& b, i64 q, const std::set<i64>& allowed,
                                mcvec<i64>& out, std::map<i64, u64>& counts) {
  counts.clear();
  const u64 n = std::min(a.size(), b.size());
  // A zero unit divides nothing.
  for (u64 i = 0; i < n && q != 0; ++i) {
    const i64 ai = a.data()[i];
    const i64 bi = b.data()[i];
    if (ai <= 0 || bi <= 0 || bi % q != 0) continue;
    const i64 g = bi / q;
    if (allowed.count(g) == 0 || ai % g != 0) continue;
    ++counts[ai / g];
  }
  const double floor_count = std::max(3.0, 0.02 * static_cast<double>(a.size()));
  mcvec<i64> frequent;
  for (const auto& [quot, count] : counts) {
    if (static_cast<double>(count) >= floor_count) frequent.push_back(quot);
  }
  out.clear();
  std::sort(frequent.begin(), frequent.end(), std::greater<>());
  for (const i64 f : frequent) {
    const bool divides = std::any_of(out.begin(), out.end(), [f](i64 o) { return o % f == 0; });
    if (!divides) out.push_back(f);
  }
}

i64 nearest_tick(i64 bits, i64 u, int fbits) {
  const double hm = std::nearbyint(static_cast<double>(u) * value_of(bits, fbits));
  // 2^63: beyond it (and for NaN) no tick count fits.
  return std::fabs(hm) < 9223372036854775808.0 ? static_cast<i64>(hm) : INT64_MIN;
}

bool tick_prints(i64 bits, int fbits, i64 t, i64 u, int dec, bool even) {
  // No positive unit, or more decimals than the test holds: never exact.
  if (u <= 0 || dec > kMaxTickDecimals) return false;
  __int128 e = 1;
  for (int k = 0; k < dec; ++k) e *= 10;
  const __int128 num = u + static_cast<__int128>(t) * 2 * e;
  const __int128 den = 2 * static_cast<__int128>(u);
  __int128 q = floor_div128(num, den);
  // An exact quotient is a tie: half to even takes the even neighbour.
  if (even && num % den == 0 && (q & 1) != 0) --q;
  if (q < INT64_MIN || q > INT64_MAX) return false;
  return bits_of(static_cast<double>(static_cast<i64>(q)) / static_cast<double>(e), fbits) == bits;
}

void exact_ticks_v(const mcvec<i64>& bits, const mcvec<i64>& den, int fbits, int dec, mcvec<i64>& ticks,
                   mcvec<char>& exact) {
  const u64 n = bits.size();
  ticks.resize(n);
  exact.assign(n, 0);
  for (u64 i = 0; i < n; ++i) {
    const i64 v = bits.data()[i];
    const i64 m = den[i];
    const i64 h = nearest_tick(v, m, fbits);
    ticks.data()[i] = h;
    for (const i64 t : {h, wrap_sub(h, 1), wrap_add(h, 1)}) {
      if (tick_prints(v, fbits, t, m, dec, false)) {
        ticks.data()[i] = t;
        exact.data()[i] = 1;
        break;
      }
    }
  }
}

}  // namespace mc::m2::dtx
