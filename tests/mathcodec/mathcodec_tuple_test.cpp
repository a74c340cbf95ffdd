#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/mathcodec_tls.h"
#include "coders/mathcodec/mathcodec_tokmode.h"
#include "coders/mathcodec/mathcodec_tuple.h"
#include "tests/mathcodec/payload_builder.h"
#include "tests/mathcodec/stream_builder.h"
#include "tests/mathcodec/text_builder.h"

namespace mc {
namespace {

using Bytes = std::vector<u8>;

tv::Part Lit(const std::string& text) {
  tv::Part p;
  p.text = text;
  return p;
}

tv::Part SlotPart(const tv::Fmt& f, int token_mode = 0) {
  tv::Part p;
  p.lit = false;
  p.slot.fmt = f;
  p.slot.tok_mode = token_mode;
  return p;
}

// Records of one header byte, a one-byte length, two extra bytes after a
// header 7, padding to 4; payload: a 16-bit and an 8-bit number, a 4-byte
// name, then a length byte and the text "id=<int> v=<2 decimals> n=<word>".
struct Layout {
  int char_mode = 0;
  int text_mode = 0;
  tv::Fmt char_fmt = mctest::Token(4, 2);

  m2::FTu framing() const {
    m2::FTu tu;
    tu.nhdr = 1;
    tu.lenw = 1;
    tu.align = 4;
    tu.ext_of[std::string(1, '\x07')] = 2;
    tu.hdr_adj[{0, 1}] = 5;
    tu.ext_adj[{1, 2}] = 9;
    return tu;
  }

  mcvec<u8> body() const {
    m2::DSeg numbers;
    numbers.kind = 0;
    numbers.len = 3;
    numbers.bflds = {{0, 0, 2}, {2, 0, 1}};
    numbers.bstages = {{}, {}};
    m2::DSeg chars;
    chars.kind = 1;
    chars.len = 4;
    chars.cflds = {{0, 4}};
    tv::Slot name;
    name.fmt = char_fmt;
    name.tok_mode = char_mode;
    chars.cslots = {name};
    m2::DSeg text;
    text.kind = 2;
    text.parts = {Lit("id="), SlotPart(mctest::Int()), Lit(" v="), SlotPart(mctest::Fixed2()), Lit(" n="),
                  SlotPart(mctest::Token(), text_mode)};
    return m2::write_tuple_body(framing(), {numbers, chars, text});
  }
};

void Record(Bytes& out, u8 type, const Bytes& payload, u8 fill) {
  out.push_back(type);
  out.push_back(static_cast<u8>(payload.size()));
  if (type == 7) {
    out.push_back(fill);
    out.push_back(static_cast<u8>(fill + 1));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  while (out.size() % 4 != 0) out.push_back(fill);
}

Bytes Payload(u16 a, u8 b, const std::string& name, const std::string& text, int lenfix = 0) {
  Bytes p = {static_cast<u8>(a), static_cast<u8>(a >> 8), b};
  p.insert(p.end(), name.begin(), name.end());
  p.push_back(static_cast<u8>(text.size() + static_cast<u64>(lenfix)));
  p.insert(p.end(), text.begin(), text.end());
  return p;
}

// Regular records with repeated names and words, a negative zero, value
// exceptions, a text that does not parse, a length byte that disagrees
// with its text, and two records the segments do not fit.
Bytes Region() {
  Bytes out;
  const char* names[] = {"ab  ", "cdef", "ab  ", "gh\n1"};
  const char* words[] = {"red", "green", "red", "blue"};
  for (int i = 0; i < 24; ++i) {
    std::string text = "id=" + std::to_string(1000 + 3 * i) + " v=" + std::to_string(i % 7) + ".25 n=" + words[i % 4];
    if (i == 5) text = "id=7 v=-0.00 n=x";
    if (i == 6) text = "id=8 v=1.5 n=y";
    if (i == 9) text = "no template here";
    Record(out, static_cast<u8>(i % 3 == 0 ? 7 : i), Payload(static_cast<u16>(i * 977), static_cast<u8>(i), names[i % 4], text, i == 11 ? 3 : 0),
           static_cast<u8>(0xA0 + i));
    if (i == 13) Record(out, 1, Bytes{1, 2}, 0x55);
    if (i == 20) Record(out, 7, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 200}, 0x66);
  }
  return out;
}

std::string DecodeMessage(const Bytes& payload, u64 n, Bytes* out = nullptr) {
  Bytes buffer(n);
  std::string error;
  const bool ok = mkav::mathcodec::detail::DecodeChecked(payload.data(), payload.size(), buffer.data(), n,
                                                           nullptr, &error);
  if (out != nullptr) *out = buffer;
  return ok ? "ok" : error;
}

class McTuple : public ::testing::Test {
 protected:
  void TearDown() override { ResetState(); }
};

TEST_F(McTuple, RecordChains) {
  const m2::FTu tu = Layout{}.framing();
  mcvec<m2::KindTuple::Rec> recs;
  u64 end = 99;
  const Bytes region = Region();
  m2::KindTuple::records(tu, region.data(), region.size(), recs, end);
  EXPECT_EQ(recs.size(), 26u);
  EXPECT_EQ(end, region.size());
  // A record ending at 13 with alignment 4 ends at 16.
  Bytes one;
  Record(one, 7, Bytes(9, 1), 0x77);
  m2::KindTuple::records(tu, one.data(), one.size(), recs, end);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].end, 16u);
  EXPECT_EQ(recs[0].extra, 2);
  const Bytes zero = {1, 0, 0, 0};
  m2::KindTuple::records(tu, zero.data(), zero.size(), recs, end);
  EXPECT_TRUE(recs.empty());
  EXPECT_EQ(end, 0u);
  m2::KindTuple::records(tu, zero.data(), 1, recs, end);
  EXPECT_EQ(end, 0u);
  // A chain that stops early is refused.
  const mcvec<u8> body = Layout{}.body();
  Bytes cut = region;
  cut.push_back(1);
  const m2::Prog prog = m2::make_tuple_prog(body, 0, cut.size(), cut.size());
  EXPECT_EQ(mctest::Message([&] { m2::forward_all(prog, cut.data(), cut.size()); }),
            "tuple region must be exactly the record chain");
}

