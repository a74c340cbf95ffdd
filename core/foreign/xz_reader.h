// The layers liblzma decodes: xz, lzma ("alone") and lzip, one stream or
// member at a time, so that what follows each is looked at here.
//
// xz: stream after stream, each with the check it names (CRC-32, CRC-64 or
// SHA-256 are verified; a stream of check "none", or of a kind liblzma does
// not know, leaves the layer unchecked). Between and after the streams only
// stream padding may stand: zero bytes, a multiple of four (as xz -t).
// lzma: one stream, with no check at all; nothing may follow it (as
// xz --format=lzma -t).
// lzip: member after member, each checked against the CRC-32 and sizes its
// trailer stores. libarchive's own lzip reader ends the file at its first
// empty member, dropping the members after it, checks nothing of an empty
// member's trailer, and (as liblzma's reading of members in a row) takes
// the start of a member's magic as the file's end. What follows the last
// member must be zero bytes or nothing: lzip -t calls a cut or damaged
// header there corrupt.
#pragma once

#include <lzma.h>

#include <memory>

#include "core/foreign/stream_reader.h"

namespace mkav {

class XzReader final : public LayerReader {
 public:
  enum class Kind { kXz, kLzma, kLzip };

  // Over the layer whose bytes begin with an xz stream's magic, an lzma
  // header or the lzip magic, as `kind` says. Its reasons are, for xz and
  // lzma, "lzma library error: " and liblzma's ("corrupted input data",
  // "no progress is possible" for a cut stream ...), "data after the last
  // stream is not an xz stream", "the stream padding is not a multiple of
  // four bytes" and "data follows the end of the stream"; for lzip
  // "unexpected end of file", "a member's data or checks are corrupt", "a
  // member's header is corrupt", "not enough memory to decode it" and "data
  // after the last member is not an lzip member"; and the layer below's
  // failure.
  XzReader(std::unique_ptr<StreamReader> below, Kind kind);
  ~XzReader() override;

  const char* name() const override;
  bool Checked() const override { return checked_; }

 private:
  i64 Decode(const u8** data) override;
  bool StartStream();
  // After a stream's (or member's) end: 1 when another follows, 0 at the
  // layer's end, -1 when it failed.
  int AfterStream();
  i64 FailWith(lzma_ret result);

  const Kind kind_;
  bool checked_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool ended_ = false;
};

}  // namespace mkav
