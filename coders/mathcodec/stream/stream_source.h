// `tv::Src`: the decoder's view of one MC2 container. Region decoders pull
// their integer streams from it strictly in the order the encoder wrote
// them; each request reads one plan header (mode 0 empty, 1 constant, 2
// dictionary, 3 buckets, 4 base and width, 5 a remembered plan, 6 an external
// block) and the stream's rANS symbols, raw bits or external bytes. Every
// count is tested against the value budget before memory is asked for it,
// and a stream any of whose bits lay outside its region is never returned.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "coders/mathcodec/stream/bit_io.h"

namespace mc::tv {

struct Src {
  // A remembered plan (mode 1, 2 or 3); copies share the two tables.
  struct RecPlan {
    i32 mode = 0;
    i64 value = 0;
    u64 count = 0;
    i32 scale = 12;
    i32 lo = 0;
    std::shared_ptr<const mcvec<u64>> dtab;
    std::shared_ptr<const mcvec<i64>> dict;
  };

  // A decoded external block: 0 block-sorting, 1 context-mixing.
  struct Ext {
    const u8* data = nullptr;
    u64 size = 0;
  };

  BR hdr;
  const u8* rans_pos = nullptr;
  u32 st[8] = {};
  BR raw;
  std::vector<std::string> prefix;
  const u8* rans_end = nullptr;  // null for a placeholder
  u64 hdr_limit = 0;
  u64 raw_limit = 0;
  u64 budget = 0;
  u64 used = 0;
  std::vector<RecPlan> recent_list;
  const u8* ext_data[2] = {nullptr, nullptr};
  u64 ext_size[2] = {0, 0};
  u64 ext_pos[2] = {0, 0};
  // Bytes one stream may occupy: what the decoder's memory bound leaves
  // beside the block itself.
  u64 stream_bytes = 0;

  // A source over a container held in a buffer that ends at `buffer_end`, at
  // least 64 bytes behind `container_end`: the header region `header` of
  // `header_len` bytes, the rANS region `rans` of `rans_len` >= 32 bytes
  // whose first 32 bytes are the eight initial states (checked by the
  // caller to lie in [2^23, 2^31)), the raw bits from the rANS end to
  // `container_end`, the block's raw size and the two external blocks.
  Src(const u8* header, u64 header_len, const u8* rans, u64 rans_len, const u8* container_end,
      const u8* buffer_end, u64 raw_size, Ext block_sorting, Ext context_mixing);

  // The placeholder over position `p` that encoder-side models carry and
  // never read: it reads no byte at `p`, and any request fails "damaged
  // streams".
  static Src placeholder(const u8* p);

  // The next stream (empty for mode 0). `name` is a label only.
  mcvec<i64> get(const char* name);
  // The next stream as bytes; every value must lie in 0..255.
  void get_bytes(const char* name, mcvec<u8>& out);

  // Inserts a plan at the front of the recent-plan list, dropping the 17th.
  void remember(RecPlan plan);

  // Label prefixes for a group of streams; they never affect decoding.
  void push_prefix(const char* label) { prefix.emplace_back(label); }
  void pop_prefix() { prefix.pop_back(); }

  // Whether a reader overran or passed its limit, or the rANS cursor passed
  // the rANS end: the payload reader's last test, and every stream's.
  bool damaged() const;

  // rANS-decodes `count` symbols of a table of `scale` with the eight states.
  void decode_sym(i64* out, u64 count, const u64* dtab, int scale, const i64* dict);
  void decode_sym(u8* out, u64 count, const u64* dtab, int scale, const mcvec<i64>& dict);
  // rANS-decodes `count` bucket symbols (scale 12) above `lo`, adding raw bits.
  void decode_bucket(i64* out, u64 count, const u64* dtab, int lo);
  void decode_bucket(u8* out, u64 count, const u64* dtab, int lo);

 private:
  Src() = default;
  template <class T>
  void read_stream(mcvec<T>& out);
  template <class T>
  void read_external(int block, int form, int width, mcvec<T>& out);
  template <class T>
  void decode_bucket_t(T* out, u64 count, const u64* dtab, int lo);
  template <class Emit>
  void run(u64 count, const u64* dtab, int scale, Emit&& emit);
  void account(u64 count, u64 value_bytes);
};

}  // namespace mc::tv
