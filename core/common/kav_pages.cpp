#include "core/common/kav_pages.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/common/kav_pages_system.h"

namespace kavpages {
namespace {

using mkav::u64;

constexpr u64 kLargeAbove = 0xFFFFFF;

// Large blocks a thread gave back, kept for its next obtain of the same size:
// a fresh mapping costs a page fault and the system's zeroing per page, many
// times the memset that clears a kept block. Enough for one coder's tables;
// the oldest goes first, and all go before a fresh block is mapped, so that
// a thread never holds more than it would without them. Plain data, so that
// it outlives the Closer below.
constexpr int kKept = 4;
struct Kept {
  void* block;
  u64 size;
};
thread_local Kept kept[kKept];
thread_local bool closed = false;

void ReleaseKept() {
  for (Kept& k : kept) {
    if (k.block != nullptr) ReleaseLarge(k.block, k.size);
    k = Kept{};
  }
}

// Releases what the thread kept when the thread ends; later give-backs on the
// thread (static blocks destroyed at exit) release at once.
struct Closer {
  ~Closer() {
    ReleaseKept();
    closed = true;
  }
};
thread_local Closer closer;

// Keeps `block` of `size` bytes, or releases it when the system cannot keep
// its pages reclaimable or the thread is ending.
void KeepOrRelease(void* block, u64 size) {
  if (closed || !ForgetLarge(block, size)) {
    ReleaseLarge(block, size);
    return;
  }
  static_cast<void>(&closer);  // its destructor now runs at thread exit
  if (kept[kKept - 1].block != nullptr) ReleaseLarge(kept[kKept - 1].block, kept[kKept - 1].size);
  for (int i = kKept - 1; i > 0; --i) kept[i] = kept[i - 1];
  kept[0] = Kept{block, size};
}

// A kept block of exactly `n` bytes, zeroed, or null.
void* TakeKept(u64 n) {
  for (int i = 0; i < kKept; ++i) {
    if (kept[i].block == nullptr || kept[i].size != n) continue;
    void* block = kept[i].block;
    for (int j = i; j < kKept - 1; ++j) kept[j] = kept[j + 1];
    kept[kKept - 1] = Kept{};
    std::memset(block, 0, n);
    return block;
  }
  return nullptr;
}

}  // namespace

Block::~Block() { give_back(); }

void Block::give_back() {
  if (kind == 1) std::free(raw);
  if (kind == 2) KeepOrRelease(raw, size);
  raw = data = nullptr;
  size = 0;
  kind = 0;
  large = false;
}

void Block::obtain(u64 n, bool huge_pages) {
  give_back();
  if (n == 0) return;
  if (huge_pages && n > kLargeAbove) {
    void* block = TakeKept(n);
    if (block == nullptr) {
      ReleaseKept();
      block = ObtainLarge(n);
    }
    if (block != nullptr) {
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
