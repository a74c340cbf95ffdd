#include "core/common/muted_stderr.h"

namespace mkav {

// The Windows libraries are built for release, where libjxl prints nothing,
// and the C runtime has no stream made of functions to put in stderr's
// place: there is nothing to drop.
MutedStderr::MutedStderr() = default;

MutedStderr::~MutedStderr() = default;

}  // namespace mkav
