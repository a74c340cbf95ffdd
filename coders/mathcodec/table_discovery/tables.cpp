// Table discovery: a segment whose lines are delimited rows becomes a raw
// region for its header line and a table region for the rest. The rows are
// judged and planned on a sample; a plain table (one text discovery could
// code as well) must also beat text discovery on a prefix of that sample.
// The table's streams are left for the region's forward.
#include "coders/mathcodec/table_discovery/tables.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string_view>

#include "coders/mathcodec/lines/templates.h"
#include "coders/mathcodec/model/decode_order.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/regions/raw_record_image.h"
#include "coders/mathcodec/stream/container_writer.h"
#include "coders/mathcodec/table_discovery/table_columns.h"
#include "coders/mathcodec/table_discovery/table_detection.h"
#include "coders/mathcodec/text_discovery/entry.h"

namespace mc::m2::dtx {

namespace {

std::atomic<bool> g_table_discovery{true};

// Sample rows: the budget per column count and its bounds; plain tables
// are planned on fewer rows, and the trial codes at most that many.
constexpr u64 kSampleCells = 65536;
constexpr u64 kMinSampleRows = 1024;
constexpr u64 kMaxSampleRows = 4096;
constexpr u64 kPlainRows = 1536;
constexpr u64 kMaxPlainCols = 32;
constexpr u64 kTableMinRows = 64;
// Texts the long-decimal test looks at: all up to this many, else about
// kDecimalProbe at an even step.
constexpr u64 kDecimalAll = 1023;
constexpr u64 kDecimalProbe = 512;
constexpr u64 kDecimalMinTexts = 15;
constexpr u64 kLongDigits = 11;

// A decimal text (digits and '.', an optional leading '-', at least one
// '.') with more than 11 significant digits.
bool long_decimal(std::string_view s) {
  if (s.find('.') == std::string_view::npos) return false;
  u64 sig = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '-' && i == 0) continue;
    if (c == '.') continue;
    if (!is_digit(c)) return false;
    if (sig > 0 || c != '0') ++sig;
  }
  return sig > kLongDigits;
}

// The cells of the sample's column rows by form: empty, quoted and all.
struct Forms {
  u64 empty = 0;
  u64 quoted = 0;
  u64 all = 0;
};

Forms count_forms(const TParsed& parsed, u64 cols) {
  Forms f;
  mcvec<i64> pattern(cols, kCellEmpty);
  u64 change = 0;
  for (size_t r = 0; r < parsed.row_kinds.size(); ++r) {
    if (parsed.row_kinds[r] != 0) continue;
    if (parsed.state_changes[r] == 1) {
      for (u64 c = 0; c < cols; ++c) pattern[c] = parsed.col_states[c][change];
      ++change;
    }
    for (u64 c = 0; c < cols; ++c) {
      f.empty += pattern[c] == kCellEmpty ? 1 : 0;
      f.quoted += pattern[c] == kCellQuoted ? 1 : 0;
    }
    f.all += cols;
  }
  return f;
}

bool any_quoted_state(const TParsed& parsed) {
  for (const mcvec<i64>& states : parsed.col_states) {
    if (std::find(states.begin(), states.end(), kCellQuoted) != states.end()) return true;
  }
  return false;
}

// The texts of column c under the generic frame, whose column classes hold
// one text slot each.
const mcvec<std::string>& column_texts(const TParsed& parsed, u64 c) { return parsed.classes[c + 3].tokens[0]; }

u64 row_budget(u64 cols) { return std::clamp(kSampleCells / cols, kMinSampleRows, kMaxSampleRows); }

// Orders the planned frame for decoding: classes 0 and 1 first, and every
// class's slots after the slots they read.
bool order_frame(tv::Frame& fr) {
  mcvec<int> order;
  if (!topo_order(fr, order) || order.size() < 2 || order[0] != 0 || order[1] != 1) return false;
  fr.order = std::move(order);
  for (u64 c = 0; c < fr.classes.size(); ++c) {
    if (!set_class_steps(fr, static_cast<int>(c))) return false;
  }
  return true;
}

