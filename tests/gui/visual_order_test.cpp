#include "gui/visual_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/fsutil.h"
#include "gui/imgui_shims.h"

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

// Every form FriBidi joins the Arabic alphabet (and the letters Persian
// adds) into, lam-alef ligatures too, is in each DejaVu face the program
// draws names with, so no joined letter falls back to another font or to
// U+FFFD.
TEST(VisualOrder, TheFontsHaveEveryJoinedForm) {
  std::u32string letters;
  for (char32_t c = 0x0621; c <= 0x064A; ++c) {
    if (c < 0x063B || c > 0x0640) letters += c;  // not the tatweel and the unassigned
  }
  letters += U"\u067E\u0686\u0698\u06A9\u06AF\u06CC";
  std::string text;
  for (char32_t c : letters) {
    for (const char32_t& part : {c, c, c, char32_t(' '), c, char32_t(' ')}) text += mkav::EncodeUtf8(part);
  }
  for (const char* alef : {"\u0622", "\u0623", "\u0625", "\u0627"}) {
    text += std::string("\u0644") + alef + " \u0628\u0644" + alef + " ";  // lam-alef alone and joined
  }
  std::vector<ImWchar> forms;
  const std::string shown = ui::VisualOrder(text);
  for (std::string_view rest = shown; !rest.empty();) {
    char32_t c = 0;
    rest.remove_prefix(std::max<std::size_t>(mkav::DecodeUtf8(rest, c), 1));
    if (c >= 0xFB50 && std::find(forms.begin(), forms.end(), ImWchar(c)) == forms.end()) forms.push_back(ImWchar(c));
  }
  EXPECT_GE(forms.size(), 120u);  // up to four forms of each letter
  for (const char* face : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf"}) {
    std::ifstream in(std::string("/usr/share/fonts/truetype/dejavu/") + face, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<ImWchar> has;
    EXPECT_EQ(ui::FaceCovering(bytes.data(), int(bytes.size()), forms, &has), 0) << face;
    EXPECT_EQ(has.size(), forms.size()) << face;
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
