/*
 * Checks that a field program survives being written to bytes and read back, and that the reader
 * refuses malformed ones with exact messages. A program is written either into one buffer, where
 * numbers and string bytes interleave, or into two, where string bytes are kept apart. A fixed
 * sample is compared with hand-worked bytes, then edited one fault at a time for the error cases.
 * Random programs go through write, read and write again, which must give identical bytes in both
 * forms.
 */
#include <gtest/gtest.h>

#include <functional>

#include "coders/mathcodec/regions/fields_program.h"
#include "tests/mathcodec/program_gen.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using Bytes = std::vector<u8>;

using mctest::SlotPart;
using mctest::Template;

// Makes a field backed by a column. Kind 1 stores its opening and closing texts literally, so the
// name must bring its own `="` and the close is the quote; kind 0 leaves close empty because its
// tags are derived from the name.
m2::FFld Column(int kind, std::string name, int cls, int slot) {
  m2::FFld f;
  f.kind = kind;
  f.name = std::move(name);
  if (kind == 1) f.close = "\"";
  f.col_cls = cls;
  f.col_slot = slot;
  return f;
}

// A sound program: records "rec" of the element x, the attribute y="..."
// and the constant element c, and records wrapped in "<r a>" ... "</r>"
// of y alone; class 0 holds the template id, class 1 the two columns.
m2::FF Fields() {
  m2::FF ff;
  ff.nrec = 3;
  ff.sep = "\n";
  // The bit of value 2 is clear, so class 0 has to hold exactly one slot. Setting that bit demands
  // a second slot for the gaps.
  ff.flags = 1;
  // A wrapper of kind 0 stores just an element name, while kind 1 stores both of its texts.
  ff.wraps = {{0, "rec", ""}, {1, "<r a>", "</r>"}};
  m2::FFld c;
  c.name = "c";
  c.is_const = true;
  c.text = "7";
  // The constant c keeps its default column: a constant is written as name and text, without class
  // or slot.
  ff.fields = {Column(0, "x", 1, 0), Column(1, "y=\"", 1, 1), c};
  ff.tpls = {{0, "rec", {0, 1, 2}}, {1, "r", {1}}};
  tv::Frame& f = ff.frame;
  f.ncls = f.nnamed = 2;
  f.classes = {Template(0, {SlotPart()}), Template(1, {SlotPart(), SlotPart()})};
  f.order = {0, 1};
  return ff;
}

Bytes Inline(const m2::FF& ff) {
  mcvec<u8> out;
  // Both halves of the writer get the same buffer, so the bytes of a string land directly behind
  // its length. Split passes two buffers instead.
  m2::W2 w{out, out};
  m2::write_fields_prog(w, ff, m2::dtx::wr_text_body(ff.frame));
  return {out.begin(), out.end()};
}

std::pair<Bytes, Bytes> Split(const m2::FF& ff) {
  mcvec<u8> b, s;
  m2::W2 w{b, s};
  m2::write_fields_prog(w, ff, m2::dtx::wr_text_body(ff.frame));
  return {{b.begin(), b.end()}, {s.begin(), s.end()}};
}

m2::FF ReadSplit(const Bytes& b, const Bytes& s) {
  Rd rb{b.data(), b.data() + b.size()}, rs{s.data(), s.data() + s.size()};
  m2::R2 r{rb, rs};
  m2::FF ff;
  m2::read_fields_prog(r, ff);
  // Leftover bytes in either stream would mean that writer and reader disagree about the layout,
  // even if the fields happened to match.
  EXPECT_EQ(rb.cur, rb.end);
  EXPECT_EQ(rs.cur, rs.end);
  return ff;
}

// Reads the one-buffer form through a single shared cursor and turns the outcome into text: the
// exception's message, "ok", or "bytes left" when the reader stops early. The cursor lives outside
// the try block so that it can be checked afterwards.
std::string ReadMessage(const Bytes& b) {
  Rd rd{b.data(), b.data() + b.size()};
  try {
    m2::R2 r{rd, rd};
    m2::FF ff;
    m2::read_fields_prog(r, ff);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return rd.cur == rd.end ? "ok" : "bytes left";
}

// Compares what is stored in the bytes and leaves out the derived lists, so a program on which
// derive() never ran can be compared with one that was read.
void ExpectSame(const m2::FF& a, const m2::FF& b) {
  EXPECT_EQ(a.nrec, b.nrec);
  EXPECT_EQ(a.sep, b.sep);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.wraps, b.wraps);
  EXPECT_EQ(a.fields, b.fields);
  EXPECT_EQ(a.tpls, b.tpls);
  EXPECT_EQ(a.frame, b.frame);
}

