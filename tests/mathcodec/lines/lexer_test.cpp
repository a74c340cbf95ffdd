/*
 * Checks how a line of text is cut into tokens and reduced to a shape. Lex runs the tokenizer and
 * spells its tokens as text, so one table can pin the splits with and without a field delimiter.
 * Later tests turn the same tokens into keys with dkey, call the number and date recognisers
 * directly, and run lex_line, which puts a marker byte in place of the values in markup and JSON
 * lines.
 */
#include <gtest/gtest.h>

#include <string>

#include "coders/mathcodec/lines/lexer.h"
#include "tests/mathcodec/text_bytes.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mctest::U;

// Tokens as "kind:text" joined by '|'; an empty number token shows as "1:".
std::string Lex(const std::string& line, int delim) {
  mcvec<m2::DTok> toks;
  m2::dtx::tokens_x(U(line), line.size(), delim, toks);
  std::string out;
  u32 covered = 0;
  for (const m2::DTok& t : toks) {
    if (!out.empty()) out += '|';
    // An empty token has begin equal to end, so it shows no text after the colon and leaves
    // covered unmoved for the next token.
    out += std::to_string(t.kind) + ":" + line.substr(t.begin, t.end - t.begin);
    EXPECT_EQ(t.begin, covered) << line;  // every byte once, in order
    covered = t.end;
  }
  // Catches tokens that stop short of the line's end, which the check inside the loop cannot see.
  EXPECT_EQ(covered, line.size()) << line;
  return out;
}

// Kind 1 is a number or date, 2 a word, 3 a run of blanks and 4 one other byte, tab included. With
// -1 there is no delimiter and "2024-01-31 12:00" breaks at the blank; with ',' it stays whole,
// but "12:00:5" has a single digit of seconds, so the date and each part of the time come out
// apart. A field that holds nothing but a final '\r' counts as empty, and its number token goes
// before that byte.
TEST(McLex, TokensTable) {
  struct Case {
    std::string line;
    int delim;
    std::string toks;
  } cases[] = {
      {"id=12, x", -1, "2:id|4:=|1:12|4:,|3: |2:x"},
      {"2024-01-31T12:00:00Z", -1, "1:2024-01-31T12:00:00Z"},
      {"2024-01-31T12:00:00Z", ',', "1:2024-01-31T12:00:00Z"},
      {"2024-01-31 12:00", ',', "1:2024-01-31 12:00"},
      {"2024-01-31 12:00", -1, "1:2024-01-31|3: |1:12|4::|1:00"},
      {"2024-01-31 12:00:59", ',', "1:2024-01-31 12:00:59"},
      {"2024-01-31 12:00:5", ',', "1:2024-01-31|3: |1:12|4::|1:00|4::|1:5"},
      {"2024-01-31 12:00:591", ',', "1:2024-01-31|3: |1:12|4::|1:00|4::|1:591"},
      {"2024-01-31 12:001", ',', "1:2024-01-31|3: |1:12|4::|1:001"},
      {"01/02/2024", ',', "1:01/02/2024"},
      {"01/02/2024", -1, "1:01|4:/|1:02|4:/|1:2024"},
      {"1/02/2024", ',', "1:1|4:/|1:02|4:/|1:2024"},
      {"01/02/20245", ',', "1:01|4:/|1:02|4:/|1:20245"},
      {"x01/02/2024", ',', "2:x01|4:/|1:02|4:/|1:2024"},
      {"abc123", -1, "2:abc123"},
      {"123abc", -1, "1:123|2:abc"},
      {"1.2.3", -1, "1:1.2|1:.3"},
      {"12.", -1, "1:12|4:."},
      {"+", -1, "4:+"},
      {"-x", -1, "4:-|2:x"},
      {"-.5 +7", -1, "1:-.5|3: |1:+7"},
      {"a\tb\xC3", -1, "2:a|4:\t|2:b|4:\xC3"},
      {"a  b", -1, "2:a|3:  |2:b"},
      {"_a_1", -1, "2:_a_1"},
      {"", -1, ""},
      // The delimiter pass puts an empty number into every empty field.
      {",a", ',', "1:|4:,|2:a"},
      {"a,,b", ',', "2:a|4:,|1:|4:,|2:b"},
      {"a,", ',', "2:a|4:,|1:"},
      {"a,\r", ',', "2:a|4:,|1:|4:\r"},
      {",\r", ',', "1:|4:,|1:|4:\r"},
      {"a, ,b", ',', "2:a|4:,|3: |1:|4:,|2:b"},
      {"a;b", ',', "2:a|4:;|2:b"},
      {"a\r", ',', "2:a|4:\r"},
  };
  for (const Case& c : cases) EXPECT_EQ(Lex(c.line, c.delim), c.toks) << c.line;
}

