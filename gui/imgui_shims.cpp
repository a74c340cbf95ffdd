#include "gui/imgui_shims.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <utility>

// The library's own copy of stb_truetype, private to this file: it tells
// which faces of a font file hold which characters before a face is handed
// to the atlas, which would stop the program on one it cannot read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <imstb_truetype.h>
#pragma GCC diagnostic pop

namespace ui {

ImFont* g_regular = nullptr;
ImFont* g_semibold = nullptr;
ImFont* g_bold = nullptr;
ImFont* g_heading = nullptr;
ImFont* g_mono = nullptr;

namespace {

constexpr float kDefaultSize = 15;  // the library's default font
constexpr float kMonoSize = 13;

// Every size each family is drawn at by the screens and widgets.
constexpr float kRegularSizes[] = {13, 13.5, 14, 14.5, 15, 15.5, 16, 16.5, 17, 17.5, 18, 19};
constexpr float kBoldSizes[] = {14.5, 15, 15.5, 16, 17, 18, 21, 22, 26, 28, 34};
constexpr float kMonoSizes[] = {13, 14};

// Latin letters and the punctuation the texts use (the ellipsis of elided
// paths among them), and U+FFFD, which stands for a character no font has.
constexpr ImWchar kGlyphs[] = {0x0020, 0x017F, 0x2010, 0x2027, 0x2030, 0x203A, 0xFFFD, 0xFFFD, 0};
// What the fallback faces give every font: U+FFFD, where its own font has
// none.
constexpr ImWchar kPlaceholder[] = {0xFFFD, 0xFFFD, 0};
// The atlas area (pixels) that characters beyond the base set may take:
// several thousand at the sizes names are drawn at, and an atlas that stays
// well inside the largest texture a renderer takes.
constexpr double kExtraArea = 4096.0 * 1024;
// Fallback faces at most; a few scripts need one each.
constexpr std::size_t kMaxFallbacks = 16;

std::vector<std::vector<ImFont*>> g_families;

// The characters beyond the base set noted for one baked font, known by its
// family's place among the families and its size's place in the family:
// the platform bakes them in the same order every time.
struct Noted {
  std::vector<bool> seen;       // every character noted, baked or not
  std::vector<ImWchar> chars;   // those to bake, in the order noted
  std::vector<ImWchar> ranges;  // the font's ranges: the base set, then each character
  std::vector<ImWchar> merged;  // the fallback faces' ranges: U+FFFD, then each character
};
std::map<std::pair<std::size_t, std::size_t>, Noted> g_noted;
double g_extra_area = 0;
bool g_wanted = false;
struct Fallback {
  FontFace face;
  float em_share;
};
std::vector<Fallback> g_fallbacks;
std::vector<bool> g_looked_up(0x10000);  // characters the platform was asked for

bool InBase(unsigned c) {
  for (const ImWchar* r = kGlyphs; r[0] != 0; r += 2) {
    if (c >= r[0] && c <= r[1]) return true;
  }
  return false;
}

// The glyph ranges of the font `member` of family `family`, and those its
// fallback faces are merged with; alive until the next bake.
void RangesOf(std::size_t family, std::size_t member, const ImWchar** own, const ImWchar** merged) {
  *own = kGlyphs;
  *merged = kPlaceholder;
  const auto it = g_noted.find({family, member});
  if (it == g_noted.end() || it->second.chars.empty()) return;
  Noted& noted = it->second;
  noted.ranges.assign(std::begin(kGlyphs), std::end(kGlyphs) - 1);
  noted.merged.assign(std::begin(kPlaceholder), std::end(kPlaceholder) - 1);
  for (ImWchar c : noted.chars) {
    noted.ranges.insert(noted.ranges.end(), {c, c});
    noted.merged.insert(noted.merged.end(), {c, c});
  }
  noted.ranges.push_back(0);
  noted.merged.push_back(0);
  *own = noted.ranges.data();
  *merged = noted.merged.data();
}

// The em of a face as a share of its line height, by which the library
// sizes it; 1 when the face cannot be read.
float EmShare(const void* bytes, int index) {
  const auto* data = static_cast<const unsigned char*>(bytes);
  stbtt_fontinfo info;
  const int offset = stbtt_GetFontOffsetForIndex(data, index);
  if (offset < 0 || !stbtt_InitFont(&info, data, offset)) return 1;
  return stbtt_ScaleForPixelHeight(&info, 1) / stbtt_ScaleForMappingEmToPixels(&info, 1);
}

// Merges every fallback face into the font added last, at the same em: the
// library sizes a font by its line height, which fonts for scripts with
// tall stacks of marks make large, so their letters would come out small
// beside the family's own.
void MergeFallbacks(ImFontAtlas* atlas, const ImWchar* ranges) {
  if (g_fallbacks.empty()) return;
  const ImFontConfig& own = atlas->ConfigData.back();
  const float em = own.SizePixels * EmShare(own.FontData, own.FontNo);
  for (const Fallback& fallback : g_fallbacks) {
    ImFontConfig config;
    config.MergeMode = true;
    config.FontDataOwnedByAtlas = false;  // the platform keeps the bytes
    config.FontNo = fallback.face.index;
    atlas->AddFontFromMemoryTTF(const_cast<void*>(fallback.face.bytes), fallback.face.size, em / fallback.em_share,
                                &config, ranges);
  }
}

// Bakes the font that `add` adds at a pixel size with glyph ranges, at
// every size of `sizes`, each with the fallback faces merged in; the
// family's handle is the font at `base`.
template <std::size_t N, class Add>
ImFont* Bake(ImFontAtlas* atlas, const float (&sizes)[N], float base, const Add& add) {
  const std::size_t index = g_families.size();
  std::vector<ImFont*> family;
  ImFont* handle = nullptr;
  for (float size : sizes) {
    const ImWchar* own = nullptr;
    const ImWchar* merged = nullptr;
    RangesOf(index, family.size(), &own, &merged);
    ImFont* font = add(size, own);
    if (font == nullptr) continue;
    MergeFallbacks(atlas, merged);
    family.push_back(font);
    if (size == base || handle == nullptr) handle = font;
  }
  if (family.empty()) return nullptr;
  g_families.push_back(std::move(family));
  return handle;
}

template <class Add>
ImFont* BakeRole(ImFontAtlas* atlas, FontRole role, const Add& add) {
  switch (role) {
    case FontRole::kRegular: return Bake(atlas, kRegularSizes, kDefaultSize, add);
    case FontRole::kBold: return Bake(atlas, kBoldSizes, kDefaultSize, add);
    case FontRole::kMono: return Bake(atlas, kMonoSizes, kMonoSize, add);
  }
  return nullptr;
}

// The font of `font`'s family baked nearest to `size`, with the places of
// its family and of itself in it; `font` itself (places untouched) when it
// belongs to no family.
ImFont* Locate(ImFont* font, float size, std::size_t* family_at, std::size_t* member_at) {
  for (std::size_t i = 0; i < g_families.size(); ++i) {
    const std::vector<ImFont*>& family = g_families[i];
    if (std::find(family.begin(), family.end(), font) == family.end()) continue;
    std::size_t best = 0;
    for (std::size_t j = 1; j < family.size(); ++j) {
      if (std::fabs(family[j]->FontSize - size) < std::fabs(family[best]->FontSize - size)) best = j;
    }
    *family_at = i;
    *member_at = best;
    return family[best];
  }
  return font;
}

void BakeAll(ImFontAtlas* atlas) {
  atlas->Clear();
  LoadFonts(atlas);
  atlas->Build();
}

}  // namespace

void ClearFamilies() { g_families.clear(); }

ImFont* BakeFamily(ImFontAtlas* atlas, const std::string& path, FontRole role) {
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
  } else {
    return nullptr;
  }
  return BakeRole(atlas, role, [&](float size, const ImWchar* ranges) {
    return atlas->AddFontFromFileTTF(path.c_str(), size, nullptr, ranges);
  });
}

