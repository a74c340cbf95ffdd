#include "tests/mathcodec/tuple_builder.h"

#include <string>

namespace mctest {

namespace {

mc::tv::Part Lit(const std::string& text) {
  mc::tv::Part p;
  p.text = text;
  return p;
}

mc::tv::Part SlotPart(const mc::tv::Fmt& f, int token_mode = 0) {
  mc::tv::Part p;
  p.lit = false;
  p.slot.fmt = f;
  p.slot.tok_mode = token_mode;
  return p;
}

std::vector<u8> Payload(mc::u16 a, u8 b, const std::string& name, const std::string& text, int lenfix) {
  std::vector<u8> p = {static_cast<u8>(a), static_cast<u8>(a >> 8), b};
  p.insert(p.end(), name.begin(), name.end());
  p.push_back(static_cast<u8>(text.size() + static_cast<u64>(lenfix)));
  p.insert(p.end(), text.begin(), text.end());
  return p;
}

}  // namespace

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
  numbers.len = 3;
  numbers.bflds = {{0, 0, 2}, {2, 0, 1}};
  numbers.bstages = {{}, {}};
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
  text.parts = {Lit("id="), SlotPart(Int()), Lit(" v="), SlotPart(Fixed2()), Lit(" n="), SlotPart(Token(), text_mode)};
  return mc::m2::write_tuple_body(framing(), {numbers, chars, text});
}

mc::m2::Prog TupleLayout::prog(u64 n) const { return mc::m2::make_tuple_prog(body(), 0, n, n); }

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
    const u8 type = static_cast<u8>(i % 3 == 0 ? 7 : i);
    TupleRecord(out, type, Payload(static_cast<mc::u16>(i * 977), static_cast<u8>(i), names[i % 4], text, i == 11 ? 3 : 0),
                static_cast<u8>(0xA0 + i));
    // A payload too short for the segments travels as a raw record; a
    // text of one unparsable byte as a row exception.
    if (i == 13) TupleRecord(out, 1, {1, 2}, 0x55);
    if (i == 20) TupleRecord(out, 7, {1, 2, 3, 4, 5, 6, 7, 8, 200}, 0x66);
  }
  return out;
}

}  // namespace mctest
