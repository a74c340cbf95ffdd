// Silence for libraries that print their own diagnostics to the C stream
// stderr (libjxl reports every input it declines there, with no switch to
// stop it). The silence belongs to a thread, never to the process: what
// other threads print meanwhile reaches standard error unchanged.
//
// The first `MutedStderr` made puts a stream in the place of stderr that
// writes to descriptor 2, as the original one does, for every thread that is
// not muted at that moment, and drops what a muted thread writes. Descriptor
// 2 itself is never touched.
//
// On Windows the guard does nothing: the libraries there are release builds
// that print nothing, and the C runtime has no stream made of functions to
// put in stderr's place.
#pragma once

namespace mkav {

// While one lives, what this thread writes to stderr is dropped. Guards nest.
// A library's helper threads, started for the call, each make their own.
class MutedStderr {
 public:
  MutedStderr();
  ~MutedStderr();
  MutedStderr(const MutedStderr&) = delete;
  MutedStderr& operator=(const MutedStderr&) = delete;
};

}  // namespace mkav
