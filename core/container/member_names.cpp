#include "core/container/member_names.h"

#include <algorithm>

namespace mkav {

bool SafeArchiveName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // A name is cut at its NUL on the way to any system, where it would meet
  // another entry's name; '\' and ':' are bytes of Linux names (systemd's
  // units are named like system-systemd\x2dcryptsetup.slice, Perl's manual
  // pages like App::Cpan.3perl), which Windows gets in a form of its own.
  if (name.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = name.find('/', start);
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool SafeLinkTarget(std::string_view link_name, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  if (target.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
    return false;
  }
  auto depth = std::count(link_name.begin(), link_name.end(), '/');
  bool seen_real = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = target.find('/', start);
    const std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      if (seen_real || depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      seen_real = true;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace mkav