TEST(McFieldsProg, Bytes) {
  m2::FF ff = Fields();
  const auto [b, s] = Split(ff);
  const Bytes frame = [&] {
    const mcvec<u8> f = m2::dtx::wr_text_body(ff.frame);
    return Bytes(f.begin(), f.end());
  }();
  // The low bits of a field byte are the kind and 0x80 marks a constant. A column field goes on
  // with its text lengths, class and slot: 0x01, 3, 1, 1, 1 is a 3-byte opening, a 1-byte close,
  // class 1, slot 1. A template is wrapper, name length, field count and field indexes, so 1, 1,
  // 1, 1 is wrapper 1, a 1-byte name and the single field 1.
  Bytes head = {3, 1, 1,                       // nrec, sep's length, flags
                2, 0, 3, 1, 5, 4,              // wrappers: element "rec", texts "<r a>" "</r>"
                3, 0x00, 1, 1, 0,              // fields: element x in (1, 0)
                0x01, 3, 1, 1, 1,              // attribute y="..." in (1, 1)
                0x80, 1, 1,                    // constant element c: "7"
                2, 0, 3, 3, 0, 1, 2, 1, 1, 1, 1};  // templates
  head.insert(head.end(), frame.begin(), frame.end());
  EXPECT_EQ(b, head);
  // No separators are needed, since the lengths in the other stream cut this apart in writing
  // order: separator, wrapper texts, field texts, template names.
  const std::string strings = "\nrec<r a></r>xy=\"\"c7recr";
  EXPECT_EQ(s, Bytes(strings.begin(), strings.end()));

  // Inline, each string's bytes follow its length.
  const Bytes one = Inline(ff);
  // Record count 3, separator length 1 and its newline, flags 1, two wrappers, kind 0, name length
  // 3, then the first letter of "rec".
  EXPECT_EQ(Bytes(one.begin(), one.begin() + 8), (Bytes{3, 1, '\n', 1, 2, 0, 3, 'r'}));
  EXPECT_EQ(one.size(), b.size() + s.size());

  // An empty separator is the number 0 and no string byte.
  ff.sep.clear();
  const auto [b2, s2] = Split(ff);
  EXPECT_EQ(b2[1], 0);
  EXPECT_EQ(s2.size(), s.size() - 1);

  // Both forms read back to the same program, with its lists derived.
  const m2::FF back = ReadSplit(b, s);
  ExpectSame(back, Fields());
  // Elements and kind 0 wrappers get angle brackets around the name; attributes and kind 1
  // wrappers reuse their stored texts unchanged.
  EXPECT_EQ(back.fld_open, (mcvec<std::string>{"<x>", "y=\"", "<c>"}));
  EXPECT_EQ(back.fld_close, (mcvec<std::string>{"</x>", "\"", "</c>"}));
  EXPECT_EQ(back.wrap_open, (mcvec<std::string>{"<rec>", "<r a>"}));
  EXPECT_EQ(back.wrap_close, (mcvec<std::string>{"</rec>", "</r>"}));
  // x and y share class 1, which the first template lists once; the
  // constant field adds nothing.
  EXPECT_EQ(back.tpl_cls, (mcvec<mcvec<int>>{{1}, {1}}));

  // Version 0 is a zero byte followed by the whole program in the one-buffer form.
  Bytes v0 = {0};
  v0.insert(v0.end(), one.begin(), one.end());
  Rd rd{v0.data(), v0.data() + v0.size()};
  auto p = m2::read_fields(rd);
  EXPECT_EQ(rd.cur, rd.end);
  EXPECT_EQ(p->ver, 0);
  EXPECT_TRUE(p->has_prog);
  ExpectSame(*p, Fields());
  EXPECT_EQ(p->tpl_cls, back.tpl_cls);

  // Version 1 is the byte 1 alone; the program waits in the streams.
  const Bytes v1 = {1, 0x55};
  rd = Rd{v1.data(), v1.data() + v1.size()};
  p = m2::read_fields(rd);
  EXPECT_EQ(p->ver, 1);
  EXPECT_FALSE(p->has_prog);
  // The cursor must stop before 0x55, which does not belong to the version byte.
  EXPECT_EQ(rd.cur, v1.data() + 1);
  for (const u8 version : {2, 255}) {
    const Bytes v = {version};
    rd = Rd{v.data(), v.data() + 1};
    try {
      m2::read_fields(rd);
      ADD_FAILURE() << int{version};
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "fields: unknown version");
    }
  }
}

