#include "core/files/fsutil.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

namespace mkav {
namespace {

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// Length of the well-formed UTF-8 sequence at the start of `s` (overlong
// forms, surrogates and values above U+10FFFF are not), with its code point;
// 0 when there is none.
std::size_t DecodeUtf8(std::string_view s, char32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned lead = byte(0);
  std::size_t n = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const unsigned b = byte(i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return n;
}

std::string EncodeUtf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Full Unicode upper case from the C.UTF-8 locale, made once so that every
// caller folds alike; plain ASCII upper case where that locale is missing.
char32_t UpperCase(char32_t cp) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return cp < 0x80 ? AsciiUpper(static_cast<char>(cp)) : cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
}

}  // namespace

std::filesystem::path PathFromUtf8(const std::string& name) {
  return std::filesystem::path(name);
}

std::string Utf8Name(const std::filesystem::path& path) {
  return path.generic_string();
}

std::filesystem::path ExtendedPath(const std::filesystem::path& path) {
  return path;
}

std::string FullName(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  return Utf8Name(ec ? path : full.lexically_normal());
}

std::string FoldedName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(name, cp);
    if (n == 0) {
      out += name.front();
      name.remove_prefix(1);
      continue;
    }
    const std::string upper = EncodeUtf8(UpperCase(cp));
    if (upper.size() == n) {
      out += upper;
    } else {
      out.append(name.substr(0, n));
    }
    name.remove_prefix(n);
  }
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace mkav
