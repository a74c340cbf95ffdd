#include "tests/support/host.h"

#include <windows.h>

#include <cstdlib>
#include <system_error>

namespace kavtest {
namespace fs = std::filesystem;

unsigned long ProcessId() { return GetCurrentProcessId(); }

// _putenv_s keeps the C runtime's copy, which std::getenv reads, and the
// process's own in step; an empty value removes the variable.
void PutEnv(const char* name, const char* value) { _putenv_s(name, value != nullptr ? value : ""); }

bool EmptyEnvValuesKept() { return false; }

fs::path ProgramPath() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

// Read-only files and folders cannot be removed on Windows; reparse points
// are not entered.
void MakeRemovable(const fs::path& folder) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(folder.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    MakeRemovable(it->path());
  }
}

ZeroPages::ZeroPages(std::uint64_t size)
    : size_(size),
      data_(static_cast<const std::uint8_t*>(
          VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY))) {}

ZeroPages::~ZeroPages() {
  if (data_ != nullptr) VirtualFree(const_cast<std::uint8_t*>(data_), 0, MEM_RELEASE);
}

fs::path HostFile(const std::string& linux_path) {
  const char* root = std::getenv("KAV_HOST_ROOT");
  return std::string(root != nullptr ? root : "") + linux_path;
}

bool ShellToolsRun() { return false; }

bool HaveTool(const std::string&) { return false; }

}  // namespace kavtest
