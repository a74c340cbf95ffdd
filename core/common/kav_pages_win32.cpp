#include "core/common/kav_pages.h"

#include <windows.h>

#include "core/common/kav_pages_system.h"

namespace kavpages {
namespace {

using mkav::u64;

// Enables SeLockMemoryPrivilege in the process token. AdjustTokenPrivileges
// succeeds with ERROR_NOT_ALL_ASSIGNED when the account lacks the right, so
// only a success that leaves the last error at 0 counts.
bool EnableLockRight() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return false;
  }
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool held = false;
  if (LookupPrivilegeValueW(nullptr, L"SeLockMemoryPrivilege", &privileges.Privileges[0].Luid)) {
    SetLastError(0);
    held = AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
           GetLastError() == 0;
  }
  CloseHandle(token);
  return held;
}

}  // namespace

bool have_lock_right() {
  static const bool held = EnableLockRight();
  return held;
}

namespace {

// Large pages need the lock-pages right; without it there are none.
u64 Minimum() { return have_lock_right() ? static_cast<u64>(GetLargePageMinimum()) : 0; }

void* Obtain(u64 n) {
  const u64 page = Minimum();
  if (page == 0 || n > ~u64{0} - (page - 1)) return nullptr;
  const u64 rounded = (n + page - 1) / page * page;
  return VirtualAlloc(nullptr, rounded, MEM_LARGE_PAGES | MEM_RESERVE | MEM_COMMIT,
                      PAGE_READWRITE);
}

}  // namespace

// The Windows heap gives blocks of many pages back to the system when freed.
void ReturnFreedHeap() {}

const LargePageSystem& PlatformLargePages() {
  static constexpr LargePageSystem kSystem{
      Minimum, Obtain, [](void* block, u64) { VirtualFree(block, 0, MEM_RELEASE); },
      // Large pages stay locked in memory while mapped, so none is kept for reuse.
      [](void*, u64) { return false; }};
  return kSystem;
}

// Windows backs memory with large pages only when asked at allocation.
void AdviseHugePages(void*, u64) {}

}  // namespace kavpages