// The sample up to its first kPlainRows rows (unparsable lines count).
u64 trial_prefix(const mcvec<u8>& sample, const TDet& det) {
  const u8* p = sample.data();
  const u64 n = sample.size();
  u64 pos = 0;
  for (u64 rows = 0; rows < kPlainRows && pos < n; ++rows) {
    u64 end = n;
    if (table_count(p, n, pos, det.delim, det.quote, det.crlf, end) != 0) {
      pos = end;
      continue;
    }
    const u8* lf = std::find(p + pos, p + n, u8{'\n'});
    if (lf == p + n) return n;
    pos = static_cast<u64>(lf - p) + 1;
  }
  return pos;
}

// Runs the column fix-ups and the emission of a parsed region with the
// fix-up flag raised, which stays down on every exit.
void emit_fixed(TF& tf, TParsed& parsed, Streams& streams, const u8* p) {
  tv::g_fixup = true;
  try {
    table_fix_terms(tf, parsed);
    table_emit(tf, parsed, streams, p);
  } catch (...) {
    tv::g_fixup = false;
    throw;
  }
  tv::g_fixup = false;
}

// The program bytes of tf over its frame, put in tf and, one value a byte,
// in front of the streams.
void program_first(TF& tf, Streams& streams) {
  tf.prog.clear();
  write_table_prog(tf.prog, tf, wr_text_body(tf.frame));
  streams.insert(streams.begin(), mcvec<i64>(tf.prog.begin(), tf.prog.end()));
}

// Bytes of the table region of the n bytes at p under a copy of tf; 0 when
// they do not parse, the emission fails or gives no streams.
u64 table_size(const TF& tf, const u8* p, u64 n) {
  TF trial = tf;
  TParsed parsed;
  if (!table_parse(trial, p, n, parsed, 0)) return 0;
  Streams streams;
  try {
    emit_fixed(trial, parsed, streams, p);
  } catch (const std::exception&) {
    return 0;
  }
  if (streams.empty()) return 0;
  program_first(trial, streams);
  return tv::pack_vec({'M', 'C', 'P', '2'}, streams, n, nullptr, nullptr, nullptr).size();
}

// Bytes text discovery codes the header and the prefix into, less half the
// header when that is smaller; 0 when it finds nothing or fails.
u64 text_size(const u8* data, u64 head, const u8* prefix, u64 n) {
  mcvec<u8> text(data, data + head);
  text.insert(text.end(), prefix, prefix + n);
  Prog prog;
  if (!discover_text(text.data(), text.size(), prog, false)) return 0;
  u64 size = 0;
  try {
    size = pack2(prog, forward_all(prog, text.data(), text.size()), nullptr, nullptr, nullptr).size();
  } catch (const std::exception&) {
    return 0;
  }
  return head < size ? size - head / 2 : size;
}

// One table attempt: the detection, the sample with its parse under the
// current frame, and the program being built.
struct TableTry {
  TDet det;
  mcvec<u8> sample;
  bool whole = false;
  TParsed parsed;
  bool plain = false;
  TF tf;
};

// The sample parsed under the generic frame, and whether it may be a table.
bool sample_judged(TableTry& t, const u8* body, u64 n) {
  const TDet& det = t.det;
  table_sample(body, n, det, row_budget(det.cols), t.sample, t.whole);
  t.tf.delim = det.delim;
  t.tf.quote = det.quote;
  t.tf.flags = det.crlf ? 1 : 0;
  t.tf.cols = det.cols;
  mcvec<tv::Part> text_col;
  tpl_slot(text_col, col_text());
  table_frame(t.tf, mcvec<mcvec<tv::Part>>(det.cols, text_col));
  if (!table_parse(t.tf, t.sample.data(), t.sample.size(), t.parsed, 0)) return false;
  t.plain = plain_table(t.parsed, det.cols);
  if (t.plain && t.parsed.row_kinds.size() > kPlainRows) {
    table_sample(body, n, det, kPlainRows, t.sample, t.whole);
    if (!table_parse(t.tf, t.sample.data(), t.sample.size(), t.parsed, 0)) return false;
  }
  return table_sample_ok(t.parsed, det.cols, t.plain);
}

