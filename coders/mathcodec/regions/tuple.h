// Tuple regions: a chain of variable-length records (header bytes, a length
// field, extra bytes by header, the payload, padding to the alignment) whose
// payloads the program cuts into segments of numeric fields, character
// fields and text templates. The forward transform turns the records into
// framing streams and per-segment value columns coded by the value model;
// the inverse decodes the columns and rebuilds every record. Records whose
// payload does not fit the segments travel whole as raw records.
//
// Stream order: "nrec", "xrec.pos", "xrec.len", "xrec.bytes", one "hdr" per
// header byte, "pad", "ext", "lenfix" when the last segment is a template,
// then every template segment's slots and row exceptions, then every fixed
// segment's slots.
#pragma once

#include <string>
#include <vector>

#include "coders/mathcodec/model/value_decoder.h"
#include "coders/mathcodec/regions/tuple_program.h"
#include "coders/mathcodec/stream/program.h"

namespace mc::m2 {

class KindTuple final : public Kind {
 public:
  // One record of a chain: [start, end) including its padding; `len` the
  // length field, `extra` the extra bytes its header calls for.
  struct Rec {
    u64 start = 0;
    u64 end = 0;
    i64 len = 0;
    i64 extra = 0;
  };

  // The texts of one string slot: row k is data[offs[k] .. offs[k] + lens[k]),
  // `data` the region or `own`.
  struct TokV {
    const u8* data = nullptr;
    mcvec<u64> offs;
    mcvec<u32> lens;
    std::vector<u8> own;
  };

  // The distinct texts of a column in first-seen order, found through an
  // open-addressing table; the table layout never shows in any output.
  class Intern {
   public:
    Intern();
    // The first-seen index of the text, added when new.
    u32 add(const u8* text, u32 len);
    u64 size() const { return texts.size(); }

    static u64 hash(const u8* text, u64 len);

    mcvec<const u8*> texts;
    mcvec<u32> lens;
    mcvec<u64> hashes;
    mcvec<u32> slots;  // 0 empty, else 1 + first-seen index

   private:
    void place(u32 index);
  };

  KindTuple() : Kind(9, "tuple") {}

  // The records of the chain at data[0]; `end` the last one's end, 0 when
  // none. Never fails.
  static void records(const FTu& p, const u8* data, u64 n, mcvec<Rec>& out, u64& end);
  // Sizes the decoder's per-class and per-slot tables to the frame.
  static void setup(tv::Decoder& d, const tv::Frame& f);
  // Codes the slots of class k (`rows` rows) into `fwd`'s stream list and
  // keeps their raw and intermediate columns in `d`.
  static void emit_slots(tv::Fwd& fwd, tv::Decoder& d, const tv::Cls& cls, u64 k, u64 rows,
                         mcvec<mcvec<i64>>& cols, mcvec<mcvec<u8>>& neg_cols, mcvec<mcvec<int>>& exc_rows,
                         mcvec<mcvec<std::string>>& exc_text, mcvec<TokV>& tokens);

  std::shared_ptr<FP> read(Rd& rd, u64 len) const override;
  // Tuple programs are kept as the bytes discovery wrote: always fails.
  void write(const FP& prog, mcvec<u8>& out) const override;
  void forward(const FP& prog, const u8* data, u64 len, Streams& streams) const override;
  void inverse(const FP& prog, tv::Src& src, u8* out, u64 len) const override;
};

// The streams token mode `mode` writes for `rows` texts of a string slot of
// fixed width `width` (0: free): mode 1 the sorted distinct texts' bytes,
// their lengths and every row's rank; mode 2 every text followed by a line
// feed; any other mode the texts' bytes and their lengths.
Streams token_streams(int mode, const KindTuple::TokV& texts, u64 rows, u64 width);

}  // namespace mc::m2
