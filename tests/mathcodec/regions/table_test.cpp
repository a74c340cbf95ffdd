/*
 * Tests the table region kind, kind 12, from text to streams and back. table_parse splits CSV-like
 * text into row kinds, state changes, column states and cell contents; forward turns them into
 * integer streams, and inverse rebuilds the exact bytes from those streams and the program.
 * Helpers run the inverse either directly on streams, which may be damaged, or through a whole
 * payload and Decode. The failure tests change one thing in a good stream set and expect a
 * particular message. Forward also reads a cache kept in thread state, so tests that depend on it
 * call ResetState first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/regions/table.h"
#include "tests/mathcodec/payload_builder.h"
#include "tests/mathcodec/stream_builder.h"
#include "tests/mathcodec/table_builder.h"
#include "tests/mathcodec/text_bytes.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mc::tv::Fmt;
using Streams = mcvec<mcvec<i64>>;

// Layout columns keep pointers to formats, so a format has to outlive the layouts that use it.
// These two serve the whole file; tests with formats of their own declare them before the layout.
const Fmt kInt = Int();
const Fmt kToken = Token();

// In flags, bit 0 means lines end in CR LF, and bit 1 means the last line has no line end.
TableLayout Tokens(u64 cols, int flags = 0) {
  TableLayout l;
  l.columns.assign(cols, Column{{"", &kToken}});
  l.flags = flags;
  return l;
}

// The inverse over hand-made or damaged streams: the bytes, or the message.
std::string Inverse(const mc::m2::TF& region_prog, const Streams& streams, u64 n) {
  StreamBuilder b;
  for (const auto& s : streams) b.plain(s);
  Container c = b.finish();
  std::string out(n, '\0');
  const std::string message = Message([&] {
    mc::tv::Src src = c.source(n + 64);
    mc::m2::kind_of(12).inverse(region_prog, src, reinterpret_cast<u8*>(out.data()), n);
  });
  return message.empty() ? out : "error: " + message;
}

// Holds no rows, columns or frame of its own: with version 1 the inverse takes the program from
// stream 0.
mc::m2::TF Version1() {
  mc::m2::TF tf;
  tf.ver = 1;
  return tf;
}

// Goes the long way, through a payload with a single region and the public Decode, where Inverse
// calls the kind directly.
std::string Decoded(const TableRegionSet& r, u64 n) {
  const std::vector<u8> payload = BuildPayload({r.region}, r.streams);
  std::string out(n, '\0');
  if (!mkav::mathcodec::Decode(payload.data(), payload.size(), reinterpret_cast<u8*>(out.data()), n)) {
    return "decode failed";
  }
  return out;
}

// The states are 0 for an empty cell, 1 for a plain one, 2 for a quoted one and 3 for a raw one. A
// row is flagged as a change when its states differ from those standing, and then adds one state
// to every column. The standing states start at 0: in ",\na,\n" the first row is no change, and
// the second adds 1 to column 0 and 0 to column 1.
TEST(McTableKind, ParseCases) {
  struct Case {
    const char* what;
    TableLayout layout;
    std::string text;
    bool ok;
    // 0 for a row split into cells, 1 for a line kept whole because it does not fit the layout. A
    // raw line has change flag 0 and leaves the standing states alone.
    mcvec<i64> kinds;
    mcvec<i64> changes;
    // One list per column, with an entry per changing row and not per row.
    mcvec<mcvec<i64>> states;
    // Texts of raw lines without their line end; raw cells would land here too.
    mcvec<std::string> raws;
    mcvec<std::string> column1;  // tokens of column 1
  } cases[] = {
      {"quoted delimiter", Tokens(3), "a,\"x,y\",b\n", true, {0}, {1}, {{1}, {2}, {1}}, {}, {"x,y"}},
      {"doubled quote", Tokens(3), "a,\"a,b\"\"c\",d\n", true, {0}, {1}, {{1}, {2}, {1}}, {}, {"a,b\"c"}},
      {"quoted line end", Tokens(2), "a,\"x\ny\"\nb,c\n", true, {0, 0}, {1, 1}, {{1, 1}, {2, 1}}, {},
       {"x\ny", "c"}},
      {"unclosed quote", Tokens(2), "a,\"x\nb,c\n", true, {1, 0}, {0, 1}, {{1}, {1}}, {"a,\"x"}, {"c"}},
      {"byte after a closing quote", Tokens(2), "a,\"x\"y\nb,c\n", true, {1, 0}, {0, 1}, {{1}, {1}},
       {"a,\"x\"y"}, {"c"}},
      {"one cell short, one too many", Tokens(3), "a,b\na,b,c,d\na,b,c\n", true, {1, 1, 0}, {0, 0, 1},
       {{1}, {1}, {1}}, {"a,b", "a,b,c,d"}, {"b"}},
      {"bare LF in CR LF mode", Tokens(2, 1), "a,b\r\nc,d\ne,f\r\n", true, {0, 1, 0}, {1, 0, 0}, {{1}, {1}},
       {"c,d"}, {"b", "f"}},
      {"CR LF in LF mode", Tokens(2), "a,b\r\n", true, {0}, {1}, {{1}, {1}}, {}, {"b\r"}},
      {"empty first row", Tokens(2), ",\na,\n", true, {0, 0}, {0, 1}, {{1}, {0}}, {}, {}},
      {"quoted empty cell", Tokens(2), "a,\"\"\n", true, {0}, {1}, {{1}, {2}}, {}, {""}},
      {"ends in LF with bit 1", Tokens(2, 2), "a,b\n", false, {}, {}, {}, {}, {}},
      {"no LF at the end without bit 1", Tokens(2), "a,b\nc,d", false, {}, {}, {}, {}, {}},
      {"no LF at the end with bit 1", Tokens(2, 2), "a,b\nc,d", true, {0, 0}, {1, 0}, {{1}, {1}}, {},
       {"b", "d"}},
      {"raw last line with bit 1", Tokens(2, 2), "a,b\nc", true, {0, 1}, {1, 0}, {{1}, {1}}, {"c"}, {"b"}},
      {"quote closing at the end", Tokens(2, 2), "a,\"b\"", true, {0}, {1}, {{1}, {2}}, {}, {"b"}},
      {"empty last cell at the end", Tokens(2, 2), "a,", true, {0}, {1}, {{1}, {0}}, {}, {}},
      {"empty region", Tokens(2), "", true, {}, {}, {{}, {}}, {}, {}},
      {"empty region with bit 1", Tokens(2, 2), "", false, {}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    const mc::m2::TF tf = c.layout.prog(0);
    mc::m2::TParsed p;
    // The final 0 sets no expected row count, so texts with different numbers of lines all parse.
    const bool ok = mc::m2::table_parse(tf, U(c.text), c.text.size(), p, 0);
    EXPECT_EQ(ok, c.ok) << c.what;
    // Parsed contents are compared only when the parse was expected to succeed and did.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(p.row_kinds, c.kinds) << c.what;
    EXPECT_EQ(p.state_changes, c.changes) << c.what;
    EXPECT_EQ(p.col_states, c.states) << c.what;
    EXPECT_EQ(p.raw_texts, c.raws) << c.what;
    // Column 1 is class 4, after the three fixed classes. An empty cell adds no token, whereas a
    // quoted empty cell adds an empty one.
    EXPECT_EQ(p.classes[4].tokens[0], c.column1) << c.what;
  }
}

// Numeric cells: a value of 2^56 or more in magnitude and a negative zero
// where the slot has none become raw cells that keep their text; an
// exception keeps the slot's last value.
TEST(McTableKind, ParseValueCells) {
  const Fmt fixed = Fixed2();
  TableLayout l;
  // A part with a null format is literal text, here the "v" in front of the number; a part with a
  // format is a slot.
  l.columns = {{{"", &kInt}}, {{"v", nullptr}, {"", &fixed}}};
  const std::string text =
      "72057594037927935,v1.00\n"
      "72057594037927936,v-0.00\n"
      "-72057594037927936,v1.5\n"
      "-0,v2\n";
  mc::m2::TParsed p;
  ASSERT_TRUE(mc::m2::table_parse(l.prog(0), U(text), text.size(), p, 0));
  // Row 0 has states 1 and 1. Row 1 turns column 0 raw, giving 3 and 1. Rows 2 and 3 repeat that,
  // so they add nothing and their change flags are 0.
  EXPECT_EQ(p.col_states, (mcvec<mcvec<i64>>{{1, 3}, {1, 1}}));
  EXPECT_EQ(p.state_changes, (mcvec<i64>{1, 1, 0, 0}));
  EXPECT_EQ(p.raw_texts, (mcvec<std::string>{"72057594037927936", "-72057594037927936", "-0"}));
  // 2^56 - 1 is the largest magnitude the slot takes. The three raw cells below it add no row to
  // class 3, which therefore holds a single value.
  EXPECT_EQ(p.classes[3].values[0], (mcvec<i64>{72057594037927935}));
  // Values count hundredths, so 1.00 gives 100. The cell -0.00 gives 0 with the negative zero flag
  // set. 1.5 and 2 are not written with two decimals, so rows 2 and 3 become exceptions that
  // repeat the last value, 0, and keep their text aside.
  EXPECT_EQ(p.classes[4].values[0], (mcvec<i64>{100, 0, 0, 0}));
  EXPECT_EQ(p.classes[4].neg_zero[0], (mcvec<u8>{0, 1, 0, 0}));
  EXPECT_EQ(p.classes[4].exc_rows[0], (mcvec<int>{2, 3}));
  EXPECT_EQ(p.classes[4].exc_texts[0], (mcvec<std::string>{"1.5", "2"}));
  // The expected row count: 4 rows parse, 5 do not.
  EXPECT_TRUE(mc::m2::table_parse(l.prog(4), U(text), text.size(), p, 4));
  EXPECT_FALSE(mc::m2::table_parse(l.prog(5), U(text), text.size(), p, 5));
}

TEST(McTableKind, SamplesRoundTrip) {
  // Eight combinations: both line ends, with and without a final line end, and both program
  // versions.
  for (bool crlf : {false, true}) {
    for (bool open_end : {false, true}) {
      for (int version : {0, 1}) {
        TableCase tc = CsvSample(crlf, open_end);
        tc.layout.version = version;
        const TableRegionSet r = TableRegion(tc.layout, tc.text);
        EXPECT_EQ(Decoded(r, tc.text.size()), tc.text) << crlf << open_end << version;
        // The inverse straight from the streams, as a stored region reads.
        mcvec<u8> body(r.region.body.begin(), r.region.body.end());
        mc::Rd rd{body.data(), body.data() + body.size()};
        // For version 0 the body carries the program; for version 1 it is one byte and the program
        // is in stream 0. The cast below relies on kind 12 reading its body into a TF.
        const auto stored = mc::m2::kind_of(12).read(rd, tc.text.size());
        EXPECT_EQ(Inverse(static_cast<const mc::m2::TF&>(*stored), r.streams, tc.text.size()), tc.text);
      }
    }
  }
  // The sample holds raw lines, raw cells and every cell state.
  const TableCase tc = CsvSample(false, false);
  mc::m2::TParsed p;
  ASSERT_TRUE(mc::m2::table_parse(tc.layout.prog(0), U(tc.text), tc.text.size(), p, 0));
  EXPECT_NE(std::count(p.row_kinds.begin(), p.row_kinds.end(), 1), 0);
  // Guards the sample itself: if it lost one of the states 0 to 3, the round trips above would
  // pass without testing that state.
  for (i64 s = 0; s <= 3; ++s) {
    bool seen = false;
    for (const auto& list : p.col_states) seen |= std::count(list.begin(), list.end(), s) > 0;
    EXPECT_TRUE(seen) << "state " << s;
  }
}

// Fixed-width text slots come back with their blanks, in a column of their
// own and inside a template.
TEST(McTableKind, PaddedTokensRoundTrip) {
  // Token(6, 0) has its blanks in front, so "    ab" and "  abcd" both fill six characters.
  // Token(4, 1) has them behind, as in "x   " before the colon.
  const Fmt before = Token(6, 0);
  const Fmt after = Token(4, 1);
  TableLayout l;
  l.columns = {{{"", &before}}, {{"", &after}, {":", nullptr}, {"", &kInt}}, {{"", &kToken}}};
  const std::string text = "    ab,x   :5,\"q\"\"\"\n  abcd,\"yz  :7\",\n";
  const TableRegionSet r = TableRegion(l, text);
  EXPECT_EQ(Decoded(r, text.size()), text);
  mc::m2::TParsed p;
  ASSERT_TRUE(mc::m2::table_parse(l.prog(0), U(text), text.size(), p, 0));
  // Tokens are kept without their blanks; the width in the format is enough to put them back.
  EXPECT_EQ(p.classes[3].tokens[0], (mcvec<std::string>{"ab", "abcd"}));
  // Column 1 is plain in the first row and quoted in the second, column 2 quoted and then empty.
  // Padding inside the quotes does not disturb the state.
  EXPECT_EQ(p.col_states, (mcvec<mcvec<i64>>{{1, 1}, {1, 2}, {2, 0}}));
}

TEST(McTableKind, ForwardTakesTheCacheOnce) {
  const TableCase tc = CsvSample(false, false);
  const TableRegionSet r = TableRegion(tc.layout, tc.text);
  const auto& tf = static_cast<const mc::m2::TF&>(*r.region.prog);
  mc::ResetState();
  // These streams do not match the text on purpose. Getting them back shows that forward took the
  // cache and did not parse.
  mc::m2::cache_table_streams(Streams{{1, 2}, {3}});
  Streams first;
  mc::m2::kind_of(12).forward(tf, U(tc.text), tc.text.size(), first);
  EXPECT_EQ(first, (Streams{{1, 2}, {3}}));
  // Taking the cache must clear both the flag and the stored streams, or a later region would
  // receive the streams of this one.
  EXPECT_FALSE(mc::m2::g_table_streams_ready);
  EXPECT_TRUE(mc::mc_tls_obj(mc::m2::g_table_streams_p).empty());
  Streams second;
  mc::m2::kind_of(12).forward(tf, U(tc.text), tc.text.size(), second);
  // With the cache used up, the same call parses the text and gives the real streams.
  EXPECT_EQ(second, r.streams);
  // The state outlives the test, so it is cleared for whatever runs next on this thread.
  mc::ResetState();
}

TEST(McTableKind, ProgramStream) {
  const std::string text = "1,a\n2,b\n";
  TableLayout l;
  l.columns = {{{"", &kInt}}, {{"", &kToken}}};
  const TableRegionSet v1 = TableRegion(l, text);
  const auto& tf = static_cast<const mc::m2::TF&>(*v1.region.prog);
  EXPECT_EQ(v1.region.body, (mcvec<u8>{1}));
  // Version 1 sends the program as stream 0, one value per program byte, and the body shrinks to
  // the version byte.
  EXPECT_EQ(v1.streams[0], mcvec<i64>(tf.prog.begin(), tf.prog.end()));
  l.version = 0;
  const TableRegionSet v0 = TableRegion(l, text);
  EXPECT_EQ(v0.region.body[0], 0);
  EXPECT_EQ(v0.streams.size() + 1, v1.streams.size());
  // The program stream is the only difference between the versions; the other streams are the
  // same, shifted by one.
  EXPECT_EQ(Streams(v1.streams.begin() + 1, v1.streams.end()), v0.streams);
  // Class 0 holds the row kinds and state changes, class 1 the states.
  EXPECT_EQ(v0.streams[0], (mcvec<i64>{0, 0}));
  // Row 0 goes from the initial empty states to 1 and 1, so it is a change; row 1 repeats them.
  EXPECT_EQ(v0.streams[1], (mcvec<i64>{1, 0}));
  EXPECT_EQ(v0.streams[2], (mcvec<i64>{1}));
  EXPECT_EQ(v0.streams[3], (mcvec<i64>{1}));
}

TEST(McTableKind, ForwardFailures) {
  const std::string text = "1,a\n2,b\n";
  TableLayout l;
  l.columns = {{{"", &kInt}}, {{"", &kToken}}};
  // The text has two rows and the program says three, which is enough to make the parse fail.
  mc::m2::TF tf = l.prog(3);
  Streams out;
  // A cached stream set would be returned without parsing, and the expected failure would not
  // occur.
  mc::ResetState();
  EXPECT_EQ(Message([&] { mc::m2::kind_of(12).forward(tf, U(text), text.size(), out); }),
            "table: the region does not parse");
  // The row count is still wrong here, so this message also shows that the program is checked
  // before the text is parsed.
  tf.has_prog = false;
  EXPECT_EQ(Message([&] { mc::m2::kind_of(12).forward(tf, U(text), text.size(), out); }),
            "table: forward needs the program");
  // A parse made under another program.
  mc::m2::TParsed parsed;
  TableLayout wide = l;
  // Column 0 now has two number slots where the parse below holds one list of values. table_emit
  // has to notice the mismatch before it walks the missing second list.
  wide.columns[0] = {{"", &kInt}, {"-", nullptr}, {"", &kInt}};
  ASSERT_TRUE(mc::m2::table_parse(l.prog(2), U(text), text.size(), parsed, 2));
  EXPECT_EQ(Message([&] { mc::m2::table_emit(wide.prog(2), parsed, out, U(text)); }), "table: class columns");
}

// The class streams follow the frame's order: with 0, 1, 4, 2, 3 the token
// column's streams come before the raw class's and the number column's.
TEST(McTableKind, ClassOrder) {
  const std::string text = "1,a\n2,b\nraw\n";
  TableLayout l;
  l.columns = {{{"", &kInt}}, {{"", &kToken}}};
  l.version = 0;
  l.order = {0, 1, 4, 2, 3};
  const TableRegionSet r = TableRegion(l, text);
  // Version 0 has no program stream. Class 0 gives two streams, class 1 one per column, classes 4
  // and 2 bytes and lengths each, and class 3 one of values: 2 + 2 + 2 + 2 + 1 = 9.
  ASSERT_EQ(r.streams.size(), 9u);
  EXPECT_EQ(r.streams[4], (mcvec<i64>{'a', 'b'}));  // class 4: bytes, len
  EXPECT_EQ(r.streams[5], (mcvec<i64>{1, 1}));
  EXPECT_EQ(r.streams[6], (mcvec<i64>{'r', 'a', 'w'}));  // class 2
  EXPECT_EQ(r.streams[8], (mcvec<i64>{1, 2}));          // class 3
  EXPECT_EQ(Decoded(r, text.size()), text);
}

// The row layout: counts per class, the base rows of the needed classes,
// and whole-column classes.
TEST(McTableKind, RowLayout) {
  TableLayout l = Tokens(2);
  const mc::m2::TF tf = l.prog(3);
  mc::m2::TParsed p;
  mc::tv::Src src = mc::tv::Src::placeholder(nullptr);
  mc::tv::Decoder dec(tf.frame, src);
  const mcvec<mcvec<i64>> states = {{1}, {3}};
  mc::m2::table_setup_rows(tf, {1, 0, 1}, {0, 1, 0}, &states, dec, false);
  EXPECT_EQ(dec.lines, 3u);
  // Class 0 has a row per line and class 1 a row per change. Class 2 counts two raw lines and one
  // raw cell, which makes 3. Class 3 has one cell, and class 4 none because its only cell is raw.
  EXPECT_EQ(dec.class_rows, (mcvec<u64>{3, 1, 3, 1, 0}));
  EXPECT_EQ(dec.rows[1], (mcvec<i64>{1}));
  EXPECT_EQ(dec.line_row[0], (mcvec<i64>{0, 1, 2, 3}));
  // Base rows are filled only for classes something needs. The last argument, true in the next
  // call, asks for them regardless.
  EXPECT_TRUE(dec.rows[2].empty());
  mc::m2::table_setup_rows(tf, {1, 0, 1}, {0, 1, 0}, &states, dec, true);
  EXPECT_EQ(dec.rows[2], (mcvec<i64>{0, 1, 2}));
  EXPECT_EQ(dec.rows[3], (mcvec<i64>{1}));
  EXPECT_EQ(dec.whole, (mcvec<u8>(5, 0)));

  // A key reading column 0's class through base rows makes it needed; a
  // cell in every column row makes it whole instead.
  TableLayout keyed = Tokens(2);
  mc::m2::TF kt = keyed.prog(2);
  mc::tv::TStage st;
  st.type = 13;
  st.keys = {{8, 3, 0, 4, 0}};
  kt.frame.classes[4].parts[0].slot.stages = {st};
  mc::tv::Decoder kd(kt.frame, src);
  // Column 0 is plain in both rows, so class 3 is whole and uses the shared all_lines instead of a
  // list of its own. Column 1 is plain and then empty, so class 4 keeps the list {0}.
  const mcvec<mcvec<i64>> full = {{1, 1}, {1, 0}};
  mc::m2::table_setup_rows(kt, {0, 0}, {1, 1}, &full, kd, false);
  EXPECT_EQ(kd.whole, (mcvec<u8>{0, 0, 0, 1, 0}));
  EXPECT_EQ(kd.all_lines, (mcvec<i64>{0, 1}));
  EXPECT_EQ(kd.rows[4], (mcvec<i64>{0}));

  // No rows at all.
  mc::m2::table_setup_rows(tf, {}, {}, &states, dec, false);
  // The decoder is reused, so the earlier 3 lines and class counts must be replaced. The states
  // passed in belong to no row here, and that is accepted.
  EXPECT_EQ(dec.lines, 0u);
  EXPECT_EQ(dec.class_rows, (mcvec<u64>(5, 0)));

  struct Case {
    const char* what;
    mcvec<i64> kinds;
    mcvec<i64> changes;
    mcvec<mcvec<i64>> states;
    // Upper limit on cells over all rows; ~u64{0} leaves the count unlimited in practice.
    u64 max_cells;
    std::string message;
  } cases[] = {
      {"row kind 2", {2}, {0}, {{}, {}}, ~u64{0}, "table: bad row kind"},
      {"change flag 2", {0}, {2}, {{}, {}}, ~u64{0}, "table: bad row kind"},
      {"raw line with states", {1}, {1}, {{1}, {1}}, ~u64{0}, "table: a raw line with states"},
      {"more changes than states", {0, 0}, {1, 1}, {{1}, {1}}, ~u64{0}, "table: states"},
      {"state 4", {0}, {1}, {{4}, {1}}, ~u64{0}, "table: bad state"},
      {"negative state", {0}, {1}, {{-1}, {1}}, ~u64{0}, "table: bad state"},
      {"cells past the bound", {0, 0, 0}, {1, 0, 0}, {{1}, {3}}, 5, "table: states"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Message([&] { mc::m2::table_setup_rows(tf, c.kinds, c.changes, &c.states, dec, false, c.max_cells); }),
              c.message)
        << c.what;
  }
  // Standing states count again for each row: three rows with two non-empty cells make 6 cells. A
  // limit of 6 passes, while 5 failed above.
  EXPECT_EQ(Message([&] { mc::m2::table_setup_rows(tf, {0, 0, 0}, {1, 0, 0}, &states, dec, false, 6); }), "");
}

TEST(McTableKind, InverseWrites) {
  // Two token columns: an empty plan writes one delimiter per gap, empty
  // cells come back as delimiters, a quoted token doubles its quotes.
  const mc::m2::TF tf = Tokens(3).prog(3);
  // Version 0 makes the inverse use the program passed in, so the streams start with the row
  // kinds.
  mc::m2::TF v0 = tf;
  v0.ver = 0;
  // After kinds and changes come the three state lists, then bytes and lengths for class 2 and
  // each column. Row 0 has no change, so its cells stay empty and it is ",,". Row 1 changes to
  // states 0, 2, 1 and row 2 keeps them. Column 1 reads a" twice and writes it quoted as "a""".
  const Streams base = {{0, 0, 0}, {0, 1, 0}, {0}, {2}, {1}, {}, {}, {}, {}, {'a', '"', 'a', '"'}, {2, 2},
                        {'b', 'c'}, {1, 1}};
  const std::string text = ",,\n,\"a\"\"\",b\n,\"a\"\"\",c\n";
  EXPECT_EQ(Inverse(v0, base, text.size()), text);
  // The writer must stop at the given length, even when one byte is all that is missing.
  EXPECT_EQ(Inverse(v0, base, text.size() - 1), "error: table: output overrun");
  // No rows: nothing written, right only for an empty region.
  mc::m2::TF none = Tokens(3).prog(0);
  none.ver = 0;
  // Thirteen streams are still present, all empty: having no rows does not change how many streams
  // the program calls for.
  const Streams empty = {{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  EXPECT_EQ(Inverse(none, empty, 0), "");
  EXPECT_EQ(Inverse(none, empty, 1), "error: table: output length mismatch");
}

// Every message of the inverse from a damaged stream set, the undamaged set
// first.
TEST(McTableKind, InverseFailures) {
  TableLayout l;
  l.columns = {{{"", &kInt}}, {{"", &kToken}}};
  const std::string text = "1,a\n2,b\nraw\n";
  // Stream order for the indices below: 0 program, 1 row kinds, 2 changes, 3 and 4 column states,
  // 5 and 6 raw bytes and lengths, 7 numbers, 8 and 9 token bytes and lengths.
  const TableRegionSet r = TableRegion(l, text);
  const mc::m2::TF v1 = Version1();
  const u64 n = text.size();
  // The undamaged set has to decode first; otherwise the failures below could come from the setup.
  ASSERT_EQ(Inverse(v1, r.streams, n), text);
  const auto& tf = static_cast<const mc::m2::TF&>(*r.region.prog);
  // The program with one change, as stream 0.
  const auto with_prog = [&](const std::function<void(mc::m2::TF&)>& change) {
    mc::m2::TF t = tf;
    change(t);
    mcvec<u8> bytes;
    mc::m2::write_table_prog(bytes, t, mc::m2::dtx::wr_text_body(t.frame));
    Streams s = r.streams;
    s[0].assign(bytes.begin(), bytes.end());
    return s;
  };
  const auto with_stream = [&](size_t i, mcvec<i64> v) {
    Streams s = r.streams;
    s[i] = std::move(v);
    return s;
  };
  // The program with a class's steps cleared, and that class's streams gone.
  const auto undecoded = [&](size_t cls, size_t first, size_t count) {
    Streams s = with_prog([&](mc::m2::TF& t) { t.frame.classes[cls].steps.clear(); });
    s.erase(s.begin() + static_cast<std::ptrdiff_t>(first), s.begin() + static_cast<std::ptrdiff_t>(first + count));
    return s;
  };
  // The third line is raw, yet its change flag is set. Both columns get a second state so the
  // counts agree and the raw line is the only fault.
  Streams raw_change = with_stream(2, {1, 0, 1});
  raw_change[3] = {1, 1};
  raw_change[4] = {1, 1};
  Streams high_byte = r.streams;
  // The low eight bits stay the same, so a reader that just cut the value down to a byte would
  // miss this.
  high_byte[0][0] += 256;
  struct Case {
    const char* what;
    Streams streams;
    u64 n;
    std::string message;
  } cases[] = {
      {"program byte", high_byte, n, "table: bad program byte"},
      {"rows past the region", with_prog([](mc::m2::TF& t) { t.rows = u64{1} << 40; }), n, "table: row kinds"},
      {"row kinds longer", with_stream(1, {0, 0, 1, 0}), n, "table: row kinds"},
      {"row kinds without their slot",
       with_prog([](mc::m2::TF& t) { t.frame.classes[0].steps.pop_back(); }), n, "table: row kinds"},
      {"class 2 second", with_prog([](mc::m2::TF& t) { t.frame.order = {0, 2, 1, 3, 4}; }), n,
       "table: class 1 must follow class 0"},
      {"region shorter", r.streams, n - 1, "table: output overrun"},
      {"region longer", r.streams, n + 1, "table: output length mismatch"},
      {"raw class not decoded", undecoded(2, 5, 2), n, "table: raw row"},
      {"number column not decoded", undecoded(3, 7, 1), n, "table: column row"},
      {"token column not decoded", undecoded(4, 8, 2), n, "table: token row"},
      {"row kind 2", with_stream(1, {0, 0, 2}), n, "table: bad row kind"},
      {"raw line with states", raw_change, n, "table: a raw line with states"},
      {"states not decoded", undecoded(1, 3, 2), n, "table: states"},
      {"state 4", with_stream(3, {4}), n, "table: bad state"},
  };
  for (const Case& c : cases) EXPECT_EQ(Inverse(v1, c.streams, c.n), "error: " + c.message) << c.what;
}

// A region of 100 bytes whose program declares 2^40 rows, or whose states
// ask for more cells than it has bytes, is refused before anything is sized
// by those counts.
TEST(McTableKind, CountsBeyondTheRegion) {
  const mc::m2::TF v1 = Version1();
  TableLayout l = Tokens(1000);
  // Only the program stream is supplied, so the declared row count has to be refused with no row
  // kinds to look at.
  mc::m2::TF huge = l.prog(u64{1} << 40);
  mcvec<u8> bytes;
  mc::m2::write_table_prog(bytes, huge, mc::m2::dtx::wr_text_body(huge.frame));
  EXPECT_EQ(Inverse(v1, {mcvec<i64>(bytes.begin(), bytes.end())}, 100), "error: table: row kinds");

  // 50 rows, each changing to 1000 parsed cells: far more cells than bytes,
  // refused before the states are read; with 2 columns, after the states.
  mc::m2::TF many = l.prog(50);
  bytes.clear();
  mc::m2::write_table_prog(bytes, many, mc::m2::dtx::wr_text_body(many.frame));
  Streams s = {mcvec<i64>(bytes.begin(), bytes.end()), mcvec<i64>(50, 0), mcvec<i64>(50, 1)};
  EXPECT_EQ(Inverse(v1, s, 100), "error: table: states");
  for (int c = 0; c < 1000; ++c) s.push_back(mcvec<i64>(50, 1 + c % 2));
  EXPECT_EQ(Inverse(v1, s, 100), "error: table: states");
  // 50 rows fit in 60 bytes, so the row count passes. States 1 and 3 both make cells, and 50 times
  // 2 is 100, above the limit.
  mc::m2::TF pairs = Tokens(2).prog(50);
  bytes.clear();
  mc::m2::write_table_prog(bytes, pairs, mc::m2::dtx::wr_text_body(pairs.frame));
  const Streams two = {mcvec<i64>(bytes.begin(), bytes.end()), mcvec<i64>(50, 0), mcvec<i64>(50, 1),
                       mcvec<i64>(50, 1), mcvec<i64>(50, 3)};
  EXPECT_EQ(Inverse(v1, two, 60), "error: table: states");

  // Through the codec's entry point: a failed block, not a crash.
  mc::m2::Region region;
  region.len = 100;
  region.kind = 12;
  region.prog = std::make_shared<mc::m2::TF>(v1);
  // Body byte 1 selects version 1, so the program comes from stream 0 of s, the set with 1000
  // columns.
  region.body = {1};
  const std::vector<u8> payload = BuildPayload({region}, s);
  std::vector<u8> out(100);
  // Decode reports the damage through its return value; an exception leaving it would fail the
  // test.
  EXPECT_FALSE(mkav::mathcodec::Decode(payload.data(), payload.size(), out.data(), 100));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
