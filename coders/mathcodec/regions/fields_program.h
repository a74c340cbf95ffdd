// The program of a fields region: the wrappers that enclose markup records,
// the field descriptions (the markup around each value and the frame slot
// that holds it), the record templates, and a frame whose class 0 holds the
// template id of every record (and, in gaps mode, the text between records)
// and whose other classes hold the field values as columns.
#pragma once

#include <memory>
#include <string>

#include "coders/mathcodec/model/frame.h"

namespace mc::m2 {

// A record wrapper: kind 0 is the markup element named `open`, kind 1 the
// literal texts `open` and `close`.
struct FWrap {
  int kind = 0;
  std::string open;
  std::string close;  // kind 1 only
  bool operator==(const FWrap&) const = default;
};

// A field: kind 0 is the markup element named `name`, kind 1 the literal
// opening text `name` and closing text `close`. A constant field is `text`
// in every record; any other field's values are slot `col_slot` of frame
// class `col_cls`.
struct FFld {
  int kind = 0;
  std::string name;
  std::string close;  // kind 1 only
  bool is_const = false;
  std::string text;
  int col_cls = 0;
  int col_slot = 0;
  bool operator==(const FFld&) const = default;
};

// A record template: its wrapper, its own name and its fields in record
// order. Its index in `FF::tpls` is the template id.
struct FTpl {
  int wrap = 0;
  std::string name;
  mcvec<int> flds;
  bool operator==(const FTpl&) const = default;
};

// The bits of `FF::flags`: a separator after the last record, gaps mode.
inline constexpr int kLastSeparated = 1;
inline constexpr int kGapsMode = 2;

struct FF : FP {
  u64 nrec = 0;
  std::string sep;
  int flags = 0;  // kLastSeparated, kGapsMode
  int ver = 1;    // 0 inline in the region's program bytes, 1 in its streams
  bool has_prog = false;
  mcvec<u8> b;  // the program's structure bytes when `ver` is 1
  mcvec<u8> s;  // the program's string bytes when `ver` is 1
  mcvec<FWrap> wraps;
  mcvec<FFld> fields;
  mcvec<FTpl> tpls;
  tv::Frame frame;

  // Derived from the members above by `derive`.
  mcvec<std::string> fld_open, fld_close;
  mcvec<std::string> wrap_open, wrap_close;
  mcvec<mcvec<int>> tpl_cls;  // per template its distinct column classes

  // Rebuilds the derived lists: the texts around each field's value and
  // around each wrapped record, and each template's column classes in
  // first-use order. Column classes must lie within the frame.
  void derive();
};

// The two targets of a fields program: `b` its structure bytes (numbers,
// single bytes, string lengths, the frame), `s` its string bytes. Both
// naming one vector makes the inline form.
struct W2 {
  mcvec<u8>& b;
  mcvec<u8>& s;
};

// Appends the program of `ff`, then `frame_bytes` (the frame's bytes) to
// `w.b`. Validates nothing.
void write_fields_prog(W2& w, const FF& ff, const mcvec<u8>& frame_bytes);

// Reads and checks a program ("fields: ..." messages) and derives its
// lists; the frame's `len` is 0.
void read_fields_prog(R2& r, FF& ff);

// A region's stored program: the version byte, then (version 0) the inline
// program.
std::shared_ptr<FF> read_fields(Rd& rd);

}  // namespace mc::m2
