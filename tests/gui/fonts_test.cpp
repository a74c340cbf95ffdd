#include <gtest/gtest.h>

#include <string>

#include "gui/imgui_shims.h"
#include "tests/gui/headless.h"

namespace KAV_TEST_FILE_SCOPE {
namespace {

std::string Utf8(unsigned c) {
  std::string s;
  if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
  } else {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
  }
  s += char(0x80 | (c & 0x3F));
  return s;
}

// Text in scripts the Latin set lacks, drawn once, is baked before the next
// frame: from the family's own font (Greek, Cyrillic, the combining acute)
// or from a system font (CJK, Hangul, Devanagari); a character no font has
// is drawn as U+FFFD, never as "?". What was baked is not asked for again.
TEST(Fonts, CharactersDrawnAreBakedFromTheFamilyOrASystemFont) {
  if (ui::FindFaces({0x65E5, 0x0939}).size() < 2) {
    GTEST_SKIP() << "no CJK or Devanagari font (scripts/deps installs fonts-wqy-microhei and fonts-lohit-deva)";
  }
  guitest::Headless ui;
  ImGuiIO& io = ImGui::GetIO();
  const unsigned shown[] = {0x65E5, 0x672C, 0xD55C, 0x0939, 0x0395, 0x0440, 0x05E2, 0x0301};
  std::string text = "name ";
  for (unsigned c : shown) text += Utf8(c);
  text += Utf8(0xE000);  // a private-use character no font has
  ui.Frame([&] { ui::DrawText(ImGui::GetWindowDrawList(), ui::g_regular, 15.5f, ImVec2(10, 10), 0xFFFFFFFF, text.c_str()); });
  ASSERT_TRUE(ui::FontsWanted());
  ui::RebuildFonts(io.Fonts);
  EXPECT_FALSE(ui::FontsWanted());
  const ImFont* font = ui::Sized(ui::g_regular, 15.5f);
  for (unsigned c : shown) EXPECT_NE(font->FindGlyphNoFallback(ImWchar(c)), nullptr) << std::hex << c;
  EXPECT_EQ(font->FindGlyphNoFallback(0xE000), nullptr);
  EXPECT_EQ(font->FallbackChar, 0xFFFD);
  // The letters keep the family's proportions: a CJK character is about as
  // wide as the em, not shrunk by its font's taller lines.
  EXPECT_GT(font->FindGlyphNoFallback(0x65E5)->AdvanceX, 0.8f * 15.5f * 0.86f);
  ui.Frame([&] { ui::DrawText(ImGui::GetWindowDrawList(), ui::g_regular, 15.5f, ImVec2(10, 10), 0xFFFFFFFF, text.c_str()); });
  EXPECT_FALSE(ui::FontsWanted());
}

// However many characters a listing shows, the atlas keeps within a
// texture every renderer takes: past a bound they show as U+FFFD.
TEST(Fonts, TheAtlasStaysBoundedWhateverIsDrawn) {
  guitest::Headless ui;
  ImGuiIO& io = ImGui::GetIO();
  std::string text;
  for (unsigned c = 0x4E00; c < 0x4E00 + 20000; ++c) text += Utf8(c);
  ui.Frame([&] {
    ui::DrawText(ImGui::GetWindowDrawList(), ui::g_bold, 34, ImVec2(10, 10), 0xFFFFFFFF, text.c_str());
    ui::MeasureText(ui::g_regular, 19, text.c_str());
  });
  ui::RebuildFonts(io.Fonts);
  EXPECT_LE(io.Fonts->TexWidth, 4096);
  EXPECT_LE(io.Fonts->TexHeight, 4096);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
