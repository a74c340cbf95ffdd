// The worksheet filter: its encoded form pinned byte for byte on small
// sheets, exact round trips on generated and real inputs, and refusal of
// damaged forms, including ones that would decode past the expected size.
#include "core/filters/sheets_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "core/filters/filter_ids.h"
#include "core/filters/jpeg_filter.h"
#include "core/filters/whole_filter.h"
#include "tests/support/samples.h"
#include "tests/support/sheet_sample.h"

namespace KAV_TEST_FILE_SCOPE {
namespace {

using mkav::u64;
using mkav::u8;
using Bytes = std::vector<u8>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string Encode(const std::string& sheet) {
  Bytes out;
  EXPECT_TRUE(mkav::XlsxEncode(reinterpret_cast<const u8*>(sheet.data()), sheet.size(), &out)) << sheet;
  return S(out);
}

bool Refused(const std::string& sheet) {
  Bytes out = B("untouched");
  const bool ok = mkav::XlsxEncode(reinterpret_cast<const u8*>(sheet.data()), sheet.size(), &out);
  EXPECT_EQ(S(out), "untouched");
  return !ok;
}

// Filters and unfilters; the result must be the input and the stored mode
// the one expected.
void RoundTrip(const Bytes& in, u8 mode) {
  Bytes stored, back;
  mkav::XlsxFilterFile(in.data(), in.size(), &stored);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0], mode);
  ASSERT_TRUE(mkav::XlsxUnfilterFile(stored.data(), stored.size(), in.size(), &back));
  EXPECT_TRUE(back == in);
}

std::string Worksheet(int rows) { return S(kavtest::SheetSample(rows, 1)); }

TEST(SheetsFilter, RowExampleEncodesByteForByte) {
  const std::string form = Encode("<row r=\"7\"><c r=\"B7\" s=\"1\"><v>42</v></c></row>");
  EXPECT_EQ(form, std::string("<row r=\"\1\"><c r=\"\1\" s=\"\1\"><v>\1</></></>\3"
                              "1\n1\n1\n1\n\3"
                              "7\3B\3" "1\3" "42\3"));
}

TEST(SheetsFilter, StreamCodingTable) {
  struct Case {
    std::string sheet;
    std::string items;  // everything after the second separator
  };
  std::string styles, equal;
  for (int i = 0; i < 1000; ++i) styles += "<c s=\"4\"/>";
  for (int i = 0; i < 999; ++i) equal += "=\3";
  const Case cases[] = {
      {"<a v=\"100\"/><a v=\"101\"/><a v=\"103\"/>", "100\3+1\3+2\3"},
      {"<a v=\"100\"/><a v=\"98\"/>", "100\398\3"},  // 6 against 7: literal
      {"<a v=\"50000\"/><a v=\"49999\"/><a v=\"49990\"/>", "50000\3~1\3~9\3"},
      {"<a v=\"007\"/><a v=\"007\"/>", "007\3=\3"},
      {"<a v=\"+5\"/><a v=\"!\"/><a v=\"=x\"/><a v=\"~\"/><a v=\"\"/><a v=\"\"/>", "!+5\3!!\3!=x\3!~\3\3=\3"},
      {styles, "4\3" + equal},
      {"<t>  a b </t><t>  a b </t>", "  a b \3=\3"},
  };
  for (const Case& c : cases) {
    const std::string form = Encode(c.sheet);
    const size_t first = form.find('\3');
    const size_t second = form.find('\3', first + 1);
    ASSERT_NE(second, std::string::npos) << c.sheet;
    EXPECT_EQ(form.substr(second + 1), c.items) << c.sheet;
    RoundTrip(B(c.sheet), 1);
  }
}

