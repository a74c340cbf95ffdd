// Value formats of text fields: how one field of a line or a table cell is
// written (integer, fixed or scaled decimal, hexadecimal, binary float, date,
// date-time, token), the parser that turns a field text into a 64-bit value
// and the printer that writes it back. A text counts as a value only when it
// prints back byte for byte, so the printer is part of the stored format;
// floats go through the soft-float routines, never the platform's.
#pragma once

#include "coders/mathcodec/numerics/basics.h"
#include "coders/mathcodec/numerics/decimal_conversion.h"

namespace mc::tv {

// 10^0 .. 10^19.
inline constexpr const u64* P10T = mcf::kP10;

// "00" "01" ... "99", two characters per entry.
extern const char DIG2[201];

// The format of one field. A new format is all zero but `float_bits`.
struct Fmt {
  i32 type = 0;        // 0 integer, 1 fixed decimal, 2 token, 3 hex, 4 float, 5 scaled decimal, 6 date, 7 date-time
  i32 width = 0;       // 0 free; else padded width, token width or hex digits
  i32 align = 0;       // numbers: 0 pad before; tokens: 1 after, 2 none, else before
  i32 zero_pad = 0;    // integers: zero fill up to the width
  i32 decimals = 0;    // fixed: exact decimals; scaled: most decimals and the scale
  i32 plus = 0;        // integers and fixed decimals: "+" before non-negative values
  i32 lead_zero = 0;   // fixed decimals: a digit before the point
  i32 neg_zero = 0;    // the slot carries a per-row negative-zero flag
  i32 float_bits = 32;  // floats: 32 or 64
  i32 min_decimals = 0;  // scaled decimals: decimals always printed
  i32 exceptions = 0;  // texts that do not print back become exceptions
  i32 style = 0;       // hex: 1 upper case; date: 1 m/d/y; date-time form
  i32 ext = 0;         // scaled decimals: float print modes in use
  i32 mode_count = 0;  // print modes in use
  u8 mode_kind[64] = {};
  u8 mode_prec[64] = {};
  u8 mode_extra[64] = {};
  signed char mode_ulp[64] = {};

  bool operator==(const Fmt&) const = default;
};

// Parses exactly `len` bytes as a value of `f`. `neg` is cleared first and
// set only for a fixed decimal's negative zero. False leaves `value` alone.
// Never reads outside the text.
bool parse_val(const Fmt& f, const char* text, u64 len, i64& value, bool& neg);

// Longest field text that may be a value; a longer one stays text, so that
// what a value prints back always fits the callers' 256 bytes.
inline constexpr u64 kMaxValueText = 192;

// Writes the text of `value` (at most 64 bytes for a format within its
// limits; callers give 256 bytes) and returns its end. `neg` forces the "-"
// of integers and fixed decimals.
char* render_value(const Fmt& f, i64 value, bool neg, char* out);

// The day number of a proleptic Gregorian date (0001-01-01 is day 1); false,
// with `daynum` untouched, outside 0001-01-01 .. 9999-12-31 or for a day the
// month does not have.
bool valid_date(i64 year, i32 month, i32 day, i64& daynum);

// The date of any day number; returns the year as well.
i64 civil(i64 daynum, i64& year, i32& month, i32& day);

// n in decimal with at least `min_digits` digits (zero fill); returns the end.
char* w_u(char* out, u64 n, int min_digits);

// 10^k by k multiplications of 1 by ten, wrapping past 10^18 (0 from k = 64
// on); 1 for k < 1.
i64 pow10(i64 k);

}  // namespace mc::tv