TEST(McLex, EmptyTokensSitAtTheirField) {
  mcvec<m2::DTok> toks;
  const std::string line = "a,";
  m2::dtx::tokens_x(U(line), line.size(), ',', toks);
  ASSERT_EQ(toks.size(), 3u);
  // A DTok is kind, begin, end: the empty field starts and ends at 2, just past the comma, which
  // here is also the end of the line.
  EXPECT_EQ(toks[2], (m2::DTok{1, 2, 2}));
  const std::string mid = "a,,b";
  m2::dtx::tokens_x(U(mid), mid.size(), ',', toks);
  EXPECT_EQ(toks[2], (m2::DTok{1, 2, 2}));
}

// Each token gives its kind as one byte, and kind 4 adds the byte itself, so separators are part
// of the shape while words and numbers are not. "a,,b" becomes 2, 4 ',', 1, 4 ',', 2: seven bytes.
TEST(McLex, ShapeKeys) {
  const auto key_of = [](const std::string& line, int delim) {
    mcvec<m2::DTok> toks;
    m2::dtx::tokens_x(U(line), line.size(), delim, toks);
    std::string key;
    m2::dkey(line, toks, key);
    return key;
  };
  EXPECT_EQ(key_of("id=12, x", -1), std::string("\x02\x04\x3D\x01\x04\x2C\x03\x02", 8));
  EXPECT_EQ(key_of("", -1), "");
  EXPECT_EQ(key_of("a,,b", ','), std::string("\x02\x04,\x01\x04,\x02", 7));
  // Consecutive blank tokens give one code.
  mcvec<m2::DTok> toks = {{3, 0, 1}, {3, 1, 2}, {2, 2, 3}};
  std::string key;
  // The tokenizer makes one token of a whole blank run, so two neighbouring kind 3 tokens have to
  // be built by hand.
  m2::dkey("  a", toks, key);
  EXPECT_EQ(key, std::string("\x03\x02", 2));
}

