// zstd frames as rebuildable streams. A frame is kept as its decompressed
// content plus a kind-2 record holding the frame's structure verbatim (frame
// header, block headers, literals section headers, Huffman tree
// descriptions, sequences sections) and nothing the content holds: raw block
// bytes and every literal byte come back from the content. To put literals
// back, each block's sequences are traced for their literal and match
// lengths without executing them, the content is walked in step to collect
// the literal bytes, and those are Huffman-coded again with the table the
// block itself describes.
#pragma once

#include <atomic>
#include <vector>

#include "core/common/types.h"
#include "core/filters/deflate_stream.h"
#include "core/filters/rebuild_record.h"
#include "core/filters/zstd_format.h"

namespace mkav {

// Label of the stream made of one zstd frame.
inline constexpr char kZstdStreamName[] = "zstd content";

// The state one block's trace walks the content with.
struct LiteralWalk {
  const std::vector<u8>* content = nullptr;
  u64 base = 0;           // content position where the block's output begins
  u64 pos = 0;            // block output walked so far
  u64 literal_limit = 0;  // the block's regenerated literal count
  u64 match_total = 0;    // the block's match lengths so far
  std::vector<u8> literals;

  // The trace callback (`user` is a LiteralWalk): collects the sequence's
  // literals and steps over its match. 0 (stop) when the literals would pass
  // the limit, the matches 131072 bytes, or either the content's end.
  static int Sequence(void* user, u64 literal_length, u64 match_length);
};

// Recognises a regular zstd frame at buffer[pos], decompresses it into
// stream->content (at most `max_content` bytes, and at most 1 GiB), writes its kind-2 record and keeps it
// only when the record is at most half the frame, the content holds at
// least `min_content` bytes and the record makes the frame again byte for
// byte. Fills offset, length, label, rebuilt, record and the content's tar
// members; the caller sets the other fields. False for a frame with a
// dictionary id or a window over 1 GiB, a damaged frame, and a set `cancel`
// flag (may be null; read before every decompression step and block).
bool ZstdAt(const u8* buffer, u64 length, u64 pos, u64 min_content, DeflateStream* stream,
            const std::atomic<bool>* cancel, u64 max_content = kMaxRecordBytes);

// The kind-2 record of the `frame` bytes at f, whose header is h: empty when
// a block is of the reserved type, too large, runs past the frame or has a
// literals section that cannot be read, when no last block ends the frame,
// when the checksum is not exactly what is left, and for a set `cancel`.
std::vector<u8> ZstdFrameRecord(const u8* f, u64 frame, const ZstdFrameHeader& h,
                                const std::atomic<bool>* cancel);

// Runs the body of a kind-2 record from `r` over `content`, appending the
// frame to *out; `size` is the frame's exact length. False for a damaged or
// truncated record, a trace or Huffman mismatch, literals or matches past
// the content, a block whose length differs from its header, output past
// `size`, content left over or missing, and a set `cancel` flag (read
// before every block). The caller checks that `r` is used up.
bool MakeZstd(const std::vector<u8>& content, Reader& r, u64 size, std::vector<u8>* out,
              const std::atomic<bool>* cancel);

}  // namespace mkav
