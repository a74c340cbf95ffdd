// Names in the order their letters appear on screen. Names and paths are
// stored in logical order (the order they are read and typed in), and the
// window draws text glyph after glyph from left to right: a name in Hebrew
// or Arabic must be turned into visual order first, or it reads backwards,
// and Arabic letters must take the forms that join them to their
// neighbours. Only what is drawn changes; stored names never do.
#pragma once

#include <string>
#include <string_view>

namespace ui {

// `text` (UTF-8) as it is drawn from left to right: ordered by the Unicode
// bidirectional algorithm within a left-to-right paragraph, Arabic letters
// in their joined presentation forms (lam-alef ligatures included),
// brackets inside right-to-left runs mirrored, and invisible direction
// marks left out. The paragraph is left to right whatever the text, as the
// window's lists and headings are: a Hebrew name keeps its extension on the
// right like every other row, and a path its folders in the order of the
// paths around it. Embeddings, overrides and isolates have no effect and
// show as U+FFFD, so that no name can make its letters read as another
// name; malformed UTF-8 shows as U+FFFD too. Text the algorithm leaves as
// it is comes back byte for byte. Scripts that need a full shaping engine
// (Devanagari's conjuncts, for one) are left unshaped.
std::string VisualOrder(std::string_view text);

}  // namespace ui
