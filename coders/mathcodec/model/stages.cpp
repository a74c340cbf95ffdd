// Inverse of the value stages: the decoder undoes a slot's stages from the
// last to the first, each pulling its own side streams in the order its
// forward transform appended them. Every index read from a stream or a key
// column is tested before use; a stage whose divisor is zero fails instead
// of dividing.
#include "coders/mathcodec/model/stages.h"

#include <algorithm>
#include <string>

#include "coders/mathcodec/numerics/soft_float.h"

namespace mc::tv {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

[[noreturn]] void bad_divisor() { fail("bad stage divisor"); }

// Floor division of 128-bit values; the one wrapping quotient (min / -1)
// keeps min.
i128 stage_floor_div128(i128 n, i128 d) {
  if (d == 0) bad_divisor();
  if (d == -1) return static_cast<i128>(u128{0} - static_cast<u128>(n));
  i128 q = n / d;
  if ((n % d != 0) && ((n < 0) != (d < 0))) --q;
  return q;
}

// These go through unsigned because signed overflow is undefined, while the format needs plain
// wrapping.
i128 wrap_mul128(i128 a, i128 b) { return static_cast<i128>(static_cast<u128>(a) * static_cast<u128>(b)); }
i128 wrap_add128(i128 a, i128 b) { return static_cast<i128>(static_cast<u128>(a) + static_cast<u128>(b)); }
i128 wrap_sub128(i128 a, i128 b) { return static_cast<i128>(static_cast<u128>(a) - static_cast<u128>(b)); }

// round_div in 128 bits: halves away from zero for a positive divisor.
i128 round_div128(i128 n, i128 d) {
  const i128 d2 = wrap_add128(d, d);
  if (n >= 0) return stage_floor_div128(wrap_add128(wrap_add128(n, n), d), d2);
  return wrap_sub128(0, stage_floor_div128(wrap_sub128(d, wrap_add128(n, n)), d2));
}

[[noreturn]] void out_of_range() { mcvec_out_of_range(); }

// Walks an exceptions list: p advances by each row gap and row p takes the
// next value (`add` adds it instead).
void put_exceptions(mcvec<i64>& x, const mcvec<i64>& rows, const mcvec<i64>& vals, bool add,
                    const char* message) {
  // Surplus values are tolerated, but a row without a value is not.
  if (vals.size() < rows.size()) out_of_range();
  i64 p = 0;
  for (u64 j = 0; j < rows.size(); ++j) {
    p = wrap_add(p, rows.data()[j]);
    // Gaps may be negative, so the running position is tested at both ends. Gaps 3 and 2 address
    // rows 3 and 5.
    if (p < 0 || static_cast<u64>(p) >= x.size()) fail(message);
    i64& v = x.data()[p];
    v = add ? wrap_add(v, vals.data()[j]) : vals.data()[j];
  }
}

void put_exceptions(mcvec<i64>& x, Src& src, const char* rows, const char* vals, bool add,
                    const char* message) {
  // Two separate statements fix the pull order; as arguments of one call, the order of the gets
  // would be unspecified.
  const mcvec<i64> r = src.get(rows);
  const mcvec<i64> v = src.get(vals);
  put_exceptions(x, r, v, add, message);
}

void inv_dictionary(Src& src, mcvec<i64>& x) {
  mcvec<i64> dict = src.get("dict");
  // The stream holds first differences, so summing in place restores the distinct values.
  for (u64 i = 1; i < dict.size(); ++i) dict.data()[i] = wrap_add(dict.data()[i], dict.data()[i - 1]);
  for (i64& v : x) {
    // As unsigned a negative index becomes huge and fails the same test.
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
    // Reverses the code of fwd_weekdays: with five listed days 0 to 4, code 6 is week 1 and
    // position 1, which gives 7 + 1 + 1 = 9. Floor division and modulus keep the position in range
    // for negative codes.
    v = wrap_add(wrap_add(wrap_mul(week, 7), days.data()[floor_mod(v, c)]), 1);
  }
  // Has to come last, because the exception rows hold a repeated code that was just decoded to a
  // wrong day.
  put_exceptions(x, src, "exc.rows", "exc.days", false, kRangeFault);
}

// Symbols of the context streams, then the extra bits of "raw".
void inv_magnitudes(Src& src, const TStage& s, mcvec<i64>& x) {
  // The row count comes from the stage, as the forward emptied the column; the incoming x is
  // ignored.
  if (s.num < 0) out_of_range();
  const u64 mask = s.word;
  mcvec<mcvec<i64>> ctx(64);
  for (int c = 0; c < 64; ++c) {
    // Pulled in ascending context order, the order in which the forward appended its non-empty
    // contexts.
    if ((mask >> c & 1) != 0) ctx.data()[c] = src.get(("c" + std::to_string(c)).c_str());
  }
  // One read position per context, since consecutive symbols may come from different streams.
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
    // The context of the next symbol must be derived exactly as in fwd_magnitudes, or every later
    // read comes from the wrong stream.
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
      const u64 len = cls - 17;
      // bit never passes raw_bits because of this test, so the unsigned subtraction cannot wrap.
      if (raw_bits - bit < len) out_of_range();
      u64 extra = 0;
      for (u64 k = 0; k < len; ++k, ++bit) extra |= static_cast<u64>(raw.data()[bit >> 3] >> (bit & 7) & 1) << k;
      // Puts back the implied leading bit: class 21 has 4 extra bits, and an extra of 4 gives 16 +
      // 4 = 20.
      m = (u64{1} << len) + extra;
    }
    const i64 sign = s.byte5 != 0 ? (v > 0) - (v < 0) : 1;
    // Wrapping lets a magnitude of 2^63 with a negative sign come back as the minimum i64.
    x.push_back(wrap_mul(static_cast<i64>(m), sign));
  }
}

