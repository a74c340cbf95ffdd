// Inverse of the value stages: the decoder undoes a slot's stages from the
// last to the first, each pulling its own side streams in the order its
// forward transform appended them. Every index read from a stream or a key
// column is tested before use; a stage whose divisor is zero fails instead
// of dividing.
#include "coders/mathcodec/mathcodec_stages.h"

#include <algorithm>
#include <string>

#include "coders/mathcodec/mathcodec_decoder.h"

namespace mc::tv {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

[[noreturn]] void bad_divisor() { fail("bad stage divisor"); }

// Floor division of 128-bit values; the one wrapping quotient (min / -1)
// keeps min.
i128 floor_div128(i128 n, i128 d) {
  if (d == 0) bad_divisor();
  // Negating through unsigned keeps the smallest value defined, where the signed division would
  // overflow.
  if (d == -1) return static_cast<i128>(u128{0} - static_cast<u128>(n));
  i128 q = n / d;
  // Division truncates toward zero, so an inexact quotient with differing signs is one too high:
  // -7 / 2 gives -3 and becomes -4.
  if ((n % d != 0) && ((n < 0) != (d < 0))) --q;
  return q;
}

// These three compute in unsigned so that overflow wraps modulo 2^128 instead of being undefined.
i128 wrap_mul128(i128 a, i128 b) { return static_cast<i128>(static_cast<u128>(a) * static_cast<u128>(b)); }
i128 wrap_add128(i128 a, i128 b) { return static_cast<i128>(static_cast<u128>(a) + static_cast<u128>(b)); }
i128 wrap_sub128(i128 a, i128 b) { return static_cast<i128>(static_cast<u128>(a) - static_cast<u128>(b)); }

// round_div in 128 bits: halves away from zero for a positive divisor.
i128 round_div128(i128 n, i128 d) {
  // Computes floor((2n + d) / 2d) on the magnitude and restores the sign: 7 / 2 gives 16 / 4 = 4,
  // and -7 / 2 gives -4.
  const i128 d2 = wrap_add128(d, d);
  if (n >= 0) return floor_div128(wrap_add128(wrap_add128(n, n), d), d2);
  return wrap_sub128(0, floor_div128(wrap_sub128(d, wrap_add128(n, n)), d2));
}

[[noreturn]] void out_of_range() { mcvec_out_of_range(); }

// Walks an exceptions list: p advances by each row gap and row p takes the
// next value (`add` adds it instead).
void put_exceptions(mcvec<i64>& x, const mcvec<i64>& rows, const mcvec<i64>& vals, bool add,
                    const char* message) {
  if (vals.size() < rows.size()) out_of_range();
  i64 p = 0;
  for (u64 j = 0; j < rows.size(); ++j) {
    // Gaps 2 and 3 address rows 2 and 5. The first gap counts from row 0, and a gap of 0 hits the
    // same row again.
    p = wrap_add(p, rows.data()[j]);
    if (p < 0 || static_cast<u64>(p) >= x.size()) fail(message);
    i64& v = x.data()[p];
    v = add ? wrap_add(v, vals.data()[j]) : vals.data()[j];
  }
}

void put_exceptions(mcvec<i64>& x, Src& src, const char* rows, const char* vals, bool add,
                    const char* message) {
  const mcvec<i64> r = src.get(rows);
  const mcvec<i64> v = src.get(vals);
  put_exceptions(x, r, v, add, message);
}

void inv_dictionary(Src& src, mcvec<i64>& x) {
  mcvec<i64> dict = src.get("dict");
  // The dictionary is stored as differences: 5, 3, 2 becomes 5, 8, 10. It must be summed before
  // the lookups below.
  for (u64 i = 1; i < dict.size(); ++i) dict.data()[i] = wrap_add(dict.data()[i], dict.data()[i - 1]);
  for (i64& v : x) {
    // The cast turns a negative index into a huge one, so a single test rejects both ends.
    if (static_cast<u64>(v) >= dict.size()) out_of_range();
    v = dict.data()[v];
  }
}

void inv_weekdays(Src& src, const TStage& s, mcvec<i64>& x) {
  const mcvec<i64>& days = s.list_b;
  const auto c = static_cast<i64>(days.size());
  if (c == 0) bad_divisor();
  for (i64& v : x) {
    const i64 week = floor_div(v, c);
    // The value counts listed days, c to a week. With days 0 to 4, value 7 is week 1, entry 2,
    // which gives 7 + 2 + 1 = 10. Floor division keeps negative values in the right week.
    v = wrap_add(wrap_add(wrap_mul(week, 7), days.data()[floor_mod(v, c)]), 1);
  }
  put_exceptions(x, src, "exc.rows", "exc.days", false, "index out of range");
}

// Symbols of the context streams, then the extra bits of "raw".
void inv_magnitudes(Src& src, const TStage& s, mcvec<i64>& x) {
  if (s.num < 0) out_of_range();
  const u64 mask = s.word;
  mcvec<mcvec<i64>> ctx(64);
  for (int c = 0; c < 64; ++c) {
    // A context absent from the mask keeps an empty stream, so drawing a symbol from it fails the
    // size test below.
    if ((mask >> c & 1) != 0) ctx.data()[c] = src.get(("c" + std::to_string(c)).c_str());
  }
  mcvec<u64> pos(64, 0);
  mcvec<i64> sym;
  int q = 0;
  for (i64 i = 0; i < s.num; ++i) {
    const mcvec<i64>& stream = ctx.data()[q];
    if (pos.data()[q] >= stream.size()) out_of_range();
    const i64 v = stream.data()[pos.data()[q]++];
    const u64 cls = v < 0 ? u64{0} - static_cast<u64>(v) : static_cast<u64>(v);
    // Classes 16..20 name no bit count and classes past 80 more than 63.
    if ((cls > 15 && cls < 21) || cls > 80) out_of_range();
    sym.push_back(v);
    // The class of this symbol, capped at 63, picks the stream of the next one; the first symbol
    // uses stream 0. Symbols must therefore be decoded strictly in order.
    q = static_cast<int>(std::min<u64>(cls, 63));
  }
  mcvec<u8> raw;
  src.get_bytes("raw", raw);
  u64 bit = 0;
  const u64 raw_bits = raw.size() * 8;
  x.clear();
  for (const i64 v : sym) {
    const u64 cls = v < 0 ? u64{0} - static_cast<u64>(v) : static_cast<u64>(v);
    u64 m = cls;
    if (cls > 15) {
      // Class 22 means 5 extra bits, read lowest bit first: extra bits worth 7 give 32 + 7 = 39.
      // Since bit never passes raw_bits, the subtraction in the next test cannot underflow.
      const u64 len = cls - 17;
      if (raw_bits - bit < len) out_of_range();
      u64 extra = 0;
      for (u64 k = 0; k < len; ++k, ++bit) extra |= static_cast<u64>(raw.data()[bit >> 3] >> (bit & 7) & 1) << k;
      m = (u64{1} << len) + extra;
    }
    // With byte5 set the symbol's sign becomes the value's sign; otherwise every value comes out
    // as its magnitude.
    const i64 sign = s.byte5 != 0 ? (v > 0) - (v < 0) : 1;
    x.push_back(wrap_mul(static_cast<i64>(m), sign));
  }
}

void inv_radix(Src& src, const TStage& s, mcvec<i64>& x) {
  // Splits the value in base b and rebuilds it in base a: with a = 100 and b = 60, 125 is 2 and 5
  // and becomes 205.
  for (i64& v : x) v = wrap_add(floor_mod(v, s.b), wrap_mul(floor_div(v, s.b), s.a));
  put_exceptions(x, src, "exc.rows", "exc.val", false, "radix exception row");
}

}  // namespace

