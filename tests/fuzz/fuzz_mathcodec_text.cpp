// Fuzzes what text discovery runs on a segment's own bytes: the markup
// transform must undo exactly; the lexer's tokens cover every byte of a
// line once; the skeleton lexer's spans lie inside the line; format
// inference and line sampling run on any bytes; whatever text discovery
// makes of the bytes decodes back to them exactly. The first byte picks the
// delimiter of the lexer (or none) and the fixed width of inference.
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "coders/mathcodec/lines/format_inference.h"
#include "coders/mathcodec/lines/lexer.h"
#include "coders/mathcodec/lines/markup_transform.h"
#include "coders/mathcodec/mathcodec.h"

namespace {

using mc::u64;
using mc::u8;

void Transform(const u8* p, u64 n) {
  mc::mcvec<u8> out;
  int subst = -1;
  int mode = -1;
  if (!mc::m2::dtx::markup_transform(p, n, out, subst, mode)) return;
  std::vector<u8> back(n);
  mc::m2::nlmap_restore(out, subst, mode, back.data(), n);
  if (n > 0 && std::memcmp(back.data(), p, n) != 0) __builtin_trap();
}

void Lines(const u8* p, u64 n, int delim, int width) {
  mc::mcvec<std::string_view> lines;
  u64 nl = 0;
  mc::m2::dtx::pick_sample(p, n, lines, &nl);
  if (lines.empty()) {
    for (u64 b = 0, i = 0; i <= n; ++i) {
      if (i == n || p[i] == '\n') {
        lines.emplace_back(reinterpret_cast<const char*>(p + b), i - b);
        b = i + 1;
      }
    }
  }
  mc::mcvec<mc::m2::DTok> toks;
  mc::mcvec<mc::m2::dtx::MSpan> spans;
  std::string key;
  std::string skel;
  mc::mcvec<std::string_view> fields;
  for (std::string_view line : lines) {
    const u8* s = reinterpret_cast<const u8*>(line.data());
    mc::m2::dtx::tokens_x(s, line.size(), delim, toks);
    u64 at = 0;
    for (const mc::m2::DTok& t : toks) {
      if (t.begin != at || t.end < t.begin || t.end > line.size()) __builtin_trap();
      at = t.end;
      if (t.kind != 3 && t.kind != 4 && t.kind != 2) fields.push_back(line.substr(t.begin, t.end - t.begin));
    }
    if (at != line.size()) __builtin_trap();
    mc::m2::dkey(line, toks, key);
    mc::m2::dtx::lex_line(s, line.size(), skel, &spans);
    for (const auto& sp : spans) {
      if (sp.begin > sp.end || sp.end > line.size()) __builtin_trap();
    }
  }
  mc::m2::fit_slot_fmt(fields, width);
  mc::m2::dtx::fields_fmt(fields);
  mc::m2::dtx::span_fmt(fields, 0.9);
}

// The whole encoder, discovery included: a payload it writes must decode
// to the same bytes.
void RoundTrip(const u8* p, u64 n) {
  std::vector<u8> payload;
  if (!mkav::mathcodec::Encode(p, n, mkav::mathcodec::EncodeOptions{}, payload, nullptr, {})) return;
  std::vector<u8> back(n);
  if (!mkav::mathcodec::Decode(payload.data(), payload.size(), back.data(), n) ||
      (n != 0 && std::memcmp(back.data(), p, n) != 0)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  if (size < 1) return 0;
  const int delim = (data[0] & 0x80) != 0 ? -1 : ",;|\t "[data[0] % 5];
  const int width = data[0] % 4;
  try {
    Transform(data + 1, size - 1);
    Lines(data + 1, size - 1, delim, width);
    RoundTrip(data + 1, size - 1);
  } catch (const std::runtime_error&) {
    __builtin_trap();  // none of these fails on any input
  }
  return 0;
}
