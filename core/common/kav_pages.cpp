#include "core/common/kav_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace kavpages {
namespace {

using mkav::u64;

constexpr u64 kHugePage = u64{1} << 21;
constexpr u64 kLargeAbove = 0xFFFFFF;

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
  madvise(block, length, MADV_HUGEPAGE);
  return block;
}

}  // namespace

bool have_lock_right() { return false; }

Block::~Block() { give_back(); }

void Block::give_back() {
  if (kind == 1) std::free(raw);
  if (kind == 2) munmap(raw, HugeLength(size));
  raw = data = nullptr;
  size = 0;
  kind = 0;
  large = false;
}

void Block::obtain(u64 n, bool huge_pages) {
  give_back();
  if (n == 0) return;
  if (huge_pages && n > kLargeAbove) {
    if (void* block = MapHuge(n)) {
      raw = data = block;
      size = n;
      kind = 2;
      large = true;
      return;
    }
  }
  if (n > ~u64{0} - 64) throw std::bad_alloc();
  void* heap = std::calloc(n + 63, 1);
  if (heap == nullptr) throw std::bad_alloc();
  raw = heap;
  data = reinterpret_cast<void*>(
      (reinterpret_cast<std::uintptr_t>(heap) + 63) & ~std::uintptr_t{63});
  size = n;
  kind = 1;
}

}  // namespace kavpages