void inv_radix(Src& src, const TStage& s, mcvec<i64>& x) {
  // Splits the code by b and reassembles by a: with a = 100 and b = 60, 119 becomes 59 + 1 * 100 =
  // 159.
  for (i64& v : x) v = wrap_add(floor_mod(v, s.b), wrap_mul(floor_div(v, s.b), s.a));
  put_exceptions(x, src, "exc.rows", "exc.val", false, "radix exception row");
}


void inv_referenced(Decoder& d, const TStage& s, mcvec<i64>& x) {
  const u64 n = x.size();
  const mcvec<i64>& k0 = key_col(d, s, 0, n, kRangeFault);
  mcvec<i64> out(n, 0);
  for (u64 i = 0; i < n; ++i) {
    i64 r = k0.data()[i];
    if (r < 0) r = static_cast<i64>(i) - 1;
    // Reads the rebuilt column, so the referenced row must already be done; a later row would
    // still hold its initial 0.
    out.data()[i] = r < 0 ? x.data()[i] : wrap_add(out[static_cast<u64>(r)], x.data()[i]);
  }
  x = std::move(out);
}

void inv_split(Decoder& d, const TStage& s, mcvec<i64>& x) {
  // A required length of 0 accepts a key column of any size; that size then sets the row count, as
  // the incoming x is empty after fwd_split.
  const mcvec<i64>& k0 = key_col(d, s, 0, 0, kRangeFault);
  const u64 n = k0.size();
  const u64 buckets = s.list_b.size() + 1;
  mcvec<u64> of(n);
  mcvec<u64> count(buckets, 0);
  for (u64 i = 0; i < n; ++i) {
    of.data()[i] = split_bucket(s.list_b, k0.data()[i]);
    ++count.data()[of.data()[i]];
  }
  mcvec<i64> out(n, 0);
  for (u64 k = 0; k < buckets; ++k) {
    // The forward appended nothing for a bucket without rows, so asking for its stream would go
    // wrong.
    if (count.data()[k] == 0) continue;
    const mcvec<i64> g = d.src->get(("g" + std::to_string(k)).c_str());
    if (g.size() < count.data()[k]) out_of_range();
    u64 next = 0;
    for (u64 i = 0; i < n; ++i) {
      // Each bucket kept its values in row order, so one cursor deals them back to the matching
      // rows.
      if (of.data()[i] == k) out.data()[i] = g.data()[next++];
    }
  }
  x = std::move(out);
}

