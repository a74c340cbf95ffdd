// Fields discovery: finds a run of records, gives every record shape a
// template, every distinct member a field and every group of members that
// appear in the same records a class of value columns, plans the columns'
// coding and writes the program the fields kind's forward codes the run by.
#include "coders/mathcodec/table_discovery/fields.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>

#include "coders/mathcodec/lines/format_inference.h"
#include "coders/mathcodec/lines/templates.h"
#include "coders/mathcodec/model/decode_order.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/regions/fields.h"
#include "coders/mathcodec/regions/raw_record_image.h"
#include "coders/mathcodec/table_discovery/fields_columns.h"
#include "coders/mathcodec/table_discovery/table_detection.h"

namespace mc::m2::dtx {

namespace {

std::atomic<bool> g_fields_discovery{true};

constexpr u64 kStartWindow = 65536;
constexpr u64 kMaxSep = 8;
constexpr u64 kMinRecords = 64;
constexpr double kMinCover = 0.9;
constexpr double kGapShare = 0.85;
constexpr double kDominant = 0.95;

bool sep_byte(u8 c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ','; }

u64 span_of(const PRec& r) {
  return static_cast<u64>(r.close.data() + r.close.size() - r.open.data());
}

bool covers(u64 bytes, u64 len) { return static_cast<double>(bytes) >= kMinCover * static_cast<double>(len); }

// The first record within the window that a second follows after at most
// kMaxSep separator bytes; its offset and the separator.
bool find_start(const u8* data, u64 len, u64& start, std::string_view& sep) {
  PRec rec;
  const u64 window = std::min(len, kStartWindow);
  for (u64 i = 0; i < window; ++i) {
    if (data[i] != '<' && data[i] != '{') continue;
    u64 pos = i;
    if (!parse_rec(data, len, pos, rec)) continue;
    u64 s = 0;
    while (s < kMaxSep && pos + s < len && sep_byte(data[pos + s])) ++s;
    u64 next = pos + s;
    if (!parse_rec(data, len, next, rec)) continue;
    start = i;
    sep = {reinterpret_cast<const char*>(data) + pos, static_cast<size_t>(s)};
    return true;
  }
  return false;
}

// Records joined by the separator, from the start while they last.
void collect_separated(const u8* data, u64 len, FieldRun& run) {
  const u64 n = run.sep.size();
  u64 pos = run.start;
  PRec rec;
  run.mode = 0;
  while (parse_rec(data, len, pos, rec)) {
    run.recs.push_back(std::move(rec));
    run.end = pos;
    run.mode = 0;
    if (len - pos < n || std::memcmp(data + pos, run.sep.data(), n) != 0) return;
    pos += n;
    run.end = pos;
    run.mode = kLastSeparated;
  }
}

// Records with any gaps from the start to the segment's end.
bool collect_gapped(const u8* data, u64 len, FieldRun& run) {
  if (!parse_region_gaps(data + run.start, len - run.start, run.recs, run.gaps, 0, kGapShare)) return false;
  if (run.recs.size() < kMinRecords) return false;
  u64 spans = 0;
  for (const PRec& r : run.recs) spans += span_of(r);
  if (!covers(spans, len)) return false;
  run.sep = {};
  run.mode = kGapsMode;
  run.end = len;
  return true;
}

// Markup between which an element's name stands ("<r>" and "</r>"): the
// name, or empty when the texts are literal.
std::string_view element_name(std::string_view open, std::string_view close) {
  if (open.size() < 3 || open.front() != '<' || open.back() != '>') return {};
  if (close.size() != open.size() + 1 || close.substr(0, 2) != "</" || close.substr(2) != open.substr(1)) return {};
  return open.substr(1, open.size() - 2);
}

FWrap make_wrap(std::string_view open, std::string_view close) {
  const std::string_view name = element_name(open, close);
  if (!name.empty()) return {0, std::string(name), ""};
  return {1, std::string(open), std::string(close)};
}

FFld make_field(std::string_view prefix, std::string_view suffix) {
  FFld f;
  const std::string_view name = element_name(prefix, suffix);
  if (!name.empty()) {
    f.name = name;
  } else {
    f.kind = 1;
    f.name = prefix;
    f.close = suffix;
  }
  return f;
}

struct PairHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& k) const {
    const std::hash<std::string_view> h;
    return h(k.first) * 0x9E3779B97F4A7C15ull ^ h(k.second);
  }
};

