// The table region kind.
#include "coders/mathcodec/regions/table.h"

#include <cstring>

#include "coders/mathcodec/lines/rows.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/regions/float_cells.h"

namespace mc::m2 {

namespace {

// Table classes are always emitted with empty hints: nothing fills these.
thread_local tv::Hints* g_table_hints_p = nullptr;

// Room a directly rendered single value needs; one printed value takes at
// most 64 bytes.
constexpr u64 kDirectRoom = 80;

// A literal part is excluded first, so its slot is not consulted; type 2 marks a token slot, whose
// text is kept in `tokens` and not in `values`.
bool is_text(const tv::Part& part) { return !part.lit && part.slot.fmt.type == 2; }

// Per slot of a parsed class, one empty list in each per-slot member, and
// the given value lists.
void fixed_class(tv::ParsedClass& pc, const mcvec<mcvec<i64>>& values, u64 rows) {
  const size_t slots = values.size();
  pc.values = values;
  // This list is the one not left empty: it needs a zero flag for every row of the class.
  pc.neg_zero.assign(slots, mcvec<u8>(rows, 0));
  pc.exc_rows.assign(slots, {});
  pc.exc_texts.assign(slots, {});
  pc.tokens.assign(slots, {});
}

}  // namespace

void table_emit(const TF& tf, TParsed& parsed, Streams& streams, const u8* p) {
  const tv::Frame& frame = tf.frame;
  const tv::Hints& hints = mc_tls_obj(g_table_hints_p);
  tv::Fwd fwd(frame, hints, p);
  tv::Decoder& model = fwd.model;
  // The rows are laid out first because the loop below passes `model.class_rows` to `emit_class`.
  table_setup_rows(tf, parsed.row_kinds, parsed.state_changes, &parsed.col_states, model, false);

  const u64 rows = parsed.row_kinds.size();
  // Each column holds one state per change, so the first column's length is the number of rows of
  // class 1.
  const u64 changes = parsed.col_states.empty() ? 0 : parsed.col_states[0].size();
  // Grows only: column classes already parsed at 3 and up keep their places.
  if (parsed.classes.size() < 3) parsed.classes.resize(3);
  fixed_class(parsed.classes[0], {parsed.row_kinds, parsed.state_changes}, rows);
  fixed_class(parsed.classes[1], parsed.col_states, changes);
  tv::ParsedClass& raw = parsed.classes[2];
  // Class 2 has a single token slot: its value list stays empty and the raw texts go in as that
  // slot's tokens.
  fixed_class(raw, {{}}, 0);
  raw.tokens = {parsed.raw_texts};

  for (size_t i = 0; i < frame.classes.size(); ++i) {
    const tv::Cls& cls = frame.classes.data()[i];
    tv::ParsedClass& pc = parsed.classes[i];
    const size_t slots = static_cast<size_t>(cls.nslots);
    // Classes 0 to 2 were filled just above, so only the parsed column classes can disagree with
    // the frame here.
    if (i >= 3 && pc.values.size() != slots) fail("table: class columns");
    for (size_t j = 0; j < slots; ++j) {
      // Token slots stay in the parsed class for `emit_class`; numeric columns are moved into the
      // model instead of copied.
      if (is_text(cls.parts[static_cast<size_t>(cls.slot_parts[j])])) continue;
      model.values[i][j] = std::move(pc.values[j]);
      pc.values[j].clear();
    }
  }
  // Runs after every numeric column has reached the model. The frame's order fixes the stream
  // order, which the inverse follows when it decodes.
  for (int id : frame.order) {
    const size_t x = static_cast<size_t>(id);
    tv::emit_class(frame, hints, id, parsed.classes[x], model.class_rows[x], fwd);
  }
  for (auto& s : fwd.out) streams.push_back(std::move(s));
}

// The flag, not the size of the list, tells `forward` that streams are waiting. Both belong to the
// same hand-over and must change together.
void cache_table_streams(Streams&& streams) {
  mc_tls_obj(g_table_streams_p) = std::move(streams);
  g_table_streams_ready = true;
}

// The frame's length bounds what padded tokens may print; it is the
// region's, never stored.
std::shared_ptr<FP> KindTable::read(Rd& rd, u64 len) const {
  std::shared_ptr<TF> tf = read_table(rd);
  tf->frame.len = len;
  return tf;
}

void KindTable::write(const FP& prog, mcvec<u8>& out) const {
  const auto& tf = static_cast<const TF&>(prog);
  out.push_back(static_cast<u8>(tf.ver));
  // Version 1 stores nothing but its version byte here; its program travels as the first stream,
  // pushed by `forward`.
  if (tf.ver == 0) write_table_prog(out, tf, dtx::wr_text_body(tf.frame));
}

void KindTable::forward(const FP& prog, const u8* data, u64 len, Streams& streams) const {
  // The cached streams are taken without looking at `prog` or `data`, so the next call on this
  // thread must be for the region they were made from.
  if (g_table_streams_ready) {
    mcvec<mcvec<i64>>& cache = mc_tls_obj(g_table_streams_p);
    for (auto& s : cache) streams.push_back(std::move(s));
    cache.clear();
    // Without this reset the next table region on this thread would get an empty stream list
    // instead of being parsed.
    g_table_streams_ready = false;
    return;
  }
  const auto& tf = static_cast<const TF&>(prog);
  if (!tf.has_prog) fail("table: forward needs the program");
  // Has to come before the class streams, since the inverse reads "prog" before it can know any
  // class.
  if (tf.ver == 1) streams.push_back(mcvec<i64>(tf.prog.begin(), tf.prog.end()));
  TParsed parsed;
  if (!table_parse(tf, data, len, parsed, tf.rows)) fail("table: the region does not parse");
  table_emit(tf, parsed, streams, data);
}

namespace {

// How the inverse writes the cells of a column, from its class: 2 a single
// token slot of free width, 3 a single slot with float print modes, 1 any
// other single slot, 0 anything else.
u8 inverse_kind(const tv::Cls& cls) {
  if (cls.parts.size() != 1 || cls.parts[0].lit) return 0;
  const tv::Fmt& f = cls.parts[0].slot.fmt;
  // A token slot with a width needs its padding restored, so it takes the general path through the
  // scratch text.
  if (f.type == 2) return f.width == 0 ? 2 : 0;
  return f.ext != 0 ? 3 : 1;
}

// A version-1 region's program, read from its "prog" stream.
void read_stream_prog(tv::Src& src, TF& tf) {
  const mcvec<i64> values = src.get("prog");
  mcvec<u8> bytes;
  bytes.reserve(values.size());
  for (i64 v : values) {
    // Checked before the narrowing cast, which would otherwise turn 256 into 0 and accept it as a
    // program byte.
    if (v < 0 || v > 255) fail("table: bad program byte");
    bytes.push_back(static_cast<u8>(v));
  }
  Rd rd{bytes.data(), bytes.data() + bytes.size()};
  tf.frame.rec_cls = -1;
  read_table_prog(rd, tf);
  tf.has_prog = true;
}

// Writes the region front to back from the decoded classes. Nothing is looked up by region row:
// each class has a cursor that moves on by one per cell written, so cells must be written once
// each and in order. It keeps references to the program and decoder, which must outlive it.
class TableWriter {
 public:
  // A single-slot numeric column of the current region.
  struct FastCol {
    const mcvec<i64>* values = nullptr;
    const tv::Fmt* fmt = nullptr;
    const tv::NZ* print = nullptr;
    // True when the column has neither exception texts nor negative flags, which lets `put_direct`
    // skip both lookups.
    bool plain = false;
  };
  // One non-empty cell of the current state vector.
  struct FOp {
    i32 col = 0;
    u8 state = 0;
    u8 kind = 0;
  };

