// A bzip2 layer: stream after stream (pbzip2 and `cat` make several), each
// block checked against its CRC and each stream against its combined CRC.
// Nothing may follow the last stream: bzip2 -t warns of anything there, zero
// bytes too, as trailing garbage (and passes over it, which would hide a
// damaged stream's header).
#pragma once

#include <bzlib.h>

#include <memory>

#include "core/foreign/stream_reader.h"

namespace mkav {

class Bzip2Reader final : public LayerReader {
 public:
  // Over the layer whose bytes begin with a bzip2 stream's header. Its
  // reasons are "a block's data or checks are corrupt", "a stream's header
  // is corrupt", "unexpected end of file", "data after the last stream is
  // not a bzip2 stream", "not enough memory to decode it" and the layer
  // below's failure.
  explicit Bzip2Reader(std::unique_ptr<StreamReader> below);
  ~Bzip2Reader() override;

  const char* name() const override { return "bzip2"; }
  bool Checked() const override { return true; }

 private:
  i64 Decode(const u8** data) override;
  bool StartStream();

  std::unique_ptr<bz_stream> stream_;
  bool started_ = false;  // BZ2_bzDecompressInit succeeded, so its End is due
  bool ended_ = false;
};

}  // namespace mkav
