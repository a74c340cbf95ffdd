// Forward of the value stages: the exact counterpart of the decoder's
// inverse. Every key column and prediction comes from the forward model's
// own decoder and the shared stage rules, so the encoder sees what the
// decoder will see; side streams are appended in the order the inverse
// pulls them.
#include <algorithm>
#include <string>

#include "coders/mathcodec/model/stages.h"
#include "coders/mathcodec/model/value_decoder.h"
#include "coders/mathcodec/numerics/soft_float.h"

namespace mc::tv {

namespace {

using Side = mcvec<mcvec<i64>>;

// The two streams of an exceptions list: row gaps and values.
struct Exceptions {
  // Gaps between exception rows, the first counted from row 0: rows 3, 5, 9 are stored as 3, 2, 4.
  mcvec<i64> rows;
  mcvec<i64> vals;
  // Row of the latest exception, from which the next gap is measured.
  i64 last = 0;

  void add(u64 row, i64 value) {
    rows.push_back(wrap_sub(static_cast<i64>(row), last));
    vals.push_back(value);
    last = static_cast<i64>(row);
  }
  // Rows go before values because put_exceptions pulls them in that order. Both lists are moved
  // out, so this is the last use of the object.
  void append_to(Side& side) {
    side.push_back(std::move(rows));
    side.push_back(std::move(vals));
  }
};

void fwd_dictionary(mcvec<i64>& x, Side& side) {
  // The pool stage fails on an empty column, so an empty dictionary stream is appended instead;
  // the inverse still finds one stream to pull.
  if (x.empty()) {
    side.emplace_back();
    return;
  }
  m2::Stage pool;
  pool.type = m2::Stage::kPool;
  m2::stage_fwd(pool, x, side);
}

// Floor division keeps the remainder in 0..a-1 for a positive a. With a = 10 and b = 3, the value
// -4 gives d = -7, quotient -1 and remainder 3, and the inverse computes -10 + 3 + 3.
void fwd_divmod(const TStage& s, mcvec<i64>& x, Side& side) {
  mcvec<i64> rem(x.size());
  for (u64 i = 0; i < x.size(); ++i) {
    const i64 d = wrap_sub(x.data()[i], s.b);
    const i64 q = floor_div(d, s.a);
    rem.data()[i] = wrap_sub(d, wrap_mul(s.a, q));
    x.data()[i] = q;
  }
  side.push_back(std::move(rem));
}

// Codes v as about q * a / b. With a = 5 and b = 2, v = 9 gives q = round(18 / 5) = 4; the
// prediction is round(20 / 2) = 10 and the remainder -1. The inverse repeats the second rounding
// exactly, so the first one affects only the remainder's size.
void fwd_ratio(const TStage& s, mcvec<i64>& x, Side& side) {
  mcvec<i64> rem(x.size());
  for (u64 i = 0; i < x.size(); ++i) {
    const i64 v = x.data()[i];
    const i64 q = round_div(wrap_mul(v, s.b), s.a);
    rem.data()[i] = wrap_sub(v, round_div(wrap_mul(q, s.a), s.b));
    x.data()[i] = q;
  }
  side.push_back(std::move(rem));
}

// Numbers only the listed weekdays, so that they run on without gaps over the weeks. With days 0
// to 4, v = 9 gives r = 1 and w = 1, hence code 1 + 5 * 1 = 6.
void fwd_weekdays(const TStage& s, mcvec<i64>& x, Side& side) {
  const mcvec<i64>& days = s.list_b;
  const auto c = static_cast<i64>(days.size());
  if (c == 0) fail("bad stage divisor");
  Exceptions exc;
  i64 code = 0;
  for (u64 i = 0; i < x.size(); ++i) {
    const i64 v = x.data()[i];
    const i64 r = floor_mod(wrap_sub(v, 1), 7);
    const i64 w = floor_div(wrap_sub(v, 1), 7);
    const auto at = std::find(days.begin(), days.end(), r);
    if (at != days.end()) {
      code = wrap_add(static_cast<i64>(at - days.begin()), wrap_mul(c, w));
    } else {
      // An unlisted day is stored whole, and its row repeats the previous code (0 at the start).
      // The inverse overwrites that row, so the filler only has to be cheap to code.
      exc.add(i, v);
    }
    x.data()[i] = code;
  }
  exc.append_to(side);
}

// Magnitude classes by context; the extra bits go to "raw", lowest first.
void fwd_magnitudes(const TStage& s, mcvec<i64>& x, Side& side) {
  if (g_fixup) {
    // Table discovery's final emission: the stage belongs to the frame it
    // is building, and takes its row count, sign flag and contexts from
    // the column it emits.
    TStage& fixed = const_cast<TStage&>(s);
    fixed.num = static_cast<int>(x.size());
    fixed.byte5 = std::any_of(x.begin(), x.end(), [](i64 v) { return v < 0; }) ? 1 : 0;
    // The inverse pulls just the context streams named in this mask, so it has to match the
    // non-empty ones appended below.
    fixed.word = magnitude_contexts(x);
  }
  // One symbol stream per context, the context being the class of the preceding value capped at
  // 63. The first value uses context 0.
  mcvec<mcvec<i64>> ctx(64);
  mcvec<i64> raw;
  u64 bit = 0;
  int q = 0;
  for (const i64 v : x) {
    // Negating as unsigned gives the minimum i64 its true magnitude, 2^63.
    const u64 m = v < 0 ? u64{0} - static_cast<u64>(v) : static_cast<u64>(v);
    const int cls = class_of_magnitude(m);
    // With byte5 zero no sign is coded, so the column must then hold no negative values.
    const i64 sign = s.byte5 != 0 ? (v > 0) - (v < 0) : 1;
    ctx.data()[q].push_back(cls * sign);
    // The leading one bit is implied by the class, so cls - 17 bits remain. The magnitude 20 has
    // class 21 and writes 4 bits of value 4, lowest first.
    for (int k = 0; cls > 15 && k < cls - 17; ++k, ++bit) {
      // Each entry of raw holds one byte, and a new entry starts every 8 bits.
      if ((bit & 7) == 0) raw.push_back(0);
      raw.back() |= static_cast<i64>(m >> k & 1) << (bit & 7);
    }
    q = std::min(cls, 63);
  }
  for (auto& c : ctx) {
    if (!c.empty()) side.push_back(std::move(c));
  }
  side.push_back(std::move(raw));
  // The streams now carry everything; inv_magnitudes takes the row count from the stage, not from
  // the column.
  x.clear();
}

// Closes the gaps left by residues of b and above. With a = 100 and b = 60, 159 becomes 59 + 1 *
// 60 = 119, while 160 has residue 60 and becomes an exception whose row repeats the previous code.
void fwd_radix(const TStage& s, mcvec<i64>& x, Side& side) {
  Exceptions exc;
  i64 p = 0;
  for (u64 i = 0; i < x.size(); ++i) {
    const i64 v = x.data()[i];
    const i64 r = floor_mod(v, s.a);
    if (r < s.b) {
      p = wrap_add(r, wrap_mul(floor_div(v, s.a), s.b));
    } else {
      exc.add(i, v);
    }
    x.data()[i] = p;
  }
  exc.append_to(side);
}

void fwd_referenced(Decoder& d, const TStage& s, mcvec<i64>& x) {
  const u64 n = x.size();
  const mcvec<i64>& k0 = key_col(d, s, 0, n, kRangeFault);
  mcvec<i64> out(n);
  for (u64 i = 0; i < n; ++i) {
    i64 r = k0.data()[i];
    // A negative key means the previous row; row 0 has none and keeps its value as it is.
    if (r < 0) r = static_cast<i64>(i) - 1;
    // Subtracts the original value of the referenced row, which is why results go to a separate
    // column. The inverse rebuilds in row order, so a reference has to name an earlier row.
    out.data()[i] = r < 0 ? x.data()[i] : wrap_sub(x.data()[i], x[static_cast<u64>(r)]);
  }
  x = std::move(out);
}

void fwd_split(Decoder& d, const TStage& s, mcvec<i64>& x, Side& side) {
  const mcvec<i64>& k0 = key_col(d, s, 0, x.size(), kRangeFault);
  // The inverse takes its row count from the key column, so the lengths must agree exactly.
  if (k0.size() != x.size()) mcvec_out_of_range();
  // The additional last bucket collects rows whose key is not in the list.
  Side buckets(s.list_b.size() + 1);
  for (u64 i = 0; i < x.size(); ++i) buckets.data()[split_bucket(s.list_b, k0.data()[i])].push_back(x.data()[i]);
  for (auto& b : buckets) {
    // Empty buckets leave no stream; inv_split finds them by counting the keys and skips them too.
    if (!b.empty()) side.push_back(std::move(b));
  }
  x.clear();
}

// The integer t whose prediction is the float, tried at t, t - 1, t + 1.
void fwd_rational_float(Decoder& d, const TStage& s, mcvec<i64>& x, Side& side) {
  const u64 n = x.size();
  mcvec<i64> q;
  d.prodQ(s, n, q, s.a);
  const i64 p = places_scale(s);
  const u64 f = places_float(s);
  const bool even = s.byte3 != 0;
  mcvec<i64> exc(n);
  for (u64 i = 0; i < n; ++i) {
    const i64 v = x.data()[i];
    const u64 bits = s.byte1 == 32 ? mcf::from_f32(static_cast<u32>(v)) : static_cast<u64>(v);
    const u64 u = mcf::mul(bits, mcf::from_i64(q.data()[i]));
    // 2^63 as binary64: beyond it (and for NaN or infinity) no integer fits.
    constexpr u64 kTwo63 = 0x43E0000000000000;
    // Out-of-range products are caught before to_integer and start the search at the minimum
    // instead.
    const i64 t = (u & ~mcf::kSign) >= kTwo63 ? INT64_MIN : to_integer(u, false);
    i64 c = t;
    // The rounded product can miss the right integer by one. An exact neighbour makes the
    // exception 0; without one, t stays and the exception carries the difference in bits.
    for (const i64 cand : {t, wrap_sub(t, 1), wrap_add(t, 1)}) {
      if (gen_bits_b(cand, q.data()[i], s.byte1, even, p, f) == v) {
        c = cand;
        break;
      }
    }
    exc.data()[i] = wrap_sub(v, gen_bits_b(c, q.data()[i], s.byte1, even, p, f));
    x.data()[i] = c;
  }
  side.push_back(std::move(exc));
}

void fwd_row_product(Decoder& d, const TStage& s, mcvec<i64>& x, Side& side) {
  mcvec<i64> q;
  d.prodQ(s, x.size(), q, s.a);
  mcvec<i64> rem(x.size());
  for (u64 i = 0; i < x.size(); ++i) {
    // Floor division by the row's own product from prodQ; what is left goes to the remainder
    // stream.
    const i64 y = floor_div(x.data()[i], q.data()[i]);
    rem.data()[i] = wrap_sub(x.data()[i], wrap_mul(q.data()[i], y));
    x.data()[i] = y;
  }
  side.push_back(std::move(rem));
}

// Key values below 1 would lose the remainder (or divide by zero): such a
// key is refused like a zero divisor.
void fwd_by_key(Decoder& d, const TStage& s, mcvec<i64>& x, Side& side) {
  const u64 n = x.size();
  const mcvec<i64>& k0 = key_col(d, s, 0, n, kRangeFault);
  mcvec<i64> r(n);
  for (u64 i = 0; i < n; ++i) {
    const i64 k = k0.data()[i];
    if (k < 1) fail("bad stage divisor");
    const i64 y = floor_div(x.data()[i], k);
    r.data()[i] = wrap_sub(x.data()[i], wrap_mul(y, k));
    x.data()[i] = y;
  }
  // Sorted distinct keys fix the stream order that inv_by_key repeats. Keys 3, 5, 3 with values 7,
  // 12, 5 give quotients 2, 2, 1 and the streams 1, 2 for key 3 and 2 for key 5.
  mcvec<i64> divisors(k0.begin(), k0.begin() + static_cast<std::ptrdiff_t>(n));
  std::sort(divisors.begin(), divisors.end());
  divisors.erase(std::unique(divisors.begin(), divisors.end()), divisors.end());
  for (const i64 v : divisors) {
    // Dividing by 1 leaves no remainder, so that key gets no stream.
    if (v <= 1) continue;
    mcvec<i64> rem;
    for (u64 i = 0; i < n; ++i) {
      if (k0.data()[i] == v) rem.push_back(r.data()[i]);
    }
    side.push_back(std::move(rem));
  }
}

void fwd_unit_delta(Decoder& d, const TStage& s, mcvec<i64>& x) {
  const u64 n = x.size();
  if (s.keys.empty()) {
    for (u64 i = n; i-- > 1;) x.data()[i] = wrap_sub(x.data()[i], x.data()[i - 1]);
    return;
  }
  mcvec<i64> num;
  mcvec<i64> den;
  d.unit_ratio(s, 0, n, num, den);
  // Goes backwards because the prediction needs the original x[i - 1], which is what the inverse
  // has already rebuilt at that point.
  for (u64 i = n; i-- > 1;) {
    const i64 pred = unit_delta_pred(x.data()[i - 1], num.data()[i - 1], den.data()[i - 1], num.data()[i], den.data()[i]);
    x.data()[i] = wrap_sub(x.data()[i], pred);
  }
}

void fwd_scaled_base(Decoder& d, const TStage& s, mcvec<i64>& x) {
  const u64 n = x.size();
  const mcvec<i64>& base = key_col(d, s, 0, n, kRangeFault);
  mcvec<i64> num;
  mcvec<i64> den;
  if (s.keys.size() > 1) d.unit_ratio(s, 1, n, num, den);
  // Row 0 has no predecessor and stays raw. Later rows are predicted from the previous row of the
  // base key, not of this column.
  for (u64 i = n; i-- > 1;) {
    const i64 pred = s.keys.size() == 1 ? base.data()[i - 1]
                                        : scaled_base_pred(base.data()[i - 1], num.data()[i - 1], den.data()[i - 1],
                                                           num.data()[i], den.data()[i]);
    x.data()[i] = wrap_sub(x.data()[i], pred);
  }
}

void fwd_expression(Decoder& d, const TStage& s, mcvec<i64>& x, Side& side) {
  const mcvec<u64> y = expr_values(d, s);
  if (y.size() != x.size()) mcvec_out_of_range();
  Exceptions exc;
  for (u64 i = 0; i < x.size(); ++i) {
    // Starts from 0 just as the rows of inv_expression do, so both sides agree on the quantised
    // value.
    i64 q = 0;
    quant1b(y.data()[i], s.tail_num, s.tail_byte != 0, q);
    // Stores the difference from the prediction, which the inverse adds rather than overwrites.
    if (x.data()[i] != q) exc.add(i, wrap_sub(x.data()[i], q));
  }
  exc.append_to(side);
  x.clear();
}

void fwd_float_key(Decoder& d, const TStage& s, mcvec<i64>& x) {
  mcvec<i64> pred;
  conveq_pred(s, key_col(d, s, 0, x.size(), kRangeFault), pred);
  for (u64 i = 0; i < x.size(); ++i) {
    // Sign-extends a 32-bit pattern before the subtraction; inv_float_key cuts the sum back to 32
    // bits.
    const i64 v = s.byte1 == 32 ? static_cast<i32>(static_cast<u32>(x.data()[i])) : x.data()[i];
    x.data()[i] = wrap_sub(v, pred.data()[i]);
  }
}

// Identifiers (mode bit 0) count up from 0 in first-seen order; a value
// the decoder could not rebuild fails as it would there.
void fwd_key_rank(Decoder& d, const TStage& s, mcvec<i64>& x, Side& side) {
  const u64 n = x.size();
  const mcvec<i64>& k0 = key_col(d, s, 0, n, "keyrank key");
  const mcvec<i64>* k1 = s.keys.size() > 1 ? &key_col(d, s, 1, n, "keyrank key") : nullptr;
  const bool ids = (s.byte4 & 1) != 0;
  KeyRanks ranks(s.num);
  mcvec<i64> miss;
  i64 counter = 0;
  for (u64 i = 0; i < n; ++i) {
    const i64 v = x.data()[i];
    i64 h = v;
    if (ids) {
      // In identifier mode 0 introduces the next identifier and v >= 1 names identifier v - 1, so
      // 0, 0, 1 means identifiers 0, 1, 0. A value above counter would name one not yet
      // introduced.
      if (v < 0 || v > counter) fail("keyrank index");
      h = v != 0 ? v - 1 : counter++;
    }
    mcvec<i64>& list = ranks.list(KeyRanks::row_key(k0, k1, i));
    const auto at = std::find(list.begin(), list.end(), h);
    if (at != list.end()) {
      // The position is taken before to_front reorders the list, as the decoder looks it up in the
      // old order. Ranks are coded from 1 because 0 marks a miss.
      const auto pos = static_cast<u64>(at - list.begin());
      KeyRanks::to_front(list, pos);
      x.data()[i] = static_cast<i64>(pos) + 1;
      continue;
    }
    // Stores v rather than h, so that the decoder can advance its counter at the same rows. A new
    // identifier is in no list yet, so it is certain to reach this point.
    miss.push_back(v);
    ranks.insert(list, h);
    x.data()[i] = 0;
  }
  side.push_back(std::move(miss));
}
}  // namespace

void Fwd::forward(const TStage& stage, mcvec<i64>& x, mcvec<mcvec<i64>>& side) {
  Decoder& d = model;
  const u64 n = x.size();
  switch (stage.type) {
    case 0:
      // From the end, so that each subtraction still sees the original predecessor.
      for (u64 i = n; i-- > 1;) x.data()[i] = wrap_sub(x.data()[i], x.data()[i - 1]);
      break;
    case 1: fwd_dictionary(x, side); break;
    case 2: fwd_divmod(stage, x, side); break;
    case 3: fwd_ratio(stage, x, side); break;
    case 4: {
      const mcvec<i64>& k0 = key_col(d, stage, 0, n, kRangeFault);
      for (u64 i = 0; i < n; ++i) x.data()[i] = wrap_sub(x.data()[i], k0.data()[i]);
      break;
    }
    case 5:
      for (i64& v : x) v = wrap_sub(v, 1);
      break;
    case 6: fwd_referenced(d, stage, x); break;
    case 7: fwd_split(d, stage, x, side); break;
    case 8: fwd_rational_float(d, stage, x, side); break;
    case 9: fwd_row_product(d, stage, x, side); break;
    case 10: fwd_by_key(d, stage, x, side); break;
    case 11: fwd_unit_delta(d, stage, x); break;
    case 12: fwd_scaled_base(d, stage, x); break;
    case 13: {
      const mcvec<i64> m = key_extremum(d, stage, n);
      for (u64 i = 0; i < n; ++i) {
        // For the minimum the column stores m - x, which the same subtraction undoes; otherwise it
        // stores x - m.
        x.data()[i] = stage.byte4 == 1 ? wrap_sub(m.data()[i], x.data()[i]) : wrap_sub(x.data()[i], m.data()[i]);
      }
      break;
    }
    case 14: fwd_weekdays(stage, x, side); break;
    case 15: {
      const mcvec<i64> p = key_product(d, stage, n);
      // Subtracts bit patterns as integers, so a product that is nearly right leaves a small
      // number and the inverse is exact.
      for (u64 i = 0; i < n; ++i) x.data()[i] = wrap_sub(x.data()[i], p.data()[i]);
      break;
    }
    case 16: fwd_magnitudes(stage, x, side); break;
    case 17: fwd_expression(d, stage, x, side); break;
    // The rolling types are only ever decoded: the column stays as it is.
    case 18:
    case 19:
    case 20:
    case 21: break;
    case 22: m2::stage_fwd(rec_stage(stage.rec), x, side); break;
    case 23: {
      Side ulp;
      m2::stage_fwd(rec_stage(stage.rec), x, ulp);
      for (auto& s : ulp) side.push_back(std::move(s));
      break;
    }
    case 24: fwd_float_key(d, stage, x); break;
    case 25: {
      const mcvec<i64>& k0 = key_col(d, stage, 0, n, "linpred key");
      // Predicts round(a * key / b); the inverse evaluates the same wrapping expression, so an
      // overflow in it cancels out.
      for (u64 i = 0; i < n; ++i) x.data()[i] = wrap_sub(x.data()[i], round_div(wrap_mul(stage.a, k0.data()[i]), stage.b));
      break;
    }
    case 26: {
      const mcvec<i64>& k0 = key_col(d, stage, 0, n, "ratio key");
      const mcvec<i64>& k1 = key_col(d, stage, 1, n, "ratio key");
      for (u64 i = 0; i < n; ++i) x.data()[i] = wrap_sub(x.data()[i], key_ratio_pred(k0.data()[i], k1.data()[i], stage.a));
      break;
    }
    case 27: fwd_radix(stage, x, side); break;
    case 28: fwd_key_rank(d, stage, x, side); break;
    default: fail("bad stage tag");
  }
}

}  // namespace mc::tv
