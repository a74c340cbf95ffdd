#include "core/files/fsutil.h"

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

}  // namespace mkav
