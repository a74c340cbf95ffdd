/*
 * Follows an earlier occurrence of the recent bytes and turns the byte after it into bit
 * probabilities. Each update_byte call scores the byte just coded, advances or replaces the
 * followed match, refills the hashed table while the match is short, and then picks the row and
 * confidence entry for the next byte. update_bit and the input getters work on those pointers
 * until the next call. init has to come first, since it points them into the one block that also
 * holds the table.
 */
#include "coders/kavcm/kav_recall.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kavrecall {

namespace {

constexpr u64 kRowsWords = 192 * 32 * 2;
constexpr u64 kFixedWords = 16;
constexpr u64 kConfWords = 768 * 25;
// The sum is a multiple of 64 (126016 = 64 * 1969), so the candidate table starts on a cache line
// whenever the block does.
constexpr u64 kFixedBytes = 4 * (kRowsWords + kFixedWords + kConfWords);  // 126016
constexpr u32 kAdoptionLimit = 2457;

// Picks the exponent of the bucket count. A bucket takes 8 bytes, so the table is the largest
// power of two within capacity: 1 MiB gives 17, and 8 << 17 is 1 MiB again. Below 128 bytes the
// floor of 3 still yields a 64-byte table.
int TableBits(u64 capacity) {
  for (int b = 3; b <= 30; ++b) {
    if (capacity < (u64{1} << (b + 4))) return b;
  }
  return 31;
}

// Rounds history up to a power of two, less one: 65537 gives 0x1FFFF. A larger history leaves
// fewer tag bits in a table word, and a full 32-bit mask leaves none.
u64 PositionMask(u64 history) {
  if (history <= 1) return 0;
  int j = 0;
  while ((u64{1} << j) < history) ++j;
  return j > 31 ? 0xFFFFFFFFu : (u64{1} << j) - 1;
}

int Popcount(u32 v) { return std::popcount(v); }

}  // namespace

u64 MemoryFor(u64 capacity) { return kFixedBytes + (u64{8} << TableBits(capacity)); }

namespace detail {

int verified_length(const u8* buffer, u64 candidate, u64 pos, u64 mask, bool bounded) {
  int limit = 32;
  // At candidate 5 only five bytes precede it; going on would wrap to the far end of the ring.
  if (bounded && candidate < 32) limit = static_cast<int>(candidate);
  int n = 0;
  while (n < limit && buffer[(pos - 1 - n) & mask] == buffer[(candidate - 1 - n) & mask]) ++n;
  return n;
}

}  // namespace detail

Recall::~Recall() { std::free(owned_); }

void Recall::init(const Settings& settings, void* memory) {
  std::free(owned_);
  owned_ = nullptr;
  bits_ = TableBits(settings.capacity);
  const u64 bytes = MemoryFor(settings.capacity);
  if (memory == nullptr) {
    // The 64 spare bytes let the address round up by at most 63. calloc matters too: no step below
    // fills the candidate table, so it relies on zeroed memory.
    owned_ = std::calloc(1, bytes + 64);
    if (owned_ == nullptr) throw std::bad_alloc();
    const auto at = reinterpret_cast<std::uintptr_t>(owned_);
    memory = reinterpret_cast<void*>((at + 63) & ~std::uintptr_t{63});
  }
  u32* words = static_cast<u32*>(memory);
  rows_ = words;
  fixed_ = rows_ + kRowsWords;
  conf_ = fixed_ + kFixedWords;
  table_ = conf_ + kConfWords;
  for (int k = 0; k < 32; ++k) {
    // d equals the column's match length plus 4, from 8 at length 4 to 84 at length 80. The pair
    // holds the chance of a 1 when the expected bit is 0 and when it is 1; length 4 starts at 256
    // and 3840 of 4096.
    const u32 d = k <= 16 ? k + 8 : 4 * k - 40;
    rows_[2 * k] = (2048 / d) << 20;
    rows_[2 * k + 1] = (4096 - 2048 / d) << 20;
  }
  for (u64 r = 1; r < 192; ++r) std::memcpy(rows_ + 64 * r, rows_, 64 * sizeof(u32));
  for (int k = 0; k < 7; ++k) {
    fixed_[2 * k] = 1500u << 20;
    fixed_[2 * k + 1] = 2596u << 20;
  }
  // After seven bits equal to the expected ones the eighth must differ, so the last pair leans
  // hard against the expected bit.
  fixed_[14] = 3900u << 20;
  fixed_[15] = 196u << 20;
  for (u32 j = 0; j < 25; ++j) conf_[j] = (4096 - 8192 / (j + 4)) << 20;
  for (u64 r = 1; r < 768; ++r) std::memcpy(conf_ + 25 * r, conf_, 25 * sizeof(u32));

  stretch_ = settings.stretch;
  text_ = settings.text != 0;
  bounded_ = settings.bounded_verify != 0;
  pos_mask_ = PositionMask(settings.history);
  hash_mask_ = text_ ? ~u64{0} : (u64{1} << 40) - 1;
  length_threshold = text_ ? 30 : 8;
  probability_threshold = text_ ? 64879 : 58981;
  len = 0;
  expected_byte = 0;
  strong = false;
  adoptions = 0;
  blocked = false;
  active = false;
  match_pos = 0;
  miss = 0;
  g = 0;
  expected_bits = 0;
  row = rows_;
  step = 0;
  confidence = conf_;
  rec_active = false;
  rec_pos = 0;
  rec_len = 0;
  rec_miss = 0;
  byte_history = 0;
  hash = 0;
}

