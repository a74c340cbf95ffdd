// The table kind (12): a region of delimited rows, cut into rows and cells
// under its table program and coded through the program's frame. Class 0
// holds per table row its kind (0 a row of `cols` cells, 1 a raw line kept
// verbatim) and whether its cell states changed; class 1 the new state of
// every column at each change; class 2 the raw lines and raw cells; class
// 3 + c the parsed cells of column c.
//
// Stream order of a region, which the inverse reads strictly in turn:
// "prog" (version 1 only: one value per program byte), class 0's streams,
// class 1's, then the other classes in the frame's order.
#pragma once

#include <string>

#include "coders/mathcodec/model/class_streams.h"
#include "coders/mathcodec/model/value_decoder.h"
#include "coders/mathcodec/regions/table_program.h"

namespace mc::m2 {

// Cell states of a column row.
inline constexpr i64 kCellEmpty = 0;   // unquoted and zero bytes long
inline constexpr i64 kCellPlain = 1;   // parsed, written without quotes
inline constexpr i64 kCellQuoted = 2;  // parsed after unquoting
inline constexpr i64 kCellRaw = 3;     // kept verbatim, quotes included

// A region cut into rows and cells. `col_states` holds per column its state
// at every row whose `state_changes` entry is 1; `classes` the parsed cells
// of the column classes (classes 0 to 2 stay empty until `table_emit`);
// `raw_texts` the raw lines (without their LF) and raw cells in region order.
struct TParsed {
  mcvec<i64> row_kinds;
  mcvec<i64> state_changes;
  mcvec<mcvec<i64>> col_states;
  mcvec<tv::ParsedClass> classes;
  mcvec<std::string> raw_texts;
};

// Parses the n bytes at p under the program into `out` (reset first). A row
// that cannot be a column row becomes a raw line and a cell that does not
// parse a raw cell; false only when the line ends at the region's end
// contradict bit 1 of the flags, or when `expect_rows` is not 0 and the row
// count differs from it. Never throws for data.
bool table_parse(const TF& tf, const u8* p, u64 n, TParsed& out, u64 expect_rows);

// Lays out the rows of every class in `dec`: its row counts and, for the
// classes a stage key reads through base rows (every class with `all`), the
// base row of each of their rows. With `col_states` null only class 0.
// `max_cells` bounds the rows of classes 2 and up together: every raw line,
// raw cell and parsed cell takes at least one byte of the region but the
// last line's, so a decoder passes the region length + 1 and fails "table:
// states" before sizing anything past it. Other failures: "table: bad row
// kind", "table: a raw line with states", "table: states", "table: bad state".
void table_rows(const TF& tf, const mcvec<i64>& row_kinds, const mcvec<i64>& state_changes,
                const mcvec<mcvec<i64>>* col_states, tv::Decoder& dec, bool all,
                u64 max_cells = ~u64{0});
// Sizes the decoder's per-class stores to the frame, then `table_rows`.
void table_setup_rows(const TF& tf, const mcvec<i64>& row_kinds, const mcvec<i64>& state_changes,
                      const mcvec<mcvec<i64>>* col_states, tv::Decoder& dec, bool all,
                      u64 max_cells = ~u64{0});

// Appends the class streams of a region parsed under `tf` (its class lists
// are consumed); p only anchors the forward model's idle stream source.
void table_emit(const TF& tf, TParsed& parsed, Streams& streams, const u8* p);

// The streams discovery made for the table region it accepted last on this
// thread, waiting for that region's forward, which takes them once.
void cache_table_streams(Streams&& streams);

class KindTable final : public Kind {
 public:
  KindTable() : Kind(12, "table") {}
  std::shared_ptr<FP> read(Rd& rd, u64 len) const override;
  void write(const FP& prog, mcvec<u8>& out) const override;
  void forward(const FP& prog, const u8* data, u64 len, Streams& streams) const override;
  void inverse(const FP& prog, tv::Src& src, u8* out, u64 len) const override;
};

}  // namespace mc::m2
