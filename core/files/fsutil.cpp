#include "core/files/fsutil.h"

#include "core/files/fsutil_system.h"

#include <algorithm>
#include <system_error>

namespace mkav {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiUpper(x) == AsciiUpper(y);
         });
}

bool EndsWithIgnoringAsciiCase(std::string_view name, std::string_view end) {
  return name.size() >= end.size() &&
         EqualIgnoringAsciiCase(name.substr(name.size() - end.size()), end);
}

// The input without trailing separators, but never shorter than one
// character, so that a root stays a root.
std::string StripTrailingSeparators(std::string s) {
  while (s.size() > 1 && IsSeparator(s.back())) s.pop_back();
  return s;
}

}  // namespace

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

bool HasArchiveExtension(std::string_view name) {
  return EndsWithIgnoringAsciiCase(name, ".kav") ||
         EndsWithIgnoringAsciiCase(name, ".mkav");
}

std::string DefaultArchivePath(const std::string& input) {
  const std::string stripped = StripTrailingSeparators(input);
  const std::size_t cut = stripped.find_last_of("/\\");
  const std::string folder =
      cut == std::string::npos ? std::string() : stripped.substr(0, cut + 1);
  std::string name = stripped.substr(folder.size());
  if (name.empty() || name.back() == ':') return folder + "archive.kav";
  std::error_code ec;
  if (!std::filesystem::is_directory(ExtendedPath(PathFromUtf8(stripped)), ec)) {
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name.resize(dot);
  }
  const std::string candidate = folder + name + ".kav";
  if (EqualIgnoringAsciiCase(candidate, stripped)) return stripped + ".kav";
  return candidate;
}

std::string DefaultArchivePath(const std::vector<std::string>& inputs) {
  if (inputs.size() == 1) return DefaultArchivePath(inputs.front());
  const std::string first =
      StripTrailingSeparators(inputs.empty() ? std::string() : inputs.front());
  const std::size_t cut = first.find_last_of("/\\");
  const std::string parent =
      cut == std::string::npos ? std::string() : first.substr(0, cut + 1);
  std::string folder_name = parent;
  while (!folder_name.empty() && IsSeparator(folder_name.back())) {
    folder_name.pop_back();
  }
  const std::size_t last = folder_name.find_last_of("/\\");
  if (last != std::string::npos) folder_name.erase(0, last + 1);
  if (folder_name.empty() || folder_name.back() == ':') folder_name = "archive";
  std::string candidate = parent + folder_name + ".kav";
  const auto taken = [&] {
    return std::any_of(inputs.begin(), inputs.end(), [&](const std::string& in) {
      return EqualIgnoringAsciiCase(in, candidate);
    });
  };
  while (taken()) candidate += ".kav";
  return candidate;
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
    const std::string upper = EncodeUtf8(fsutil_system::UpperCase(cp));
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