void Recall::update_byte(u8 c, u64 pos, const u8* buffer, u64 mask, u32 nibble) {
  if ((pos & 16383) == 0) {
    blocked = text_ && adoptions >= kAdoptionLimit;
    adoptions = 0;
  }
  if (rec_active) {
    const bool differs = buffer[rec_pos & mask] != c;
    ++rec_pos;
    rec_miss = static_cast<u16>((rec_miss << 1) | (differs ? 1 : 0));
    if (!differs) {
      rec_len = std::min(rec_len + 1, 80);
    } else {
      rec_len = 0;
      if (Popcount(rec_miss & 0xFF) > 4) rec_active = false;
    }
  }
  u32 event = 0;
  if (active) {
    const bool hit = len > 0;
    // The low byte counts updates and the rest is the probability. Halving p lets the difference
    // fit a signed word, so a shift of 0 moves half the way (0.5 to 0.75 on a hit) and the final
    // shift of 4 moves 1/32.
    const u32 p = *confidence & 0xFFFFFF00u;
    const u32 n = *confidence & 0xFFu;
    const i32 diff = static_cast<i32>((hit ? 0x7FFFFFFFu : 0u) - (p >> 1));
    const u32 p2 = p + static_cast<u32>(diff >> (n >> 2));
    *confidence = (p2 & 0xFFFFFF00u) | (n < 16 ? n + 1 : n);
    ++match_pos;
    if (hit) {
      len = std::min(len + 1, 80);
      miss = static_cast<u16>(miss << 1);
    } else {
      const u16 m = static_cast<u16>((miss << 1) | 1);
      const int k = Popcount(m & 0xFF);
      event = 1;
      if (rec_active && rec_len > 0) {
        // The two matches swap roles. match_pos already points past the missed byte, so the failed
        // match can stand by, unless more than 4 of its last 8 guesses missed.
        const u64 failed = match_pos;
        follow(rec_pos, std::max(rec_len, 4), rec_miss);
        rec_pos = failed;
        rec_miss = m;
        rec_len = 0;
        rec_active = k <= 4;
      } else if (!text_ && k <= 4) {
        miss = m;
        len = 4;
      } else {
        if (text_ && !rec_active && !blocked) {
          rec_active = true;
          rec_pos = match_pos;
          rec_miss = 1;
          rec_len = 0;
        }
        active = false;
        miss = 0;
      }
    }
  }
  g = (g << 1) | event;
  if (len >= 32) {
    drop_recovery();
  } else if (len <= 7) {
    const u32 cc = c;
    // hash still covers the bytes before c, and c alters only the low three bucket bits; that is
    // what lets the prefetch below load the group early.
    const u64 bucket =
        (((hash >> (64 - bits_)) & ~u64{7}) | ((cc ^ (cc >> 3) ^ (cc >> 6)) & 7)) &
        ((u64{1} << bits_) - 1);
    const u32 pmask = static_cast<u32>(pos_mask_);
    const u32 tag =
        ((cc << 28) ^ static_cast<u32>(hash >> (32 - bits_)) ^ ((cc >> 4) << 24)) & ~pmask;
    u32* entry = table_ + 2 * bucket;
    const u32 w0 = entry[0];
    const u32 w1 = entry[1];
    const bool m0 = ((w0 ^ tag) & ~pmask) == 0;
    const bool m1 = ((w1 ^ tag) & ~pmask) == 0;
    if (!(active && miss == 0) && (m0 || m1)) search(buffer, pos, mask, w0, w1, tag, nibble);
    // The newest position goes first, the former first word moves to the second slot, and the
    // former second is dropped.
    entry[0] = tag | (static_cast<u32>(pos) & pmask);
    entry[1] = w0;
  }
  if (text_ && !active && rec_active && rec_len > 1) {
    follow(rec_pos, std::min(rec_len + 4, 80), 0);
    rec_active = false;
  }
  byte_history = (byte_history << 8) | c;
  hash = (byte_history & hash_mask_) * 0x9E3779B97F4A7C15ull;
  // The next byte's bucket lies in this 64-byte group whatever the byte is.
  if (len <= 7) __builtin_prefetch(table_ + 2 * ((hash >> (64 - bits_)) & ~u64{7}));
  if (len > 0) {
    expected_byte = buffer[match_pos & mask];
    expected_bits = expected_byte << 24;
    step = 0;
    u32 v = 0;
    u32 section = 0;
    if (rec_active) {
      const bool agrees = buffer[rec_pos & mask] == expected_byte;
      v = agrees ? 64 : 128;
      section = agrees ? 256 : 512;
    }
    const u32 w = text_ ? ((g & 3) << 4) | (nibble & 15)
                        : (g & 15) | (static_cast<u32>(std::min(Popcount(miss), 3)) << 4);
    const int l = len;
    // Lengths 4 to 20 map to 0..16, then every 4 more add one: 24 gives 17 and 80 gives 31, the
    // last column.
    const int len_index = std::min(l, 20) - 4 + (std::max(l, 20) - 20) / 4;
    row = rows_ + 2 * ((v + w) * 32 + static_cast<u32>(len_index));
    confidence = conf_ + (section + (((g & 15) << 4) | (nibble & 15))) * 25 + slot(l);
    strong = (*confidence >> 16) >= probability_threshold || l >= length_threshold;
  }
}

