#include "core/files/settings.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "core/files/files.h"
#include "core/files/settings_system.h"

namespace mkav {
namespace fs = std::filesystem;

namespace settings_system {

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

std::optional<std::string> ValueOf(const std::vector<std::string>& lines, std::string_view key) {
  for (const std::string& line : lines) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return std::nullopt;
}

}  // namespace settings_system

namespace {

using settings_system::ReadLines;
using settings_system::ValueOf;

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

}  // namespace

std::string ZoneIdentifier(const fs::path& path) {
  std::string text = settings_system::ReadZone(path);
  if (text.find("ZoneId=") == std::string::npos) return {};
  return text;
}

void MarkZone(const fs::path& path, const std::string& zone) {
  if (!zone.empty()) settings_system::WriteZone(path, zone);
}

void MarkZone(int fd, const std::string& zone) {
  if (!zone.empty()) settings_system::WriteZone(fd, zone);
}

fs::path SettingsPath() { return SystemPlaces().settings; }

bool PolicyNumber(const char* name, u32& out, const ConfigPlaces& places) {
  for (const fs::path* place : {&places.machine_policies, &places.user_policies}) {
    if (place->empty()) continue;
    const std::optional<u32> value = settings_system::ReadPolicy(*place, name);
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

RecoveryChoice ChooseRecovery(const ConfigPlaces& places) {
  u32 policy = 0;
  if (PolicyNumber("RecoveryRecord", policy, places)) {
    return {policy <= 100 ? static_cast<int>(policy) : 0, RecoveryOrigin::kPolicy};
  }
  const int percent = LeadingNumber(ValueOf(ReadLines(places.settings), "recovery=").value_or(""));
  if (percent >= 1 && percent <= 100) return {percent, RecoveryOrigin::kSettingsFile};
  return {};
}

int RecoveryDefault(const ConfigPlaces& places) { return ChooseRecovery(places).percent; }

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