  TableWriter(const TF& tf, tv::Decoder& dec, u8* out, u64 n) : tf_(tf), dec_(dec), out_(out), n_(n) {}

  void write();

 private:
  void put_bytes(const void* p, u64 len) {
    // Compares with the room left, not `pos_ + len`, which could wrap for a huge length. It relies
    // on `pos_` staying at or below `n_`.
    if (len > n_ - pos_) fail("table: output overrun");
    if (len > 0) std::memcpy(out_ + pos_, p, len);
    pos_ += len;
  }
  void put_repeat(u8 byte, u64 count) {
    if (count > n_ - pos_) fail("table: output overrun");
    std::memset(out_ + pos_, byte, count);
    pos_ += count;
  }
  void put_quoted(const u8* p, u64 len);
  void put_raw();
  void put_cell(const FOp& op);
  bool put_direct(u64 c, u8 kind);
  void render_cell(u64 x);
  void render_value(u64 x, u64 j, u64 v, const tv::Fmt& f);
  void render_token(u64 x, u64 j, u64 v, const tv::Fmt& f);
  void scratch_add(const void* p, u64 len);
  i64 fine_of(u64 x, u64 j, const tv::Fmt& f, i64 mode);
  const tv::TokCol& tokens_of(u64 x, u64 j, u64 v);

