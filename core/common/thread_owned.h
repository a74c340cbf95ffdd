// Per-thread working objects that live from one call to the next (scratch
// vectors, allocation caches) and are freed when their thread ends.
//
// A thread_local object with a destructor is not safe on every system: the
// Windows run-time can free a thread's storage before it runs such
// destructors, which then free through a stale pointer. So the object lives
// on the heap, a plain thread_local pointer finds it, and the system's own
// thread-end hook frees it.
#pragma once

#include <memory>

namespace mkav {

// Calls cleanup(object) on the calling thread when it ends, the latest
// registration first. Whether it also runs for the main thread at process
// exit depends on the system; the memory is returned either way.
void AtThreadEnd(void (*cleanup)(void*), void* object);

// The calling thread's own T, value-initialised on the thread's first call
// and destroyed when the thread ends.
template <class T>
T& ThreadOwned() {
  thread_local T* object = nullptr;
  if (object == nullptr) {
    auto made = std::make_unique<T>();
    AtThreadEnd([](void* p) { delete static_cast<T*>(p); }, made.get());
    object = made.release();
  }
  return *object;
}

}  // namespace mkav
