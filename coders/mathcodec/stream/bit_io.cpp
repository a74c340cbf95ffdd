// The bit writer and reader of the MC2 container and the count and Exp-Golomb codes of plan headers.
#include "coders/mathcodec/stream/bit_io.h"

#include "coders/mathcodec/stream/frequency_tables.h"

namespace mc {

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
  const u128 c = static_cast<u128>(v) + (u128{1} << k);
  const int top = bitlen128(c) - 1;
  for (int i = 0; i < top - k; ++i) bw.put(0, 1);
  for (int i = top; i >= 0; --i) bw.put(static_cast<u64>(c >> i) & 1, 1);
}

u64 hg_eg(BR& br, int k) {
  int zeros = 0;
  while (br.get(1) == 0) {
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
    if (k == 0 || cost < best_cost) {
      best = k;
      best_cost = cost;
    }
  }
  return best;
}

void hp_plan(BW& bw, const SPlan& plan, int width, bool no_table) {
  bw.put(static_cast<u64>(plan.mode), 3);
  if (plan.mode == 0) return;
  if (plan.mode == 5) {
    bw.put(plan.same_count ? 1 : 0, 1);
    if (!plan.same_count) hp_vb(bw, plan.count);
    hp_eg(bw, static_cast<u64>(plan.recent), 0);
    return;
  }
  hp_vb(bw, plan.count);
  if (plan.mode == 1) {
    hp_vb(bw, ZigZag(plan.value));
  } else if (plan.mode == 4) {
    hp_vb(bw, ZigZag(plan.min));
    bw.put(static_cast<u64>(width), 6);
  } else if (plan.mode == 3) {
    bw.put(static_cast<u64>(plan.lo), 7);
    bw.put(static_cast<u64>(plan.hi), 7);
    if (!no_table) hp_table(bw, plan.freq, 0);
  } else if (plan.mode == 2) {
    const mcvec<i64>& v = plan.dict.values;
    bw.put(static_cast<u64>(plan.scale - 10), 3);
    hp_vb(bw, v.size());
    hp_vb(bw, ZigZag(v[0]));
    const int k = gap_order(v.data(), v.size());
    bw.put(static_cast<u64>(k), 4);
    if (k != 15) {
      for (u64 i = 1; i < v.size(); ++i) {
        hp_eg(bw, static_cast<u64>(v.data()[i]) - static_cast<u64>(v.data()[i - 1]) - 1, k);
      }
    }
    if (!no_table) hp_table(bw, plan.freq, 1);
  }
}

double hdr_bits(const SPlan& plan, int width, bool no_table) {
  std::vector<u8> scratch;
  BW bw(scratch);
  hp_plan(bw, plan, width, no_table);
  return static_cast<double>(bw.bits());
}

}  // namespace tv
}  // namespace mc
