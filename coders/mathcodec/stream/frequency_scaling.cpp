// The encoder's frequency tables: scaled, coarsened and priced.
#include "coders/mathcodec/stream/frequency_scaling.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "coders/mathcodec/numerics/deterministic_math.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/stream/cost_estimates.h"

namespace mc {

namespace {

// Logarithms of small frequencies, computed on first use and kept until the
// thread's clean-up list is next run.
struct LogMemo {
  mcvec<double> value;
  // Marks which entries of `value` are filled; both arrays are indexed by the frequency itself.
  mcvec<char> have;
};

// Two separate memos are needed, since the same f has a different value in each.
thread_local LogMemo* lgain_p = nullptr;  // log2((f + 1) / f)
thread_local LogMemo* lloss_p = nullptr;  // log2(f / (f - 1))

template <class F>
double Memo(LogMemo*& slot, u64 size, u64 f, F&& compute) {
  // Larger frequencies are computed afresh each time, which bounds the memory per thread.
  if (f >= size) return compute();
  LogMemo& memo = mc_tls_obj(slot);
  // A newly made object has empty arrays, so they are sized on the first lookup.
  if (memo.value.empty()) {
    memo.value.assign(size, 0.0);
    memo.have.assign(size, 0);
  }
  if (!memo.have.data()[f]) {
    memo.value.data()[f] = compute();
    memo.have.data()[f] = 1;
  }
  return memo.value.data()[f];
}

constexpr u64 kGainSize = 8194;

// Bits saved per occurrence when a frequency grows by one: f = 1 saves 1 bit, f = 3 saves
// log2(4/3), about 0.415. Needs f of at least 1.
double Gain(u32 f) {
  return Memo(lgain_p, kGainSize, f, [&] {
    return dmath::log2(static_cast<double>(f + 1) / static_cast<double>(f));
  });
}

// Bits lost per occurrence when a frequency shrinks by one. Needs f of at least 2, since f = 1
// would divide by zero.
double Loss(u32 f) {
  return Memo(lloss_p, kGainSize, f, [&] {
    return dmath::log2(static_cast<double>(f) / static_cast<double>(f - 1));
  });
}

double Log2Freq(u32 f) { return f == 0 ? 0.0 : tv::log2_count(f); }

// Counts the bits below the top bit without trailing zeros: 8 gives 0, 12 gives 1 and 13 gives 3.
// It must agree with `span` in the table writer, or `table_cost` would price another layout.
int Span(u32 f) { return f < 2 ? 0 : bitlen(f) - 1 - std::countr_zero(f); }

}  // namespace

void normalize(const u64* counts, u64 n, int scale, mcvec<u32>& out) {
  u64 total = 0;
  for (u64 i = 0; i < n; ++i) total += counts[i];
  out.assign(n, 0);
  i64 d = i64{1} << scale;
  for (u64 i = 0; i < n; ++i) {
    if (counts[i] == 0) continue;
    // Adding half the total rounds to nearest. The shifted count plus that half must fit in 64
    // bits.
    const u64 x = (counts[i] << scale) + total / 2;
    out.data()[i] = x < total ? 1 : static_cast<u32>(x / total);
    // What is left to hand out; it goes negative when rounding and the minimum of 1 gave away too
    // much.
    d -= out.data()[i];
  }
  std::vector<std::pair<double, u64>> candidates;
  while (d != 0) {
    candidates.clear();
    for (u64 i = 0; i < n; ++i) {
      const u32 f = out.data()[i];
      const double c = static_cast<double>(counts[i]);
      // Symbols with a zero count have frequency 0 and so never receive a unit. The gain is
      // negated so that the best choice sorts first.
      if (d > 0 && f >= 1) candidates.emplace_back(-(c * Gain(f)), i);
      // A frequency of 1 is not offered, which keeps every occurring symbol codable.
      if (d < 0 && f >= 2) candidates.emplace_back(c * Loss(f), i);
    }
    // Reached when more symbols occur than 2^scale has units, and also when all counts are zero.
    if (candidates.empty()) fail("alphabet too large for the table");
    u64 k = std::min<u64>(static_cast<u64>(d > 0 ? d : -d), candidates.size());
    // Each symbol moves by at most one unit per round, because its price changes with it. Smaller
    // tables also cut big rounds to a quarter, 40 units to 10, so that prices are refreshed more
    // often.
    if (k >= 9 && n <= 4096) k /= 4;
    // The index in each pair breaks ties, so the chosen set does not depend on the library's
    // ordering. Counts {1, 1, 1} at scale 2 first become {1, 1, 1} with one unit left, which goes
    // to index 0: {2, 1, 1}.
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k) - 1,
                     candidates.end());
    for (u64 j = 0; j < k; ++j) {
      const u64 i = candidates[j].second;
      if (d > 0) {
        ++out.data()[i];
        --d;
      } else {
        --out.data()[i];
        ++d;
      }
    }
  }
}