// The hand-built region goes through forward, the container writer and
// the decoder byte for byte, in every token mode the tuple kind writes.
TEST_F(McTuple, RoundTripsThroughDecode) {
  const Bytes region = Region();
  for (int char_mode : {0, 1}) {
    for (int text_mode : {0, 1, 2}) {
      Layout layout;
      layout.char_mode = char_mode;
      layout.text_mode = text_mode;
      const m2::Prog prog = m2::make_tuple_prog(layout.body(), 0, region.size(), region.size());
      const Bytes payload = mctest::EncodeRegions(prog, region);
      Bytes out;
      EXPECT_EQ(DecodeMessage(payload, region.size(), &out), "ok") << char_mode << text_mode;
      EXPECT_EQ(out, region) << char_mode << " " << text_mode;
    }
  }
  // Only raw records, and an empty region of none.
  Bytes raw;
  Record(raw, 1, Bytes{1, 2}, 3);
  Record(raw, 2, Bytes{4}, 5);
  const m2::Prog prog = m2::make_tuple_prog(Layout{}.body(), 0, raw.size(), raw.size());
  Bytes out;
  EXPECT_EQ(DecodeMessage(mctest::EncodeRegions(prog, raw), raw.size(), &out), "ok");
  EXPECT_EQ(out, raw);
}

