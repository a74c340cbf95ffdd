// A tuple program and region for the tests and the fuzz seeds: records of
// one header byte, a one-byte length, two extra bytes after a header 7 and
// padding to 4; payloads of two integers and a binary32 (the template's
// decimal as a float), a 4-byte name and a text template
// "id=<int> v=<two decimals> n=<word>", with raw records, a text that does
// not parse, value exceptions, a negative zero and a disagreeing length.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "coders/mathcodec/regions/tuple.h"
#include "tests/mathcodec/text_builder.h"

namespace mctest {

struct TupleLayout {
  int char_mode = 0;
  int text_mode = 0;
  mc::tv::Fmt char_fmt = Token(4, 2);
  // Stage lists of the three numeric fields (segment 0) and of the
  // template's id and decimal slots (segment 2, slots 0 and 1).
  mcvec<mc::tv::TStage> a_stages;
  mcvec<mc::tv::TStage> b_stages;
  mcvec<mc::tv::TStage> f_stages;
  mcvec<mc::tv::TStage> id_stages;
  mcvec<mc::tv::TStage> v_stages;

  mc::m2::FTu framing() const;
  // The program bytes discovery would write.
  mcvec<u8> body() const;
  // The region's program over `n` bytes.
  mc::m2::Prog prog(u64 n) const;
};

// Stage type 24: the float `width` bits wide predicted from `key`'s
// integers scaled down by `digits` decimals.
mc::tv::TStage FloatFromKey(int width, int digits, const mc::tv::Key& key);

// Appends one record of the sample layout.
void TupleRecord(std::vector<u8>& out, u8 type, const std::vector<u8>& payload, u8 fill);

std::vector<u8> TupleSample();

// Programs over the sample, named: every token mode the kind writes, and
// stage lists that read other slots through keys.
mcvec<std::pair<std::string, TupleLayout>> TuplePrograms();

}  // namespace mctest
