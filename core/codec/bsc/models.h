// Adaptive binary models of the entropy stages, all in integer arithmetic so
// that every machine codes the same bytes. Probabilities of a 1 bit: 12-bit in
// the logistic domain (stretch values -2047..2047, 1/256 units of ln(p/(1-p))),
// 16-bit where they meet the arithmetic coder.
#pragma once

#include <array>

#include "core/codec/types.h"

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

}  // namespace mkav::bsc
