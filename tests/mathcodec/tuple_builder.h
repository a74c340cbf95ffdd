// A tuple program and region for the tests and the fuzz seeds: records of
// one header byte, a one-byte length, two extra bytes after a header 7 and
// padding to 4; payloads of two numbers, a 4-byte name and a text template
// "id=<int> v=<two decimals> n=<word>", with raw records, a text that does
// not parse, value exceptions, a negative zero and a disagreeing length.
#pragma once

#include <vector>

#include "coders/mathcodec/mathcodec_tuple.h"
#include "tests/mathcodec/text_builder.h"

namespace mctest {

struct TupleLayout {
  int char_mode = 0;
  int text_mode = 0;
  mc::tv::Fmt char_fmt = Token(4, 2);

  mc::m2::FTu framing() const;
  // The program bytes discovery would write.
  mcvec<u8> body() const;
  // The region's program over `n` bytes.
  mc::m2::Prog prog(u64 n) const;
};

// Appends one record of the sample layout.
void TupleRecord(std::vector<u8>& out, u8 type, const std::vector<u8>& payload, u8 fill);

std::vector<u8> TupleSample();

}  // namespace mctest
