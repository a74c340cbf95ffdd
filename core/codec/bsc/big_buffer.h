// Owned, uninitialised work memory for the sort and its inverse. Both touch
// their arrays at random, so large buffers are aligned to 2 MiB and offered
// for huge pages where the system backs memory with them on its own (fewer
// TLB misses).
#pragma once

#include <memory>
#include <new>

#include "core/common/kav_pages.h"
#include "core/common/types.h"

namespace mkav::bsc {

template <class T>
class BigBuffer {
 public:
  // data() is null when the memory cannot be had.
  explicit BigBuffer(u64 count) {
    const u64 bytes = count * sizeof(T);
    if (bytes < kHuge) {
      data_.reset(static_cast<T*>(
          ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t{kHuge}, std::nothrow)));
      return;
    }
    const u64 rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
    data_.reset(static_cast<T*>(::operator new(rounded, std::align_val_t{kHuge}, std::nothrow)));
    if (data_) kavpages::AdviseHugePages(data_.get(), rounded);
  }

  T* data() const { return data_.get(); }

 private:
  static constexpr u64 kHuge = u64{1} << 21;
  struct Free {
    void operator()(T* p) const { ::operator delete(p, std::align_val_t{kHuge}); }
  };
  std::unique_ptr<T, Free> data_;
};

}  // namespace mkav::bsc
