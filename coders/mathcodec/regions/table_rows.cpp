// Cutting a table region into rows and cells, and laying the rows of every
// class out in the value model.
#include <algorithm>
#include <cstring>

#include "coders/mathcodec/lines/rows.h"
#include "coders/mathcodec/regions/float_cells.h"
#include "coders/mathcodec/regions/table.h"

namespace mc::m2 {

namespace {

// Largest magnitude a parsed table cell may hold.
constexpr i64 kCellValueMax = (i64{1} << 56) - 1;

// How the cells of a column are parsed, fixed by its class.
enum class ColKind { kToken, kFloat, kFloatTemplate, kTemplate };

// The order of the tests matters: a lone text slot without a width takes the whole cell as a token
// before ext is looked at. An ext slot that stands beside other parts gives kFloatTemplate, whose
// non-empty cells Parser::cell keeps raw.
ColKind col_kind(const tv::Cls& cls) {
  const bool single = cls.parts.size() == 1 && !cls.parts[0].lit;
  if (single && cls.parts[0].slot.fmt.type == 2 && cls.parts[0].slot.fmt.width == 0) return ColKind::kToken;
  if (single && cls.parts[0].slot.fmt.ext != 0) return ColKind::kFloat;
  for (const tv::Part& part : cls.parts) {
    if (!part.lit && part.slot.fmt.ext != 0) return ColKind::kFloatTemplate;
  }
  return ColKind::kTemplate;
}

// The half-open byte range [b, e) of one cell. For a quoted cell both outer quotes lie inside the
// range, and `doubled` says that quote pairs inside it must be folded to one.
struct Span {
  u64 b = 0;
  u64 e = 0;
  bool quoted = false;
  bool doubled = false;
};

// kColumn: the row has exactly the expected cells. kRaw: the line is to be kept whole as text.
// kFail: the region contradicts the flags, so the whole parse is given up.
enum class RowEnd { kColumn, kRaw, kFail };

// Per-column scratch of one parse.
struct ColScratch {
  ColKind kind = ColKind::kTemplate;
  mcvec<i64> prev;  // last plain value of each slot
  int prev_mode = 0;
};

// Walks the region once: run() cuts a row with column_row(), then passes it to cells_of_row() if
// it fits the columns, or to raw_line() if not. The scratch buffers are members so that they are
// reused from row to row. The frame, the bytes and the output are held by reference or pointer and
// must outlive the parser.
class Parser {
 public:
  Parser(const TF& tf, const u8* p, u64 n, TParsed& out) : tf_(tf), p_(p), n_(n), out_(out) {}

  bool run(u64 expect_rows);

 private:
  RowEnd column_row(u64 s, u64& next);
  void raw_line(u64 s, u64& next, bool& last);
  void cells_of_row();
  i64 cell(u64 c, const Span& sp);
  // Keeps the source bytes, outer and doubled quotes included. Raw cells and raw lines share one
  // list in text order, the same order in which table_rows lays out class 2.
  void raw_cell(const Span& sp) {
    out_.raw_texts.emplace_back(reinterpret_cast<const char*>(p_ + sp.b), sp.e - sp.b);
  }
  bool template_cell(u64 c, ColScratch& col, tv::ParsedClass& pc);