TEST(SheetsFilter, MarkupTable) {
  struct Case {
    std::string sheet;
    std::string skeleton;  // empty: refused
  };
  const Case cases[] = {
      {"<a><c></c ></a>", "<a><c></c ></>"},
      {"<a>\n <b x = 'q'/>\t</a >", "<a>\n <b x = '\1'/>\t</a >"},
      {"<?xml v?><!DOCTYPE a><a><![CDATA[<x>]]><!-- <b> --></a>", "<?xml v?><!DOCTYPE a><a><![CDATA[<x>]]><!-- <b> --></>"},
      {"<a><b>", "<a><b>"},  // elements left open
      {"<c></d>", ""},
      {"</a>", ""},
      {"<a></>", ""},
      {"<a", ""},
      {"<a><", ""},
      {"<a x=1>", ""},
      {"<a x=\"1>", ""},
      {"<a x=\"1\"y=\"2\">", ""},
      {"<a/ >", ""},
      {"<>", ""},
      {"<!-- open", ""},
      {"<c r=\"AB\"/>", ""},
      {"a\1b", ""},
      {"a\3b", ""},
  };
  for (const Case& c : cases) {
    if (c.skeleton.empty()) {
      EXPECT_TRUE(Refused(c.sheet)) << c.sheet;
      RoundTrip(B(c.sheet), 0);
      continue;
    }
    const std::string form = Encode(c.sheet);
    EXPECT_EQ(form.substr(0, form.find('\3')), c.skeleton) << c.sheet;
    RoundTrip(B(c.sheet), 1);
  }
}

TEST(SheetsFilter, CellReferencesKeepOnlyTheirColumn) {
  // The row number is dropped from a cell reference only when it repeats the
  // row's; text under a cell is keyed by the cell's column.
  const std::string form =
      Encode("<row r=\"3\"><c r=\"A3\"><v>1</v></c><c r=\"B4\"><v>2</v></c><c r=\"c3\"><v>3</v></c></row>");
  EXPECT_EQ(form.substr(form.find('\3') + 1),
            std::string("1\n3\n1\n1\n1\n\3" "3\3" "A\3B4\3c3\3" "1\3" "2\3" "3\3"));
  RoundTrip(B("<c r=\"A1\"/><row r=\"2\"><c r=\"A2\"/></row>"), 1);
}

TEST(SheetsFilter, EmptyInputIsTwoSeparators) {
  EXPECT_EQ(Encode(""), std::string("\3\3"));
  Bytes out = B("x");
  EXPECT_TRUE(mkav::XlsxDecode(reinterpret_cast<const u8*>("\3\3"), 2, &out));
  EXPECT_TRUE(out.empty());
  RoundTrip({}, 1);
}

TEST(SheetsFilter, RoundTripsWorksheetsAndOtherData) {
  const Bytes sheet = B(Worksheet(300));
  Bytes stored;
  mkav::XlsxFilterFile(sheet.data(), sheet.size(), &stored);
  EXPECT_EQ(stored[0], 1);
  RoundTrip(sheet, 1);
  for (const auto& sample : kavtest::AllSamples(1 << 16)) {
    Bytes out, back;
    mkav::XlsxFilterFile(sample.data.data(), sample.data.size(), &out);
    ASSERT_TRUE(mkav::XlsxUnfilterFile(out.data(), out.size(), sample.data.size(), &back)) << sample.name;
    EXPECT_TRUE(back == sample.data) << sample.name;
  }
}

TEST(SheetsFilter, UnfilterNeedsTheExactSize) {
  const Bytes sheet = B(Worksheet(20));
  Bytes stored, back;
  mkav::XlsxFilterFile(sheet.data(), sheet.size(), &stored);
  ASSERT_EQ(stored[0], 1);
  const Bytes plain = [&] { Bytes p{0}; p.insert(p.end(), sheet.begin(), sheet.end()); return p; }();
  for (const Bytes* form : std::initializer_list<const Bytes*>{&stored, &plain}) {
    EXPECT_TRUE(mkav::XlsxUnfilterFile(form->data(), form->size(), sheet.size(), &back));
    EXPECT_FALSE(mkav::XlsxUnfilterFile(form->data(), form->size(), sheet.size() - 1, &back));
    EXPECT_FALSE(mkav::XlsxUnfilterFile(form->data(), form->size(), sheet.size() + 1, &back));
  }
  const Bytes empty, mode2{2, '\3', '\3'};
  EXPECT_FALSE(mkav::XlsxUnfilterFile(empty.data(), 0, 0, &back));
  EXPECT_FALSE(mkav::XlsxUnfilterFile(mode2.data(), mode2.size(), 0, &back));
}