void inv_rational_float(Decoder& d, const TStage& s, mcvec<i64>& x) {
  mcvec<i64> q;
  d.prodQ(s, x.size(), q, s.a);
  const mcvec<i64> exc = d.src->get("exc");
  if (exc.size() < x.size()) out_of_range();
  const i64 p = places_scale(s);
  const u64 f = places_float(s);
  for (u64 i = 0; i < x.size(); ++i) {
    // The exception is an integer distance between bit patterns, so gen_bits_b must give the
    // forward's result to the last bit.
    x.data()[i] = wrap_add(exc.data()[i], gen_bits_b(x.data()[i], q.data()[i], s.byte1, s.byte3 != 0, p, f));
  }
}

void inv_row_product(Decoder& d, const TStage& s, mcvec<i64>& x) {
  mcvec<i64> q;
  d.prodQ(s, x.size(), q, s.a);
  const mcvec<i64> rem = d.src->get("rem");
  if (rem.size() < x.size()) out_of_range();
  for (u64 i = 0; i < x.size(); ++i) x.data()[i] = wrap_add(rem.data()[i], wrap_mul(x.data()[i], q.data()[i]));
}

void inv_by_key(Decoder& d, const TStage& s, mcvec<i64>& x) {
  const u64 n = x.size();
  const mcvec<i64>& k0 = key_col(d, s, 0, n, kRangeFault);
  // Multiplies every row first; the remainders are added below, key by key.
  for (u64 i = 0; i < n; ++i) x.data()[i] = wrap_mul(k0.data()[i], x.data()[i]);
  mcvec<i64> divisors(k0.begin(), k0.begin() + static_cast<std::ptrdiff_t>(n));
  std::sort(divisors.begin(), divisors.end());
  divisors.erase(std::unique(divisors.begin(), divisors.end()), divisors.end());
  for (const i64 v : divisors) {
    // The forward refuses keys below 1 and writes no stream for 1, so none is requested here.
    if (v <= 1) continue;
    // The stream is named after the key itself, and the ascending order of divisors repeats the
    // order of the forward.
    const mcvec<i64> rem = d.src->get(("rem" + std::to_string(v)).c_str());
    u64 next = 0;
    for (u64 i = 0; i < n; ++i) {
      if (k0.data()[i] == v) x.data()[i] = wrap_add(x.data()[i], rem[next++]);
    }
  }
}

void inv_unit_delta(Decoder& d, const TStage& s, mcvec<i64>& x) {
  const u64 n = x.size();
  if (s.keys.empty()) {
    for (u64 i = 1; i < n; ++i) x.data()[i] = wrap_add(x.data()[i], x.data()[i - 1]);
    return;
  }
  mcvec<i64> num;
  mcvec<i64> den;
  d.unit_ratio(s, 0, n, num, den);
  // Must run upwards: each prediction uses the already restored x[i - 1].
  for (u64 i = 1; i < n; ++i) {
    const i64 pred = unit_delta_pred(x.data()[i - 1], num.data()[i - 1], den.data()[i - 1], num.data()[i], den.data()[i]);
    x.data()[i] = wrap_add(x.data()[i], pred);
  }
}

void inv_scaled_base(Decoder& d, const TStage& s, mcvec<i64>& x) {
  const u64 n = x.size();
  const mcvec<i64>& base = key_col(d, s, 0, n, kRangeFault);
  // With a lone key there is no ratio to apply, and the previous base value is the prediction
  // itself.
  if (s.keys.size() == 1) {
    for (u64 i = 1; i < n; ++i) x.data()[i] = wrap_add(x.data()[i], base.data()[i - 1]);
    return;
  }
  mcvec<i64> num;
  mcvec<i64> den;
  d.unit_ratio(s, 1, n, num, den);
  for (u64 i = 1; i < n; ++i) {
    const i64 pred = scaled_base_pred(base.data()[i - 1], num.data()[i - 1], den.data()[i - 1], num.data()[i], den.data()[i]);
    x.data()[i] = wrap_add(x.data()[i], pred);
  }
}

