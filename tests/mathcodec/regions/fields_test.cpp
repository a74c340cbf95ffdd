#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/regions/fields.h"
#include "tests/mathcodec/fields_builder.h"
#include "tests/mathcodec/payload_builder.h"
#include "tests/mathcodec/stream_builder.h"
#include "tests/mathcodec/text_bytes.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mc::tv::Fmt;
using Streams = mcvec<mcvec<i64>>;
using mc::m2::FF;
using mc::m2::FFld;
using mc::m2::FTpl;
using mc::m2::FWrap;

const mc::m2::KindFields kFields;

const Fmt kInt = Int();
const Fmt kTok = Token(0, 1);
const Fmt kFixed = Fixed2();

FFld Child(const std::string& name, int cls, int slot) { return FieldChild(name, cls, slot); }
FFld Lit(const std::string& open, const std::string& close, int cls, int slot) {
  return FieldLit(open, close, cls, slot);
}

// What the decoder's program reader makes of the region body (version 1).
FF BodyOnly() {
  FF ff;
  ff.ver = 1;
  return ff;
}

Streams Forward(const FF& ff, const std::string& text) {
  Streams s;
  kFields.forward(ff, U(text), text.size(), s);
  return s;
}

// The inverse over `streams` for a region of `n` bytes; the bytes, or the
// failure's message after "!".
std::string Inverse(const Streams& streams, u64 n, const FF& prog = BodyOnly(), u64 block = 0) {
  StreamBuilder b;
  for (const auto& s : streams) b.plain(s);
  Container c = b.finish();
  mc::tv::Src src = c.source(block > 0 ? block : n + 64);
  std::string out(n, '\0');
  const std::string m = Message([&] { kFields.inverse(prog, src, reinterpret_cast<u8*>(out.data()), n); });
  return m.empty() ? out : "!" + m;
}

// Through the program writer, the container writer and the payload decoder.
bool DecodesTo(const Streams& streams, const std::string& text) {
  mc::m2::Region region;
  region.len = text.size();
  region.kind = 11;
  region.prog = std::make_shared<FF>(BodyOnly());
  region.body = {1};
  const std::vector<u8> payload = BuildPayload({region}, streams);
  std::string out(text.size(), '\0');
  return mkav::mathcodec::Decode(payload.data(), payload.size(), reinterpret_cast<u8*>(out.data()), out.size()) &&
         out == text;
}

class McFields : public ::testing::Test {
 protected:
  void TearDown() override { mc::ResetState(); }
};

FF XmlChildren(int flags, u64 nrec) {
  FF ff = FieldsChildren(false).ff;
  ff.flags = flags;
  ff.nrec = nrec;
  return FieldsProgram(ff, {Columns({&kInt, &kFixed}), Columns({&kTok})});
}


TEST_F(McFields, RecordsRoundTripByteForByte) {
  for (const FieldsCase& c : FieldsSamples()) {
    const Streams streams = Forward(c.ff, c.text);
    EXPECT_EQ(Inverse(streams, c.text.size()), c.text) << c.name;
    EXPECT_TRUE(DecodesTo(streams, c.text)) << c.name;
    // A program kept in the region body (version 0) writes no program
    // streams and decodes the same.
    FF inline_prog = c.ff;
    inline_prog.ver = 0;
    const Streams bare = Forward(inline_prog, c.text);
    EXPECT_EQ(bare.size() + 2, streams.size()) << c.name;
    EXPECT_EQ(Inverse(bare, c.text.size(), inline_prog), c.text) << c.name;
  }
}

