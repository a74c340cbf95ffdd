// The value model of text-like regions: reading classes, slots, latents and tokens.
#include "coders/mathcodec/model/value_decoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "coders/mathcodec/model/expressions.h"
#include "coders/mathcodec/numerics/decimal_conversion.h"
#include "coders/mathcodec/numerics/soft_float.h"

namespace mc::tv {

namespace {

constexpr u64 kMaxOffset = std::numeric_limits<u32>::max();

// Keeps the low eight bits of each value with no range test, so 256 becomes 0 and -1 becomes 255.
mcvec<u8> low_bytes(const mcvec<i64>& values) {
  mcvec<u8> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out.data()[i] = static_cast<u8>(values.data()[i]);
  return out;
}

// Offsets and lengths must fit the token column's 32-bit fields.
u32 offset32(u64 v) {
  if (v > kMaxOffset) mcvec_out_of_range();
  return static_cast<u32>(v);
}

// Tests the sign before the cast, since a negative value would otherwise turn into a huge unsigned
// one. The token index of mode 1 goes through it as well as the lengths.
u64 length_of(i64 v) {
  if (v < 0) mcvec_out_of_range();
  return static_cast<u64>(v);
}

// Slots are numbered apart from parts: slot_parts turns the slot number into a position in the
// part list, which also holds literal parts.
const Slot& slot_of(const Frame& frame, int cls, int slot) {
  const Cls& c = frame.classes[static_cast<size_t>(cls)];
  const int part = c.slot_parts[static_cast<size_t>(slot)];
  return c.parts[static_cast<size_t>(part)].slot;
}

// Flags the columns that keys will read later, so that decode_slot copies just those. Kinds 1 to 3
// read the raw column (2 and 3 through magnitude_classes) and kind 6 the intermediate one. A key
// naming a class or slot outside the frame is passed over here without failing. A new key kind
// that reads either column must be added to these tests.
void mark_keys(const mcvec<TStage>& stages, const Frame& frame, mcvec<mcvec<u8>>& need_raw,
               mcvec<mcvec<u8>>& need_inter) {
  for (const TStage& st : stages) {
    for (const Key& k : st.keys) {
      if (k.a < 0 || static_cast<size_t>(k.a) >= frame.classes.size()) continue;
      if (k.b < 0 || k.b >= frame.classes[static_cast<size_t>(k.a)].nslots) continue;
      if (k.kind >= 1 && k.kind <= 3) need_raw[static_cast<size_t>(k.a)][static_cast<size_t>(k.b)] = 1;
      if (k.kind == 6) need_inter[static_cast<size_t>(k.a)][static_cast<size_t>(k.b)] = 1;
    }
  }
}

// The verbatim rows of a value slot: ascending gaps from row 0, each row
// below n and none repeated, with its text.
void read_exceptions(Src& src, u64 n, NZ& nz) {
  const mcvec<i64> rows = src.get("exc.rows");
  const mcvec<i64> lens = src.get("exc.len");
  const mcvec<i64> bytes = src.get("exc.bytes");
  u64 row = 0;
  u64 taken = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    const i64 gap = rows.data()[k];
    // Comparing the gap with the rows left, not the sum with n, cannot overflow. With n = 10, gaps
    // 2 and 3 give rows 2 and 5; a further gap of 5 fails because only 10 - 5 = 5 rows remain,
    // counting row 5 itself.
    if (gap < 0 || (k > 0 && gap == 0) || static_cast<u64>(gap) >= n - row) mcvec_out_of_range();
    row += static_cast<u64>(gap);
    if (row > static_cast<u64>(std::numeric_limits<i32>::max())) mcvec_out_of_range();
    const i64 len = lens[k];
    // The running count of bytes taken never passes the stream's size, so the subtraction cannot
    // wrap and the unchecked reads below stay inside the stream.
    if (len < 0 || static_cast<u64>(len) > bytes.size() - taken) fail("text: bad exception length");
    std::string text(static_cast<size_t>(len), '\0');
    for (i64 i = 0; i < len; ++i) text[static_cast<size_t>(i)] = static_cast<char>(bytes.data()[taken++]);
    nz.exc_rows.push_back(static_cast<i32>(row));
    nz.exc_text.push_back(std::move(text));
  }
  nz.has_exc = 1;
}

// Reads a print mode per row, and a fine part only for rows whose mode has a nonzero mode_extra.
// If just mode 1 has one, modes 0, 1, 1, 0 need exactly two fine parts. The fine parts are stored
// packed, so a reader has to walk the modes in row order to match them up.
void read_print_modes(Decoder& d, const Slot& s, u64 n, NZ& nz) {
  NameScope scope(*d.src, "fp");
  mcvec<i64> modes = d.src->get("fpm");
  // Stages are undone last to first, the reverse of the order in which they are listed.
  for (size_t i = s.stages2.size(); i-- > 0;) d.inverse(s.stages2[i], modes);
  if (modes.size() != n) fail("float print modes");
  u64 fine = 0;
  for (i64 m : modes) {
    // This test must come before the mode indexes mode_extra.
    if (m < 0 || m >= s.fmt.mode_count) fail("bad float print mode");
    fine += s.fmt.mode_extra[m] != 0 ? 1 : 0;
  }
  mcvec<i64> fines = d.src->get("fpf");
  if (fines.size() != fine) fail("float print fine parts");
  nz.fp_mode = std::move(modes);
  nz.fp_fine = std::move(fines);
  nz.has_fp = 1;
}

// Token mode 3's dictionary: N entries spread over the context streams,
// each ended by the terminator byte.
void read_dictionary(Src& src, const Slot& s, u64 entries, mcvec<u8>& bytes, mcvec<u64>& starts) {
  const int contexts = s.tok_ctx;
  mcvec<mcvec<u8>> subs(static_cast<size_t>(contexts < 0 ? 0 : contexts));
  for (int c = 0; c < contexts; ++c) src.get_bytes(("c" + std::to_string(c)).c_str(), subs[static_cast<size_t>(c)]);
  // Every context stream has its own read position, which carries on from one entry to the next.
  mcvec<u64> pos(subs.size(), 0);
  const u8 term = static_cast<u8>(s.tok_byte);
  starts.clear();
  for (u64 e = 0; e < entries; ++e) {
    starts.push_back(bytes.size());
    // The first byte of an entry has no byte before it, so its stream comes from the kEntryStart
    // slot of the map. Each later byte comes from the stream mapped to the byte just read. With a
    // single context the map is not consulted.
    int ctx = contexts == 1 ? 0 : s.ctx_map[kEntryStart];
    for (;;) {
      mcvec<u8>& sub = subs[static_cast<size_t>(ctx)];
      u64& p = pos[static_cast<size_t>(ctx)];
      if (p >= sub.size()) fail("token dictionary truncated");
      const u8 b = sub.data()[p++];
      if (b == term) break;
      bytes.push_back(b);
      if (contexts != 1) ctx = s.ctx_map[b];
    }
  }
  // One extra start closes the last entry, so entry e has the length starts[e + 1] - starts[e]
  // without a special case. Entries "ab" and "c" give 0, 2, 3.
  starts.push_back(bytes.size());
}

// Derived key columns: |v| below 16 as it is, up to 24 significant bits as
// 16 + their count, beyond as 40.
i64 magnitude_class(i64 v) {
  // Negating in unsigned arithmetic gives the lowest i64 its magnitude 2^63, where a signed
  // negation would overflow.
  const u64 m = v < 0 ? 0 - static_cast<u64>(v) : static_cast<u64>(v);
  if (m < 16) return static_cast<i64>(m);
  const int bits = bitlen(m);
  // 16 has 5 significant bits and gives 21, so 17 to 20 never come out. A 24-bit magnitude gives
  // 16 + 24 = 40, the same class as everything larger.
  return bits > 24 ? 40 : 16 + bits;
}

const mcvec<i64>& slot_column(const Decoder::Cols& cols, int cls, int slot) {
  return cols[static_cast<u64>(static_cast<i64>(cls))][static_cast<u64>(static_cast<i64>(slot))];
}

// The binary32 values behind a decimal column of `digits` decimals: for
// each row, the binary32 patterns near the row's value over 10^digits that
// print back as the row's value, in increasing order.
class F32Search {
 public:
  // Fixes one search radius for the whole column from its smallest positive value. Binary32
  // numbers lie closest together there, so half a printed unit spans the most steps. The radius is
  // that number of steps rounded up, plus 3, and at most 160. With 6 digits and a least value of
  // 1000000 the point is 1.0, half a unit is about 4.19 steps, and the radius is 5 + 3 = 8.
  F32Search(const mcvec<i64>& column, int digits, bool half_up)
      : digits_(digits),
        half_up_(half_up),
        scale_(digits >= 1 ? mcf::from_i64(pow10(digits)) : mcf::kOne) {
    i64 least = 0;
    for (i64 v : column) {
      if (v > 0 && (least == 0 || v < least)) least = v;
    }
    // A column without a positive value uses 1.0 as its point.
    const u64 point = least > 0 ? mcf::div(mcf::from_i64(least), scale_) : mcf::kOne;
    const u32 x = mcf::to_f32(point);
    const u64 wide = mcf::from_f32(x);
    u64 step = mcf::kDefaultNaN;
    if (mcf::is_nan(wide)) {
      step = wide;
    } else if (!mcf::is_inf(wide)) {
      // The next bit pattern is the next larger binary32 number, and flipping the sign of wide
      // turns the addition into the gap between the two. An infinite point skips this and leaves
      // the step NaN, which ends in the radius 160 below.
      step = mcf::add(mcf::from_f32(x == 0 ? 1 : x + 1), wide ^ mcf::kSign);
    }
    // Half a unit of the last printed decimal, in binary32 steps.
    const std::string text = "1e-" + std::to_string(digits);
    u64 unit = 0;
    mcf::from_chars_impl<false>(text.data(), text.data() + text.size(), unit);
    const u64 y = ceil_of(mcf::div(mcf::mul(mcf::kHalf, unit), step));
    // Comparing and truncating are exact, so native doubles serve here.
    const double z = std::bit_cast<double>(mcf::add(y, kThree));
    // NaN needs its own test: it compares false with 160, and converting it to an integer is
    // undefined.
    if (std::isnan(z) || z >= 160.0) {
      radius_ = 160;
    } else {
      radius_ = z <= -1.0 ? -1 : static_cast<i64>(z);  // below 0 nothing is tried
    }
  }