  const TF& tf_;
  const u8* p_;
  u64 n_;
  TParsed& out_;
  mcvec<Span> spans_;
  mcvec<ColScratch> cols_;
  mcvec<i64> state_;
  // States of the last column row; raw lines in between leave them alone.
  mcvec<i64> prev_state_;
  std::string contents_;
  mcvec<tv::Cell> cells_;
  mcvec<std::string> tokens_;
  mcvec<std::string> raws_;
};

// Reads the cells of the row at s into the spans; on a column row `next` is
// where the next row starts (n at the region's end).
RowEnd Parser::column_row(u64 s, u64& next) {
  const u64 cols = tf_.cols;
  const bool crlf = (tf_.flags & 1) != 0;
  const u8 delim = static_cast<u8>(tf_.delim);
  const u8 quote = static_cast<u8>(tf_.quote);
  u64 i = s;
  for (u64 k = 0; k < cols; ++k) {
    Span& sp = spans_[k];
    const bool last_cell = k + 1 == cols;
    sp = Span{i, n_, false, false};
    u64 sep = n_;  // n_: the cell reaches the region's end
    if (i >= n_) {
      sp.e = n_;
    } else if (tf_.quote != 0 && p_[i] == quote) {
      sp.quoted = true;
      u64 from = i + 1;
      for (;;) {
        // After a doubled pair at the region's very end, `from` equals n_ and nothing is left to
        // search. Without a closing quote the line is kept raw.
        const void* hit = from < n_ ? std::memchr(p_ + from, quote, n_ - from) : nullptr;
        if (hit == nullptr) return RowEnd::kRaw;
        const u64 q = static_cast<u64>(static_cast<const u8*>(hit) - p_);
        if (q + 1 >= n_) break;
        // In `"a""b",` the quote at 2 is followed by another, so the search resumes at 4, finds
        // the closing quote at 5, and both the cell's end and the separator become 6.
        if (p_[q + 1] == quote) {
          sp.doubled = true;
          from = q + 2;
          continue;
        }
        sp.e = q + 1;
        sep = q + 1;
        break;
      }
    } else {
      u64 j = i;
      while (j < n_ && p_[j] != delim && p_[j] != '\n') ++j;
      if (j < n_) {
        sp.e = j;
        sep = j;
        // The CR belongs to the line end, not to the cell. For `ab\r\n` the LF is at 3, so the
        // cell ends at 2 and the CR there is what the line-end test below sees.
        if (crlf && p_[j] == '\n' && j > i && p_[j - 1] == '\r') {
          sp.e = j - 1;
          sep = j - 1;
        }
      }
    }
    if (sep >= n_) {
      // The region ends inside the row.
      if (!last_cell) return RowEnd::kRaw;
      // Reaching n_ in the last cell means no line end closed the row, which is allowed only when
      // flag bit 1 is set.
      if ((tf_.flags & 2) == 0 && p_[n_ - 1] != '\n') return RowEnd::kFail;
      next = n_;
      return RowEnd::kColumn;
    }
    const u8 c = p_[sep];
    if (c == delim) {
      // A delimiter after the last cell means too many cells; a line end before the last cell,
      // tested below, means too few.
      if (last_cell) return RowEnd::kRaw;
      i = sep + 1;
      continue;
    }
    if (!crlf && c == '\n') {
      if (!last_cell) return RowEnd::kRaw;
      next = sep + 1;
      return RowEnd::kColumn;
    }
    if (crlf && c == '\r' && sep + 1 < n_ && p_[sep + 1] == '\n') {
      if (!last_cell) return RowEnd::kRaw;
      next = sep + 2;
      return RowEnd::kColumn;
    }
    // Left over are bytes after a closing quote that are neither delimiter nor line end, and a
    // bare LF in a table with CR LF line ends.
    return RowEnd::kRaw;
  }
  return RowEnd::kRaw;  // unreachable: the last cell always decides
}

// Stores the line up to its LF, without the LF but with any CR before it. It cuts at the first LF
// even if column_row had followed a quoted cell across it, so the next row starts right after that
// LF. The pushed state change is 0 because table_rows refuses a raw line with states.
void Parser::raw_line(u64 s, u64& next, bool& last) {
  const void* hit = std::memchr(p_ + s, '\n', n_ - s);
  const u64 e = hit == nullptr ? n_ : static_cast<u64>(static_cast<const u8*>(hit) - p_);
  out_.row_kinds.push_back(1);
  out_.state_changes.push_back(0);
  out_.raw_texts.emplace_back(reinterpret_cast<const char*>(p_ + s), e - s);
  last = hit == nullptr;
  next = last ? n_ : e + 1;
}

bool Parser::template_cell(u64 c, ColScratch& col, tv::ParsedClass& pc) {
  const tv::Cls& cls = tf_.frame.classes[c + 3];
  if (!tv::parse_row(cls, contents_.data(), contents_.size(), cells_, tokens_, raws_)) return false;
  const size_t slots = static_cast<size_t>(cls.nslots);
  // All slots are checked before anything is recorded, so a refused cell leaves the column's lists
  // untouched and can still be stored raw.
  for (size_t j = 0; j < slots; ++j) {
    const tv::Fmt& f = cls.parts[static_cast<size_t>(cls.slot_parts[j])].slot.fmt;
    if (f.type == 2 || cells_[j].exc == 1) continue;
    if (cells_[j].neg != 0 && f.neg_zero == 0) return false;
    if (cells_[j].value > kCellValueMax || cells_[j].value < -kCellValueMax) return false;
  }
  for (size_t j = 0; j < slots; ++j) {
    const tv::Fmt& f = cls.parts[static_cast<size_t>(cls.slot_parts[j])].slot.fmt;
    if (f.type == 2) {
      pc.tokens[j].push_back(std::move(tokens_[j]));
    } else if (cells_[j].exc == 1) {
      // The index is taken before the push, and the last plain value fills the gap so that the
      // lists stay aligned. After values 5 and 7, an exception records row 2 and the values become
      // 5, 7, 7.
      pc.exc_rows[j].push_back(static_cast<int>(pc.values[j].size()));
      pc.exc_texts[j].push_back(std::move(raws_[j]));
      pc.values[j].push_back(col.prev[j]);
      pc.neg_zero[j].push_back(0);
    } else {
      pc.values[j].push_back(cells_[j].value);
      pc.neg_zero[j].push_back(cells_[j].neg);
      col.prev[j] = cells_[j].value;
    }
  }
  return true;
}

// The state of column c's cell, its parsed parts recorded.
i64 Parser::cell(u64 c, const Span& sp) {
  // Only a cell without any bytes is empty; `""` goes on as a quoted cell with empty contents.
  if (!sp.quoted && sp.e == sp.b) return kCellEmpty;
  contents_.clear();
  if (sp.quoted) {
    const u8 quote = static_cast<u8>(tf_.quote);
    // Runs between the outer quotes and skips the second quote of a pair, so `"a""b"` gives `a"b`.
    for (u64 i = sp.b + 1; i + 1 < sp.e; ++i) {
      contents_.push_back(static_cast<char>(p_[i]));
      if (sp.doubled && p_[i] == quote) ++i;
    }
  } else {
    contents_.assign(reinterpret_cast<const char*>(p_ + sp.b), sp.e - sp.b);
  }
  const i64 parsed = sp.quoted ? kCellQuoted : kCellPlain;
  ColScratch& col = cols_[c];
  tv::ParsedClass& pc = out_.classes[c + 3];
  switch (col.kind) {
    case ColKind::kToken:
      pc.tokens[0].push_back(contents_);
      return parsed;
    case ColKind::kFloat: {
      const tv::Fmt& f = tf_.frame.classes[c + 3].parts[0].slot.fmt;
      i64 value = 0;
      int mode = 0;
      i64 fine = 0;
      if (!tv::fp_parse(f, contents_.data(), contents_.size(), value, mode, fine, col.prev_mode)) break;
      pc.values[0].push_back(value);
      pc.neg_zero[0].push_back(0);
      pc.fp_modes[0].push_back(mode);
      // Modes without extra data add nothing here, so this list can be shorter than fp_modes.
      if (f.mode_extra[mode] != 0) pc.fp_fine[0].push_back(fine);
      col.prev_mode = mode;
      return parsed;
    }
    case ColKind::kFloatTemplate: break;
    case ColKind::kTemplate:
      if (template_cell(c, col, pc)) return parsed;
      break;
  }
  // Reached when the contents did not parse under the column's class; nothing has been added to
  // the parsed lists for this cell.
  raw_cell(sp);
  return kCellRaw;
}

void Parser::cells_of_row() {
  const u64 cols = tf_.cols;
  for (u64 c = 0; c < cols; ++c) state_[c] = cell(c, spans_[c]);
  out_.row_kinds.push_back(0);
  // States are stored only when they differ from the previous column row. The comparison starts
  // from all cells empty, so a first row of empty cells records no change, and table_rows starts
  // its walk with no active columns to match.
  if (state_ == prev_state_) {
    out_.state_changes.push_back(0);
    return;
  }
  out_.state_changes.push_back(1);
  for (u64 c = 0; c < cols; ++c) out_.col_states[c].push_back(state_[c]);
  prev_state_ = state_;
}

// Clears the output first, then fills it row by row. On a false return the output may be partly
// filled and must not be used.
bool Parser::run(u64 expect_rows) {
  const TF& tf = tf_;
  const u64 cols = tf.cols;
  const tv::Frame& frame = tf.frame;
  out_.row_kinds.clear();
  out_.state_changes.clear();
  out_.col_states.assign(cols, {});
  out_.raw_texts.clear();
  out_.classes.assign(frame.classes.size(), tv::ParsedClass{});
  // Every row but the last ends with an LF, so the LF count bounds the rows.
  const u64 lines = n_ == 0 ? 1 : static_cast<u64>(std::count(p_, p_ + n_, static_cast<u8>('\n'))) + 1;
  out_.row_kinds.reserve(lines);
  out_.state_changes.reserve(lines);
  cols_.assign(cols, ColScratch{});
  for (u64 c = 0; c < cols; ++c) {
    const tv::Cls& cls = frame.classes[c + 3];
    const size_t slots = static_cast<size_t>(cls.nslots);
    tv::ParsedClass& pc = out_.classes[c + 3];
    pc.values.assign(slots, {});
    pc.neg_zero.assign(slots, {});
    pc.exc_rows.assign(slots, {});
    pc.exc_texts.assign(slots, {});
    pc.tokens.assign(slots, {});
    pc.fp_modes.assign(slots, {});
    pc.fp_fine.assign(slots, {});
    for (size_t j = 0; j < slots; ++j) {
      if (cls.parts[static_cast<size_t>(cls.slot_parts[j])].slot.fmt.type == 2) {
        pc.tokens[j].reserve(lines);
      } else {
        pc.values[j].reserve(lines);
        pc.neg_zero[j].reserve(lines);
      }
    }
    cols_[c].kind = col_kind(cls);
    cols_[c].prev.assign(slots, 0);
    // The scratch is shared by the columns, so it grows to the widest one.
    const size_t scratch = std::max(cells_.size(), slots + 1);
    cells_.resize(scratch);
    tokens_.resize(scratch);
    raws_.resize(scratch);
  }
  spans_.assign(cols, Span{});
  state_.assign(cols, kCellEmpty);
  prev_state_.assign(cols, kCellEmpty);

  u64 pos = 0;
  while (pos < n_) {
    u64 next = n_;
    const RowEnd end = column_row(pos, next);
    if (end == RowEnd::kFail) return false;
    if (end == RowEnd::kColumn) {
      cells_of_row();
      pos = next;
      continue;
    }
    bool last = false;
    raw_line(pos, next, last);
    if (last) {
      // A raw line without an LF can only be the unfinished last line, which needs flag bit 1.
      if ((tf.flags & 2) == 0) return false;
      break;
    }
    pos = next;
  }
  // An expected count of 0 turns this check off.
  if (expect_rows > 0 && out_.row_kinds.size() != expect_rows) return false;
  const bool no_end = (tf.flags & 2) != 0;
  // An empty region has no last byte to test, and passes only with flag bit 1 clear.
  if (n_ == 0) return !no_end;
  // The last byte must agree with the flag in both directions: `a\n` with bit 1 set cuts into a
  // row but is still refused.
  return (p_[n_ - 1] == '\n') != no_end;
}

}  // namespace

bool table_parse(const TF& tf, const u8* p, u64 n, TParsed& out, u64 expect_rows) {
  // The parser indexes classes[c + 3] for each column, so the count has to hold first.
  if (tf.frame.classes.size() != tf.cols + 3) return false;
  return Parser(tf, p, n, out).run(expect_rows);
}

namespace {

// Classes whose base rows a stage key reads: those a key of kind 8 names
// first and third.
void mark_needed(const tv::Frame& frame, mcvec<u8>& need) {
  const u64 count = need.size();
  // Class numbers that are negative or past the frame are ignored here.
  const auto mark = [&](int cls) {
    if (cls >= 0 && static_cast<u64>(cls) < count) need[static_cast<u64>(cls)] = 1;
  };
  for (const tv::Cls& cls : frame.classes) {
    for (const tv::Part& part : cls.parts) {
      if (part.lit) continue;
      for (const mcvec<tv::TStage>* list : {&part.slot.stages, &part.slot.stages2}) {
        for (const tv::TStage& st : *list) {
          for (const tv::Key& key : st.keys) {
            if (key.kind != 8) continue;
            mark(key.a);
            mark(key.c);
          }
        }
      }
    }
  }
}

// The state of change k of column c.
i64 state_at(const mcvec<mcvec<i64>>& col_states, u64 c, u64 k) {
  const mcvec<i64>& list = col_states[c];
  // Each change takes one entry from each column's list, so a short list means the streams
  // disagree.
  if (k >= list.size()) fail("table: states");
  const i64 s = list.data()[k];
  if (s < kCellEmpty || s > kCellRaw) fail("table: bad state");
  return s;
}

}  // namespace

// Works out which row each line of a class belongs to. Class 0 has a line per row, class 1 per
// state change, class 2 per raw line or raw cell, and class c + 3 per parsed cell of column c. One
// walk validates and counts, a second fills the row lists. Without `all`, lists are built only for
// class 1 and classes a stage key needs. dec must already be sized to the frame.
void table_rows(const TF& tf, const mcvec<i64>& row_kinds, const mcvec<i64>& state_changes,
                const mcvec<mcvec<i64>>* col_states, tv::Decoder& dec, bool all, u64 max_cells) {
  const u64 rows = row_kinds.size();
  const u64 classes = tf.cols + 3;
  const u64 cols = tf.cols;
  dec.lines = rows;
  mcvec<i64>& base = dec.rows[0];
  base.resize(rows);
  for (u64 r = 0; r < rows; ++r) base.data()[r] = static_cast<i64>(r);
  mcvec<i64>& start = dec.line_row[0];
  start.resize(rows + 1);
  for (u64 r = 0; r <= rows; ++r) start.data()[r] = static_cast<i64>(r);
  dec.class_rows.assign(classes, 0);
  dec.class_rows[0] = rows;
  // With no column states yet, only class 0 is laid out, and state_changes is not read.
  if (col_states == nullptr) return;

  mcvec<u8> need(classes, all ? 1 : 0);
  need[1] = 1;
  if (!all) mark_needed(tf.frame, need);

  for (u64 r = 0; r < rows; ++r) {
    const u64 kind = static_cast<u64>(row_kinds.data()[r]);
    const u64 change = static_cast<u64>(state_changes[r]);
    // A negative value becomes huge in the unsigned cast, so this one comparison refuses both
    // ends.
    if (kind > 1 || change > 1) fail("table: bad row kind");
    if (kind == 1 && change == 1) fail("table: a raw line with states");
  }

  // Counting walk. Every raw line, raw cell and parsed cell counts against
  // `max_cells` as it is counted.
  mcvec<u64> active;
  u64 raw_cells = 0;
  u64 k = 0;
  u64 cells = 0;
  const auto count = [&](u64 cls, u64 add) {
    // Written as a subtraction because cells never exceeds max_cells, so it cannot wrap. With a
    // limit of 10 and 8 counted, adding 3 fails since 3 > 2.
    if (add > max_cells - cells) fail("table: states");
    cells += add;
    dec.class_rows[cls] += add;
  };
  for (u64 r = 0; r < rows; ++r) {
    if (row_kinds.data()[r] == 1) {
      count(2, 1);
      continue;
    }
    // The states hold until the next change. With states plain and raw, each following column row
    // adds one line to class 3 and one to class 2 without reading the states again.
    if (state_changes.data()[r] == 1) {
      active.clear();
      raw_cells = 0;
      for (u64 c = 0; c < cols; ++c) {
        const i64 s = state_at(*col_states, c, k);
        if (s == kCellPlain || s == kCellQuoted) active.push_back(c);
        if (s == kCellRaw) ++raw_cells;
      }
      ++k;
      ++dec.class_rows[1];
    }
    for (u64 c : active) count(c + 3, 1);
    count(2, raw_cells);
  }

  dec.whole.assign(classes, 0);
  dec.all_lines.clear();
  if (!all) {
    const u64 column_rows = static_cast<u64>(std::count(row_kinds.begin(), row_kinds.end(), i64{0}));
    bool any = false;
    for (u64 c = 3; c < classes; ++c) {
      // A column has at most one parsed cell per column row, so equal counts mean it has one in
      // all of them. Such classes share all_lines instead of building their own list: with five
      // rows, one of them raw, a column with four parsed cells qualifies.
      if (need[c] == 0 || dec.class_rows[c] != column_rows) continue;
      dec.whole[c] = 1;
      need[c] = 0;
      any = true;
    }
    if (any) {
      dec.all_lines.reserve(column_rows);
      for (u64 r = 0; r < rows; ++r) {
        if (row_kinds.data()[r] == 0) dec.all_lines.push_back(static_cast<i64>(r));
      }
    }
  }
  if (std::none_of(need.begin() + 1, need.end(), [](u8 v) { return v != 0; })) return;

  for (u64 c = 1; c < classes; ++c) {
    if (need[c] == 0) continue;
    dec.rows[c].clear();
    dec.rows[c].reserve(dec.class_rows[c]);
  }
  mcvec<u64> needed_cols;
  // The second walk repeats the first, so the change index has to start again at 0.
  k = 0;
  raw_cells = 0;
  for (u64 r = 0; r < rows; ++r) {
    const i64 at = static_cast<i64>(r);
    if (row_kinds.data()[r] == 1) {
      if (need[2] != 0) dec.rows[2].push_back(at);
      continue;
    }
    if (state_changes.data()[r] == 1) {
      if (need[1] != 0) dec.rows[1].push_back(at);
      needed_cols.clear();
      raw_cells = 0;
      for (u64 c = 0; c < cols; ++c) {
        // Read without state_at because the counting walk has already checked these same entries.
        const i64 s = (*col_states)[c].data()[k];
        if ((s == kCellPlain || s == kCellQuoted) && need[c + 3] != 0) needed_cols.push_back(c);
        if (s == kCellRaw) ++raw_cells;
      }
      ++k;
    }
    for (u64 c : needed_cols) dec.rows[c + 3].push_back(at);
    // A row appears once per raw cell: row 4 with two raw cells adds 4, 4.
    if (need[2] != 0) dec.rows[2].insert(dec.rows[2].end(), raw_cells, at);
  }
}

void table_setup_rows(const TF& tf, const mcvec<i64>& row_kinds, const mcvec<i64>& state_changes,
                      const mcvec<mcvec<i64>>* col_states, tv::Decoder& dec, bool all, u64 max_cells) {
  // Must come first, since table_rows indexes the decoder's per-class lists at once.
  dec.size_to_frame();
  table_rows(tf, row_kinds, state_changes, col_states, dec, all, max_cells);
}

}  // namespace mc::m2