TEST_F(McFields, StreamsCarryTheProgramThenTheClasses) {
  const std::string xml = FieldsChildren(false).text;
  const FF ff = XmlChildren(0, 3);
  const Streams s = Forward(ff, xml);
  EXPECT_EQ(s[0], mcvec<i64>(ff.b.begin(), ff.b.end()));
  EXPECT_EQ(s[1], mcvec<i64>(ff.s.begin(), ff.s.end()));
  EXPECT_EQ(s[2], (mcvec<i64>{0, 1, 0}));  // template ids
  EXPECT_EQ(s[3], (mcvec<i64>{1, 2, 3}));  // id
  // price: the exception row keeps the last value taken; then the
  // negative zero rows, the exception gaps, lengths and bytes.
  EXPECT_EQ(s[4], (mcvec<i64>{250, 0, 0}));
  EXPECT_EQ(s[5], (mcvec<i64>{1}));
  EXPECT_EQ(s[6], (mcvec<i64>{2}));
  EXPECT_EQ(s[7], (mcvec<i64>{3}));
  EXPECT_EQ(s[8], (mcvec<i64>{'n', '/', 'a'}));
}

// Three repeats of one child map to the first three fields with its texts,
// in order; a fourth has no field.
TEST_F(McFields, RepeatedChildrenTakeFieldsInOrder) {
  FF ff;
  ff.nrec = 2;
  ff.sep = "\n";
  ff.wraps = {{0, "r", ""}};
  ff.fields = {Child("v", 1, 0), Child("v", 1, 1), Child("v", 1, 2)};
  ff.tpls = {{0, "", {0, 1, 2}}};
  ff = FieldsProgram(ff, {Columns({&kInt, &kInt, &kInt})});
  const std::string text = "<r><v>1</v><v>2</v><v>3</v></r>\n<r><v>4</v><v>5</v><v>6</v></r>";
  const Streams s = Forward(ff, text);
  EXPECT_EQ(s[3], (mcvec<i64>{1, 4}));
  EXPECT_EQ(s[4], (mcvec<i64>{2, 5}));
  EXPECT_EQ(s[5], (mcvec<i64>{3, 6}));
  EXPECT_EQ(Inverse(s, text.size()), text);
  EXPECT_EQ(Message([&] { Forward(ff, "<r><v>1</v><v>2</v><v>3</v><v>4</v></r>\n<r></r>"); }),
            "fields: field repeated more often than the dictionary has");
}

// Every message of the forward, each from one mismatched input.
TEST_F(McFields, ForwardRefusesWhatTheProgramDoesNotDescribe) {
  const FF children = XmlChildren(0, 3);
  FF no_program = children;
  no_program.has_prog = false;
  FF many = children;
  many.nrec = 2;
  FF reordered = XmlChildren(0, 3);
  reordered = FieldsProgram(reordered, {Columns({&kInt, &kFixed}), Columns({&kTok})}, {1, 0, 2});
  FF strict = children;
  strict.frame.classes[1].parts[static_cast<size_t>(strict.frame.classes[1].slot_parts[1])].slot.fmt.exceptions = 0;
  const std::string xml = FieldsChildren(false).text;
  struct Case {
    const FF* ff;
    std::string text;
    const char* message;
  } cases[] = {
      {&no_program, xml, "fields: forward needs the program"},
      {&children, "x" + xml, "fields: the region does not parse"},
      {&children, xml + "\n", "fields: the region does not parse"},
      {&children, xml + ";", "fields: the region does not parse"},
      {&many, xml, "fields: record count"},
      {&children, "<rec></rec>\n<row></row>\n<row></row>", "fields: unknown wrapper"},
      {&children, "<row><x>1</x></row>\n<row></row>\n<row></row>", "fields: unknown field"},
      {&children, "<row><id>1</id><id>1</id></row>\n<row></row>\n<row></row>",
       "fields: field repeated more often than the dictionary has"},
      {&children, "<row><id>1</id></row>\n<row></row>\n<row></row>", "fields: unknown template"},
      {&children,
       "<row><id>1</id><price>1.00</price><cur>USD</cur></row>\n" + xml.substr(xml.find('\n') + 1),
       "fields: a constant field differs"},
      {&strict, xml, "fields: a value does not parse"},
      {&reordered, xml, "fields: class 0 must be decoded first"},
  };
  for (const Case& c : cases) EXPECT_EQ(Message([&] { Forward(*c.ff, c.text); }), c.message) << c.text;
  // Without the trailing separator flag the region must end on a record,
  // with it on the separator.
  EXPECT_EQ(Message([&] { Forward(XmlChildren(1, 3), xml); }), "fields: the region does not parse");
}

