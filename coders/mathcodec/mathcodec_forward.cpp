// Forward of the value stages: the exact counterpart of the decoder's
// inverse. Every key column and prediction comes from the forward model's
// own decoder and the shared stage rules, so the encoder sees what the
// decoder will see; side streams are appended in the order the inverse
// pulls them.
#include <algorithm>
#include <string>

#include "coders/mathcodec/mathcodec_decoder.h"
#include "coders/mathcodec/mathcodec_stages.h"

namespace mc::tv {

namespace {

using Side = mcvec<mcvec<i64>>;

// The two streams of an exceptions list: row gaps and values.
struct Exceptions {
  mcvec<i64> rows;
  mcvec<i64> vals;
  // Starting at 0 makes the first gap the row number itself: rows 2 and 5 are stored as 2 and 3.
  i64 last = 0;

  void add(u64 row, i64 value) {
    rows.push_back(wrap_sub(static_cast<i64>(row), last));
    vals.push_back(value);
    last = static_cast<i64>(row);
  }
  void append_to(Side& side) {
    // The lists are moved out, rows before values, so this is called once, after the last add.
    side.push_back(std::move(rows));
    side.push_back(std::move(vals));
  }
};

void fwd_dictionary(mcvec<i64>& x, Side& side) {
  // An empty column still appends one side stream, itself empty, and bypasses the pool stage.
  if (x.empty()) {
    side.emplace_back();
    return;
  }
  m2::Stage pool;
  pool.type = m2::Stage::kPool;
  m2::stage_fwd(pool, x, side);
}

void fwd_divmod(const TStage& s, mcvec<i64>& x, Side& side) {
  mcvec<i64> rem(x.size());
  for (u64 i = 0; i < x.size(); ++i) {
    // With a = 10 and b = 3, the value -4 gives d = -7, quotient -1 and remainder 3; b + a * q +
    // rem restores it.
    const i64 d = wrap_sub(x.data()[i], s.b);
    const i64 q = floor_div(d, s.a);
    rem.data()[i] = wrap_sub(d, wrap_mul(s.a, q));
    x.data()[i] = q;
  }
  side.push_back(std::move(rem));
}

void fwd_ratio(const TStage& s, mcvec<i64>& x, Side& side) {
  mcvec<i64> rem(x.size());
  for (u64 i = 0; i < x.size(); ++i) {
    const i64 v = x.data()[i];
    // The remainder is taken against the rounded way back, so rounding loses nothing. With a = 5
    // and b = 2, 11 gives q = 4, which maps back to 10 and leaves 1.
    const i64 q = round_div(wrap_mul(v, s.b), s.a);
    rem.data()[i] = wrap_sub(v, round_div(wrap_mul(q, s.a), s.b));
    x.data()[i] = q;
  }
  side.push_back(std::move(rem));
}

void fwd_weekdays(const TStage& s, mcvec<i64>& x, Side& side) {
  const mcvec<i64>& days = s.list_b;
  const auto c = static_cast<i64>(days.size());
  if (c == 0) fail("bad stage divisor");
  Exceptions exc;
  i64 code = 0;
  for (u64 i = 0; i < x.size(); ++i) {
    const i64 v = x.data()[i];
    // Numbers only the listed weekdays. With days 0 to 4, value 9 has r = 1 and w = 1, giving code
    // 1 + 5 * 1 = 6. A day not listed becomes an exception and repeats the previous code.
    const i64 r = floor_mod(wrap_sub(v, 1), 7);
    const i64 w = floor_div(wrap_sub(v, 1), 7);
    const auto at = std::find(days.begin(), days.end(), r);
    if (at != days.end()) {
      code = wrap_add(static_cast<i64>(at - days.begin()), wrap_mul(c, w));
    } else {
      exc.add(i, v);
    }
    x.data()[i] = code;
  }
  exc.append_to(side);
}

// Magnitude classes by context; the extra bits go to "raw", lowest first.
void fwd_magnitudes(const TStage& stage, mcvec<i64>& x, Side& side) {
  TStage& s = const_cast<TStage&>(stage);
  // Records in the stage what the streams alone do not tell: the row count, whether signs occur,
  // and a mask of the contexts used. The context rule here must match the coding loop below, so
  // that the mask names exactly the streams appended.
  if (g_fixup) {
    s.num = static_cast<int>(x.size());
    s.byte5 = std::any_of(x.begin(), x.end(), [](i64 v) { return v < 0; }) ? 1 : 0;
    u64 mask = 0;
    int q = 0;
    for (const i64 v : x) {
      mask |= u64{1} << q;
      q = std::min(magnitude_class(v < 0 ? u64{0} - static_cast<u64>(v) : static_cast<u64>(v)), 63);
    }
    s.word = mask;
  }
  mcvec<mcvec<i64>> ctx(64);
  mcvec<i64> raw;
  u64 bit = 0;
  int q = 0;
  for (const i64 v : x) {
    // Negating as unsigned also covers the smallest i64, whose magnitude 2^63 has no positive i64.
    const u64 m = v < 0 ? u64{0} - static_cast<u64>(v) : static_cast<u64>(v);
    const int cls = magnitude_class(m);
    const i64 sign = s.byte5 != 0 ? (v > 0) - (v < 0) : 1;
    ctx.data()[q].push_back(cls * sign);
    // Classes above 17 add cls - 17 low bits, so class 20 adds three. The bit counter runs on
    // across values, packing eight bits to each raw entry.
    for (int k = 0; cls > 15 && k < cls - 17; ++k, ++bit) {
      if ((bit & 7) == 0) raw.push_back(0);
      raw.back() |= static_cast<i64>(m >> k & 1) << (bit & 7);
    }
    q = std::min(cls, 63);
  }
  for (auto& c : ctx) {
    if (!c.empty()) side.push_back(std::move(c));
  }
  side.push_back(std::move(raw));
  // The side streams now carry the whole column, so nothing stays in x.
  x.clear();
}

void fwd_radix(const TStage& s, mcvec<i64>& x, Side& side) {
  Exceptions exc;
  i64 p = 0;
  for (u64 i = 0; i < x.size(); ++i) {
    const i64 v = x.data()[i];
    const i64 r = floor_mod(v, s.a);
    // With a = 100 and b = 60, 230 becomes 30 + 2 * 60 = 150. For 175 the remainder 75 is too
    // large, so it is kept as an exception and the previous code is repeated.
    if (r < s.b) {
      p = wrap_add(r, wrap_mul(floor_div(v, s.a), s.b));
    } else {
      exc.add(i, v);
    }
    x.data()[i] = p;
  }
  exc.append_to(side);
}

}  // namespace

void Fwd::forward(const TStage& stage, mcvec<i64>& x, mcvec<mcvec<i64>>& side) {
  switch (stage.type) {
    case 0:
      // Runs from the end so that each difference still sees its unmodified predecessor: 5, 8, 12
      // becomes 5, 3, 4.
      for (u64 i = x.size(); i-- > 1;) x.data()[i] = wrap_sub(x.data()[i], x.data()[i - 1]);
      break;
    case 1: fwd_dictionary(x, side); break;
    case 2: fwd_divmod(stage, x, side); break;
    case 3: fwd_ratio(stage, x, side); break;
    case 5:
      for (i64& v : x) v = wrap_sub(v, 1);
      break;
    case 14: fwd_weekdays(stage, x, side); break;
    case 16: fwd_magnitudes(stage, x, side); break;
    case 18:
    case 19:
    case 20:
    // These four types leave the column unchanged and add no side stream.
    case 21: break;
    case 22: m2::stage_fwd(rec_stage(stage.rec), x, side); break;
    case 23: {
      Side ulp;
      m2::stage_fwd(rec_stage(stage.rec), x, ulp);
      for (auto& s : ulp) side.push_back(std::move(s));
      break;
    }
    case 27: fwd_radix(stage, x, side); break;
    default: fail("stage type " + std::to_string(stage.type) + " not supported by this build");
  }
}

}  // namespace mc::tv
