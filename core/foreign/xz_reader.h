// An xz or an lzma ("alone") layer, decoded by liblzma.
//
// xz: stream after stream, each with the check it names (CRC-32, CRC-64 or
// SHA-256 are verified; a stream of check "none", or of a kind liblzma does
// not know, leaves the layer unchecked). Between and after the streams only
// stream padding may stand: zero bytes, a multiple of four (as xz -t).
// lzma: one stream, with no check at all; nothing may follow it (as
// xz --format=lzma -t).
#pragma once

#include <lzma.h>

#include <memory>

#include "core/foreign/stream_reader.h"

namespace mkav {

class XzReader final : public LayerReader {
 public:
  // Over the layer whose bytes begin with an xz stream's magic, or with an
  // lzma header when `alone` is set. Its reasons are "lzma library error: "
  // and liblzma's ("corrupted input data", "no progress is possible" for a
  // cut stream ...), "data after the last stream is not an xz stream",
  // "the stream padding is not a multiple of four bytes", "data follows the
  // end of the stream", and the layer below's failure.
  XzReader(std::unique_ptr<StreamReader> below, bool alone);
  ~XzReader() override;

  const char* name() const override { return alone_ ? "lzma" : "xz"; }
  bool Checked() const override { return checked_; }

 private:
  i64 Decode(const u8** data) override;
  bool StartStream();
  // After a stream's end: 1 when another follows, 0 at the layer's end,
  // -1 when it failed.
  int AfterStream();

  const bool alone_;
  bool checked_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool ended_ = false;
};

}  // namespace mkav
