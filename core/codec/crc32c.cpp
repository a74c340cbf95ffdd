#include "core/codec/crc32c.h"

#include <nmmintrin.h>

#include <array>
#include <cstring>

namespace mkav {

namespace {

constexpr u32 kReflectedPolynomial = 0x82F63B78;

constexpr std::array<u32, 256> MakeTable() {
  std::array<u32, 256> table{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? kReflectedPolynomial : 0);
    table[i] = c;
  }
  return table;
}

constexpr std::array<u32, 256> kTable = MakeTable();

}  // namespace

u32 Crc32cPlain(const void* data, u64 n, u32 crc) {
  const u8* p = static_cast<const u8*>(data);
  u32 c = ~crc;
  for (u64 i = 0; i < n; ++i) c = kTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

__attribute__((target("sse4.2"))) u32 Crc32c(const void* data, u64 n, u32 crc) {
  const u8* p = static_cast<const u8*>(data);
  u64 c = ~crc;
  // Three independent lanes would hide the instruction's latency, but one lane
  // already runs at several GB/s, far above any codec's speed.
  while (n >= 8) {
    u64 word;
    std::memcpy(&word, p, 8);
    c = _mm_crc32_u64(c, word);
    p += 8;
    n -= 8;
  }
  u32 c32 = static_cast<u32>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return ~c32;
}

}  // namespace mkav