// The records' wrappers, fields and templates in first-seen order, each
// record's template number and each item's field number.
struct Model {
  FF ff;
  mcvec<i64> ids;
  mcvec<mcvec<int>> item_fields;  // per record
  mcvec<int> occurrence;          // per field
};

Model build_model(const mcvec<PRec>& recs) {
  Model m;
  std::unordered_map<std::pair<std::string_view, std::string_view>, int, PairHash> wraps;
  // A field by its texts: the numbers of its occurrences 0, 1, ...
  std::unordered_map<std::pair<std::string_view, std::string_view>, mcvec<int>, PairHash> fields;
  std::map<std::tuple<int, std::string_view, mcvec<int>>, i64> tpls;
  std::unordered_map<std::pair<std::string_view, std::string_view>, u32, PairHash> seen;
  m.ids.reserve(recs.size());
  m.item_fields.resize(recs.size());
  for (u64 r = 0; r < recs.size(); ++r) {
    const PRec& rec = recs[r];
    const auto [w, new_wrap] = wraps.emplace(std::make_pair(rec.open, rec.close), static_cast<int>(m.ff.wraps.size()));
    if (new_wrap) m.ff.wraps.push_back(make_wrap(rec.open, rec.close));
    seen.clear();
    mcvec<int>& list = m.item_fields[r];
    for (const PItem& item : rec.items) {
      const auto key = std::make_pair(item.prefix, item.suffix);
      const u32 occurrence = seen[key]++;
      mcvec<int>& numbers = fields[key];
      if (occurrence == numbers.size()) {
        numbers.push_back(static_cast<int>(m.ff.fields.size()));
        m.ff.fields.push_back(make_field(item.prefix, item.suffix));
        m.occurrence.push_back(static_cast<int>(occurrence));
      }
      list.push_back(numbers[occurrence]);
    }
    const auto [t, new_tpl] = tpls.emplace(std::make_tuple(w->second, rec.sep, list), static_cast<i64>(m.ff.tpls.size()));
    if (new_tpl) m.ff.tpls.push_back({w->second, std::string(rec.sep), list});
    m.ids.push_back(t->second);
  }
  return m;
}

// A field's column identity: a quoted value's quotes are left out, so that
// a key with quoted and bare values is one column.
std::tuple<int, std::string, std::string, int> folded(const FFld& f, int occurrence) {
  if (f.kind == 1 && !f.name.empty() && f.name.back() == '"' && f.close == "\"") {
    return {1, f.name.substr(0, f.name.size() - 1), "", occurrence};
  }
  return {f.kind, f.name, f.close, occurrence};
}

// The value columns and classes: every field's column and class slot set
// in `m.ff`, constant columns turned into constant fields. Per class from
// 1 the value texts of its slots.
using ClassTexts = mcvec<mcvec<mcvec<std::string_view>>>;

