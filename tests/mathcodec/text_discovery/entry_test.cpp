#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/model/frame.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/slots/slot_planning.h"
#include "coders/mathcodec/text_discovery/entry.h"
#include "tests/mathcodec/payload_builder.h"
#include "tests/mathcodec/text_builder.h"
#include "tests/mathcodec/text_bytes.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mc::m2::Prog;
using mc::m2::dtx::Mode;
using mc::m2::dtx::TD;

constexpr Mode kLexer = Mode::kLexer;
constexpr Mode kToken = Mode::kToken;

// Lines of one log shape with varying values: what the token test passes.
std::string LogLines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "2024-03-01T12:" + std::to_string(10 + i % 50) + ":00Z INFO req=" + std::to_string(1000 + i * 7) +
         " took " + std::to_string(i % 97) + "ms user=u" + std::to_string(i % 13) + "\n";
  }
  return s;
}

// Lines of which no two share a shape.
std::string UniqueLines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k <= i; ++k) s += k % 2 == 0 ? "w " : "7 ";
    s += "\n";
  }
  return s;
}

// n lines of exactly `width` bytes each, line feed included.
std::string FixedLines(int n, int width) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    std::string line = "id " + std::to_string(i) + " v ";
    line.resize(static_cast<size_t>(width - 1), 'x');
    s += line + "\n";
  }
  return s;
}

TD Keyed(const std::string& text, bool lexer) {
  TD td;
  td.lines = mc::m2::dtx::cut_lines(U(text), text.size());
  td.lexer_mode = lexer;
  mc::m2::dtx::key_lines(td);
  return td;
}

TEST(McTextDisc, ShapeTable) {
  const u8* t = mc::m2::dtx::shape_table();
  for (int b = 0; b < 256; ++b) {
    int want = b;
    if (b >= '0' && b <= '9') want = '0';
    if ((b >= 'a' && b <= 'z') || b == '_' || (b >= 'A' && b <= 'Z' && b != 'T' && b != 'Z')) want = 'a';
    EXPECT_EQ(t[b], want) << b;
  }
  EXPECT_EQ(mc::m2::dtx::shape_table(), t);  // built once per thread
}

TEST(McTextDisc, CutLines) {
  struct Case {
    std::string text;
    std::vector<u64> starts, ends;
    u64 tail;
  } cases[] = {
      {"a\nbb\n\ncc", {0, 2, 5}, {1, 4, 5}, 6},
      {"x\r\n", {0}, {2}, 3},
      {"no line feed", {}, {}, 0},
      {"", {}, {}, 0},
  };
  for (const Case& c : cases) {
    const mc::m2::dtx::Lines l = mc::m2::dtx::cut_lines(U(c.text), c.text.size());
    EXPECT_EQ(std::vector<u64>(l.starts.begin(), l.starts.end()), c.starts) << c.text;
    EXPECT_EQ(std::vector<u64>(l.ends.begin(), l.ends.end()), c.ends) << c.text;
    EXPECT_EQ(l.tail, c.tail) << c.text;
    EXPECT_EQ(l.count, c.starts.size()) << c.text;
    EXPECT_EQ(l.size, c.text.size());
  }
}