// A template whose fields are all constant adds a row only to class 0; a
// class whose template lacks one of its slots misses values.
TEST_F(McFields, ConstantTemplatesAddNoColumnRows) {
  FF ff;
  ff.nrec = 3;
  ff.sep = "\n";
  ff.wraps = {{1, "<e", "/>"}};
  ff.fields = {FieldConst(Lit(" k=\"", "\"", 0, 0), "x"), Lit(" v=\"", "\"", 1, 0), Lit(" w=\"", "\"", 1, 1)};
  ff.tpls = {{0, "", {0}}, {0, "", {1, 2}}, {0, "", {1}}};
  ff = FieldsProgram(ff, {Columns({&kInt, &kInt})});
  const std::string text = "<e k=\"x\"/>\n<e v=\"1\" w=\"2\"/>\n<e k=\"x\"/>";
  const Streams s = Forward(ff, text);
  EXPECT_EQ(s[2], (mcvec<i64>{0, 1, 0}));
  EXPECT_EQ(s[3], (mcvec<i64>{1}));
  EXPECT_EQ(Inverse(s, text.size()), text);
  EXPECT_EQ(Message([&] { Forward(ff, "<e k=\"x\"/>\n<e v=\"1\"/>\n<e k=\"x\"/>"); }),
            "fields: a class has missing values");
}

TEST_F(McFields, ClassParsingTakesValuesTokensAndExceptions) {
  Fmt strict = Int();
  const mc::tv::Cls cls = Columns({&kFixed, &strict, &kTok});
  const std::string long_number(193, '1');
  const mcvec<mcvec<std::string_view>> texts = {
      {"1.50", "007", long_number, "-0.00"}, {"1", "2", "3", "-4"}, {"a", "", " b ", "007"}};
  mc::tv::ParsedClass pc;
  mc::m2::KindFields::fields_parse_class(cls, texts, 4, pc);
  EXPECT_EQ(pc.values[0], (mcvec<i64>{150, 150, 150, 0}));
  EXPECT_EQ(pc.neg_zero[0], (mcvec<u8>{0, 0, 0, 1}));
  EXPECT_EQ(pc.exc_rows[0], (mcvec<int>{1, 2}));
  EXPECT_EQ(pc.exc_texts[0], (mcvec<std::string>{"007", long_number}));
  EXPECT_EQ(pc.values[1], (mcvec<i64>{1, 2, 3, -4}));
  EXPECT_EQ(pc.tokens[2], (mcvec<std::string>{"a", "", " b ", "007"}));
  EXPECT_TRUE(pc.tokens[0].empty());
  // Without exceptions a text of 193 bytes, or one that prints back
  // otherwise, fails; a missing text fails before any value is read.
  const mc::tv::Cls ints = Columns({&strict});
  for (const std::string& t : {long_number, std::string("007"), std::string("+1")}) {
    const mcvec<mcvec<std::string_view>> one = {{t}};
    EXPECT_EQ(Message([&] { mc::m2::KindFields::fields_parse_class(ints, one, 1, pc); }),
              "fields: a value does not parse")
        << t;
  }
  const mcvec<mcvec<std::string_view>> short_list = {{"1"}};
  EXPECT_EQ(Message([&] { mc::m2::KindFields::fields_parse_class(ints, short_list, 2, pc); }),
            "fields: a class has missing values");
}

