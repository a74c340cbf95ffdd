#include "gui/visual_order.h"

#include <fribidi.h>

#include <algorithm>
#include <vector>

#include "core/files/fsutil.h"

namespace ui {
namespace {

constexpr FriBidiChar kReplacement = 0xFFFD;
constexpr FriBidiChar kArabicLetterMark = 0x061C;
// Mirrored brackets and combining marks kept after their letters (the
// library's defaults), with Arabic joining and its ligatures.
constexpr FriBidiFlags kFlags = FRIBIDI_FLAGS_DEFAULT | FRIBIDI_FLAGS_ARABIC;

// The code points of `text`, U+FFFD for each byte that starts no
// well-formed sequence.
std::vector<FriBidiChar> Decode(std::string_view text) {
  std::vector<FriBidiChar> chars;
  chars.reserve(text.size());
  while (!text.empty()) {
    char32_t c = 0;
    const std::size_t n = mkav::DecodeUtf8(text, c);
    chars.push_back(n == 0 ? kReplacement : FriBidiChar(c));
    text.remove_prefix(std::max<std::size_t>(n, 1));
  }
  return chars;
}

// Marks that only steer the algorithm, and the filler that shaping leaves
// where two letters became one ligature: nothing to draw.
bool Invisible(FriBidiChar c) {
  return c == FRIBIDI_CHAR_LRM || c == FRIBIDI_CHAR_RLM || c == kArabicLetterMark || c == FRIBIDI_CHAR_FILL;
}

}  // namespace

std::string VisualOrder(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(text);  // ASCII has no right-to-left letter
  }
  const std::vector<FriBidiChar> logical = Decode(text);
  std::vector<FriBidiChar> chars = logical;
  const auto n = static_cast<FriBidiStrIndex>(chars.size());
  std::vector<FriBidiCharType> types(chars.size());
  fribidi_get_bidi_types(chars.data(), n, types.data());
  // An override would let a name's letters read as another name ("\u202E"
  // turns "gpj.exe" into "exe.jpg"): the characters that open or close an
  // embedding, override or isolate are shown, and act as any other symbol.
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (FRIBIDI_IS_EXPLICIT(types[i]) || FRIBIDI_IS_ISOLATE(types[i])) {
      chars[i] = kReplacement;
      types[i] = fribidi_get_bidi_type(kReplacement);
    }
  }
  std::vector<FriBidiBracketType> brackets(chars.size());
  fribidi_get_bracket_types(chars.data(), n, types.data(), brackets.data());
  std::vector<FriBidiLevel> levels(chars.size());
  FriBidiParType direction = FRIBIDI_PAR_LTR;
  if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &direction, levels.data()) == 0) {
    return std::string(text);
  }
  std::vector<FriBidiArabicProp> joining(chars.size());
  fribidi_get_joining_types(chars.data(), n, joining.data());
  fribidi_join_arabic(types.data(), n, levels.data(), joining.data());
  fribidi_shape(kFlags, levels.data(), n, joining.data(), chars.data());
  if (fribidi_reorder_line(kFlags, types.data(), n, 0, direction, levels.data(), chars.data(), nullptr) == 0) {
    return std::string(text);
  }
  std::erase_if(chars, Invisible);
  if (chars == logical) return std::string(text);
  std::string visual;
  visual.reserve(text.size() + 8);
  for (FriBidiChar c : chars) visual += mkav::EncodeUtf8(c);
  return visual;
}

}  // namespace ui