TEST(McTextDisc, DelimiterVote) {
  // `n` lines; the first counts[d] of them hold candidate d (',' ';' TAB '|').
  struct Case {
    int n;
    std::vector<int> counts;
    int delim;
  } cases[] = {
      {100, {0, 90, 0, 0}, ';'},        // exactly 90 %
      {1000, {0, 899, 0, 0}, -1},       // 89.9 %
      {100, {100, 100, 0, 0}, ','},     // a tie keeps the earlier
      {100, {100, 0, 100, 100}, ','},   //
      {100, {95, 0, 0, 100}, '|'},      // more lines displace an earlier one
      {100, {0, 0, 91, 0}, '\t'},       //
      {100, {89, 10, 0, 0}, -1},        //
      {1000, {900, 0, 0, 0}, ','},      //
  };
  const char delims[] = {',', ';', '\t', '|'};
  for (const Case& c : cases) {
    std::string text;
    for (int i = 0; i < c.n; ++i) {
      text += "a b";
      for (int d = 0; d < 4; ++d) {
        if (i < c.counts[d]) text += std::string(1, delims[d]) + "c";
      }
      text += "\n";
    }
    const mc::m2::dtx::Lines lines = mc::m2::dtx::cut_lines(U(text), text.size());
    mcvec<std::string_view> views;
    for (u64 i = 0; i < lines.count; ++i) views.push_back(std::string_view(text).substr(lines.starts[i], lines.ends[i] - lines.starts[i]));
    EXPECT_EQ(mc::m2::dtx::vote_delim(lines), c.delim) << c.n << " " << c.counts[0] << " " << c.counts[1];
    EXPECT_EQ(mc::m2::dtx::vote_delim(views), c.delim) << c.n << " " << c.counts[0] << " " << c.counts[1];
  }
}

TEST(McTextDisc, TokenKeyBytes) {
  struct Case {
    std::string line;
    int delim;
    std::string key;
  } cases[] = {
      // word at 0, '=' at 2, number ending at 5, the blank skipped, word at 6
      {"id=12 x", -1, std::string("\x02\0\0\0\0\x04\x02\0\0\0=\x01\x05\0\0\0\x02\x06\0\0\0", 21)},
      // the empty field's number token ends where it begins
      {"a,,b", ',', std::string("\x02\0\0\0\0\x04\x01\0\0\0,\x01\x02\0\0\0\x04\x02\0\0\0,\x02\x03\0\0\0", 27)},
      // offsets are little-endian over four bytes
      {std::string(300, ' ') + "x", -1, std::string("\x02\x2C\x01\0\0", 5)},
      {"", -1, ""},
  };
  for (const Case& c : cases) {
    mcvec<mc::m2::DTok> toks;
    mc::m2::dtx::tokens_x(U(c.line), c.line.size(), c.delim, toks);
    std::string key = "stale";
    mc::m2::dtx::token_key(c.line, toks, key);
    EXPECT_EQ(key, c.key) << c.line;
  }
}

TEST(McTextDisc, TokenModeKeys) {
  // The last line has no line feed: it is the tail and gets no key.
  const std::string text =
      "ab12\ncd34\nT1\nA1\n2024-01-31T12:00:00Z\n2024-01-31A12:00:00B\nab12 \nab 12\ntail 1";
  const TD td = Keyed(text, false);
  ASSERT_EQ(td.keys.tok_id.size(), 8u);
  ASSERT_EQ(td.keys.shape_id.size(), 8u);
  EXPECT_EQ(td.delim, -1);
  const auto& tok = td.keys.tok_id;
  const auto& shape = td.keys.shape_id;
  // Equal images share both ids.
  EXPECT_EQ(tok[0], tok[1]);
  EXPECT_EQ(shape[0], shape[1]);
  // "T1" and "A1" have different images, but each lexes to one word at 0,
  // so their keys, and with them their ids, are equal.
  EXPECT_EQ(tok[2], tok[3]);
  EXPECT_EQ(tok[0], tok[2]);
  // 'T' and 'Z' keep their own image: one date-time number against a date,
  // words and numbers.
  EXPECT_NE(tok[4], tok[5]);
  EXPECT_NE(shape[4], shape[5]);
  // A trailing blank adds no token; a blank inside moves the number.
  EXPECT_EQ(tok[6], tok[0]);
  EXPECT_NE(tok[7], tok[0]);
  EXPECT_NE(shape[7], shape[0]);
  // Ids number the distinct keys in order of first appearance.
  EXPECT_EQ(tok, (mcvec<int>{0, 0, 0, 0, 1, 2, 0, 3}));
  EXPECT_EQ(td.keys.tok_keys.size(), 4u);
  EXPECT_EQ(td.keys.shape_keys[static_cast<u64>(shape[7])], std::string("\x02\x03\x01", 3));
}

