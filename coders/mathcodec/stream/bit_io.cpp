// The bit writer and reader of the MC2 container and the codes of plan headers.
#include "coders/mathcodec/stream/bit_io.h"

namespace mc {

// Packs bit fields into a byte vector and builds the count and Exp-Golomb codes of plan headers on
// top of them. `put` leaves fewer than 32 bits pending, so a further field of 32 bits fits the
// 64-bit accumulator. `finish` has to follow the last field, or the tail never reaches the vector.
// The readers undo the codes field by field.
void BW::put(u64 v, int n) {
  pending |= v << pending_count;
  pending_count += n;
  if (pending_count >= 32) {
    const u8 word[4] = {static_cast<u8>(pending), static_cast<u8>(pending >> 8),
                        static_cast<u8>(pending >> 16), static_cast<u8>(pending >> 24)};
    output->insert(output->end(), word, word + 4);
    pending >>= 32;
    pending_count -= 32;
  }
}

void BW::put64(u64 v, int n) {
  if (n <= 32) {
    put(v, n);
    return;
  }
  put(v & 0xFFFFFFFF, 32);
  put(v >> 32, n - 32);
}

void BW::finish() {
  for (; pending_count > 0; pending_count -= 8) {
    output->push_back(static_cast<u8>(pending));
    pending >>= 8;
  }
  pending = 0;
  pending_count = 0;
}

namespace tv {

namespace {

using u128 = unsigned __int128;

int bitlen128(u128 x) {
  const u64 high = static_cast<u64>(x >> 64);
  return high != 0 ? 64 + bitlen(high) : bitlen(static_cast<u64>(x));
}

}  // namespace

void hp_vb(BW& bw, u64 v) {
  if (v >> 63 != 0) fail("count code of a value above 2^63");
  // A value below 2^63 has a length of at most 63, which fits 6 bits. For v = 5 the length is 3,
  // and the low bits 01 follow without the implied top 1.
  const int length = bitlen(v);
  bw.put(static_cast<u64>(length), 6);
  if (length >= 2) bw.put64(v & ((u64{1} << (length - 1)) - 1), length - 1);
}

u64 hg_vb(BR& br) {
  const int length = static_cast<int>(br.get(6));
  if (length < 2) return static_cast<u64>(length);
  return (u64{1} << (length - 1)) | br.get64(length - 1);
}

void hp_eg(BW& bw, u64 v, int k) {
  // The sum is taken in 128 bits because v + 2^k can pass 2^64. With v = 5 and k = 1, c is 7 and
  // top is 2, so one zero precedes 111.
  const u128 c = static_cast<u128>(v) + (u128{1} << k);
  const int top = bitlen128(c) - 1;
  for (int i = 0; i < top - k; ++i) bw.put(0, 1);
  for (int i = top; i >= 0; --i) bw.put(static_cast<u64>(c >> i) & 1, 1);
}

u64 hg_eg(BR& br, int k) {
  int zeros = 0;
  while (br.get(1) == 0) {
    // An exhausted reader yields only zeros, so this limit also ends the loop at the end of the
    // data.
    if (++zeros > 64) fail("bad Exp-Golomb code");
  }
  u64 c = 1;
  for (int i = 0; i < k + zeros; ++i) c = c << 1 | br.get(1);
  return c - (u64{1} << k);
}

u64 eg_bits(u64 v, int k) {
  const int top = bitlen128(static_cast<u128>(v) + (u128{1} << k)) - 1;
  return static_cast<u64>(2 * top + 1 - k);
}

int gap_order(const i64* values, u64 n) {
  bool all_zero = true;
  for (u64 i = 1; i < n && all_zero; ++i) {
    all_zero = static_cast<u64>(values[i]) - static_cast<u64>(values[i - 1]) == 1;
  }
  if (all_zero) return 15;
  int best = 0;
  u64 best_cost = 0;
  for (int k = 0; k <= 12; ++k) {
    u64 cost = 0;
    for (u64 i = 1; i < n; ++i) {
      cost += eg_bits(static_cast<u64>(values[i]) - static_cast<u64>(values[i - 1]) - 1, k);
    }
    // The strict comparison keeps the lowest order on a tie.
    if (k == 0 || cost < best_cost) {
      best = k;
      best_cost = cost;
    }
  }
  return best;
}

}  // namespace tv
}  // namespace mc
