// Fast estimates of what integer streams and region programs cost.
#include "coders/mathcodec/stream/cost_estimates.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "coders/mathcodec/numerics/deterministic_math.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/stream/frequency_tables.h"
#include "coders/mathcodec/stream/value_dictionary.h"

namespace mc {

namespace {

// Prices integer streams and region programs without coding them. `scost` takes the cheaper of two
// estimates, one over buckets plus raw bits and one over the values themselves; both tally their
// symbols and hand the count list to `bits_tail`. Values are tallied in a direct table when their
// span is small and in the `Counter` hash otherwise. The tables, lists and logarithm memos belong
// to the thread and are reused from call to call, so each user has to leave or make them empty.
constexpr u64 kDirectSpan = 65535;
constexpr u64 kLogSize = 65537;
constexpr int kQuantTotal = 4096;

// Scratch of the value estimate: a direct counting table (all zero between
// calls), the first-occurrence order of its entries and a count list.
struct DirectCounts {
  mcvec<u32> count = mcvec<u32>(kDirectSpan + 1, 0);
  mcvec<u32> order;
  mcvec<u32> list;
};

struct LogTable {
  mcvec<double> value = mcvec<double>(kLogSize, 0.0);
  mcvec<char> have = mcvec<char>(kLogSize, 0);
};

struct LgqMemo {
  // The filler marks an entry not yet computed. It cannot collide with a result, since the largest
  // memoised x, 65536, gives 16 << 16.
  mcvec<u32> value = mcvec<u32>(kLogSize, 0xFFFFFFFF);
};

thread_local DirectCounts* dcnt_p = nullptr;
thread_local mcvec<u32>* cs_p = nullptr;  // the bucket estimate's count list
thread_local LogTable* lgt_p = nullptr;
thread_local LgqMemo* memo_p = nullptr;
thread_local m2::Counter* g_ctr_p = nullptr;

// log2 of 0..4096, filled once per thread and kept for its life.
thread_local std::array<double, kQuantTotal + 1> lq;
thread_local bool lq_init = false;

const std::array<double, kQuantTotal + 1>& Lq() {
  if (!lq_init) {
    lq[0] = 0.0;
    for (int i = 1; i <= kQuantTotal; ++i) lq[i] = dmath::log2(static_cast<double>(i));
    lq_init = true;
  }
  return lq;
}

using u128 = unsigned __int128;

u32 LgqExact(u64 x) {
  const int e = bitlen(x) - 1;
  u32 result = static_cast<u32>(e) << 16;
  // Scales x to a mantissa in [1, 2) with 62 fraction bits; only a 64-bit x has to shift right
  // instead. Each squaring doubles the remaining logarithm, so a square of 2 or more yields a 1
  // bit and is halved. For x = 3 the mantissa 1.5 squares to 2.25, which sets bit 15 and leaves
  // 1.125.
  u64 m = e <= 62 ? x << (62 - e) : x >> 1;
  const u128 two = u128{1} << 125;
  for (int bit = 15; bit >= 1; --bit) {
    const u128 sq = static_cast<u128>(m) * m;
    if (sq >= two) {
      result |= u32{1} << bit;
      m = static_cast<u64>(sq >> 63);
    } else {
      m = static_cast<u64>(sq >> 62);
    }
  }
  // The last fraction bit needs only the comparison, as no further squaring uses the mantissa.
  if (static_cast<u128>(m) * m >= two) result |= 1;
  return result;
}

}  // namespace

namespace tv {

u32 lgq(u64 x) {
  if (x <= 1) return 0;
  if (x >= kLogSize) return LgqExact(x);
  u32& slot = mc_tls_obj(memo_p).value.data()[x];
  if (slot == 0xFFFFFFFF) slot = LgqExact(x);
  return slot;
}

double log2_count(u32 c) {
  if (c >= kLogSize) return dmath::log2(static_cast<double>(c));
  LogTable& t = mc_tls_obj(lgt_p);
  if (!t.have.data()[c]) {
    t.value.data()[c] = dmath::log2(static_cast<double>(c));
    t.have.data()[c] = 1;
  }
  return t.value.data()[c];
}

}  // namespace tv

namespace m2 {

void Counter::reset(u64 n) {
  // A power of two lets `mask` replace a modulo. With at least 2n slots, n insertions fill no more
  // than half the table, so probing in `insert` always meets a free slot.
  u64 s = 16;
  while (s < 2 * n) s *= 2;
  if (size < s) {
    size = s;
    mask = s - 1;
    keys.assign(s, 0);
    counts.assign(s, 0);
    stamps.assign(s, 0);
    gen = 1;
  } else if (++gen == 0) {
    // When the generation wraps to 0, stamps from long ago could match again, so they are all
    // cleared. Counting restarts at 1 because 0 is the stamp of a cleared slot.
    std::fill(stamps.begin(), stamps.end(), 0);
    gen = 1;
  }
  used.clear();
}

void Counter::insert(i64 v) {
  u64 s = ((static_cast<u64>(v) * kGoldenRatio64) >> 20) & mask;
  for (;; s = (s + 1) & mask) {
    if (stamps.data()[s] != gen) {
      stamps.data()[s] = gen;
      keys.data()[s] = v;
      counts.data()[s] = 1;
      used.push_back(s);
      return;
    }
    if (keys.data()[s] == v) {
      ++counts.data()[s];
      return;
    }
  }
}

Counter& counter() { return mc_tls_obj(g_ctr_p); }

double bits_tail(const u32* counts, u64 k, u64 n, u64 span, bool bytes) {
  // The number of possible symbols is held as a double, since span + 1 would wrap to 0 in 64 bits
  // for the widest span.
  double d = static_cast<double>(span) + 1;
  if (bytes) d = std::max(256.0, d);
  if (k <= 1) return std::ceil(dmath::log2(d + 1)) + 8;
  const double dn = static_cast<double>(n);
  const double h = dmath::log2(dn);
  const std::array<double, kQuantTotal + 1>& q_log = Lq();
  double small[9];
  bool have_small[9] = {};
  double e = 0;
  double t = 0;
  for (u64 i = 0; i < k; ++i) {
    // The three ranges of c compute the same logarithm by different roundings, and the sum depends
    // on the order of the counts. Moving a cut-off or reordering the list can change the last bits
    // of an estimate.
    const u32 c = counts[i];
    const double dc = static_cast<double>(c);
    if (c <= 8) {
      if (!have_small[c]) {
        small[c] = dmath::log2(dc / dn);
        have_small[c] = true;
      }
      e = e - dc * small[c];
    } else if (c <= 65536) {
      e = e - (tv::log2_count(c) - h) * dc;
    } else {
      e = e - dc * dmath::log2(dc / dn);
    }
    // Rounds the symbol's share to 4096ths for the table cost. A count of 500 in 1000 gives q =
    // 2048 and adds 12 bits; a count of 1 in 10000 rounds to 0 and is raised to 1, adding 1 bit.
    const u64 q = static_cast<u64>(std::round(dc * 4096 / dn));
    t = t + (1 + q_log[q > 1 ? q : 1]);
  }
  // Naming the symbols costs l bits each, capped at one bit per possible symbol. Four symbols with
  // d = 10 have l = 4, so 16 is cut to 10.
  const double l = std::ceil(dmath::log2(d + 1));
  double s = static_cast<double>(k);
  if (l > 1) s = s * l;
  s = std::min(s, d);
  return ((e + 16) + s) + t;
}

double bucket_bits_i(const i64* values, u64 n) {
  if (n == 0) return 0;
  u32 tally[kBuckets] = {};
  int order[kBuckets];
  int distinct = 0;
  double raw = 0;
  for (u64 i = 0; i < n; ++i) {
    const int b = bucket_of(values[i]);
    if (tally[b]++ == 0) order[distinct++] = b;
    // The raw bits bypass the symbol estimate and are added at the end; a value in bucket 21 adds
    // 4.
    if (b > 15) raw += static_cast<double>(b - 17);
  }
  mcvec<u32>& list = mc_tls_obj(cs_p);
  list.clear();
  int low = kBuckets, high = 0;
  for (int j = 0; j < distinct; ++j) {
    list.push_back(tally[order[j]]);
    low = std::min(low, order[j]);
    high = std::max(high, order[j]);
  }
  return bits_tail(list.data(), list.size(), n, static_cast<u64>(high - low), false) + raw;
}

double stream_bits_i(const i64* values, u64 n, bool bytes) {
  if (n == 0) return 0;
  i64 lo = values[0], hi = values[0];
  for (u64 i = 1; i < n; ++i) {
    lo = std::min(lo, values[i]);
    hi = std::max(hi, values[i]);
  }
  // Unsigned subtraction gives the true distance even where hi - lo would overflow as a signed
  // value.
  const u64 span = static_cast<u64>(hi) - static_cast<u64>(lo);
  if (span <= kDirectSpan) {
    DirectCounts& dc = mc_tls_obj(dcnt_p);
    u32* count = dc.count.data();
    dc.order.clear();
    for (u64 i = 0; i < n; ++i) {
      const u32 at = static_cast<u32>(static_cast<u64>(values[i]) - static_cast<u64>(lo));
      if (count[at]++ == 0) dc.order.push_back(at);
    }
    dc.list.clear();
    for (const u32 at : dc.order) {
      dc.list.push_back(count[at]);
      // Clearing just the touched entries restores the all-zero table the next call relies on,
      // without a pass over all 65536.
      count[at] = 0;
    }
    return bits_tail(dc.list.data(), dc.list.size(), n, span, bytes);
  }
  // This resets the thread's shared `Counter`, so slots and counts a caller still holds from it
  // become stale.
  Counter& c = counter();
  c.reset(n);
  for (u64 i = 0; i < n; ++i) c.insert(values[i]);
  DirectCounts& dc = mc_tls_obj(dcnt_p);
  dc.list.clear();
  for (const u64 s : c.used) dc.list.push_back(c.counts.data()[s]);
  return bits_tail(dc.list.data(), dc.list.size(), n, span, bytes);
}

double scost(const i64* values, u64 n, bool bytes) {
  if (n == 0) return 1;
  return std::min(bucket_bits_i(values, n), stream_bits_i(values, n, bytes)) + 1;
}

double scost(const mcvec<i64>& values) { return scost(values.data(), values.size(), false); }

double est_prog(const Prog& prog, const u8* data, u64 size) {
  const Streams streams = forward_all(prog, data, size);
  double e = 0;
  for (const mcvec<i64>& s : streams) e += scost(s.data(), s.size(), false);
  return static_cast<double>(write_prog(prog).size()) * 8 + e;
}

// Overwrites the thread's `Counter` as `stream_bits_i` does; its `used` list has one slot per
// distinct value.
u64 distinct_count(const mcvec<i64>& values) {
  Counter& c = counter();
  c.reset(values.size());
  for (const i64 v : values) c.insert(v);
  return c.used.size();
}

}  // namespace m2
}  // namespace mc
