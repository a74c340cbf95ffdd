// An index-parallel loop for planning work and for rebuilding files.
#pragma once

#include <functional>

#include "core/common/types.h"

namespace mkav {

// Runs body(i) once for each i in [0, count) on up to `threads` threads (the
// calling thread among them) until a call returns false; indices not yet
// handed out then never run. Returns false when a call returned false. With
// `threads` <= 1 or `count` <= 1 it runs in order on the calling thread. The
// other threads are tasks of the calling thread's current pool (WorkerPool::
// Current), or of a pool made for the call when it has none; the caller never
// waits for a helper that has not begun, so a busy pool only means fewer
// helpers; they work under the caller's cancel flag (CancelScope). A thread
// that cannot be started leaves its share to the threads that did. An
// exception from a body stops the loop and is rethrown on the calling thread
// once every helper has left it.
bool ParallelFor(u64 count, int threads, const std::function<bool(u64)>& body);

}  // namespace mkav
