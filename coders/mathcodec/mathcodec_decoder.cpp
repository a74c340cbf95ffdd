/*
 * Rebuilds the value, token and latent columns of a frame's classes from named streams.
 * size_to_frame must run first, because decode_slot and decode_latent index the tables it sizes.
 * decode_slot then takes one of two paths: a value slot has its stages undone and its print
 * details read, while a token slot goes through decode_token, which turns bytes, lengths and
 * indexes into one offset and length per row. Name scopes keep the streams of different slots,
 * stages and latents apart. Counts, lengths and indexes that do not fit the row count are refused
 * through fail or mcvec_out_of_range.
 */
#include "coders/mathcodec/mathcodec_decoder.h"

#include <algorithm>
#include <limits>

namespace mc::tv {

namespace {

constexpr u64 kMaxOffset = std::numeric_limits<u32>::max();
// The routing context at the start of a token-mode-3 entry.
constexpr int kEntryStart = 256;

// Keeps the low 8 bits of each value, so 256 becomes 0 and -1 becomes 255.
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

// Rejects a negative number before the cast, which would otherwise turn -1 into a huge unsigned
// length. Token mode 1 also passes its dictionary indexes through here.
u64 length_of(i64 v) {
  if (v < 0) mcvec_out_of_range();
  return static_cast<u64>(v);
}

// Slot numbers are not part indexes: slot_parts maps a slot number to its place among the class's
// parts, where literal parts also sit.
const Slot& slot_of(const Frame& frame, int cls, int slot) {
  const Cls& c = frame.classes[static_cast<size_t>(cls)];
  const int part = c.slot_parts[static_cast<size_t>(slot)];
  return c.parts[static_cast<size_t>(part)].slot;
}

// Both tables must already be sized to the frame. Keys that name a class or slot outside the frame
// are skipped, so they mark nothing; kinds 1 to 3 ask for the raw column and kind 6 for the
// intermediate one.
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
    // Only the first gap may be 0, since a later 0 would repeat a row. Comparing with n - row
    // keeps the new row below n without an overflowing sum: with n = 6, gaps 2 and 3 give rows 2
    // and 5, while a second gap of 4 is refused.
    if (gap < 0 || (k > 0 && gap == 0) || static_cast<u64>(gap) >= n - row) mcvec_out_of_range();
    row += static_cast<u64>(gap);
    if (row > static_cast<u64>(std::numeric_limits<i32>::max())) mcvec_out_of_range();
    const i64 len = lens[k];
    // The length is compared with the bytes still untaken, so the copy below stays inside the
    // stream.
    if (len < 0 || static_cast<u64>(len) > bytes.size() - taken) fail("text: bad exception length");
    std::string text(static_cast<size_t>(len), '\0');
    for (i64 i = 0; i < len; ++i) text[static_cast<size_t>(i)] = static_cast<char>(bytes.data()[taken++]);
    nz.exc_rows.push_back(static_cast<i32>(row));
    nz.exc_text.push_back(std::move(text));
  }
  nz.has_exc = 1;
}

void read_print_modes(Decoder& d, const Slot& s, u64 n, NZ& nz) {
  NameScope scope(*d.src, "fp");
  mcvec<i64> modes = d.src->get("fpm");
  // Stages are undone last first, the reverse of the order in which they are listed.
  for (size_t i = s.stages2.size(); i-- > 0;) d.inverse(s.stages2[i], modes);
  if (modes.size() != n) fail("float print modes");
  u64 fine = 0;
  for (i64 m : modes) {
    if (m < 0 || m >= s.fmt.mode_count) fail("bad float print mode");
    // Counts the rows whose mode carries an extra parameter; the fine stream must hold exactly one
    // value for each of them.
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
  // The byte just read picks the stream of the next one. For an entry "ab" the first byte comes
  // from stream ctx_map[256], "b" from ctx_map['a'] and the terminator from ctx_map['b']. With a
  // single context the map is not consulted.
  const int contexts = s.tok_ctx;
  mcvec<mcvec<u8>> subs(static_cast<size_t>(contexts < 0 ? 0 : contexts));
  for (int c = 0; c < contexts; ++c) src.get_bytes(("c" + std::to_string(c)).c_str(), subs[static_cast<size_t>(c)]);
  // One read position per stream, kept across entries, because each stream holds its share of the
  // whole dictionary back to back.
  mcvec<u64> pos(subs.size(), 0);
  const u8 term = static_cast<u8>(s.tok_byte);
  starts.clear();
  for (u64 e = 0; e < entries; ++e) {
    starts.push_back(bytes.size());
    int ctx = contexts == 1 ? 0 : s.ctx_map[kEntryStart];
    for (;;) {
      mcvec<u8>& sub = subs[static_cast<size_t>(ctx)];
      u64& p = pos[static_cast<size_t>(ctx)];
      if (p >= sub.size()) fail("token dictionary truncated");
      const u8 b = sub.data()[p++];
      // The terminator is consumed but not stored, so an entry's length has to come from the
      // starts table.
      if (b == term) break;
      bytes.push_back(b);
      if (contexts != 1) ctx = s.ctx_map[b];
    }
  }
  // A closing boundary makes starts one longer than the entry count, so starts[e + 1] - starts[e]
  // also works for the last entry.
  starts.push_back(bytes.size());
}

}  // namespace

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
    lat_i.data()[c].resize(cls.lat_kinds.size());
    lat_d.data()[c].resize(cls.lat_kinds.size());
  }
  rows.assign(classes, {});
  line_row.assign(classes, {});
  class_rows.assign(classes, 0);
  whole.assign(classes, 0);
}