TEST(McTextDisc, TokenModeVotesOverAllLines) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += i < 90 ? "a;" + std::to_string(i) + ";\n" : "a\n";
  const TD td = Keyed(text, false);
  EXPECT_EQ(td.delim, ';');
  // Under the delimiter a field left empty at the end is a number.
  EXPECT_EQ(td.keys.shape_keys[static_cast<u64>(td.keys.shape_id[0])], std::string("\x02\x04;\x01\x04;\x01", 7));
}

TEST(McTextDisc, LexerModeKeys) {
  const std::string text =
      "{\"a\": 1}\n{\"a\": 22}\n<b>x</b>\nplain, words\n<b>yy</b>\nplain, words\n";
  TD td = Keyed(text, false);
  td.lexer_mode = true;
  mc::m2::dtx::key_lines(td);
  EXPECT_EQ(td.delim, -1);
  EXPECT_EQ(td.keys.tok_id, (mcvec<int>{0, 0, 1, 2, 1, 2}));
  EXPECT_EQ(td.keys.shape_id, td.keys.tok_id);
  EXPECT_EQ(td.keys.tok_keys, td.keys.shape_keys);
  EXPECT_EQ(td.keys.tok_keys,
            (mcvec<std::string>{"{\"a\": \x03}", "<b>\x03</b>", "plain, words"}));
}

std::string JsonLines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "{\"id\": " + std::to_string(i * 3) + ", \"name\": \"n" + std::to_string(i) + "\"}\n";
  }
  return s;
}

// Markup lines of one skeleton whose token shapes never recur.
std::string ParagraphLines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "<p>";
    for (int k = 0; k <= i; ++k) s += k % 3 == 0 ? "a, " : "b. ";
    s += "</p>\n";
  }
  return s;
}

TEST(McTextDisc, ModesFromTheSample) {
  struct Case {
    const char* what;
    std::string text;
    mcvec<Mode> modes;
  } cases[] = {
      {"log", LogLines(200), {kToken}},
      {"JSON lines", JsonLines(200), {kLexer, kToken}},
      {"paragraphs", ParagraphLines(200), {kLexer}},
      {"no shape recurs", UniqueLines(100), {}},
      // The sample needs 65 line feeds, so 64 lines are never discovered.
      {"64 lines", LogLines(64), {}},
      {"65 lines", LogLines(65), {kToken}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mc::m2::dtx::choose_modes(U(c.text), c.text.size()), c.modes) << c.what;
  }
}

// A frame builder that answers from a script and records its calls.
struct FakeRun {
  std::vector<int> results;
  std::vector<std::pair<bool, bool>> calls;  // (lexer mode, first try)
  int operator()(TD& td, bool first) {
    EXPECT_EQ(td.n_records, 0u) << "a fresh state for every attempt";
    td.n_records = 99;
    calls.emplace_back(td.lexer_mode, first);
    const size_t at = calls.size() - 1;
    return at < results.size() ? results[at] : 1;
  }
};

TEST(McTextDisc, AttemptsAndRetries) {
  const std::string text = LogLines(100);
  struct Case {
    mcvec<Mode> modes;
    std::vector<int> results;
    std::vector<std::pair<bool, bool>> calls;
    bool accepted;
  } cases[] = {
      {{kLexer, kToken}, {0}, {{true, true}}, true},
      {{kLexer, kToken}, {2, 0}, {{true, true}, {true, false}}, true},
      // A second 2 moves on to the next mode.
      {{kLexer, kToken}, {2, 2, 0}, {{true, true}, {true, false}, {false, true}}, true},
      {{kLexer, kToken}, {1, 2, 2}, {{true, true}, {false, true}, {false, false}}, false},
      // A 2 on the retry itself is no third try.
      {{kToken}, {2, 2}, {{false, true}, {false, false}}, false},
      {{kToken}, {3}, {{false, true}}, false},
      {{}, {}, {}, false},
  };
  for (const Case& c : cases) {
    FakeRun fake{c.results, {}};
    const auto td = mc::m2::dtx::attempt_modes(U(text), text.size(), false, c.modes, std::ref(fake));
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(td != nullptr, c.accepted);
    if (td) {
      EXPECT_EQ(td->lexer_mode, fake.calls.back().first);
    }
  }
}

