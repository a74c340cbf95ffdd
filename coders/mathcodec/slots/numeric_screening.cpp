// The numeric planner's first families: weekday stages of date slots, and
// the screening that finds what the later families build on (the integer
// chain group of nested window quanta, the decimals of float slots, the
// floats whose windows share a quantum and the pooled window quanta).
#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "coders/mathcodec/slots/numeric_plan.h"

namespace mc::m2::dtx {

namespace {

constexpr u64 kWindow = 64;
// Float windows of the quantum test start every 256 rows; both the float
// and the pooled windows sample every 5th of their first 64 rows.
constexpr u64 kFloatStride = 256;
constexpr u64 kSampleStep = 5;
// A weekday class is listed from 2 % of the dates; the others together
// may hold at most 1 % (they become exceptions).
constexpr double kListedShare = 0.02;
constexpr double kRareShare = 0.01;
// A frequent window gcd is counted at least 4 times, or once per 2560 rows
// in long columns.
constexpr u64 kMinFrequent = 4;
constexpr u64 kLongRows = 12800;
constexpr u64 kRowsPerCount = 2560;
constexpr u64 kMaxSample = 400;
constexpr double kFitShare = 0.97;
constexpr int kMaxDecimals = 12;
constexpr double kQuantumWindows = 0.6;

bool is_int_like(int type) { return type == 0 || type == 1 || type == 5; }

// A float slot's value as a double: 32-bit floats sit in the low half.
double float_value(i64 bits, int fbits) {
  if (fbits == 32) return std::bit_cast<float>(static_cast<u32>(bits));
  return std::bit_cast<double>(bits);
}

// The ulp above |x|, in the slot's own precision.
double ulp_above(double x, int fbits) {
  if (fbits == 32) {
    const float a = std::fabs(static_cast<float>(x));
    return std::nextafter(a, INFINITY) - a;
  }
  const double a = std::fabs(x);
  return std::nextafter(a, INFINITY) - a;
}

// Keeps the non-zero values of rows first, first + 5, ... below first + 64
// with their ulps.
void sample_window(const mcvec<i64>& col, u64 first, int fbits, mcvec<double>& x, mcvec<double>& ulp) {
  for (u64 r = first; r < first + kWindow; r += kSampleStep) {
    const double v = float_value(col[r], fbits);
    if (v == 0.0) continue;
    x.push_back(v);
    ulp.push_back(ulp_above(v, fbits));
  }
}

void plan_date(NumState& st, int s) {
  const mcvec<i64>& col = st.col(s);
  const Pipe generic = st.search(col, {});
  Pipe taken = generic;
  if (!col.empty()) {
    u64 count[7] = {};
    for (const i64 v : col) ++count[((v % 7) + 6) % 7];  // (v - 1) mod 7 without overflow
    const auto n = static_cast<double>(col.size());
    tv::TStage weekdays;
    weekdays.type = 14;
    double rare = 0;
    for (int w = 0; w < 7; ++w) {
      const double share = static_cast<double>(count[w]) / n;
      if (share >= kListedShare) {
        weekdays.list_b.push_back(w);
      } else {
        rare += share;
      }
    }
    if (weekdays.list_b.size() <= 6 && rare <= kRareShare) {
      Pipe with = st.search(col, {weekdays});
      if (with.cost < generic.cost) taken = std::move(with);
    }
  }
  st.out.pipes[s] = std::move(taken.stages);
}

// Puts a chainable slot into the chain group: it joins a group of the same
// chain, a longer chain replaces the group, anything else leaves it.
void join_chain(ChainGroup& g, int s, const mcvec<i64>& chain) {
  const i64 q = chain.back();
  mcvec<i64> ratios;
  for (const i64 c : chain) ratios.push_back(c / q);
  if (g.valid && g.ratios.size() >= ratios.size()) {
    if (g.ratios == ratios && g.q == q) g.slots.push_back(s);
    return;
  }
  g.ratios = std::move(ratios);
  g.slots = {s};
  g.q = q;
  g.valid = true;
}

void screen_chains(NumState& st) {
  const u64 threshold = st.rows >= kLongRows ? st.rows / kRowsPerCount : kMinFrequent;
  for (const int s : st.int_like) {
    const mcvec<i64> chain = gcd_chain(window_gcds(st.col(s)), threshold);
    if (chain.size() >= 2) join_chain(st.chain, s, chain);
  }
}

// Whether most 256-row windows of a decimal float have a quantum.
bool has_window_quanta(NumState& st, int s) {
  const Fl& f = st.facts.at(s);
  const mcvec<i64>& col = st.col(s);
  u64 windows = 0;
  u64 with = 0;
  for (u64 first = 0; first + kWindow <= st.rows; first += kFloatStride) {
    ++windows;
    mcvec<double> x;
    mcvec<double> ulp;
    sample_window(col, first, f.bits, x, ulp);
    if (!x.empty() && min_quantum(x, ulp, f.dec) >= 1) ++with;
  }
  return windows > 0 && static_cast<double>(with) >= kQuantumWindows * static_cast<double>(windows);
}

void pool_window_quanta(NumState& st) {
  st.wq.clear();
  st.W = 0;
  if (st.quantum_floats.empty() || st.rows < kWindow) return;
  int dmin = st.facts.at(st.quantum_floats[0]).dec;
  for (const int s : st.quantum_floats) dmin = std::min(dmin, st.facts.at(s).dec);
  for (u64 first = 0; first + kWindow <= st.rows; first += kWindow) {
    mcvec<double> x;
    mcvec<double> ulp;
    for (const int s : st.quantum_floats) sample_window(st.col(s), first, st.facts.at(s).bits, x, ulp);
    st.wq.push_back(x.empty() ? 0 : min_quantum(x, ulp, dmin));
  }
  st.W = st.wq.size();
}

}  // namespace

void plan_dates(NumState& st) {
  for (const int s : st.numeric) {
    if (st.fmt(s).type == 6) plan_date(st, s);
  }
}

mcvec<i64> window_gcds(const mcvec<i64>& col) {
  mcvec<i64> out;
  for (u64 first = 0; first + kWindow <= col.size(); first += kWindow) {
    u64 g = 0;
    for (u64 r = first; r < first + kWindow; ++r) {
      const i64 v = col[r];
      // The magnitude in unsigned arithmetic, so that -2^63 has one.
      g = std::gcd(g, v < 0 ? 0 - static_cast<u64>(v) : static_cast<u64>(v));
    }
    // A window of only -2^63 has the gcd 2^63, which becomes negative and
    // so is never counted as a quantum.
    out.push_back(static_cast<i64>(g));
  }
  return out;
}

mcvec<i64> gcd_chain(const mcvec<i64>& gcds, u64 threshold) {
  std::map<i64, u64> counts;
  for (const i64 g : gcds) {
    if (g >= 1) ++counts[g];
  }
  mcvec<i64> chain;
  for (auto it = counts.rbegin(); it != counts.rend(); ++it) {
    if (it->second < threshold) continue;
    if (chain.empty() || chain.back() % it->first == 0) chain.push_back(it->first);
  }
  return chain;
}

int fit_decimals(const mcvec<i64>& col, int bits) {
  // Magnitudes ordered by their bit patterns: the numeric order, with NaN
  // after infinity, so that the sort has a total order.
  struct Entry {
    u64 mag;
    u64 row;
  };
  mcvec<Entry> entries;
  for (u64 r = 0; r < col.size(); ++r) {
    const double x = float_value(col[r], bits);
    if (x == 0.0) continue;
    entries.push_back({std::bit_cast<u64>(std::fabs(x)), r});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.mag < b.mag; });
  const u64 n = std::min<u64>(entries.size(), kMaxSample);
  if (n == 0) return -1;
  double p = 1;
  for (int d = 0; d <= kMaxDecimals; ++d, p *= 10) {
    u64 fits = 0;
    for (u64 i = 0; i < n; ++i) {
      const i64 stored = col[entries[i].row];
      const double back = std::rint(p * float_value(stored, bits)) / p;
      const bool same = bits == 32 ? std::bit_cast<u32>(static_cast<float>(back)) == static_cast<u32>(stored)
                                   : std::bit_cast<i64>(back) == stored;
      fits += same ? 1 : 0;
    }
    if (static_cast<double>(fits) / static_cast<double>(n) >= kFitShare) return d;
  }
  return -1;
}

void screen_slots(NumState& st) {
  for (const int s : st.numeric) {
    const int type = st.fmt(s).type;
    const mcvec<i64>& col = st.col(s);
    if (is_int_like(type) && std::any_of(col.begin(), col.end(), [](i64 v) { return v != 0; })) {
      st.int_like.push_back(s);
    } else if (type == 4) {
      st.floats.push_back(s);
    }
  }
  screen_chains(st);
  for (const int s : st.floats) {
    const int bits = st.fmt(s).float_bits;
    const int d = fit_decimals(st.col(s), bits);
    if (d < 0) continue;
    st.facts[s] = Fl{bits, d, 0};
    st.dec_floats.push_back(s);
  }
  if (st.rows >= kWindow) {
    for (const int s : st.dec_floats) {
      if (has_window_quanta(st, s)) st.quantum_floats.push_back(s);
    }
  }
  pool_window_quanta(st);
}

}  // namespace mc::m2::dtx
