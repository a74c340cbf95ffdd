// Outside key tables of the value stages.
#include "coders/mathcodec/model/key_tables.h"

#include <algorithm>
#include <map>

#include "coders/mathcodec/numerics/soft_float.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/numerics/value_formats.h"

namespace mc::tv {

namespace {

// Both the source files and the tables built from them belong to one thread, so a table built on
// one thread is not seen by another.
thread_local mcvec<SrcFile>* g_src_files = nullptr;
thread_local std::map<int, STable>* g_tables = nullptr;

// A table needs this many lines; the separator and the field count are
// judged on the first kSampleLines.
constexpr u64 kMinLines = 8;
constexpr u64 kSampleLines = 50;
constexpr int kMaxScale = 9;

// The date/time shapes of a key text, in the order columns try them.
enum Shape { kNoShape, kDashDate, kSlashDate, kMinutes, kSeconds };

// There is no bounds check here: the caller must already know that `t` holds at least at + count
// characters.
bool digits_at(std::string_view t, u64 at, u64 count) {
  for (u64 i = at; i < at + count; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

// Expects characters that digits_at has accepted. Calls here read at most four digits, so the sum
// cannot overflow.
i64 number_at(std::string_view t, u64 at, u64 count) {
  i64 v = 0;
  for (u64 i = at; i < at + count; ++i) v = v * 10 + (t[i] - '0');
  return v;
}

bool iso_date_at_start(std::string_view t) {
  return digits_at(t, 0, 4) && t[4] == '-' && digits_at(t, 5, 2) && t[7] == '-' && digits_at(t, 8, 2);
}

// hh:mm at 11 after a space or "T" at 10; with `seconds` also :ss at 16.
bool time_after_date(std::string_view t, bool seconds) {
  if (t[10] != ' ' && t[10] != 'T') return false;
  if (!digits_at(t, 11, 2) || t[13] != ':' || !digits_at(t, 14, 2)) return false;
  return !seconds || (t[16] == ':' && digits_at(t, 17, 2));
}

// The length is tested first, which keeps every fixed index below inside the text. Only the layout
// is judged; whether the date exists is left to key1.
Shape shape_of(std::string_view t) {
  switch (t.size()) {
    case 10:
      if (iso_date_at_start(t)) return kDashDate;
      if (digits_at(t, 0, 2) && t[2] == '/' && digits_at(t, 3, 2) && t[5] == '/' && digits_at(t, 6, 4)) {
        return kSlashDate;
      }
      return kNoShape;
    case 16: return iso_date_at_start(t) && time_after_date(t, false) ? kMinutes : kNoShape;
    case 19:
    case 20:
      // Length 20 is the 19-character form plus a closing "Z"; key1 reads the same positions for
      // both, so the "Z" does not alter the key.
      if (t.size() == 20 && t[19] != 'Z') return kNoShape;
      return iso_date_at_start(t) && time_after_date(t, true) ? kSeconds : kNoShape;
    default: return kNoShape;
  }
}

// The result has at least one piece: empty text gives one empty piece, and "a,,b" gives three. The
// pieces are views, so the text must outlive them.
mcvec<std::string_view> split_text(std::string_view text, char sep) {
  mcvec<std::string_view> out;
  u64 start = 0;
  for (;;) {
    const u64 at = text.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

mcvec<std::string_view> lines_of(const mcvec<u8>& bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  mcvec<std::string_view> lines = split_text(text, '\n');
  // Carriage returns go first, so that a last line holding only "\r" counts as empty and is
  // dropped below. Empty lines in the middle stay.
  for (std::string_view& line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Counts the sampled lines that contain a separator, not its occurrences. A tie keeps the earlier
// candidate, and a comma is returned when none occurs.
char vote_separator(const mcvec<std::string_view>& lines) {
  const u64 sample = std::min<u64>(lines.size(), kSampleLines);
  char best = ',';
  u64 best_count = 0;
  for (const char sep : {',', ';', '\t', '|'}) {
    u64 count = 0;
    for (u64 i = 0; i < sample; ++i) count += lines.data()[i].find(sep) != std::string_view::npos ? 1 : 0;
    if (count > best_count) {
      best = sep;
      best_count = count;
    }
  }
  return best;
}

// A field that is neither a number, a missing marker nor date/time shaped.
bool has_word(const mcvec<std::string_view>& fields) {
  i64 key = 0;
  for (std::string_view f : fields) {
    // Comparing with 0 matters: key1 gives -1 for a date-shaped text with an invalid date, and
    // that does not count as a word.
    if (!isnum(f) && !miss(f) && key1(f.data(), f.size(), key) == 0) return true;
  }
  return false;
}

// Type 1 when every cell has one date/time shape (tried in order) with a
// valid date; a shaped cell with an invalid date ends the trials.
bool type_as_keys(const mcvec<std::string_view>& cells, SCol& col) {
  for (const Shape shape : {kDashDate, kSlashDate, kMinutes, kSeconds}) {
    mcvec<i64> keys;
    bool all = true;
    for (std::string_view cell : cells) {
      if (shape_of(cell) != shape) {
        all = false;
        break;
      }
      i64 key = 0;
      // A text has only one shape, so a cell that matched this one cannot match a later one and
      // further trials would be pointless.
      if (key1(cell.data(), cell.size(), key) != 1) return false;
      keys.push_back(key);
    }
    // The column is written only after all cells passed, so type_as_numbers gets an untouched
    // column when this function fails.
    if (all) {
      col.type = 1;
      col.keys = std::move(keys);
      return true;
    }
  }
  return false;
}

u64 fraction_digits(std::string_view cell) {
  const u64 dot = cell.find('.');
  return dot == std::string_view::npos ? 0 : cell.size() - dot - 1;
}

// The cell times 10^scale as a 64-bit integer (wrapping), its fraction
// padded on the right.
i64 scaled_value(std::string_view cell, i64 scale) {
  const bool negative = !cell.empty() && cell[0] == '-';
  if (negative) cell.remove_prefix(1);
  u64 v = 0;
  i64 fraction = 0;
  bool after_dot = false;
  for (const char ch : cell) {
    if (ch == '.') {
      after_dot = true;
      continue;
    }
    v = v * 10 + static_cast<u64>(ch - '0');
    fraction += after_dot ? 1 : 0;
  }
  for (i64 i = fraction; i < scale; ++i) v *= 10;
  return static_cast<i64>(negative ? 0 - v : v);
}

// The first pass finds the longest fraction so that all cells share one scale: "1.5", "2" and
// "0.25" give scale 2 and the integers 150, 200 and 25. Nothing is written to the column before
// every cell has been checked.
bool type_as_numbers(const mcvec<std::string_view>& cells, SCol& col) {
  u64 scale = 0;
  for (std::string_view cell : cells) {
    if (miss(cell)) continue;
    if (!isnum(cell)) return false;
    scale = std::max(scale, fraction_digits(cell));
  }
  if (scale > kMaxScale) return false;
  col.type = 2;
  col.scale = static_cast<i64>(scale);
  const u64 unit = mcf::from_i64(pow10(col.scale));
  for (std::string_view cell : cells) {
    const bool present = !miss(cell);
    // A missing cell still adds an entry to all three lists (0, 0 and NaN), which keeps them
    // aligned with the table's rows.
    const i64 v = present ? scaled_value(cell, col.scale) : 0;
    col.present.push_back(present ? 1 : 0);
    col.ints.push_back(v);
    col.reals.push_back(present ? mcf::div(mcf::from_i64(v), unit) : mcf::kNaN);
  }
  return true;
}

SCol type_column(const mcvec<std::string_view>& cells) {
  SCol col;
  u64 present = 0;
  for (std::string_view cell : cells) present += miss(cell) ? 0 : 1;
  // At least half the cells must be present: of 7 cells, 3 are too few and 4 are enough.
  if (2 * present < cells.size()) return col;
  // Keys allow no gaps, so one missing cell rules out a date column; numbers tolerate them.
  if (present == cells.size() && type_as_keys(cells, col)) return col;
  if (type_as_numbers(cells, col)) return col;
  return SCol{};
}

// Text that does not look like a table yields a table without columns rather than a failure. The
// string views live only during the build; the columns keep converted numbers.
STable build_table(const mcvec<u8>& text) {
  STable table;
  const mcvec<std::string_view> lines = lines_of(text);
  if (lines.size() < kMinLines) return table;
  const char sep = vote_separator(lines);
  mcvec<mcvec<std::string_view>> fields;
  for (std::string_view line : lines) fields.push_back(split_text(line, sep));
  const u64 width = fields.data()[0].size();
  if (width < 2) return table;
  // A deviating field count among the sampled lines rejects the whole table, whereas a later line
  // that deviates is merely skipped below.
  for (u64 i = 0; i < std::min<u64>(fields.size(), kSampleLines); ++i) {
    if (fields.data()[i].size() != width) return table;
  }
  // The first line is a header only if it has a word and the second has none. Reading the second
  // line is fine because kMinLines was checked above.
  const bool header = has_word(fields.data()[0]) && !has_word(fields.data()[1]);
  mcvec<mcvec<std::string_view>> columns(width);
  for (u64 i = header ? 1 : 0; i < fields.size(); ++i) {
    if (fields.data()[i].size() != width) continue;
    for (u64 c = 0; c < width; ++c) columns.data()[c].push_back(fields.data()[i].data()[c]);
  }
  for (u64 c = 0; c < width; ++c) {
    // Untyped columns are added as well, so a column's index equals its field position. The first
    // date column becomes the key, and later ones do not replace it.
    table.cols.push_back(type_column(columns.data()[c]));
    if (table.keycol < 0 && table.cols.back().type == 1) table.keycol = static_cast<i32>(c);
  }
  return table;
}

}  // namespace

mcvec<SrcFile>& src_files() { return mc_tls_obj(g_src_files); }

STable& table_of(int k) {
  const mcvec<SrcFile>& files = src_files();
  if (k < 0 || static_cast<u64>(k) >= files.size()) {
    fail("source file " + std::to_string(k) + " missing (source files are not supported)");
  }
  std::map<int, STable>& cache = mc_tls_obj(g_tables);
  const auto found = cache.find(k);
  if (found != cache.end()) return found->second;
  // References into a std::map survive later insertions, so a table handed out earlier stays valid
  // while others are built.
  return cache.emplace(k, build_table(files.data()[k].text)).first->second;
}

// Returns 1 with the key in `out`, 0 when the text has no date/time shape, and -1 when the shape
// fits but the date is invalid. `out` is left alone unless the result is 1.
int key1(const char* text, u64 len, i64& out) {
  const std::string_view t(text, len);
  const Shape shape = shape_of(t);
  if (shape == kNoShape) return 0;
  const bool slash = shape == kSlashDate;
  // The slash form puts the month first: "03/14/2021" reads month 3, day 14 and the year from
  // position 6.
  const i64 year = number_at(t, slash ? 6 : 0, 4);
  const i32 month = static_cast<i32>(number_at(t, slash ? 0 : 5, 2));
  const i32 day = static_cast<i32>(number_at(t, slash ? 3 : 8, 2));
  i64 daynum = 0;
  if (!valid_date(year, month, day, daynum)) return -1;
  i64 seconds = 0;
  if (shape == kMinutes || shape == kSeconds) seconds = number_at(t, 11, 2) * 3600 + number_at(t, 14, 2) * 60;
  if (shape == kSeconds) seconds += number_at(t, 17, 2);
  // The key counts seconds: day number 2 at 01:30 gives 172800 + 5400 = 178200. A date without a
  // time stands for midnight.
  out = daynum * 86400 + seconds;
  return 1;
}

// Accepts an optional minus, digits, and optionally a point with more digits. "-12.5" passes;
// "+1", ".5", "5." and "1e3" do not.
bool isnum(std::string_view text) {
  u64 at = !text.empty() && text[0] == '-' ? 1 : 0;
  // Moves `at` past a run of digits and reports whether there was at least one, so it serves both
  // sides of the point.
  const auto digits = [&] {
    const u64 from = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at > from;
  };
  if (!digits()) return false;
  if (at == text.size()) return true;
  if (text[at] != '.') return false;
  ++at;
  return digits() && at == text.size();
}

// The markers are compared exactly, including case, so "na" is not missing. None of them passes
// isnum, so no cell is both.
bool miss(std::string_view text) {
  return text.empty() || text == "." || text == "NA" || text == "NaN" || text == "null";
}

}  // namespace mc::tv
