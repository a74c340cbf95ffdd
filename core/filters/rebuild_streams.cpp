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
  out->clear();
  if (length >= 8 && std::memcmp(buffer, kCompoundSignature, 8) == 0) {
    return CompoundCabStreams(buffer, length, min_content, out, cancel);
  }
  for (u64 p = 0; length >= 4 && p <= length - 4;) {
    if ((p & 0xFFFF) == 0 && cancel != nullptr && cancel->load()) return false;
    if (std::memcmp(buffer + p, "MSCF", 4) == 0 &&
        CabAt(buffer, length, p, min_content, out, cancel)) {
      p += Le32(buffer + p + 8);
      continue;
    }
    if (std::memcmp(buffer + p, kZstdMagic, 4) == 0) {
      DeflateStream stream;
      if (ZstdAt(buffer, length, p, min_content, &stream, cancel)) {
        p += stream.length;
        out->push_back(std::move(stream));
        continue;
      }
    }
    ++p;
  }
  return !out->empty();
}

}  // namespace mkav
