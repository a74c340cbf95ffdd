// The record stages: forward and inverse of bits, delta, pool, grid and intgrid.
#include "coders/mathcodec/model/record_stages.h"

#include <algorithm>

#include "coders/mathcodec/numerics/soft_float.h"
#include "coders/mathcodec/stream/value_dictionary.h"

namespace mc::m2 {

namespace {

// Distinct-value cap that stage_fwd passes for pool stages. A column beyond it still encodes,
// because pool_fwd then ranks by sorting.
constexpr i64 kPoolLimit = 65536;

// The low 32 bits as a signed 32-bit integer.
i64 low32_signed(i64 x) { return static_cast<i32>(static_cast<u32>(x)); }

}  // namespace

void pool_fwd(mcvec<i64>& x, Streams& streams, i64 limit) {
  mcvec<i64> distinct;
  Dict dict;
  dict.limit = limit;
  bool ranked = false;
  // minmax_element returns end iterators for an empty range, which must not be dereferenced.
  if (!x.empty()) {
    const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
    ranked = dict.build(x.data(), x.size(), *lo, *hi);
  }
  if (ranked) {
    distinct = std::move(dict.values);
    for (i64& v : x) v = dict.rank_of(v);
  } else {
    // After sort and unique each column value is present, so lower_bound lands exactly on it. The
    // column 7, 3, 7 gives distinct 3, 7, ranks 1, 0, 1 and side stream 3, 4.
    distinct.assign(x.begin(), x.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (i64& v : x) v = std::lower_bound(distinct.begin(), distinct.end(), v) - distinct.begin();
  }
  // An empty column has no first value: "index out of range".
  mcvec<i64> side = {distinct[0]};
  for (u64 j = 1; j < distinct.size(); ++j) {
    side.push_back(wrap_sub(distinct.data()[j], distinct.data()[j - 1]));
  }
  streams.push_back(std::move(side));
}

namespace {

// Rebuilds the distinct values as running sums, so side 3, 4 becomes 3, 7, then replaces each rank
// by the value it indexes.
void pool_inv(mcvec<i64>& x, const mcvec<i64>& side) {
  mcvec<i64> distinct(side.size());
  i64 running = 0;
  for (u64 j = 0; j < side.size(); ++j) {
    running = wrap_add(running, side.data()[j]);
    distinct.data()[j] = running;
  }
  for (i64& v : x) {
    // The cast turns a negative rank into a huge one, so a single comparison rejects both ends.
    if (static_cast<u64>(v) >= distinct.size()) fail("pool index out of range");
    v = distinct.data()[v];
  }
}

// a - b by the rule of the soft floats: a NaN a, else a NaN b, comes back
// quieted as it is.
u64 fsub(u64 a, u64 b) {
  if (mcf::is_nan(a)) return a | mcf::kQuiet;
  if (mcf::is_nan(b)) return b | mcf::kQuiet;
  // The sign of b is flipped only after the NaN tests, so a NaN b keeps its own sign bit.
  return mcf::add(a, b ^ mcf::kSign);
}

// The nearest integer of a binary64, ties to even; NaN, infinities and
// magnitudes of 2^63 or more give -2^63.
i64 round_to_i64(u64 r) {
  constexpr i64 kOff = static_cast<i64>(mcf::kSign);
  const int biased = static_cast<int>(r >> 52 & 0x7FF);
  // 1086 is 1023 + 63, so this takes magnitudes from 2^63 up, and also infinities and NaN with
  // their exponent of 2047.
  if (biased >= 1086) return kOff;
  // Below 1022 the magnitude is under 0.5. Exactly 0.5 goes on to the tie rule and ends at 0.
  if (biased < 1022) return 0;
  const u64 sig = (r & mcf::kFraction) | mcf::kHidden;
  u64 q;
  if (biased >= 1075) {
    // The shift is at most 10 here, so the 53-bit significand stays below 2^63.
    q = sig << (biased - 1075);
  } else {
    const int s = 1075 - biased;
    q = sig >> s;
    // For 2.5, s is 51, q is 2 and rest equals half; q is even and stays 2. For 3.5, q is 3 and
    // odd, so it rounds up to 4.
    const u64 rest = sig & ((u64{1} << s) - 1);
    const u64 half = u64{1} << (s - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  }
  return r >> 63 != 0 ? static_cast<i64>(0 - q) : static_cast<i64>(q);
}

// The grid value of index q.
u64 grid_value(const Stage& s, i64 q) {
  const u64 f = mcf::from_i64(q);
  u64 c = mcf::is_zero(s.divisor) ? mcf::mul(f, s.step) : mcf::div(f, s.divisor);
  if (!mcf::is_zero(s.phase)) c = mcf::add(c, s.phase);
  return c;
}

// The index is estimated with step even when a divisor defines the grid. A poor estimate only
// enlarges the ulp entry, which records the distance in bit patterns between the input and its
// grid value.
void grid_fwd(const Stage& s, mcvec<i64>& x, Streams& streams) {
  mcvec<i64> ulp(x.size());
  for (u64 i = 0; i < x.size(); ++i) {
    const i64 bits = x.data()[i];
    const u64 v = s.width == 8 ? static_cast<u64>(bits) : mcf::from_f32(static_cast<u32>(bits));
    const i64 q = round_to_i64(mcf::div(fsub(v, s.phase), s.step));
    const u64 c = grid_value(s, q);
    ulp.data()[i] = s.width == 8 ? wrap_sub(bits, static_cast<i64>(c))
                                 : low32_signed(bits) - static_cast<i32>(mcf::to_f32(c));
    x.data()[i] = q;
  }
  streams.push_back(std::move(ulp));
}

void grid_inv(const Stage& s, mcvec<i64>& x, const mcvec<i64>& ulp) {
  if (ulp.size() != x.size()) fail("ulp stream length");
  for (u64 i = 0; i < x.size(); ++i) {
    const u64 c = grid_value(s, x.data()[i]);
    const i64 d = ulp.data()[i];
    // At width 4 the sum is cut to 32 bits and zero-extended, so values come back in 0..2^32-1.
    x.data()[i] = s.width == 8 ? wrap_add(static_cast<i64>(c), d)
                               : static_cast<i64>(static_cast<u32>(mcf::to_f32(c) + static_cast<u64>(d)));
  }
}

// floor(a / b) for b other than 0 and -1.
i64 floor_div(i64 a, i64 b) {
  const i64 q = a / b;
  // Division truncates toward zero, so -7 / 2 gives -3 and is lowered to -4.
  return a % b != 0 && (a < 0) != (b < 0) ? q - 1 : q;
}

void intgrid_fwd(const Stage& s, mcvec<i64>& x, Streams& streams) {
  mcvec<i64> rem(x.size());
  for (u64 i = 0; i < x.size(); ++i) {
    const i64 d = wrap_sub(x.data()[i], s.int_offset);
    // A step of -1 is negated with wrapping, since dividing the minimum by -1 overflows. With
    // offset 10 and step 5, the value 8 gives d = -2, q = -1 and remainder 3; the inverse computes
    // 10 + 3 - 5.
    const i64 q = s.int_step == -1 ? wrap_sub(0, d) : floor_div(d, s.int_step);
    rem.data()[i] = wrap_sub(d, wrap_mul(s.int_step, q));
    x.data()[i] = q;
  }
  streams.push_back(std::move(rem));
}

void intgrid_inv(const Stage& s, mcvec<i64>& x, const mcvec<i64>& rem) {
  if (rem.size() != x.size()) fail("rem stream length");
  for (u64 i = 0; i < x.size(); ++i) {
    x.data()[i] = wrap_add(wrap_add(s.int_offset, rem.data()[i]), wrap_mul(x.data()[i], s.int_step));
  }
}

}  // namespace

void stage_fwd(const Stage& stage, mcvec<i64>& x, Streams& streams) {
  switch (stage.type) {
    case Stage::kBits:
      if (stage.width == 4) {
        for (i64& v : x) v = low32_signed(v);
      }
      break;
    case Stage::kDelta:
      // Runs from the end so that x[i - 1] is still the original value when it is subtracted.
      for (u64 i = x.size(); i-- > 1;) x.data()[i] = wrap_sub(x.data()[i], x.data()[i - 1]);
      break;
    case Stage::kPool: pool_fwd(x, streams, kPoolLimit); break;
    case Stage::kGrid: grid_fwd(stage, x, streams); break;
    default: intgrid_fwd(stage, x, streams); break;
  }
}

// Pool, grid and intgrid dereference side, so it must not be null for them.
void stage_inv(const Stage& stage, mcvec<i64>& x, const mcvec<i64>* side) {
  switch (stage.type) {
    case Stage::kBits:
      if (stage.width == 4) {
        // Undoes the sign extension: 0xFFFFFFFF went in as -1 and returns as 0xFFFFFFFF.
        for (i64& v : x) v &= 0xFFFFFFFF;
      }
      break;
    case Stage::kDelta:
      for (u64 i = 1; i < x.size(); ++i) x.data()[i] = wrap_add(x.data()[i], x.data()[i - 1]);
      break;
    case Stage::kPool: pool_inv(x, *side); break;
    case Stage::kGrid: grid_inv(stage, x, *side); break;
    default: intgrid_inv(stage, x, *side); break;
  }
}

}  // namespace mc::m2