TEST(McTextDisc, AttemptStateAsTheBuilderGetsIt) {
  struct Case {
    int lines;
    bool lexer;
    u64 min_support;
  } cases[] = {
      {100, false, 2}, {1000, false, 2}, {1001, false, 3}, {5000, false, 10}, {8000, false, 16},
      {9000, false, 16}, {5000, true, 2},
  };
  for (const Case& c : cases) {
    const std::string text = LogLines(c.lines) + "tail";
    bool called = false;
    auto check = [&](TD& td, bool first) {
      called = true;
      EXPECT_TRUE(first);
      EXPECT_EQ(td.data, U(text));
      EXPECT_EQ(td.size, text.size());
      EXPECT_TRUE(td.debug);
      EXPECT_EQ(td.n_lines, static_cast<u64>(c.lines));
      EXPECT_EQ(td.lines.count, static_cast<u64>(c.lines));
      EXPECT_EQ(td.lines.tail, text.size() - 4);
      EXPECT_EQ(td.keys.tok_id.size(), static_cast<u64>(c.lines));
      EXPECT_EQ(td.min_support, c.min_support) << c.lines;
      EXPECT_EQ(td.lexer_mode, c.lexer);
      EXPECT_EQ(td.delim, -1);
      EXPECT_FALSE(td.sand);
      return 1;
    };
    mc::m2::dtx::attempt_modes(U(text), text.size(), true, {c.lexer ? kLexer : kToken}, check);
    EXPECT_TRUE(called) << c.lines;
  }
}

TEST(McTextDisc, FewerThan64LinesAreNoText) {
  for (int n : {63, 64}) {
    const std::string text = LogLines(n);
    FakeRun fake{{1}, {}};
    mc::m2::dtx::attempt_modes(U(text), text.size(), false, {kToken}, std::ref(fake));
    EXPECT_EQ(fake.calls.size(), n == 64 ? 1u : 0u) << n;
  }
}

TEST(McTextDisc, SegmentSizeThreshold) {
  // 65 lines of 63 bytes are 4095 bytes; one more byte makes a tail.
  for (const std::string& text : {FixedLines(65, 63), FixedLines(65, 63) + "x"}) {
    FakeRun fake{{1}, {}};
    Prog prog;
    EXPECT_FALSE(mc::m2::dtx::discover_text_with(U(text), text.size(), prog, false, std::ref(fake)));
    EXPECT_EQ(fake.calls.size(), text.size() == 4095 ? 0u : 1u) << text.size();
  }
  // 64 lines of any size are never examined by the builder.
  const std::string big = FixedLines(64, 200);
  FakeRun fake{{0}, {}};
  Prog prog;
  EXPECT_FALSE(mc::m2::dtx::discover_text_with(U(big), big.size(), prog, false, std::ref(fake)));
  EXPECT_TRUE(fake.calls.empty());
}

// A builder that accepts with a frame of the catch-all class only and
// leaves the hints such a frame needs.
int AcceptAllMisc(TD& td, bool) {
  td.sand = std::make_unique<mc::m2::dtx::Sand>();
  mc::tv::Frame& f = td.sand->frame;
  f.classes = {Misc()};
  f.ncls = 1;
  f.order = {0};
  mc::tv::Hints& h = mc::mc_tls_obj(mc::m2::g_text_hints_p);
  h.line_cls.assign(td.n_lines, 0);
  h.const_counts = {{}};
  h.latents = {{}};
  return 0;
}

bool RoundTrips(const Prog& prog, const std::string& text) {
  const std::vector<u8> data(text.begin(), text.end());
  const std::vector<u8> payload = EncodeRegions(prog, data);
  std::string out(text.size(), '\0');
  return mkav::mathcodec::Decode(payload.data(), payload.size(), reinterpret_cast<u8*>(out.data()), out.size()) &&
         out == text;
}

