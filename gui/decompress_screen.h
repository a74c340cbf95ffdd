// The decompress screen: the archive and the destination folder, a password
// row for encrypted archives, the preview of the archive's contents (its
// folder tree and a statistics panel), the log, and the row that starts an
// extraction or a repair. Its state is the file-level statics `g_dec_*`,
// filled by GoDecompress and LoadArchive. UI thread only.
#pragma once

#include <imgui.h>

#include <string>
#include <vector>

// Draws one frame of the screen at `origin`, `width` × `height`.
void DrawDecompress(ImVec2 origin, float width, float height);

// Starts the preview of `path` (empty: none) with no password, wiping the
// typed password when the archive changed; outside a job the previous
// job's result and the log are cleared, and a path is logged as found.
void LoadArchive(const std::string& path);

// The question before an extraction replaces `existing` files (at least 1)
// in `destination`.
std::string ReplaceQuestion(int existing, const std::string& destination);

// `text` broken into lines of at most `width` pixels in the regular font at
// 16.5: at spaces, and at every '\n'; a line's trailing spaces are dropped
// and the next line's leading spaces skipped; a word longer than the width
// stays whole on its own line.
std::vector<std::string> WrapText(const std::string& text, float width);
