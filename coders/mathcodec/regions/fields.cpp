// The fields region kind.
#include "coders/mathcodec/regions/fields.h"

#include <cstring>
#include <string>
#include <unordered_map>

#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/numerics/value_formats.h"
#include "coders/mathcodec/regions/markup_records.h"
#include "coders/mathcodec/stream/options.h"

namespace mc::m2 {

// Splits a region of marked-up records into columns and prints it back from them. Forward cuts the
// records, replaces each by the id of its template and sorts the texts of its variable fields into
// class and slot columns, which are parsed and emitted class by class. Inverse decodes class 0
// first, because its first slot holds the template ids and these decide which records have a row
// in the other classes. Both directions take that row layout from fields_setup_rows, so it must
// stay a function of the ids alone. Printing then walks the ids and reads one row per class.
thread_local tv::Hints* g_fields_hints_p = nullptr;

namespace {

// Every record holds at least two bytes ("{}", "<a/>" is longer).
constexpr u64 kMinRecordBytes = 2;
// The row layout keeps two 8-byte entries per class and record.
constexpr u64 kLayoutEntryBytes = 16;

std::string_view sv(const std::string& s) { return {s.data(), s.size()}; }

// This test has to come before layout_fits: it holds the count to half of `len`, so that the
// `records + 1` there cannot wrap.
bool count_fits(u64 records, u64 len) { return records <= len / kMinRecordBytes; }

// Divides the room instead of multiplying the counts, which could overflow. With a room of 4800
// bytes and 3 classes, 4800 / 16 / 3 is 100, so up to 99 records fit; the extra entry is the end
// mark of each class's line_row.
bool layout_fits(u64 records, u64 classes, u64 room) {
  return classes == 0 || records + 1 <= room / kLayoutEntryBytes / classes;
}

// Refuses a record count no region of `len` bytes can hold, and a row
// layout larger than `room` bytes, before anything is sized by either.
void check_layout(const FF& ff, u64 len, u64 room) {
  if (!count_fits(ff.nrec, len)) fail("fields: record count");
  if (!layout_fits(ff.nrec, ff.frame.classes.size(), room)) fail("fields: record layout exceeds the decode memory");
}

// The decode-memory room of a block that holds this region: a block of at
// least `len` bytes leaves at least this much, so the decoder's own check
// passes for whatever the encoder accepted.
u64 encoder_room(u64 len) { return mkav::mathcodec::DecodeMemory(len) - len; }

// Multiplying only the first hash makes the order count, so that an open and close text swapped do
// not hash alike by construction. The keys are views, so the strings and the region they point
// into must outlive the map.
struct PairHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& k) const {
    const std::hash<std::string_view> h;
    return h(k.first) * 0x9E3779B97F4A7C15ull ^ h(k.second);
  }
};
using PairMap = std::unordered_map<std::pair<std::string_view, std::string_view>, u64, PairHash>;

// The key of a template: its wrapper, member separator and field ids.
std::string template_key(i64 wrap, std::string_view sep, const mcvec<int>& fields) {
  // The separator's size goes in before its bytes, so the end of the separator is known and its
  // bytes cannot be taken for field ids.
  std::vector<u8> key;
  put_uv(key, static_cast<u64>(wrap));
  put_uv(key, sep.size());
  key.insert(key.end(), sep.begin(), sep.end());
  for (int f : fields) put_uv(key, static_cast<u64>(f));
  return std::string(key.begin(), key.end());
}

// The region's records; their gaps in gaps mode.
void cut_records(const FF& ff, const u8* p, u64 n, mcvec<PRec>& recs, mcvec<std::string_view>& gaps) {
  if ((ff.flags & kGapsMode) != 0) {
    if (!parse_region_gaps(p, n, recs, gaps, ff.nrec, 0)) fail("fields: the region does not parse");
  } else {
    // With "\n" as separator, "{}\n{}" ends right after a record and needs the flag clear, while
    // "{}\n{}\n" ends right after a separator and needs it set. Any other pairing is refused,
    // since printing from the flag would not give the same bytes back.
    const bool last_separated = (ff.flags & kLastSeparated) != 0;
    u64 pos = 0;
    PRec rec;
    if (!parse_rec(p, n, pos, rec)) fail("fields: the region does not parse");
    while (true) {
      recs.push_back(std::move(rec));
      // An empty separator follows the last record as well as any other.
      if (pos == n) {
        if (last_separated && !ff.sep.empty()) fail("fields: the region does not parse");
        break;
      }
      // The remaining length is compared first, so memcmp stays inside the region.
      if (n - pos < ff.sep.size() || std::memcmp(p + pos, ff.sep.data(), ff.sep.size()) != 0) {
        fail("fields: the region does not parse");
      }
      pos += ff.sep.size();
      if (pos == n) {
        if (!last_separated) fail("fields: the region does not parse");
        break;
      }
      if (!parse_rec(p, n, pos, rec)) fail("fields: the region does not parse");
    }
  }
  // The program's count sizes the layout on decoding, so the records found must agree with it
  // exactly.
  if (recs.size() != ff.nrec) fail("fields: record count");
}

