// The tuple region kind.
#include "coders/mathcodec/regions/tuple.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "coders/mathcodec/lines/rows.h"
#include "coders/mathcodec/model/class_streams.h"
#include "coders/mathcodec/model/decode_order.h"
#include "coders/mathcodec/numerics/value_formats.h"
#include "coders/mathcodec/stream/stream_source.h"

namespace mc::m2 {

namespace {

// The intern table finds a slot by masking the hash with its size less one, so this start size has
// to be a power of two; growth by doubling keeps it one.
constexpr u64 kFirstSlots = 1024;
constexpr u64 kSeed = 0x9E3779B97F4A7C15;
// Room for one rendered value; formats print at most 64 bytes.
constexpr u64 kValueRoom = 256;

// A nonzero result means every text of the slot has this width, so `token_streams` leaves out the
// lengths stream. Zero means the lengths have to be sent.
u64 tuple_fixed_width(const tv::Slot& s) {
  return s.fmt.align == 2 && s.fmt.width > 0 ? static_cast<u64>(s.fmt.width) : 0;
}

// The length field is one byte, or two bytes in the order `be` selects. The bytes 01 02 read as
// 258 when `be` is set and as 513 when it is not. `inverse` writes the same forms.
u64 read_length(const FTu& p, const u8* at) {
  if (p.lenw == 1) return at[0];
  return p.be != 0 ? static_cast<u64>(at[0]) << 8 | at[1] : at[0] | static_cast<u64>(at[1]) << 8;
}

// The whole header, as raw bytes, is the key to the number of extra bytes between the length field
// and the payload; a header not in the map has none. These bytes are not counted by the length
// field, so both directions need the final header before they can place the payload.
int extra_of(const FTu& p, const u8* header) {
  if (p.ext_of.empty()) return 0;
  const auto found = p.ext_of.find(std::string(reinterpret_cast<const char*>(header), static_cast<u64>(p.nhdr)));
  return found == p.ext_of.end() ? 0 : found->second;
}

// A map of (byte index, length residue) to an adjustment as a dense table;
// entries outside it are never asked for.
class Adjust {
 public:
  // Cell (i, r) sits at i * align + r, so with align 4 the pair (2, 3) lands in cell 11. Values
  // are kept modulo 256, which is enough because the adjustments are subtracted and added back on
  // bytes.
  Adjust(const std::map<std::pair<int, int>, int>& entries, u64 indices, u64 align)
      : align_(align), cells_(indices * align, 0) {
    for (const auto& [key, value] : entries) {
      if (key.first < 0 || key.second < 0) continue;
      const u64 i = static_cast<u64>(key.first);
      const u64 r = static_cast<u64>(key.second);
      if (i < indices && r < align) cells_.data()[i * align + r] = static_cast<u8>(value);
    }
  }
  // Pairs outside the table give 0, meaning no adjustment. With an align of 0 the table is empty
  // and every lookup ends up here.
  u8 at(u64 i, u64 r) const { return i * align_ + r < cells_.size() ? cells_.data()[i * align_ + r] : 0; }

