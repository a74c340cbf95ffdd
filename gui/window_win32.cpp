// The main window's handle, the operations the screens use on it and the
// conversions every Windows platform file needs.
#include <string>

#include "core/files/utf16_text.h"
#include "gui/platform_win32.h"

HWND g_hwnd = nullptr;

namespace plat {

// Through c_str: the text ends at its first NUL, as the contract says.
std::string Utf8(const std::wstring& text) { return mkav::Utf8Text(text.c_str()); }

std::wstring Wide(const std::string& text) { return mkav::Utf16Text(text.c_str()); }

std::wstring ProgramPath(DWORD capacity) {
  std::wstring path(capacity, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), capacity);
  if (n == 0 || n >= capacity) return std::wstring();
  path.resize(n);
  return path;
}

std::wstring FolderOf(const std::wstring& path) {
  const std::size_t cut = path.rfind(L'\\');
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}

void ShowBox(const std::wstring& text, UINT icon) {
  MessageBoxW(nullptr, text.c_str(), L"Marvane KAV", MB_OK | icon);
}

// The window is destroyed when the posted message is handled, which ends
// the frame loop.
void Close() { PostMessageW(g_hwnd, WM_CLOSE, 0, 0); }

void Minimize() { ShowWindow(g_hwnd, SW_MINIMIZE); }

void ToggleMaximize() { ShowWindow(g_hwnd, IsZoomed(g_hwnd) ? SW_RESTORE : SW_SHOWMAXIMIZED); }

bool IsMaximized() { return IsZoomed(g_hwnd) != 0; }

}  // namespace plat
