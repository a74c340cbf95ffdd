// Float cells of table columns: a decimal number kept as a scaled integer at
// the slot's decimals, a fine part with a few extra digits, and the float
// print mode that prints the text back exactly (plain decimals, fixed
// decimals, binary32 shortest or general, binary64 shortest or general one
// to four ulps away). All arithmetic is integer or soft float, so every
// machine prints the same bytes.
#pragma once

#include <string_view>

#include "coders/mathcodec/numerics/value_formats.h"

namespace mc {
namespace tv {

// Largest magnitude of a float cell's value.
inline constexpr i64 kFpValueMax = (i64{1} << 56) - 1;

// The text's value x 10^n when that is an integer of at most 18 digits and
// the text has at most 18 significant digits.
bool fp_dec_to_F(const char* text, u64 len, int n, i64& out);

// The fewest decimals that write the text's value exactly; true when at
// most 18.
bool fp_min_dec(const char* text, u64 len, int& dec);

// v x 10^-count as text (count at most 18); with `trim` trailing zeros of
// the decimals are dropped. Returns the bytes written.
int fp_digits(i64 v, int count, bool trim, char* out);

// The binary64 pattern moved by `steps` ulps, up for positive steps.
u64 fp_ulp_step(u64 bits, int steps);

// Prints a float cell (at most 64 bytes); a mode outside the format's
// arrays or of an unknown kind prints nothing.
char* fp_render(const Fmt& fmt, i64 value, int mode, i64 fine, char* out);

// A cell that prints the text back, trying `preferred` first when it is a
// valid mode without extra decimals. False leaves the outputs untouched.
bool fp_parse(const Fmt& fmt, const char* text, u64 len, i64& value, int& mode, i64& fine,
              int preferred);

}  // namespace tv

namespace m2::dtx {

// How a sample text was written: kind -1 none, 0 plain decimal, 5 fixed
// decimals, 2 binary32 shortest, 1 binary32 general (first precision
// `prec`, every fitting precision in `precs`), 3 binary64 shortest `ulp`
// steps away; `dec` the decimals the kind needs.
struct FPRep {
  i32 kind = -1;
  i32 prec = 0;
  i32 ulp = 0;
  i32 dec = 0;
  i32 precs = 0;
  bool operator==(const FPRep&) const = default;
};

bool fp_rep(std::string_view text, FPRep& rep);

}  // namespace m2::dtx
}  // namespace mc