namespace tv {

bool quant_freq(const mcvec<u32>& table, int precision, int scale, mcvec<u32>& out) {
  const u64 m = static_cast<u64>(std::max_element(table.begin(), table.end()) - table.begin());
  out = table;
  u64 rest = 0;
  for (u64 j = 0; j < table.size(); ++j) {
    const u32 t = table.data()[j];
    if (j == m || t == 0) continue;
    const int h = bitlen(t) - 1 - precision;
    // At precision 2, 13 (1101) has h = 1 and becomes (13 + 1) >> 1 << 1 = 14. Rounding may carry
    // into the next power of two, as 15 becomes 16.
    if (h > 0) out.data()[j] = static_cast<u32>(((u64{t} + (u64{1} << (h - 1))) >> h) << h);
    rest += out.data()[j];
  }
  // The largest symbol needs at least one unit for itself; on false `out` is left without a valid
  // total.
  if (rest >= (u64{1} << scale)) return false;
  out[m] = static_cast<u32>((u64{1} << scale) - rest);
  return true;
}

double table_cost(const mcvec<u32>& table, int base) {
  const int b = base != 0 ? 1 : 0;
  u64 o = 0;
  for (u64 i = 1; i < table.size(); ++i) {
    // The same choice as `implied_symbol`: strict comparisons leave ties with the lowest index.
    const int a = Span(table[i]), c = Span(table[o]);
    if (a > c || (a == c && table[i] > table[o])) o = i;
  }
  int u = 0;
  int w = 0;
  for (u64 i = 0; i < table.size(); ++i) {
    if (i == o) continue;
    if (table[i] >= 2) u = std::max(u, Span(table[i]));
    // With base 1 every frequency must be at least 1, or the difference would go below zero.
    w = std::max(w, bitlen(static_cast<u64>(bitlen(table[i]) - b)));
  }
  // Seven of these bits are the 4-bit u and the 3-bit code; the rest is the index, 6 bits for 0
  // and 8 for 5.
  u64 bits = o == 0 ? 13 : 12 + static_cast<u64>(bitlen(o));
  u64 order_cost[4] = {0, 0, 0, 0};
  u64 others = 0;
  for (u64 i = 0; i < table.size(); ++i) {
    if (i == o) continue;
    const int length = bitlen(table[i]);
    const u64 jp = static_cast<u64>(length - b);
    if (length >= 2) bits += static_cast<u64>(std::min(u, length - 1));
    for (int k = 0; k < 4; ++k) order_cost[k] += eg_bits(jp, k);
    ++others;
  }
  int code = 0;
  for (int k = 1; k < 4; ++k) {
    if (order_cost[k] < order_cost[code]) code = k;
  }
  const u64 fixed = static_cast<u64>(w) * others;
  // The extra 4 bits hold w. They are left out of the comparison, just as in `hp_table`, so that
  // both pick the same code.
  bits += fixed < order_cost[code] ? fixed + 4 : order_cost[code];
  return static_cast<double>(bits);
}

double ent_bits_t(const u64* counts, const mcvec<u32>& table, int scale) {
  double sum = 0.0;
  for (u64 i = 0; i < table.size(); ++i) {
    if (counts[i] == 0) continue;
    // A symbol seen 8 times with frequency 1024 at scale 12 adds (12 - 10) x 8 = 16 bits.
    sum += (static_cast<double>(scale) - Log2Freq(table.data()[i])) *
           static_cast<double>(counts[i]);
  }
  return sum;
}

void bucket_plan_cost(const BucketHist& hist, SPlan& plan, double& cost, u64 count, i64 min,
                      i64 max) {
  // The histogram must hold at least one value, or these scans would run off the array. The table
  // covers just lo to hi, so empty buckets outside that range cost nothing.
  int lo = 0;
  while (hist.counts[lo] == 0) ++lo;
  int hi = kBuckets - 1;
  while (hist.counts[hi] == 0) --hi;
  plan = SPlan();
  plan.mode = 3;
  plan.count = count;
  plan.scale = 12;
  plan.lo = lo;
  plan.hi = hi;
  plan.min = min;
  plan.max = max;
  const u64* counts = hist.counts.data() + lo;
  mcvec<u32> normal;
  normalize(counts, static_cast<u64>(hi - lo + 1), 12, normal);
  // The header is priced without its table, because that part changes with each precision below.
  const double header = hdr_bits(plan, 0, true);
  cost = 1e300;
  mcvec<u32> q;
  // Precision 15 changes nothing at this scale, so at least one table is usable. The strict
  // comparison leaves ties with the coarser one. `cum` is not filled here; `best_plan` does that.
  for (int p : tv::kQuantPrecisions) {
    if (!quant_freq(normal, p, 12, q)) continue;
    const double candidate = ((table_cost(q, 0) + header) + static_cast<double>(hist.raw_bits)) +
                             ent_bits_t(counts, q, 12);
    if (candidate < cost) {
      cost = candidate;
      plan.freq = q;
    }
  }
}

}  // namespace tv
}  // namespace mc
