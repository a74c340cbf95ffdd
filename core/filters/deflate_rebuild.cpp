#include "core/filters/deflate_rebuild.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/common/thread_owned.h"

namespace mkav {
namespace {

// A deflate state is a few blocks of 64 to 256 KiB, which the C library maps
// and unmaps afresh for every state, and the setting search makes up to 17
// states per stream. Each thread keeps the blocks of its last state for its
// next one instead. zlib's output does not depend on what the blocks held.
class BlockCache {
 public:
  ~BlockCache() {
    for (const Block& b : blocks_) std::free(b.raw);
  }

  void* Take(u64 size) {
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      if (blocks_[i].size != size) continue;
      void* raw = blocks_[i].raw;
      blocks_[i] = blocks_.back();
      blocks_.pop_back();
      return Payload(raw);
    }
    void* raw = std::malloc(kHeader + size);
    if (raw == nullptr) return nullptr;
    std::memcpy(raw, &size, sizeof size);
    return Payload(raw);
  }

  void Give(void* payload) {
    void* raw = static_cast<u8*>(payload) - kHeader;
    u64 size = 0;
    std::memcpy(&size, raw, sizeof size);
    if (blocks_.size() == kKept) {
      std::free(blocks_.front().raw);
      blocks_.erase(blocks_.begin());
    }
    blocks_.push_back({raw, size});
  }

 private:
  static constexpr std::size_t kHeader = 16;  // keeps the payload 16-byte aligned
  static constexpr std::size_t kKept = 12;  // a deflate state has 5 blocks

  struct Block {
    void* raw;
    u64 size;
  };

  static void* Payload(void* raw) { return static_cast<u8*>(raw) + kHeader; }

  std::vector<Block> blocks_;
};

voidpf CachedAlloc(voidpf, uInt items, uInt size) {
  return ThreadOwned<BlockCache>().Take(u64{items} * size);
}
void CachedFree(voidpf, voidpf address) { ThreadOwned<BlockCache>().Give(address); }

// Owns one zlib deflate state so that every exit, a throwing sink included,
// releases it.
class Deflater {
 public:
  explicit Deflater(const DeflateParams& params) {
    stream_.zalloc = CachedAlloc;
    stream_.zfree = CachedFree;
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

// Owns one zlib inflate state, released on every exit.
class Inflater {
 public:
  explicit Inflater(bool zlib) { ready_ = inflateInit2(&stream_, zlib ? 15 : -15) == Z_OK; }
  ~Inflater() {
    if (ready_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ready() const { return ready_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

bool CancelSet(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// Deflate codes at least one bit per 258 bytes of output, so no stream
// expands its input by more than this.
constexpr u64 kMaxExpansion = 1032;
constexpr u64 kInflateStep = 65536;  // output space per inflate call

}  // namespace

bool Inflate(const u8* data, u64 size, bool zlib, u64 size_hint, std::vector<u8>* out,
             u64* consumed, u64 cap, const std::atomic<bool>* cancel) {
  if (cap == 0 || cap > kMaxDeflateContent || cap < size_hint || CancelSet(cancel)) return false;
  Inflater inflater(zlib);
  if (!inflater.ready()) return false;
  z_stream& z = inflater.stream();
  const u64 input = std::min<u64>(size, 0xFFFFFFFF);
  z.next_in = const_cast<Bytef*>(data);  // zlib's API is not const-correct
  z.avail_in = static_cast<uInt>(input);
  // A size field read from a file only chooses the first allocation: never
  // beyond what the input can inflate to.
  const u64 start = std::min(size_hint, kMaxExpansion * input + 4096);
  out->resize(std::min(std::max(start, u64{4096}), cap));
  u64 produced = 0;
  int result = Z_OK;
  while (result == Z_OK && !CancelSet(cancel)) {
    if (produced == out->size()) {
      if (produced == cap) break;
      out->resize(std::min(2 * out->size(), cap));
    }
    const u64 room = std::min(out->size() - produced, kInflateStep);
    z.next_out = out->data() + produced;
    z.avail_out = static_cast<uInt>(room);
    result = inflate(&z, Z_NO_FLUSH);
    produced += room - z.avail_out;
  }
  out->resize(produced);
  // Doubling can leave up to half the buffer unused, and contents are
  // often held until the archive is written: give the spare room back.
  if (out->capacity() - produced > produced / 8) out->shrink_to_fit();
  *consumed = input - z.avail_in;
  return result == Z_STREAM_END;
}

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
  if (!ZlibPinHolds()) return false;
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
