// A gzip layer: member after member, each checked against the CRC-32 and
// length its trailer stores, which libarchive's own gzip reader checks
// neither of. What follows the last member must be zero bytes or nothing
// (gzip -t passes over zeros and calls anything else trailing garbage).
#pragma once

#include <memory>

#include "core/foreign/stream_reader.h"

struct z_stream_s;

namespace mkav {

class GzipReader final : public LayerReader {
 public:
  // Over the layer whose bytes begin with a gzip member's magic. Its
  // reasons are zlib's ("incorrect data check", "incorrect length check",
  // ...), "unexpected end of file", "data after the last member is not a
  // gzip member", and the layer below's failure.
  explicit GzipReader(std::unique_ptr<StreamReader> below);
  ~GzipReader() override;

  const char* name() const override { return "gzip"; }
  bool Checked() const override { return true; }

 private:
  i64 Decode(const u8** data) override;

  std::unique_ptr<z_stream_s> z_;
  bool started_ = false;  // inflateInit2 succeeded, so inflateEnd is due
  bool ended_ = false;
};

}  // namespace mkav