TEST(McFieldsProg, Derive) {
  m2::FF ff;
  // The fields below refer to classes up to 3, so the frame needs four; their contents can stay
  // empty for deriving.
  ff.frame.classes.resize(4);
  ff.fields = {Column(0, "x", 2, 0), Column(1, "a=", 3, 0), Column(0, "y", 2, 1), Column(0, "z", 1, 0)};
  ff.fields[3].is_const = true;
  // The first template visits y, a, x and z. The first three give classes 2, 3 and 2, kept as {2,
  // 3}; z names class 1 but is constant, so it adds nothing.
  ff.tpls = {{0, "", {2, 1, 0, 3}}, {0, "", {}}, {0, "", {3, 0}}};
  ff.derive();
  EXPECT_EQ(ff.fld_open[0], "<x>");
  EXPECT_EQ(ff.fld_close[0], "</x>");
  EXPECT_EQ(ff.fld_open[1], "a=");
  EXPECT_EQ(ff.fld_close[1], "\"");
  EXPECT_EQ(ff.tpl_cls, (mcvec<mcvec<int>>{{2, 3}, {}, {2}}));
  // Deriving again rebuilds the lists rather than adding to them.
  ff.derive();
  EXPECT_EQ(ff.fld_open.size(), 4u);
  EXPECT_EQ(ff.tpl_cls.size(), 3u);
}