 private:
  u64 align_;
  mcvec<u8> cells_;
};

Adjust header_adjust(const FTu& p) { return Adjust(p.hdr_adj, static_cast<u64>(p.nhdr), p.align); }

// The table needs a row for each extra byte position: as many as the largest extra count in
// `ext_of`, or more if an adjustment names a higher index.
Adjust extra_adjust(const FTu& p) {
  u64 indices = 0;
  for (const auto& [key, value] : p.ext_of) indices = std::max<u64>(indices, static_cast<u64>(value));
  for (const auto& [key, value] : p.ext_adj) {
    if (key.first >= 0) indices = std::max<u64>(indices, static_cast<u64>(key.first) + 1);
  }
  return Adjust(p.ext_adj, indices, p.align);
}

// Below an align of 2 there is a single residue, 0. The guard also keeps an align of 0 out of the
// modulo.
u64 residue(const FTu& p, u64 len) { return p.align >= 2 ? len % p.align : 0; }

// Decides whether the "lenfix" stream exists, so `forward` and `read_framing` must both ask it.
// Needs at least one segment.
bool last_is_template(const FTu& p) { return p.segs.data()[p.segs.size() - 1].kind == 2; }

// Where each segment of the regular records starts and how long its text
// or field run is.
struct Spans {
  mcvec<mcvec<u64>> at;   // per segment, per regular record
  mcvec<mcvec<u64>> len;  // per segment, per regular record
  mcvec<i64> lenfix;      // per regular record
};

// Cuts one payload [p0, q) into the segments; false when it does not fit.
bool cut_payload(const FTu& p, const u8* data, u64 p0, u64 q, mcvec<u64>& at, mcvec<u64>& len, i64& lenfix) {
  u64 pos = p0;
  lenfix = 0;
  for (u64 s = 0; s < p.segs.size(); ++s) {
    const TSeg& seg = p.segs.data()[s];
    if (seg.kind != 2) {
      if (seg.len > q - pos) return false;
      at.data()[s] = pos;
      len.data()[s] = seg.len;
      pos += seg.len;
      continue;
    }
    if (pos >= q) return false;
    const u64 b = data[pos];
    at.data()[s] = pos + 1;
    if (s + 1 < p.segs.size()) {
      if (1 + b > q - pos) return false;
      len.data()[s] = b;
      pos += 1 + b;
    } else {
      // A last template segment takes all that is left, whatever its length byte says, and
      // `lenfix` keeps the difference modulo 256. With pos 10, q 16 and a length byte of 7, the
      // text has 5 bytes and lenfix is 2; `inverse` writes 5 + 2 = 7 again.
      len.data()[s] = q - pos - 1;
      lenfix = static_cast<i64>((pos + 1 + b - q) & 0xFF);
      pos = q;
    }
  }
  // When the last segment is fixed, payload bytes may remain. The record then does not fit and
  // goes out verbatim.
  return pos == q;
}

void push_bytes(mcvec<i64>& out, const u8* p, u64 n) {
  for (u64 i = 0; i < n; ++i) out.push_back(p[i]);
}

// The exception lists of a column: gaps between rows, lengths, bytes.
void push_exceptions(Streams& out, const mcvec<int>& rows, const mcvec<std::string>& texts) {
  mcvec<i64> gaps;
  mcvec<i64> lens;
  mcvec<i64> bytes;
  i64 previous = 0;
  for (u64 k = 0; k < rows.size(); ++k) {
    // The first gap counts from row 0, so rows 3, 7, 8 become 3, 4, 1. `decode_template` sums them
    // up again.
    gaps.push_back(rows.data()[k] - previous);
    previous = rows.data()[k];
    lens.push_back(static_cast<i64>(texts[k].size()));
    push_bytes(bytes, reinterpret_cast<const u8*>(texts[k].data()), texts[k].size());
  }
  out.push_back(std::move(gaps));
  out.push_back(std::move(lens));
  out.push_back(std::move(bytes));
}

// The parsed template segment k: per slot its values, negative zeros,
// exceptions and texts, and the rows that did not parse.
void parse_template(const tv::Cls& cls, const u8* data, const mcvec<u64>& at, const mcvec<u64>& len, u64 rows,
                    mcvec<mcvec<i64>>& cols, mcvec<mcvec<u8>>& negs, mcvec<mcvec<int>>& exc_rows,
                    mcvec<mcvec<std::string>>& exc_text, mcvec<KindTuple::TokV>& tokens,
                    mcvec<int>& bad_rows, mcvec<std::string>& bad_text) {
  const u64 slots = static_cast<u64>(cls.nslots);
  cols.assign(slots, mcvec<i64>(rows, 0));
  negs.assign(slots, mcvec<u8>(rows, 0));
  exc_rows.assign(slots, {});
  exc_text.assign(slots, {});
  tokens.assign(slots, {});
  mcvec<i64> previous(slots, 0);
  mcvec<tv::Cell> cells(slots);
  mcvec<std::string> texts(slots);
  mcvec<std::string> raws(slots);
  for (u64 j = 0; j < rows; ++j) {
    const char* text = reinterpret_cast<const char*>(data + at.data()[j]);
    const bool parsed = tv::parse_row(cls, text, len.data()[j], cells, texts, raws);
    if (!parsed) {
      // The columns hold 0 in a row that did not parse, so the value to repeat becomes 0 as well.
      // That keeps `previous` equal to what the column holds in the row above.
      std::fill(previous.begin(), previous.end(), 0);
      bad_rows.push_back(static_cast<int>(j));
      bad_text.emplace_back(text, len.data()[j]);
    }
    for (u64 i = 0; i < slots; ++i) {
      if (is_token(dtx::slot_at(cls, i))) {
        KindTuple::TokV& t = tokens.data()[i];
        // A row that did not parse still gets an entry, of length 0, so that offsets and lengths
        // stay indexed by row.
        t.offs.push_back(t.own.size());
        t.lens.push_back(parsed ? static_cast<u32>(texts.data()[i].size()) : 0);
        if (parsed) t.own.insert(t.own.end(), texts.data()[i].begin(), texts.data()[i].end());
        continue;
      }
      if (!parsed) continue;
      const tv::Cell& cell = cells.data()[i];
      if (cell.exc == 1) {
        exc_rows.data()[i].push_back(static_cast<int>(j));
        exc_text.data()[i].push_back(raws.data()[i]);
        // The text itself travels in the exception lists; the column repeats the value above it so
        // that the placeholder adds no jump for the stages to code.
        cols.data()[i].data()[j] = previous.data()[i];
        continue;
      }
      cols.data()[i].data()[j] = cell.value;
      previous.data()[i] = cell.value;
      negs.data()[i].data()[j] = cell.neg;
    }
  }
  // Set after the last row because `own` may move its storage while it grows; until then only the
  // offsets are valid.
  for (KindTuple::TokV& t : tokens) t.data = t.own.data();
}

// The values of a fixed segment: little-endian numbers, or character
// fields pointing into the region.
void fixed_columns(const TSeg& seg, const u8* data, const mcvec<u64>& at, u64 rows, mcvec<mcvec<i64>>& cols,
                   mcvec<KindTuple::TokV>& tokens) {
  if (seg.kind == 1) {
    for (const auto& [off, size] : seg.chars) {
      KindTuple::TokV t;
      t.data = data;
      for (u64 j = 0; j < rows; ++j) {
        t.offs.push_back(at.data()[j] + off);
        t.lens.push_back(static_cast<u32>(size));
      }
      tokens.push_back(std::move(t));
      cols.emplace_back();
    }
    return;
  }
  for (const TFld& f : seg.tflds) {
    mcvec<i64> col(rows);
    for (u64 j = 0; j < rows; ++j) {
      u64 v = 0;
      for (u64 b = 0; b < f.width; ++b) v |= static_cast<u64>(data[at.data()[j] + f.off + b]) << (8 * b);
      // An eight-byte field with its top bit set becomes a negative number here; `decode_fixed`
      // casts back to unsigned before it cuts the bytes out, so the bits survive.
      col.data()[j] = static_cast<i64>(v);
    }
    cols.push_back(std::move(col));
    tokens.emplace_back();
  }
}

// Writes into the region's output with its bounds checked.
class Out {
 public:
  Out(u8* out, u64 n) : out_(out), n_(n) {}
  // The `put` calls do not check anything themselves, so each group of writes must be preceded by
  // a `room` call for its full size. `at_` then stays at or below `n_` and the subtraction cannot
  // wrap.
  void room(u64 count) const {
    if (count > n_ - at_) fail("tuple region overrun");
  }
  void put(u8 b) { out_[at_++] = b; }
  void put(const u8* p, u64 count) {
    // An empty source may have a null pointer, which memcpy does not allow even for zero bytes.
    if (count > 0) std::memcpy(out_ + at_, p, count);
    at_ += count;
  }
  u64 at() const { return at_; }

