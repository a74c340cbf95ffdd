// The fonts of the Windows program, in the order it tries them: Verdana (and
// its bold face for headings), else Segoe UI, else DejaVu Sans from the
// program's own resources, else the library's own font; Segoe UI Bold (else,
// beside DejaVu Sans, DejaVu Sans Bold from the resources), Segoe UI
// Semibold and Consolas for the other roles. The library's own font has no dash, no ellipsis and no
// letter beyond ASCII, and is wider than the layout allows for, so it only
// stands in when the resources cannot be read.
//
// Characters those fonts lack come first from the embedded DejaVu Sans
// (Greek, Cyrillic, Hebrew, Arabic with the joined forms its letters are
// drawn in, combining accents, U+FFFD), then from the fonts the system has
// for them, found through GDI, which also names the fonts a Windows system
// keeps elsewhere than its Fonts folder.
#include <windows.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/imgui_shims.h"

namespace ui {
namespace {

// The ids of kav.rc.
constexpr int kDejaVuSans = 101;
constexpr int kDejaVuSansBold = 102;
// A font larger than this is not read (the largest CJK collections are
// about a third of it).
constexpr DWORD kMaxFontFile = 64 << 20;
// GetFontData's name of a whole font collection.
constexpr DWORD kCollection = 0x66637474;  // "ttcf"

// The system's families tried first, in this order, for the scripts they
// are made for (CJK, Korean, the Indic scripts, symbols); any other family
// the system has comes after them.
constexpr const wchar_t* kPreferred[] = {
    L"Segoe UI", L"Microsoft YaHei", L"Yu Gothic", L"Meiryo", L"MS Gothic", L"Microsoft JhengHei",
    L"SimSun", L"Malgun Gothic", L"Gulim", L"Nirmala UI", L"Mangal", L"Leelawadee UI", L"Ebrima",
    L"Segoe UI Symbol", L"Arial Unicode MS"};

// The fonts read from the system so far, by family; kept for the rest of
// the run, as the atlas bakes from their bytes again whenever new
// characters appear.
std::map<std::wstring, std::unique_ptr<std::vector<char>>> g_files;

// The bytes of resource `id` of the program; false when it has none.
bool Resource(int id, const void** bytes, int* size) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), RT_RCDATA);
  HGLOBAL loaded = found != nullptr ? LoadResource(nullptr, found) : nullptr;
  *bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  *size = *bytes != nullptr ? int(SizeofResource(nullptr, found)) : 0;
  return *bytes != nullptr;
}

// The font file embedded as resource `id` of the program, baked for `role`;
// null when the program has no such resource.
ImFont* BakeResource(ImFontAtlas* atlas, int id, FontRole role) {
  const void* bytes = nullptr;
  int size = 0;
  return Resource(id, &bytes, &size) ? BakeFamily(atlas, bytes, size, role) : nullptr;
}

int CALLBACK AddFamily(const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM names) {
  // Names beginning with '@' are the same families turned for vertical
  // writing.
  if (font->lfFaceName[0] != L'@') reinterpret_cast<std::vector<std::wstring>*>(names)->push_back(font->lfFaceName);
  return 1;
}

// The system's font families, the preferred ones first.
std::vector<std::wstring> Families(HDC dc) {
  std::vector<std::wstring> names(std::begin(kPreferred), std::end(kPreferred));
  LOGFONTW all{};
  all.lfCharSet = DEFAULT_CHARSET;
  EnumFontFamiliesExW(dc, &all, AddFamily, reinterpret_cast<LPARAM>(&names), 0);
  return names;
}

// The whole file of family `name`, selected into `dc` (the collection it is
// part of, if any); null when it cannot be read.
const std::vector<char>* ReadSelected(HDC dc, const std::wstring& name) {
  auto found = g_files.find(name);
  if (found != g_files.end()) return found->second.get();
  DWORD table = kCollection;
  DWORD size = GetFontData(dc, table, 0, nullptr, 0);
  if (size == GDI_ERROR) size = GetFontData(dc, table = 0, 0, nullptr, 0);
  if (size == GDI_ERROR || size == 0 || size > kMaxFontFile) return nullptr;
  auto bytes = std::make_unique<std::vector<char>>(size);
  if (GetFontData(dc, table, 0, bytes->data(), size) != size) return nullptr;
  return (g_files[name] = std::move(bytes)).get();
}