// Matches every record to its template, collecting the value texts of the
// non-constant fields per class and slot.
mcvec<i64> match_records(const FF& ff, const mcvec<PRec>& recs, mcvec<mcvec<mcvec<std::string_view>>>& texts) {
  PairMap field_pairs;
  mcvec<mcvec<int>> pair_fields;
  for (size_t f = 0; f < ff.fields.size(); ++f) {
    // The index offered is the size before growth, which is just where the new list lands when the
    // pair is fresh. For a known pair the older index stays.
    const auto [at, fresh] = field_pairs.emplace(std::make_pair(sv(ff.fld_open[f]), sv(ff.fld_close[f])),
                                                 pair_fields.size());
    if (fresh) pair_fields.emplace_back();
    // Fields with the same open and close text share a list in dictionary order. If fields 3 and 7
    // look alike, the list is {3, 7}, and a record's first such member becomes field 3 and its
    // second field 7.
    pair_fields[at->second].push_back(static_cast<int>(f));
  }
  PairMap wrappers;
  for (size_t w = 0; w < ff.wraps.size(); ++w) {
    // emplace keeps the first of two equal wrappers, so a record gets the lower index.
    wrappers.emplace(std::make_pair(sv(ff.wrap_open[w]), sv(ff.wrap_close[w])), w);
  }
  std::unordered_map<std::string, i64> templates;
  for (size_t t = 0; t < ff.tpls.size(); ++t) {
    const FTpl& tpl = ff.tpls[t];
    // Its `name` is the text between its members; a later identical
    // template replaces an earlier one.
    templates[template_key(tpl.wrap, sv(tpl.name), tpl.flds)] = static_cast<i64>(t);
  }

  mcvec<i64> ids;
  ids.reserve(recs.size());
  mcvec<u32> seen(pair_fields.size(), 0);
  mcvec<u64> touched;
  mcvec<int> fields;
  for (const PRec& rec : recs) {
    const auto wrap = wrappers.find({rec.open, rec.close});
    if (wrap == wrappers.end()) fail("fields: unknown wrapper");
    fields.clear();
    // Clears just the counters the previous record used, so the cost follows the record's members
    // and not the size of the dictionary.
    for (u64 pair : touched) seen[pair] = 0;
    touched.clear();
    for (const PItem& item : rec.items) {
      const auto found = field_pairs.find({item.prefix, item.suffix});
      if (found == field_pairs.end()) fail("fields: unknown field");
      const u64 pair = found->second;
      const mcvec<int>& candidates = pair_fields[pair];
      // Tested before the counter goes up, so a pair enters `touched` once per record however
      // often it repeats.
      if (seen[pair] == 0) touched.push_back(pair);
      const u32 repeat = seen[pair]++;
      if (repeat >= candidates.size()) fail("fields: field repeated more often than the dictionary has");
      fields.push_back(candidates[repeat]);
    }
    const auto tpl = templates.find(template_key(static_cast<i64>(wrap->second), rec.sep, fields));
    if (tpl == templates.end()) fail("fields: unknown template");
    ids.push_back(tpl->second);
    for (size_t m = 0; m < fields.size(); ++m) {
      const FFld& f = ff.fields[static_cast<size_t>(fields[m])];
      const std::string_view value = rec.items[m].value;
      if (f.is_const) {
        // The text of a constant field goes into no column and is printed from the dictionary, so
        // a differing value would be lost.
        if (value != sv(f.text)) fail("fields: a constant field differs");
        continue;
      }
      // Appending in record order is what makes the n-th text of a column belong to the n-th row
      // of its class. The views point into the region's bytes, which must stay in place until the
      // texts are parsed.
      texts[static_cast<size_t>(f.col_cls)][static_cast<size_t>(f.col_slot)].push_back(value);
    }
  }
  return ids;
}