// The writer does not validate, so a broken program can be written as it is and the refusal comes
// from the reader.
TEST(McFieldsProg, Messages) {
  using Edit = std::function<void(m2::FF&)>;
  // Sets the gaps bit and gives class 0 the second slot it demands, of the given type. Type 2 is
  // accepted as a token column, type 5 is not.
  const auto gaps = [](m2::FF& f, int type) {
    f.flags = 2;
    f.frame.classes[0] = Template(0, {SlotPart(), SlotPart(type)});
  };
  const struct {
    const char* what;
    Edit edit;
    const char* message;
  } cases[] = {
      {"sound", [](m2::FF&) {}, "ok"},
      {"constant attribute 0x81",
       [](m2::FF& f) { f.fields[1].is_const = true; },
       "ok"},
      {"wrapper kind 2", [](m2::FF& f) { f.wraps[1].kind = 2; }, "fields: bad wrapper"},
      {"field byte 0x02", [](m2::FF& f) { f.fields[0].kind = 2; }, "fields: bad field"},
      {"field byte 0x7F", [](m2::FF& f) { f.fields[0].kind = 0x7F; }, "fields: bad field"},
      {"template wrapper 2", [](m2::FF& f) { f.tpls[1].wrap = 2; }, "fields: bad template wrapper"},
      {"template wrapper -1", [](m2::FF& f) { f.tpls[1].wrap = -1; }, "fields: bad template wrapper"},
      {"template field 3", [](m2::FF& f) { f.tpls[0].flds[2] = 3; }, "fields: bad template field"},
      {"template field -1", [](m2::FF& f) { f.tpls[0].flds[0] = -1; }, "fields: bad template field"},
      {"class 0 two slots",
       [](m2::FF& f) { f.frame.classes[0] = f.frame.classes[1]; },
       "fields: class 0 must hold the template id (and the gaps)"},
      {"gaps with one slot",
       [](m2::FF& f) { f.flags = 3; },
       "fields: class 0 must hold the template id (and the gaps)"},
      {"gaps token", [&](m2::FF& f) { gaps(f, 2); }, "ok"},
      {"gaps number", [&](m2::FF& f) { gaps(f, 5); }, "fields: the gaps must be a token column"},
      {"order 1 0", [](m2::FF& f) { f.frame.order = {1, 0}; }, "ok"},
      {"order 0 0", [](m2::FF& f) { f.frame.order = {0, 0}; }, "fields: class order"},
      {"order short", [](m2::FF& f) { f.frame.order = {0}; }, "fields: class order"},
      {"order 2", [](m2::FF& f) { f.frame.order = {0, 2}; }, "fields: class order"},
      {"order -1", [](m2::FF& f) { f.frame.order = {-1, 1}; }, "fields: class order"},
      {"catch-all column",
       [](m2::FF& f) { f.frame.classes[1] = tv::Cls{}; },
       "fields: a column class without slots"},
      {"slot step",
       [](m2::FF& f) { f.frame.classes[1].steps.emplace_back(1, 2); },
       "fields: op out of range"},
      {"latent step",
       [](m2::FF& f) { f.frame.classes[1].steps.emplace_back(0, 0); },
       "fields: op out of range"},
      {"negative step",
       [](m2::FF& f) { f.frame.classes[0].steps.emplace_back(1, -1); },
       "fields: op out of range"},
      {"latent step in range",
       [](m2::FF& f) {
         // A step pairs 1 with a slot index or 0 with a latent index. The step (0, 0) fails above
         // because the class has no latent; with one declared here, the same step is in range.
         f.frame.classes[1].lat_kinds = {1};
         f.frame.classes[1].lat_args = {{0, 0, 0}};
         f.frame.classes[1].steps.emplace_back(0, 0);
       },
       "ok"},
      {"literal in class 1",
       [](m2::FF& f) { f.frame.classes[1].parts.push_back(tv::Part{}); },
       "fields: a literal in a column class"},
      {"literal in class 0",
       [](m2::FF& f) { f.frame.classes[0].parts.push_back(tv::Part{}); },
       "fields: a literal in a column class"},
      {"min decimals 18",
       [](m2::FF& f) { f.frame.classes[1].parts[1].slot.fmt.min_decimals = 18; },
       "ok"},
      {"min decimals 19",
       [](m2::FF& f) { f.frame.classes[1].parts[1].slot.fmt.min_decimals = 19; },
       "fields: format out of range"},
      {"min decimals 20",
       [](m2::FF& f) { f.frame.classes[1].parts[0].slot.fmt.min_decimals = 20; },
       "fields: format out of range"},
      {"decimals 19",
       [](m2::FF& f) { f.frame.classes[1].parts[0].slot.fmt.decimals = 19; },
       "bad slot format"},
      {"width 64", [](m2::FF& f) { f.frame.classes[1].parts[0].slot.fmt.width = 64; }, "ok"},
      {"width 65",
       [](m2::FF& f) { f.frame.classes[0].parts[0].slot.fmt.width = 65; },
       "bad slot format"},
      {"column class 0", [](m2::FF& f) { f.fields[0].col_cls = 0; }, "fields: bad column"},
      {"column class 2", [](m2::FF& f) { f.fields[1].col_cls = 2; }, "fields: bad column"},
      {"column slot 2", [](m2::FF& f) { f.fields[1].col_slot = 2; }, "fields: bad column"},
      {"column slot -1", [](m2::FF& f) { f.fields[0].col_slot = -1; }, "fields: bad column"},
      {"constant field outside the frame",
       [](m2::FF& f) { f.fields[2].col_cls = 9; },
       "ok"},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh sound program, so a message can come from that one edit alone.
    m2::FF ff = Fields();
    c.edit(ff);
    EXPECT_EQ(ReadMessage(Inline(ff)), c.message) << c.what;
  }
  // The frame reader's messages pass through; strings and counts past the
  // end fail before anything is sized by them.
  const Bytes sound = Inline(Fields());
  // The frame is written last, so the missing byte is noticed by the frame reader.
  EXPECT_EQ(ReadMessage(Bytes(sound.begin(), sound.end() - 1)), "truncated");
  EXPECT_EQ(ReadMessage({3, 5, 'a'}), "truncated string");
  // Ten groups of 7 bits already cover 64 bits, yet the tenth byte 0x81 still asks for another.
  // The zeros behind it show that the failure is not a lack of input.
  EXPECT_EQ(ReadMessage({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0, 0, 0}), "bad varint");
  // After count 3, an empty separator and flags 0, the wrapper count decodes to 2^28 with no byte
  // left.
  EXPECT_EQ(ReadMessage({3, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x01}), "truncated");
  // Two wrappers take at least four bytes, a kind and a length each, but three follow.
  EXPECT_EQ(ReadMessage({3, 0, 0, 2, 0, 0, 0}), "truncated");
  // No wrappers, then two fields of at least three bytes each, with four bytes left.
  EXPECT_EQ(ReadMessage({3, 0, 0, 0, 2, 0x80, 0, 0, 0}), "truncated");
  // Six zeros make an empty but valid program head; the zeros added next begin a frame with no
  // classes.
  Bytes no_class = {0, 0, 0, 0, 0, 0};
  no_class.insert(no_class.end(), {0, 0, 0, 0, 0});
  EXPECT_EQ(ReadMessage(no_class), "text: bad class count");
  // Two streams: a string's bytes come from the string stream only.
  const auto [b, s] = Split(Fields());
  // The number stream is whole; the string stream lacks its last byte, the template name "r".
  Rd rb{b.data(), b.data() + b.size()}, rs{s.data(), s.data() + s.size() - 1};
  m2::R2 r{rb, rs};
  m2::FF ff;
  try {
    m2::read_fields_prog(r, ff);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "truncated string");
  }
}

