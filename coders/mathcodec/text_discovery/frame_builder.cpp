// The frame builder of text discovery.
#include "coders/mathcodec/text_discovery/frame_builder.h"

#include <algorithm>

#include "coders/mathcodec/lines/format_inference.h"
#include "coders/mathcodec/slots/slot_planning.h"
#include "coders/mathcodec/text_discovery/group_templates.h"
#include "coders/mathcodec/text_discovery/record_structure.h"

namespace mc::m2::dtx {

namespace {

using KeyMaps = std::unordered_map<std::string, int>;

// Successor entries get one slot over the texts of all their lines; an
// entry whose slot the program reader would refuse is dropped, and its
// lines go to other classes or to misc.
mcvec<mcvec<tv::Part>> successor_templates(const TD& td, GroupPhase& ph) {
  mcvec<mcvec<tv::Part>> out;
  mcvec<SuccEntry> kept;
  mcvec<std::string_view> texts;
  for (SuccEntry& e : ph.succ) {
    texts.clear();
    for (u32 i : e.line_idx) texts.push_back(line_view(td.lines, i));
    mcvec<tv::Part> parts;
    tpl_slot(parts, fit_slot_fmt(texts, 0));
    if (!template_readable(parts)) continue;
    out.push_back(std::move(parts));
    kept.push_back(std::move(e));
  }
  ph.succ = std::move(kept);
  return out;
}

// Every class takes its template; exact texts, token keys and shape keys
// point at the classes that take their lines, aliased groups at the class
// of the group serving them.
void set_up_classes(TD& td, GroupPhase& ph, const mcvec<ClassEntry>& entries, const mcvec<mcvec<tv::Part>>& succ_tpl,
                    KeyMaps& exact, mcvec<int>& by_tok, mcvec<int>& by_shape) {
  const size_t m = entries.size();
  td.tpl_infos.assign(m, TplInfo{});
  td.pred_cls.assign(m, -1);
  std::map<u64, int> cls_of_group;
  for (size_t c = 0; c < m; ++c) {
    const ClassEntry& e = entries[c];
    const int cls = static_cast<int>(c);
    if (e.kind == 1) {
      td.tpl_infos[c].set(succ_tpl[e.succ]);
      continue;
    }
    const Grp& g = ph.groups[e.group];
    cls_of_group[e.group] = cls;
    td.tpl_infos[c] = std::move(ph.tpl.at(e.group));
    if (g.kind == 'x') {
      exact[g.text] = cls;
    } else if (g.kind == 'c') {
      by_tok[static_cast<size_t>(g.key)] = cls;
    } else {
      by_shape[static_cast<size_t>(g.key)] = cls;
    }
  }
  for (size_t c = 0; c < m; ++c) {
    if (entries[c].kind != 1) continue;
    const auto it = exact.find(ph.succ[entries[c].succ].text);
    td.pred_cls[c] = it == exact.end() ? -1 : it->second;
  }
  // An aliased markup group registers nothing: its lines reach the serving
  // class through the general classes of assignment.
  for (const auto& [g, h] : ph.alias) {
    const Grp& grp = ph.groups[g];
    const int cls = cls_of_group.at(h);
    if (grp.kind == 'c') by_tok[static_cast<size_t>(grp.key)] = cls;
    if (grp.kind == 'd') by_shape[static_cast<size_t>(grp.key)] = cls;
  }
}

// A fresh sandbox whose frame holds the `m` templated classes and misc.
void new_frame(TD& td, int m) {
  td.sand.reset();
  td.sand = std::make_unique<Sand>();
  tv::Frame& f = td.sand->frame;
  f.len = td.size;
  f.delim = td.delim >= 0 ? td.delim + 1 : 0;
  f.rec_cls = -1;
  f.ncls = m + 1;
  f.nnamed = m;
  f.nsrc = 0;
  f.classes.assign(static_cast<size_t>(m) + 1, tv::Cls{});
  for (int c = 0; c < m; ++c) {
    tv::Cls& cls = f.classes[static_cast<size_t>(c)];
    cls = td.tpl_infos[static_cast<size_t>(c)].cls;
    cls.origin = td.pred_cls[static_cast<size_t>(c)];
    cls.name = class_name(c, m);
  }
  tv::Cls& misc = f.classes[static_cast<size_t>(m)];
  misc.named = false;
  misc.origin = -1;
  misc.name = class_name(m, m);
}

// One empty value column per slot of every templated class.
void value_columns(TD& td, int m) {
  td.cls_data.assign(static_cast<size_t>(m) + 1, ClsData{});
  for (size_t c = 0; c < static_cast<size_t>(m); ++c) {
    const size_t n = static_cast<size_t>(td.tpl_infos[c].cls.nslots);
    td.cls_data[c].num_cols.assign(n, mcvec<i64>{});
    td.cls_data[c].text_cols.assign(n, mcvec<std::string>{});
  }
}

u64 misc_bytes_of(const TD& td, int m) {
  u64 bytes = 0;
  for (u64 i = 0; i < td.lines.count; ++i) {
    if (td.cls_of_line[i] == m) bytes += td.lines.ends[i] - td.lines.starts[i] + 1;
  }
  return bytes;
}

}  // namespace

mcvec<ClassEntry> class_entries(const GroupPhase& ph) {
  mcvec<ClassEntry> out;
  for (u64 g : ph.templated) out.push_back({ph.groups[g].first, 0, g, 0});
  for (size_t s = 0; s < ph.succ.size(); ++s) out.push_back({ph.succ[s].line_idx[0], 1, 0, s});
  std::stable_sort(out.begin(), out.end(), [](const ClassEntry& a, const ClassEntry& b) { return a.first < b.first; });
  return out;
}

std::string class_name(int cls, int misc_cls) { return cls == misc_cls ? "misc" : "L" + std::to_string(cls); }

bool sample_missed(const mcvec<Grp>& groups, const mcvec<int>& cls_of_line, int misc_cls) {
  return std::any_of(groups.begin(), groups.end(), [&](const Grp& g) {
    return g.kind != 'x' &&
           std::any_of(g.line_idx.begin(), g.line_idx.end(), [&](u32 i) { return cls_of_line[i] == misc_cls; });
  });
}

bool misc_share_rejected(u64 size, u64 tail, u64 misc_bytes) {
  const u64 after_last_nl = size - tail;
  return static_cast<double>(after_last_nl + misc_bytes) > 0.1 * static_cast<double>(size);
}

int run(TD& td, bool first_try) {
  GroupPhase ph;
  group_templates(td, first_try, ph);
  mcvec<mcvec<tv::Part>> succ_tpl = successor_templates(td, ph);
  const mcvec<ClassEntry> entries = class_entries(ph);
  const int m = static_cast<int>(entries.size());

  KeyMaps exact;
  mcvec<int> by_tok(td.keys.tok_keys.size(), -1);
  mcvec<int> by_shape(td.keys.shape_keys.size(), -1);
  set_up_classes(td, ph, entries, succ_tpl, exact, by_tok, by_shape);
  new_frame(td, m);
  value_columns(td, m);

  assign(td, exact, by_tok, by_shape);
  if (ph.sampled && sample_missed(ph.groups, td.cls_of_line, m)) return 2;
  td.misc_bytes = misc_bytes_of(td, m);

  std::map<int, mcvec<PtrSlot>> ptr_slots;
  mcvec<ParKey> par_keys;
  record_structure(td, ptr_slots, par_keys);
  if (misc_share_rejected(td.size, td.lines.tail, td.misc_bytes)) return 1;
  return plan_slots(td, ptr_slots, std::move(par_keys));
}

}  // namespace mc::m2::dtx
