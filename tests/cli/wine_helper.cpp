// What mkav.exe's console cases (windows_program_test.cpp and
// windows_messages_test.cpp, Linux programs) ask of the Windows side under
// wine:
//   wine_helper message CODE   prints the system's text for the Win32 error
//                              CODE as FormatMessageW gives it, in UTF-8
//   wine_helper hold PATH      opens the file without sharing it, prints
//                              "held" (or "failed" and the error code) and
//                              a line feed, and keeps it open until its
//                              standard input ends
// Exit code 0, or 2 for arguments it does not know.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

void Print(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                       0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
  }
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

int Message(const wchar_t* code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(std::wcstoul(code, nullptr, 10)), 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  Print(std::wstring(text != nullptr ? text : L"", length));
  LocalFree(text);
  return 0;
}

int Hold(const wchar_t* path) {
  const HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Print(L"failed " + std::to_wstring(GetLastError()) + L"\n");
    return 0;
  }
  Print(L"held\n");
  char piece[256];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), piece, sizeof piece, &got, nullptr) && got > 0) {
  }
  CloseHandle(file);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc == 3 && std::wstring(argv[1]) == L"message") return Message(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"hold") return Hold(argv[2]);
  std::fprintf(stderr, "usage: wine_helper message CODE | hold PATH\n");
  return 2;
}