// A slot number is not a part number: slot_parts leads from the slot to the part that holds its
// format.
const tv::Fmt& slot_format(const tv::Cls& cls, size_t slot) {
  return cls.parts[static_cast<size_t>(cls.slot_parts[slot])].slot.fmt;
}

// The streams' values as program bytes; a value outside a byte fails.
mcvec<u8> program_bytes(const mcvec<i64>& values) {
  mcvec<u8> bytes;
  bytes.reserve(values.size());
  for (i64 v : values) {
    // Without this test the cast would drop the high bits, turning 256 into 0.
    if (v < 0 || v > 255) fail("fields: bad program byte");
    bytes.push_back(static_cast<u8>(v));
  }
  return bytes;
}

mcvec<i64> widen_bytes(const mcvec<u8>& bytes) { return mcvec<i64>(bytes.begin(), bytes.end()); }

// The rows of the other classes are laid out from the template ids in class 0, so nothing else can
// be decoded before it.
void require_class0_first(const tv::Frame& frame) {
  if (frame.order.empty() || frame.order[0] != 0) fail("fields: class 0 must be decoded first");
}

// Runs the class's steps in their stored order, where slots and latents may be mixed. The name
// scope is held until the last step, so the streams of all of them are requested under this
// class's "L" name.
void decode_class(tv::Decoder& dec, const tv::Frame& frame, int cls, u64 rows) {
  const tv::Cls& c = frame.classes[static_cast<size_t>(cls)];
  const tv::NameScope name(*dec.src, "L" + std::to_string(cls));
  for (const auto& [is_slot, index] : c.steps) {
    if (is_slot != 0) {
      dec.decode_slot(cls, index, rows);
    } else {
      dec.decode_latent(cls, index, rows);
    }
  }
}