std::string PrettyJson(int n) {
  std::string s = "[\n";
  for (int i = 0; i < n; ++i) {
    s += "  {\n    \"id\": " + std::to_string(i) + ",\n    \"name\": \"entry " + std::to_string(i * 7) +
         "\",\n    \"size\": " + std::to_string(i * 13 % 101) + "\n  }" + (i + 1 < n ? ",\n" : "\n");
  }
  return s + "]\n";
}

TEST(McTextDisc, AcceptedRegions) {
  struct Case {
    const char* what;
    std::string text;
    int kind;
  } cases[] = {
      {"log", LogLines(300) + "partial", 8},
      {"pretty JSON", PrettyJson(150), 10},
  };
  for (const Case& c : cases) {
    mc::ResetState();
    Prog prog = {RawRegion(3), RawRegion(4)};
    ASSERT_TRUE(mc::m2::dtx::discover_text_with(U(c.text), c.text.size(), prog, false, AcceptAllMisc)) << c.what;
    ASSERT_EQ(prog.size(), 1u);
    const mc::m2::Region& r = prog[0];
    EXPECT_EQ(r.len, c.text.size());
    EXPECT_EQ(r.kind, c.kind) << c.what;
    mc::tv::Frame f;
    f.classes = {Misc()};
    f.ncls = 1;
    f.order = {0};
    const mcvec<u8> frame_body = mc::m2::dtx::wr_text_body(f);
    ASSERT_GE(r.body.size(), frame_body.size());
    EXPECT_TRUE(std::equal(frame_body.begin(), frame_body.end(), r.body.end() - static_cast<long>(frame_body.size())));
    u64 covered = c.text.size();
    if (c.kind == 10) {
      // subst, mode, the transformed length, then the frame
      const auto& fn = static_cast<const mc::m2::FN&>(*r.prog);
      mcvec<u8> head = {static_cast<u8>(fn.sub), static_cast<u8>(fn.mode)};
      mc::put_uv(head, fn.tlen);
      EXPECT_EQ(r.body.size(), head.size() + frame_body.size());
      EXPECT_TRUE(std::equal(head.begin(), head.end(), r.body.begin()));
      covered = fn.tlen;
    } else {
      EXPECT_EQ(r.body, frame_body);
    }
    ASSERT_NE(mc::m2::g_hints, nullptr);
    EXPECT_EQ(mc::m2::g_hints, mc::m2::g_text_hints_p);
    EXPECT_EQ(mc::m2::g_hints->len, covered);
    EXPECT_TRUE(RoundTrips(prog, c.text)) << c.what;
    mc::ResetState();
  }
}

TEST(McTextDisc, FailuresLeaveTheProgramAlone) {
  const std::string text = LogLines(200);
  Prog prog = {RawRegion(7)};
  auto no_frame = [](TD&, bool) { return 0; };
  EXPECT_THROW(mc::m2::dtx::discover_text_with(U(text), text.size(), prog, false, no_frame), std::runtime_error);
  EXPECT_EQ(prog.size(), 1u);
  EXPECT_EQ(prog[0].len, 7u);
  FakeRun fake{{1, 1}, {}};
  EXPECT_FALSE(mc::m2::dtx::discover_text_with(U(text), text.size(), prog, false, std::ref(fake)));
  EXPECT_EQ(prog.size(), 1u);
  EXPECT_EQ(prog[0].len, 7u);
}

TEST(McTextDisc, GuardedEntryNeverThrows) {
  mc::ResetState();
  const std::string text = LogLines(300);
  Prog prog = {RawRegion(7)};
  bool found = false;
  EXPECT_NO_THROW(found = mc::m2::discover_text(U(text), text.size(), prog, false));
  if (found) {
    ASSERT_EQ(prog.size(), 1u);
    EXPECT_EQ(prog[0].len, text.size());
    EXPECT_TRUE(RoundTrips(prog, text));
  } else {
    ASSERT_EQ(prog.size(), 1u);
    EXPECT_EQ(prog[0].len, 7u);
  }
  mc::ResetState();
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
