#include "core/filters/deflate_rebuild.h"

#include <zlib.h>

#include <cstring>
#include <vector>

namespace mkav {
namespace {

// Owns one zlib deflate state so that every exit, a throwing sink included,
// releases it.
class Deflater {
 public:
  explicit Deflater(const DeflateParams& params) {
    const int bits = params.zlib ? params.window_bits : -int{params.window_bits};
    ready_ = deflateInit2(&stream_, params.level, Z_DEFLATED, bits, params.mem_level,
                          Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ready() const { return ready_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

}  // namespace

bool Deflate(const u8* content, u64 size, const DeflateParams& params,
             const DeflateSink& sink, u64 chunk) {
  if (size > kMaxDeflateContent || chunk == 0 || chunk > kMaxDeflateContent) return false;
  Deflater deflater(params);
  if (!deflater.ready()) return false;
  z_stream& z = deflater.stream();
  z.next_in = const_cast<Bytef*>(content);  // zlib's API is not const-correct
  z.avail_in = static_cast<uInt>(size);
  std::vector<u8> buffer(chunk);
  for (;;) {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(chunk);
    const int result = deflate(&z, z.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
    const u64 produced = chunk - z.avail_out;
    if (produced > 0 && !sink(buffer.data(), produced)) return false;
    if (result == Z_STREAM_END) return true;
    if (result != Z_OK && result != Z_BUF_ERROR) return false;
  }
}

bool Redeflate(const u8* content, u64 size, const DeflateParams& params,
               const DeflateSink& sink) {
  return Deflate(content, size, params, sink, 65536);
}

std::vector<DeflateParams> MatchCandidates(const DeflateParams& hint, bool zlib,
                                           u8 window_bits) {
  DeflateParams first = hint;
  first.zlib = zlib;
  std::vector<DeflateParams> candidates{first};
  // The usual levels first, so that a typical stream matches early; level 2
  // is not searched.
  static constexpr u8 kLevels[] = {6, 9, 1, 5, 7, 8, 4, 3};
  static constexpr u8 kMemLevels[] = {8, 9};
  for (u8 level : kLevels) {
    for (u8 mem_level : kMemLevels) {
      if (level == first.level && mem_level == first.mem_level &&
          window_bits == first.window_bits) {
        continue;
      }
      candidates.push_back({level, mem_level, window_bits, zlib});
    }
  }
  return candidates;
}

bool MatchParams(const u8* content, u64 content_size, const u8* stored, u64 stored_size,
                 bool zlib, const DeflateParams& hint, DeflateParams* found, u8 window_bits) {
  for (const DeflateParams& candidate : MatchCandidates(hint, zlib, window_bits)) {
    u64 position = 0;
    const auto same = [&](const u8* bytes, u64 n) {
      if (n > stored_size - position || std::memcmp(bytes, stored + position, n) != 0) {
        return false;
      }
      position += n;
      return true;
    };
    if (Deflate(content, content_size, candidate, same, 1024) && position == stored_size) {
      *found = candidate;
      return true;
    }
  }
  return false;
}

}  // namespace mkav