i64 floor_div(i64 n, i64 d) {
  if (d == 0) bad_divisor();
  // The smallest i64 divided by -1 would overflow, so this divisor is handled as a wrapping
  // negation.
  if (d == -1) return wrap_sub(0, n);
  i64 q = n / d;
  if (n % d != 0 && ((n < 0) != (d < 0))) --q;
  return q;
}

// For a positive divisor the result lies in 0 to d - 1, also for negative n: -7 mod 5 is 3.
i64 floor_mod(i64 n, i64 d) { return wrap_sub(n, wrap_mul(floor_div(n, d), d)); }

// The doubled terms wrap in 64 bits, so the result is the rounded quotient as long as 2|n| + d and
// 2d fit.
i64 round_div(i64 n, i64 d) {
  const i64 d2 = wrap_add(d, d);
  if (n >= 0) return floor_div(wrap_add(wrap_add(n, n), d), d2);
  return wrap_sub(0, floor_div(wrap_sub(d, wrap_add(n, n)), d2));
}

m2::Stage rec_stage(const RecStage& rec) {
  m2::Stage st;
  st.type = rec.kind == 3 ? m2::Stage::kGrid : m2::Stage::kBits;
  st.width = static_cast<u32>(rec.arg);
  st.step = rec.w0;
  st.phase = rec.w1;
  st.divisor = rec.w2;
  return st;
}

