/*
 * Passes each store operation on to one registry or shell call, with keys taken below
 * HKEY_CURRENT_USER; text is converted to wide strings on the way in and back to UTF-8 after a
 * read.
 */
#include "gui/file_association_win32.h"

#include <windows.h>
#include <shlobj.h>

#include "gui/platform_win32.h"

namespace filetype {
namespace {

// The unnamed value is asked for with a null name.
const wchar_t* ValueName(const std::wstring& name) { return name.empty() ? nullptr : name.c_str(); }

}  // namespace

bool RegistryStore::Read(const std::string& key, const std::string& name, std::string* text) {
  // Holds 512 wide characters with the terminator; a longer value makes the call fail and reads as
  // absent, leaving `text` untouched.
  wchar_t buffer[kReadBytes / sizeof(wchar_t)];
  DWORD bytes = sizeof buffer;
  const std::wstring wname = plat::Wide(name);
  if (RegGetValueW(HKEY_CURRENT_USER, plat::Wide(key).c_str(), ValueName(wname), RRF_RT_REG_SZ, nullptr,
                   buffer, &bytes) != ERROR_SUCCESS) {
    return false;
  }
  *text = plat::Utf8(buffer);
  return true;
}

long RegistryStore::Write(const std::string& key, const std::string& name, const std::string& text) {
  const std::wstring wname = plat::Wide(name), data = plat::Wide(text);
  // The size is in bytes and counts the terminator: "kav" gives (3 + 1) * 2 = 8.
  const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  return RegSetKeyValueW(HKEY_CURRENT_USER, plat::Wide(key).c_str(), ValueName(wname), REG_SZ, data.c_str(),
                         bytes);
}

long RegistryStore::DeleteTree(const std::string& key) {
  // A missing key gives ERROR_FILE_NOT_FOUND, which is 2 and so already equals kNotFound.
  return RegDeleteTreeW(HKEY_CURRENT_USER, plat::Wide(key).c_str());
}

void RegistryStore::Notify() { SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_FLUSH, nullptr, nullptr); }

}  // namespace filetype
