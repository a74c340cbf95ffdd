#include "core/files/fsutil.h"
#include "core/files/fsutil_system.h"

#include <locale.h>
#include <wctype.h>

namespace mkav {
namespace {

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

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

std::string ShownName(const std::filesystem::path& path) { return Utf8Name(path); }

std::string FullName(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  return ShownName(ec ? path : full.lexically_normal());
}

// Full Unicode upper case from the C.UTF-8 locale, made once so that every
// caller folds alike; plain ASCII upper case where that locale is missing.
char32_t fsutil_system::UpperCase(char32_t cp) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return cp < 0x80 ? AsciiUpper(static_cast<char>(cp)) : cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
}

}  // namespace mkav
