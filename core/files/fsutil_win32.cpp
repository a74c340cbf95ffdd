#include "core/files/fsutil.h"
#include "core/files/fsutil_system.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/files/utf16_text.h"

namespace mkav {
namespace {

const std::wstring kExtendedPrefix = L"\\\\?\\";

// The full path's trailing backslashes go, down to `keep` characters, and
// only while more than `backslashes` remain.
void TrimTrailingBackslashes(std::wstring& full, std::size_t keep, std::size_t backslashes) {
  while (full.size() > keep && full.back() == L'\\' &&
         static_cast<std::size_t>(std::count(full.begin(), full.end(), L'\\')) > backslashes) {
    full.pop_back();
  }
}

// GetFullPathNameW's answer; false when the system gives none.
bool FullPath(const std::wstring& path, std::wstring& full) {
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return false;
  full.assign(needed, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return false;
  full.resize(length);
  return true;
}

// Text with no exact form on the other side raises the path library's own
// conversion error, as its conversions do.
[[noreturn]] void ThrowConversionError() {
  throw std::filesystem::filesystem_error("Cannot convert character sequence",
                                          std::make_error_code(std::errc::illegal_byte_sequence));
}

}  // namespace

std::filesystem::path PathFromUtf8(const std::string& name) {
  std::optional<std::wstring> text = StrictUtf16Text(name);
  if (!text) ThrowConversionError();
  return std::filesystem::path(std::move(*text));
}

// Every '\' written as '/': the library's own generic form would also
// merge the two separators that begin a network or extended path.
std::string Utf8Name(const std::filesystem::path& path) {
  std::optional<std::string> text = StrictUtf8Text(path.native());
  if (!text) ThrowConversionError();
  std::string name = std::move(*text);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.starts_with("//?/UNC/")) return "//" + name.substr(8);
  if (name.starts_with("//?/")) return name.substr(4);
  return name;
}

std::filesystem::path ExtendedPath(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  if (native.empty() || native.starts_with(kExtendedPrefix)) return path;
  std::wstring full;
  if (!FullPath(native, full)) return path;
  if (full.starts_with(L"\\\\")) {
    TrimTrailingBackslashes(full, 0, 4);
    return kExtendedPrefix + L"UNC" + full.substr(1);
  }
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') {
    TrimTrailingBackslashes(full, 3, 0);
    return kExtendedPrefix + full;
  }
  return path;
}

// Windows writes '\' in its own messages and dialogs: a path shown with '/'
// would look like no path the user typed or sees in Explorer. Utf8Name has
// dropped the extended-length prefix already.
std::string ShownName(const std::filesystem::path& path) {
  std::string name = Utf8Name(path);
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

// The extended path is whole and normal already; the path library does not
// know its prefix and would take it apart.
std::string FullName(const std::filesystem::path& path) { return ShownName(ExtendedPath(path)); }

// Windows folds case unless a folder is marked case-sensitive (a mark of
// Windows 10, which neither older systems nor wine can read); the volume's
// FILE_CASE_SENSITIVE_SEARCH flag says only what NTFS could keep apart, not
// what Windows does.
bool FoldsCase(const std::filesystem::path& folder) {
  constexpr ULONG kCaseSensitiveDir = 1;  // FILE_CS_FLAG_CASE_SENSITIVE_DIR
  const HANDLE dir = CreateFileW(ExtendedPath(folder).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return true;
  FILE_CASE_SENSITIVE_INFO info{};
  const bool marked =
      GetFileInformationByHandleEx(dir, FileCaseSensitiveInfo, &info, sizeof info) &&
      (info.Flags & kCaseSensitiveDir) != 0;
  CloseHandle(dir);
  return !marked;
}

// Upper case of the invariant locale, one character at a time, so that a
// character whose upper case is another length cannot change the others.
char32_t fsutil_system::UpperCase(char32_t cp) {
  wchar_t text[2];
  int length = 1;
  if (cp >= 0x10000) {
    text[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    text[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    length = 2;
  } else {
    text[0] = static_cast<wchar_t>(cp);
  }
  wchar_t upper[2];
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text, length, upper, length, nullptr,
                    nullptr, 0) != length) {
    return cp;
  }
  if (length == 1) return (upper[0] >= 0xD800 && upper[0] <= 0xDFFF) ? cp : upper[0];
  if (upper[0] < 0xD800 || upper[0] > 0xDBFF || upper[1] < 0xDC00 || upper[1] > 0xDFFF) return cp;
  return 0x10000 + ((static_cast<char32_t>(upper[0]) - 0xD800) << 10) + (upper[1] - 0xDC00);
}

}  // namespace mkav
