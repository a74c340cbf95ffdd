// The length-prefixed strings of tuple records and their columns.
#include "coders/mathcodec/discovery/string_columns.h"

#include <algorithm>
#include <map>

#include "coders/mathcodec/lines/format_inference.h"
#include "coders/mathcodec/lines/lexer.h"
#include "coders/mathcodec/lines/rows.h"
#include "coders/mathcodec/lines/templates.h"

namespace mc::m2 {

namespace {

// Locates length-prefixed strings in payloads and turns a column of such strings into per-slot
// columns. first_lenstr looks for one distance that suits nearly all payloads. fit_string_column
// groups the texts by the key dkey gives their tokens and fits literals and slots to the largest
// group. string_columns then parses every text with a class built from a template. None of the
// three calls another, so the caller carries the template from one to the next.
constexpr int kLenstrOffsets = 160;
constexpr u64 kFitTexts = 20000;

bool lenstr_at(std::string_view v, u64 p) {
  if (p >= v.size()) return false;
  const u64 b = static_cast<u8>(v[p]);
  // The subtraction comes after p is known to lie inside v, so it cannot wrap. With 10 bytes and p
  // = 6, b may be 3 at most.
  if (b == 0 || b > v.size() - p - 1) return false;
  for (u64 i = p + 1; i <= p + b; ++i) {
    const auto c = static_cast<u8>(v[i]);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

int first_lenstr(const mcvec<std::string_view>& views, const mcvec<u64>& offsets) {
  if (views.empty()) return 0;
  // With fewer than 20 views every one must match; 21 views need 19.95, so one may miss.
  const double need = 0.95 * static_cast<double>(views.size());
  for (int i = 0; i < kLenstrOffsets; ++i) {
    u64 count = 0;
    for (u64 k = 0; k < views.size(); ++k) {
      const u64 at = offsets.data()[k];
      // An offset beyond the view's end is a miss but still weighs in the denominator. find_layout
      // sets such offsets for payloads that have dropped out.
      if (at <= views.data()[k].size() && lenstr_at(views.data()[k], at + static_cast<u64>(i))) ++count;
    }
    if (static_cast<double>(count) >= need) return i;
  }
  return -1;
}

mcvec<tv::Part> fit_string_column(const mcvec<std::string_view>& texts) {
  const u64 n = std::min<u64>(texts.size(), kFitTexts);
  mcvec<mcvec<DTok>> toks(n);
  // Shapes in order of first appearance with their members.
  std::map<std::string, u64> index_of;
  mcvec<std::string> keys;
  mcvec<mcvec<u64>> members;
  std::string key;
  for (u64 r = 0; r < n; ++r) {
    const std::string_view t = texts.data()[r];
    dtx::tokens_x(bytes(t), t.size(), -1, toks.data()[r]);
    dkey(t, toks.data()[r], key);
    const auto [it, added] = index_of.emplace(key, keys.size());
    if (added) {
      keys.push_back(key);
      members.emplace_back();
    }
    members[it->second].push_back(r);
  }
  u64 main = 0;
  // The strict comparison keeps the shape seen first when two are equally common.
  for (u64 g = 1; g < members.size(); ++g) {
    if (members[g].size() > members[main].size()) main = g;
  }
  mcvec<tv::Part> out;
  if (!members.empty() && !keys[main].empty() &&
      static_cast<double>(members[main].size()) >= 0.95 * static_cast<double>(n)) {
    const mcvec<u64>& group = members[main];
    // Only the first member's token count is read, so the loop relies on equal keys meaning equal
    // token counts.
    const u64 ntok = toks.data()[group[0]].size();
    mcvec<std::string_view> samples(group.size());
    for (u64 t = 0; t < ntok; ++t) {
      for (u64 k = 0; k < group.size(); ++k) {
        const DTok& tok = toks.data()[group[k]].data()[t];
        samples.data()[k] = texts.data()[group[k]].substr(tok.begin, tok.end - tok.begin);
      }
      tpl_span(out, samples, 0);
    }
    bool same = true;
    for (const u64 r : group) same = same && texts.data()[r] == texts.data()[group[0]];
    const bool slotted = std::any_of(out.begin(), out.end(), [](const tv::Part& p) { return !p.lit; });
    // Literals alone can reproduce just one text, so they are kept only for an identical group.
    // Otherwise the single whole-text slot takes over.
    if (same || slotted) return out;
    out.clear();
  }
  const mcvec<std::string_view> head(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(n));
  tpl_slot(out, fit_slot_fmt(head, 0));
  return out;
}

void string_columns(const tv::Cls& cls, const mcvec<std::string_view>& texts, SCols& cols) {
  const u64 k = static_cast<u64>(std::max(cls.nslots, 0));
  const u64 n = texts.size();
  cols = SCols{};
  cols.values.assign(k, mcvec<i64>(n, 0));
  cols.nz.assign(k, mcvec<u8>(n, 0));
  cols.exc_rows.resize(k);
  cols.exc_texts.resize(k);
  cols.tokens.assign(k, mcvec<std::string>(n));
  mcvec<i64> prev(k, 0);
  mcvec<tv::Cell> cells(k + 1);
  mcvec<std::string> tokens(k + 1);
  mcvec<std::string> raws(k + 1);
  for (u64 r = 0; r < n; ++r) {
    const std::string_view t = texts.data()[r];
    if (!tv::parse_row(cls, t.data(), t.size(), cells, tokens, raws)) {
      std::fill(prev.begin(), prev.end(), 0);
      ++cols.bad_rows;
      continue;
    }
    for (u64 s = 0; s < k; ++s) {
      const tv::Part& part = cls.parts[static_cast<u64>(cls.slot_parts[s])];
      if (part.slot.fmt.type == 2) {
        cols.tokens[s][r] = tokens[s];
      } else if (cells[s].exc >= 0) {
        cols.exc_rows[s].push_back(static_cast<i32>(r));
        cols.exc_texts[s].push_back(raws[s]);
        // Cells 7, exception, 9 are stored as 7, 7, 9; nz stays 0 for the exception row.
        cols.values[s][r] = prev[s];
      } else {
        cols.values[s][r] = cells[s].value;
        prev[s] = cells[s].value;
        cols.nz[s][r] = cells[s].neg;
      }
    }
  }
}

}  // namespace mc::m2