ClassTexts build_classes(Model& m, const mcvec<PRec>& recs) {
  mcvec<FFld>& fields = m.ff.fields;
  std::map<std::tuple<int, std::string, std::string, int>, int> column_of;
  mcvec<int> field_col(fields.size());
  for (u64 f = 0; f < fields.size(); ++f) {
    const auto [at, fresh] = column_of.emplace(folded(fields[f], m.occurrence[f]), static_cast<int>(column_of.size()));
    field_col[f] = at->second;
  }
  const u64 cols = column_of.size();
  mcvec<mcvec<i64>> presence(cols);
  for (u64 t = 0; t < m.ff.tpls.size(); ++t) {
    for (const int f : m.ff.tpls[t].flds) {
      mcvec<i64>& p = presence[static_cast<u64>(field_col[static_cast<u64>(f)])];
      if (p.empty() || p.back() != static_cast<i64>(t)) p.push_back(static_cast<i64>(t));
    }
  }
  mcvec<mcvec<std::string_view>> values(cols);
  for (u64 r = 0; r < recs.size(); ++r) {
    const mcvec<int>& list = m.item_fields[r];
    for (u64 i = 0; i < list.size(); ++i) {
      values[static_cast<u64>(field_col[static_cast<u64>(list[i])])].push_back(recs[r].items[i].value);
    }
  }
  ClassTexts texts(1);
  std::map<mcvec<i64>, int> class_of;
  mcvec<int> col_cls(cols, 0), col_slot(cols, 0);
  mcvec<u8> constant(cols, 0);
  for (u64 c = 0; c < cols; ++c) {
    const mcvec<std::string_view>& v = values[c];
    if (std::all_of(v.begin(), v.end(), [&](std::string_view s) { return s == v.front(); })) {
      constant[c] = 1;
      continue;
    }
    const auto [at, fresh] = class_of.emplace(presence[c], static_cast<int>(texts.size()));
    if (fresh) texts.emplace_back();
    col_cls[c] = at->second;
    col_slot[c] = static_cast<int>(texts[static_cast<u64>(at->second)].size());
    texts[static_cast<u64>(at->second)].push_back(v);
  }
  for (u64 f = 0; f < fields.size(); ++f) {
    const u64 c = static_cast<u64>(field_col[f]);
    if (constant[c] != 0) {
      fields[f].is_const = true;
      fields[f].text = values[c].front();
    } else {
      fields[f].col_cls = col_cls[c];
      fields[f].col_slot = col_slot[c];
    }
  }
  return texts;
}

tv::Cls line_class(const mcvec<tv::Fmt>& fmts, u64 k) {
  mcvec<tv::Part> parts;
  for (const tv::Fmt& f : fmts) tpl_slot(parts, f);
  tv::Cls c = tpl_cls(parts);
  c.name = "L" + std::to_string(k);
  for (int s = 0; s < c.nslots; ++s) c.steps.emplace_back(1, s);
  return c;
}

// Class 0 (the template number, in gaps mode the gap text), then one slot
// per column of every class, formats inferred from the values.
tv::Frame fields_frame(const ClassTexts& texts, bool gaps) {
  tv::Frame fr;
  mcvec<tv::Fmt> first{tv::Fmt{}};
  if (gaps) first.push_back(col_text());
  fr.classes.push_back(line_class(first, 0));
  for (u64 k = 1; k < texts.size(); ++k) {
    mcvec<tv::Fmt> fmts;
    for (const mcvec<std::string_view>& column : texts[k]) fmts.push_back(fields_fmt(column));
    fr.classes.push_back(line_class(fmts, k));
  }
  fr.ncls = fr.nnamed = static_cast<int>(fr.classes.size());
  for (u64 k = 0; k < fr.classes.size(); ++k) fr.order.push_back(static_cast<int>(k));
  return fr;
}

// Lays out the sandbox's decoder for the records and fills its value
// columns; the token texts of every class.
FieldTokens fill_sandbox(Sand& sb, FF& ff, const mcvec<i64>& ids, const ClassTexts& texts) {
  tv::Decoder& d = sb.fwd.model;
  fields_setup_rows(ff, ids, d);
  d.values[0][0] = ids;
  FieldTokens tokens(texts.size());
  for (u64 k = 1; k < texts.size(); ++k) {
    tv::ParsedClass parsed;
    KindFields::fields_parse_class(sb.frame.classes[k], texts[k], d.rows[k].size(), parsed);
    for (u64 s = 0; s < parsed.values.size(); ++s) {
      if (slot_at(sb.frame.classes[k], s).fmt.type != 2) d.values[k][s] = std::move(parsed.values[s]);
    }
    tokens[k] = std::move(parsed.tokens);
  }
  return tokens;
}