TEST_F(McFields, RowLayoutFollowsTheTemplates) {
  const FF ff = XmlChildren(0, 3);
  mc::tv::Src src = mc::tv::Src::placeholder(nullptr);
  mc::tv::Decoder dec(ff.frame, src);
  mc::m2::fields_setup_rows(ff, {0, 1, 1, 0}, dec);
  EXPECT_EQ(dec.lines, 4u);
  EXPECT_EQ(dec.rows[0], (mcvec<i64>{0, 1, 2, 3}));
  EXPECT_EQ(dec.line_row[0], (mcvec<i64>{0, 1, 2, 3, 4}));
  EXPECT_EQ(dec.rows[1], (mcvec<i64>{0, 1, 2, 3}));
  EXPECT_EQ(dec.rows[2], (mcvec<i64>{0, 3}));
  EXPECT_EQ(dec.line_row[2], (mcvec<i64>{0, 1, 1, 1, 2}));
  EXPECT_EQ(dec.class_rows[2], 2u);
  for (i64 bad : {-1, 2}) {
    EXPECT_EQ(Message([&] { mc::m2::fields_setup_rows(ff, {0, bad}, dec); }), "fields: bad template id") << bad;
  }
}

// `streams` with their program replaced by `ff`'s after `edit` changed its
// frame.
Streams Reprogrammed(Streams streams, FF ff, const std::function<void(mc::tv::Frame&)>& edit) {
  edit(ff.frame);
  ff.b.clear();
  ff.s.clear();
  mc::m2::W2 w{ff.b, ff.s};
  mc::m2::write_fields_prog(w, ff, mc::m2::dtx::wr_text_body(ff.frame));
  streams[0].assign(ff.b.begin(), ff.b.end());
  streams[1].assign(ff.s.begin(), ff.s.end());
  return streams;
}

// Every message of the inverse, each from damaged streams or from a
// program that does not match them. The value model checks every column
// against its row count, so the row checks of the printer are reached by
// programs whose classes skip decoding a slot.
TEST_F(McFields, InverseRefusesDamagedStreams) {
  const std::string xml = FieldsChildren(false).text;
  const std::string gapped_text = FieldsGapped().text;
  const FF children = XmlChildren(0, 3);
  const Streams good = Forward(children, xml);
  const Streams gapped = Forward(FieldsGapped().ff, gapped_text);
  FF empty_records;
  empty_records.nrec = 2;
  empty_records.flags = 2;
  empty_records.wraps = {{1, "{", "}"}};
  empty_records.tpls = {{0, "", {}}};
  empty_records = FieldsProgram(empty_records, {});
  const std::string empty_text = "{} {}\n";
  auto with = [](Streams s, size_t i, mcvec<i64> v) {
    s[i] = std::move(v);
    return s;
  };
  auto skip = [](int cls, std::vector<std::pair<int, int>> steps) {
    return [cls, steps](mc::tv::Frame& f) {
      f.classes[static_cast<size_t>(cls)].steps.assign(steps.begin(), steps.end());
    };
  };
  Streams cut_program = good;
  cut_program[0].pop_back();
  struct Case {
    const char* name;
    Streams streams;
    u64 n;
    const char* message;
  } cases[] = {
      {"program byte", with(good, 0, {300}), xml.size(), "fields: bad program byte"},
      {"negative program byte", with(good, 1, {-1}), xml.size(), "fields: bad program byte"},
      {"program cut short", cut_program, xml.size(), "truncated"},
      {"class order", Reprogrammed(good, children, [](mc::tv::Frame& f) { f.order = {1, 0, 2}; }), xml.size(),
       "fields: class 0 must be decoded first"},
      {"template ids not decoded", Reprogrammed(good, children, skip(0, {})), xml.size(), "fields: template ids"},
      {"template ids short", with(good, 2, {0, 1}), xml.size(), "index out of range"},
      {"template id", with(good, 2, {0, 1, 2}), xml.size(), "fields: bad template id"},
      {"token row", Reprogrammed(good, children, skip(2, {})), xml.size(), "fields: token row"},
      {"column row",
       Reprogrammed(good, children,
                    [&](mc::tv::Frame& f) {
                      skip(1, {{1, 0}})(f);
                      skip(2, {})(f);
                    }),
       xml.size(), "fields: column row"},
      {"gap row", Reprogrammed(Forward(empty_records, empty_text), empty_records, skip(0, {{1, 0}})),
       empty_text.size(), "fields: gap row"},
      {"output overrun", good, xml.size() - 1, "fields: output overrun"},
      {"output length", good, xml.size() + 1, "fields: output length mismatch"},
      {"gap overrun", gapped, gapped_text.size() - 1, "fields: output overrun"},
  };
  for (const Case& c : cases) EXPECT_EQ(Inverse(c.streams, c.n), std::string("!") + c.message) << c.name;
}

