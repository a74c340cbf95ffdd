// The one parser of the markup records a fields region is made of.
#include "coders/mathcodec/regions/markup_records.h"

#include <algorithm>
#include <cstring>

namespace mc::m2 {

namespace {

// Records must end past this many bytes before the density test may refuse
// a cut.
constexpr u64 kDensityStart = 0x40000;

// What one cut remembers of its failed brace attempts, so that a gap full
// of near-records costs time in its length, not its length squared. Both
// facts hold for any later attempt over the same bytes:
// - a bare value that starts in [bare_from, bare_to) ends at `bare_to`;
// - from any key in `keys`, with `keys_sep` as the record's separator, the
//   record fails (an attempt records the keys it reached once its
//   separator was known).
struct Memo {
  u64 bare_from = 0;
  u64 bare_to = 0;
  mcvec<u64> keys;
  std::string_view keys_sep;
  mcvec<u64> trial;
  bool hit = false;
};

std::string_view view(const u8* p, u64 from, u64 to) {
  return {reinterpret_cast<const char*>(p) + from, static_cast<size_t>(to - from)};
}

bool name_char(u8 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':';
}

bool blank(u8 c) { return c == ' ' || c == '\t'; }

u64 name_end(const u8* p, u64 n, u64 i) {
  while (i < n && name_char(p[i])) ++i;
  return i;
}

u64 skip_blanks(const u8* p, u64 n, u64 i) {
  while (i < n && blank(p[i])) ++i;
  return i;
}

// Whether "</" `name` ">" stands at `at`, wholly before `n`.
bool closing_tag_at(const u8* p, u64 n, u64 at, std::string_view name) {
  const u64 len = name.size() + 3;
  if (at > n || n - at < len) return false;
  return p[at] == '<' && p[at + 1] == '/' && std::memcmp(p + at + 2, name.data(), name.size()) == 0 &&
         p[at + len - 1] == '>';
}

// The element's children from `i` (just past the opening tag) to its
// closing tag.
bool parse_children(const u8* p, u64 n, u64 i, std::string_view tag, u64& end, PRec& rec) {
  while (true) {
    if (i >= n || p[i] != '<') return false;
    if (i + 1 < n && p[i + 1] == '/') {
      if (!closing_tag_at(p, n, i, tag)) return false;
      end = i + tag.size() + 3;
      rec.close = view(p, i, end);
      return true;
    }
    const u64 name_to = name_end(p, n, i + 1);
    if (name_to == i + 1 || name_to >= n || p[name_to] != '>') return false;
    const u64 value_from = name_to + 1;
    const u8* lt = value_from < n ? static_cast<const u8*>(std::memchr(p + value_from, '<', n - value_from)) : nullptr;
    if (lt == nullptr) return false;
    const u64 value_to = static_cast<u64>(lt - p);
    const std::string_view name = view(p, i + 1, name_to);
    if (!closing_tag_at(p, n, value_to, name)) return false;
    const u64 after = value_to + name.size() + 3;
    rec.items.push_back({view(p, i, value_from), view(p, value_from, value_to), view(p, value_to, after)});
    i = after;
  }
}

// The element's attributes from `i` (just past the tag) to "/>".
bool parse_attributes(const u8* p, u64 n, u64 i, u64& end, PRec& rec) {
  while (i < n && n - i >= 2) {
    if (p[i] == '/') {
      if (p[i + 1] != '>') return false;
      end = i + 2;
      rec.close = view(p, i, end);
      return true;
    }
    if (p[i] != ' ') return false;
    const u64 name_to = name_end(p, n, i + 1);
    if (name_to == i + 1 || name_to >= n || n - name_to < 2 || p[name_to] != '=' || p[name_to + 1] != '"') {
      return false;
    }
    const u64 value_from = name_to + 2;
    u64 q = value_from;
    while (q < n && p[q] != '"' && p[q] != '<') ++q;
    if (q >= n || p[q] != '"') return false;
    rec.items.push_back({view(p, i, value_from), view(p, value_from, q), view(p, q, q + 1)});
    i = q + 1;
  }
  return false;
}

bool parse_element(const u8* p, u64 n, u64 start, u64& end, PRec& rec) {
  const u64 tag_to = name_end(p, n, start + 1);
  if (tag_to == start + 1 || tag_to >= n) return false;
  const u8 first = p[start + 1];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) return false;
  const std::string_view tag = view(p, start + 1, tag_to);
  if (p[tag_to] == '>') {
    rec.open = view(p, start, tag_to + 1);
    return parse_children(p, n, tag_to + 1, tag, end, rec);
  }
  if (p[tag_to] == ' ') {
    rec.open = view(p, start, tag_to);
    return parse_attributes(p, n, tag_to, end, rec);
  }
  return false;
}

// Past the quoted text whose opening quote is at `i - 1`: the index of its
// closing quote, or `n` when there is none (or, with `one_line`, when a
// line feed comes first).
u64 quoted_end(const u8* p, u64 n, u64 i, bool one_line) {
  while (i < n && p[i] != '"') {
    if (one_line && p[i] == '\n') return n;
    if (p[i] == '\\') {
      if (one_line && i + 1 < n && p[i + 1] == '\n') return n;
      ++i;
    }
    ++i;
  }
  return std::min(i, n);
}

u64 bare_end(const u8* p, u64 n, u64 i, Memo* memo) {
  if (memo != nullptr && i >= memo->bare_from && i < memo->bare_to) return memo->bare_to;
  const u64 from = i;
  while (i < n && p[i] > 0x20 && p[i] != ',' && p[i] != ']' && p[i] != '}') ++i;
  if (memo != nullptr) {
    memo->bare_from = from;
    memo->bare_to = i;
  }
  return i;
}

bool known_failure(const Memo* memo, u64 key, std::string_view sep) {
  return memo != nullptr && !memo->keys.empty() && sep == memo->keys_sep &&
         std::binary_search(memo->keys.begin(), memo->keys.end(), key);
}

// One member from its key at `i`; `i` ends just past its value.
bool parse_member(const u8* p, u64 n, u64& i, PRec& rec, Memo* memo) {
  const u64 key = i;
  u64 j = quoted_end(p, n, i + 1, false);
  if (j >= n) return false;
  j = skip_blanks(p, n, j + 1);
  if (j >= n || p[j] != ':') return false;
  j = skip_blanks(p, n, j + 1);
  if (j >= n) return false;
  if (p[j] == '"') {
    const u64 close = quoted_end(p, n, j + 1, true);
    if (close >= n) return false;
    rec.items.push_back({view(p, key, j + 1), view(p, j + 1, close), view(p, close, close + 1)});
    i = close + 1;
    return true;
  }
  if (p[j] == '[' || p[j] == '{') return false;
  const u64 to = bare_end(p, n, j, memo);
  if (to == j) return false;
  rec.items.push_back({view(p, key, j), view(p, j, to), view(p, to, to)});
  i = to;
  return true;
}

bool parse_brace(const u8* p, u64 n, u64 start, u64& end, PRec& rec, Memo* memo) {
  u64 i = skip_blanks(p, n, start + 1);
  if (i >= n) return false;
  rec.open = view(p, start, i);
  if (p[i] == '}') {
    end = i + 1;
    rec.close = view(p, i, end);
    return true;
  }
  bool have_sep = false;
  while (true) {
    if (p[i] != '"') return false;
    if (have_sep && memo != nullptr) {
      if (known_failure(memo, i, rec.sep)) {
        memo->hit = true;
        return false;
      }
      memo->trial.push_back(i);
    }
    if (!parse_member(p, n, i, rec, memo)) return false;
    const u64 value_end = i;
    i = skip_blanks(p, n, i);
    if (i >= n) return false;
    if (p[i] == '}') {
      end = i + 1;
      rec.close = view(p, value_end, end);
      return true;
    }
    if (p[i] != ',') return false;
    i = skip_blanks(p, n, i + 1);
    const std::string_view sep = view(p, value_end, i);
    if (!have_sep) {
      rec.sep = sep;
      have_sep = true;
    } else if (sep != rec.sep) {
      return false;
    }
    if (i >= n) return false;
  }
}

bool parse_at(const u8* p, u64 n, u64& pos, PRec& rec, Memo* memo) {
  rec.items.clear();
  rec.sep = {};
  if (pos >= n) return false;
  u64 end = 0;
  bool ok = false;
  if (p[pos] == '<') {
    ok = parse_element(p, n, pos, end, rec);
  } else if (p[pos] == '{') {
    if (memo != nullptr) {
      memo->trial.clear();
      memo->hit = false;
    }
    ok = parse_brace(p, n, pos, end, rec, memo);
    if (!ok && memo != nullptr && !memo->hit && !memo->trial.empty()) {
      std::swap(memo->keys, memo->trial);
      memo->keys_sep = rec.sep;
    }
  }
  if (ok) pos = end;
  return ok;
}

}  // namespace

