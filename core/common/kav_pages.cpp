#include "core/common/kav_pages.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "core/common/kav_pages_system.h"

namespace kavpages {
namespace {

using mkav::u64;

constexpr u64 kLargeAbove = 0xFFFFFF;

}  // namespace

Block::~Block() { give_back(); }

void Block::give_back() {
  if (kind == 1) std::free(raw);
  if (kind == 2) ReleaseLarge(raw, size);
  raw = data = nullptr;
  size = 0;
  kind = 0;
  large = false;
}

void Block::obtain(u64 n, bool huge_pages) {
  give_back();
  if (n == 0) return;
  if (huge_pages && n > kLargeAbove) {
    if (void* block = ObtainLarge(n)) {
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
