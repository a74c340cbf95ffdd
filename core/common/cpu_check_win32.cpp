// Built for the x86-64 baseline, like the check that calls it.
#include <windows.h>

#include <cstdio>

#include "core/common/cpu_check_system.h"

namespace mkav {

void EndRefused(const char* refusal) {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) {
    // A program started without a console (the graphical one): a box. The
    // message is ASCII, so each byte is its own UTF-16 unit; no library
    // string here, whose inline code other files build for the higher level.
    wchar_t text[256] = {};
    for (int i = 0; i < 255 && refusal[i] != 0; ++i) text[i] = static_cast<unsigned char>(refusal[i]);
    MessageBoxW(nullptr, text, L"Marvane KAV", MB_OK | MB_ICONERROR);
    ExitProcess(1);
  }
  std::fputs(refusal, stderr);
  std::fflush(stderr);
  ExitProcess(1);
}

}  // namespace mkav
