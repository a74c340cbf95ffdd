/*
 * Builds the two sides of a tuple codec test: sample bytes and the programs that describe them.
 * TupleSample composes payloads and lets TupleRecord frame and pad them, while TupleLayout turns
 * its modes and stage lists into segments and has them written together with its framing. The two
 * sides share no constants, so a change to a field offset, the type with extra bytes, the
 * alignment or a template literal has to be made in both. TuplePrograms varies modes and stages
 * only, never the byte layout.
 */
#include "tests/mathcodec/tuple_builder.h"

#include <bit>
#include <string>

namespace mctest {

namespace {

mc::tv::Part Lit(const std::string& text) {
  mc::tv::Part p;
  p.text = text;
  return p;
}

mc::tv::Part SlotPart(const mc::tv::Fmt& f, int token_mode = 0, const mcvec<mc::tv::TStage>& stages = {}) {
  mc::tv::Part p;
  p.lit = false;
  p.slot.fmt = f;
  p.slot.tok_mode = token_mode;
  p.slot.stages = stages;
  return p;
}

// Bytes 0 to 6 hold a, b and f in little-endian order, bytes 7 to 10 the name, and the text
// follows its own length byte. `name` has to be 4 characters long to fill the segment that body()
// gives it.
std::vector<u8> Payload(mc::u16 a, u8 b, float f, const std::string& name, const std::string& text, int lenfix) {
  std::vector<u8> p = {static_cast<u8>(a), static_cast<u8>(a >> 8), b};
  const auto bits = std::bit_cast<mc::u32>(f);
  for (int k = 0; k < 4; ++k) p.push_back(static_cast<u8>(bits >> (8 * k)));
  p.insert(p.end(), name.begin(), name.end());
  // With lenfix 3, the 21 characters of "id=1033 v=4.25 n=blue" are announced as 24.
  p.push_back(static_cast<u8>(text.size() + static_cast<u64>(lenfix)));
  p.insert(p.end(), text.begin(), text.end());
  return p;
}

mc::tv::Key K(int kind, int a, int b = 0) { return mc::tv::Key{kind, a, b, 0, 0}; }

mc::tv::TStage Stage(int type, const mcvec<mc::tv::Key>& keys = {}, i64 a = 0, i64 b = 0) {
  mc::tv::TStage s;
  s.type = type;
  s.keys = keys;
  s.a = a;
  s.b = b;
  return s;
}

}  // namespace

mc::tv::TStage FloatFromKey(int width, int digits, const mc::tv::Key& key) {
  mc::tv::TStage s = Stage(24, {key});
  s.byte1 = width;
  s.digits = digits;
  return s;
}

mc::m2::FTu TupleLayout::framing() const {
  mc::m2::FTu tu;
  tu.nhdr = 1;
  tu.lenw = 1;
  tu.align = 4;
  tu.ext_of[std::string(1, '\x07')] = 2;
  tu.hdr_adj[{0, 1}] = 5;
  tu.ext_adj[{1, 2}] = 9;
  return tu;
}

mcvec<u8> TupleLayout::body() const {
  mc::m2::DSeg numbers;
  numbers.kind = 0;
  numbers.len = 7;
  // Offsets 0, 2 and 3 with widths 2, 1 and 4 cover the 7 bytes without a gap; bstages lists its
  // stages in the same field order.
  numbers.bflds = {{0, 0, 2}, {2, 0, 1}, {3, 2, 4}};
  numbers.bstages = {a_stages, b_stages, f_stages};
  mc::m2::DSeg chars;
  chars.kind = 1;
  chars.len = 4;
  chars.cflds = {{0, 4}};
  mc::tv::Slot name;
  name.fmt = char_fmt;
  name.tok_mode = char_mode;
  chars.cslots = {name};
  mc::m2::DSeg text;
  text.kind = 2;
  text.parts = {Lit("id="),   SlotPart(Int(), 0, id_stages), Lit(" v="), SlotPart(Fixed2(), 0, v_stages),
                Lit(" n="), SlotPart(Token(), text_mode)};
  return mc::m2::write_tuple_body(framing(), {numbers, chars, text});
}

mc::m2::Prog TupleLayout::prog(u64 n) const { return mc::m2::make_tuple_prog(body(), 0, n, n); }

// Padding is measured on the whole of `out`, so a record starts at a multiple of 4 only if `out`
// was empty or aligned before. The length byte counts the payload alone, which has to stay within
// 255 bytes.
void TupleRecord(std::vector<u8>& out, u8 type, const std::vector<u8>& payload, u8 fill) {
  out.push_back(type);
  out.push_back(static_cast<u8>(payload.size()));
  if (type == 7) {
    out.push_back(fill);
    out.push_back(static_cast<u8>(fill + 1));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  while (out.size() % 4 != 0) out.push_back(fill);
}

std::vector<u8> TupleSample() {
  std::vector<u8> out;
  const char* names[] = {"ab  ", "cdef", "ab  ", "gh\n1"};
  const char* words[] = {"red", "green", "red", "blue"};
  for (int i = 0; i < 24; ++i) {
    std::string text =
        "id=" + std::to_string(1000 + 3 * i) + " v=" + std::to_string(i % 7) + ".25 n=" + words[i % 4];
    if (i == 5) text = "id=7 v=-0.00 n=x";
    if (i == 6) text = "id=8 v=1.5 n=y";
    if (i == 9) text = "no template here";
    // Record 7 gets type 7 too, besides the multiples of 3.
    const u8 type = static_cast<u8>(i % 3 == 0 ? 7 : i);
    // A quarter is exact in binary, so f equals the decimal in the text; records 5 and 6 override
    // both together to keep that.
    float f = static_cast<float>(i % 7) + 0.25f;
    if (i == 5) f = -0.0f;
    if (i == 6) f = 1.5f;
    TupleRecord(out, type,
                Payload(static_cast<mc::u16>(i * 977), static_cast<u8>(i), f, names[i % 4], text, i == 11 ? 3 : 0),
                static_cast<u8>(0xA0 + i));
    // A payload too short for the segments travels as a raw record; a
    // text of one unparsable byte as a row exception.
    if (i == 13) TupleRecord(out, 1, {1, 2}, 0x55);
    if (i == 20) TupleRecord(out, 7, {1, 2, 3, 4, 5, 6, 7, 8, 200}, 0x66);
  }
  return out;
}

mcvec<std::pair<std::string, TupleLayout>> TuplePrograms() {
  mcvec<std::pair<std::string, TupleLayout>> rows;
  for (int char_mode : {0, 1}) {
    for (int text_mode : {0, 1, 2}) {
      TupleLayout layout;
      layout.char_mode = char_mode;
      layout.text_mode = text_mode;
      rows.emplace_back("modes " + std::to_string(char_mode) + std::to_string(text_mode), layout);
    }
  }
  // Keyed stages as discovery writes them (a float predicted from an
  // integer key): keys of template values, which are decoded first, and
  // of an earlier field's final, intermediate and magnitude columns.
  TupleLayout decimal;
  // The key names segment 2, slot 1: "v=2.25" taken as 225 and scaled down by two decimals gives
  // the 2.25 stored in f.
  decimal.f_stages = {FloatFromKey(32, 2, K(0, 2, 1))};
  rows.emplace_back("float field from the template's decimal slot", decimal);
  TupleLayout template_key;
  template_key.text_mode = 2;
  template_key.v_stages = {FloatFromKey(64, 0, K(0, 2, 0))};
  rows.emplace_back("template slot keyed on an earlier template slot", template_key);
  TupleLayout staged;
  staged.char_mode = 1;
  staged.id_stages = {Stage(0), Stage(2, {}, 3, 1)};
  staged.a_stages = {FloatFromKey(64, 0, K(1, 2, 0)), Stage(0)};
  staged.b_stages = {FloatFromKey(32, 3, K(6, 2, 0))};
  staged.f_stages = {FloatFromKey(32, 0, K(2, 0, 0)), FloatFromKey(64, 1, K(3, 0, 1))};
  rows.emplace_back("fields keyed on staged columns", staged);
  return rows;
}

}  // namespace mctest
