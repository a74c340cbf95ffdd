// Sums of sizes and estimates that may come from damaged input: they stop at
// all ones instead of wrapping round to a small number.
#pragma once

#include "core/common/types.h"

namespace mkav {

constexpr u64 SaturatingAdd(u64 a, u64 b) { return a > kAllOnes - b ? kAllOnes : a + b; }
constexpr u64 SaturatingMul(u64 a, u64 k) { return k != 0 && a > kAllOnes / k ? kAllOnes : a * k; }

}  // namespace mkav
