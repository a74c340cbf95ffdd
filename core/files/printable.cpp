#include "core/files/printable.h"

#include <filesystem>

#include "core/files/fsutil.h"

namespace mkav {
namespace {

// Where '\' separates folders no name holds it, so it is shown as it is.
constexpr bool kBackslashSeparates = std::filesystem::path::preferred_separator == '\\';

void Octal(unsigned char c, std::string* out) {
  const char digits[] = {'\\', static_cast<char>('0' + (c >> 6)),
                         static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7))};
  out->append(digits, sizeof digits);
}

// A character a name must not show as it is: a C0 or C1 control, DEL, or
// a bidirectional control, which reorders the text around it so that
// "invoice<U+202E>txt.exe" reads as "invoiceexe.txt".
bool Control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x061C || cp == 0x200E ||
         cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string Printable(std::string_view text) {
  static constexpr char kLetters[] = "abtnvfr";  // \a (7) to \r (13)
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = p[i];
    char32_t cp = 0;
    const size_t n = DecodeUtf8(text.substr(i), cp);
    if (c == '\\') {
      out += kBackslashSeparates ? "\\" : "\\\\";
    } else if (c >= 7 && c <= 13) {
      out += '\\';
      out += kLetters[c - 7];
    } else if (n == 0) {
      // Not UTF-8: a terminal would guess at it, so each byte is shown.
      Octal(c, &out);
    } else if (Control(cp)) {
      for (size_t k = 0; k < n; ++k) Octal(p[i + k], &out);
    } else {
      out.append(text.substr(i, n));
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}

}  // namespace mkav