TEST_F(McTuple, DamagedStreamsFail) {
  const Bytes region = Region();
  const u64 n = region.size();
  const m2::Prog prog = m2::make_tuple_prog(Layout{}.body(), 0, n, n);
  const m2::Streams good = m2::forward_all(prog, region.data(), n);
  // Stream positions: 0 nrec, 1-3 xrec, 4 hdr0, 5 pad, 6 ext, 7 lenfix,
  // then the template's slots (int: 1, two decimals: 5, words: 2) and its
  // row exceptions (exc.len at 17).
  struct Case {
    u64 stream;
    mcvec<i64> values;
    const char* message;
  };
  const Case cases[] = {
      {0, {static_cast<i64>(n) + 1}, "tuple: more records than bytes"},
      {0, {}, "index out of range"},
      {0, {25}, "tuple region length mismatch"},
      {1, {0, 0}, "tuple: bad raw record positions"},
      {1, {14, -1}, "tuple: bad raw record positions"},
      {1, {26}, "tuple: bad raw records"},
      {2, {1000000}, "tuple region overrun"},
      {17, {-1}, "tuple: bad exception length"},
      {17, {static_cast<i64>(n) + 1}, "tuple: bad exception length"},
  };
  for (const Case& c : cases) {
    m2::Streams streams = good;
    streams[c.stream] = c.values;
    EXPECT_EQ(DecodeMessage(mctest::BuildPayload(prog, streams), n), std::string("check: ") + c.message)
        << c.stream;
  }
  // A character field whose slot codes tokens of another width.
  Layout narrow;
  narrow.char_fmt = mctest::Token(3, 2);
  const m2::Prog bad = m2::make_tuple_prog(narrow.body(), 0, n, n);
  EXPECT_EQ(DecodeMessage(mctest::EncodeRegions(bad, region), n), "check: character field width");
  // Tuple programs are never written by the kind.
  mcvec<u8> bytes;
  EXPECT_EQ(mctest::Message([&] { m2::kind_of(9).write(*prog[0].prog, bytes); }),
            "tuple: programs are written by discovery");
}

TEST_F(McTuple, FixedFieldsLongerThanTheRegion) {
  // One record of a 3-byte numeric segment; the streams claim 40 rows.
  m2::FTu tu;
  tu.nhdr = 0;
  m2::DSeg numbers;
  numbers.kind = 0;
  numbers.len = 3;
  numbers.bflds = {{0, 0, 2}};
  numbers.bstages = {{}};
  const Bytes region = {3, 1, 2, 3};
  const m2::Prog prog = m2::make_tuple_prog(m2::write_tuple_body(tu, {numbers}), 0, 4, 4);
  m2::Streams streams = m2::forward_all(prog, region.data(), 4);
  EXPECT_EQ(DecodeMessage(mctest::BuildPayload(prog, streams), 4), "ok");
  streams[0] = {2};
  EXPECT_EQ(DecodeMessage(mctest::BuildPayload(prog, streams), 4),
            "check: tuple: fixed fields longer than the region");
}

TEST_F(McTuple, TokenModeChoice) {
  EXPECT_EQ(m2::choose_token_mode({}, 0), 2);
  EXPECT_EQ(m2::choose_token_mode({}, 4), 0);
  mcvec<std::string> repeated;
  for (int i = 0; i < 400; ++i) repeated.push_back(i % 2 == 0 ? "alpha-beta-gamma" : "delta-epsilon");
  EXPECT_EQ(m2::choose_token_mode(repeated, 0), 1);
  repeated.push_back("with\nnewline");
  EXPECT_NE(m2::choose_token_mode(repeated, 0), 2);
  // Equal costs: the lower mode.
  EXPECT_EQ(m2::choose_token_mode({""}, 0), 0);
}

TEST_F(McTuple, InternFindsEqualTexts) {
  m2::KindTuple::Intern intern;
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back("text number " + std::to_string(i % 1500));
  for (u64 i = 0; i < texts.size(); ++i) {
    const auto* p = reinterpret_cast<const u8*>(texts[i].data());
    EXPECT_EQ(intern.add(p, static_cast<u32>(texts[i].size())), i % 1500);
  }
  EXPECT_EQ(intern.size(), 1500u);
  EXPECT_GE(intern.slots.size(), 3000u);
  EXPECT_EQ(m2::KindTuple::Intern::hash(nullptr, 0), 0x9E3779B97F4A7C15ull * 0x9E3779B97F4A7C15ull);
}

}  // namespace
}  // namespace mc