TEST(SheetsFilter, RepeatsStopAtTheLimit) {
  // One 64 KiB value repeated 60000 times: under a megabyte of form asks for
  // almost 4 GB; the decoder stops at the limit instead.
  std::string form;
  for (int i = 0; i < 60000; ++i) form += "<a>\1</>";
  form += "\3" "60000\n\3" + std::string(65536, 'x') + "\3";
  for (int i = 1; i < 60000; ++i) form += "=\3";
  Bytes out;
  EXPECT_FALSE(mkav::XlsxDecode(reinterpret_cast<const u8*>(form.data()), form.size(), &out, 1 << 20));
  EXPECT_LE(out.size(), u64{1} << 20);
  const Bytes stored = [&] { Bytes b{1}; b.insert(b.end(), form.begin(), form.end()); return b; }();
  Bytes small;
  EXPECT_FALSE(mkav::XlsxUnfilterFile(stored.data(), stored.size(), 100, &small));
  EXPECT_LE(small.capacity(), 4096u);
}

TEST(SheetsFilter, DamagedFormsAreRefused) {
  const std::string bad[] = {
      "",                                 // no separators
      "<a>\1</>",                         // one separator missing
      "<a>\1</>\3" "1\n",                 // second separator missing
      "<a>\1</>\3" "1\n\3" "x",           // item not ended
      "<a>\1</>\3" "1\n\3" "x\3y\3",      // items left over
      "<a>\1</>\3" "2\n\3" "x\3",         // too few items
      "<a>\1</>\3" "1\n1\n\3" "x\3y\3",   // a stream no key reaches
      "<a>\1</>\3" "\n\3" "x\3",          // count line without digits
      "<a>\1</>\3" "1\3" "x\3",           // count line without LF
      "<a>\1</>\3" "0000000000001\n\3" "x\3",  // 13 digits
      "<a>\1</>\3" "1\n\3" "=\3",         // repeat with nothing before
      "<a>\1</><a>\1</>\3" "2\n\3" "x\3+1\3",   // difference from a text
      "<a>\1</><a>\1</>\3" "2\n\3" "1\3+\3",     // difference without digits
      "<a>\1</><a>\1</>\3" "2\n\3" "1\3+1x\3",   // not digits
      "<a>\1</><a>\1</>\3" "2\n\3" "999999999999999999\3+1\3",  // past 18 digits
      "<a>\1</><a>\1</>\3" "2\n\3" "1\3+2000000000000000001\3",
      "<a>\1</><a>\1</>\3" "2\n\3" "1\3+10000000000000000000\3",  // 20 digits
      "<a>\1\1</>\3" "1\n\3" "x\3",       // mark inside other text
      "</>\3\3",                          // close with nothing open
      "<a></b >\3\3",                     // mismatched close
      "<a></a>\3\3",                      // a close the encoder shortens
      "<a x=\"y\">\3\3",                  // attribute without its mark
      "<a x='\1\">\3" "1\n\3" "v\3",      // quotes differ
      "<c r=\"\1\"/>\3" "1\n\3" "B\3",    // column with no row number
      "<a\3\3",                           // tag not ended
  };
  for (const std::string& form : bad) {
    Bytes out;
    EXPECT_FALSE(mkav::XlsxDecode(reinterpret_cast<const u8*>(form.data()), form.size(), &out)) << form;
  }
  // Differences reach the largest integers and no further.
  const std::string edge = "<a>\1</><a>\1</>\3" "2\n\3" "-999999999999999999\3+1999999999999999998\3";
  Bytes out;
  ASSERT_TRUE(mkav::XlsxDecode(reinterpret_cast<const u8*>(edge.data()), edge.size(), &out));
  EXPECT_EQ(S(out), "<a>-999999999999999999</a><a>999999999999999999</a>");
}

