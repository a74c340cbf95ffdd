// Opening addresses and folders through the shell, and showing a file
// selected in its folder. Failures are ignored.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include "gui/platform_win32.h"

namespace plat {

void OpenUrl(const char* url) {
  if (url == nullptr || url[0] == '\0') return;
  ShellExecuteW(nullptr, L"open", Wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// Only a folder: "open" on a program would start it.
void OpenFolder(const std::string& folder) {
  if (!IsFolder(folder)) return;
  ShellExecuteW(nullptr, L"open", Wide(folder).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void ShowInFolder(const std::string& path) {
  PIDLIST_ABSOLUTE item = nullptr;
  if (path.empty() || FAILED(SHParseDisplayName(Wide(path).c_str(), nullptr, &item, 0, nullptr))) return;
  SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
  CoTaskMemFree(item);
}

}  // namespace plat
