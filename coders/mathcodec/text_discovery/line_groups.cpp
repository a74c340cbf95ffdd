// Line grouping and class assignment of text discovery.
#include "coders/mathcodec/text_discovery/line_groups.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace mc::m2::dtx {

namespace {

// More distinct texts than this in a bucket and it stays one keyed group.
constexpr size_t kMaxExactTexts = 6;
// A fifth distinct token key sends a bucket of an undelimited text back to
// its coarser shape key.
constexpr size_t kMaxTokenKeys = 4;

// The end offset is exclusive and falls on the line's '\n', so the view leaves it out. The view
// points into the text and lives only as long as `lines.data`.
std::string_view line_text(const Lines& lines, u64 i) {
  const u64 b = lines.starts[i];
  return {reinterpret_cast<const char*>(lines.data) + b, static_cast<size_t>(lines.ends[i] - b)};
}

// Token-mode bucket of an undelimited text: one 'c' group per token key of
// enough lines while the bucket holds at most four keys.
void split_tokens(const Lines& lines, const Keys& keys, int shape, const mcvec<u32>& idx, u64 min_support,
                  mcvec<Grp>& out) {
  mcvec<int> ids;
  mcvec<mcvec<u32>> subs;
  for (u32 i : idx) {
    const int id = keys.tok_id[i];
    const auto at = std::find(ids.begin(), ids.end(), id);
    if (at != ids.end()) {
      subs[static_cast<size_t>(at - ids.begin())].push_back(i);
      continue;
    }
    // Reached when a fifth key turns up. Nothing has gone to `out` yet, so dropping `subs` and
    // passing on the whole bucket cannot put a line in two groups.
    if (ids.size() == kMaxTokenKeys) {
      split_exact(lines, 'd', shape, idx, min_support, out);
      return;
    }
    ids.push_back(id);
    subs.push_back({i});
  }
  for (size_t s = 0; s < ids.size(); ++s) {
    // A key with too few lines leaves them ungrouped; `assign` may still find a class whose
    // template parses them.
    if (subs[s].size() >= min_support) split_exact(lines, 'c', ids[s], subs[s], min_support, out);
  }
}

// The class's template holds a text slot that takes any length.
bool unbounded_text(const tv::Cls& cls) {
  for (const tv::Part& p : cls.parts) {
    if (!p.lit && p.slot.fmt.type == 2 && p.slot.fmt.width == 0) return true;
  }
  return false;
}

void add_candidate(mcvec<int>& cands, int c) {
  if (c >= 0 && std::find(cands.begin(), cands.end(), c) == cands.end()) cands.push_back(c);
}

// A successful parse leaves the row's values in `t.cells` and `t.tokens` for `collect`, so no
// other line may be parsed with the same template in between.
bool accepts(TplInfo& t, std::string_view s) {
  return tv::parse_row(t.cls, s.data(), s.size(), t.cells, t.tokens, t.exc_texts);
}

// Appends the row just parsed by class `c`'s template; an exception repeats
// the column's last value so the column keeps one value per row.
void collect(TD& td, int c, u32 line) {
  TplInfo& t = td.tpl_infos[static_cast<size_t>(c)];
  ClsData& d = td.cls_data[static_cast<size_t>(c)];
  d.line_idx.push_back(line);
  for (size_t k = 0; k < static_cast<size_t>(t.cls.nslots); ++k) {
    const tv::Fmt& f = t.cls.parts[static_cast<size_t>(t.cls.slot_parts[k])].slot.fmt;
    if (f.type == 2) {
      d.text_cols[k].push_back(std::move(t.tokens[k]));
    } else if (t.cells[k].exc == 1) {
      mcvec<i64>& col = d.num_cols[k];
      // A column read as 5, exception, 7 is stored as 5, 5, 7; an exception in the first row
      // stores 0.
      col.push_back(col.empty() ? 0 : col.back());
    } else {
      d.num_cols[k].push_back(t.cells[k].value);
    }
  }
}

}  // namespace

