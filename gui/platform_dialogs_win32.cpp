// File and folder dialogs, confirmations and message boxes: the system's
// common dialogs and message boxes, modal to the main window.
#include <windows.h>
#include <commdlg.h>
#include <shlobj.h>

#include "gui/platform_win32.h"
#include "gui/test_hooks.h"

namespace plat {

// The common dialogs are always there; the text is only the interface's.
const char kNoFileDialog[] = "cannot show a file dialog. Type the path into the field instead";

namespace {

constexpr wchar_t kTitle[] = L"Marvane KAV";

// Runs an open or save dialog on a structure filled but for the buffer;
// true with the chosen path.
bool RunFileDialog(OPENFILENAMEW ofn, BOOL(WINAPI* dialog)(LPOPENFILENAMEW), std::string* path) {
  wchar_t file[MAX_PATH] = {};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = g_hwnd;
  ofn.lpstrFile = file;
  ofn.nMaxFile = MAX_PATH;
  if (!dialog(&ofn)) return false;
  *path = Utf8(file);
  return !path->empty();
}

// The system's dialog, or in the scripted test build the script's answer
// for a dialog of `kind` ("open", "save" or "folder").
template <typename Dialog>
bool AskPath(const std::string& kind, const Dialog& dialog, std::string* path) {
#ifdef KAV_GUI_TESTING
  (void)dialog;
  return testhooks::AnswerPath(kind, path) && !path->empty();
#else
  (void)kind;
  return dialog(path);
#endif
}

}  // namespace

std::wstring FilterString(const std::vector<Filter>& filters) {
  std::wstring text;
  for (const Filter& filter : filters) {
    text += Wide(filter.name);
    text += L'\0';
    text += Wide(filter.pattern);
    text += L'\0';
  }
  return text;
}

bool PickFile(const std::vector<Filter>& filters, const PathCallback& chosen) {
  const std::wstring types = FilterString(filters);
  OPENFILENAMEW ofn{};
  ofn.lpstrFilter = types.empty() ? nullptr : types.c_str();
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
  std::string path;
  if (AskPath("open", [&](std::string* p) { return RunFileDialog(ofn, GetOpenFileNameW, p); }, &path)) chosen(path);
  return true;
}

bool PickSave(const std::vector<Filter>& filters, const char* extension, const PathCallback& chosen) {
  const std::wstring types = FilterString(filters);
  const std::wstring ext = Wide(extension != nullptr ? extension : "");
  OPENFILENAMEW ofn{};
  ofn.lpstrFilter = types.empty() ? nullptr : types.c_str();
  ofn.lpstrDefExt = ext.empty() ? nullptr : ext.c_str();
  ofn.Flags = OFN_OVERWRITEPROMPT | OFN_NOCHANGEDIR;
  std::string path;
  if (AskPath("save", [&](std::string* p) { return RunFileDialog(ofn, GetSaveFileNameW, p); }, &path)) chosen(path);
  return true;
}

bool PickFolder(const char* title, const PathCallback& chosen) {
  const std::wstring text = Wide(title);
  const auto dialog = [&](std::string* path) {
    wchar_t name[MAX_PATH] = {};
    BROWSEINFOW info{};
    info.hwndOwner = g_hwnd;
    info.pszDisplayName = name;
    info.lpszTitle = text.c_str();
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
    PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&info);
    if (item == nullptr) return false;
    const bool found = SHGetPathFromIDListW(item, name) != FALSE;
    CoTaskMemFree(item);
    *path = found ? Utf8(name) : std::string();
    return !path->empty();
  };
  std::string path;
  if (AskPath("folder", dialog, &path)) chosen(path);
  return true;
}

void Confirm(const std::string& text, const std::function<void()>& yes) {
#ifdef KAV_GUI_TESTING
  if (testhooks::AnswerYes(text)) yes();
#else
  if (MessageBoxW(g_hwnd, Wide(text).c_str(), kTitle, MB_YESNO | MB_ICONQUESTION) == IDYES) yes();
#endif
}

void ShowMessage(const std::string& text, bool error) {
#ifdef KAV_GUI_TESTING
  testhooks::ShowMessage(text, error);
#else
  MessageBoxW(g_hwnd, Wide(text).c_str(), kTitle, MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION));
#endif
}

}  // namespace plat