  i64 radius() const { return radius_; }

  // Calls `visit` with every candidate of value v in order until it returns
  // true.
  template <class Visit>
  void candidates(i64 v, Visit visit) const {
    // The bit pattern is taken as a signed number. A negative v has its sign bit set and lands far
    // below zero, so every step around it is clamped to pattern 0.
    const i64 c = static_cast<i32>(mcf::to_f32(mcf::div(mcf::from_i64(v), scale_)));
    i64 previous = -1;
    for (i64 i = -radius_; i <= radius_; ++i) {
      const i64 m = std::clamp<i64>(c + i, 0, kLargestF32);
      // Clamping can map several steps in a row to the same pattern. Skipping repeats keeps a
      // candidate from being visited twice, which would shift the ranks of those after it.
      if (m == previous) continue;
      previous = m;
      const u64 o = mcf::from_f32(static_cast<u32>(m));
      i64 printed = 0;
      // Being near is not enough: a pattern counts only if it prints back as exactly v under the
      // same digits and rounding.
      if (!quant1b(o, digits_, half_up_, printed) || printed != v) continue;
      if (visit(o)) return;
    }
  }

 private:
  static constexpr u64 kThree = 0x4008000000000000;
  static constexpr i64 kLargestF32 = 0x7F7FFFFF;

