// zlib's own view of raw deflate streams, for tests, fuzz targets and
// benchmarks that check the deflate reconstruction against it.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <vector>

#include "core/common/types.h"

namespace kavtest {

// Inflates the raw deflate stream starting at data[at], up to `cap` bytes of
// output; `used` receives the stream's length. True only when zlib reached
// the stream's end.
inline bool InflateRaw(const std::vector<mkav::u8>& data, std::size_t at,
                       std::vector<mkav::u8>* out, std::size_t* used,
                       std::size_t cap = std::size_t{1} << 30) {
  out->clear();
  *used = 0;
  if (at > data.size()) return false;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(data.data() + at);
  z.avail_in = static_cast<uInt>(data.size() - at);
  mkav::u8 buffer[16384];
  int result = Z_OK;
  while (result == Z_OK && out->size() < cap) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    out->insert(out->end(), buffer, buffer + (sizeof buffer - z.avail_out));
  }
  *used = data.size() - at - z.avail_in;
  inflateEnd(&z);
  return result == Z_STREAM_END;
}

// Where the deflate data of a gzip member begins (past its optional fields),
// or data.size() when the header is cut short.
inline std::size_t GzipDataStart(const std::vector<mkav::u8>& file) {
  if (file.size() < 10) return file.size();
  const mkav::u8 flags = file[3];
  std::size_t at = 10;
  if (flags & 4) at = at + 2 > file.size() ? file.size() : at + 2 + (file[at] | file[at + 1] << 8);
  for (int bit : {8, 16})
    if (flags & bit) {
      while (at < file.size() && file[at] != 0) ++at;
      ++at;
    }
  if (flags & 2) at += 2;
  return at < file.size() ? at : file.size();
}

}  // namespace kavtest