ImFont* BakeFamily(ImFontAtlas* atlas, const void* bytes, int size, FontRole role) {
  if (bytes == nullptr || size <= 0) return nullptr;
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes are the caller's
  return BakeRole(atlas, role, [&](float pixels, const ImWchar* ranges) {
    return atlas->AddFontFromMemoryTTF(const_cast<void*>(bytes), size, pixels, &config, ranges);
  });
}

ImFont* DefaultFamily(ImFontAtlas* atlas) {
  ImFont* font = atlas->AddFontDefault();
  g_families.push_back({font});
  return font;
}

ImFont* Sized(ImFont* font, float size) {
  std::size_t family = 0, member = 0;
  return Locate(font, size, &family, &member);
}

void NoteText(ImFont* font, float size, const char* text, const char* end) {
  if (text == nullptr) return;
  if (end == nullptr) end = text + std::strlen(text);
  const char* p = text;
  while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
  if (p == end) return;  // the base set has every ASCII character
  std::size_t family = g_families.size(), member = 0;
  const ImFont* baked = Locate(font, size, &family, &member);
  if (family == g_families.size()) return;
  Noted& noted = g_noted[{family, member}];
  if (noted.seen.empty()) noted.seen.resize(0x10000);
  // A glyph is baked three times as wide as it is drawn (the library's
  // sharper horizontal placement), with a pixel of padding around.
  const double area = double(3 * baked->FontSize + 2) * double(baked->FontSize + 2);
  while (p < end) {
    unsigned c = 0;
    p += std::max(1, ImTextCharFromUtf8(&c, p, end));
    if (c > 0xFFFF || InBase(c) || noted.seen[c]) continue;
    noted.seen[c] = true;
    if (g_extra_area + area > kExtraArea) continue;
    g_extra_area += area;
    noted.chars.push_back(static_cast<ImWchar>(c));
    g_wanted = true;
  }
}