  // The least integer at or above a (NaN and infinities kept).
  static u64 ceil_of(u64 a) {
    if (mcf::is_nan(a) || mcf::is_inf(a) || mcf::is_zero(a)) return a;
    const mcf::detail::Unpacked u = mcf::detail::unpack(a);
    if (u.exp >= 0) return a;
    const bool negative = a >> 63 != 0;
    // The number is sig * 2^exp with a negative exp here. A shift by 64 or more is undefined, so
    // exponents of -64 and below are handled apart: no whole part, and a fraction for certain,
    // since zero has already returned.
    const u64 whole = u.exp > -64 ? u.sig >> -u.exp : 0;
    const bool fraction = u.exp <= -64 || (u.sig & ((u64{1} << -u.exp) - 1)) != 0;
    // Dropping the fraction already rounds a negative number up, so only positive ones add one:
    // -2.5 gives -2 and 2.5 gives 3.
    const i64 up = negative ? -static_cast<i64>(whole) : static_cast<i64>(whole + (fraction ? 1 : 0));
    return mcf::from_i64(up);
  }

  int digits_;
  bool half_up_;
  u64 scale_;
  i64 radius_ = 160;
};

// The visitor always returns false, so the search runs through all candidates.
u64 candidate_count(const F32Search& search, i64 v) {
  u64 count = 0;
  search.candidates(v, [&](u64) {
    ++count;
    return false;
  });
  return count;
}

// Bits needed to name one of `count` candidates: none for 0 or 1, 1 for 2, 3 for 5. The result
// stops at 8, although a radius of 160 allows up to 321 candidates.
int rank_width(u64 count) { return count <= 1 ? 0 : std::min(8, bitlen(count - 1)); }

// A kind-2 latent: per row the candidate its rank names (NaN when there is
// none), then the rows whose binary32 value is given outright.
mcvec<i64> f32_latent(Src& src, const mcvec<i64>& source, u64 n, int digits, bool half_up) {
  if (source.size() < n) mcvec_out_of_range();
  const F32Search search(source, digits, half_up);
  mcvec<u8> widths(n);
  // The first pass derives each row's width from its candidate count, so widths are never read
  // from the stream. Any change to the candidate search changes which stream a row's rank is taken
  // from.
  for (u64 r = 0; r < n; ++r) widths.data()[r] = static_cast<u8>(rank_width(candidate_count(search, source.data()[r])));
  mcvec<u64> ranks(n, 0);
  for (int w = 1; w <= 8; ++w) {
    // Rows of equal width share a stream, in row order, and a width that no row has is not
    // requested. Rows of width 0 keep rank 0.
    if (std::find(widths.begin(), widths.end(), w) == widths.end()) continue;
    const mcvec<i64> stream = src.get(("rank" + std::to_string(w)).c_str());
    u64 next = 0;
    for (u64 r = 0; r < n; ++r) {
      if (widths.data()[r] == w) ranks.data()[r] = static_cast<u64>(stream[next++]);
    }
  }
  const u64 cap = static_cast<u64>(2 * search.radius());
  mcvec<i64> out(n);
  for (u64 r = 0; r < n; ++r) {
    // The search tries at most 2 * radius + 1 patterns, so 2 * radius is the highest possible rank
    // and larger ones are lowered to it. A rank that still reaches the row's candidate count
    // leaves the value NaN.
    const u64 rank = std::min(ranks.data()[r], cap);
    u64 seen = 0;
    u64 value = mcf::kNaN;
    search.candidates(source.data()[r], [&](u64 o) {
      if (seen++ != rank) return false;
      value = o;
      return true;
    });
    out.data()[r] = static_cast<i64>(value);
  }
  const mcvec<i64> rows = src.get("exc.rows");
  const mcvec<i64> bits = src.get("exc.bits");
  u64 row = 0;
  for (u64 k = 0; k < rows.size(); ++k) {
    // Rows are coded as gaps, the first counted from row 0: gaps 3 and 4 replace rows 3 and 7.
    // These run last because they overwrite what the ranks chose.
    row += static_cast<u64>(rows.data()[k]);
    if (row >= n) mcvec_out_of_range();
    u64 v = mcf::from_f32(static_cast<u32>(bits[k]));
    if (mcf::is_nan(v)) v |= mcf::kQuiet;
    out.data()[row] = static_cast<i64>(v);
  }
  return out;
}

}  // namespace

