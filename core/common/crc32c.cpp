#include "core/common/crc32c.h"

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

namespace {

// Three lanes of kLane bytes are checksummed side by side to hide the
// instruction's latency, then joined: a lane's register is carried over the
// bytes after it by the linear map "append kLane zero bytes", kept as tables.
constexpr u64 kLane = 8192;

__attribute__((target("sse4.2"))) u64 Run(u64 c, const u8* p, u64 n) {
  for (; n >= 8; p += 8, n -= 8) {
    u64 word;
    std::memcpy(&word, p, 8);
    c = _mm_crc32_u64(c, word);
  }
  u32 c32 = static_cast<u32>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

// Per byte position, the register after `zeros` zero bytes that follow each
// byte value.
struct ShiftTable {
  u32 by_byte[4][256];

  explicit ShiftTable(u64 zeros) {
    static const u8 kZeros[kLane * 2] = {};
    u32 basis[32];
    for (int bit = 0; bit < 32; ++bit) basis[bit] = static_cast<u32>(Run(u64{1} << bit, kZeros, zeros));
    for (int k = 0; k < 4; ++k) {
      for (u32 b = 0; b < 256; ++b) {
        u32 v = 0;
        for (int bit = 0; bit < 8; ++bit) {
          if (b >> bit & 1) v ^= basis[8 * k + bit];
        }
        by_byte[k][b] = v;
      }
    }
  }

  u32 Apply(u32 r) const {
    return by_byte[0][r & 0xFF] ^ by_byte[1][r >> 8 & 0xFF] ^ by_byte[2][r >> 16 & 0xFF] ^
           by_byte[3][r >> 24];
  }
};

}  // namespace

__attribute__((target("sse4.2"))) u32 Crc32c(const void* data, u64 n, u32 crc) {
  static const ShiftTable one_lane(kLane), two_lanes(2 * kLane);
  const u8* p = static_cast<const u8*>(data);
  u64 c = static_cast<u32>(~crc);
  for (; n >= 3 * kLane; p += 3 * kLane, n -= 3 * kLane) {
    u64 a = c, b = 0, d = 0;
    for (u64 i = 0; i < kLane; i += 8) {
      u64 wa, wb, wd;
      std::memcpy(&wa, p + i, 8);
      std::memcpy(&wb, p + kLane + i, 8);
      std::memcpy(&wd, p + 2 * kLane + i, 8);
      a = _mm_crc32_u64(a, wa);
      b = _mm_crc32_u64(b, wb);
      d = _mm_crc32_u64(d, wd);
    }
    c = two_lanes.Apply(static_cast<u32>(a)) ^ one_lane.Apply(static_cast<u32>(b)) ^
        static_cast<u32>(d);
  }
  return ~static_cast<u32>(Run(c, p, n));
}

}  // namespace mkav