void inv_extremum(Decoder& d, const TStage& s, mcvec<i64>& x) {
  const mcvec<i64> m = key_extremum(d, s, x.size());
  for (u64 i = 0; i < x.size(); ++i) {
    // Subtracting from the minimum is its own inverse: m - (m - x) is x.
    x.data()[i] = s.byte4 == 1 ? wrap_sub(m.data()[i], x.data()[i]) : wrap_add(x.data()[i], m.data()[i]);
  }
}

void inv_expression(Decoder& d, const TStage& s, mcvec<i64>& x) {
  const mcvec<u64> y = expr_values(d, s);
  // The expression decides the number of rows; the forward left the column empty.
  x.assign(y.size(), 0);
  for (u64 i = 0; i < y.size(); ++i) quant1b(y.data()[i], s.tail_num, s.tail_byte != 0, x.data()[i]);
  // Adds each stored difference to the quantised value; rows without one were predicted exactly.
  put_exceptions(x, *d.src, "rows", "res", true, kRangeFault);
}

// The first bucket whose key is not below t, when its key is t.
bool stage_bucket_at(const Groups& g, i64 t, u64& at) {
  // at is written even when the result is false, and may then equal the number of keys, so callers
  // must not index with it.
  if (g.bucket_keys.empty()) out_of_range();
  const auto it = std::lower_bound(g.bucket_keys.begin(), g.bucket_keys.end(), t);
  at = static_cast<u64>(it - g.bucket_keys.begin());
  return it != g.bucket_keys.end() && *it == t;
}

void inv_rolling(Decoder& d, const TStage& s, mcvec<i64>& x) {
  const Groups g = roll_groups(s.spec_a, static_cast<i64>(s.spec_b), s.spec_c);
  const mcvec<i64> agg = roll_agg(s.spec_a, g, s.roll_num, s.roll_byte, s.tail_num);
  const mcvec<i64>& k0 = key_col(d, s, 0, 0, kRangeFault);
  x.assign(k0.size(), 0);
  for (u64 i = 0; i < k0.size(); ++i) {
    u64 at = 0;
    // Rows whose scaled key matches no bucket keep 0 as their prediction, and the exceptions
    // correct them.
    if (stage_bucket_at(g, wrap_mul(static_cast<i64>(s.spec_d), k0.data()[i]), at)) x.data()[i] = agg[at];
  }
  put_exceptions(x, *d.src, "rows", "res", true, kRangeFault);
}

void inv_bucket_index(Decoder& d, const TStage& s, mcvec<i64>& x) {
  const Groups g = roll_groups(s.spec_a, static_cast<i64>(s.spec_b), s.spec_c);
  const mcvec<i64> rows = d.src->get("bad.rows");
  const mcvec<i64> vals = d.src->get("bad.val");
  const u64 n = x.size();
  mcvec<u8> bad(n, 0);
  i64 p = 0;
  for (const i64 gap : rows) {
    p = wrap_add(p, gap);
    if (p < 0 || static_cast<u64>(p) >= n) out_of_range();
    // Marked before the main loop because these rows must not move the bucket cursor.
    bad.data()[p] = 1;
  }
  mcvec<i64> out(n, 0);
  i64 v = 0;
  for (u64 i = 0; i < n; ++i) {
    if (bad.data()[i] != 0) continue;
    // Each entry says how many buckets to skip after the last one used: 0, 0, 2 selects buckets 0,
    // 1 and 4.
    const i64 at = wrap_add(v, x.data()[i]);
    out.data()[i] = floor_div(g.bucket_keys[static_cast<u64>(at)], static_cast<i64>(s.spec_d));
    v = wrap_add(at, 1);
  }
  // Fills the marked rows, which the loop left at 0, with their stored values.
  put_exceptions(out, rows, vals, false, kRangeFault);
  x = std::move(out);
}

void inv_float_key(Decoder& d, const TStage& s, mcvec<i64>& x) {
  mcvec<i64> pred;
  conveq_pred(s, key_col(d, s, 0, x.size(), kRangeFault), pred);
  for (u64 i = 0; i < x.size(); ++i) {
    const i64 v = wrap_add(x.data()[i], pred.data()[i]);
    // Keeps the low 32 bits, zero-extended, so the carry or borrow of the 64-bit arithmetic
    // disappears.
    x.data()[i] = s.byte1 == 32 ? static_cast<i64>(static_cast<u64>(v) & 0xFFFFFFFF) : v;
  }
}

