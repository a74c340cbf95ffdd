#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "coders/mathcodec/lines/text_shapes.h"
#include "tests/mathcodec/stream_builder.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace dtx = mc::m2::dtx;
using mc::m2::DTok;
using mc::tv::Part;

// The lexer's tokens of every line without the blank runs, as text
// discovery hands them over.
mcvec<mcvec<DTok>> Guide(const mcvec<std::string_view>& lines) {
  mcvec<mcvec<DTok>> out;
  for (std::string_view l : lines) {
    mcvec<DTok> all;
    dtx::tokens_x(reinterpret_cast<const u8*>(l.data()), l.size(), -1, all);
    mcvec<DTok> kept;
    for (const DTok& t : all) {
      if (t.kind != 3) kept.push_back(t);
    }
    out.push_back(kept);
  }
  return out;
}

// A part as the tests spell it: a literal's text, or "#type/width".
std::string Spell(const Part& p) {
  if (p.lit) return p.text;
  return "#" + std::to_string(p.slot.fmt.type) + "/" + std::to_string(p.slot.fmt.width);
}

TEST(McShape, FitColumnar) {
  const std::string wide_a = std::string(64, 'a') + " 1";
  const std::string wide_b = std::string(64, 'b') + " 2";
  struct Case {
    const char* name;
    mcvec<std::string_view> lines;
    mcvec<std::string> want;
  };
  const Case cases[] = {
      // Right-aligned numbers take the blanks before them; the last guide
      // token's differing texts end the template.
      {"numbers and a last word", {"  12 ab", " 345 cd"}, {"#0/4", " ", "#2/0"}},
      {"equal words and tail", {"id  12 ok.", "id 345 ok."}, {"id", "#0/4", " ok."}},
      // A word before a number runs to the longest word; one before another
      // word runs to that word's start.
      {"word before a number", {"ab  1 x", "xyz 2 x"}, {"#2/3", "#0/2", " x"}},
      {"word before a word", {"ab  q 1", "xyz q 2"}, {"#2/4", "q", "#0/2"}},
      {"differing tails", {"a 1;", "a 2;;"}, {"a", "#0/2", ";", "#2/0"}},
      // Sixty-four bytes is the widest slot a program may hold.
      {"widest slot", {wide_a, wide_b}, {"#2/64", "#0/2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const mcvec<Part> t = dtx::fit_columnar(c.lines, Guide(c.lines));
    mcvec<std::string> got;
    for (const Part& p : t) got.push_back(Spell(p));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(dtx::template_parses(t, c.lines, c.lines.size()), c.lines.size());
  }
}

TEST(McShape, FitColumnarRefusesUnstorableWidths) {
  // A 70-byte column of varying text would need a slot wider than a
  // program may carry: no template, so the group falls back.
  const std::string a = std::string(70, 'a') + " 1";
  const std::string b = std::string(70, 'b') + " 2";
  const mcvec<std::string_view> wide = {a, b};
  EXPECT_TRUE(dtx::fit_columnar(wide, Guide(wide)).empty());
  const std::string a65 = std::string(65, 'a') + " 1";
  const std::string b65 = std::string(65, 'b') + " 2";
  const mcvec<std::string_view> just_over = {a65, b65};
  EXPECT_TRUE(dtx::fit_columnar(just_over, Guide(just_over)).empty());
  // A word column that runs past the start of the next number: the lines
  // keep no byte positions.
  const mcvec<std::string_view> shifted = {"a 1 x", "abcdef 2 x"};
  EXPECT_TRUE(dtx::fit_columnar(shifted, Guide(shifted)).empty());
}

TEST(McShape, FitColumnarBadInput) {
  EXPECT_EQ(Message([] { dtx::fit_columnar({}, {}); }), "index out of range");
  // The second line has no second token for the guide's word.
  const mcvec<std::string_view> short_toks = {"ab cd", "ab"};
  EXPECT_EQ(Message([&] { dtx::fit_columnar(short_toks, Guide(short_toks)); }), "index out of range");
  // The second line ends before the number column starts.
  const mcvec<std::string_view> short_line = {"ab   12", "a"};
  EXPECT_THROW(dtx::fit_columnar(short_line, Guide(short_line)), std::out_of_range);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
