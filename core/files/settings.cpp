#include "core/files/settings.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "core/files/files.h"

namespace mkav {
namespace fs = std::filesystem;

namespace {

constexpr const char* kZoneAttribute = "user.Zone.Identifier";
constexpr size_t kMostZoneBytes = 65536;
constexpr const char* kMachinePolicies = "/etc/MarvaneKAV/policies.ini";

// The file's lines, each without its line feed and a carriage return before
// it; none when the file cannot be opened.
std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  if (path.empty()) return lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

// The rest of the first line that starts with `key`; none without one.
std::optional<std::string> ValueOf(const std::vector<std::string>& lines, std::string_view key) {
  for (const std::string& line : lines) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return std::nullopt;
}

// A decimal u32 with nothing else around it.
std::optional<u32> ParseU32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  u64 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<u64>(c - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<u32>(value);
}

// atoi's reading (blanks, a sign, digits, the rest ignored) without its
// undefined overflow: long digit runs stay far outside 1..100.
int LeadingNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min(value * 10 + (text[i] - '0'), 1000000000LL);
  }
  return static_cast<int>(negative ? -value : value);
}

// The user's configuration folder from the environment values, or empty.
fs::path ConfigFolder(const char* xdg_config_home, const char* home) {
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') return xdg_config_home;
  if (home != nullptr && home[0] == '/') return fs::path(home) / ".config";
  return {};
}

}  // namespace

std::string ZoneIdentifier(const fs::path& path) {
  std::string text(kMostZoneBytes, '\0');
  const ssize_t n = getxattr(path.c_str(), kZoneAttribute, text.data(), text.size());
  if (n <= 0) return {};
  text.resize(static_cast<size_t>(n));
  if (text.find("ZoneId=") == std::string::npos) return {};
  return text;
}

void MarkZone(const fs::path& path, const std::string& zone) {
  if (zone.empty()) return;
  (void)lsetxattr(path.c_str(), kZoneAttribute, zone.data(), zone.size(), 0);
}

void MarkZone(int fd, const std::string& zone) {
  if (zone.empty()) return;
  (void)fsetxattr(fd, kZoneAttribute, zone.data(), zone.size(), 0);
}

ConfigPlaces PlacesFor(const char* xdg_config_home, const char* home) {
  ConfigPlaces places;
  places.machine_policies = kMachinePolicies;
  const fs::path folder = ConfigFolder(xdg_config_home, home);
  if (!folder.empty()) {
    places.user_policies = folder / "MarvaneKAV" / "policies.ini";
    places.settings = folder / "MarvaneKAV" / "settings.ini";
  }
  return places;
}

ConfigPlaces SystemPlaces() { return PlacesFor(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")); }

fs::path SettingsPath() { return SystemPlaces().settings; }

bool PolicyNumber(const char* name, u32& out, const ConfigPlaces& places) {
  const std::string key = std::string(name) + "=";
  for (const fs::path* file : {&places.machine_policies, &places.user_policies}) {
    const std::optional<std::string> text = ValueOf(ReadLines(*file), key);
    const std::optional<u32> value = text ? ParseU32(*text) : std::nullopt;
    if (value) {
      out = *value;
      return true;
    }
  }
  return false;
}

bool MarkOfTheWeb(bool wanted, const ConfigPlaces& places) {
  u32 value = 0;
  return PolicyNumber("MarkOfTheWeb", value, places) ? value != 0 : wanted;
}

bool MarkOfTheWebDefault(const ConfigPlaces& places) {
  return ValueOf(ReadLines(places.settings), "mark_of_the_web=") != "0";
}

int RecoveryDefault(const ConfigPlaces& places) {
  u32 policy = 0;
  if (PolicyNumber("RecoveryRecord", policy, places)) return policy <= 100 ? static_cast<int>(policy) : 0;
  const int percent = LeadingNumber(ValueOf(ReadLines(places.settings), "recovery=").value_or(""));
  return percent >= 1 && percent <= 100 ? percent : 0;
}

bool SetRecoveryDefault(int percent, const ConfigPlaces& places) {
  if (places.settings.empty()) return false;
  std::string text;
  for (const std::string& line : ReadLines(places.settings)) {
    if (line.starts_with("recovery=")) continue;
    text += line;
    text += '\n';
  }
  text += "recovery=" + std::to_string(percent) + "\n";
  std::error_code ec;
  (void)MakeFolders(places.settings.parent_path(), ec);
  return WriteWholeFile(places.settings, text.data(), text.size());
}

}  // namespace mkav
