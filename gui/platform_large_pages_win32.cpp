// The "Lock pages in memory" right as the program sees it: whether its own
// token holds it, whether the tool that changes it lies beside the program,
// whether the program runs as a packaged app; a change runs the tool
// elevated, waits for it and turns its exit code into a note or a message.
#include <windows.h>
#include <shellapi.h>

#include <vector>

#include "gui/large_pages.h"
#include "gui/large_pages_outcome.h"
#include "gui/platform_win32.h"

namespace plat {
namespace {

constexpr DWORD kPathCapacity = 520;
constexpr wchar_t kSettingsKey[] = L"Software\\Marvane KAV";
constexpr wchar_t kAsked[] = L"LargePagesAsked";
constexpr wchar_t kQuestion[] =
    L"Compress up to about 10% faster?\n\nMarvane KAV can use large memory pages if Windows allows it. "
    L"Turning that on needs an administrator's approval once, and it works from your next sign-in. "
    L"Memory on large pages stays in physical memory while a compression runs.\n\nYou can change this "
    L"later under About. Removing the app doesn't undo it, so turn it off there first if you remove the "
    L"app.\n\nTurn it on now?";

const char* g_pages_note = nullptr;

// Whether the process token lists the right, enabled or not; false when
// the token or the right's identifier cannot be read.
bool TokenHoldsRight() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  bool held = false;
  DWORD size = 0;
  GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  LUID right;
  if (size > 0 && GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size) &&
      LookupPrivilegeValueW(nullptr, L"SeLockMemoryPrivilege", &right)) {
    const auto* list = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < list->PrivilegeCount; ++i) {
      const LUID& id = list->Privileges[i].Luid;
      held |= id.LowPart == right.LowPart && id.HighPart == right.HighPart;
    }
  }
  CloseHandle(token);
  return held;
}

}  // namespace

bool HasLargePages() { return true; }

bool LargePagesOn() { return TokenHoldsRight(); }

bool CanChangeLargePages() {
  const std::wstring tool = largepages::HelperPath();
  return !tool.empty() && GetFileAttributesW(tool.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Looked up at run time: older systems lack the function.
bool IsStorePackage() {
  using PackageName = LONG(WINAPI*)(UINT32*, PWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto get = kernel == nullptr ? nullptr
                                     : reinterpret_cast<PackageName>(
                                           reinterpret_cast<void*>(GetProcAddress(kernel, "GetCurrentPackageFullName")));
  if (get == nullptr) return false;
  UINT32 length = 0;
  return get(&length, nullptr) == ERROR_INSUFFICIENT_BUFFER;
}

const char* LargePagesNote() { return g_pages_note; }

void ChangeLargePages(bool on) {
  const std::wstring tool = largepages::HelperPath();
  if (tool.empty()) {
    ShowBox(Wide(kCannotChangeMessage), MB_ICONINFORMATION);
    return;
  }
  SHELLEXECUTEINFOW run{};
  run.cbSize = sizeof run;
  run.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  run.lpVerb = L"runas";
  run.lpFile = tool.c_str();
  run.lpParameters = on ? L"on" : L"off";
  run.nShow = SW_HIDE;
  if (!ShellExecuteExW(&run)) {
    // Declining the elevation prompt changes nothing and says nothing.
    if (GetLastError() != ERROR_CANCELLED) ShowBox(Wide(kCannotChangeMessage), MB_ICONINFORMATION);
    return;
  }
  if (run.hProcess == nullptr) {
    ShowBox(Wide(kCannotChangeMessage), MB_ICONINFORMATION);
    return;
  }
  WaitForSingleObject(run.hProcess, INFINITE);
  DWORD code = 1;
  if (!GetExitCodeProcess(run.hProcess, &code)) code = 1;
  CloseHandle(run.hProcess);
  const LargePagesOutcome outcome = LargePagesExitOutcome(static_cast<int>(code), on);
  if (outcome.note != nullptr) g_pages_note = outcome.note;
  if (outcome.message != nullptr) ShowBox(Wide(outcome.message), MB_ICONINFORMATION);
}

}  // namespace plat

namespace largepages {
namespace {

bool ShowQuestion(const wchar_t* question) {
  return MessageBoxW(nullptr, question, L"Marvane KAV", MB_YESNO | MB_ICONQUESTION) == IDYES;
}

}  // namespace

std::wstring HelperPath() {
  const std::wstring program = plat::ProgramPath(plat::kPathCapacity);
  return program.empty() ? std::wstring() : plat::FolderOf(program) + L"kav_largepages.exe";
}

void AskOnce() { AskOnce(plat::IsStorePackage(), ShowQuestion); }

void AskOnce(bool packaged, bool (*ask)(const wchar_t* question)) {
  if (!packaged || !plat::CanChangeLargePages()) return;
  if (plat::TokenHoldsRight()) return;
  DWORD asked = 0, size = sizeof asked;
  if (RegGetValueW(HKEY_CURRENT_USER, plat::kSettingsKey, plat::kAsked, RRF_RT_REG_DWORD, nullptr, &asked,
                   &size) == ERROR_SUCCESS) {
    return;
  }
  // Written before the box shows: closing it or ending the process while
  // it shows still counts as asked.
  const DWORD one = 1;
  RegSetKeyValueW(HKEY_CURRENT_USER, plat::kSettingsKey, plat::kAsked, REG_DWORD, &one, sizeof one);
  if (ask(plat::kQuestion)) plat::ChangeLargePages(true);
}

}  // namespace largepages