void form(const Lines& lines, const Keys& keys, int delim, u64 min_support, const mcvec<char>* skip,
          mcvec<Grp>& out, bool lexer_mode) {
  mcvec<mcvec<u32>> buckets(keys.shape_keys.size());
  for (u64 i = 0; i < lines.count; ++i) {
    // Skipped lines do not count towards support, so a bucket can fall below `min_support` and
    // yield no group.
    if (skip != nullptr && (*skip)[i] != 0) continue;
    buckets[static_cast<size_t>(keys.shape_id[i])].push_back(static_cast<u32>(i));
  }
  out.clear();
  for (size_t b = 0; b < buckets.size(); ++b) {
    const mcvec<u32>& idx = buckets[b];
    if (idx.size() < min_support) continue;
    const int shape = static_cast<int>(b);
    if (lexer_mode) {
      split_exact(lines, 'm', shape, idx, min_support, out);
    } else if (delim >= 0) {
      split_exact(lines, 'd', shape, idx, min_support, out);
    } else {
      split_tokens(lines, keys, shape, idx, min_support, out);
    }
  }
  // Groups arrive in bucket order. Each line is in at most one group, so first lines are distinct
  // and the unstable sort still gives one fixed order.
  std::sort(out.begin(), out.end(), [](const Grp& a, const Grp& b) { return a.first < b.first; });
}

void split_exact(const Lines& lines, char kind, int key, const mcvec<u32>& idx, u64 min_support,
                 mcvec<Grp>& out) {
  mcvec<std::string_view> texts;
  mcvec<mcvec<u32>> members;
  for (u32 i : idx) {
    const std::string_view s = line_text(lines, i);
    const auto at = std::find(texts.begin(), texts.end(), s);
    if (at != texts.end()) {
      members[static_cast<size_t>(at - texts.begin())].push_back(i);
      continue;
    }
    // A seventh distinct text abandons the partition: the whole bucket, repeated texts included,
    // becomes one group under the caller's kind and key.
    if (texts.size() == kMaxExactTexts) {
      Grp g;
      g.first = idx[0];
      g.kind = kind;
      g.key = key;
      g.line_idx = idx;
      out.push_back(std::move(g));
      return;
    }
    texts.push_back(s);
    members.push_back({i});
  }
  for (size_t t = 0; t < texts.size(); ++t) {
    // With `min_support` 3, texts held by 5, 3 and 2 lines give two exact groups; the last two
    // lines stay ungrouped.
    if (members[t].size() < min_support) continue;
    Grp g;
    g.first = members[t][0];
    g.kind = 'x';
    g.text.assign(texts[t]);
    g.line_idx = std::move(members[t]);
    out.push_back(std::move(g));
  }
}

void assign(TD& td, const std::unordered_map<std::string, int>& exact, const mcvec<int>& by_tok,
            const mcvec<int>& by_shape) {
  const int misc = static_cast<int>(td.tpl_infos.size());
  td.cls_of_line.assign(td.n_lines, misc);
  mcvec<int> successors;
  mcvec<int> general;
  for (int c = 0; c < misc; ++c) {
    // A class with a known predecessor is tried only right after a line of that class. Of the
    // rest, one with an unbounded text slot could swallow lines of other shapes, so it stays out
    // of `general` and is reached only through the exact or key maps.
    if (td.pred_cls[static_cast<size_t>(c)] >= 0) {
      successors.push_back(c);
    } else if (!unbounded_text(td.tpl_infos[static_cast<size_t>(c)].cls)) {
      general.push_back(c);
    }
  }
  size_t longest = 0;
  for (const auto& [text, c] : exact) longest = std::max(longest, text.size());

  std::string key;
  mcvec<int> cands;
  int prev = -1;
  for (u64 i = 0; i < td.n_lines; ++i) {
    const std::string_view s = line_text(td.lines, i);
    cands.clear();
    if (!exact.empty() && s.size() <= longest) {
      key.assign(s);
      const auto at = exact.find(key);
      if (at != exact.end()) add_candidate(cands, at->second);
    }
    for (int c : successors) {
      // `prev` is -1 at the first line and the misc index after a misc line; neither equals a
      // successor's predecessor, so no successor is tried then.
      if (td.pred_cls[static_cast<size_t>(c)] == prev) add_candidate(cands, c);
    }
    const int tok = by_tok[static_cast<size_t>(td.keys.tok_id[i])];
    add_candidate(cands, tok >= 0 ? tok : by_shape[static_cast<size_t>(td.keys.shape_id[i])]);

    int cls = misc;
    // Order decides: the exact text's class, then successors, then the key's class; the first
    // template that parses the line wins.
    for (int c : cands) {
      if (accepts(td.tpl_infos[static_cast<size_t>(c)], s)) {
        cls = c;
        break;
      }
    }
    for (size_t g = 0; cls == misc && g < general.size(); ++g) {
      const int c = general[g];
      if (std::find(cands.begin(), cands.end(), c) != cands.end()) continue;
      if (accepts(td.tpl_infos[static_cast<size_t>(c)], s)) cls = c;
    }
    // Misc lines store no values, only their class index.
    if (cls < misc) collect(td, cls, static_cast<u32>(i));
    td.cls_of_line[i] = cls;
    prev = cls;
  }
}

}  // namespace mc::m2::dtx