// A crafted program declaring 2^40 records for a region of 100 bytes is
// refused before anything is sized by the count, in both directions; so
// is a row layout larger than the block's decode memory.
TEST_F(McFields, RecordCountsAreBoundedBeforeAllocation) {
  FF huge = XmlChildren(0, 3);
  huge.nrec = u64{1} << 40;
  huge = FieldsProgram(huge, {Columns({&kInt, &kFixed}), Columns({&kTok})});
  const Streams program = {mcvec<i64>(huge.b.begin(), huge.b.end()), mcvec<i64>(huge.s.begin(), huge.s.end())};
  EXPECT_EQ(Inverse(program, 100), "!fields: record count");
  EXPECT_EQ(Message([&] { Forward(huge, std::string(100, ' ')); }), "fields: record count");

  // 64 column classes and 40000 records of two bytes: half the region
  // length, but 64 x 40001 layout entries are more than the decode memory
  // of an 80000-byte block allows.
  FF wide;
  wide.nrec = 40000;
  wide.sep = "";
  wide.wraps = {{1, "{", "}"}};
  wide.tpls = {{0, "", {}}};
  std::vector<mc::tv::Cls> classes(63, Columns({&kInt}));
  for (int c = 1; c <= 63; ++c) wide.fields.push_back(Lit("\"" + std::to_string(c) + "\":", "", c, 0));
  wide = FieldsProgram(wide, classes);
  const std::string text(80000, ' ');
  const Streams wide_program = {mcvec<i64>(wide.b.begin(), wide.b.end()), mcvec<i64>(wide.s.begin(), wide.s.end())};
  EXPECT_EQ(Inverse(wide_program, text.size(), BodyOnly(), text.size()),
            "!fields: record layout exceeds the decode memory");
  EXPECT_EQ(Message([&] { Forward(wide, text); }), "fields: record layout exceeds the decode memory");
}

// Fields without markup write nothing: a template of 1000 of them for
// every one of 10 records would loop without output; the region's length
// bounds the members before that.
TEST_F(McFields, MembersAreBoundedByTheRegion) {
  FF ff;
  ff.nrec = 10;
  ff.wraps = {{1, "", ""}};
  ff.fields = {FieldConst(Lit("", "", 0, 0), "")};
  ff.tpls = {{0, "", mcvec<int>(1000, 0)}};
  ff = FieldsProgram(ff, {});
  const Streams s = {mcvec<i64>(ff.b.begin(), ff.b.end()), mcvec<i64>(ff.s.begin(), ff.s.end()), mcvec<i64>(10, 0)};
  EXPECT_EQ(Inverse(s, 100), "!fields: output overrun");
}

TEST_F(McFields, ProgramsAreWrittenByDiscoveryOnly) {
  mcvec<u8> out;
  EXPECT_EQ(Message([&] { kFields.write(XmlChildren(0, 3), out); }), "fields: programs are written by discovery");
  EXPECT_STREQ(mc::m2::kind_of(11).name, "fields");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
