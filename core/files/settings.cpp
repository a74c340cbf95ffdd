#include "core/files/settings.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "core/files/files.h"
#include "core/files/fsutil.h"
#include "core/files/settings_system.h"

namespace mkav {
namespace fs = std::filesystem;

namespace {

constexpr char kNotText[] = "it is not text (UTF-8, or UTF-16 with a byte-order mark)";

// The bytes of the file at `path`, at most kMostSettingsBytes of them; none
// when there is no file, none with the reason in `problem` when it is there
// but cannot be read. Opened as a regular file only: a pipe in its place
// must not hold the program up.
std::optional<std::string> ReadBytes(const fs::path& path, std::string& problem) {
  const FileHandle file = OpenRegularFile(path);
  if (!file.valid()) {
    const std::string system_words = ErrorText(errno);  // before the next call into the layer
    std::error_code ec;
    const fs::file_type type = PathStatus(path, true, ec).type();
    if (type == fs::file_type::not_found) return std::nullopt;
    const bool a_file = type == fs::file_type::regular || type == fs::file_type::none;  // none: unknown
    problem = a_file ? system_words : "it is not a file";
    return std::nullopt;
  }
  // A piece at a time: a file that is too large (or grows so) is never held whole.
  constexpr u64 kPiece = 65536;
  std::string bytes;
  for (u64 got = kPiece; got == kPiece && bytes.size() <= settings_system::kMostSettingsBytes;) {
    const size_t at = bytes.size();
    bytes.resize(at + kPiece);
    if (!ReadUpTo(file, at, bytes.data() + at, kPiece, &got)) {
      problem = ErrorText(errno);
      return std::nullopt;
    }
    bytes.resize(at + got);
  }
  if (bytes.size() > settings_system::kMostSettingsBytes) {
    problem = "it is larger than 1 MiB";
    return std::nullopt;
  }
  return bytes;
}

// UTF-8 of UTF-16 `bytes` in the given byte order; none when they are cut
// short or hold an unpaired surrogate.
std::optional<std::string> FromUtf16(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  const auto unit = [&](size_t i) -> char32_t {
    const auto byte = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[k])); };
    return big_endian ? byte(i) << 8 | byte(i + 1) : byte(i) | byte(i + 1) << 8;
  };
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char32_t cp = unit(i);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      i += 2;
      const char32_t low = i < bytes.size() ? unit(i) : 0;
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    text += EncodeUtf8(cp);
  }
  return text;
}

// The file's text as UTF-8: bytes after a UTF-8 byte-order mark or without
// one as they are, UTF-16 after its mark converted. None when it is no text:
// text never holds a NUL character (a UTF-16 file without its mark does).
std::optional<std::string> TextOf(std::string_view bytes) {
  std::optional<std::string> text;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    text = std::string(bytes.substr(3));
  } else if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    text = FromUtf16(bytes.substr(2), bytes[0] == '\xFE');
  } else {
    text = std::string(bytes);
  }
  if (text && text->find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// The lines of `text` as getline gives them, a carriage return before each
// line feed dropped.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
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

}  // namespace

namespace settings_system {

std::vector<std::string> ReadLines(const fs::path& path, std::string* problem) {
  std::string unused;
  std::string& why = problem != nullptr ? *problem : unused;
  why.clear();
  if (path.empty()) return {};
  const std::optional<std::string> bytes = ReadBytes(path, why);
  const std::optional<std::string> text = bytes ? TextOf(*bytes) : std::nullopt;
  if (bytes && !text) why = kNotText;
  return text ? SplitLines(*text) : std::vector<std::string>();
}

std::optional<std::string> ValueOf(const std::vector<std::string>& lines, std::string_view key) {
  for (const std::string& line : lines) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return std::nullopt;
}

}  // namespace settings_system

using settings_system::ReadLines;
using settings_system::ValueOf;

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

std::string SettingsProblem(const ConfigPlaces& places) {
  std::string problem;
  (void)ReadLines(places.settings, &problem);
  if (problem.empty()) return {};
  return "cannot read the settings file " + ShownName(places.settings) + ": " + problem +
         "; its settings are not used";
}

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
  std::string problem;
  const std::vector<std::string> lines = ReadLines(places.settings, &problem);
  if (!problem.empty()) return false;  // a file that cannot be read is left as it was
  std::string text;
  for (const std::string& line : lines) {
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