 private:
  u8* out_;
  u64 n_;
  u64 at_ = 0;
};

// The decoded texts of a template segment, one after the other.
struct Texts {
  mcvec<u8> bytes;
  mcvec<u64> starts;  // one more than the rows
  u64 length(u64 k) const { return starts[k + 1] - starts[k]; }
};

// Prints row j of template class k after `out`: literals, tokens padded
// to their width, values (or the slot's next verbatim text).
void render_row(const tv::Cls& cls, tv::Decoder& d, u64 k, u64 j, mcvec<u64>& next_exc, mcvec<u8>& out) {
  char room[kValueRoom];
  u64 i = 0;
  for (const tv::Part& part : cls.parts) {
    if (part.lit) {
      out.insert(out.end(), part.text.begin(), part.text.end());
      continue;
    }
    const tv::Fmt& f = part.slot.fmt;
    if (is_token(part.slot)) {
      const tv::TokCol& tc = d.toks[k][i];
      const u64 off = tc.off[j];
      const u64 len = tc.len[j];
      // The offset is tested first so that the subtraction in the second test cannot wrap.
      if (off > tc.bytes.size() || len > tc.bytes.size() - off) fail("tuple: token past its dictionary");
      const u64 width = static_cast<u64>(f.width);
      // Align 0 puts the blanks before the text, align 2 adds none, and other values put them
      // after it. A text as wide as the field or wider is printed whole.
      const u64 fill = width != 0 && f.align != 2 && len < width ? width - len : 0;
      if (f.align == 0) out.insert(out.end(), fill, ' ');
      out.insert(out.end(), tc.bytes.begin() + static_cast<std::ptrdiff_t>(off),
                 tc.bytes.begin() + static_cast<std::ptrdiff_t>(off + len));
      if (f.align != 0) out.insert(out.end(), fill, ' ');
      ++i;
      continue;
    }
    const tv::NZ& nz = d.nz[k][i];
    u64& next = next_exc[i];
    // The slot's value for this row is only a placeholder when a verbatim text is named for it, so
    // the text is printed and the cursor moves to the next one.
    if (nz.has_exc != 0 && next < nz.exc_rows.size() && static_cast<u64>(nz.exc_rows.data()[next]) == j) {
      const std::string& text = nz.exc_text.data()[next++];
      out.insert(out.end(), text.begin(), text.end());
      ++i;
      continue;
    }
    const bool minus = nz.has_neg != 0 && f.type != 3 && nz.neg[j] != 0;
    const char* end = tv::render_value(f, d.values[k][i][j], minus, room);
    out.insert(out.end(), reinterpret_cast<const u8*>(room), reinterpret_cast<const u8*>(end));
    ++i;
  }
}

// A verbatim row of a template segment skips the slots' own verbatim texts
// for that row.
void skip_row(const tv::Cls& cls, tv::Decoder& d, u64 k, u64 j, mcvec<u64>& next_exc) {
  for (u64 i = 0; i < static_cast<u64>(cls.nslots); ++i) {
    const tv::NZ& nz = d.nz[k][i];
    u64& next = next_exc[i];
    // The cursor is compared for equality with the current row. Left on a skipped row it would
    // never match again, and the slot's later verbatim texts would be lost.
    if (nz.has_exc != 0 && next < nz.exc_rows.size() && static_cast<u64>(nz.exc_rows.data()[next]) == j) ++next;
  }
}

// Everything the records take from the streams besides the segments.
struct Framing {
  u64 records = 0;
  mcvec<u64> raw_index;
  mcvec<i64> raw_len;
  mcvec<i64> raw_bytes;
  mcvec<mcvec<i64>> hdr;
  mcvec<i64> pad;
  mcvec<i64> ext;
  mcvec<i64> lenfix;
};

// The streams are taken in exactly the order `forward` lays them out before the segments: record
// count, raw records, header columns, padding, extra bytes, and the length corrections if the last
// segment is a template.
Framing read_framing(const FTu& p, tv::Src& src, u64 n) {
  Framing f;
  const mcvec<i64> count = src.get("nrec");
  const i64 records = count[0];
  // Limiting the count by the region's size comes first because later tables are sized by the
  // number of rows.
  if (records < 0 || static_cast<u64>(records) > n) fail("tuple: more records than bytes");
  f.records = static_cast<u64>(records);
  const mcvec<i64> pos = src.get("xrec.pos");
  u64 index = 0;
  for (u64 k = 0; k < pos.size(); ++k) {
    const i64 gap = pos.data()[k];
    // The first gap may be 0, since record 0 can be raw; later ones must be positive so that the
    // positions strictly increase.
    if (gap < 0 || (k > 0 && gap == 0)) fail("tuple: bad raw record positions");
    // Written as a subtraction so that a huge gap cannot overflow the sum. With 5 records, gaps 1
    // and 3 give positions 1 and 4, and a further gap of 1 is refused because 1 >= 5 - 4.
    if (static_cast<u64>(gap) >= f.records - std::min(index, f.records)) fail("tuple: bad raw records");
    index += static_cast<u64>(gap);
    f.raw_index.push_back(index);
  }
  // `inverse` subtracts the number of raw records from the record count to get its rows and relies
  // on the result not wrapping.
  if (f.raw_index.size() > f.records) fail("tuple: bad raw records");
  f.raw_len = src.get("xrec.len");
  f.raw_bytes = src.get("xrec.bytes");
  for (int d = 0; d < p.nhdr; ++d) f.hdr.push_back(src.get(("hdr" + std::to_string(d)).c_str()));
  f.pad = src.get("pad");
  f.ext = src.get("ext");
  if (last_is_template(p)) f.lenfix = src.get("lenfix");
  return f;
}

// The texts of template segment k for `rows` rows, within what the region
// can hold (`budget` bytes of payload left, taken down by them).
Texts decode_template(const tv::Cls& cls, tv::Decoder& d, tv::Src& src, u64 k, u64 rows, u64 n, u64& budget) {
  for (int i = 0; i < cls.nslots; ++i) d.decode_slot(static_cast<int>(k), i, rows);
  const mcvec<i64> gaps = src.get("exc.rows");
  const mcvec<i64> lens = src.get("exc.len");
  const mcvec<i64> bytes = src.get("exc.bytes");
  // Row j's verbatim text, the last one named for it.
  mcvec<i64> verbatim(rows, -1);
  mcvec<u64> verbatim_at;
  u64 row = 0;
  u64 taken = 0;
  for (u64 e = 0; e < gaps.size(); ++e) {
    row += static_cast<u64>(gaps.data()[e]);
    const i64 len = lens[e];
    if (len < 0 || static_cast<u64>(len) > n) fail("tuple: bad exception length");
    // `taken` grows only after this test and so never exceeds the byte count.
    if (static_cast<u64>(len) > bytes.size() - taken) mcvec_out_of_range();
    verbatim[row] = static_cast<i64>(e);
    // The offset is recorded for every exception, even one that a later exception replaces on the
    // same row, so that exception numbers and offsets keep matching.
    verbatim_at.push_back(taken);
    taken += static_cast<u64>(len);
  }
  Texts t;
  t.starts.push_back(0);
  mcvec<u64> next_exc(static_cast<u64>(cls.nslots), 0);
  for (u64 j = 0; j < rows; ++j) {
    const i64 e = verbatim.data()[j];
    if (e >= 0) {
      skip_row(cls, d, k, j, next_exc);
      const u64 from = verbatim_at.data()[e];
      for (i64 b = 0; b < lens.data()[e]; ++b) t.bytes.push_back(static_cast<u8>(bytes.data()[from + static_cast<u64>(b)]));
    } else {
      render_row(cls, d, k, j, next_exc, t.bytes);
    }
    // Every text and its length byte go into some record.
    if (t.bytes.size() - t.starts.back() + 1 > budget) fail("tuple region overrun");
    budget -= t.bytes.size() - t.starts.back() + 1;
    t.starts.push_back(t.bytes.size());
  }
  return t;
}

// The W-byte rows of fixed segment k.
mcvec<u8> decode_fixed(const TSeg& seg, const tv::Cls& cls, tv::Decoder& d, u64 k, u64 rows, u64& budget) {
  // Checked before anything is decoded or sized by the row count.
  const u64 w = seg.len;
  // Dividing the budget avoids the product w * rows, which could overflow; once the test passes,
  // the multiplications below are in range.
  if (w > 0 && rows > 0 && w > budget / rows) fail("tuple: fixed fields longer than the region");
  budget -= w * rows;
  for (int i = 0; i < cls.nslots; ++i) d.decode_slot(static_cast<int>(k), i, rows);
  // Rows lie one after the other, row j at j * w, and `inverse` copies a whole row at a time by
  // that rule.
  mcvec<u8> buf(w * rows, 0);
  if (seg.kind == 1) {
    for (u64 i = 0; i < seg.chars.size(); ++i) {
      const auto [off, size] = seg.chars.data()[i];
      const tv::TokCol& tc = d.toks[k][i];
      for (u64 j = 0; j < rows; ++j) {
        const u64 at = tc.off[j];
        const u64 len = tc.len[j];
        // The token must be exactly as long as its field; a longer one would be copied over the
        // neighbouring field or past the end of the buffer.
        if (len != size || at > tc.bytes.size() || len > tc.bytes.size() - at) fail("character field width");
        std::memcpy(buf.data() + j * w + off, tc.bytes.data() + at, len);
      }
    }
    return buf;
  }
  for (u64 i = 0; i < seg.tflds.size(); ++i) {
    const TFld& f = seg.tflds.data()[i];
    const mcvec<i64>& col = d.values[k][i];
    if (col.size() < rows) fail("tuple: field column too short");
    for (u64 j = 0; j < rows; ++j) {
      const u64 v = static_cast<u64>(col.data()[j]);
      // Lowest byte first, the reverse of `fixed_columns`: the value 258 in a two-byte field
      // becomes 02 01.
      for (u64 b = 0; b < f.width; ++b) buf.data()[j * w + f.off + b] = static_cast<u8>(v >> (8 * b));
    }
  }
  return buf;
}

}  // namespace

// A slot of 0 is free, so used slots store the text's index plus one.
KindTuple::Intern::Intern() : slots(kFirstSlots, 0) {}

// The length is mixed into the start value because the tail is padded with zeros: without it,
// texts that differ by trailing zero bytes could give the same words. The hash picks slots but
// never reaches the streams, as indices follow the order of insertion and `token_streams` then
// ranks by text.
u64 KindTuple::Intern::hash(const u8* text, u64 len) {
  u64 h = kSeed ^ len;
  u64 i = 0;
  for (; i + 8 <= len; i += 8) {
    u64 w = 0;
    for (int b = 0; b < 8; ++b) w |= static_cast<u64>(text[i + b]) << (8 * b);
    h ^= w;
    h *= 0xFF51AFD7ED558CCD;
    h ^= h >> 32;
  }
  if (i < len) {
    u64 t = 0;
    for (u64 b = 0; i + b < len; ++b) t |= static_cast<u64>(text[i + b]) << (8 * b);
    h ^= t;
    h *= 0xC4CEB9FE1A85EC53;
    h ^= h >> 29;
  }
  return h * kSeed;
}

// Takes the first free slot at or after the hash position, wrapping at the end. The search ends
// only if a slot is free, and `hashes` must already hold the entry.
void KindTuple::Intern::place(u32 index) {
  const u64 mask = slots.size() - 1;
  u64 s = hashes.data()[index] & mask;
  while (slots.data()[s] != 0) s = (s + 1) & mask;
  slots.data()[s] = index + 1;
}

// Returns the index of an equal text, or appends the text as a new one. The pointer is stored, not
// the bytes, so the text has to stay in place for as long as the table is used.
u32 KindTuple::Intern::add(const u8* text, u32 len) {
  const u64 h = hash(text, len);
  const u64 mask = slots.size() - 1;
  for (u64 s = h & mask;; s = (s + 1) & mask) {
    const u32 entry = slots.data()[s];
    if (entry == 0) break;
    const u32 i = entry - 1;
    if (hashes.data()[i] == h && lens.data()[i] == len && (len == 0 || std::memcmp(texts.data()[i], text, len) == 0)) {
      return i;
    }
  }
  const u32 index = static_cast<u32>(texts.size());
  texts.push_back(text);
  lens.push_back(len);
  hashes.push_back(h);
  place(index);
  // Keeps the table at most half full, so both probe loops always meet a free slot. The 513th text
  // makes 1024 slots too few and doubles them; every entry is then placed again because the mask
  // has changed.
  if (slots.size() < 2 * texts.size()) {
    slots.assign(slots.size() * 2, 0);
    for (u32 i = 0; i < texts.size(); ++i) place(i);
  }
  return index;
}

// Mode 1 sends a sorted dictionary and an index per row: rows b, a, b give the bytes "ab", lengths
// 1, 1 and indices 1, 0, 1. Mode 2 sends the texts with a line feed after each and no lengths.
// Other modes send bytes and lengths. A nonzero `width` drops the lengths in the modes that have
// them.
Streams token_streams(int mode, const KindTuple::TokV& t, u64 rows, u64 width) {
  Streams out;
  const auto text = [&](u64 j) { return t.data + t.offs.data()[j]; };
  if (mode == 1) {
    KindTuple::Intern intern;
    mcvec<u32> ids(rows);
    for (u64 j = 0; j < rows; ++j) ids.data()[j] = intern.add(text(j), t.lens.data()[j]);
    mcvec<u32> order(intern.size());
    std::iota(order.begin(), order.end(), 0);
    // The entries are distinct, so the order is fully determined by the texts, and an unstable
    // sort still gives the same streams on each run.
    std::sort(order.begin(), order.end(), [&](u32 a, u32 b) {
      const u8* pa = intern.texts.data()[a];
      const u8* pb = intern.texts.data()[b];
      return std::lexicographical_compare(pa, pa + intern.lens.data()[a], pb, pb + intern.lens.data()[b]);
    });
    mcvec<i64> rank(order.size());
    mcvec<i64> bytes;
    mcvec<i64> lens;
    for (u64 r = 0; r < order.size(); ++r) {
      const u32 e = order.data()[r];
      rank.data()[e] = static_cast<i64>(r);
      push_bytes(bytes, intern.texts.data()[e], intern.lens.data()[e]);
      lens.push_back(intern.lens.data()[e]);
    }
    mcvec<i64> idx(rows);
    // Indices in order of first appearance are replaced by the position in the sorted dictionary,
    // which is the one the decoder sees.
    for (u64 j = 0; j < rows; ++j) idx.data()[j] = rank.data()[ids.data()[j]];
    out.push_back(std::move(bytes));
    if (width == 0) out.push_back(std::move(lens));
    out.push_back(std::move(idx));
    return out;
  }
  mcvec<i64> bytes;
  mcvec<i64> lens;
  for (u64 j = 0; j < rows; ++j) {
    push_bytes(bytes, text(j), t.lens.data()[j]);
    if (mode == 2) bytes.push_back(10);
    lens.push_back(t.lens.data()[j]);
  }
  out.push_back(std::move(bytes));
  if (mode != 2 && width == 0) out.push_back(std::move(lens));
  return out;
}

// Walks the records from the start of the region and stops at a zero length, at a record that
// would pass `n`, or when no full header is left. `end` is where the last whole record ends, so a
// caller can tell a complete chain by `end == n`.
void KindTuple::records(const FTu& p, const u8* data, u64 n, mcvec<Rec>& out, u64& end) {
  out.clear();
  end = 0;
  const u64 head = static_cast<u64>(p.nhdr) + static_cast<u64>(p.lenw);
  u64 s = 0;
  while (head <= n - s) {
    const u64 len = read_length(p, data + s + static_cast<u64>(p.nhdr));
    if (len == 0) break;
    const u64 extra = static_cast<u64>(extra_of(p, data + s));
    u64 t = s + head + len + extra;
    // Record ends are rounded up relative to the region's start: a record at 0 with 3 bytes of
    // header and length field and 6 of payload ends at 9, and at 12 when align is 4. `inverse`
    // computes its padding from the same origin.
    if (p.align > 1) t = (t + p.align - 1) / p.align * p.align;
    if (t > n) break;
    out.push_back(Rec{s, t, static_cast<i64>(len), static_cast<i64>(extra)});
    end = t;
    s = t;
  }
}

void KindTuple::setup(tv::Decoder& d, const tv::Frame&) { d.size_to_frame(); }

// Writes each slot's streams in a fixed order: the transformed column, the stages' side streams,
// the rows of negative zeros, and the exceptions. `d` also receives the column after all stages
// and the one after the first flagged stage, or the untransformed column if no stage is flagged.
void KindTuple::emit_slots(tv::Fwd& fwd, tv::Decoder& d, const tv::Cls& cls, u64 k, u64 rows,
                           mcvec<mcvec<i64>>& cols, mcvec<mcvec<u8>>& neg_cols, mcvec<mcvec<int>>& exc_rows,
                           mcvec<mcvec<std::string>>& exc_text, mcvec<TokV>& tokens) {
  for (u64 i = 0; i < static_cast<u64>(cls.nslots); ++i) {
    const tv::Slot& slot = dtx::slot_at(cls, i);
    if (is_token(slot)) {
      for (mcvec<i64>& s : token_streams(slot.tok_mode, tokens[i], rows, tuple_fixed_width(slot))) {
        fwd.out.push_back(std::move(s));
      }
      continue;
    }
    // Works on a copy because the stages rewrite the column in place, while the original may still
    // be needed for `inter` below.
    mcvec<i64> col = cols[i];
    mcvec<Streams> sides(slot.stages.size());
    mcvec<i64> inter;
    bool flagged = false;
    for (u64 s = 0; s < slot.stages.size(); ++s) {
      fwd.forward(slot.stages.data()[s], col, sides.data()[s]);
      if (slot.stages.data()[s].flag && !flagged) {
        inter = col;
        flagged = true;
      }
    }
    d.raw[k][i] = col;
    d.inter[k][i] = flagged ? std::move(inter) : cols[i];
    fwd.out.push_back(std::move(col));
    // Side streams go out from the last stage to the first, matching a decoder that undoes the
    // stages in reverse.
    for (u64 s = sides.size(); s-- > 0;) {
      for (mcvec<i64>& side : sides.data()[s]) fwd.out.push_back(std::move(side));
    }
    if (slot.fmt.neg_zero != 0) {
      mcvec<i64> rows_nz;
      const mcvec<u8>& neg = neg_cols[i];
      for (u64 j = 0; j < neg.size(); ++j) {
        if (neg.data()[j] != 0) rows_nz.push_back(static_cast<i64>(j));
      }
      fwd.out.push_back(std::move(rows_nz));
    }
    if (slot.fmt.exceptions != 0) push_exceptions(fwd.out, exc_rows[i], exc_text[i]);
  }
}

std::shared_ptr<FP> KindTuple::read(Rd& rd, u64 len) const { return read_tuple(rd, len); }

void KindTuple::write(const FP&, mcvec<u8>&) const { fail("tuple: programs are written by discovery"); }

// Splits the record chain into regular records, whose payload fits the segments, and raw ones,
// which are stored whole. Framing streams come first, then the template segments, then the fixed
// ones; `inverse` reads them in that order, so a change to the order here has to be made there
// too.
void KindTuple::forward(const FP& prog, const u8* data, u64 n, Streams& streams) const {
  const FTu& p = static_cast<const FTu&>(prog);
  mcvec<Rec> recs;
  u64 end = 0;
  records(p, data, n, recs, end);
  // Bytes after the last record would have no stream to carry them, so the region must end where
  // the chain does.
  if (end != n) fail("tuple region must be exactly the record chain");
  const tv::Hints hints{};
  tv::Fwd fwd(p.frame, hints, data);
  setup(fwd.model, p.frame);
  const Adjust hdr_fix = header_adjust(p);
  const Adjust ext_fix = extra_adjust(p);
  const u64 segs = p.segs.size();
  const u64 head = static_cast<u64>(p.nhdr) + static_cast<u64>(p.lenw);

  Spans spans;
  spans.at.assign(segs, {});
  spans.len.assign(segs, {});
  mcvec<i64> xpos;
  mcvec<i64> xlen;
  mcvec<i64> xbytes;
  mcvec<mcvec<i64>> hdr(static_cast<u64>(p.nhdr));
  mcvec<i64> pad;
  mcvec<i64> ext;
  mcvec<u64> at(segs);
  mcvec<u64> len(segs);
  i64 last_raw = 0;
  for (u64 v = 0; v < recs.size(); ++v) {
    const Rec& r = recs.data()[v];
    const u64 p0 = r.start + head + static_cast<u64>(r.extra);
    const u64 q = p0 + static_cast<u64>(r.len);
    i64 lenfix = 0;
    if (!cut_payload(p, data, p0, q, at, len, lenfix)) {
      // Raw records are listed by gaps in record numbers and keep their header, length field and
      // padding. They add nothing to the per-row columns, so row numbers count regular records
      // alone.
      xpos.push_back(static_cast<i64>(v) - last_raw);
      last_raw = static_cast<i64>(v);
      xlen.push_back(static_cast<i64>(r.end - r.start));
      push_bytes(xbytes, data + r.start, r.end - r.start);
      continue;
    }
    for (u64 s = 0; s < segs; ++s) {
      spans.at.data()[s].push_back(at.data()[s]);
      spans.len.data()[s].push_back(len.data()[s]);
    }
    spans.lenfix.push_back(lenfix);
    const u64 res = residue(p, static_cast<u64>(r.len));
    // The adjustment is taken off modulo 256 and added back by `inverse`: a byte of 3 with an
    // adjustment of 5 is sent as 254, and 254 + 5 wraps to 3.
    for (u64 i = 0; i < hdr.size(); ++i) hdr.data()[i].push_back((data[r.start + i] - hdr_fix.at(i, res)) & 0xFF);
    for (u64 j = 0; j < static_cast<u64>(r.extra); ++j) ext.push_back((data[r.start + head + j] - ext_fix.at(j, res)) & 0xFF);
    push_bytes(pad, data + q, r.end - q);
  }
  const u64 rows = spans.lenfix.size();
  streams.push_back(mcvec<i64>{static_cast<i64>(recs.size())});
  streams.push_back(std::move(xpos));
  streams.push_back(std::move(xlen));
  streams.push_back(std::move(xbytes));
  for (mcvec<i64>& h : hdr) streams.push_back(std::move(h));
  streams.push_back(std::move(pad));
  streams.push_back(std::move(ext));
  if (last_is_template(p)) streams.push_back(std::move(spans.lenfix));

  // Templates first: a fixed field's stage may predict from a template
  // slot's values.
  mcvec<mcvec<i64>> cols;
  mcvec<mcvec<u8>> negs;
  mcvec<mcvec<int>> exc_rows;
  mcvec<mcvec<std::string>> exc_text;
  mcvec<TokV> tokens;
  for (u64 s = 0; s < segs; ++s) {
    if (p.segs.data()[s].kind != 2) continue;
    const tv::Cls& cls = p.frame.classes[s];
    mcvec<int> bad_rows;
    mcvec<std::string> bad_text;
    parse_template(cls, data, spans.at.data()[s], spans.len.data()[s], rows, cols, negs, exc_rows, exc_text, tokens,
                   bad_rows, bad_text);
    for (u64 i = 0; i < static_cast<u64>(cls.nslots); ++i) {
      // The whole class is made visible to the model before `emit_slots` runs the stages, which
      // may predict from these values.
      if (!is_token(dtx::slot_at(cls, i))) fwd.model.values[s][i] = cols[i];
    }
    emit_slots(fwd, fwd.model, cls, s, rows, cols, negs, exc_rows, exc_text, tokens);
    push_exceptions(fwd.out, bad_rows, bad_text);
  }
  for (u64 s = 0; s < segs; ++s) {
    const TSeg& seg = p.segs.data()[s];
    if (seg.kind == 2) continue;
    const tv::Cls& cls = p.frame.classes[s];
    const u64 slots = static_cast<u64>(cls.nslots);
    // `fixed_columns` appends, so columns left from the previous segment would shift the slot
    // numbers.
    cols.clear();
    tokens.clear();
    fixed_columns(seg, data, spans.at.data()[s], rows, cols, tokens);
    if (cols.size() != slots) fail("tuple: bad layout");
    negs.assign(slots, mcvec<u8>(rows, 0));
    exc_rows.assign(slots, {});
    exc_text.assign(slots, {});
    emit_slots(fwd, fwd.model, cls, s, rows, cols, negs, exc_rows, exc_text, tokens);
  }
  for (mcvec<i64>& s : fwd.out) streams.push_back(std::move(s));
}

// Decodes all segments for all rows first, then writes the records in order, taking raw ones
// verbatim and assembling the others from header, length, extra bytes, segments and padding. The
// cursors `raw_at`, `ext_at` and `pad_at` run on across records, so each record must use up
// exactly its own share.
void KindTuple::inverse(const FP& prog, tv::Src& src, u8* out, u64 n) const {
  const FTu& p = static_cast<const FTu&>(prog);
  tv::Decoder d(p.frame, src);
  setup(d, p.frame);
  const Framing f = read_framing(p, src, n);
  const u64 rows = f.records - f.raw_index.size();
  const u64 segs = p.segs.size();
  mcvec<Texts> texts(segs);
  mcvec<mcvec<u8>> fixed(segs);
  u64 budget = n;
  // Template segments are decoded in the first pass and fixed ones in the second, as `forward`
  // emits them. Both draw on one budget, so together their rows cannot claim more payload than the
  // region has bytes.
  for (int pass = 0; pass < 2; ++pass) {
    for (u64 s = 0; s < segs; ++s) {
      const TSeg& seg = p.segs.data()[s];
      if ((seg.kind == 2) != (pass == 0)) continue;
      const tv::NameScope scope(src, "seg" + std::to_string(s));
      const tv::Cls& cls = p.frame.classes[s];
      if (pass == 0) {
        texts.data()[s] = decode_template(cls, d, src, s, rows, n, budget);
      } else {
        fixed.data()[s] = decode_fixed(seg, cls, d, s, rows, budget);
      }
    }
  }
  const Adjust hdr_fix = header_adjust(p);
  const Adjust ext_fix = extra_adjust(p);
  Out o(out, n);
  u64 raw = 0;
  u64 raw_at = 0;
  u64 regular = 0;
  u64 pad_at = 0;
  u64 ext_at = 0;
  // Room for the rebuilt header, so `nhdr` may be at most 8.
  u8 header[8] = {};
  for (u64 v = 0; v < f.records; ++v) {
    if (raw < f.raw_index.size() && f.raw_index.data()[raw] == v) {
      const u64 x = static_cast<u64>(f.raw_len[raw++]);
      o.room(x);
      // `min` keeps the subtraction from wrapping if the cursor is past the end.
      if (x > f.raw_bytes.size() - std::min<u64>(raw_at, f.raw_bytes.size())) mcvec_out_of_range();
      for (u64 b = 0; b < x; ++b) o.put(static_cast<u8>(f.raw_bytes.data()[raw_at++]));
      continue;
    }
    const u64 k = regular++;
    if (k >= rows) fail("tuple: record count");
    u64 payload = 0;
    // The payload length is not stored for regular records; it follows from the segments, with one
    // more byte per template for its length byte. It equals the length `forward` saw, because a
    // regular record's segments fill its payload exactly, so the residue below matches too.
    for (u64 s = 0; s < segs; ++s) payload += p.segs.data()[s].kind == 2 ? 1 + texts.data()[s].length(k) : p.segs.data()[s].len;
    const u64 res = residue(p, payload);
    for (u64 i = 0; i < static_cast<u64>(p.nhdr); ++i) {
      header[i] = static_cast<u8>(wrap_add(f.hdr.data()[i][k], hdr_fix.at(i, res)));
    }
    // Looked up after the adjustments are added back, because the map is keyed by the original
    // header bytes.
    const u64 extra = static_cast<u64>(extra_of(p, header));
    const u64 head = static_cast<u64>(p.nhdr) + static_cast<u64>(p.lenw);
    const u64 body = head + extra + payload;
    // With 9 bytes written so far and align 4 this gives 3. The outer modulo turns a full step of
    // 4 into 0 when the record already ends on a boundary.
    const u64 pads = p.align > 1 ? (p.align - (o.at() + body) % p.align) % p.align : 0;
    // One check covers the whole record, padding included; the writes below rely on it.
    o.room(body + pads);
    o.put(header, static_cast<u64>(p.nhdr));
    if (p.lenw == 1) {
      o.put(static_cast<u8>(payload));
    } else if (p.be != 0) {
      o.put(static_cast<u8>(payload >> 8));
      o.put(static_cast<u8>(payload));
    } else {
      o.put(static_cast<u8>(payload));
      o.put(static_cast<u8>(payload >> 8));
    }
    for (u64 j = 0; j < extra; ++j) o.put(static_cast<u8>(wrap_add(f.ext[ext_at++], ext_fix.at(j, res))));
    for (u64 s = 0; s < segs; ++s) {
      const TSeg& seg = p.segs.data()[s];
      if (seg.kind != 2) {
        o.put(fixed.data()[s].data() + k * seg.len, seg.len);
        continue;
      }
      const Texts& t = texts.data()[s];
      const u64 len = t.length(k);
      // Segments before the last have an exact length byte, since `cut_payload` used it to find
      // the next segment; the last one needs its correction added.
      const i64 fix = s + 1 == segs ? f.lenfix[k] : 0;
      o.put(static_cast<u8>(wrap_add(static_cast<i64>(len), fix)));
      o.put(t.bytes.data() + t.starts[k], len);
    }
    for (u64 b = 0; b < pads; ++b) o.put(static_cast<u8>(f.pad[pad_at++]));
  }
  // The checks above stop writes past the end; this one catches records that fill less than the
  // region.
  if (o.at() != n) fail("tuple region length mismatch");
}

}  // namespace mc::m2
