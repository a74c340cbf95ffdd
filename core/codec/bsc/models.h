// Adaptive binary models of the entropy stages, all in integer arithmetic so
// that every machine codes the same bytes. Probabilities of a 1 bit: 12-bit in
// the logistic domain (stretch values -2047..2047, 1/256 units of ln(p/(1-p))),
// 16-bit where they meet the arithmetic coder.
#pragma once

#include <immintrin.h>

#include <array>

#include "core/common/types.h"

namespace mkav::bsc {

// Tables of the logistic function and its inverse, built once per process.
struct Logistic {
  i32 stretch[4096];  // 12-bit probability -> stretch value
  i32 squash[4096];   // stretch value + 2048 -> 12-bit probability, 1..4095
};
const Logistic& LogisticTables();

inline i32 Squash(const Logistic& t, i32 x) {
  x = x < -2047 ? -2047 : (x > 2047 ? 2047 : x);
  return t.squash[x + 2048];
}

// 16384 / (2n + 3): a counter's update step 1/(n + 1.5) in its scaling.
inline constexpr std::array<i32, 1024> kCounterSteps = [] {
  std::array<i32, 1024> t{};
  for (int n = 0; n < 1024; ++n) t[n] = 16384 / (n + n + 3);
  return t;
}();

// A probability with a rate that starts fast and settles at 1/(limit+1.5):
// 22 bits of probability above a 10-bit count of updates.
struct Counter {
  u32 v = 0x80000000u;

  u32 P12() const { return v >> 20; }
  void Update(u32 bit, u32 limit) {
    const u32 n = v & 1023;
    const i32 p = static_cast<i32>(v >> 10);
    if (n < limit) ++v;
    const i32 step = (((static_cast<i32>(bit) << 22) - p) >> 3) * kCounterSteps[n];
    v += static_cast<u32>(step) & 0xFFFFFC00u;
  }
};

// Three counters' Update at once, in vector lanes, with the same arithmetic
// (the adaptive stage updates its three tables' counters on every decision).
inline void UpdateCounters(Counter* a, Counter* b, Counter* c, u32 bit, i32 limit_a,
                           i32 limit_b, i32 limit_c) {
  const __m128i v = _mm_setr_epi32(static_cast<i32>(a->v), static_cast<i32>(b->v),
                                   static_cast<i32>(c->v), 0);
  const __m128i n = _mm_and_si128(v, _mm_set1_epi32(1023));
  const __m128i grow = _mm_cmpgt_epi32(_mm_setr_epi32(limit_a, limit_b, limit_c, 0), n);
  const __m128i diff = _mm_srai_epi32(
      _mm_sub_epi32(_mm_set1_epi32(static_cast<i32>(bit << 22)), _mm_srli_epi32(v, 10)), 3);
  // kCounterSteps by division: 16384 / d for odd d up to 2049 is never
  // within half a float ulp of an integer, so truncation gives the table's
  // value, without three loads that wait for the counters.
  const __m128 d = _mm_cvtepi32_ps(_mm_add_epi32(_mm_add_epi32(n, n), _mm_set1_epi32(3)));
  const __m128i rate = _mm_cvttps_epi32(_mm_div_ps(_mm_set1_ps(16384.0f), d));
  const __m128i step = _mm_and_si128(_mm_mullo_epi32(diff, rate), _mm_set1_epi32(-1024));
  const __m128i out = _mm_add_epi32(_mm_sub_epi32(v, grow), step);
  a->v = static_cast<u32>(_mm_cvtsi128_si32(out));
  b->v = static_cast<u32>(_mm_extract_epi32(out, 1));
  c->v = static_cast<u32>(_mm_extract_epi32(out, 2));
}

}  // namespace mkav::bsc
