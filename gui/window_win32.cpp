// The main window's handle, the operations the screens use on it and the
// conversions every Windows platform file needs.
#include <atomic>
#include <string>

#include "core/files/utf16_text.h"
#include "gui/platform_win32.h"

HWND g_hwnd = nullptr;

namespace {

std::atomic<bool> g_wake_posted{false};  // a wake waits in the queue

}  // namespace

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

// The handle is set before any job or listing thread starts and kept until
// they have ended.
void WakeLoop() {
  if (g_hwnd == nullptr || g_wake_posted.exchange(true)) return;
  if (!PostMessageW(g_hwnd, kWakeMessage, 0, 0)) g_wake_posted = false;
}

void TakeWake() { g_wake_posted = false; }

}  // namespace plat