// Gives every per-class table the frame's shape. decode_slot and decode_latent store into these
// entries by index and do not grow the outer tables, so this has to run before them.
void Decoder::size_to_frame() {
  const size_t classes = frame->classes.size();
  values.assign(classes, {});
  raw.assign(classes, {});
  inter.assign(classes, {});
  toks.assign(classes, {});
  nz.assign(classes, {});
  lat_i.assign(classes, {});
  lat_d.assign(classes, {});
  for (size_t c = 0; c < classes; ++c) {
    const Cls& cls = frame->classes.data()[c];
    const size_t slots = static_cast<size_t>(cls.nslots);
    values.data()[c].resize(slots);
    raw.data()[c].resize(slots);
    inter.data()[c].resize(slots);
    toks.data()[c].resize(slots);
    nz.data()[c].resize(slots);
    // Both latent tables get an entry for each latent, so one latent number indexes either; the
    // entry in the table its kind does not use stays empty.
    lat_i.data()[c].resize(cls.lat_kinds.size());
    lat_d.data()[c].resize(cls.lat_kinds.size());
  }
  rows.assign(classes, {});
  line_row.assign(classes, {});
  class_rows.assign(classes, 0);
  whole.assign(classes, 0);
}

// Scans the stages of all classes at once, because a key in one class may name a slot of another.
// The flags must be complete before the first column is decoded, as the raw form is overwritten
// while the stages are undone.
void Decoder::init_need() {
  const size_t classes = frame->classes.size();
  need_raw.assign(classes, {});
  need_inter.assign(classes, {});
  for (size_t c = 0; c < classes; ++c) {
    need_raw.data()[c].assign(static_cast<size_t>(frame->classes.data()[c].nslots), 0);
    need_inter.data()[c].assign(static_cast<size_t>(frame->classes.data()[c].nslots), 0);
  }
  for (const Cls& cls : frame->classes) {
    for (const Part& part : cls.parts) {
      if (part.lit) continue;
      mark_keys(part.slot.stages, *frame, need_raw, need_inter);
      mark_keys(part.slot.stages2, *frame, need_raw, need_inter);
    }
  }
  need_done = true;
}

// Takes one of three paths. A slot that is not a token undoes its stages on "main" and stores
// values and print details. A token in a mode other than 3 fills just its token column. Mode 3
// undoes the stages on the index and also stores the dictionary ids as values, so that keys can
// refer to them.
void Decoder::decode_slot(int cls, int slot, u64 n) {
  const Slot& s = slot_of(*frame, cls, slot);
  NameScope scope(*src, "s" + std::to_string(slot));
  if (!need_done) init_need();
  const size_t c = static_cast<size_t>(cls);
  const size_t k = static_cast<size_t>(slot);
  const bool keep_raw = need_raw[c][k] != 0;
  const bool keep_inter = need_inter[c][k] != 0;
  if (s.fmt.type != 2) {
    mcvec<i64> col = src->get("main");
    // The copy must be taken before the loop, which rewrites the column in place.
    if (keep_raw) raw[c][k] = col;
    bool flagged = false;
    mcvec<i64> remembered;
    for (size_t i = s.stages.size(); i-- > 0;) {
      NameScope stage(*src, "s" + std::to_string(i));
      // Remembers the column as it stands before this stage is undone. The loop runs downwards, so
      // with flags on stages 3 and 1 the copy made at stage 1 is the one that remains.
      if (s.stages[i].flag) {
        remembered = col;
        flagged = true;
      }
      inverse(s.stages[i], col);
    }
    // Every row prints its value: a shorter column is damage, found here
    // before anything is sized by the row count.
    if (col.size() < n) mcvec_out_of_range();
    NZ& print = nz[c][k];
    print = NZ{};
    if (s.fmt.neg_zero != 0) {
      const mcvec<i64> rows_nz = src->get("nz");
      print.neg.assign(n, 0);
      for (i64 r : rows_nz) print.neg[static_cast<u64>(r)] = 1;
      print.has_neg = 1;
    }
    if (s.fmt.exceptions != 0) read_exceptions(*src, n, print);
    if (s.fmt.ext != 0) read_print_modes(*this, s, n, print);
    values[c][k] = std::move(col);
    // A flagged stage supplies the intermediate column whether or not a key asked for it. Without
    // a flag, the finished values stand in, copied only on demand.
    if (flagged) {
      inter[c][k] = std::move(remembered);
    } else if (keep_inter) {
      inter[c][k] = values[c][k];
    }
    return;
  }
  if (s.tok_mode != 3) {
    decode_token(s, n, toks[c][k], nullptr, nullptr, nullptr);
    return;
  }
  mcvec<i64> idx = src->get("idx");
  if (keep_raw) raw[c][k] = idx;
  for (size_t i = s.stages.size(); i-- > 0;) {
    NameScope stage(*src, "s" + std::to_string(i));
    inverse(s.stages[i], idx);
  }
  mcvec<i64> pads;
  // Bit 0 of the flags says that rows carry padding. The pad column is undone with stages2, while
  // the index uses stages.
  const bool padded = (s.tok_flags & 1) != 0;
  if (padded) {
    NameScope pad(*src, "pad");
    pads = src->get("pad");
    for (size_t i = s.stages2.size(); i-- > 0;) inverse(s.stages2[i], pads);
    if (pads.size() != n) fail("token pad count");
  }
  mcvec<i64> out;
  decode_token(s, n, toks[c][k], &idx, &out, padded ? &pads : nullptr);
  values[c][k] = std::move(out);
  if (keep_inter) inter[c][k] = values[c][k];
}