TEST(McLex, NumberRecognisers) {
  // The result is the offset just past the number, or pos itself when no number starts there, as
  // "." and "-" show.
  const auto num_end = [](const std::string& s, u64 pos, u64 end) { return m2::tok_num(U(s), pos, end); };
  EXPECT_EQ(num_end("2024-01-31T12:00:00Z", 0, 20), 20u);
  EXPECT_EQ(num_end("2024-01-31T12:00:00Z", 0, 19), 10u);  // the bound cuts the time off
  EXPECT_EQ(num_end("12.5", 0, 3), 2u);                    // '.' with no digit inside the bound
  EXPECT_EQ(num_end("x-5", 1, 3), 3u);
  EXPECT_EQ(num_end(".", 0, 1), 0u);
  EXPECT_EQ(num_end("-", 0, 1), 0u);
  EXPECT_EQ(num_end("5", 1, 1), 1u);

  // February 30 passes, so a true result does not mean that the day exists in that month.
  EXPECT_TRUE(m2::is_date_iso("2024-02-30"));
  EXPECT_FALSE(m2::is_date_iso("2024-02-3"));
  EXPECT_FALSE(m2::is_date_iso("2024/02/30"));
  EXPECT_TRUE(m2::is_dt_spm("2024-02-03 10:59"));
  EXPECT_FALSE(m2::is_dt_spm("2024-02-03T10:59"));
  EXPECT_FALSE(m2::is_dt_spm("2024-02-03 10:59:00"));

  struct Dec {
    const char* s;
    bool ok;
    u64 frac;
  } decs[] = {{"007.50", true, 2}, {"-3", true, 0}, {"0", true, 0},  {"+1", false, 99},
              {"1.", false, 0},    {"1.5x", false, 1}, {"", false, 99}, {"-", false, 99},
              {".5", false, 99}};
  // The 99 shows whether m_dec wrote frac. It stays when no digit comes first, but "1.5x" fails
  // with frac already 1, so frac counts only after a true result.
  for (const Dec& d : decs) {
    u64 frac = 99;
    EXPECT_EQ(m2::m_dec(d.s, frac), d.ok) << d.s;
    EXPECT_EQ(frac, d.frac) << d.s;
  }

  // Stricter than m_dec: "007" is refused here for its leading zeros, while "-0" and trailing
  // zeros as in "10.00" pass.
  for (const char* yes : {"0", "-0", "10.00", "0.50", "123", "-7.25"}) EXPECT_TRUE(m2::dtx::canon_num(yes)) << yes;
  for (const char* no : {"", "-", "01", "1.", ".5", "1e5", "007", "+1", "-01", "0.", "1.2.3"}) {
    EXPECT_FALSE(m2::dtx::canon_num(no)) << no;
  }
}

// The marker is \x03. Text between tags is replaced unless it is all blanks; in JSON the values
// are replaced, strings inside their quotes, and a key stays even with a blank before its colon. A
// refused line comes back unchanged as its own skeleton.
TEST(McLex, SkeletonsTable) {
  struct Case {
    std::string line;
    bool ok;
    std::string skel;
    std::string spans;  // the spanned texts joined by '|'
  } cases[] = {
      {"  <a href=x>Hello</a>", true, "  <a href=x>\x03</a>", "Hello"},
      {"<a>text", true, "<a>\x03", "text"},
      {"<!-- open", false, "<!-- open", ""},
      {"<!-- a -> b --> <b></b>", true, "<!-- a -> b --> <b></b>", ""},
      {"<!--->x", true, "<!--->\x03", "x"},
      {"<![CDATA[x>y]]> z", true, "<![CDATA[x>y]]>\x03", " z"},
      {"<a> \t </a>", true, "<a> \t </a>", ""},
      {"<a", false, "<a", ""},
      {"{\"k\": \"v\", \"n\": 12}", true, "{\"k\": \"\x03\", \"n\": \x03}", "v|12"},
      {" [1,true , \"a\\\"b\"]", true, " [\x03,\x03 , \"\x03\"]", "1|true|a\\\"b"},
      {"{\"k\": \"open", true, "{\"k\": \"open", ""},
      {"{\"k\" : 1}", true, "{\"k\" : \x03}", "1"},
      {"plain text", false, "plain text", ""},
      {"   ", false, "   ", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    // Both outputs start with leftovers, so a call that adds to them or leaves them alone, even
    // when it returns false, does not match the table.
    std::string skel = "stale";
    mcvec<m2::dtx::MSpan> spans = {{7, 9}};
    EXPECT_EQ(m2::dtx::lex_line(U(c.line), c.line.size(), skel, &spans), c.ok) << c.line;
    EXPECT_EQ(skel, c.skel) << c.line;
    std::string texts;
    for (const auto& s : spans) {
      if (!texts.empty()) texts += '|';
      texts += c.line.substr(s.begin, s.end - s.begin);
    }
    EXPECT_EQ(texts, c.spans) << c.line;
    // The span list is optional, and leaving it out must not change the verdict.
    EXPECT_EQ(m2::dtx::lex_line(U(c.line), c.line.size(), skel, nullptr), c.ok) << c.line;
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
