// The markup transform that makes text suit the line model, and its inverse.
#include "coders/mathcodec/lines/markup_transform.h"

#include <array>
#include <map>
#include <string>
#include <tuple>

#include "coders/mathcodec/lines/format_inference.h"

namespace mc::m2 {
namespace dtx {

namespace {

// Smallest region worth rewriting.
constexpr u64 kMinRegion = 4096;
// Substitute bytes in the order they are tried; 0, TAB to CR and ESC are
// never used.
constexpr std::array<u8, 25> kSubstitutes = {2,  1,  3,  4,  5,  6,  7,  8,  14, 15, 16, 17, 18,
                                             19, 20, 21, 22, 23, 24, 25, 26, 28, 29, 30, 31};

// Openings and closings bound a block, a blank line breaks one, and a kOther line is carried along
// as long as it is indented deeper than the opening.
enum LineClass { kOther = 0, kOpening = 1, kClosing = 2, kBlank = 3 };

struct Line {
  u64 start = 0;
  u64 end = 0;  // its line feed, or the region end
  // Columns of leading white space, a blank counting 1 and a tab 4; blocks are found by comparing
  // these sums.
  int indent = 0;
  int cls = kOther;
  // The tag name, or the single bracket byte; empty for kOther and kBlank.
  std::string key;
};

bool name_byte(u8 c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':';
}

// Narrower than name_byte, so that '<!--' and '<?xml' do not pass as opening tags.
bool name_start(u8 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// Class and key of the line's text [b, e) after its indent.
void classify(const u8* p, u64 b, u64 e, Line& line) {
  while (e > b && (p[e - 1] == '\t' || p[e - 1] == '\r' || p[e - 1] == ' ')) --e;
  const u64 len = e - b;
  const u8* s = p + b;
  if (len == 0) {
    line.cls = kBlank;
    return;
  }
  if (s[0] == '<') {
    u64 g = 1;
    while (g < len && s[g] != '>') ++g;
    // The first '>' has to be the last byte, so '<a>text</a>' stays kOther and never starts a
    // block.
    if (g + 1 != len) return;  // no '>', or text after the first one
    if (len >= 2 && s[1] == '/') {
      line.cls = kClosing;
      // Skips '</' and stops before '>': for '</item>' g is 6 and the key is the 4 bytes 'item'.
      line.key.assign(reinterpret_cast<const char*>(s + 2), g - 2);
    } else if (len >= 2 && name_start(s[1]) && s[g - 1] != '/') {
      // The key ends at the first byte that cannot be in a name, so '<item id="3">' gets 'item'
      // and pairs with '</item>'. Self-closed tags were excluded above, since no closing line
      // follows them.
      u64 k = 1;
      while (k < g && name_byte(s[k])) ++k;
      line.cls = kOpening;
      line.key.assign(reinterpret_cast<const char*>(s + 1), k - 1);
    }
    return;
  }
  const bool opener = s[0] == '[' || s[0] == '{';
  const bool closer = s[0] == ']' || s[0] == '}';
  if (opener && len == 1) {
    line.cls = kOpening;
    line.key.assign(1, static_cast<char>(s[0]));
  } else if (closer && (len == 1 || (len == 2 && s[1] == ','))) {
    line.cls = kClosing;
    line.key.assign(1, static_cast<char>(s[0]));
  }
}

// Cuts the region at its line feeds. A last line without one ends at n, and a line feed at the
// very end adds no empty line after it.
mcvec<Line> split_lines(const u8* p, u64 n) {
  mcvec<Line> lines;
  lines.reserve(n / 40 + 16);
  u64 b = 0;
  while (b < n) {
    Line line;
    line.start = b;
    u64 e = b;
    while (e < n && p[e] != '\n') ++e;
    line.end = e;
    u64 k = b;
    for (; k < e && (p[k] == ' ' || p[k] == '\t'); ++k) line.indent += p[k] == ' ' ? 1 : 4;
    classify(p, k, e, line);
    lines.push_back(std::move(line));
    b = e + 1;
  }
  return lines;
}

// Picks the first candidate byte with a zero count. The inverse turns every substitute into a line
// feed, so a byte already present in the region would be corrupted; when all candidates occur
// there is no transform and `subst` stays as it was.
bool substitute(const u8* p, u64 n, int& subst) {
  std::array<u64, 256> freq{};
  for (u64 i = 0; i < n; ++i) ++freq[p[i]];
  for (u8 c : kSubstitutes) {
    if (freq[c] == 0) {
      subst = c;
      return true;
    }
  }
  return false;
}

bool markup_lead(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i == line.size()) return false;
  const char c = line[i];
  return c == '"' || c == '<' || c == '[' || c == ']' || c == '{' || c == '}';
}

// A block kind: bracket flag, key, indent.
using KindKey = std::tuple<int, std::string, int>;

// All blocks of one kind: `list` holds the line numbers of opening and closing, `bytes` their
// total size without the line feed after each closing.
struct Cand {
  u64 blocks = 0;
  u64 bytes = 0;
  mcvec<std::pair<u64, u64>> list;
};

// Gathers the blocks by kind, takes the kind covering the most bytes and joins its lines. Blocks
// of one kind share an indent and hold only deeper lines, so they cannot nest or overlap, and
// `bytes` counts no byte twice. `out` is written only after every test has passed.
bool markup_join(const u8* p, u64 n, mcvec<u8>& out, int& subst) {
  constexpr u64 kMaxBlockLines = 4096;
  mcvec<std::string_view> sample;
  u64 lfs = 0;
  if (!pick_sample(p, n, sample, &lfs)) return false;
  u64 lead = 0;
  for (std::string_view s : sample) lead += markup_lead(s) ? 1 : 0;
  if (static_cast<double>(lead) < 0.6 * static_cast<double>(sample.size())) return false;
  const mcvec<Line> lines = split_lines(p, n);
  if (lines.size() < 64) return false;
  std::map<KindKey, Cand> kinds;
  for (u64 o = 0; o < lines.size(); ++o) {
    const Line& open = lines.data()[o];
    if (open.cls != kOpening) continue;
    // The block runs over the deeper lines up to the first line that is
    // not deeper; a blank line on the way ends the attempt.
    const u64 last = std::min<u64>(lines.size() - 1, o + kMaxBlockLines);
    u64 c = o + 1;
    while (c <= last && lines.data()[c].cls != kBlank && lines.data()[c].indent > open.indent) ++c;
    // Also skips an opening directly followed by a line that is not deeper: there is no body to
    // join.
    if (c > last || lines.data()[c].cls == kBlank || c == o + 1) continue;
    const Line& close = lines.data()[c];
    const bool bracket = open.key == "[" || open.key == "{";
    const std::string want = !bracket ? open.key : open.key == "[" ? "]" : "}";
    if (close.cls != kClosing || close.indent != open.indent || close.key != want) continue;
    Cand& k = kinds[KindKey(bracket ? 1 : 0, open.key, open.indent)];
    ++k.blocks;
    k.bytes += close.end - open.start;
    k.list.push_back({o, c});
  }
  const Cand* best = nullptr;
  for (const auto& [key, cand] : kinds) {
    // A kind needs at least 16 blocks. On equal bytes the earlier kind in the map's order stays,
    // which keeps the choice deterministic.
    if (cand.blocks > 15 && (best == nullptr || cand.bytes > best->bytes)) best = &cand;
  }
  if (best == nullptr || static_cast<double>(best->bytes) < 0.3 * static_cast<double>(n)) return false;
  if (!substitute(p, n, subst)) return false;
  out.assign(p, p + n);
  for (const auto& [o, c] : best->list) {
    // Stops before the closing line, whose own line feed must stay to end the joined line: a block
    // of 5 lines loses 4 line feeds.
    for (u64 i = o; i < c; ++i) out[lines[i].end] = static_cast<u8>(subst);
  }
  return true;
}

bool cr_lines(const u8* p, u64 n, mcvec<u8>& out, int& subst) {
  u64 lfs = 0;
  u64 lone = 0;
  for (u64 i = 0; i < n; ++i) {
    lfs += p[i] == '\n' ? 1 : 0;
    lone += p[i] == '\r' && (i + 1 == n || p[i + 1] != '\n') ? 1 : 0;
  }
  // At least 64 lone carriage returns, and one for every 20 line feeds: 100 of them are enough for
  // up to 2000 line feeds.
  if (lone <= 63 || 20 * lone < lfs) return false;
  if (!substitute(p, n, subst)) return false;
  out.clear();
  out.reserve(n + lfs + lone);
  for (u64 i = 0; i < n; ++i) {
    const u8 c = p[i];
    if (c == '\n') {
      // The substitute goes before a real line feed, so that the inverse can drop all line feeds
      // and still know which were original. '\r\n' becomes '\r', substitute, '\n'.
      out.push_back(static_cast<u8>(subst));
      out.push_back('\n');
    } else if (c == '\r' && (i + 1 == n || p[i + 1] != '\n')) {
      out.push_back('\r');
      out.push_back('\n');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

bool markup_transform(const u8* p, u64 n, mcvec<u8>& out, int& subst, int& mode) {
  if (n < kMinRegion) return false;
  int s = 0;
  // Both attempts work on the local `s`, and CR lines are tried only when the join declines.
  if (markup_join(p, n, out, s)) {
    subst = s;
    mode = 0;
    return true;
  }
  if (cr_lines(p, n, out, s)) {
    subst = s;
    mode = 1;
    return true;
  }
  return false;
}

}  // namespace dtx

void nlmap_restore(const mcvec<u8>& text, int subst, int mode, u8* out, u64 n) {
  u64 w = 0;
  for (u8 c : text) {
    // In mode 0 the remaining line feeds are original and are copied; in mode 1 the original ones
    // come back from the substitute.
    if (mode == 1 && c == '\n') continue;
    // Tested before the write, so that an overlong text cannot write past `out`.
    if (w >= n) fail("nlmap: output overrun");
    out[w++] = c == static_cast<u8>(subst) ? '\n' : c;
  }
  if (w != n) fail("nlmap: output length mismatch");
}

}  // namespace mc::m2
