#include "gui/visual_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/imgui_shims.h"
#include "tests/gui/headless.h"

namespace KAV_TEST_FILE_SCOPE {
namespace {

struct Case {
  const char* what;
  std::string logical;
  std::string visual;
};

// The visual strings are written as they appear from left to right.
const Case kCases[] = {
    {"Hebrew reads from the right", "שלום.txt", "םולש.txt"},
    // meem initial, reh final, hah initial, beh medial, alef final
    {"Arabic letters join", "مرحبا.txt", "\uFE8E\uFE92\uFEA3\uFEAE\uFEE3.txt"},
    // seen initial, lam-alef as one final ligature, meem alone
    {"lam and alef become one ligature", "سلام", "\uFEE1\uFEFC\uFEB3"},
    {"digits after a Hebrew word stay in their order", "photos/קובץ 12.txt", "photos/12 ץבוק.txt"},
    // Arabic-Indic one, two; feh final, lam medial, meem initial
    {"Arabic with its own digits", "ملف ١٢", "١٢ \uFED2\uFEE0\uFEE3"},
    {"Hebrew folders of a path run as one", "תיקייה/קובץ.txt", "ץבוק/הייקית.txt"},
    {"a Hebrew folder between Latin ones stays in place", "a/שלום/b.txt", "a/םולש/b.txt"},
    {"brackets in a right-to-left run are mirrored", "א(ב).txt", "(ב)א.txt"},
    {"a point stays after its letter", "\u05E9\u05B8\u05DC\u05D5\u05DD", "\u05DD\u05D5\u05DC\u05E9\u05B8"},
    {"direction marks are not drawn", "שלום\u200F.txt", "םולש.txt"},
    {"an override shows and reverses nothing", "שלום\u202Egpj.exe", "םולש\uFFFDgpj.exe"},
    {"an isolate shows and reverses nothing", "\u2067gpj .exe\u2069 א", "\uFFFDgpj .exe\uFFFD א"},
    {"a stray byte before Hebrew", "\xFFשלום", "\uFFFDםולש"},
    {"a cut sequence after Hebrew", "שלום\xD7", "םולש\uFFFD"},
    {"an overlong slash and a surrogate", "\xC0\xAFשלום\xED\xA0\x80",
     "\uFFFD\uFFFDםולש\uFFFD\uFFFD\uFFFD"},
    {"ASCII is unchanged", "notes/read me (2).txt", "notes/read me (2).txt"},
    {"left-to-right scripts are unchanged", "café/Ελληνικά/हिन्दी.txt", "café/Ελληνικά/हिन्दी.txt"},
    {"Latin with a stray byte comes back byte for byte", "caf\xE9.txt", "caf\xE9.txt"},
    {"nothing", "", ""},
};

TEST(VisualOrder, NamesComeOutInTheOrderTheyAreDrawn) {
  for (const Case& c : kCases) EXPECT_EQ(ui::VisualOrder(c.logical), c.visual) << c.what;
}

// The joined forms are drawn from the fonts in every family a name is
// drawn with (DejaVu has them), not as U+FFFD.
TEST(VisualOrder, TheFontsHaveTheJoinedForms) {
  guitest::Headless ui;
  const std::string shown = ui::VisualOrder("مرحبا سلام");
  // The handles, which a bake sets anew.
  const auto families = [] { return std::vector<ImFont*>{ui::g_regular, ui::g_bold, ui::g_mono}; };
  ui.Frame([&] {
    for (ImFont* family : families()) {
      ui::DrawText(ImGui::GetWindowDrawList(), family, 15, ImVec2(10, 10), 0xFFFFFFFF, shown.c_str());
    }
  });
  ui::RebuildFonts(ImGui::GetIO().Fonts);
  for (ImFont* family : families()) {
    const ImFont* font = ui::Sized(family, 15);
    for (ImWchar c : {0xFE8E, 0xFE92, 0xFEA3, 0xFEAE, 0xFEE3, 0xFEE1, 0xFEFC, 0xFEB3}) {
      EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << std::hex << c;
    }
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
