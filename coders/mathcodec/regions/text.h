// Text-like regions: the lines of a region grouped into records of class
// runs, every templated class's slot values decoded by the value model and
// printed back through the class template, the catch-all class's lines kept
// as bytes, and the bytes after the last line feed as the tail. The text
// kind (8) codes a region this way as it is; the nlmap kind (10) codes the
// region after the markup transform and undoes the transform on the way
// back.
//
// Stream order of a region, which the decoder reads strictly in turn:
// "skel" (a record template per record, or an escape), the escaped
// records' "esc.len", "esc.cls", "esc.kind", "esc.k" when any escaped, one
// "runs" per class with runs in class order, the class streams of every
// templated class in the frame's order, one "bytes" per catch-all class in
// class order (with "src" after it when the frame counts source files), and
// "tail".
#pragma once

#include "coders/mathcodec/model/class_streams.h"
#include "coders/mathcodec/model/frame.h"
#include "coders/mathcodec/stream/program.h"
#include "coders/mathcodec/stream/stream_source.h"

namespace mc {
namespace tv {

// Rebuilds a text-like region from its frame and streams into `out`
// (cleared, reserved at `frame.len` + 16). The caller compares the length.
void decode_frame(const Frame& frame, Src& src, mcvec<u8>& out);

// The streams of a text-like region of `n` bytes at `p` under its frame
// and the discovery's hints, in the order `decode_frame` reads them.
mcvec<mcvec<i64>> forward_frame(const Frame& frame, const Hints& hints, const u8* p, u64 n);

}  // namespace tv

namespace m2 {

// The text kind: a frame over the region as it is.
class KindText final : public Kind {
 public:
  KindText() : Kind(8, "text") {}
  std::shared_ptr<FP> read(Rd& rd, u64 len) const override;
  void write(const FP& prog, mcvec<u8>& out) const override;
  void forward(const FP& prog, const u8* data, u64 len, Streams& streams) const override;
  void inverse(const FP& prog, tv::Src& src, u8* out, u64 len) const override;
};

// The nlmap kind: a frame over the markup transform of the region.
class KindNlMap final : public Kind {
 public:
  KindNlMap() : Kind(10, "nlmap") {}
  std::shared_ptr<FP> read(Rd& rd, u64 len) const override;
  void write(const FP& prog, mcvec<u8>& out) const override;
  void forward(const FP& prog, const u8* data, u64 len, Streams& streams) const override;
  void inverse(const FP& prog, tv::Src& src, u8* out, u64 len) const override;
};

// The segment driver's half of the hand-over: after text discovery's
// region of `len` bytes at `data` was accepted and its streams computed,
// they wait here for that region's forward, which takes them once.
void cache_text_streams(Streams&& streams, const u8* data, u64 len);

}  // namespace m2
}  // namespace mc
