#include <io.h>
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <string>

#include "core/files/fsutil.h"
#include "core/files/settings.h"
#include "core/files/settings_system.h"
#include "core/files/utf16_text.h"

namespace mkav {
namespace fs = std::filesystem;

namespace {

const wchar_t kZoneStream[] = L":Zone.Identifier";
const wchar_t kPolicyKey[] = L"\\Software\\Policies\\Marvane KAV";

// The hive a policy place begins with, or none.
HKEY Hive(const std::wstring& name) {
  if (name == L"HKEY_LOCAL_MACHINE") return HKEY_LOCAL_MACHINE;
  if (name == L"HKEY_CURRENT_USER") return HKEY_CURRENT_USER;
  return nullptr;
}

// An environment variable as UTF-8; empty when it is not set.
std::string Variable(const wchar_t* name) {
  std::wstring value(MAX_PATH, L'\0');
  DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (length >= value.size()) {
    value.resize(length);
    length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  }
  if (length == 0 || length >= value.size()) return {};
  value.resize(length);
  const std::u8string text = fs::path(value).u8string();
  return std::string(text.begin(), text.end());
}

// The user's Roaming AppData folder as the shell knows it, whatever the
// environment says; empty when the shell cannot tell.
std::string RoamingAppData() {
  wchar_t* folder = nullptr;
  std::string text;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder))) {
    text = Utf8Text(folder);
  }
  CoTaskMemFree(folder);
  return text;
}

// The file's path as the system names it, in the "\\?\" form; empty when
// it cannot be told.
std::wstring PathOf(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  for (int tries = 0; tries < 2; ++tries) {
    const DWORD length = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length);
  }
  return {};
}

// True when the volume of the open file keeps named streams (NTFS, ReFS):
// elsewhere a stream's name is refused, or, in wine's host folders, becomes
// a second file beside the first.
bool KeepsStreams(HANDLE file) {
  DWORD flags = 0;
  return GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
         (flags & FILE_NAMED_STREAMS) != 0;
}

// Creates or replaces the file's zone stream with `zone`; failures ignored.
void WriteStream(const std::wstring& path, const std::string& zone) {
  const HANDLE stream = CreateFileW((path + kZoneStream).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (stream == INVALID_HANDLE_VALUE) return;
  DWORD done = 0;
  (void)WriteFile(stream, zone.data(), static_cast<DWORD>(zone.size()), &done, nullptr);
  CloseHandle(stream);
}

// A drive's root ("C:\") or a network path ("\\server\share") begins it.
bool IsAbsolute(const std::wstring& path) {
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;
  return path.size() >= 3 && path[1] == L':' && separator(path[2]) &&
         ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
}

}  // namespace

namespace settings_system {

std::string ReadZone(const fs::path& path) {
  const HANDLE stream = CreateFileW((path.native() + kZoneStream).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (stream == INVALID_HANDLE_VALUE) return {};
  std::string text(kMostZoneBytes, '\0');
  DWORD got = 0;
  if (!ReadFile(stream, text.data(), static_cast<DWORD>(text.size()), &got, nullptr)) got = 0;
  CloseHandle(stream);
  text.resize(got);
  return text;
}

// The file itself is opened first: a missing file gets no stream (which
// would make it), and its volume must keep streams.
void WriteZone(const fs::path& path, const std::string& zone) {
  const HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const bool streams = KeepsStreams(file);
  CloseHandle(file);
  if (streams) WriteStream(path.native(), zone);
}

// A stream is opened by name, so the open file's name is asked first.
void WriteZone(int fd, const std::string& zone) {
  const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (!KeepsStreams(file)) return;
  const std::wstring path = PathOf(file);
  if (!path.empty()) WriteStream(path, zone);
}

std::optional<u32> ReadPolicy(const fs::path& place, const char* name) {
  const std::wstring& text = place.native();
  const size_t split = text.find(L'\\');
  const HKEY hive = split == std::wstring::npos ? nullptr : Hive(text.substr(0, split));
  if (hive == nullptr) return std::nullopt;
  std::wstring value_name;
  for (const char* c = name; *c != '\0'; ++c) value_name += static_cast<wchar_t>(*c);
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegGetValueW(hive, text.substr(split + 1).c_str(), value_name.c_str(), RRF_RT_REG_DWORD, nullptr,
                   &value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

}  // namespace settings_system

ConfigPlaces PlacesFor(const char* config_home, const char* home) {
  ConfigPlaces places;
  places.machine_policies = fs::path(L"HKEY_LOCAL_MACHINE") += kPolicyKey;
  places.user_policies = fs::path(L"HKEY_CURRENT_USER") += kPolicyKey;
  for (const char* given : {config_home, home}) {
    const fs::path folder = given != nullptr ? PathFromUtf8(given) : fs::path();
    if (IsAbsolute(folder.native())) {
      places.settings = folder / "MarvaneKAV" / "settings.ini";
      break;
    }
  }
  return places;
}

// The known folder is asked only when %APPDATA% names none.
ConfigPlaces SystemPlaces() {
  const ConfigPlaces places = PlacesFor(Variable(L"APPDATA").c_str(), nullptr);
  return places.settings.empty() ? PlacesFor(nullptr, RoamingAppData().c_str()) : places;
}

}  // namespace mkav
