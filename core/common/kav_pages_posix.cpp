#include "core/common/kav_pages.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

#include "core/common/kav_pages_system.h"

namespace kavpages {
namespace {

using mkav::u64;

constexpr u64 kHugePage = u64{1} << 21;

u64 HugeLength(u64 n) { return (n + kHugePage - 1) & ~(kHugePage - 1); }

// Anonymous memory (zero on arrival), 2 MiB aligned so that it can lie in
// huge pages. Transparent huge pages are requested, not guaranteed: the
// kernel may refuse the advice or back the range with small pages.
void* MapHuge(u64 n) {
  if (n > ~u64{0} - 2 * kHugePage) return nullptr;
  const u64 length = HugeLength(n);
  void* map = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  // Trim the slack so that the mapping is exactly the aligned range.
  const auto start = reinterpret_cast<std::uintptr_t>(map);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  const u64 head = aligned - start;
  if (head != 0) munmap(map, head);
  if (head != kHugePage) {
    munmap(reinterpret_cast<void*>(aligned + length), kHugePage - head);
  }
  void* block = reinterpret_cast<void*>(aligned);
  AdviseHugePages(block, length);
  return block;
}

}  // namespace

bool have_lock_right() { return false; }

const LargePageSystem& PlatformLargePages() {
  static constexpr LargePageSystem kSystem{
      [] { return kHugePage; }, MapHuge,
      [](void* block, u64 n) { munmap(block, HugeLength(n)); },
      [](void* block, u64 n) { return madvise(block, HugeLength(n), MADV_FREE) == 0; }};
  return kSystem;
}

void AdviseHugePages(void* block, u64 n) { madvise(block, n, MADV_HUGEPAGE); }

// glibc raises its mapping threshold to the largest block freed, up to
// 32 MiB, and then serves such blocks from arenas that keep their memory
// once freed (one arena per thread); a fixed threshold keeps every block
// from 1 MiB on a mapping of its own, unmapped when freed.
void ReturnFreedHeap() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace kavpages
