// A byte vector whose resize leaves new bytes uninitialised: for buffers that
// a decoder or a read fills at once, where zero-filling megabytes first would
// only cost memory bandwidth.
#pragma once

#include <memory>
#include <vector>

#include "core/common/types.h"

namespace mkav {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using ByteBuffer = std::vector<u8, DefaultInitAllocator<u8>>;

}  // namespace mkav