bool FontsWanted() { return g_wanted; }

void RebuildFonts(ImFontAtlas* atlas) {
  g_wanted = false;
  // Characters that no face of their font has, its own or a fallback, are
  // looked up before the bake, so that one bake serves: baking every family
  // at every size is what costs.
  std::vector<ImWchar> missing;
  for (const auto& [place, noted] : g_noted) {
    if (place.first >= g_families.size() || place.second >= g_families[place.first].size()) continue;
    const ImFont* font = g_families[place.first][place.second];
    std::vector<stbtt_fontinfo> faces;
    for (int i = 0; i < font->ConfigDataCount; ++i) {
      const ImFontConfig& config = font->ConfigData[i];
      const auto* data = static_cast<const unsigned char*>(config.FontData);
      const int offset = stbtt_GetFontOffsetForIndex(data, config.FontNo);
      if (offset >= 0 && stbtt_InitFont(&faces.emplace_back(), data, offset) == 0) faces.pop_back();
    }
    for (ImWchar c : noted.chars) {
      if (g_looked_up[c]) continue;
      const bool has = std::any_of(faces.begin(), faces.end(),
                                   [&](const stbtt_fontinfo& face) { return stbtt_FindGlyphIndex(&face, c) != 0; });
      if (has) continue;
      g_looked_up[c] = true;
      missing.push_back(c);
    }
  }
  if (!missing.empty()) {
    for (const FontFace& face : FindFaces(missing)) AddFallbackFace(face);
  }
  BakeAll(atlas);
}

bool AddFallbackFace(const FontFace& face) {
  for (const Fallback& f : g_fallbacks) {
    if (f.face.bytes == face.bytes && f.face.index == face.index) return false;
  }
  if (g_fallbacks.size() >= kMaxFallbacks || face.bytes == nullptr || face.size < 12 || face.index < 0) return false;
  const auto* data = static_cast<const unsigned char*>(face.bytes);
  const int offset = stbtt_GetFontOffsetForIndex(data, face.index);
  stbtt_fontinfo info;
  if (offset < 0 || offset >= face.size || !stbtt_InitFont(&info, data, offset)) return false;
  g_fallbacks.push_back({face, EmShare(face.bytes, face.index)});
  return true;
}

int FaceCovering(const void* bytes, int size, const std::vector<ImWchar>& chars, std::vector<ImWchar>* has) {
  int best = -1;
  std::vector<ImWchar> most, found;
  const auto* data = static_cast<const unsigned char*>(bytes);
  const int faces = bytes != nullptr && size >= 12 ? stbtt_GetNumberOfFonts(data) : 0;
  for (int i = 0; i < faces && i < 256; ++i) {
    const int offset = stbtt_GetFontOffsetForIndex(data, i);
    stbtt_fontinfo info;
    if (offset < 0 || offset >= size || !stbtt_InitFont(&info, data, offset)) continue;
    found.clear();
    for (ImWchar c : chars) {
      if (stbtt_FindGlyphIndex(&info, c) != 0) found.push_back(c);
    }
    if (found.size() > most.size()) {
      best = i;
      most.swap(found);
    }
  }
  if (has != nullptr) *has = std::move(most);
  return best;
}

void DrawText(ImDrawList* list, ImFont* font, float size, ImVec2 pos, ImU32 col,
              const char* text, const char* end) {
  NoteText(font, size, text, end);
  list->AddText(Sized(font, size), size, pos, col, text, end);
}

ImVec2 MeasureText(ImFont* font, float size, const char* text, const char* end) {
  NoteText(font, size, text, end);
  return Sized(font, size)->CalcTextSizeA(size, FLT_MAX, 0.0f, text, end);
}

