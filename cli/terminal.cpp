#include "cli/terminal.h"

#include <cstdio>

#include "cli/system.h"

namespace mkav::cli {
namespace {

const char kPasswordNeeded[] = "the archive is encrypted: it needs a password";

// The length of the well-formed UTF-8 sequence that begins at p[0] (of
// `left` bytes), 0 when there is none: a lone C1 byte is then told from the
// second byte of a character.
size_t Utf8Length(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong forms
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  }
  if (n == 0 || left < n || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return n;
}

void Octal(unsigned char c, std::string* out) {
  const char digits[] = {'\\', static_cast<char>('0' + (c >> 6)),
                         static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7))};
  out->append(digits, sizeof digits);
}

}  // namespace

std::string Printable(std::string_view text) {
  static constexpr char kLetters[] = "abtnvfr";  // \a (7) to \r (13)
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = p[i];
    const size_t n = c < 0x80 ? 1 : Utf8Length(p + i, text.size() - i);
    if (c == '\\') {
      out += kBackslashSeparates ? "\\" : "\\\\";
    } else if (c >= 7 && c <= 13) {
      out += '\\';
      out += kLetters[c - 7];
    } else if (c < 0x20 || c == 0x7F || (n == 0 && c < 0xA0)) {
      Octal(c, &out);
    } else if (n == 2 && c == 0xC2 && p[i + 1] < 0xA0) {  // U+0080 to U+009F
      Octal(c, &out);
      Octal(p[i + 1], &out);
    } else {
      out.append(text.substr(i, n == 0 ? 1 : n));
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}

bool ReadHidden(const std::string& prompt, std::string* out) {
  if (!IsTerminal(kStdin)) return false;
  std::string line;
  const bool ok = ReadHiddenLine(prompt, &line);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  if (ok) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    Wipe(*out);
    out->swap(line);
  }
  Wipe(line);
  return ok;
}

bool GetPassword(Args& args, const std::string& name, bool confirm, std::string* error) {
  if (args.password_given) return true;
  std::string first;
  if (!ReadHidden("Password for " + Printable(name) + ": ", &first)) {
    *error = std::string(kPasswordNeeded) + " (give it with -p<password>)";
    return false;
  }
  if (confirm) {
    std::string again;
    const bool read = ReadHidden("Again, to check it: ", &again);
    const char* problem = nullptr;
    if (!read || again.size() != first.size()) {
      problem = "the passwords differ";
    } else if (first.empty()) {
      problem = "the password is empty";
    } else if (again != first) {
      problem = "the passwords differ";
    }
    Wipe(again);
    if (problem != nullptr) {
      Wipe(first);
      *error = problem;
      return false;
    }
  }
  Wipe(args.password);
  args.password.swap(first);
  args.password_given = true;
  return true;
}

}  // namespace mkav::cli
