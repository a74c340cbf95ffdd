// An lzip layer: member after member, each checked against the CRC-32 and
// sizes its trailer stores. libarchive's own lzip reader ends the file at
// its first empty member, dropping the members after it, checks nothing of
// an empty member's trailer, and takes the start of a member's magic as
// the file's end. What follows the last member must be zero bytes or
// nothing: lzip -t calls a cut or damaged header there corrupt.
#pragma once

#include <lzma.h>

#include <memory>

#include "core/foreign/stream_reader.h"

namespace mkav {

class LzipReader final : public LayerReader {
 public:
  // Over the layer whose bytes begin with the lzip magic. Its reasons are
  // "unexpected end of file", "a member's data or checks are corrupt", "a
  // member's header is corrupt", "data after the last member is not an
  // lzip member", "not enough memory to decode it" and the layer below's
  // failure.
  explicit LzipReader(std::unique_ptr<StreamReader> below);
  ~LzipReader() override;

  const char* name() const override { return "lzip"; }
  bool Checked() const override { return true; }

 private:
  i64 Decode(const u8** data) override;
  // A decoder for the member that begins now.
  bool StartMember();

  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool ended_ = false;
};

}  // namespace mkav