void PushFont(ImFont* font, float size) { ImGui::PushFont(Sized(font, size)); }

namespace {

float Cross(ImVec2 o, ImVec2 a, ImVec2 b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// True when `p` lies inside or on the triangle (a, b, c) of orientation
// `sign` (+1 or -1).
bool Inside(ImVec2 p, ImVec2 a, ImVec2 b, ImVec2 c, float sign) {
  return sign * Cross(a, b, p) >= 0 && sign * Cross(b, c, p) >= 0 && sign * Cross(c, a, p) >= 0;
}

bool Same(ImVec2 a, ImVec2 b) { return a.x == b.x && a.y == b.y; }

}  // namespace

// Ear clipping: a corner whose turn follows the polygon's orientation and
// whose triangle holds no other corner is cut off, until three remain.
std::vector<int> Triangulate(const ImVec2* points, int count) {
  std::vector<int> ring;
  for (int i = 0; i < count; ++i) {
    if (ring.empty() || !Same(points[ring.back()], points[i])) ring.push_back(i);
  }
  while (ring.size() > 1 && Same(points[ring.front()], points[ring.back()])) ring.pop_back();
  std::vector<int> triangles;
  if (ring.size() < 3) return triangles;
  double area = 0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const ImVec2 a = points[ring[i]];
    const ImVec2 b = points[ring[(i + 1) % ring.size()]];
    area += double(a.x) * b.y - double(b.x) * a.y;
  }
  const float sign = area >= 0 ? 1.0f : -1.0f;
  while (ring.size() > 3) {
    const std::size_t n = ring.size();
    std::size_t ear = n;
    for (std::size_t i = 0; i < n && ear == n; ++i) {
      const int ia = ring[(i + n - 1) % n], ib = ring[i], ic = ring[(i + 1) % n];
      const ImVec2 a = points[ia], b = points[ib], c = points[ic];
      if (sign * Cross(a, b, c) <= 0) continue;  // reflex or flat corner
      bool empty = true;
      for (std::size_t j = 0; j < n && empty; ++j) {
        const ImVec2 p = points[ring[j]];
        if (Same(p, a) || Same(p, b) || Same(p, c)) continue;
        empty = !Inside(p, a, b, c, sign);
      }
      if (empty) ear = i;
    }
    if (ear == n) {
      // Only flat corners (or rounding noise) left: drop one flat corner,
      // else give up on the rest rather than loop.
      for (std::size_t i = 0; i < n && ear == n; ++i) {
        const ImVec2 a = points[ring[(i + n - 1) % n]], b = points[ring[i]], c = points[ring[(i + 1) % n]];
        if (std::fabs(Cross(a, b, c)) < 1e-3f) ear = i;
      }
      if (ear == n) break;
      ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(ear));
      continue;
    }
    triangles.push_back(ring[(ear + n - 1) % n]);
    triangles.push_back(ring[ear]);
    triangles.push_back(ring[(ear + 1) % n]);
    ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(ear));
  }
  if (ring.size() == 3) triangles.insert(triangles.end(), ring.begin(), ring.end());
  return triangles;
}

void PathFillConcave(ImDrawList* list, ImU32 col) {
  const ImVector<ImVec2>& path = list->_Path;
  const std::vector<int> triangles = Triangulate(path.Data, path.Size);
  if (!triangles.empty() && (col & IM_COL32_A_MASK) != 0) {
    const ImVec2 uv = list->_Data->TexUvWhitePixel;
    list->PrimReserve(static_cast<int>(triangles.size()), path.Size);
    const unsigned base = list->_VtxCurrentIdx;
    for (const ImVec2& p : path) list->PrimWriteVtx(p, uv, col);
    for (int i : triangles) list->PrimWriteIdx(static_cast<ImDrawIdx>(base + i));
  }
  list->PathClear();
}

bool EnterPressed() { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), true); }

// The library shows the caret while its blink timer, reset to -0.3 by every
// edit, is below 0 or within the first 0.8 s of each 1.2 s.
double CaretWait() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  if (g.ActiveId == 0 || g.InputTextState.ID != g.ActiveId || !g.IO.ConfigInputTextCursorBlink) return -1;
  constexpr double kPeriod = 1.2, kShown = 0.8, kPast = 0.01;
  const double t = g.InputTextState.CursorAnim;
  if (t <= 0) return kShown - t + kPast;
  const double m = std::fmod(t, kPeriod);
  return (m <= kShown ? kShown - m : kPeriod - m) + kPast;
}

void CreateContext() {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.IniFilename = nullptr;
}

}  // namespace ui
