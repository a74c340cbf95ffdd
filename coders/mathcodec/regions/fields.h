// The fields kind (11): a run of markup records whose member values are
// coded as the value columns of a frame. Class 0 has one row per record:
// slot 0 its template id and, in gaps mode, slot 1 the text after it; every
// other class has one row per record whose template has a non-constant
// field of that class.
//
// Stream order of a region, which the decoder reads strictly in turn: with
// a program carried in streams (version 1) "prog.b" and "prog.s", one value
// per program byte; then class 0's streams; then those of every further
// class in the frame's order.
#pragma once

#include <string_view>

#include "coders/mathcodec/model/class_streams.h"
#include "coders/mathcodec/regions/fields_program.h"

namespace mc::m2 {

// Fields discovery's hand-over to the fields forward: the calling thread's
// hints (through `mc_tls_obj`), read and never cleared by the forward.
extern thread_local tv::Hints* g_fields_hints_p;

class KindFields final : public Kind {
 public:
  KindFields() : Kind(11, "fields") {}
  std::shared_ptr<FP> read(Rd& rd, u64 len) const override;
  // Fails: discovery writes the program bytes itself.
  void write(const FP& prog, mcvec<u8>& out) const override;
  void forward(const FP& prog, const u8* data, u64 len, Streams& streams) const override;
  void inverse(const FP& prog, tv::Src& src, u8* out, u64 len) const override;

  // The value texts of one class, `texts[s]` holding the `n_rows` texts of
  // slot s, as parsed columns: text slots as tokens, other slots as values
  // where a text of at most 192 bytes parses and prints back the same,
  // otherwise as exceptions when the format admits them, else "fields: a
  // value does not parse". Leaves the float print lists alone.
  static void fields_parse_class(const tv::Cls& cls, const mcvec<mcvec<std::string_view>>& texts, u64 n_rows,
                                 tv::ParsedClass& out);
};

// Whether a region of `len` bytes may hold `records` records over a frame
// of `classes` classes: at most one record per two bytes, and a row layout
// within the decode memory of any block holding the region. The forward
// refuses a region that does not; discovery declines to make one.
bool fields_layout_fits(u64 records, u64 classes, u64 len);

// Sizes `dec` to the program's frame and lays out the rows of every class
// from the records' template ids: `rows` of class c the record of each of
// its rows, `line_row` of c per record the number of c's rows before it,
// plus the total. A template id outside the templates fails
// "fields: bad template id".
void fields_setup_rows(const FF& ff, const mcvec<i64>& template_ids, tv::Decoder& dec);

}  // namespace mc::m2