void Decoder::decode_token(const Slot& s, u64 n, TokCol& tc, const mcvec<i64>* idx, mcvec<i64>* out,
                           const mcvec<i64>* pads) {
  // Nonzero only for tokens of one fixed width, which then need no length stream; 0 means that
  // lengths vary.
  const u64 fixed = s.fmt.align == 2 && s.fmt.width > 0 ? static_cast<u64>(s.fmt.width) : 0;
  tc = TokCol{};
  // The row count sizes the column only once a stream shows the rows are
  // there: a length or index per row, or token bytes for every row of a
  // fixed width or of line-ended tokens (a row past them could never be
  // printed).
  const auto size_rows = [&] {
    tc.off.assign(n, 0);
    tc.len.assign(n, 0);
  };
  switch (s.tok_mode) {
    case 0: {
      tc.bytes = low_bytes(src->get("bytes"));
      if (fixed > 0) {
        // Dividing avoids the overflow that n * fixed could have. Ten bytes of width 4 hold at
        // most two rows; bytes left over are allowed.
        if (n > tc.bytes.size() / fixed) mcvec_out_of_range();
        size_rows();
        for (u64 r = 0; r < n; ++r) {
          tc.off.data()[r] = offset32(r * fixed);
          tc.len.data()[r] = static_cast<u32>(fixed);
        }
        return;
      }
      const mcvec<i64> lens = src->get("len");
      if (lens.size() < n) mcvec_out_of_range();
      size_rows();
      u64 at = 0;
      for (u64 r = 0; r < n; ++r) {
        const u64 len = length_of(lens.data()[r]);
        tc.off.data()[r] = offset32(at);
        tc.len.data()[r] = offset32(len);
        at += len;
        // Checked after every row, so the sum is within the byte count before each addition, and a
        // length that fits 32 bits cannot make it wrap.
        if (at > tc.bytes.size()) mcvec_out_of_range();
      }
      return;
    }
    case 1: {
      tc.bytes = low_bytes(src->get("pbytes"));
      mcvec<u64> starts;
      mcvec<u64> lens;
      if (fixed > 0) {
        for (u64 e = 0; e < tc.bytes.size() / fixed; ++e) {
          starts.push_back(e * fixed);
          lens.push_back(fixed);
        }
      } else {
        u64 at = 0;
        for (i64 v : src->get("plen")) {
          // Entries no row names may lie anywhere; the sum only saturates.
          const u64 len = length_of(v);
          starts.push_back(at);
          lens.push_back(len);
          at = len > std::numeric_limits<u64>::max() - at ? std::numeric_limits<u64>::max() : at + len;
        }
      }
      const mcvec<i64> index = src->get("idx");
      if (index.size() < n) mcvec_out_of_range();
      size_rows();
      for (u64 r = 0; r < n; ++r) {
        const u64 e = length_of(index.data()[r]);
        // Only entries that a row names are checked. The length is compared first so that the
        // subtraction cannot wrap.
        if (lens[e] > tc.bytes.size() || starts[e] > tc.bytes.size() - lens[e]) mcvec_out_of_range();
        tc.off.data()[r] = offset32(starts[e]);
        tc.len.data()[r] = offset32(lens[e]);
      }
      return;
    }
    case 2: {
      tc.bytes = low_bytes(src->get("bytes"));
      const u64 size = tc.bytes.size();
      const u64 ends = static_cast<u64>(std::count(tc.bytes.begin(), tc.bytes.end(), '\n'));
      // Each line end closes one token and one more may follow the last, so "a\nb" serves at most
      // two rows.
      if (n > ends + 1) mcvec_out_of_range();
      size_rows();
      u64 at = 0;
      for (u64 r = 0; r < n; ++r) {
        u64 e = at;
        while (e < size && tc.bytes.data()[e] != '\n') ++e;
        tc.off.data()[r] = offset32(at);
        tc.len.data()[r] = static_cast<u32>(e > at ? e - at : 0);
        at = (e > at ? e : at) + 1;
      }
      return;
    }
    default: break;
  }
  // decode_slot hands over an index only for mode 3, so from there any other mode number that
  // reaches this point fails too.
  if (idx == nullptr) fail("token mode 3 without its index");
  if (idx->size() != n) fail("token index count");
  size_rows();
  u64 entries = 0;
  // The dictionary size is not stored: each index 0 introduces an entry, so the zeros give the
  // count.
  for (i64 v : *idx) entries += v == 0 ? 1 : 0;
  mcvec<u8> dict;
  mcvec<u64> starts;
  read_dictionary(*src, s, entries, dict, starts);
  mcvec<u64> ids(n);
  u64 next = 0;
  for (u64 r = 0; r < n; ++r) {
    const i64 v = idx->data()[r];
    // An index v above 0 means entry v - 1, which an earlier row must have introduced. Indexes 0,
    // 0, 1, 2, 0 give ids 0, 1, 0, 1, 2 and three entries.
    if (v < 0 || (v > 0 && static_cast<u64>(v - 1) >= next)) fail("bad token index");
    ids.data()[r] = v == 0 ? next++ : static_cast<u64>(v - 1);
    if (out != nullptr) out->push_back(static_cast<i64>(ids.data()[r]));
  }
  if (pads == nullptr) {
    // Without padding, rows with the same id share one copy of the text in the dictionary bytes.
    tc.bytes = std::move(dict);
    for (u64 r = 0; r < n; ++r) {
      const u64 e = ids.data()[r];
      tc.off.data()[r] = offset32(starts[e]);
      tc.len.data()[r] = offset32(starts[e + 1] - starts[e]);
    }
    return;
  }
  // Padded rows get bytes of their own; together they print no more than
  // the region holds.
  for (u64 r = 0; r < n; ++r) {
    // One number holds both pads: p / 8 spaces before the text and p % 8 after it, 0 to 7 each. A
    // pad of 19 gives 2 before and 3 after.
    const i64 p = pads->data()[r];
    if (p < 0 || p > 63) fail("bad token pad");
    const u64 e = ids.data()[r];
    const u64 len = starts[e + 1] - starts[e];
    const u64 padded = static_cast<u64>(p / 8) + len + static_cast<u64>(p % 8);
    if (tc.bytes.size() + padded > frame->len + 1) fail("text: tokens longer than the region");
    tc.off.data()[r] = offset32(tc.bytes.size());
    tc.len.data()[r] = offset32(padded);
    tc.bytes.insert(tc.bytes.end(), static_cast<size_t>(p / 8), ' ');
    tc.bytes.insert(tc.bytes.end(), dict.begin() + static_cast<std::ptrdiff_t>(starts[e]),
                    dict.begin() + static_cast<std::ptrdiff_t>(starts[e] + len));
    tc.bytes.insert(tc.bytes.end(), static_cast<size_t>(p % 8), ' ');
  }
}