// Writes pieces into the region's `n` bytes at `out`.
class Writer {
 public:
  Writer(u8* out, u64 n) : out_(out), n_(n) {}
  void put(const char* p, u64 len) {
    // at_ never exceeds n_, so the subtraction cannot wrap, whereas at_ + len could for a huge
    // `len`.
    if (len > n_ - at_) fail("fields: output overrun");
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (len > 0) std::memcpy(out_ + at_, p, len);
    at_ += len;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  u64 written() const { return at_; }
  u64 limit() const { return n_; }

 private:
  u8* out_;
  u64 n_;
  u64 at_ = 0;
};

// Prints the value of field `f` on its class's current row.
void put_value(const tv::Decoder& dec, const tv::Frame& frame, const FFld& f, u64 row, mcvec<mcvec<size_t>>& exc_at,
               Writer& w) {
  const size_t c = static_cast<size_t>(f.col_cls);
  const size_t s = static_cast<size_t>(f.col_slot);
  const tv::Fmt& fmt = slot_format(frame.classes[c], s);
  if (fmt.type == 2) {
    const tv::TokCol& tc = dec.toks[c][s];
    if (row >= tc.off.size() || row >= tc.len.size()) fail("fields: token row");
    const u64 off = tc.off.data()[row];
    const u64 len = tc.len.data()[row];
    // The offset is checked before it is subtracted, so neither a large offset nor a large length
    // can wrap past the test.
    if (off > tc.bytes.size() || len > tc.bytes.size() - off) fail("fields: token row");
    return w.put(reinterpret_cast<const char*>(tc.bytes.data()) + off, len);
  }
  const mcvec<i64>& col = dec.values[c][s];
  if (row >= col.size()) fail("fields: column row");
  const tv::NZ& print = dec.nz[c][s];
  size_t& next = exc_at[c][s];
  // The cursor looks only at the next exception, which relies on exc_rows rising and on rows being
  // printed in order. With exc_rows {2, 5}, rows 0 and 1 print their values, row 2 prints
  // exc_text[0] and moves the cursor on, and it then waits for row 5. The value stored on an
  // exception row is not printed.
  if (next < print.exc_rows.size() && static_cast<u64>(print.exc_rows.data()[next]) == row) {
    return w.put(sv(print.exc_text[next++]));
  }
  const bool neg = print.has_neg != 0 && row < print.neg.size() && print.neg.data()[row] != 0;
  char buf[256];
  const char* end = tv::render_value(fmt, col.data()[row], neg, buf);
  w.put(buf, static_cast<u64>(end - buf));
}

// Prints every record from the decoded columns.
void render_records(const FF& ff, const tv::Decoder& dec, const mcvec<i64>& ids, Writer& w) {
  const tv::Frame& frame = ff.frame;
  const size_t classes = frame.classes.size();
  mcvec<u64> row_at(classes, 0);
  mcvec<mcvec<size_t>> exc_at(classes);
  for (size_t c = 0; c < classes; ++c) exc_at[c].assign(static_cast<size_t>(frame.classes[c].nslots), 0);
  const bool gaps = (ff.flags & kGapsMode) != 0;
  // Every member a record can have opens with at least one byte, so a
  // region holds no more members than bytes; a program asking for more
  // (fields without markup, repeated endlessly) is refused before it spins.
  u64 members = 0;
  for (u64 r = 0; r < ids.size(); ++r) {
    // The id needs no range test here because fields_setup_rows has already refused ids outside
    // the template list.
    const size_t t = static_cast<size_t>(ids[r]);
    const FTpl& tpl = ff.tpls[t];
    const size_t wrap = static_cast<size_t>(tpl.wrap);
    w.put(sv(ff.wrap_open[wrap]));
    members += tpl.flds.size();
    if (members > w.limit()) fail("fields: output overrun");
    for (size_t m = 0; m < tpl.flds.size(); ++m) {
      const size_t id = static_cast<size_t>(tpl.flds[m]);
      const FFld& f = ff.fields[id];
      w.put(sv(ff.fld_open[id]));
      if (f.is_const) {
        w.put(sv(f.text));
      } else {
        put_value(dec, frame, f, row_at[static_cast<size_t>(f.col_cls)], exc_at, w);
      }
      w.put(sv(ff.fld_close[id]));
      // A template's `name` is the text between its members.
      if (m + 1 < tpl.flds.size()) w.put(sv(tpl.name));
    }
    w.put(sv(ff.wrap_close[wrap]));
    // A class moves on only after the whole record is printed, so that all its fields read the
    // same row. If tpl_cls[t] is {1, 3}, classes 1 and 3 advance and class 2 keeps its row for a
    // later record. This must match how fields_setup_rows hands out rows.
    for (int c : ff.tpl_cls[t]) ++row_at[static_cast<size_t>(c)];
    if (gaps) {
      // In gaps mode slot 1 of class 0 holds the text that follows each record, indexed by record
      // because class 0 has one row per record. It takes the place of the fixed separator.
      const tv::TokCol& tc = dec.toks[0][1];
      if (r >= tc.off.size() || r >= tc.len.size()) fail("fields: gap row");
      const u64 off = tc.off.data()[r];
      const u64 len = tc.len.data()[r];
      if (off > tc.bytes.size() || len > tc.bytes.size() - off) fail("fields: gap row");
      w.put(reinterpret_cast<const char*>(tc.bytes.data()) + off, len);
    } else if (r + 1 < ids.size() || (ff.flags & kLastSeparated) != 0) {
      w.put(sv(ff.sep));
    }
  }
}

}  // namespace

// Makes the tests of check_layout with the encoder's room, but answers instead of failing, so a
// caller can turn a layout down.
bool fields_layout_fits(u64 records, u64 classes, u64 len) {
  return count_fits(records, len) && layout_fits(records, classes, encoder_room(len));
}

// Gives each class its list of records (rows) and, for each record, the number of class rows
// before it (line_row), with the total as an extra last entry. Class 0 has a row for every record.
// For ids {0, 1, 0}, where only template 0 uses class 1, rows[1] becomes {0, 2} and line_row[1]
// becomes {0, 1, 1, 2}.
void fields_setup_rows(const FF& ff, const mcvec<i64>& template_ids, tv::Decoder& dec) {
  const u64 records = template_ids.size();
  const size_t classes = ff.frame.classes.size();
  dec.size_to_frame();
  dec.lines = records;
  for (size_t c = 0; c < classes; ++c) {
    dec.rows[c].clear();
    dec.line_row[c].assign(records + 1, 0);
  }
  if (classes == 0) return;
  mcvec<i64>& rows0 = dec.rows[0];
  rows0.resize(records);
  for (u64 i = 0; i < records; ++i) rows0.data()[i] = static_cast<i64>(i);
  for (u64 i = 0; i <= records; ++i) dec.line_row[0].data()[i] = static_cast<i64>(i);
  dec.class_rows[0] = records;
  for (u64 i = 0; i < records; ++i) {
    // Taken before this record's own rows are added, so that the entry counts earlier records
    // only.
    for (size_t c = 1; c < classes; ++c) dec.line_row[c].data()[i] = static_cast<i64>(dec.rows[c].size());
    const i64 id = template_ids.data()[i];
    // On decoding the ids come straight from a stream, so both ends of the range are tested before
    // the id is used as an index. The sign is tested before the cast to unsigned.
    if (id < 0 || static_cast<u64>(id) >= ff.tpls.size()) fail("fields: bad template id");
    for (int c : ff.tpl_cls[static_cast<size_t>(id)]) dec.rows[static_cast<size_t>(c)].push_back(static_cast<i64>(i));
  }
  for (size_t c = 1; c < classes; ++c) {
    dec.line_row[c].data()[records] = static_cast<i64>(dec.rows[c].size());
    dec.class_rows[c] = dec.rows[c].size();
  }
}

