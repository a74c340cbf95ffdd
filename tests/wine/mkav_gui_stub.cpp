// A stand-in for mkav_gui beside kav_shell.dll: records its command line and
// working folder (UTF-16) in "record.txt" in its own folder, and copies a
// list file it was given to "record.list", the record appearing last.
#include <windows.h>
#include <shellapi.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring folder = self;
  folder.resize(folder.rfind(L'\\') + 1);
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; argv != nullptr && i + 1 < count; ++i) {
    if (std::wstring(argv[i]) == L"--list") CopyFileW(argv[i + 1], (folder + L"record.list").c_str(), FALSE);
  }
  wchar_t cwd[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, cwd);
  const std::wstring text = std::wstring(GetCommandLineW()) + L'\n' + cwd;
  const std::wstring part = folder + L"record.part";
  HANDLE file = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size() * 2), &written, nullptr);
  CloseHandle(file);
  MoveFileExW(part.c_str(), (folder + L"record.txt").c_str(), MOVEFILE_REPLACE_EXISTING);
  return 0;
}
