// A zstd layer: frame after frame, skippable frames passed over, each
// frame's content checksum verified where it has one (a frame without one,
// `zstd --no-check`, leaves the layer unchecked: only its structure and the
// size it states are). Nothing but frames may follow the first: zstd -t
// calls anything else, zero bytes too, an unsupported format.
#pragma once

#include <memory>

#include "core/foreign/stream_reader.h"

struct ZSTD_DCtx_s;

namespace mkav {

class ZstdReader final : public LayerReader {
 public:
  // Over the layer whose bytes begin with a zstd frame's magic or a
  // skippable frame's. Its reasons are "zstd decompression failed: " and
  // zstd's ("restored data doesn't match checksum" ...), "unexpected end of
  // file", "data after the last frame is not a zstd frame", and the layer
  // below's failure.
  explicit ZstdReader(std::unique_ptr<StreamReader> below);
  ~ZstdReader() override;

  const char* name() const override { return "zstd"; }
  bool Checked() const override { return checked_; }

 private:
  i64 Decode(const u8** data) override;
  // At a frame's start: 1 for a frame, 0 at the layer's end, -1 when it
  // failed; notes whether the frame carries a checksum.
  int FrameStart();

  ZSTD_DCtx_s* context_;
  bool checked_ = true;
  bool at_frame_start_ = true;
  bool first_frame_ = true;
  bool ended_ = false;
};

}  // namespace mkav
