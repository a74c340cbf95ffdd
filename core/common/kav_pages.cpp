#include "core/common/kav_pages.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/common/kav_pages_system.h"

namespace kavpages {
namespace {

using mkav::u64;

constexpr u64 kLargeAbove = 0xFFFFFF;

thread_local const LargePageSystem* stand_in = nullptr;

// Active ReturnGivenBlocks objects.
std::atomic<int> returning{0};

bool Returning() { return returning.load(std::memory_order_relaxed) > 0; }

const LargePageSystem& System() { return stand_in != nullptr ? *stand_in : PlatformLargePages(); }

bool AsksForLarge(u64 n, LargeFrom from) {
  switch (from) {
    case LargeFrom::kAbove16MiB: return n > kLargeAbove;
    case LargeFrom::kMinimum: {
      const u64 minimum = System().minimum();
      return minimum != 0 && n >= minimum;
    }
    case LargeFrom::kNever: break;
  }
  return false;
}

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
    if (k.block != nullptr) System().release(k.block, k.size);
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
  if (closed || Returning() || !System().forget(block, size)) {
    System().release(block, size);
    return;
  }
  static_cast<void>(&closer);  // its destructor now runs at thread exit
  if (kept[kKept - 1].block != nullptr) System().release(kept[kKept - 1].block, kept[kKept - 1].size);
  for (int i = kKept - 1; i > 0; --i) kept[i] = kept[i - 1];
  kept[0] = Kept{block, size};
}

// A kept block of exactly `n` bytes, zeroed, or null.
void* TakeKept(u64 n) {
  if (Returning()) return nullptr;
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

void UseLargePagesOnThisThread(const LargePageSystem* system) { stand_in = system; }

void ReturnFreedHeapBlocks() {
  static const bool heap = (ReturnFreedHeap(), true);
  static_cast<void>(heap);
}

ReturnGivenBlocks::ReturnGivenBlocks(bool active) : active_(active) {
  if (!active_) return;
  returning.fetch_add(1);
  ReturnFreedHeapBlocks();
}

ReturnGivenBlocks::~ReturnGivenBlocks() {
  if (active_) returning.fetch_sub(1);
}

u64 LargePageMinimum() { return System().minimum(); }

Block::~Block() { give_back(); }

void Block::give_back() {
  if (kind == 1) std::free(raw);
  if (kind == 2) KeepOrRelease(raw, size);
  raw = data = nullptr;
  size = 0;
  kind = 0;
  large = false;
}

void Block::obtain(u64 n, LargeFrom from) {
  give_back();
  if (n == 0) return;
  if (AsksForLarge(n, from)) {
    void* block = TakeKept(n);
    if (block == nullptr) {
      ReleaseKept();
      block = System().obtain(n);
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
