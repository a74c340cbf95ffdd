#include "cli/terminal.h"

#include <cstdio>

#include "cli/system.h"
#include "core/files/fsutil.h"

namespace mkav::cli {
namespace {

const char kPasswordNeeded[] = "the archive is encrypted: it needs a password";
// A new archive asks for a password to seal it: nothing is encrypted yet.
const char kSealingPasswordNeeded[] =
    "a password is needed to seal the new archive: give it after -p or type it at a console";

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
    char32_t cp = 0;
    const size_t n = DecodeUtf8(text.substr(i), cp);
    if (c == '\\') {
      out += kBackslashSeparates ? "\\" : "\\\\";
    } else if (c >= 7 && c <= 13) {
      out += '\\';
      out += kLetters[c - 7];
    } else if (c < 0x20 || c == 0x7F || (n == 0 && c < 0xA0)) {
      Octal(c, &out);
    } else if (n == 2 && cp < 0xA0) {  // U+0080 to U+009F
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
    *error = confirm ? kSealingPasswordNeeded
                     : std::string(kPasswordNeeded) + " (give it with -p<password>)";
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
