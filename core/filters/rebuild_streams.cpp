/*
 * Dispatches on the leading signature: a compound document goes whole to its own reader, anything
 * else is scanned with one moving position. At each position a cabinet is tried first, then a zstd
 * frame, and both add to one running content total.
 */
#include "core/filters/rebuild_streams.h"

#include <cstring>
#include <utility>

#include "core/filters/cab_folders.h"
#include "core/filters/compound_cabs.h"
#include "core/filters/zstd_format.h"
#include "core/filters/zstd_frames.h"
#include "core/common/le_bytes.h"

namespace mkav {

bool FindRebuildStreams(const u8* buffer, u64 length, u64 min_content,
                        std::vector<DeflateStream>* out, const std::atomic<bool>* cancel) {
  return FindRebuildStreamsWithin(buffer, length, min_content, out, cancel, kMaxRecordBytes);
}

bool FindRebuildStreamsWithin(const u8* buffer, u64 length, u64 min_content,
                              std::vector<DeflateStream>* out, const std::atomic<bool>* cancel,
                              u64 max_contents) {
  out->clear();
  if (length >= 8 && std::memcmp(buffer, kCompoundSignature, 8) == 0) {
    return CompoundCabStreams(buffer, length, min_content, out, cancel);
  }
  u64 held = 0;  // content of the streams found so far
  // The length test comes first because length - 4 would wrap around for shorter input.
  for (u64 p = 0; length >= 4 && p <= length - 4;) {
    if ((p & 0xFFFF) == 0 && cancel != nullptr && cancel->load()) return false;
    const std::size_t before = out->size();
    if (std::memcmp(buffer + p, "MSCF", 4) == 0 &&
        CabAt(buffer, length, p, min_content, out, cancel)) {
      for (std::size_t i = before; i < out->size(); ++i) held += (*out)[i].content.size();
      p += Le32(buffer + p + 8);
      continue;
    }
    DeflateStream stream;
    // Cabinets add to held without a limit, so it can pass max_contents; testing held first keeps
    // the unsigned subtraction from wrapping. With a bound of 100 and 70 held, a frame gets 30.
    if (std::memcmp(buffer + p, kZstdMagic, 4) == 0 && held < max_contents &&
        ZstdAt(buffer, length, p, min_content, &stream, cancel, max_contents - held)) {
      held += stream.content.size();
      p += stream.length;
      out->push_back(std::move(stream));
      continue;
    }
    ++p;
  }
  return !out->empty();
}

}  // namespace mkav