void inv_key_rank(Decoder& d, const TStage& s, mcvec<i64>& x) {
  const u64 n = x.size();
  const mcvec<i64> miss = d.src->get("miss");
  const mcvec<i64>& k0 = key_col(d, s, 0, n, "keyrank key");
  const mcvec<i64>* k1 = s.keys.size() > 1 ? &key_col(d, s, 1, n, "keyrank key") : nullptr;
  const bool ids = (s.byte4 & 1) != 0;
  KeyRanks ranks(s.num);
  i64 counter = 0;
  u64 next_miss = 0;
  for (u64 i = 0; i < n; ++i) {
    mcvec<i64>& list = ranks.list(KeyRanks::row_key(k0, k1, i));
    const i64 r = x.data()[i];
    if (r != 0) {
      // r < 1 is tested first, so the unsigned subtraction that follows cannot wrap.
      if (r < 1 || static_cast<u64>(r) - 1 >= list.size()) fail("keyrank rank");
      KeyRanks::to_front(list, static_cast<u64>(r) - 1);
      // After to_front the value sits at index 0. Identifiers are stored from 0 but appear in the
      // column from 1, hence the added 1.
      x.data()[i] = wrap_add(list.data()[0], ids ? 1 : 0);
      continue;
    }
    if (next_miss >= miss.size()) fail("keyrank misses");
    const i64 u = miss.data()[next_miss++];
    i64 v = u;
    if (ids) {
      if (u < 0 || u > counter) fail("keyrank index");
      // Mirrors fwd_key_rank: u = 0 takes the next identifier and any other u names identifier u -
      // 1. Both counters must advance at the same rows.
      v = u != 0 ? u - 1 : counter++;
    }
    ranks.insert(list, v);
    // The column receives the coded u, whereas the list holds the identifier v.
    x.data()[i] = u;
  }
}
}  // namespace

// Returns key column k after checking that the key exists and has at least n rows. The column may
// be longer, so callers that work on n rows have to stop there.
const mcvec<i64>& key_col(Decoder& d, const TStage& s, u64 k, u64 n, const char* message) {
  if (k >= s.keys.size()) out_of_range();
  const mcvec<i64>& col = d.rI(s.keys.data()[k]);
  if (col.size() < n) fail(message);
  return col;
}

mcvec<i64> key_extremum(Decoder& d, const TStage& s, u64 n) {
  const mcvec<i64>& k0 = key_col(d, s, 0, n, kRangeFault);
  // Copies just n rows, since the key column may be longer and the result is modified below.
  mcvec<i64> m(k0.begin(), k0.begin() + static_cast<std::ptrdiff_t>(n));
  // 0 takes the maximum and 1 the minimum over the keys; another mode uses the first key alone.
  if (s.byte4 != 0 && s.byte4 != 1) return m;
  for (u64 k = 1; k < s.keys.size(); ++k) {
    const mcvec<i64>& col = key_col(d, s, k, n, kRangeFault);
    for (u64 i = 0; i < n; ++i) {
      m.data()[i] = s.byte4 == 0 ? std::max(m.data()[i], col.data()[i]) : std::min(m.data()[i], col.data()[i]);
    }
  }
  return m;
}

// Multiplies the float bits of the first key by the real column of the second, row by row, and
// returns the products as bit patterns for integer comparison with the column.
mcvec<i64> key_product(Decoder& d, const TStage& s, u64 n) {
  const mcvec<i64>& bits = key_col(d, s, 0, n, kRangeFault);
  if (s.keys.size() < 2) out_of_range();
  const mcvec<i64>& real = d.rD(s.keys.data()[1]);
  if (real.size() < n) out_of_range();
  mcvec<i64> p(n);
  for (u64 i = 0; i < n; ++i) {
    const auto r = static_cast<u64>(real.data()[i]);
    const auto b = static_cast<u64>(bits.data()[i]);
    if (s.byte1 == 32) {
      // The 32-bit factor is widened, multiplied in binary64 and only then narrowed; both
      // directions call this function and so share its rounding.
      const u32 f = mcf::to_f32(mcf::mul(mcf::from_f32(static_cast<u32>(b)), r));
      p.data()[i] = static_cast<i32>(f);
    } else {
      p.data()[i] = static_cast<i64>(mcf::mul(b, r));
    }
  }
  return p;
}