  const TF& tf_;
  tv::Decoder& dec_;
  u8* out_;
  u64 n_;
  u64 pos_ = 0;
  // Next row of class 2, shared by raw lines and raw cells.
  u64 raw_cursor_ = 0;
  mcvec<u64> row_cursor_;
  // Per class and slot, the next unused entry of the exception list, not a row number.
  mcvec<mcvec<u64>> exc_cursor_;
  // Per class and slot, the next unused `fp_fine` entry; it moves only on rows whose mode has an
  // extra number.
  mcvec<mcvec<u64>> fine_cursor_;
  mcvec<u8> kinds_;
  mcvec<FastCol> fast_;
  mcvec<u8> scratch_;
};

// Each quote inside the text is doubled: with the double quote as quote byte, the 3 bytes a"b come
// out as the 6 bytes "a""b".
void TableWriter::put_quoted(const u8* p, u64 len) {
  const u8 quote = static_cast<u8>(tf_.quote);
  put_repeat(quote, 1);
  for (u64 i = 0; i < len; ++i) {
    put_repeat(p[i], 1);
    if (p[i] == quote) put_repeat(quote, 1);
  }
  put_repeat(quote, 1);
}

const tv::TokCol& TableWriter::tokens_of(u64 x, u64 j, u64 v) {
  const tv::TokCol& tc = dec_.toks[x][j];
  if (v >= tc.off.size() || v >= tc.len.size()) fail("table: token row");
  const u64 off = tc.off.data()[v];
  // The offset is tested first so that the subtraction cannot wrap; callers can then use offset
  // and length without further checks.
  if (off > tc.bytes.size() || tc.len.data()[v] > tc.bytes.size() - off) fail("table: token row");
  return tc;
}

void TableWriter::put_raw() {
  const tv::TokCol& tc = dec_.toks[2][0];
  if (raw_cursor_ >= tc.off.size()) fail("table: raw row");
  const tv::TokCol& checked = tokens_of(2, 0, raw_cursor_);
  put_bytes(checked.bytes.data() + checked.off.data()[raw_cursor_], checked.len.data()[raw_cursor_]);
  ++raw_cursor_;
}

i64 TableWriter::fine_of(u64 x, u64 j, const tv::Fmt& f, i64 mode) {
  // Modes without an extra number have no entry in `fp_fine`, so the cursor must stay put. Calling
  // this twice for one row, or skipping a row, would shift the numbers of all later rows.
  if (f.mode_extra[mode] == 0) return 0;
  const tv::NZ& print = dec_.nz[x][j];
  u64& cur = fine_cursor_[x][j];
  if (cur >= print.fp_fine.size()) fail("table: float print fine");
  return print.fp_fine.data()[cur++];
}

void TableWriter::scratch_add(const void* p, u64 len) {
  // Bounds the whole scratch text by the room left in the output, so it cannot grow past what
  // could be written. With 10 bytes left and 7 in scratch, a 4-byte piece fails because 7 > 10 -
  // 4.
  if (len > n_ - pos_ || scratch_.size() > n_ - pos_ - len) fail("table: output overrun");
  const u8* b = static_cast<const u8*>(p);
  scratch_.insert(scratch_.end(), b, b + len);
}

// Row v of numeric slot j of class x into the scratch text.
void TableWriter::render_value(u64 x, u64 j, u64 v, const tv::Fmt& f) {
  const mcvec<i64>& values = dec_.values[x][j];
  if (v >= values.size()) fail("table: column row");
  const tv::NZ& print = dec_.nz[x][j];
  char buf[256];
  char* end = buf;
  if (print.has_fp != 0) {
    if (v >= print.fp_mode.size()) fail("table: float print row");
    const i64 mode = print.fp_mode.data()[v];
    end = tv::fp_render(f, values.data()[v], static_cast<int>(mode), fine_of(x, j, f, mode), buf);
  } else {
    u64& cur = exc_cursor_[x][j];
    // One forward pass over the exception rows is enough as rows arrive in ascending order. With
    // exceptions at rows 2 and 5, rows 0 and 1 are rendered, row 2 takes the first text and the
    // cursor then waits for row 5.
    if (print.has_exc != 0 && cur < print.exc_rows.size() && static_cast<u64>(print.exc_rows.data()[cur]) == v) {
      const std::string& text = print.exc_text.data()[cur++];
      return scratch_add(text.data(), text.size());
    }
    const bool neg = print.has_neg != 0 && print.neg[v] != 0;
    end = table_render(f, values.data()[v], neg, buf);
  }
  scratch_add(buf, static_cast<u64>(end - buf));
}

// Row v of token slot j of class x, padded back to its width.
void TableWriter::render_token(u64 x, u64 j, u64 v, const tv::Fmt& f) {
  const tv::TokCol& tc = tokens_of(x, j, v);
  const u64 len = tc.len.data()[v];
  const u64 width = f.width > 0 ? static_cast<u64>(f.width) : 0;
  // Alignment 2 gets no padding and a token at or over the width is left whole. A 2-byte token of
  // width 5 gets 3 blanks, after it for alignment 1 and before it otherwise.
  const u64 fill = f.align != 2 && len < width ? width - len : 0;
  const std::string blanks(fill, ' ');
  if (f.align != 1) scratch_add(blanks.data(), fill);
  scratch_add(tc.bytes.data() + tc.off.data()[v], len);
  if (f.align == 1) scratch_add(blanks.data(), fill);
}

// The next row of column class x into the scratch text.
void TableWriter::render_cell(u64 x) {
  // Taken once per cell: all slots of the cell read the same row.
  const u64 v = row_cursor_[x]++;
  scratch_.clear();
  const tv::Cls& cls = tf_.frame.classes[x];
  // Counts slots only, not literals: in a cell of slot, literal, slot, the two slots are 0 and 1.
  u64 j = 0;
  for (const tv::Part& part : cls.parts) {
    if (part.lit) {
      scratch_add(part.text.data(), part.text.size());
    } else if (part.slot.fmt.type == 2) {
      render_token(x, j++, v, part.slot.fmt);
    } else {
      render_value(x, j++, v, part.slot.fmt);
    }
  }
}

// A state-1 cell of a single-slot numeric column written without the
// scratch text; false when too little room is left for that.
bool TableWriter::put_direct(u64 c, u8 kind) {
  // Decided before any cursor moves, so that on false `render_cell` still finds the same row.
  if (n_ - pos_ < kDirectRoom) return false;
  const u64 x = c + 3;
  const FastCol& fc = fast_[c];
  const u64 v = row_cursor_[x]++;
  const mcvec<i64>& values = *fc.values;
  char buf[256];
  char* end = buf;
  if (kind == 3) {
    if (v >= values.size() || v >= fc.print->fp_mode.size()) fail("table: column row");
    const i64 mode = fc.print->fp_mode.data()[v];
    end = tv::fp_render(*fc.fmt, values.data()[v], static_cast<int>(mode), fine_of(x, 0, *fc.fmt, mode), buf);
  } else {
    if (v >= values.size()) fail("table: column row");
    // The same cursor `render_value` uses, so a column can switch between the direct and the
    // scratch path from cell to cell.
    u64& cur = exc_cursor_[x][0];
    const tv::NZ& print = *fc.print;
    if (!fc.plain && print.has_exc != 0 && cur < print.exc_rows.size() &&
        static_cast<u64>(print.exc_rows.data()[cur]) == v) {
      const std::string& text = print.exc_text.data()[cur++];
      // An exception text has no fixed size, so the room tested at the top does not cover it;
      // `put_bytes` checks it again.
      put_bytes(text.data(), text.size());
      return true;
    }
    const bool neg = !fc.plain && print.has_neg != 0 && print.neg[v] != 0;
    end = table_render(*fc.fmt, values.data()[v], neg, buf);
  }
  put_bytes(buf, static_cast<u64>(end - buf));
  return true;
}

void TableWriter::put_cell(const FOp& op) {
  const u64 c = static_cast<u64>(op.col);
  const u64 x = c + 3;
  // A raw cell comes from class 2 and leaves the column's own row cursor where it is, as column
  // classes hold parsed cells only.
  if (op.state == kCellRaw) return put_raw();
  if (op.kind == 2) {
    const u64 w = row_cursor_[x]++;
    const tv::TokCol& tc = tokens_of(x, 0, w);
    const u8* p = tc.bytes.data() + tc.off.data()[w];
    const u64 len = tc.len.data()[w];
    if (op.state == kCellPlain) return put_bytes(p, len);
    return put_quoted(p, len);
  }
  // Quoted cells skip this path because their text must first be complete for `put_quoted` to
  // double the quotes in it.
  if (op.state == kCellPlain && (op.kind == 1 || op.kind == 3) && put_direct(c, op.kind)) return;
  render_cell(x);
  if (op.state == kCellPlain) return put_bytes(scratch_.data(), scratch_.size());
  put_quoted(scratch_.data(), scratch_.size());
}

void TableWriter::write() {
  const tv::Frame& frame = tf_.frame;
  const u64 cols = tf_.cols;
  const u64 classes = frame.classes.size();
  row_cursor_.assign(classes, 0);
  exc_cursor_.assign(classes, {});
  fine_cursor_.assign(classes, {});
  for (u64 x = 0; x < classes; ++x) {
    exc_cursor_[x].assign(static_cast<u64>(frame.classes[x].nslots), 0);
    fine_cursor_[x].assign(static_cast<u64>(frame.classes[x].nslots), 0);
  }
  kinds_.resize(cols);
  fast_.resize(cols);
  for (u64 c = 0; c < cols; ++c) {
    const tv::Cls& cls = frame.classes[c + 3];
    kinds_[c] = inverse_kind(cls);
    // Other kinds leave their `fast_` entry with null pointers; `put_cell` calls `put_direct` for
    // kinds 1 and 3 only.
    if (kinds_[c] != 1 && kinds_[c] != 3) continue;
    const tv::NZ& print = dec_.nz[c + 3][0];
    fast_[c] = {&dec_.values[c + 3][0], &cls.parts[0].slot.fmt, &print, print.has_exc == 0 && print.has_neg == 0};
  }

  const mcvec<i64>& row_kinds = dec_.values[0][0];
  const mcvec<i64>& changes = dec_.values[0][1];
  const mcvec<mcvec<i64>>& states = dec_.values[1];
  const u8 delim = static_cast<u8>(tf_.delim);
  const bool crlf = (tf_.flags & 1) != 0;
  const bool open_end = (tf_.flags & 2) != 0;
  const u64 rows = tf_.rows;
  mcvec<FOp> plan;
  u64 k = 0;
  for (u64 r = 0; r < rows; ++r) {
    // Bit 1 of the flags means the last row has no line end; all earlier rows still get theirs.
    const bool line_end = !(open_end && r + 1 == rows);
    // A raw line uses up no state change and leaves `plan` alone, so the next column row can still
    // reuse it. Only an LF is added, even when column rows end in CR LF.
    if (row_kinds[r] == 1) {
      put_raw();
      if (line_end) put_repeat('\n', 1);
      continue;
    }
    // The plan lasts until the next change, so rows with unchanged states reuse it; `k` counts the
    // changes taken so far.
    if (changes[r] == 1) {
      plan.clear();
      for (u64 c = 0; c < cols; ++c) {
        const i64 s = states[c][k];
        if (s != kCellEmpty) plan.push_back({static_cast<i32>(c), static_cast<u8>(s), kinds_[c]});
      }
      ++k;
    }
    u64 p = 0;
    for (const FOp& op : plan) {
      const u64 c = static_cast<u64>(op.col);
      // Empty cells show up only as delimiters. With 5 columns and cells in columns 1 and 3, this
      // writes 1 and then 2 delimiters, and the step after the loop writes the last 1, making 4.
      if (c > p) put_repeat(delim, c - p);
      put_cell(op);
      p = c;
    }
    if (cols - 1 > p) put_repeat(delim, cols - 1 - p);
    if (line_end) {
      if (crlf) put_repeat('\r', 1);
      put_repeat('\n', 1);
    }
  }
  // The put methods stop an overrun; this catches rows that end short of the region length.
  if (pos_ != n_) fail("table: output length mismatch");
}

}  // namespace

void KindTable::inverse(const FP& prog, tv::Src& src, u8* out, u64 len) const {
  const TF* tf = &static_cast<const TF&>(prog);
  TF local;
  if (tf->ver == 1) {
    // `prog` is const and holds no program for version 1, so the one from the stream goes into a
    // local copy used from here on.
    read_stream_prog(src, local);
    local.frame.len = len;
    tf = &local;
  }
  // Every row but the last ends with an LF, and every cell takes a byte.
  const u64 rows = tf->rows;
  // For 3 bytes the limit is 4 rows. The largest length is kept as it is, since adding 1 would
  // wrap to 0. The test comes before anything is sized by the row count.
  const u64 most_rows = len < ~u64{0} ? len + 1 : len;
  if (rows > most_rows) fail("table: row kinds");
  tv::Decoder dec(tf->frame, src);
  // The real kinds and changes are not decoded yet; zeros of the right count are enough to lay out
  // class 0, the only class set up while the states are null.
  const mcvec<i64> zeros(rows, 0);
  table_setup_rows(*tf, zeros, zeros, nullptr, dec, false);
  const auto decode_class = [&](int cls, u64 n) {
    const tv::Cls& c = tf->frame.classes[static_cast<u64>(cls)];
    tv::NameScope scope(src, "L" + std::to_string(cls));
    // The steps mix slots and latents and must run in the stored order, as the source is read
    // strictly in turn.
    for (const auto& [is_slot, index] : c.steps) {
      if (is_slot != 0) {
        dec.decode_slot(cls, index, n);
      } else {
        dec.decode_latent(cls, index, n);
      }
    }
  };
  decode_class(0, rows);
  const mcvec<i64>& kinds = dec.values[0][0];
  const mcvec<i64>& changes = dec.values[0][1];
  if (kinds.size() != rows || changes.size() != rows) fail("table: row kinds");

  const tv::Frame& frame = tf->frame;
  // Class 1 is decoded by hand next, because its states give the row counts of the classes after
  // it.
  if (frame.order.size() < 2 || frame.order[1] != 1) fail("table: class 1 must follow class 0");
  mcvec<i64>& change_rows = dec.rows[1];
  mcvec<i64>& change_start = dec.line_row[1];
  change_rows.clear();
  change_start.assign(rows + 1, 0);
  for (u64 r = 0; r < rows; ++r) {
    // A running count of changes before each row: for changes 1, 0, 1 the starts are 0, 1, 1, 2
    // and the change rows 0 and 2.
    change_start[r + 1] = change_start[r] + (changes[r] == 1 ? 1 : 0);
    if (changes[r] == 1) change_rows.push_back(static_cast<i64>(r));
  }
  // Every change starts a column row, which writes at least `cols` - 1
  // delimiters: the states of class 1 are refused before they are sized
  // when the region cannot hold that many.
  const u64 changes_n = change_rows.size();
  // A single column has no delimiters, so it is left out, which also avoids dividing by zero. With
  // 100 bytes and 5 columns, at most 25 changes pass.
  if (tf->cols > 1 && changes_n > len / (tf->cols - 1)) fail("table: states");
  decode_class(1, changes_n);
  // With the states known, the remaining classes get their row counts, which the loop below needs
  // before it decodes them.
  table_rows(*tf, kinds, changes, &dec.values[1], dec, false, most_rows);
  for (u64 i = 2; i < frame.order.size(); ++i) {
    const int x = frame.order[i];
    decode_class(x, dec.class_rows[static_cast<u64>(x)]);
  }
  TableWriter(*tf, dec, out, len).write();
}

}  // namespace mc::m2
