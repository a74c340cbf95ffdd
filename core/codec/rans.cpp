/*
 * Codes bytes with interleaved rANS states, using one frequency table (order 0) or one per
 * preceding byte (any other order). Encode counts, normalises and writes the tables, then codes
 * the data from last byte to first and reverses what it emitted, so that Decode can read forward.
 * Decode expands each table into 4096 slots and looks up one slot per byte. Neither the length nor
 * the order is stored, so the caller must pass Decode the same values Encode had.
 */
#include "core/codec/rans.h"

#include <algorithm>
#include <array>

#include "core/common/byte_buffer.h"

namespace mkav::rans {

namespace {

constexpr u32 kScaleBits = 12;
constexpr u32 kScale = 1u << kScaleBits;  // every table sums to this
constexpr u32 kLow = 1u << 23;            // the smallest valid state
// Nine groups of 7 bits make 63, so the shifts in GetFreqLeb stay within a u64.
constexpr int kMaxFreqLebBytes = 9;

using Freqs = std::array<u32, 256>;

// Interleaved states by byte count.
u32 StateCount(u64 n) { return n <= 511 ? 1 : n <= 4095 ? 4 : 8; }

// Scales counts to frequencies summing to kScale; every present symbol keeps
// at least 1. The rounding error is repaired one unit at a time where the
// count/frequency ratio says it hurts least, ties to the lower symbol.
void Normalise(const u32* counts, Freqs& freq) {
  // At least one count must be non-zero: with an empty row the repair loop would find no symbol
  // and index -1. Encode skips such rows.
  u64 total = 0;
  for (int s = 0; s < 256; ++s) total += counts[s];
  u32 sum = 0;
  for (int s = 0; s < 256; ++s) {
    if (counts[s] == 0) {
      freq[s] = 0;
      continue;
    }
    freq[s] = static_cast<u32>(std::max<u64>(1, u64{counts[s]} * kScale / total));
    sum += freq[s];
  }
  // Three equal counts get 1365 each, 4095 in all, and the lowest symbol takes the missing unit.
  while (sum < kScale) {
    int best = -1;
    for (int s = 0; s < 256; ++s) {
      if (freq[s] == 0) continue;
      if (best < 0 || u64{counts[s]} * freq[best] > u64{counts[best]} * freq[s]) best = s;
    }
    ++freq[best];
    ++sum;
  }
  while (sum > kScale) {
    int best = -1;
    for (int s = 0; s < 256; ++s) {
      // A frequency of 1 is never lowered, as the symbol could then no longer be coded. Counts
      // 9998, 1, 1 start as 4095, 1, 1 and end as 4094, 1, 1.
      if (freq[s] <= 1) continue;
      if (best < 0 || u64{counts[s]} * freq[best] < u64{counts[best]} * freq[s]) best = s;
    }
    --freq[best];
    --sum;
  }
}

void PutLeb(std::vector<u8>& out, u64 v) {
  while (v >= 0x80) {
    out.push_back(static_cast<u8>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<u8>(v));
}

// Count byte, first symbol, gaps, then frequency - 1 of all present symbols
// but the last (whose frequency is what remains of kScale).
void PutTable(const Freqs& freq, std::vector<u8>& out) {
  int symbols[256];
  int k = 0;
  for (int s = 0; s < 256; ++s) {
    if (freq[s] != 0) symbols[k++] = s;
  }
  // Storing one less lets 256 symbols fit a byte. Symbols 97 and 99 with frequencies 3072 and 1024
  // are written as 01 61 01 FF 17, the last two bytes being 3071.
  out.push_back(static_cast<u8>(k - 1));
  out.push_back(static_cast<u8>(symbols[0]));
  for (int i = 1; i < k; ++i) out.push_back(static_cast<u8>(symbols[i] - symbols[i - 1] - 1));
  for (int i = 0; i + 1 < k; ++i) PutLeb(out, freq[symbols[i]] - 1);
}

bool GetFreqLeb(const u8*& p, const u8* end, u64* value) {
  *value = 0;
  for (int i = 0; i < kMaxFreqLebBytes; ++i) {
    if (p == end) return false;
    const u8 byte = *p++;
    *value |= u64{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

bool GetTable(const u8*& p, const u8* end, Freqs& freq) {
  freq.fill(0);
  if (p == end) return false;
  const u32 k = *p++;
  // Covers the first symbol and the k gaps, so the reads below need no check of their own.
  if (static_cast<u64>(end - p) < k + 1) return false;
  int symbols[256];
  symbols[0] = *p++;
  for (u32 i = 1; i <= k; ++i) {
    symbols[i] = symbols[i - 1] + *p++ + 1;
    if (symbols[i] > 255) return false;
  }
  u32 sum = 0;
  for (u32 i = 0; i < k; ++i) {
    u64 v = 0;
    if (!GetFreqLeb(p, end, &v) || v > kScale - 1) return false;
    sum += static_cast<u32>(v) + 1;
    // At least 1 must remain for the last symbol, whose frequency is not stored.
    if (sum > kScale - 1) return false;
    freq[symbols[i]] = static_cast<u32>(v) + 1;
  }
  freq[symbols[k]] = kScale - sum;
  return true;
}

void Cumulate(const Freqs& freq, Freqs& cum) {
  u32 c = 0;
  for (int s = 0; s < 256; ++s) {
    cum[s] = c;
    c += freq[s];
  }
}

// One entry per slot: symbol << 24 | (freq - 1) << 12 | offset within the
// symbol's range.
void BuildSlots(const Freqs& freq, u32* slots) {
  u32 t = 0;
  for (u32 s = 0; s < 256; ++s) {
    // The frequency is stored less one because 4096 would not fit 12 bits.
    for (u32 j = 0; j < freq[s]; ++j) slots[t++] = s << 24 | (freq[s] - 1) << 12 | j;
  }
}

}  // namespace

void Encode(const u8* data, u64 n, int order, std::vector<u8>& out) {
  if (n == 0) return;
  const bool o1 = order != 0;
  const int contexts = o1 ? 256 : 1;
  std::vector<u32> counts(256 * contexts, 0);
  for (u64 i = 0; i < n; ++i) {
    // The first byte has no predecessor and uses context 0, as Decode does with its initial
    // `previous`.
    const u32 ctx = o1 && i > 0 ? data[i - 1] : 0;
    ++counts[ctx * 256 + data[i]];
  }
  std::vector<Freqs> freq(contexts);
  std::vector<Freqs> cum(contexts);
  std::vector<u8> head;
  if (o1) {
    int present = 0;
    for (int c = 0; c < 256; ++c) {
      present += std::any_of(&counts[c * 256], &counts[c * 256] + 256, [](u32 v) { return v; });
    }
    PutLeb(head, present - 1);
  }
  int previous = -1;
  for (int c = 0; c < contexts; ++c) {
    const u32* row = &counts[c * 256];
    if (!std::any_of(row, row + 256, [](u32 v) { return v; })) continue;
    Normalise(row, freq[c]);
    Cumulate(freq[c], cum[c]);
    if (o1) head.push_back(static_cast<u8>(c - previous - 1));
    previous = c;
    PutTable(freq[c], head);
  }

  const u32 states = StateCount(n);
  u32 x[8];
  std::fill(x, x + states, kLow);
  std::vector<u8> emitted;
  emitted.reserve(n / 2 + 64);
  // The last symbol pushed onto a state is the first one popped, so coding runs backwards.
  for (u64 i = n; i-- > 0;) {
    const u32 ctx = o1 && i > 0 ? data[i - 1] : 0;
    const u32 f = freq[ctx][data[i]];
    u32& s = x[i % states];
    // Shifting bytes out below f * 2^19 keeps the next state under 2^31. From state 2^23 with f =
    // 1024 and cumulative 3072, the step gives 8192 * 4096 + 3072 = 33557504; Decode finds slot
    // 3072 and gets 1024 * 8192 = 2^23 back.
    while (s >= f << 19) {
      emitted.push_back(static_cast<u8>(s));
      s >>= 8;
    }
    s = (s / f) * kScale + s % f + cum[ctx][data[i]];
  }
  // States go out last first and low byte first; the reversal below turns that into state 0 first,
  // high byte first.
  for (u32 j = states; j-- > 0;) {
    for (int b = 0; b < 4; ++b) emitted.push_back(static_cast<u8>(x[j] >> (8 * b)));
  }
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), emitted.rbegin(), emitted.rend());
}

// On failure `dst` may already hold some decoded bytes.
bool Decode(const u8* in, u64 in_len, int order, u8* dst, u64 n) {
  if (n == 0) return in_len == 0;
  const u8* p = in;
  const u8* const end = in + in_len;
  const bool o1 = order != 0;
  std::array<int, 256> table_of;
  table_of.fill(-1);
  u64 tables = 1;
  if (o1) {
    u64 count = 0;
    if (!GetFreqLeb(p, end, &count) || count > 255) return false;
    tables = count + 1;
  }
  // Tables are read first, so a count the stream cannot back costs nothing.
  std::vector<Freqs> freqs;
  int context = -1;
  for (u64 t = 0; t < tables; ++t) {
    if (o1) {
      if (p == end) return false;
      // Gaps make the contexts strictly increase, so none can appear twice.
      context += *p++ + 1;
      if (context > 255) return false;
      table_of[context] = static_cast<int>(t);
    }
    freqs.emplace_back();
    if (!GetTable(p, end, freqs.back())) return false;
  }
  // Every slot of every table is written by BuildSlots.
  std::vector<u32, DefaultInitAllocator<u32>> slots(tables * kScale);
  for (u64 t = 0; t < tables; ++t) BuildSlots(freqs[t], &slots[t * kScale]);
  if (!o1) table_of[0] = 0;

  const u32 states = StateCount(n);
  if (static_cast<u64>(end - p) < 4u * states) return false;
  u32 x[8];
  for (u32 j = 0; j < states; ++j) {
    x[j] = u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3];
    p += 4;
    if (x[j] < kLow) return false;
  }
  u8 previous = 0;
  for (u64 i = 0; i < n; ++i) {
    const int t = table_of[o1 ? previous : 0];
    // The preceding byte led to a context for which the stream has no table.
    if (t < 0) return false;
    u32& s = x[i % states];
    const u32 e = slots[static_cast<u64>(t) * kScale + (s & (kScale - 1))];
    const u8 byte = static_cast<u8>(e >> 24);
    s = (((e >> 12) & (kScale - 1)) + 1) * (s >> kScaleBits) + (e & (kScale - 1));
    // After a step the state is at least 2^11, so two bytes always suffice.
    if (end - p >= 2) {
      if (s < kLow) s = s << 8 | *p++;
      if (s < kLow) s = s << 8 | *p++;
    } else {
      while (s < kLow) {
        if (p == end) return false;
        s = s << 8 | *p++;
      }
    }
    dst[i] = byte;
    previous = byte;
  }
  // Every input byte must be used and each state must be back at kLow, where Encode started it;
  // anything else is rejected.
  if (p != end) return false;
  return std::all_of(x, x + states, [](u32 s) { return s == kLow; });
}

}  // namespace mkav::rans