// The characters of `chars` that the font selected into `dc` has.
std::vector<ImWchar> Covered(HDC dc, const std::vector<ImWchar>& chars) {
  const std::wstring text(chars.begin(), chars.end());
  std::vector<WORD> glyphs(text.size());
  std::vector<ImWchar> covered;
  if (GetGlyphIndicesW(dc, text.c_str(), int(text.size()), glyphs.data(), GGI_MARK_NONEXISTING_GLYPHS) == GDI_ERROR) {
    return covered;
  }
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    if (glyphs[i] != 0xFFFF) covered.push_back(chars[i]);
  }
  return covered;
}

// Takes out of `left` the characters in `taken`.
void Remove(std::vector<ImWchar>& left, const std::vector<ImWchar>& taken) {
  std::erase_if(left, [&](ImWchar c) { return std::find(taken.begin(), taken.end(), c) != taken.end(); });
}

}  // namespace

void LoadFonts(ImFontAtlas* atlas) {
  const std::string folder = "C:\\Windows\\Fonts\\";
  ClearFamilies();
  ImFont* heading = nullptr;
  ImFont* regular = BakeFamily(atlas, folder + "verdana.ttf", FontRole::kRegular);
  if (regular != nullptr) {
    heading = BakeFamily(atlas, folder + "verdanab.ttf", FontRole::kBold);
  } else {
    regular = BakeFamily(atlas, folder + "segoeui.ttf", FontRole::kRegular);
  }
  // DejaVu's bold face only beside its regular one, never beside Verdana
  // or Segoe UI.
  bool dejavu = false;
  if (regular == nullptr) dejavu = (regular = BakeResource(atlas, kDejaVuSans, FontRole::kRegular)) != nullptr;
  if (regular == nullptr) regular = DefaultFamily(atlas);
  ImFont* bold = BakeFamily(atlas, folder + "segoeuib.ttf", FontRole::kBold);
  if (bold == nullptr && dejavu) bold = BakeResource(atlas, kDejaVuSansBold, FontRole::kBold);
  ImFont* semibold = BakeFamily(atlas, folder + "seguisb.ttf", FontRole::kBold);
  ImFont* mono = BakeFamily(atlas, folder + "consola.ttf", FontRole::kMono);
  g_regular = regular;
  g_bold = bold != nullptr ? bold : regular;
  g_semibold = semibold != nullptr ? semibold : g_bold;
  g_heading = heading != nullptr ? heading : g_bold;
  g_mono = mono != nullptr ? mono : regular;
  ImGui::GetIO().FontDefault = regular;
}

// The embedded DejaVu Sans first; then, for what is still missing, each
// family GDI has glyphs of them in, taken while it has characters that none
// before it had.
std::vector<FontFace> FindFaces(const std::vector<ImWchar>& chars) {
  std::vector<FontFace> faces;
  std::vector<ImWchar> left = chars, taken;
  FontFace dejavu;
  if (Resource(kDejaVuSans, &dejavu.bytes, &dejavu.size) &&
      (dejavu.index = FaceCovering(dejavu.bytes, dejavu.size, left, &taken)) >= 0) {
    faces.push_back(dejavu);
    Remove(left, taken);
  }
  HDC dc = CreateCompatibleDC(nullptr);
  if (dc == nullptr) return faces;
  for (const std::wstring& name : Families(dc)) {
    if (left.empty()) break;
    HFONT font = CreateFontW(-16, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_TT_ONLY_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, name.c_str());
    if (font == nullptr) continue;
    HGDIOBJ old = SelectObject(dc, font);
    // A family the system does not have is quietly replaced by another,
    // which the list names on its own.
    wchar_t selected[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, selected);
    const std::vector<ImWchar> covered = name == selected ? Covered(dc, left) : std::vector<ImWchar>();
    const std::vector<char>* bytes = covered.empty() ? nullptr : ReadSelected(dc, name);
    SelectObject(dc, old);
    DeleteObject(font);
    const int index = bytes == nullptr ? -1 : FaceCovering(bytes->data(), int(bytes->size()), covered, &taken);
    if (index < 0) continue;
    faces.push_back(FontFace{bytes->data(), int(bytes->size()), index});
    Remove(left, taken);
  }
  DeleteDC(dc);
  return faces;
}

}  // namespace ui