mcvec<u64> expr_values(Decoder& d, const TStage& s) {
  mcvec<mcvec<u64>> leaves;
  for (const TLeaf& leaf : s.leaves) {
    // Tested before the cast, which would turn a negative key number into a huge index.
    if (leaf.a < 0) out_of_range();
    const Key& key = s.keys[static_cast<u64>(leaf.a)];
    mcvec<u64> col;
    if (leaf.kind == 1) {
      const mcvec<i64>& real = d.rD(key);
      col.assign(real.begin(), real.end());
    } else if (leaf.kind == 3) {
      col = ext_eval_b(leaf, d.rI(key));
    } else {
      const mcvec<i64>& ints = d.rI(key);
      col.resize(ints.size());
      // Computed once per leaf; 0 is just a filler for the case in which no scaling is done.
      const u64 scale = leaf.b != 0 ? mcf::from_i64(pow10(leaf.b)) : 0;
      for (u64 i = 0; i < ints.size(); ++i) {
        const i64 v = ints.data()[i];
        u64& out = col.data()[i];
        if (leaf.kind == 0) {
          // Divides by the power of ten instead of multiplying by its reciprocal, which binary64
          // cannot hold exactly. With b = 2 the integer 1234 becomes 12.34.
          out = leaf.b != 0 ? mcf::div(mcf::from_i64(v), scale) : mcf::from_i64(v);
        } else {
          out = leaf.b == 32 ? mcf::from_f32(static_cast<u32>(v)) : static_cast<u64>(v);
        }
      }
    }
    leaves.push_back(std::move(col));
  }
  return evb(s.expr, static_cast<int>(s.expr.size()) - 1, leaves);
}

i64 places_scale(const TStage& s) { return pow10(s.byte2); }

// Below 1 place the factor is 1, without asking pow10.
u64 places_float(const TStage& s) { return s.byte2 < 1 ? mcf::from_i64(1) : mcf::from_i64(pow10(s.byte2)); }

m2::Stage rec_stage(const RecStage& rec) {
  m2::Stage st;
  // Kind 3 is the grid and any other kind is treated as bits; a bits stage ignores the step, phase
  // and divisor copied below.
  st.type = rec.kind == 3 ? m2::Stage::kGrid : m2::Stage::kBits;
  st.width = static_cast<u32>(rec.arg);
  st.step = rec.w0;
  st.phase = rec.w1;
  st.divisor = rec.w2;
  return st;
}

u64 split_bucket(const mcvec<i64>& values, i64 key) {
  if (values.empty()) mcvec_out_of_range();
  // The search needs the list in ascending order. For the list 2, 5, key 5 goes to bucket 1, and
  // key 4 goes to the final bucket 2 for unlisted keys.
  const auto it = std::lower_bound(values.begin(), values.end(), key);
  if (it != values.end() && *it == key) return static_cast<u64>(it - values.begin());
  return values.size();
}

i64 unit_delta_pred(i64 prev, i64 num_p, i64 den_p, i64 num, i64 den) {
  // Equal ratios are found by cross-multiplying, so the previous value passes through without
  // division, even when both products are 0.
  if (wrap_mul(den_p, num) == wrap_mul(num_p, den)) return prev;
  // Scales prev from the old ratio to the new one. With prev 10, an old ratio 1/1 and a new one
  // 3/2, n is 30, d is 2 and the prediction 15. Three factors can exceed 128 bits, so this product
  // wraps, while the two-factor d below cannot overflow.
  const i128 n = wrap_mul128(wrap_mul128(prev, num), den_p);
  const i128 d = static_cast<i128>(num_p) * den;
  return static_cast<i64>(round_div128(n, d));
}

i64 scaled_base_pred(i64 base_p, i64 num_p, i64 den_p, i64 num, i64 den) {
  // The same rescaling applied to the base key, but with 64-bit products that wrap alike in both
  // directions.
  return round_div(wrap_mul(wrap_mul(den_p, num), base_p), wrap_mul(num_p, den));
}