void KindFields::fields_parse_class(const tv::Cls& cls, const mcvec<mcvec<std::string_view>>& texts, u64 n_rows,
                                    tv::ParsedClass& out) {
  const size_t slots = static_cast<size_t>(cls.nslots);
  out.values.assign(slots, mcvec<i64>(n_rows, 0));
  out.neg_zero.assign(slots, mcvec<u8>(n_rows, 0));
  out.exc_rows.assign(slots, {});
  out.exc_texts.assign(slots, {});
  out.tokens.assign(slots, {});
  for (size_t s = 0; s < slots; ++s) {
    const mcvec<std::string_view>& column = texts[s];
    // match_records adds a text only for a field it meets. A template that gives the class a row
    // but has no field for one of its slots leaves that column short, and is caught here.
    if (column.size() != n_rows) fail("fields: a class has missing values");
    const tv::Fmt& f = slot_format(cls, s);
    if (f.type == 2) {
      out.tokens[s].reserve(n_rows);
      for (std::string_view t : column) out.tokens[s].emplace_back(t);
      continue;
    }
    // The last value that was taken, 0 at first, fills exception rows so that the column keeps one
    // entry per row. In an integer slot that allows exceptions, "12", "x", "15" gives the values
    // 12, 12, 15 with exception row 1 and text "x".
    i64 last = 0;
    for (u64 r = 0; r < n_rows; ++r) {
      const std::string_view t = column.data()[r];
      i64 value = 0;
      bool neg = false;
      bool taken = false;
      if (t.size() <= tv::kMaxValueText && tv::parse_val(f, t.data(), t.size(), value, neg)) {
        char buf[256];
        const char* end = tv::render_value(f, value, neg, buf);
        // Parsing alone is not enough, because decoding has just the value to print from. A
        // free-width integer slot without a plus sign prints 7 as "7", so "007" is not taken as a
        // value there.
        taken = std::string_view(buf, static_cast<size_t>(end - buf)) == t;
      }
      if (taken) {
        out.values[s].data()[r] = value;
        out.neg_zero[s].data()[r] = neg ? 1 : 0;
        last = value;
      } else if (f.exceptions != 0) {
        out.exc_rows[s].push_back(static_cast<int>(r));
        out.exc_texts[s].emplace_back(t);
        out.values[s].data()[r] = last;
      } else {
        fail("fields: a value does not parse");
      }
    }
  }
}

std::shared_ptr<FP> KindFields::read(Rd& rd, u64) const { return read_fields(rd); }

void KindFields::write(const FP&, mcvec<u8>&) const { fail("fields: programs are written by discovery"); }

