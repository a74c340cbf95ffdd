// The decoder's view of one MC2 container: plan headers and streams in the encoder's order.
#include "coders/mathcodec/stream/stream_source.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "coders/mathcodec/stream/frequency_tables.h"
#include "coders/mathcodec/stream/options.h"

namespace mc::tv {

namespace {

constexpr u64 kMax = std::numeric_limits<u64>::max();
constexpr u64 kBudgetSlack = 1048576;
constexpr int kChunk = 4096;
constexpr int kBucketScale = 12;

u32 BigEndian32(const u8* p) {
  return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | u32{p[3]};
}

// Stores a value into a stream: a byte stream takes only 0..255.
inline void Store(i64* out, u64 i, i64 v) { out[i] = v; }
inline void Store(u8* out, u64 i, i64 v) {
  if (static_cast<u64>(v) > 255) fail("byte stream value out of range");
  out[i] = static_cast<u8>(v);
}

}  // namespace

Src::Src(const u8* header, u64 header_len, const u8* rans, u64 rans_len,
         const u8* container_end, const u8* buffer_end, u64 raw_size, Ext block_sorting,
         Ext context_mixing) {
  hdr.data = header;
  hdr.size = static_cast<u64>(buffer_end - header);
  hdr_limit = 8 * header_len;
  for (int k = 0; k < kRansStates; ++k) st[k] = BigEndian32(rans + 4 * k);
  rans_pos = rans + 32;
  rans_end = rans + rans_len;
  raw.data = rans_end;
  raw.size = static_cast<u64>(buffer_end - rans_end);
  raw_limit = 8 * static_cast<u64>(container_end - rans_end);
  budget = 8 * raw_size + kBudgetSlack;
  stream_bytes = mkav::mathcodec::DecodeMemory(raw_size) - raw_size;
  ext_data[0] = block_sorting.data;
  ext_size[0] = block_sorting.size;
  ext_data[1] = context_mixing.data;
  ext_size[1] = context_mixing.size;
}

Src Src::placeholder(const u8* p) {
  Src src;
  // Readers of size 0 yield zeros with their error flag set, so a request
  // can neither touch memory at p nor return values.
  src.hdr.data = p;
  src.raw.data = p;
  src.rans_pos = p;
  std::fill(src.st, src.st + kRansStates, kRansLow);
  src.hdr_limit = kMax;
  src.raw_limit = kMax;
  src.budget = kMax;
  src.stream_bytes = kMax;
  return src;
}

bool Src::damaged() const {
  return hdr.error || raw.error || hdr.pos > hdr_limit || raw.pos > raw_limit ||
         (rans_end != nullptr && rans_pos > rans_end);
}

void Src::remember(RecPlan plan) {
  recent_list.insert(recent_list.begin(), std::move(plan));
  if (recent_list.size() > kRecentPlans) recent_list.pop_back();
}

void Src::account(u64 count, u64 value_bytes) {
  used += count;
  if (budget < std::max(count, used) || count > stream_bytes / value_bytes) {
    fail("stream longer than the block allows");
  }
}

template <class Emit>
void Src::run(u64 count, const u64* dtab, int scale, Emit&& emit) {
  u32 s[kRansStates];
  std::copy(st, st + kRansStates, s);
  const u8* p = rans_pos;
  const u8* const end = rans_end;
  const u32 mask = (u32{1} << scale) - 1;
  // One symbol with state k; `checked` tests every byte against the end.
  // Inlined by force: as a call it would reload its captures every symbol.
  auto step = [&](int k, bool checked) __attribute__((always_inline)) {
    u32 x = s[k];
    const u64 e = dtab[x & mask];
    x = static_cast<u32>(e >> 16 & 0xFFFF) * (x >> scale) + static_cast<u32>(e & 0xFFFF);
    if (checked) {
      for (int r = 0; r < 2 && x < kRansLow; ++r) {
        if (end != nullptr && p >= end) fail("rANS overrun");
        x = x << 8 | *p++;
      }
    } else {
      // Without a branch (how many bytes a state takes is unpredictable):
      // x >= 2^11 after a step, so it takes 2 bytes below 2^15, 1 below
      // 2^23, as the loop above would.
      const int n = (x < kRansLow) + (x < (u32{1} << 15));
      const u32 w = u32{p[0]} << 8 | p[1];
      x = x << (8 * n) | w >> (16 - 8 * n);
      p += n;
    }
    s[k] = x;
    return static_cast<u32>(e >> 32);
  };
  // Where no byte can pass the end: eight symbols, one per state, then
  // their values, so that the states' chains run side by side.
  auto group = [&](u64 i) __attribute__((always_inline)) {
    u32 sym[kRansStates];
    for (int k = 0; k < kRansStates; ++k) sym[k] = step(k, false);
    for (int k = 0; k < kRansStates; ++k) emit(i + k, sym[k]);
  };
  u64 i = 0;
  while (count - i >= kRansStates) {
    const u64 chunk = std::min<u64>((count - i) & ~u64{kRansStates - 1}, kChunk);
    if (end == nullptr || static_cast<u64>(end - p) >= 2 * chunk) {
      for (u64 g = 0; g < chunk; g += kRansStates) group(i + g);
    } else {
      for (u64 g = 0; g < chunk; ++g) emit(i + g, step(static_cast<int>(g % kRansStates), true));
    }
    i += chunk;
  }
  for (; i < count; ++i) emit(i, step(static_cast<int>(i % kRansStates), true));
  std::copy(s, s + kRansStates, st);
  rans_pos = p;
}

void Src::decode_sym(i64* out, u64 count, const u64* dtab, int scale, const i64* dict) {
  run(count, dtab, scale, [&](u64 i, u32 sym) { out[i] = dict[sym]; });
}

void Src::decode_sym(u8* out, u64 count, const u64* dtab, int scale, const mcvec<i64>& dict) {
  if (dict.size() > 65536) fail("bad sym table");
  // 256 marks a dictionary value outside 0..255; it is reported after the
  // whole stream, as the states have moved on anyway.
  mcvec<u16> mapped(dict.size());
  for (u64 j = 0; j < dict.size(); ++j) {
    const u64 v = static_cast<u64>(dict.data()[j]);
    mapped.data()[j] = static_cast<u16>(v <= 255 ? v : 256);
  }
  const u16* map = mapped.data();
  u16 seen = 0;
  run(count, dtab, scale, [&](u64 i, u32 sym) {
    seen |= map[sym];
    out[i] = static_cast<u8>(map[sym]);
  });
  if (seen & 256) fail("byte stream value out of range");
}

template <class T>
void Src::decode_bucket_t(T* out, u64 count, const u64* dtab, int lo) {
  // A local reader: stores to `out` could otherwise alias its position.
  BR bits = raw;
  // One value of bucket b from m raw bits taken by `read`.
  const auto value = [lo](u32 sym, auto&& read) __attribute__((always_inline)) {
    const int b = lo + static_cast<int>(sym);
    // Bucket 16 has no meaning (zigzags 16..31 are bucket 21); no writer
    // makes it, so it can only be damage.
    if (b == 16) fail("damaged streams");
    // Without a branch on the bucket (small and large ones mix at random):
    // a bucket of 15 or less reads 0 raw bits.
    const bool wide = b > 16;
    const int m = wide ? b - 17 : 0;
    return UnZigZag((wide ? u64{1} << m : static_cast<u64>(b)) | read(m));
  };
  // Parts of a multiple of the state count keep each symbol on its state.
  u32 sym[kChunk];
  for (u64 done = 0; done < count;) {
    const u64 part = std::min<u64>(count - done, kChunk);
    T* const dst = out + done;
    const u64 byte = bits.pos >> 3;
    // Where neither the part's rANS bytes (at most 2 a symbol) nor its raw
    // bits (at most 63 a value) can pass their ends, the symbols come first
    // and the values after, two plain 8-byte loads giving any raw field:
    // the same values, and no check that could fail in another order.
    const bool rans_room = rans_end == nullptr || static_cast<u64>(rans_end - rans_pos) >= 2 * part;
    if (rans_room && byte < bits.size && bits.size - byte >= 16 &&
        (bits.size - byte - 16) / 8 >= part) {
      run(part, dtab, kBucketScale, [&](u64 i, u32 s) { sym[i] = s; });
      const u8* const data = bits.data;
      u64 pos = bits.pos;
      for (u64 i = 0; i < part; ++i) {
        Store(dst, i, value(sym[i], [&](int m) __attribute__((always_inline)) {
          const u8* const at = data + (pos >> 3);
          const int shift = static_cast<int>(pos & 7);
          u64 low, high;
          std::memcpy(&low, at, 8);
          std::memcpy(&high, at + 8, 8);
          pos += static_cast<u64>(m);
          return (low >> shift | high << (63 - shift) << 1) & ((u64{1} << m) - 1);
        }));
      }
      bits.pos = pos;
    } else {
      run(part, dtab, kBucketScale, [&](u64 i, u32 s) __attribute__((always_inline)) {
        Store(dst, i, value(s, [&](int m) { return bits.get64(m); }));
      });
    }
    done += part;
  }
  raw = bits;
}

void Src::decode_bucket(i64* out, u64 count, const u64* dtab, int lo) {
  decode_bucket_t(out, count, dtab, lo);
}

void Src::decode_bucket(u8* out, u64 count, const u64* dtab, int lo) {
  decode_bucket_t(out, count, dtab, lo);
}

template <class T>
void Src::read_external(int block, int form, int width, mcvec<T>& out) {
  const u64 n = out.size();
  const u8* data = ext_data[block] + ext_pos[block];
  const u64 left = ext_size[block] - ext_pos[block];
  T* dst = out.data();
  u64 used_bytes = 0;
  if (form == 0) {
    if (left < n) fail("external block too short");
    for (u64 i = 0; i < n; ++i) dst[i] = static_cast<T>(data[i]);
    used_bytes = n;
  } else if (form == 1) {
    if (left < n) fail("external block too short");
    for (u64 i = 0; i < n; ++i) {
      u64 z = 0;
      for (int b = 0;; ++b) {
        if (used_bytes >= left) fail("external block too short");
        const u8 byte = data[used_bytes++];
        if (b == 9 && (byte & 0x80) != 0) fail("bad external varint");
        z |= static_cast<u64>(byte & 0x7F) << (7 * b);
        if ((byte & 0x80) == 0) break;
      }
      Store(dst, i, UnZigZag(z));
    }
  } else {
    const u64 w = static_cast<u64>(width);
    if (left / w < n) fail("external block too short");
    for (u64 i = 0; i < n; ++i) {
      u64 z = 0;
      for (u64 j = 0; j < w; ++j) {
        const u64 at = form == 2 ? i * w + j : form == 3 ? j * n + i : i * w + (w - 1 - j);
        z |= static_cast<u64>(data[at]) << (8 * j);
      }
      Store(dst, i, UnZigZag(z));
    }
    used_bytes = n * w;
  }
  ext_pos[block] += used_bytes;
}

template <class T>
void Src::read_stream(mcvec<T>& out) {
  constexpr u64 kValueBytes = sizeof(T);
  const int mode = static_cast<int>(hdr.get(3));
  if (mode == 5) {
    const bool same = hdr.get(1) != 0;
    u64 count = same ? 0 : hg_vb(hdr);
    const u64 index = hg_eg(hdr, 0);
    if (index >= recent_list.size()) fail("bad shared plan");
    RecPlan plan = std::move(recent_list[index]);
    recent_list.erase(recent_list.begin() + static_cast<std::ptrdiff_t>(index));
    if (same) count = plan.count;
    account(count, kValueBytes);
    plan.count = count;
    recent_list.insert(recent_list.begin(), plan);
    out.resize(count);
    if (plan.mode == 1) {
      if (count != 0) Store(out.data(), 0, plan.value);
      std::fill(out.begin(), out.end(), static_cast<T>(plan.value));
    } else if (plan.mode == 2) {
      if constexpr (std::is_same_v<T, u8>) {
        decode_sym(out.data(), count, plan.dtab->data(), plan.scale, *plan.dict);
      } else {
        decode_sym(out.data(), count, plan.dtab->data(), plan.scale, plan.dict->data());
      }
    } else {
      decode_bucket(out.data(), count, plan.dtab->data(), plan.lo);
    }
  } else if (mode == 6) {
    const int block = static_cast<int>(hdr.get(1));
    const int form = static_cast<int>(hdr.get(3));
    if (form > 4) fail("bad external form");
    const int width = form >= 2 ? static_cast<int>(hdr.get(3)) + 1 : 1;
    const u64 count = hg_vb(hdr);
    account(count, kValueBytes);
    if (hdr.error) fail("damaged streams");
    out.resize(count);
    read_external(block, form, width, out);
  } else if (mode != 0) {
    const u64 count = hg_vb(hdr);
    account(count, kValueBytes);
    if (mode == 1) {
      const i64 value = UnZigZag(hg_vb(hdr));
      out.resize(count);
      if (count != 0) Store(out.data(), 0, value);
      std::fill(out.begin(), out.end(), static_cast<T>(value));
      RecPlan plan;
      plan.mode = 1;
      plan.value = value;
      plan.count = count;
      remember(std::move(plan));
    } else if (mode == 4) {
      const u64 base = static_cast<u64>(UnZigZag(hg_vb(hdr)));
      const int width = static_cast<int>(hdr.get(6));
      out.resize(count);
      for (u64 i = 0; i < count; ++i) {
        Store(out.data(), i, static_cast<i64>(base + raw.get64(width)));
      }
    } else if (mode == 2) {
      const int code = static_cast<int>(hdr.get(3));
      if (code == 7) fail("bad sym header");
      const int scale = code + 10;
      const u64 n = hg_vb(hdr);
      if (n < 2 || n > (u64{1} << scale)) fail("bad sym header");
      auto dict = std::make_shared<mcvec<i64>>(n);
      i64* d = dict->data();
      d[0] = UnZigZag(hg_vb(hdr));
      const int order = static_cast<int>(hdr.get(4));
      for (u64 i = 1; i < n; ++i) {
        const u64 gap = order == 15 ? 0 : hg_eg(hdr, order);
        d[i] = static_cast<i64>(static_cast<u64>(d[i - 1]) + gap + 1);
      }
      mcvec<u32> freq;
      hg_table(hdr, n, freq, scale, 1);
      auto dtab = std::make_shared<mcvec<u64>>();
      build_dtab(freq, scale, *dtab);
      out.resize(count);
      if constexpr (std::is_same_v<T, u8>) {
        decode_sym(out.data(), count, dtab->data(), scale, *dict);
      } else {
        decode_sym(out.data(), count, dtab->data(), scale, d);
      }
      RecPlan plan;
      plan.mode = 2;
      plan.count = count;
      plan.scale = scale;
      plan.dtab = std::move(dtab);
      plan.dict = std::move(dict);
      remember(std::move(plan));
    } else if (mode == 3) {
      const int lo = static_cast<int>(hdr.get(7));
      const int hi = static_cast<int>(hdr.get(7));
      if (hi < lo || hi > kBuckets - 1) fail("bad bucket header");
      mcvec<u32> freq;
      hg_table(hdr, static_cast<u64>(hi - lo + 1), freq, kBucketScale, 0);
      auto dtab = std::make_shared<mcvec<u64>>();
      build_dtab(freq, kBucketScale, *dtab);
      out.resize(count);
      decode_bucket(out.data(), count, dtab->data(), lo);
      RecPlan plan;
      plan.mode = 3;
      plan.count = count;
      plan.scale = kBucketScale;
      plan.lo = lo;
      plan.dtab = std::move(dtab);
      remember(std::move(plan));
    } else {
      fail("bad stream mode");
    }
  }
  if (damaged()) fail("damaged streams");
}

mcvec<i64> Src::get(const char*) {
  mcvec<i64> out;
  read_stream(out);
  return out;
}

void Src::get_bytes(const char*, mcvec<u8>& out) {
  out.clear();
  read_stream(out);
}

}  // namespace mc::tv
