// Fingerprints of what a frame draws, so that the frame loop can tell a
// frame that changed from one that shows the same again, and a change
// confined to one rectangle (the caret of the edited field) from any
// other. Plain processor work on the library's draw data, the same on
// every platform.
#pragma once

#include <imgui.h>

#include <cstdint>

namespace framecache {

// A fingerprint of everything `data` draws.
std::uint64_t Fingerprint(const ImDrawData* data);

// A fingerprint of the triangles of `data` that do not lie wholly inside
// `region` (x, y of its top-left and bottom-right corners, in display
// pixels), with their clip rectangles and textures, in drawing order: the
// same for two frames that differ only inside the region.
std::uint64_t Outside(const ImDrawData* data, const ImVec4& region);

}  // namespace framecache
