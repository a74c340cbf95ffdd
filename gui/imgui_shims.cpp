#include "gui/imgui_shims.h"

#include <imgui_internal.h>

#include <cmath>
#include <cstdio>
#include <string>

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
// paths among them).
constexpr ImWchar kGlyphs[] = {0x0020, 0x017F, 0x2010, 0x2027, 0x2030, 0x203A, 0};

std::vector<std::vector<ImFont*>> g_families;

// Bakes the font that `add` adds at a pixel size, at every size of
// `sizes`; the family's handle is the font at `base`.
template <std::size_t N, class Add>
ImFont* Bake(const float (&sizes)[N], float base, const Add& add) {
  std::vector<ImFont*> family;
  ImFont* handle = nullptr;
  for (float size : sizes) {
    ImFont* font = add(size);
    if (font == nullptr) continue;
    family.push_back(font);
    if (size == base || handle == nullptr) handle = font;
  }
  if (family.empty()) return nullptr;
  g_families.push_back(std::move(family));
  return handle;
}

template <class Add>
ImFont* BakeRole(FontRole role, const Add& add) {
  switch (role) {
    case FontRole::kRegular: return Bake(kRegularSizes, kDefaultSize, add);
    case FontRole::kBold: return Bake(kBoldSizes, kDefaultSize, add);
    case FontRole::kMono: return Bake(kMonoSizes, kMonoSize, add);
  }
  return nullptr;
}

}  // namespace

void ClearFamilies() { g_families.clear(); }

ImFont* BakeFamily(ImFontAtlas* atlas, const std::string& path, FontRole role) {
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
  } else {
    return nullptr;
  }
  return BakeRole(role, [&](float size) { return atlas->AddFontFromFileTTF(path.c_str(), size, nullptr, kGlyphs); });
}

ImFont* BakeFamily(ImFontAtlas* atlas, const void* bytes, int size, FontRole role) {
  if (bytes == nullptr || size <= 0) return nullptr;
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes are the caller's
  return BakeRole(role, [&](float pixels) {
    return atlas->AddFontFromMemoryTTF(const_cast<void*>(bytes), size, pixels, &config, kGlyphs);
  });
}

ImFont* DefaultFamily(ImFontAtlas* atlas) {
  ImFont* font = atlas->AddFontDefault();
  g_families.push_back({font});
  return font;
}

ImFont* Sized(ImFont* font, float size) {
  for (const std::vector<ImFont*>& family : g_families) {
    bool member = false;
    for (ImFont* f : family) member |= f == font;
    if (!member) continue;
    ImFont* best = family.front();
    for (ImFont* f : family) {
      if (std::fabs(f->FontSize - size) < std::fabs(best->FontSize - size)) best = f;
    }
    return best;
  }
  return font;
}

void DrawText(ImDrawList* list, ImFont* font, float size, ImVec2 pos, ImU32 col,
              const char* text, const char* end) {
  list->AddText(Sized(font, size), size, pos, col, text, end);
}

ImVec2 MeasureText(ImFont* font, float size, const char* text, const char* end) {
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

void CreateContext() {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.IniFilename = nullptr;
}

}  // namespace ui