TEST(SheetsFilter, HelpersTable) {
  const std::pair<const char*, const char*> columns[] = {
      {"B7", "B"}, {"XFD1048576", "XFD"}, {"ABCD1", ""}, {"B", ""}, {"7", ""}, {"b7", ""}, {"B7x", ""}, {"", ""}};
  for (const auto& [ref, column] : columns) EXPECT_EQ(mkav::CellColumn(ref), column) << ref;

  const std::pair<const char*, u64> specials[] = {
      {"<!-- a -->z", 10}, {"<!---->", 7}, {"<![CDATA[>]]>z", 13}, {"<?x ?>z", 6},
      {"<!DOCTYPE x>z", 12}, {"<a>", 0}, {"<", 0}, {"<!-- ->", ~u64{0}}, {"<?x", ~u64{0}}};
  for (const auto& [text, end] : specials)
    EXPECT_EQ(mkav::Special(reinterpret_cast<const u8*>(text), std::string(text).size(), 0), end) << text;

  EXPECT_EQ(mkav::KeyTable::Hash(""), 0x14650FB0739D0383ull);
  EXPECT_EQ(mkav::KeyTable::Hash("c"), (0x14650FB0739D0383ull ^ 'c') * 0x100000001B3ull);
  mkav::KeyTable keys;
  for (u64 i = 0; i < 500; ++i) EXPECT_EQ(keys.Find("k" + std::to_string(i)), i);
  for (u64 i = 0; i < 500; ++i) EXPECT_EQ(keys.Find("k" + std::to_string(i)), i);
  EXPECT_EQ(keys.Size(), 500u);
}

TEST(SheetsFilter, WholeFilterTable) {
  const mkav::WholeFileFilter* sheets = mkav::WholeFilter(mkav::kFilterXlsx);
  ASSERT_NE(sheets, nullptr);
  // The table's sheet filter is XlsxFilterFile with the spare threads left aside.
  const std::string sheet = "<row r=\"7\"><c r=\"B7\" s=\"1\"><v>42</v></c></row>";
  std::vector<mkav::u8> direct, through;
  mkav::XlsxFilterFile(reinterpret_cast<const mkav::u8*>(sheet.data()), sheet.size(), &direct);
  sheets->filter_file(reinterpret_cast<const mkav::u8*>(sheet.data()), sheet.size(), &through, nullptr);
  EXPECT_EQ(through, direct);
  EXPECT_EQ(sheets->encode, &mkav::XlsxEncode);
  EXPECT_EQ(sheets->unfilter_file, &mkav::XlsxUnfilterFile);
  // A worksheet's restore holds its form twice over and its output twice.
  EXPECT_EQ(sheets->restore_memory(nullptr, 10, 100), 220u);
  EXPECT_EQ(sheets->restore_memory(nullptr, 10, mkav::kAllOnes - 5), mkav::kAllOnes);
  const mkav::WholeFileFilter* jpeg = mkav::WholeFilter(mkav::kFilterJpeg);
  ASSERT_NE(jpeg, nullptr);
  EXPECT_EQ(jpeg->filter_file, &mkav::JpegFilterFile);
  EXPECT_EQ(jpeg->encode, &mkav::JpegEncode);
  EXPECT_EQ(jpeg->unfilter_file, &mkav::JpegUnfilterFile);
  EXPECT_EQ(jpeg->restore_memory, &mkav::JpegRestoreMemory);
  for (int id = 0; id < 256; ++id) {
    if (id != mkav::kFilterXlsx && id != mkav::kFilterJpeg) {
      EXPECT_EQ(mkav::WholeFilter(static_cast<u8>(id)), nullptr);
    }
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