// The values must be sorted ascending. A key that is not among them goes to one extra bucket after
// the last: in 3, 8, 20 key 8 gives 1 and key 9 gives 3.
u64 split_bucket(const mcvec<i64>& values, i64 key) {
  if (values.empty()) mcvec_out_of_range();
  const auto it = std::lower_bound(values.begin(), values.end(), key);
  if (it != values.end() && *it == key) return static_cast<u64>(it - values.begin());
  return values.size();
}

i64 unit_delta_pred(i64 prev, i64 num_p, i64 den_p, i64 num, i64 den) {
  // Cross-multiplying compares the two ratios without dividing. When they differ, prev is rescaled
  // from one to the other: 10 going from 1/2 to 3/2 is 60 / 2 = 30.
  if (wrap_mul(den_p, num) == wrap_mul(num_p, den)) return prev;
  const i128 n = wrap_mul128(wrap_mul128(prev, num), den_p);
  const i128 d = static_cast<i128>(num_p) * den;
  return static_cast<i64>(round_div128(n, d));
}

i64 scaled_base_pred(i64 base_p, i64 num_p, i64 den_p, i64 num, i64 den) {
  return round_div(wrap_mul(wrap_mul(den_p, num), base_p), wrap_mul(num_p, den));
}

i64 key_ratio_pred(i64 k0, i64 k1, i64 a) {
  if (k1 == 0) return 0;
  i64 n = wrap_mul(k0, a);
  i64 d = k1;
  // The sign moves to the numerator because round_div rounds halves away from zero for a positive
  // divisor: 7 * 3 / -2 becomes -21 / 2 and gives -11.
  if (d < 0) {
    d = wrap_sub(0, d);
    n = wrap_sub(0, n);
  }
  return round_div(n, d);
}

// Matches what inv_magnitudes reads: 39 has 6 bits, so its class is 22, and 16, with 5 bits,
// starts the large classes at 21.
int magnitude_class(u64 m) { return m < 16 ? static_cast<int>(m) : 16 + bitlen(m); }

KeyRanks::KeyRanks(int capacity) : capacity_(static_cast<u64>(capacity)) {
  // The slot count must stay a power of two, because find masks the hash with size - 1. Each slot
  // owns capacity_ consecutive cells.
  keys_.assign(1024, 0);
  taken_.assign(1024, 0);
  lens_.assign(1024, 0);
  cells_.assign(1024 * capacity_, 0);
}

u64 KeyRanks::row_key(const mcvec<i64>& k0, const mcvec<i64>* k1, u64 i) {
  const auto a = static_cast<u64>(k0.data()[i]);
  if (k1 == nullptr) return a;
  // Two key columns are folded into 64 bits, and pairs that fold to the same number share one
  // list.
  return static_cast<u64>(k1->data()[i]) + a * 0x9E3779B97F4A7C15ULL;
}

