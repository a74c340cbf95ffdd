// The system's side of the settings (settings_posix.cpp, settings_win32.cpp):
// where the zone text is kept, where the places are, and how a policy place
// is read. settings.cpp holds what is the same everywhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/types.h"

namespace mkav::settings_system {

// The most bytes of a zone text that are read.
inline constexpr size_t kMostZoneBytes = 65536;

// The bytes of the file's zone attribute or stream (following links), at
// most kMostZoneBytes of them; empty when it has none or it cannot be read.
std::string ReadZone(const std::filesystem::path& path);

// Writes `zone` (not empty) as the file's zone attribute or stream,
// replacing an earlier one; on the file itself, never through a link (the
// descriptor's open file for the second form). Failures are ignored.
void WriteZone(const std::filesystem::path& path, const std::string& zone);
void WriteZone(int fd, const std::string& zone);

// The value of the policy `name` at `place` (see ConfigPlaces); none when
// the place does not set it as a number.
std::optional<u32> ReadPolicy(const std::filesystem::path& place, const char* name);

// The most bytes of a settings or policy file that are read: a larger one
// is no file a person wrote.
inline constexpr size_t kMostSettingsBytes = 1 << 20;

// The lines of the file at `path` as UTF-8, each without its line feed and
// a carriage return before it. The file is UTF-8 (a byte-order mark before
// it is dropped), or UTF-16 of either byte order after its byte-order mark
// (what Windows' text editor saves as "Unicode"). None when `path` is empty
// or names nothing; none, with the reason (lower case) in `*problem` when
// given, when the file is there but cannot be read: it is not a regular
// file, reading fails, it holds more than kMostSettingsBytes, or it is not
// text (a NUL character, UTF-16 cut short or with an unpaired surrogate).
// `*problem` is empty otherwise. Kept in settings.cpp: Linux's policy files
// are read with it too.
std::vector<std::string> ReadLines(const std::filesystem::path& path, std::string* problem = nullptr);

// The rest of the first line that starts with `key`; none without one.
std::optional<std::string> ValueOf(const std::vector<std::string>& lines, std::string_view key);

}  // namespace mkav::settings_system