void Decoder::decode_latent(int cls, int latent, u64 n) {
  const Cls& c = frame->classes[static_cast<u64>(static_cast<i64>(cls))];
  const u64 at = static_cast<u64>(static_cast<i64>(latent));
  const int kind = c.lat_kinds[at];
  NameScope scope(*src, "lat." + std::to_string(latent));
  if (kind == 2) {
    const std::array<int, 3>& args = c.lat_args[at];
    // A kind-2 latent is derived from a slot of the same class, so that slot's values must be
    // decoded first; f32_latent fails if they have fewer than n rows.
    const mcvec<i64>& source = slot_column(values, cls, args[0]);
    charge(n);
    lat_d[static_cast<u64>(static_cast<i64>(cls))][at] = f32_latent(*src, source, n, args[1], args[2] != 0);
    return;
  }
  if (kind != 0 && kind != 1) fail("bad latent kind");
  const mcvec<i64> runs = src->get("len");
  const mcvec<i64> vals = src->get(kind == 0 ? "val" : "q");
  if (vals.size() < runs.size()) mcvec_out_of_range();
  // Rows after the last run stay 0, so even empty streams give n rows.
  charge(n);
  mcvec<i64>& col = kind == 0 ? lat_i[static_cast<u64>(cls)][at] : lat_d[static_cast<u64>(cls)][at];
  col.resize(n, 0);
  u64 row = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    const i64 len = runs.data()[i];
    // An empty or negative run writes no rows, but its value is still used up, since runs and
    // values are paired by position.
    if (len <= 0) continue;
    if (static_cast<u64>(len) > n - row) mcvec_out_of_range();
    // Kind 1 stores binary64 bits without the low 20, which come back as zeros: 0x3FF00000000
    // becomes 0x3FF0000000000000, which is 1.0. The shift is done unsigned because it may reach
    // the sign bit.
    const i64 v = kind == 0 ? vals.data()[i] : static_cast<i64>(static_cast<u64>(vals.data()[i]) << 20);
    for (i64 j = 0; j < len; ++j) col.data()[row++] = v;
  }
}