// A random program the reader accepts: class 0 of the template id (and
// the gaps), column classes of slots alone, fields in those columns or
// constant, templates over the wrappers and fields.
m2::FF RandomFields(mctest::ProgramGen& gen) {
  // Draws up to `most` arbitrary bytes. Zeros and quotes are fine because strings are stored with
  // their length.
  const auto text = [&gen](u64 most) {
    std::string t;
    for (u64 n = gen.Pick(most + 1); t.size() < n;) t.push_back(static_cast<char>(gen.Byte()));
    return t;
  };
  m2::FF ff;
  // Mixes small record counts with wide ones, so that long varints are covered too.
  ff.nrec = gen.Pick(2) ? gen.Pick(100) : static_cast<u64>(gen.Wide());
  ff.sep = text(3);
  ff.flags = static_cast<int>(gen.Pick(4));
  tv::Frame f = gen.Frame(0);
  // The second slot is of type 2 because the gaps must be a token column; the next line drops it
  // when the gaps bit is clear.
  f.classes[0] = Template(0, {SlotPart(gen.Byte() % 8), SlotPart(2)});
  if ((ff.flags & 2) == 0) f.classes[0] = Template(0, {SlotPart(gen.Byte() % 8)});
  for (int c = 1; c < f.ncls; ++c) f.classes[static_cast<size_t>(c)] = gen.Column(c, false);
  ff.frame = f;
  for (u64 n = gen.Pick(4); ff.wraps.size() < n;) {
    const int kind = static_cast<int>(gen.Pick(2));
    // Kind 0 must keep its second text empty: it is not written, so the program read back would
    // differ.
    ff.wraps.push_back({kind, text(6), kind == 1 ? text(6) : ""});
  }
  for (u64 n = gen.Pick(6); ff.fields.size() < n;) {
    m2::FFld fld;
    fld.kind = static_cast<int>(gen.Pick(2));
    fld.name = text(6);
    if (fld.kind == 1) fld.close = text(2);
    // Class 0 holds no columns, so 0 here means that the frame has no column class and forces the
    // field to be constant.
    const int cls = f.ncls > 1 ? 1 + static_cast<int>(gen.Pick(static_cast<u64>(f.ncls - 1))) : 0;
    const int slots = f.classes[static_cast<size_t>(cls)].nslots;
    fld.is_const = cls == 0 || slots == 0 || gen.Pick(3) == 0;
    // Fills in either the text or the column, never both. The unused half is not written and has
    // to stay at its default for the comparison to hold.
    if (fld.is_const) {
      fld.text = text(4);
    } else {
      fld.col_cls = cls;
      fld.col_slot = static_cast<int>(gen.Pick(static_cast<u64>(slots)));
    }
    ff.fields.push_back(fld);
  }
  // A template must name an existing wrapper, so without wrappers there are no templates; without
  // fields, templates stay empty.
  for (u64 n = ff.wraps.empty() ? 0 : gen.Pick(4); ff.tpls.size() < n;) {
    m2::FTpl t;
    t.wrap = static_cast<int>(gen.Pick(ff.wraps.size()));
    t.name = text(4);
    for (u64 k = ff.fields.empty() ? 0 : gen.Pick(5); t.flds.size() < k;) {
      t.flds.push_back(static_cast<int>(gen.Pick(ff.fields.size())));
    }
    ff.tpls.push_back(t);
  }
  return ff;
}

TEST(McFieldsProg, WriteReadWrite) {
  // The fixed seed repeats the same programs on each run, so the printed index identifies a
  // failing one.
  mctest::ProgramGen gen(0x111);
  for (int i = 0; i < 500; ++i) {
    const m2::FF ff = RandomFields(gen);
    const auto [b, s] = Split(ff);
    const m2::FF back = ReadSplit(b, s);
    ExpectSame(back, ff);
    ASSERT_EQ(Split(back), std::make_pair(b, s)) << i;
    const Bytes one = Inline(ff);
    ASSERT_EQ(ReadMessage(one), "ok") << i;
    Rd rd{one.data(), one.data() + one.size()};
    m2::R2 r{rd, rd};
    m2::FF again;
    m2::read_fields_prog(r, again);
    ASSERT_EQ(Inline(again), one) << i;
    // The generated program never had its lists derived, so the two readings are compared with
    // each other.
    ASSERT_EQ(again.tpl_cls, back.tpl_cls) << i;
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
