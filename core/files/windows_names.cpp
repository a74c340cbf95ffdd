#include "core/files/windows_names.h"

#include <algorithm>
#include <vector>

#include "core/files/fsutil.h"

namespace mkav {
namespace {

constexpr std::string_view kForbidden = "\\:*?\"<>|";

// The superscript digits 1, 2 and 3 in UTF-8, which Windows takes as COM and
// LPT ports as it takes the plain digits.
constexpr std::string_view kSuperscripts[] = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};

// Whether Windows takes `base` (a name's text before its first '.', less the
// spaces at its end) for a device.
bool DeviceName(std::string_view base) {
  std::string upper(base.substr(0, std::min<std::size_t>(base.size(), 3)));
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  const std::string_view rest = base.substr(upper.size());
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return rest.empty();
  if (upper != "COM" && upper != "LPT") return false;
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  return std::find(std::begin(kSuperscripts), std::end(kSuperscripts), rest) !=
         std::end(kSuperscripts);
}

// "a", "a or b", "a, b or c".
std::string Alternatives(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " or " : ", ";
    text += items[i];
  }
  return text;
}

}  // namespace

std::string WindowsName(std::string_view component, std::string* why) {
  std::string name;
  name.reserve(component.size() + 1);
  std::vector<std::string> held;  // what the name holds that Windows names cannot
  const auto hold = [&](std::string item) {
    if (std::find(held.begin(), held.end(), item) == held.end()) held.push_back(std::move(item));
    name += '_';
  };
  while (!component.empty()) {
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(component, cp);
    if (n == 0) {
      hold("bytes that are no UTF-8 text");
    } else if (cp < 0x20) {
      hold("control characters");
    } else if (n == 1 && kForbidden.find(static_cast<char>(cp)) != std::string_view::npos) {
      hold(std::string("'") + static_cast<char>(cp) + "'");
    } else {
      name.append(component.substr(0, n));
    }
    component.remove_prefix(n == 0 ? 1 : n);
  }
  std::vector<std::string> reasons;
  if (!held.empty()) reasons.push_back("Windows names cannot hold " + Alternatives(held));
  const std::size_t last = name.find_last_not_of(". ");
  const std::size_t kept = last == std::string::npos ? 0 : last + 1;
  if (kept < name.size()) {
    std::fill(name.begin() + static_cast<std::ptrdiff_t>(kept), name.end(), '_');
    reasons.push_back("Windows names cannot end in a dot or a space");
  }
  std::string_view base = std::string_view(name).substr(0, name.find('.'));
  base = base.substr(0, base.find_last_not_of(' ') + 1);
  if (DeviceName(base)) {
    reasons.push_back("Windows keeps the name " + std::string(base) + " for a device");
    name.insert(base.size(), "_");
  }
  if (why != nullptr) {
    why->clear();
    for (const std::string& reason : reasons) *why += (why->empty() ? "" : "; ") + reason;
  }
  return name;
}

}  // namespace mkav