// The need tables of all classes are sized before any key is marked, because a key in one class
// may name a slot of another.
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

void Decoder::decode_slot(int cls, int slot, u64 n) {
  const Slot& s = slot_of(*frame, cls, slot);
  NameScope scope(*src, "s" + std::to_string(slot));
  // Built on the first slot decoded, since the columns to keep must be known before that slot's
  // streams are transformed.
  if (!need_done) init_need();
  const size_t c = static_cast<size_t>(cls);
  const size_t k = static_cast<size_t>(slot);
  const bool keep_raw = need_raw[c][k] != 0;
  const bool keep_inter = need_inter[c][k] != 0;
  if (s.fmt.type != 2) {
    mcvec<i64> col = src->get("main");
    // Copied before any stage is undone: this is the main stream as stored, and the loop below
    // overwrites col.
    if (keep_raw) raw[c][k] = col;
    bool flagged = false;
    mcvec<i64> remembered;
    for (size_t i = s.stages.size(); i-- > 0;) {
      NameScope stage(*src, "s" + std::to_string(i));
      if (s.stages[i].flag) {
        // Takes the column as it stands before this flagged stage is undone. The loop runs
        // backwards, so with several flagged stages the one with the lowest index is what remains.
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
    if (flagged) {
      inter[c][k] = std::move(remembered);
    } else if (keep_inter) {
      // Without a flagged stage the intermediate column is the finished value column, copied only
      // when some key reads it.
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
  const bool padded = (s.tok_flags & 1) != 0;
  if (padded) {
    NameScope pad(*src, "pad");
    pads = src->get("pad");
    for (size_t i = s.stages2.size(); i-- > 0;) inverse(s.stages2[i], pads);
    if (pads.size() != n) fail("token pad count");
  }
  mcvec<i64> out;
  // The index column yields both the tokens and, through out, the dictionary entry number of each
  // row, which becomes the slot's value column.
  decode_token(s, n, toks[c][k], &idx, &out, padded ? &pads : nullptr);
  values[c][k] = std::move(out);
  if (keep_inter) inter[c][k] = values[c][k];
}

void Decoder::decode_token(const Slot& s, u64 n, TokCol& tc, const mcvec<i64>* idx, mcvec<i64>* out,
                           const mcvec<i64>* pads) {
  // A nonzero value means every token has this width, so no length stream is read in modes 0 and
  // 1.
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
        // Dividing the byte count avoids the overflow that n * fixed could have with a damaged row
        // count.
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
      }
      return;
    }
    case 1: {
      tc.bytes = low_bytes(src->get("pbytes"));
      mcvec<u64> starts;
      mcvec<u64> lens;
      if (fixed > 0) {
        // The division rounds down, so bytes left after the last full entry form no entry: 10
        // bytes at width 4 give two.
        for (u64 e = 0; e < tc.bytes.size() / fixed; ++e) {
          starts.push_back(e * fixed);
          lens.push_back(fixed);
        }
      } else {
        u64 at = 0;
        for (i64 v : src->get("plen")) {
          const u64 len = length_of(v);
          starts.push_back(offset32(at));
          lens.push_back(offset32(len));
          at += len;
        }
      }
      const mcvec<i64> index = src->get("idx");
      if (index.size() < n) mcvec_out_of_range();
      size_rows();
      for (u64 r = 0; r < n; ++r) {
        const u64 e = length_of(index.data()[r]);
        // Rows with the same index share one range of the dictionary bytes; nothing is copied per
        // row.
        tc.off.data()[r] = offset32(starts[e]);
        tc.len.data()[r] = offset32(lens[e]);
      }
      return;
    }
    case 2: {
      tc.bytes = low_bytes(src->get("bytes"));
      const u64 size = tc.bytes.size();
      const u64 ends = static_cast<u64>(std::count(tc.bytes.begin(), tc.bytes.end(), '\n'));
      // A last token may lack its newline, hence one row more than there are line ends. For
      // "ab\n\ncd" three rows fit, with offsets 0, 3, 4 and lengths 2, 0, 2.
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
  if (idx == nullptr) fail("token mode 3 without its index");
  if (idx->size() != n) fail("token index count");
  size_rows();
  u64 entries = 0;
  // An index of 0 introduces a new entry, so the number of zeros is the size of the dictionary to
  // read.
  for (i64 v : *idx) entries += v == 0 ? 1 : 0;
  mcvec<u8> dict;
  mcvec<u64> starts;
  read_dictionary(*src, s, entries, dict, starts);
  mcvec<u64> ids(n);
  u64 next = 0;
  for (u64 r = 0; r < n; ++r) {
    const i64 v = idx->data()[r];
    // A positive index v refers back to entry v - 1, which must already have been introduced.
    // Indexes 0, 0, 1, 0, 2 give entries 0, 1, 0, 2, 1.
    if (v < 0 || (v > 0 && static_cast<u64>(v - 1) >= next)) fail("bad token index");
    ids.data()[r] = v == 0 ? next++ : static_cast<u64>(v - 1);
    if (out != nullptr) out->push_back(static_cast<i64>(ids.data()[r]));
  }
  if (pads == nullptr) {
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
    const i64 p = pads->data()[r];
    // A pad packs the leading blanks times 8 plus the trailing blanks, each 0 to 7: 19 means two
    // before the token and three after it.
    if (p < 0 || p > 63) fail("bad token pad");
    const u64 e = ids.data()[r];
    const u64 len = starts[e + 1] - starts[e];
    const u64 padded = static_cast<u64>(p / 8) + len + static_cast<u64>(p % 8);
    if (tc.bytes.size() + padded > frame->len + 1) fail("text: tokens longer than the region");
    // The offset is taken before the three inserts below, which append the leading blanks, the
    // entry and the trailing blanks in that order.
    tc.off.data()[r] = offset32(tc.bytes.size());
    tc.len.data()[r] = offset32(padded);
    tc.bytes.insert(tc.bytes.end(), static_cast<size_t>(p / 8), ' ');
    tc.bytes.insert(tc.bytes.end(), dict.begin() + static_cast<std::ptrdiff_t>(starts[e]),
                    dict.begin() + static_cast<std::ptrdiff_t>(starts[e] + len));
    tc.bytes.insert(tc.bytes.end(), static_cast<size_t>(p % 8), ' ');
  }
}

// Expands run lengths into one value per row. Lengths 2 and 3 with values 7 and 9 over 6 rows give
// 7 7 9 9 9 0, as rows past the last run keep the fill value 0.
void Decoder::decode_latent(int cls, int latent, u64 n) {
  const Cls& c = frame->classes[static_cast<size_t>(cls)];
  const int kind = c.lat_kinds[static_cast<size_t>(latent)];
  NameScope scope(*src, "lat." + std::to_string(latent));
  if (kind != 0 && kind != 1) fail("latent kind " + std::to_string(kind) + " not supported by this build");
  const mcvec<i64> runs = src->get("len");
  const mcvec<i64> vals = src->get(kind == 0 ? "val" : "q");
  if (vals.size() < runs.size()) mcvec_out_of_range();
  mcvec<i64>& col = kind == 0 ? lat_i[static_cast<size_t>(cls)][static_cast<size_t>(latent)]
                              : lat_d[static_cast<size_t>(cls)][static_cast<size_t>(latent)];
  col.resize(n, 0);
  u64 row = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    const i64 len = runs.data()[i];
    // A run without rows still uses up its value, because runs and values are paired by index.
    if (len <= 0) continue;
    if (static_cast<u64>(len) > n - row) mcvec_out_of_range();
    // Kind 1 values are scaled by 2^20, so 3 becomes 3145728; shifting as unsigned keeps negative
    // values well defined.
    const i64 v = kind == 0 ? vals.data()[i] : static_cast<i64>(static_cast<u64>(vals.data()[i]) << 20);
    for (i64 j = 0; j < len; ++j) col.data()[row++] = v;
  }
}

}  // namespace mc::tv