void Recall::search(const u8* buffer, u64 pos, u64 mask, u32 w0, u32 w1, u32 tag,
                    u32 nibble) {
  const u32 pmask = static_cast<u32>(pos_mask_);
  const int bar = std::max(len, 4);
  const auto candidate = [&](u32 w, u64* at, int* length) {
    if (((w ^ tag) & ~pmask) != 0) return false;
    *at = w & pmask;
    if (*at == (pos & mask)) return false;
    *length = detail::verified_length(buffer, *at, pos, mask, bounded_);
    return true;
  };
  bool have_best = false, have_second = false;
  u64 best_pos = 0, second_pos = 0;
  int best_len = 0, second_len = 0;
  u64 at;
  int length;
  if (candidate(w0, &at, &length)) {
    if (length > bar) {
      have_best = true, best_pos = at, best_len = length;
    } else if (length > 4) {
      have_second = true, second_pos = at, second_len = length;
    }
  }
  if (candidate(w1, &at, &length)) {
    if (length > (have_best ? best_len : bar)) {
      if (have_best && !active) {
        have_second = true, second_pos = best_pos, second_len = best_len;
      }
      have_best = true, best_pos = at, best_len = length;
    } else if (length > std::max(have_second ? second_len : 0, 4)) {
      have_second = true, second_pos = at, second_len = length;
    }
  }
  if (!have_best) return;
  if (!active) {
    if (have_second && !rec_active && !blocked) {
      rec_active = true;
      rec_pos = second_pos;
      rec_len = second_len;
      rec_miss = 0;
    }
    follow(best_pos, best_len, 0);
    ++adoptions;
    return;
  }
  const u32 r = ((g & 15) << 4) | (nibble & 15);
  const u32 best_entry = conf_[r * 25 + slot(best_len)] >> 16;
  const u32 current_entry = conf_[r * 25 + slot(len)] >> 16;
  // Length alone does not decide: the learned confidence at both lengths is compared, and the
  // loser stands by as recovery unless the present recovery is already as long.
  if (current_entry > best_entry) {
    if (!(rec_active && rec_len >= best_len)) {
      rec_active = true;
      rec_pos = best_pos;
      rec_len = best_len;
      rec_miss = 0;
    }
    return;
  }
  if (!(rec_active && rec_len >= len)) {
    rec_active = true;
    rec_pos = match_pos;
    rec_len = len;
    rec_miss = miss;
  }
  follow(best_pos, best_len, 0);
}

}  // namespace kavrecall
