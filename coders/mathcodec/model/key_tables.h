// Outside key tables of the value stages: a source file's text cut into
// lines and fields and typed as date/time key columns or decimal columns.
// Nothing fills the thread's list of source files (an archive must not pull
// local files into its output), so every request in the codec fails; the
// reader is kept for lists that callers fill themselves.
#pragma once

#include <string>
#include <string_view>

#include "coders/mathcodec/numerics/basics.h"

namespace mc::tv {

struct SrcFile {
  std::string name;
  mcvec<u8> text;
};

// One column of a key table: `type` 0 unusable, 1 date/time key (`keys`),
// 2 decimal with `scale` decimals (`ints` scaled, `reals` binary64, both
// filled where `present`).
struct SCol {
  i32 type = 0;
  i64 scale = 0;
  mcvec<i64> keys;
  mcvec<i64> ints;
  mcvec<u64> reals;
  mcvec<u8> present;
};

struct STable {
  mcvec<SCol> cols;
  i32 keycol = -1;  // the first date/time column
};

// The calling thread's list of source files, empty unless a caller fills it.
mcvec<SrcFile>& src_files();

// Source file k's table, built on first use and cached on the thread until
// its per-thread objects are freed. A k past the list fails "source file k
// missing (source files are not supported)".
STable& table_of(int k);

// 1 and the key (day number x 86400 + seconds) for a text shaped
// YYYY-MM-DD, MM/DD/YYYY, YYYY-MM-DD hh:mm, YYYY-MM-DD hh:mm:ss (a space or
// "T" before the time, an optional final "Z" on the last) with a valid
// date; -1 for the shape with an invalid date; 0 otherwise.
int key1(const char* text, u64 len, i64& out);
// An optional "-", digits, and optionally "." and digits; nothing else.
bool isnum(std::string_view text);
// A missing-value marker: "", ".", "NA", "NaN" or "null", exactly.
bool miss(std::string_view text);

}  // namespace mc::tv
