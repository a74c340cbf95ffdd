// Randomised comparisons of the math codec's soft float arithmetic and
// decimal conversions with the processor and the C++ library. The test suite
// runs them on a small count; bench/mathcodec/check_numerics runs 10^7.
// Each returns an empty text when everything agreed, else the first
// disagreements.
#pragma once

#include <string>

#include "core/common/types.h"

namespace mctest {

// mcf::add, mul, div, sqrt, to_f32 and from_f32 against x86-64 scalar SSE
// on `count` operand pairs rich in subnormals, NaNs, infinities and zeros.
std::string CompareArithmetic(mkav::u64 count, mkav::u64 seed);

// mcf::to_chars64 and to_chars32 against std::to_chars on `count` values of
// each width, and the text parsed back with mcf::from_chars_impl.
std::string CompareShortest(mkav::u64 count, mkav::u64 seed);

// mcf::to_chars64_general against std::to_chars in general format, at
// precisions 1 to 17.
std::string CompareGeneral(mkav::u64 count, mkav::u64 seed);

// mcf::from_chars_impl against std::from_chars on random decimal texts of
// up to 40 digits with exponents up to +-400, for both widths.
std::string CompareParsing(mkav::u64 count, mkav::u64 seed);

}  // namespace mctest
