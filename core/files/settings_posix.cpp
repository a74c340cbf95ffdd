/*
 * Keeps the zone text in an extended attribute and reads policies from text files. PlacesFor
 * builds the paths from environment values; ReadPolicy takes one such path through ReadLines and
 * ValueOf, and ParseU32 decides whether the value counts. Nothing is held between calls.
 */
#include <sys/xattr.h>

#include <cstdlib>

#include "core/files/settings.h"
#include "core/files/settings_system.h"

namespace mkav {
namespace fs = std::filesystem;

namespace {

constexpr const char* kZoneAttribute = "user.Zone.Identifier";
constexpr const char* kMachinePolicies = "/etc/MarvaneKAV/policies.ini";

// A decimal u32 with nothing else around it.
std::optional<u32> ParseU32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  u64 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<u64>(c - '0');
    // Checked after each digit, so the u64 cannot wrap however long the run: 4294967296 is refused
    // at its last digit.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<u32>(value);
}

// The user's configuration folder from the environment values, or empty.
fs::path ConfigFolder(const char* xdg_config_home, const char* home) {
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') return xdg_config_home;
  if (home != nullptr && home[0] == '/') return fs::path(home) / ".config";
  return {};
}

}  // namespace

namespace settings_system {

std::string ReadZone(const fs::path& path) {
  std::string text(kMostZoneBytes, '\0');
  const ssize_t n = getxattr(path.c_str(), kZoneAttribute, text.data(), text.size());
  // The -1 of a failure must not reach the cast, where it would become a huge size.
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

void WriteZone(const fs::path& path, const std::string& zone) {
  (void)lsetxattr(path.c_str(), kZoneAttribute, zone.data(), zone.size(), 0);
}

void WriteZone(int fd, const std::string& zone) {
  (void)fsetxattr(fd, kZoneAttribute, zone.data(), zone.size(), 0);
}

std::optional<u32> ReadPolicy(const fs::path& place, const char* name) {
  // The "=" keeps a name from matching a longer one that starts with it.
  const std::optional<std::string> text = ValueOf(ReadLines(place), std::string(name) + "=");
  return text ? ParseU32(*text) : std::nullopt;
}

}  // namespace settings_system

ConfigPlaces PlacesFor(const char* config_home, const char* home) {
  ConfigPlaces places;
  places.machine_policies = kMachinePolicies;
  const fs::path folder = ConfigFolder(config_home, home);
  // Joined to an empty folder, the names would become relative paths, looked up in the current
  // folder.
  if (!folder.empty()) {
    places.user_policies = folder / "MarvaneKAV" / "policies.ini";
    places.settings = folder / "MarvaneKAV" / "settings.ini";
  }
  return places;
}

ConfigPlaces SystemPlaces() { return PlacesFor(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")); }

}  // namespace mkav