// Class 0 first, then every class after the classes its keys read; each
// class's latents, then its slots after the slots they read.
bool order_fields_frame(tv::Frame& fr) {
  mcvec<int> order;
  if (!topo_order(fr, order) || order.empty() || order[0] != 0) return false;
  fr.order = std::move(order);
  for (u64 c = 0; c < fr.classes.size(); ++c) {
    if (!set_class_steps(fr, static_cast<int>(c))) return false;
  }
  return true;
}

Region fields_raw_region(u64 len) {
  auto p = std::make_shared<F0>();
  p->f.kind = 0;
  return {len, 0, p, {}};
}

}  // namespace

bool find_field_run(const u8* data, u64 len, FieldRun& run) {
  run = FieldRun{};
  if (len == 0 || !find_start(data, len, run.start, run.sep)) return false;
  collect_separated(data, len, run);
  if (run.recs.size() >= kMinRecords && covers(run.end - run.start, len)) return true;
  return collect_gapped(data, len, run);
}

bool templates_vary(const mcvec<i64>& template_ids, u64 templates) {
  if (templates < 2) return false;
  mcvec<u64> uses(templates, 0);
  for (const i64 t : template_ids) ++uses[static_cast<u64>(t)];
  const u64 top = *std::max_element(uses.begin(), uses.end());
  return static_cast<double>(top) < kDominant * static_cast<double>(template_ids.size());
}

void set_fields_discovery(bool on) { g_fields_discovery.store(on, std::memory_order_relaxed); }

bool discover_fields_impl(const u8* data, u64 len, Prog& out, bool) {
  if (!g_fields_discovery.load(std::memory_order_relaxed)) return false;
  FieldRun run;
  if (!find_field_run(data, len, run)) return false;
  Model m = build_model(run.recs);
  if (!templates_vary(m.ids, m.ff.tpls.size())) return false;
  const ClassTexts texts = build_classes(m, run.recs);
  const u64 region = run.end - run.start;
  const u64 nrec = run.recs.size();
  // The decoder refuses what it could not lay out; decline it here.
  if (!fields_layout_fits(nrec, texts.size(), region)) return false;
  const bool gaps = (run.mode & kGapsMode) != 0;

  FF& ff = m.ff;
  ff.nrec = nrec;
  ff.sep = run.sep;
  ff.flags = run.mode;
  ff.frame = fields_frame(texts, gaps);
  ff.derive();
  auto sb = std::make_unique<Sand>();
  sb->frame = ff.frame;
  const FieldTokens tokens = fill_sandbox(*sb, ff, m.ids, texts);
  mcvec<std::string> gap_texts;
  if (gaps) gap_texts.assign(run.gaps.begin(), run.gaps.end());
  plan_fields(*sb, nrec, gaps ? &gap_texts : nullptr, tokens);
  if (!order_fields_frame(sb->frame)) return false;

  ff.frame = sb->frame;
  sb.reset();
  ff.derive();
  ff.ver = 1;
  ff.has_prog = true;
  ff.b.clear();
  ff.s.clear();
  W2 w{ff.b, ff.s};
  write_fields_prog(w, ff, wr_text_body(ff.frame));

  tv::Hints& hints = mc_tls_obj(g_fields_hints_p);
  hints = tv::Hints{};
  hints.const_counts.assign(ff.frame.classes.size(), {});
  hints.latents.assign(ff.frame.classes.size(), {});

  out.clear();
  if (run.start > 0) out.push_back(fields_raw_region(run.start));
  out.push_back(Region{region, 11, std::make_shared<FF>(std::move(ff)), {1}});
  if (run.end < len) out.push_back(fields_raw_region(len - run.end));
  return true;
}

}  // namespace mc::m2::dtx