// Counts cells against the source's budget, and is called before the memory is sized. With a
// budget of 100 and 90 used, 10 more pass and 11 fail. The min keeps the subtraction from wrapping
// if more than the budget is already used.
void Decoder::charge(u64 cells) {
  if (cells > src->budget - std::min(src->used, src->budget)) mcvec_out_of_range();
  src->used += cells;
}

// A class marked whole has a row on every line and uses the common line list instead of one of its
// own.
const mcvec<i64>& Decoder::rows_of(u64 cls) const {
  if (whole[cls] != 0) return all_lines;
  return rows[cls];
}

// Avoids a copy for kind 8: when classes G and H have rows on exactly the same lines, the answer
// is G's column itself. Null means that on_same_line has to build the column.
const mcvec<i64>* Decoder::shared_line_values(const Key& key) {
  const u64 g = static_cast<u64>(static_cast<i64>(key.a));
  const u64 h = static_cast<u64>(static_cast<i64>(key.c));
  const mcvec<i64>& col = slot_column(values, key.a, key.b);
  if (!line_row[g].empty()) return nullptr;
  if (whole[g] != 0 && whole[h] != 0 && col.size() == all_lines.size()) return &col;
  const mcvec<i64>& rows_g = rows_of(g);
  const mcvec<i64>& rows_h = rows_of(h);
  if (rows_g.size() != rows_h.size() || rows_g.size() != col.size()) return nullptr;
  return g == h || rows_g == rows_h ? &col : nullptr;
}

// Kinds 0, 1, 4 and 6 return a stored column directly. The others are built at the first request
// and kept in the cache, so the columns they derive from must be finished by then; a later change
// to those would not reach the cached result.
const mcvec<i64>& Decoder::rI(const Key& key) {
  switch (key.kind) {
    case 0: return slot_column(values, key.a, key.b);
    case 1: return slot_column(raw, key.a, key.b);
    case 4: return slot_column(lat_i, key.a, key.b);
    case 6: return slot_column(inter, key.a, key.b);
    case 2:
    case 3:
    case 5:
    case 7: break;
    case 8:
      if (const mcvec<i64>* col = shared_line_values(key)) return *col;
      break;
    default: fail("bad key resolve");
  }
  const int used = key_numbers_of(key.kind);
  // Key numbers that the kind does not use are set to 0, so keys that differ only in those share
  // one cache entry.
  const std::array<i32, 5> id = {key.kind, key.a, used > 1 ? key.b : 0, used > 2 ? key.c : 0,
                                 used > 3 ? key.d : 0};
  const auto found = cache.find(id);
  if (found != cache.end()) return found->second;
  mcvec<i64> col;
  switch (key.kind) {
    case 2:
    case 3: col = magnitude_classes(key, key.kind == 3); break;
    case 5: col = change_groups(key); break;
    case 7: col = span_starts(key); break;
    default: col = on_same_line(key); break;
  }
  return cache.emplace(id, std::move(col)).first->second;
}

const mcvec<i64>& Decoder::rD(const Key& key) {
  if (key.kind != 4) fail("real key must be a latent");
  return slot_column(lat_d, key.a, key.b);
}

mcvec<i64> Decoder::magnitude_classes(const Key& key, bool shifted) {
  const mcvec<i64>& src = slot_column(raw, key.a, key.b);
  mcvec<i64> out(src.size());
  for (u64 i = 0; i < src.size(); ++i) out.data()[i] = magnitude_class(src.data()[i]);
  if (shifted && !out.empty()) {
    // The ranges overlap, so the copy runs from the back. Each row then holds the class of the row
    // before it, and row 0 holds 0: raw values 5, -20, 100 have classes 5, 21, 23 and give 0, 5,
    // 21.
    std::copy_backward(out.begin(), out.end() - 1, out.end());
    out.data()[0] = 0;
  }
  return out;
}

// Numbers the stretches of rows over which no kind-0 latent changes. Columns 1, 1, 2, 2 and 5, 6,
// 6, 6 give groups 0, 1, 2, 2. A class without such latents gives an empty column, not a column of
// zeros.
mcvec<i64> Decoder::change_groups(const Key& key) {
  const u64 c = static_cast<u64>(static_cast<i64>(key.a));
  const mcvec<int>& kinds = frame->classes[c].lat_kinds;
  mcvec<const mcvec<i64>*> cols;
  for (u64 j = 0; j < kinds.size(); ++j) {
    if (kinds.data()[j] == 0) cols.push_back(&lat_i[c][j]);
  }
  mcvec<i64> out;
  if (cols.empty()) return out;
  const u64 n = cols.data()[0]->size();
  for (const mcvec<i64>* col : cols) {
    if (col->size() < n) mcvec_out_of_range();
  }
  out.resize(n);
  i64 group = 0;
  for (u64 r = 1; r < n; ++r) {
    for (const mcvec<i64>* col : cols) {
      if (col->data()[r] != col->data()[r - 1]) {
        ++group;
        // Several latents changing on the same row start one new group, not several.
        break;
      }
    }
    out.data()[r] = group;
  }
  return out;
}