i64 key_ratio_pred(i64 k0, i64 k1, i64 a) {
  // A zero denominator predicts 0, so the row is stored unchanged instead of failing.
  if (k1 == 0) return 0;
  i64 n = wrap_mul(k0, a);
  i64 d = k1;
  // Moves the sign to the numerator, since halves round away from zero for a positive divisor: 7
  // over -2 becomes -7 over 2.
  if (d < 0) {
    d = wrap_sub(0, d);
    n = wrap_sub(0, n);
  }
  return round_div(n, d);
}

// Magnitudes below 16 are their own class. 16 has five bits and so class 21, and 2^63 reaches the
// top class, 80.
int class_of_magnitude(u64 m) { return m < 16 ? static_cast<int>(m) : 16 + bitlen(m); }

u64 magnitude_contexts(const mcvec<i64>& x) {
  u64 mask = 0;
  int q = 0;
  for (const i64 v : x) {
    // Marks the context a value is coded in before moving on to its class. The last value's class
    // therefore sets no bit, and an empty column gives 0.
    mask |= u64{1} << q;
    q = std::min(class_of_magnitude(v < 0 ? u64{0} - static_cast<u64>(v) : static_cast<u64>(v)), 63);
  }
  return mask;
}

KeyRanks::KeyRanks(int capacity) : capacity_(static_cast<u64>(capacity)) {
  if (capacity < 1 || capacity > 255) fail("bad keyrank");
  // The table size must stay a power of two, because find uses size - 1 as a mask.
  keys_.assign(1024, 0);
  // An entry of 0 means a free slot, so list numbers are stored plus one.
  entry_.assign(1024, 0);
}

u64 KeyRanks::row_key(const mcvec<i64>& k0, const mcvec<i64>* k1, u64 i) {
  const auto a = static_cast<u64>(k0.data()[i]);
  if (k1 == nullptr) return a;
  // Folds two keys into one 64-bit number. Two pairs that happen to collide share a list, which
  // costs compression only, as both directions compute the same number.
  return static_cast<u64>(k1->data()[i]) + a * 0x9E3779B97F4A7C15ULL;
}