bool parse_rec(const u8* p, u64 n, u64& pos, PRec& rec) { return parse_at(p, n, pos, rec, nullptr); }

bool parse_region_gaps(const u8* p, u64 n, mcvec<PRec>& recs, mcvec<std::string_view>& gaps, u64 reserve,
                       double min_share) {
  recs.clear();
  gaps.clear();
  if (reserve > 0) {
    recs.reserve(reserve);
    gaps.reserve(reserve);
  }
  Memo memo;
  PRec rec;
  u64 pos = 0;
  if (!parse_at(p, n, pos, rec, &memo)) return false;
  recs.push_back(std::move(rec));
  u64 record_bytes = 0;
  while (true) {
    const u64 gap_from = pos;
    u64 at = pos;
    bool found = false;
    for (; at < n; ++at) {
      if (p[at] != '<' && p[at] != '{') continue;
      u64 next = at;
      if (parse_at(p, n, next, rec, &memo)) {
        found = true;
        pos = next;
        break;
      }
    }
    gaps.push_back(view(p, gap_from, at));
    if (!found) return true;
    record_bytes += pos - at;
    const bool sparse = min_share * static_cast<double>(pos) > static_cast<double>(record_bytes);
    if (min_share > 0 && pos > kDensityStart && sparse) return false;
    recs.push_back(std::move(rec));
  }
}

}  // namespace mc::m2