// The column templates, the sample parsed under them, every slot planned
// and the frame ordered for decoding.
bool planned(TableTry& t, u64 body_len, bool debug) {
  const u64 cols = t.det.cols;
  mcvec<mcvec<tv::Part>> templates(cols);
  for (u64 c = 0; c < cols; ++c) {
    const std::string name = "col " + std::to_string(c);
    templates[c] = col_template(column_texts(t.parsed, c), debug, name.c_str());
  }
  table_frame(t.tf, templates);
  if (!table_parse(t.tf, t.sample.data(), t.sample.size(), t.parsed, 0)) return false;
  const std::unique_ptr<Sand> sb = plan_table(t.tf, t.parsed, t.sample.size(), body_len, debug);
  if (!order_frame(sb->frame)) return false;
  t.tf.frame = sb->frame;
  return true;
}

// Whether the table codes a prefix of the sample in at most 0.99 of what
// text discovery takes for the header and that prefix. A table that cannot
// code its own prefix is no table to take unmeasured.
bool trial_won(const TableTry& t, const u8* data) {
  const u64 prefix = trial_prefix(t.sample, t.det);
  const u64 table = table_size(t.tf, t.sample.data(), prefix);
  if (table == 0) return false;
  return table_beats_text(table, text_size(data, t.det.head, t.sample.data(), prefix));
}

// The body parsed whole (or the sample's parse when the sample is the whole
// body), its streams left for the forward, and the two regions in `out`.
bool final_program(TableTry& t, const u8* body, u64 n, Prog& out) {
  TF& tf = t.tf;
  if (body[n - 1] != '\n') tf.flags |= 2;
  const bool reuse = t.whole && t.sample.size() == n && (tf.flags & 2) == 0 && !t.parsed.row_kinds.empty();
  if (!reuse && !table_parse(tf, body, n, t.parsed, 0)) return false;
  tf.rows = t.parsed.row_kinds.size();
  tf.ver = 1;
  tf.has_prog = true;
  Streams streams;
  emit_fixed(tf, t.parsed, streams, body);
  program_first(tf, streams);

  auto raw = std::make_shared<F0>();
  raw->f.kind = 0;
  out.clear();
  out.push_back(Region{t.det.head, 0, raw, {}});
  out.push_back(Region{n, 12, std::make_shared<TF>(std::move(tf)), {1}});
  cache_table_streams(std::move(streams));
  return true;
}

}  // namespace

bool plain_table(const TParsed& parsed, u64 cols) {
  const Forms f = count_forms(parsed, cols);
  return cols <= kMaxPlainCols && f.quoted == 0 &&
         static_cast<double>(f.empty) < 0.1 * static_cast<double>(f.all);
}

bool table_sample_ok(const TParsed& parsed, u64 cols, bool plain) {
  const u64 rows = parsed.row_kinds.size();
  const u64 raw = static_cast<u64>(std::count(parsed.row_kinds.begin(), parsed.row_kinds.end(), i64{1}));
  if (rows < kTableMinRows || static_cast<double>(raw) > 0.05 * static_cast<double>(rows)) return false;
  // Text discovery codes such columns better than a plain table's slots.
  if (!plain || any_quoted_state(parsed)) return true;
  for (u64 c = 0; c < cols; ++c) {
    if (long_decimal_column(column_texts(parsed, c))) return false;
  }
  return true;
}

bool long_decimal_column(const mcvec<std::string>& texts) {
  const u64 n = texts.size();
  const u64 step = n <= kDecimalAll ? 1 : n / kDecimalProbe;
  u64 seen = 0;
  u64 long_ones = 0;
  for (u64 i = 0; i < n; i += step) {
    ++seen;
    long_ones += long_decimal(texts[i]) ? 1 : 0;
  }
  return seen > kDecimalMinTexts && 2 * long_ones >= seen;
}

bool table_beats_text(u64 table_size, u64 text_size) {
  static const double tmargin = 0.99;
  if (table_size == 0 || text_size == 0) return true;
  return !(static_cast<double>(table_size) > tmargin * static_cast<double>(text_size));
}

void set_table_discovery(bool on) { g_table_discovery.store(on, std::memory_order_relaxed); }

bool discover_table_impl(const u8* data, u64 len, Prog& out, bool debug) {
  if (!g_table_discovery.load(std::memory_order_relaxed)) return false;
  TableTry t;
  if (!table_detect(data, len, t.det)) return false;
  const u8* body = data + t.det.head;
  const u64 body_len = len - t.det.head;
  if (!sample_judged(t, body, body_len) || !planned(t, body_len, debug)) return false;
  if (t.plain && !trial_won(t, data)) return false;
  return final_program(t, body, body_len, out);
}

}  // namespace mc::m2::dtx