// Linear probing that returns either the key's slot or the free slot where it belongs. The loop
// ends because list() keeps at least half of the slots free.
u64 KeyRanks::find(u64 key) const {
  const u64 mask = keys_.size() - 1;
  u64 slot = ((key * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
  while (entry_.data()[slot] != 0 && keys_.data()[slot] != key) slot = (slot + 1) & mask;
  return slot;
}

void KeyRanks::grow() {
  const mcvec<u64> keys = std::move(keys_);
  const mcvec<u64> entry = std::move(entry_);
  keys_.assign(keys.size() * 2, 0);
  entry_.assign(keys.size() * 2, 0);
  for (u64 i = 0; i < keys.size(); ++i) {
    if (entry.data()[i] == 0) continue;
    // The mask has changed with the size, so each key is probed again; the list numbers themselves
    // stay valid.
    const u64 slot = find(keys.data()[i]);
    keys_.data()[slot] = keys.data()[i];
    entry_.data()[slot] = entry.data()[i];
  }
}

mcvec<i64>& KeyRanks::list(u64 key) {
  u64 slot = find(key);
  if (entry_.data()[slot] == 0) {
    // Keeps the table at most half full: with 1024 slots, the 513th key doubles it.
    if (lists_.size() + 1 > keys_.size() / 2) {
      grow();
      // The slot found before growing belongs to the old layout.
      slot = find(key);
    }
    // Appending may relocate the lists, so a reference returned earlier must not be kept over
    // another call; the key-rank loops fetch theirs anew for each row.
    lists_.emplace_back();
    keys_.data()[slot] = key;
    entry_.data()[slot] = lists_.size();
  }
  return lists_.data()[entry_.data()[slot] - 1];
}

void KeyRanks::to_front(mcvec<i64>& list, u64 pos) {
  // Rotates only the first pos + 1 entries, so the others keep their order: moving position 2 of
  // 4, 7, 9 to the front gives 9, 4, 7.
  std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(pos),
              list.begin() + static_cast<std::ptrdiff_t>(pos) + 1);
}

void KeyRanks::insert(mcvec<i64>& list, i64 v) const {
  // The back holds the least recently used value, which makes room when the list is full. Encoder
  // and decoder must evict alike, or their ranks drift apart.
  if (list.size() == capacity_) list.pop_back();
  list.insert(list.begin(), v);
}

void Decoder::inverse(const TStage& stage, mcvec<i64>& x) {
  Src& in = *src;
  const u64 n = x.size();
  switch (stage.type) {
    case 0:
      // Upwards, so that each step adds a predecessor that is already restored.
      for (u64 i = 1; i < n; ++i) x.data()[i] = wrap_add(x.data()[i], x.data()[i - 1]);
      break;
    case 1: inv_dictionary(in, x); break;
    case 2: {
      const mcvec<i64> rem = in.get("rem");
      if (rem.size() < n) out_of_range();
      for (u64 i = 0; i < n; ++i) {
        x.data()[i] = wrap_add(wrap_add(wrap_mul(stage.a, x.data()[i]), rem.data()[i]), stage.b);
      }
      break;
    }
    case 3: {
      const mcvec<i64> rem = in.get("rem");
      if (rem.size() < n) out_of_range();
      for (u64 i = 0; i < n; ++i) {
        // Repeats the rounded prediction of fwd_ratio, so adding the remainder restores the value
        // exactly.
        x.data()[i] = wrap_add(rem.data()[i], round_div(wrap_mul(x.data()[i], stage.a), stage.b));
      }
      break;
    }
    case 4: {
      const mcvec<i64>& k0 = key_col(*this, stage, 0, n, kRangeFault);
      for (u64 i = 0; i < n; ++i) x.data()[i] = wrap_add(x.data()[i], k0.data()[i]);
      break;
    }
    case 5:
      for (i64& v : x) v = wrap_add(v, 1);
      break;
    case 6: inv_referenced(*this, stage, x); break;
    case 7: inv_split(*this, stage, x); break;
    case 8: inv_rational_float(*this, stage, x); break;
    case 9: inv_row_product(*this, stage, x); break;
    case 10: inv_by_key(*this, stage, x); break;
    case 11: inv_unit_delta(*this, stage, x); break;
    case 12: inv_scaled_base(*this, stage, x); break;
    case 13: inv_extremum(*this, stage, x); break;
    case 14: inv_weekdays(in, stage, x); break;
    case 15: {
      const mcvec<i64> p = key_product(*this, stage, n);
      for (u64 i = 0; i < n; ++i) x.data()[i] = wrap_add(x.data()[i], p.data()[i]);
      break;
    }
    case 16: inv_magnitudes(in, stage, x); break;
    case 17: inv_expression(*this, stage, x); break;
    case 18: inv_rolling(*this, stage, x); break;
    case 19: inv_bucket_index(*this, stage, x); break;
    case 22: m2::stage_inv(rec_stage(stage.rec), x, nullptr); break;
    case 23: {
      const mcvec<i64> ulp = in.get("ulp");
      m2::stage_inv(rec_stage(stage.rec), x, &ulp);
      break;
    }
    case 24: inv_float_key(*this, stage, x); break;
    case 25: {
      const mcvec<i64>& k0 = key_col(*this, stage, 0, n, "linpred key");
      for (u64 i = 0; i < n; ++i) x.data()[i] = wrap_add(x.data()[i], round_div(wrap_mul(stage.a, k0.data()[i]), stage.b));
      break;
    }
    case 26: {
      const mcvec<i64>& k0 = key_col(*this, stage, 0, n, "ratio key");
      const mcvec<i64>& k1 = key_col(*this, stage, 1, n, "ratio key");
      for (u64 i = 0; i < n; ++i) x.data()[i] = wrap_add(x.data()[i], key_ratio_pred(k0.data()[i], k1.data()[i], stage.a));
      break;
    }
    case 27: inv_radix(in, stage, x); break;
    case 28: inv_key_rank(*this, stage, x); break;
    // 20 and 21 are read as 18 and 19; anything else is no stage.
    default: fail("bad stage tag");
  }
}

}  // namespace mc::tv
