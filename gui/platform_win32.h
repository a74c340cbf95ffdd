// What the Windows platform files share: the main window, the text
// conversions between the program's UTF-8 and the system's UTF-16, the
// common dialogs' filter text and the program's own path. UI thread only.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "gui/platform.h"

// The one main window; the owner of dialogs. Null before it exists.
extern HWND g_hwnd;

namespace plat {

// The message WakeLoop posts to the main window. It says only that
// something changed: the window procedure takes it with TakeWake, which
// lets the next wake post another.
constexpr UINT kWakeMessage = WM_APP + 1;
void TakeWake();

// UTF-16 to UTF-8 and back; both end at the first NUL character.
std::string Utf8(const std::wstring& text);
std::wstring Wide(const std::string& text);

// The filter text of the common dialogs: per filter its name, NUL, its
// pattern, NUL; the string's own terminator is the closing NUL.
std::wstring FilterString(const std::vector<Filter>& filters);

// The running program's full path read into `capacity` characters; empty
// when it cannot be read or does not fit.
std::wstring ProgramPath(DWORD capacity);

// The folder part of `path`, up to and including its last backslash.
std::wstring FolderOf(const std::wstring& path);

// A message box without owner, titled "Marvane KAV"; `icon` is an MB_ICON
// flag.
void ShowBox(const std::wstring& text, UINT icon);

}  // namespace plat

namespace largepages {

// The large-pages tool's path: the program's folder plus
// "kav_largepages.exe"; empty when the program's path cannot be read.
std::wstring HelperPath();

// The one-time question at start-up: asked only of a packaged copy with the
// tool beside it, whose account does not hold the right yet, and only when
// "LargePagesAsked" is not set; the value is written before the question
// is shown. Yes turns the right on and waits for the tool.
void AskOnce();

// The same question with the package identity given (`packaged`) and shown
// by `ask`, which returns true for Yes: every other step is the program's
// own. Test programs use it, as wine gives no process a package identity.
void AskOnce(bool packaged, bool (*ask)(const wchar_t* question));

}  // namespace largepages