// For every row of class A, the first row of its line that a (p, q) pair
// of class C links it to, or -1.
mcvec<i64> Decoder::span_starts(const Key& key) {
  const mcvec<i64>& rows_a = rows_of(static_cast<u64>(static_cast<i64>(key.a)));
  const mcvec<i64>& rows_c = rows_of(static_cast<u64>(static_cast<i64>(key.b)));
  const mcvec<i64>& ps = slot_column(values, key.b, key.c);
  const mcvec<i64>& qs = slot_column(values, key.b, key.d);
  charge(rows_a.size() + 2 * lines);
  mcvec<u64> count(lines, 0);
  for (const i64 line : rows_a) ++count[static_cast<u64>(line)];
  mcvec<u64> first(lines, 0);
  // Running sum of the counts: first[l] is the index of line l's first class A row, which holds
  // only if those rows are in line order. Counts 2, 0, 3 give 0, 2, 2.
  for (u64 l = 1; l < lines; ++l) first.data()[l] = first.data()[l - 1] + count.data()[l - 1];
  const i64 total = static_cast<i64>(rows_a.size());
  // total + 1 lies above every row index, so the minimum below replaces it with any real start;
  // entries that still hold it become -1 at the end.
  mcvec<i64> out(rows_a.size(), total + 1);
  for (u64 i = 0; i < rows_c.size(); ++i) {
    const u64 line = static_cast<u64>(rows_c[i]);
    const i64 lo = std::min(ps[i], qs[i]);
    const i64 hi = std::max(ps[i], qs[i]);
    // Pairs are positions within the line, counted from 1 and in either order. If the line starts
    // at row 4 and has 3 rows, the pair (3, 1) writes 4 to row 6. Pairs that start below 1, join a
    // row to itself or end past the line are ignored; among pairs with the same end, the smallest
    // start wins.
    if (lo < 1 || lo == hi || static_cast<u64>(hi - 1) >= count[line]) continue;
    i64& entry = out[first[line] + static_cast<u64>(hi - 1)];
    entry = std::min(entry, static_cast<i64>(first[line]) + lo - 1);
  }
  for (i64& v : out) {
    if (v > total) v = -1;
  }
  return out;
}

// Class G's slot value on the line of each row of class H, 0 where G has
// no row there.
mcvec<i64> Decoder::on_same_line(const Key& key) {
  const u64 g = static_cast<u64>(static_cast<i64>(key.a));
  const mcvec<i64>& col = slot_column(values, key.a, key.b);
  const mcvec<i64>& rows_g = rows_of(g);
  const mcvec<i64>& rows_h = rows_of(static_cast<u64>(static_cast<i64>(key.c)));
  charge(rows_h.size());
  mcvec<i64> out(rows_h.size(), 0);
  const mcvec<i64>& table = line_row[g];
  if (!table.empty()) {
    for (u64 j = 0; j < rows_h.size(); ++j) {
      const i64 line = rows_h.data()[j];
      const i64 w = table[static_cast<u64>(line)];
      if (w < 0 || static_cast<u64>(w) >= rows_g.size() || static_cast<u64>(w) >= col.size()) continue;
      // The table's row is used only if it really lies on this line; otherwise the result stays 0.
      if (rows_g.data()[w] == line) out.data()[j] = col.data()[w];
    }
    return out;
  }
  u64 at = 0;
  for (u64 j = 0; j < rows_h.size(); ++j) {
    const i64 line = rows_h.data()[j];
    while (at < rows_g.size() && rows_g.data()[at] < line) ++at;
    if (at < rows_g.size() && rows_g.data()[at] == line && at < col.size()) out.data()[j] = col.data()[at];
  }
  return out;
}

// Multiplies the key columns row by row onto `init`, so a stage without keys yields `init` in
// every row. Columns may be longer than n but not shorter.
void Decoder::prodQ(const TStage& stage, u64 n, mcvec<i64>& out, i64 init) {
  out.assign(n, init);
  for (const Key& key : stage.keys) {
    const mcvec<i64>& col = rI(key);
    if (col.size() < n) mcvec_out_of_range();
    for (u64 r = 0; r < n; ++r) out.data()[r] = wrap_mul(out.data()[r], col.data()[r]);
  }
}

// Builds a numerator and a denominator per row from the keys at `first` and after. Both start at
// 1, so no keys gives 1/1, and the ratio is not reduced: columns 6 and 4 with exponents 1 and -1
// give 6/4.
void Decoder::unit_ratio(const TStage& stage, u64 first, u64 n, mcvec<i64>& num, mcvec<i64>& den) {
  num.assign(n, 1);
  den.assign(n, 1);
  for (u64 i = 0; first + i < stage.keys.size(); ++i) {
    // The exponents are numbered from 0 for the key at `first`, not from the start of the key
    // list.
    const i64 exponent = stage.list_a[i];
    const mcvec<i64>& col = rI(stage.keys[first + i]);
    if (col.size() < n) mcvec_out_of_range();
    // The exponent only picks the side, below 1 the denominator and otherwise the numerator; its
    // size is not applied, so a 2 still multiplies once.
    mcvec<i64>& into = exponent < 1 ? den : num;
    for (u64 r = 0; r < n; ++r) into.data()[r] = wrap_mul(into.data()[r], col.data()[r]);
  }
}

}  // namespace mc::tv