void KindFields::forward(const FP& prog, const u8* data, u64 len, Streams& streams) const {
  const auto& ff = static_cast<const FF&>(prog);
  if (!ff.has_prog) fail("fields: forward needs the program");
  Streams out;
  // The program's two byte strings become the first streams, b before s, which is the order in
  // which inverse asks for them.
  if (ff.ver == 1) {
    out.push_back(widen_bytes(ff.b));
    out.push_back(widen_bytes(ff.s));
  }
  check_layout(ff, len, encoder_room(len));
  mcvec<PRec> recs;
  mcvec<std::string_view> gaps;
  cut_records(ff, data, len, recs, gaps);

  const tv::Frame& frame = ff.frame;
  const size_t classes = frame.classes.size();
  mcvec<mcvec<mcvec<std::string_view>>> texts(classes);
  for (size_t c = 0; c < classes; ++c) texts[c].resize(static_cast<size_t>(frame.classes[c].nslots));
  const mcvec<i64> ids = match_records(ff, recs, texts);

  tv::Fwd fwd(frame, mc_tls_obj(g_fields_hints_p), data);
  // Must run before the classes are parsed, since the row counts they are checked against come
  // from this layout.
  fields_setup_rows(ff, ids, fwd.model);

  mcvec<tv::ParsedClass> parsed(classes);
  const size_t slots0 = static_cast<size_t>(frame.classes[0].nslots);
  tv::ParsedClass& first = parsed[0];
  // Every slot of class 0 starts out with the template ids; in gaps mode slot 1 then gives them up
  // for the gap texts.
  first.values.assign(slots0, ids);
  first.neg_zero.assign(slots0, mcvec<u8>(ids.size(), 0));
  first.exc_rows.assign(slots0, {});
  first.exc_texts.assign(slots0, {});
  first.tokens.assign(slots0, {});
  if ((ff.flags & kGapsMode) != 0) {
    first.values[1].clear();
    first.tokens[1].assign(gaps.begin(), gaps.end());
  }
  for (size_t c = 1; c < classes; ++c) {
    fields_parse_class(frame.classes[c], texts[c], fwd.model.rows[c].size(), parsed[c]);
  }
  for (size_t c = 0; c < classes; ++c) {
    for (size_t s = 0; s < static_cast<size_t>(frame.classes[c].nslots); ++s) {
      // Token slots are skipped because their content is in `tokens`; their `values` entry is just
      // zeros, or empty for the gaps.
      if (slot_format(frame.classes[c], s).type != 2) fwd.model.values[c][s] = parsed[c].values[s];
    }
  }

  require_class0_first(frame);
  for (int c : frame.order) {
    const size_t x = static_cast<size_t>(c);
    tv::emit_class(frame, *fwd.hints, c, parsed[x], fwd.model.rows[x].size(), fwd);
  }
  // The caller's list is touched only here, so a failure further up leaves it without a partial
  // set of streams.
  for (auto& s : out) streams.push_back(std::move(s));
  for (auto& s : fwd.out) streams.push_back(std::move(s));
}

void KindFields::inverse(const FP& prog, tv::Src& src, u8* out, u64 len) const {
  const auto* ff = &static_cast<const FF&>(prog);
  // Declared outside the branch because `ff`, and through it the frame both decoders refer to, may
  // point at it until the end.
  FF carried;
  if (ff->ver == 1) {
    const mcvec<u8> b = program_bytes(src.get("prog.b"));
    const mcvec<u8> s = program_bytes(src.get("prog.s"));
    Rd rb{b.data(), b.data() + b.size()};
    Rd rs{s.data(), s.data() + s.size()};
    R2 r{rb, rs};
    read_fields_prog(r, carried);
    carried.ver = 1;
    carried.has_prog = true;
    ff = &carried;
  } else if (!ff->has_prog) {
    fail("fields: inverse needs the program");
  }
  // The count may come from a decoded program, so it is tested before fields_setup_rows sizes its
  // columns by it.
  check_layout(*ff, len, src.stream_bytes);
  const tv::Frame& frame = ff->frame;
  tv::Decoder dec(frame, src);
  // The ids are not known yet, so zeros stand in for them. That is enough for class 0, whose
  // layout does not depend on the ids; the rows this gives the other classes are replaced below.
  fields_setup_rows(*ff, mcvec<i64>(ff->nrec, 0), dec);
  require_class0_first(frame);
  decode_class(dec, frame, 0, ff->nrec);
  const mcvec<i64> ids = dec.values[0][0];
  if (ids.size() != ff->nrec) fail("fields: template ids");

  // The real layout is built in a second decoder, so that `dec` is not set up again over the class
  // 0 columns it has just decoded. Only the row tables of classes 1 and up are moved across.
  tv::Decoder layout(frame, src);
  fields_setup_rows(*ff, ids, layout);
  for (size_t c = 1; c < frame.classes.size(); ++c) {
    dec.rows[c] = std::move(layout.rows[c]);
    dec.line_row[c] = std::move(layout.line_row[c]);
    dec.class_rows[c] = layout.class_rows[c];
  }
  // Starts at 1 because order[0] is class 0, which is already decoded.
  for (size_t i = 1; i < frame.order.size(); ++i) {
    const int c = frame.order[i];
    decode_class(dec, frame, c, dec.rows[static_cast<size_t>(c)].size());
  }

  Writer w(out, len);
  render_records(*ff, dec, ids, w);
  // The writer itself stops output that is too long, so this catches records that end short of the
  // region.
  if (w.written() != len) fail("fields: output length mismatch");
}

}  // namespace mc::m2
