// The decisions of table discovery that look at a parsed row sample or at
// measured sizes: whether the table is plain (the kind text discovery may
// code as well), whether the sample holds enough good rows, whether a plain
// table is really a column of long decimals, and the trial of a plain table
// against text discovery.
#pragma once

#include <string>

#include "coders/mathcodec/regions/table.h"

namespace mc::m2::dtx {

// A table of at most 32 columns, no quoted cell and fewer than a tenth of
// its cells empty, counted over the column rows of `parsed` (`cols`
// columns).
bool plain_table(const TParsed& parsed, u64 cols);

// Whether the sample, parsed under the generic frame (one text slot per
// column), may be a table: at least 64 rows, at most 5 % of them raw lines,
// and, for a plain table without a quoted cell, no long-decimal column.
bool table_sample_ok(const TParsed& parsed, u64 cols, bool plain);

// More than 15 of the texts looked at (all of up to 1023, else about 512 at
// an even step), at least half of them decimals with more than 11
// significant digits, such as 0.123456789012.
bool long_decimal_column(const mcvec<std::string>& texts);

// The trial's verdict on the coded sizes of the same rows: false when both
// are known (non-zero) and the table takes more than 0.99 of the text.
bool table_beats_text(u64 table_size, u64 text_size);

// Table discovery as the driver calls it: fills `out` with a program for
// the whole segment and returns true when it found one worth taking;
// `option` is always false there.
bool discover_table_impl(const u8* data, u64 len, Prog& out, bool option);

// Test-only: with `on` false, table discovery finds nothing, so that a test
// or a benchmark can weigh what it gains. On by default.
void set_table_discovery(bool on);

}  // namespace mc::m2::dtx