u64 KeyRanks::find(u64 key) const {
  // Returns the slot of the key or the first free slot of its probe run. The loop ends because
  // list keeps at least half of the slots free.
  const u64 mask = keys_.size() - 1;
  u64 slot = ((key * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
  while (taken_.data()[slot] != 0 && keys_.data()[slot] != key) slot = (slot + 1) & mask;
  return slot;
}

void KeyRanks::grow() {
  mcvec<u64> keys = std::move(keys_);
  mcvec<u8> taken = std::move(taken_);
  mcvec<u8> lens = std::move(lens_);
  mcvec<i64> cells = std::move(cells_);
  const u64 slots = keys.size() * 2;
  keys_.assign(slots, 0);
  taken_.assign(slots, 0);
  lens_.assign(slots, 0);
  cells_.assign(slots * capacity_, 0);
  for (u64 i = 0; i < keys.size(); ++i) {
    if (taken.data()[i] == 0) continue;
    // The mask has changed with the size, so each key is placed afresh rather than copied to its
    // old index.
    const u64 slot = find(keys.data()[i]);
    keys_.data()[slot] = keys.data()[i];
    taken_.data()[slot] = 1;
    lens_.data()[slot] = lens.data()[i];
    std::copy_n(cells.data() + i * capacity_, capacity_, cells_.data() + slot * capacity_);
  }
}

i64* KeyRanks::list(u64 key, u8** len) {
  u64 slot = find(key);
  if (taken_.data()[slot] == 0) {
    // Growing moves every list, so pointers from an earlier call end here and the slot has to be
    // looked up again.
    if (used_ + 1 > keys_.size() / 2) {
      grow();
      slot = find(key);
    }
    keys_.data()[slot] = key;
    taken_.data()[slot] = 1;
    ++used_;
  }
  *len = lens_.data() + slot;
  return cells_.data() + slot * capacity_;
}

// Moves one entry to the head and shifts those before it: 5, 8, 9 with pos 2 becomes 9, 5, 8. pos
// must be below the list's length.
void KeyRanks::to_front(i64* list, u64 pos) {
  const i64 v = list[pos];
  std::copy_backward(list, list + pos, list + pos + 1);
  list[0] = v;
}

void KeyRanks::insert(i64* list, u8* len, i64 v) const {
  // A full list loses its last entry to make room. The capacity must be at least 1, or the
  // subtraction wraps.
  const u64 keep = std::min<u64>(*len, capacity_ - 1);
  std::copy_backward(list, list + keep, list + keep + 1);
  list[0] = v;
  *len = static_cast<u8>(keep + 1);
}

void Decoder::inverse(const TStage& stage, mcvec<i64>& x) {
  Src& in = *src;
  switch (stage.type) {
    case 0:
      // Running sum that restores values from differences, so it must go from front to back.
      for (u64 i = 1; i < x.size(); ++i) x.data()[i] = wrap_add(x.data()[i], x.data()[i - 1]);
      break;
    case 1: inv_dictionary(in, x); break;
    case 2: {
      const mcvec<i64> rem = in.get("rem");
      // Checked before the loop, so a short remainder stream fails without changing any value.
      if (rem.size() < x.size()) out_of_range();
      for (u64 i = 0; i < x.size(); ++i) {
        // With step 10 and phase 7, quotient 3 and remainder 0 give back 37.
        x.data()[i] = wrap_add(wrap_add(wrap_mul(stage.a, x.data()[i]), rem.data()[i]), stage.b);
      }
      break;
    }
    case 3: {
      const mcvec<i64> rem = in.get("rem");
      if (rem.size() < x.size()) out_of_range();
      for (u64 i = 0; i < x.size(); ++i) {
        x.data()[i] = wrap_add(rem.data()[i], round_div(wrap_mul(x.data()[i], stage.a), stage.b));
      }
      break;
    }
    case 5:
      for (i64& v : x) v = wrap_add(v, 1);
      break;
    case 14: inv_weekdays(in, stage, x); break;
    case 16: inv_magnitudes(in, stage, x); break;
    case 22: m2::stage_inv(rec_stage(stage.rec), x, nullptr); break;
    case 23: {
      const mcvec<i64> ulp = in.get("ulp");
      m2::stage_inv(rec_stage(stage.rec), x, &ulp);
      break;
    }
    case 27: inv_radix(in, stage, x); break;
    default: fail("stage type " + std::to_string(stage.type) + " not supported by this build");
  }
}

}  // namespace mc::tv
