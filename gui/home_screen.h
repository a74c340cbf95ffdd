// The home screen: what the full window shows when no other screen is
// chosen. Two cards side by side, compress on the left and decompress on
// the right, each a drop zone with a Browse button that leads into its
// screen. It keeps no state beyond the open flag of its file-or-folder
// popup, which Dear ImGui keeps. UI thread only.
#pragma once

#include <imgui.h>

// Both cards and the file-or-folder popup, in the client area at `origin`
// (`width` × `height`, the title bar included).
void DrawHome(ImVec2 origin, float width, float height);

// One card with its top-left corner at (`x`, 76) from `origin`, `width` ×
// `height`; `compress` chooses the left card, else the right one.
void DrawCard(ImVec2 origin, float x, float width, float height, bool compress);
