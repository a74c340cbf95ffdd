// The template phase of text discovery.
#include "coders/mathcodec/text_discovery/group_templates.h"

#include <algorithm>
#include <numeric>

#include "coders/mathcodec/lines/format_inference.h"
#include "coders/mathcodec/lines/lexer.h"
#include "coders/mathcodec/lines/rows.h"
#include "coders/mathcodec/lines/text_shapes.h"

namespace mc::m2::dtx {

namespace {

// Groups above this many lines are templated from a sample on a first try.
constexpr u64 kSampleAbove = 1200;
constexpr u64 kSampleHead = 200;
constexpr u64 kSampleSpread = 1000;

// [b, e) of `line`, clipped to its end.
std::string_view clip(std::string_view line, u64 b, u64 e) {
  const u64 n = line.size();
  b = std::min<u64>(b, n);
  e = std::clamp<u64>(e, b, n);
  return line.substr(b, e - b);
}

bool varies(const mcvec<std::string_view>& texts) {
  return std::any_of(texts.begin(), texts.end(), [&texts](std::string_view t) { return t != texts[0]; });
}

// Token by token; a column of equal texts stays literal. A text slot ends
// only at the literal after it, so a varying token that would follow one
// directly (a level word and its padding, a word and a number) joins it:
// the slot then runs up to the next position whose texts are all equal.
mcvec<tv::Part> delimited_template(const mcvec<std::string_view>& samples, int delim) {
  mcvec<mcvec<DTok>> toks(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    tokens_x(bytes(samples[i]), samples[i].size(), delim, toks[i]);
    if (toks[i].size() != toks[0].size()) fail("ragged delimited group");
  }
  const size_t count = toks[0].size();
  auto column = [&](size_t k, size_t j, mcvec<std::string_view>& texts) {
    for (size_t i = 0; i < samples.size(); ++i) texts[i] = clip(samples[i], toks[i][k].begin, toks[i][j].end);
  };
  mcvec<tv::Part> parts;
  mcvec<std::string_view> texts(samples.size());
  mcvec<std::string_view> next(samples.size());
  for (size_t k = 0; k < count; ++k) {
    column(k, k, texts);
    if (!varies(texts)) {
      tpl_lit(parts, texts[0]);
      continue;
    }
    const tv::Fmt f = fit_slot_fmt(texts, 0);
    size_t j = k;
    if (f.type == 2) {
      while (j + 1 < count && (column(j + 1, j + 1, next), varies(next))) ++j;
    }
    if (j == k) {
      tpl_slot(parts, f);
      continue;
    }
    column(k, j, texts);
    tpl_span(parts, texts, 0);
    k = j;
  }
  return parts;
}

// Lines of one token key laid over their byte columns; blank runs only
// separate the columns.
mcvec<tv::Part> columnar_template(const mcvec<std::string_view>& samples) {
  mcvec<mcvec<DTok>> toks(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    tokens_x(bytes(samples[i]), samples[i].size(), -1, toks[i]);
    std::erase_if(toks[i], [](const DTok& t) { return t.kind == 3; });
  }
  return fit_columnar(samples, toks);
}

// Along the group's skeleton: its bytes are literal text, each value byte
// 0x03 takes the texts of that value in every sample.
mcvec<tv::Part> markup_template(const std::string& skel, const mcvec<std::string_view>& samples) {
  mcvec<mcvec<MSpan>> spans(samples.size());
  std::string scratch;
  for (size_t i = 0; i < samples.size(); ++i) lex_line(bytes(samples[i]), samples[i].size(), scratch, &spans[i]);
  mcvec<tv::Part> parts;
  mcvec<std::string_view> texts(samples.size());
  std::string pending;
  size_t j = 0;
  for (char ch : skel) {
    if (ch != '\x03') {
      pending.push_back(ch);
      continue;
    }
    tpl_lit(parts, pending);
    pending.clear();
    for (size_t i = 0; i < samples.size(); ++i) texts[i] = clip(samples[i], spans[i][j].begin, spans[i][j].end);
    tpl_span(parts, texts, 0);
    ++j;
  }
  tpl_lit(parts, pending);
  return parts;
}

}  // namespace

std::string_view line_view(const Lines& lines, u64 i) {
  const u64 s = lines.starts[i];
  return {reinterpret_cast<const char*>(lines.data) + s, lines.ends[i] - s};
}

bool sample_rows(u64 count, bool first_try, mcvec<u64>& pos) {
  pos.clear();
  if (!first_try || count <= kSampleAbove) {
    pos.resize(count);
    std::iota(pos.begin(), pos.end(), u64{0});
    return false;
  }
  for (u64 i = 0; i < kSampleHead; ++i) pos.push_back(i);
  const u64 rest = count - kSampleHead;
  const u64 step = rest > 2 * kSampleSpread - 1 ? rest / kSampleSpread : 1;
  for (u64 k = 0, p = kSampleHead; k < kSampleSpread && p < count; ++k, p += step) pos.push_back(p);
  return true;
}

bool succ_rule(u64 n, u64 f, u64 m) {
  const double dn = static_cast<double>(n);
  return static_cast<double>(f) / dn >= 0.5 && 0.9 * dn > static_cast<double>(m);
}

void find_successors(const TD& td, const mcvec<Grp>& groups, mcvec<SuccEntry>& out) {
  out.clear();
  const u64 n = td.lines.count;
  mcvec<int> group_of_line(n, -1);
  for (size_t g = 0; g < groups.size(); ++g) {
    for (u32 i : groups[g].line_idx) group_of_line[i] = static_cast<int>(g);
  }
  const auto exact = [&groups](int g) { return g >= 0 && groups[static_cast<size_t>(g)].kind == 'x'; };
  // Follower lists in order of their first follower.
  mcvec<int> list_of(groups.size(), -1);
  mcvec<int> owner;
  mcvec<mcvec<u32>> lists;
  for (u64 i = 1; i < n; ++i) {
    const int x = group_of_line[i - 1];
    if (!exact(x)) continue;
    int& k = list_of[static_cast<size_t>(x)];
    if (k < 0) {
      k = static_cast<int>(lists.size());
      owner.push_back(x);
      lists.emplace_back();
    }
    lists[static_cast<size_t>(k)].push_back(static_cast<u32>(i));
  }
  mcvec<u64> in_group(groups.size(), 0);
  for (size_t k = 0; k < lists.size(); ++k) {
    const mcvec<u32>& fl = lists[k];
    if (fl.size() < td.min_support) continue;
    u64 f = 0;
    u64 m = 1;
    for (u32 i : fl) {
      const int g = group_of_line[i];
      if (!exact(g)) ++f;
      if (g >= 0) m = std::max(m, ++in_group[static_cast<size_t>(g)]);
    }
    // Only the counters this list touched, so that many lists over many
    // groups stay linear in the lines.
    for (u32 i : fl) {
      if (group_of_line[i] >= 0) in_group[static_cast<size_t>(group_of_line[i])] = 0;
    }
    if (succ_rule(fl.size(), f, m)) out.push_back({groups[static_cast<size_t>(owner[k])].text, fl});
  }
}

bool alias_target(GroupPhase& ph, const mcvec<std::string_view>& samples, u64& target) {
  for (u64 h : ph.templated) {
    const Grp& gh = ph.groups[h];
    if (gh.kind == 'x' || gh.line_idx.size() < 4 * samples.size()) continue;
    TplInfo& info = ph.tpl.at(h);
    const bool all = std::all_of(samples.begin(), samples.end(), [&info](std::string_view s) {
      return tv::parse_row(info.cls, s.data(), s.size(), info.cells, info.tokens, info.exc_texts);
    });
    if (all) {
      target = h;
      return true;
    }
  }
  return false;
}

mcvec<tv::Part> group_template(const TD& td, const Grp& g, const mcvec<std::string_view>& samples) {
  switch (g.kind) {
    case 'd':
      return delimited_template(samples, td.delim);
    case 'c':
      return columnar_template(samples);
    case 'm':
      return markup_template(td.keys.shape_keys[static_cast<size_t>(g.key)], samples);
    default:
      fail("text: bad group kind");
  }
}

bool template_readable(const mcvec<tv::Part>& parts) { return tv::slot_formats_in_range(tpl_cls(parts)); }

void group_templates(TD& td, bool first_try, GroupPhase& out) {
  out = GroupPhase{};
  form(td.lines, td.keys, td.delim, td.min_support, nullptr, out.groups, td.lexer_mode);
  if (!td.lexer_mode) {
    find_successors(td, out.groups, out.succ);
    if (!out.succ.empty()) {
      mcvec<char> skip(td.lines.count, 0);
      for (const SuccEntry& e : out.succ) {
        for (u32 i : e.line_idx) skip[i] = 1;
      }
      form(td.lines, td.keys, td.delim, td.min_support, &skip, out.groups, td.lexer_mode);
    }
  }
  // Largest groups first, so that a group can be served by a larger one's
  // template; equal sizes keep the order of their first lines.
  mcvec<u64> order(out.groups.size());
  std::iota(order.begin(), order.end(), u64{0});
  std::stable_sort(order.begin(), order.end(), [&out](u64 a, u64 b) {
    return out.groups[a].line_idx.size() > out.groups[b].line_idx.size();
  });
  mcvec<u64> pos;
  mcvec<std::string_view> samples;
  for (u64 g : order) {
    const Grp& grp = out.groups[g];
    mcvec<tv::Part> parts;
    if (grp.kind == 'x') {
      tpl_lit(parts, grp.text);
    } else {
      out.sampled |= sample_rows(grp.line_idx.size(), first_try, pos);
      samples.clear();
      for (u64 p : pos) samples.push_back(line_view(td.lines, grp.line_idx[p]));
      u64 h = 0;
      if (alias_target(out, samples, h)) {
        out.alias[g] = h;
        continue;
      }
      parts = group_template(td, grp, samples);
      // A slot the program reader refuses would cost the whole block: the
      // group's lines go to other classes or to misc instead.
      if (!template_readable(parts)) continue;
    }
    out.tpl[g].set(parts);
    out.templated.push_back(g);
  }
}

}  // namespace mc::m2::dtx
