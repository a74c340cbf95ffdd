// The program of a table region: delimiter, quote, line-end flags, row and
// column counts, and a frame with a fixed class layout (two classes of row
// numbers, a raw class of whole rows, one class per column).
#pragma once

#include <memory>

#include "coders/mathcodec/model/frame.h"

namespace mc::m2 {

struct TF : FP {
  int ver = 1;  // 0 inline in the region's program bytes, 1 in its first stream
  bool has_prog = false;
  mcvec<u8> prog;  // the program bytes when `ver` is 1
  int delim = ',';
  int quote = '"';
  int flags = 0;  // bit 0 CR before LF, bit 1 no final line end
  u64 rows = 0;
  u64 cols = 0;
  tv::Frame frame;
};

inline constexpr u64 kMaxTableCols = 100000;

// Appends the program: delim, quote, flags, rows, cols, then `frame_bytes`
// (the frame's bytes). Validates nothing.
void write_table_prog(mcvec<u8>& out, const TF& tf, const mcvec<u8>& frame_bytes);

// Reads and checks a program ("table: ..." messages); the frame's `len` is 0.
void read_table_prog(Rd& rd, TF& tf);

// A region's stored program: the version byte, then (version 0) the inline
// program.
std::shared_ptr<TF> read_table(Rd& rd);

}  // namespace mc::m2
