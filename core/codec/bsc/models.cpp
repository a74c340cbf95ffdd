/*
 * Interpolates a 33-point logistic curve in integers, inverts it by one forward scan, and shares
 * both tables as one instance.
 */
#include "core/codec/bsc/models.h"

namespace mkav::bsc {

namespace {

// 4096 / (1 + e^(-x/256)) at x = -4096, -3968, ..., 4096 (steps of 128).
constexpr i32 kLogisticPoints[33] = {1,    2,    4,    6,    10,   17,   27,   45,   74,
                                     120,  194,  311,  488,  747,  1102, 1546, 2048, 2550,
                                     2994, 3349, 3608, 3785, 3902, 3976, 4022, 4051, 4069,
                                     4079, 4086, 4090, 4092, 4094, 4095};

Logistic BuildLogistic() {
  Logistic t{};
  for (i32 x = -2048; x < 2048; ++x) {
    // Mask and shift both round down, so negative x works alike: x = -1 gives w = 127, k = 15, p =
    // 2044.
    const i32 w = x & 127;
    const i32 k = (x >> 7) + 16;
    i32 p = (kLogisticPoints[k] * (128 - w) + kLogisticPoints[k + 1] * w + 64) >> 7;
    t.squash[x + 2048] = p < 1 ? 1 : (p > 4095 ? 4095 : p);
  }
  // Inverse: the smallest stretch value whose squash reaches each probability.
  i32 x = -2047;
  // x need not restart, as squash never falls with rising x; p = 4095 stops at 1984.
  for (i32 p = 0; p < 4096; ++p) {
    while (x < 2047 && t.squash[x + 2048] < p) ++x;
    t.stretch[p] = x;
  }
  return t;
}

}  // namespace

const Logistic& LogisticTables() {
  // Built on the first call, while concurrent callers wait; models keep references to it.
  static const Logistic tables = BuildLogistic();
  return tables;
}

}  // namespace mkav::bsc
