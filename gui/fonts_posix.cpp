// The fonts of the Linux program: the DejaVu family Debian installs, and
// for characters it lacks the system's fonts as fontconfig ranks them.
#include <fontconfig/fontconfig.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/imgui_shims.h"

namespace ui {
namespace {

// A font file larger than this is not read (the largest CJK collections
// are about a third of it).
constexpr std::streamoff kMaxFontFile = 64 << 20;

// The font files read so far, by path; kept for the rest of the run, as the
// atlas bakes from their bytes again whenever new characters appear.
std::map<std::string, std::unique_ptr<std::vector<char>>> g_files;

const std::vector<char>* ReadFontFile(const std::string& path) {
  auto found = g_files.find(path);
  if (found != g_files.end()) return found->second.get();
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? std::streamoff(in.tellg()) : -1;
  if (size <= 0 || size > kMaxFontFile) return nullptr;
  auto bytes = std::make_unique<std::vector<char>>(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(bytes->data(), size)) return nullptr;
  return (g_files[path] = std::move(bytes)).get();
}

std::vector<ImWchar> Covered(FcCharSet* set, const std::vector<ImWchar>& chars) {
  std::vector<ImWchar> covered;
  for (ImWchar c : chars) {
    if (FcCharSetHasChar(set, c)) covered.push_back(c);
  }
  return covered;
}

}  // namespace

void LoadFonts(ImFontAtlas* atlas) {
  const std::string folder = "/usr/share/fonts/truetype/dejavu/";
  ClearFamilies();
  ImFont* regular = BakeFamily(atlas, folder + "DejaVuSans.ttf", FontRole::kRegular);
  if (regular == nullptr) regular = DefaultFamily(atlas);
  ImFont* bold = BakeFamily(atlas, folder + "DejaVuSans-Bold.ttf", FontRole::kBold);
  ImFont* mono = BakeFamily(atlas, folder + "DejaVuSansMono.ttf", FontRole::kMono);
  g_regular = regular;
  g_bold = bold != nullptr ? bold : regular;
  g_semibold = g_bold;  // the family has no semibold face
  g_heading = g_bold;
  g_mono = mono != nullptr ? mono : regular;
  ImGui::GetIO().FontDefault = regular;
}

// The fonts fontconfig sorts first for a sans-serif text of `chars`, each
// taken while it has characters that none before it had.
std::vector<FontFace> FindFaces(const std::vector<ImWchar>& chars) {
  std::vector<FontFace> faces;
  if (chars.empty() || FcInit() == FcFalse) return faces;
  FcCharSet* wanted = FcCharSetCreate();
  for (ImWchar c : chars) FcCharSetAddChar(wanted, c);
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultMatch;
  FcFontSet* sorted = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result);
  std::vector<ImWchar> left = chars;
  for (int i = 0; sorted != nullptr && i < sorted->nfont && !left.empty(); ++i) {
    FcPattern* font = sorted->fonts[i];
    FcChar8* file = nullptr;
    FcCharSet* has = nullptr;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch ||
        FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch) {
      continue;
    }
    const std::vector<ImWchar> covered = Covered(has, left);
    if (covered.empty()) continue;
    const std::vector<char>* bytes = ReadFontFile(reinterpret_cast<const char*>(file));
    if (bytes == nullptr) continue;
    // The face is chosen by what it holds: fontconfig's index counts
    // variable instances too, which a plain face number does not.
    const int index = FaceCovering(bytes->data(), int(bytes->size()), covered);
    if (index < 0) continue;
    faces.push_back(FontFace{bytes->data(), int(bytes->size()), index});
    std::erase_if(left, [&](ImWchar c) { return FcCharSetHasChar(has, c); });
  }
  if (sorted != nullptr) FcFontSetDestroy(sorted);
  FcPatternDestroy(pattern);
  FcCharSetDestroy(wanted);
  return faces;
}

}  // namespace ui
