// The cm method's model of one block: history, x86 tracker, one table of
// bit-history rows per context kind, the match model and the mixer weights.
// Encoder and decoder build it from the same header and drive it through
// identical steps (`code_byte` with their own coder half), so both hold the
// same state before every decision. Included by codec_cm.cpp only.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <type_traits>
#include <utility>
#include <cstdlib>
#include <cstring>

#include "coders/kavbin/cm_tables.h"
#include "coders/kavbin/cm_tracker.h"
#include "coders/kavbin/codec_cm.h"
#include "coders/kavcm/kav_recall.h"
#include "coders/kavcm/kav_states.h"

namespace kavbin {

// A number from the environment (strtoll's reading; an empty value is 0);
// false when the variable does not exist.
inline bool EnvNumber(const char* name, long long* value) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  *value = std::strtoll(v, nullptr, 10);
  return true;
}

// A table row: a tag (hashed tables) and the states of one half-byte's tree.
constexpr int kRowBytes = 16;

template <int K>
class Model {
 public:
  static constexpr int kLanes = K <= 6 ? 8 : 16;

  Model(u8* buf, bool decoding, u64 n, const Params& params, const u8* kinds,
        const KindBits& kbits)
      : buf_(buf), decoding_(decoding), lr_(params.lr), mixsel_(params.mixsel) {
    tracker_.x64 = params.x64;
    long long v = 0;
    prefetch_next_ = EnvNumber("KAVBIN_CM_PFN", &v) && v != 0;
    const long long claim_mode = EnvNumber("KAVBIN_CM_CLAIM", &v) ? v : 2;
    const int h = block_bits(n);
    for (int k = 0; k < K; ++k) {
      code_[k] = kinds[k];
      claim_[k] = claim_mode == 1 ||
                  (claim_mode == 2 && code_[k] != 3 && code_[k] != 102 && code_[k] != 103);
      tbits_[k] = kind_table_bits(kinds[k], h, params, kbits[k]);
      is_direct_[k] = params.direct && (code_[k] == 1 || code_[k] == 107);
      dbase_[k] = code_[k] == 1 ? 256 : 4112;
      table_[k] = static_cast<u8*>(kavmem::alloc_zeroed(u64{kRowBytes} << tbits_[k], blocks_[k]));
    }
    const u64 history = std::max<u64>(std::bit_ceil(n + 1), 65536);
    mask_ = history - 1;
    const int b = std::min(params.ht, h - 1);
    kavrecall::Settings settings;
    settings.history = history;
    settings.bounded_verify = 1;
    settings.capacity = b <= 10 ? 4096 : u64{4} << b;
    settings.stretch = g_curve.stretch;
    recall_.init(settings,
                 kavmem::alloc_zeroed(kavrecall::MemoryFor(settings.capacity), recall_block_));
    recall_.length_threshold = params.flag != 0 ? params.flag : 81;
    recall_.probability_threshold = 65600;
    const u8 zero = 0;
    recall_.update_byte(0, 0, &zero, 0, 0);
    const u64 sets = params.mixsel == 0 ? 4 : 256;
    weights_ = static_cast<std::int16_t*>(
        kavmem::alloc_zeroed(sets * 256 * kLanes * sizeof(std::int16_t), weight_block_));
    for (u64 r = 0; r < sets * 256; ++r) {
      for (int lane = 0; lane <= K; ++lane) weights_[r * kLanes + lane] = 2457;
    }
    select_rows();
  }

  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Codes one byte: `byte` is the encoder's; the decoder's coder ignores it.
  // Coder::code(P, bit) codes a decision whose first outcome (1) has the
  // 14-bit probability P, and returns the outcome.
  template <class Coder>
  u8 code_byte(Coder& coder, u8 byte) {
    if (recall_.strong && recall_.len > 0) {
      const u8 expected = static_cast<u8>(recall_.expected_byte);
      const u32 p = 4u * g_curve.squash[static_cast<std::uint16_t>(recall_.flag_input())];
      if (coder.code(p, byte == expected)) {
        end_byte(expected);
        return expected;
      }
      recall_.use_fixed_pairs();
    }
    if (!ready_) select_rows();
    const u8 c = code_bits(coder, byte);
    end_byte(c);
    return c;
  }

  // The 64-bit context value of kind k before the byte at `pos`.
  u64 context_value(int k, u64 hist, const X86Tracker& t, u64 pos) const {
    const auto b = [hist](int i) { return (hist >> (8 * (i - 1))) & 0xFF; };
    const u64 p = pos & 3;
    const u64 L = static_cast<u64>(match_len_);
    const u64 e = recall_.expected_byte;
    const u64 m = misses_ & 3u;
    const int code = code_[k];
    if (code >= 1 && code <= 7) return hist & ((u64{1} << (8 * code)) - 1);
    switch (code) {
      case 8: return hist;
      case 101:
        return t.state | u64{t.left} << 3 | u64{t.op} << 16 | u64{t.map} << 24 |
               u64(t.rex & 8) << 24 | (t.state >= 4 ? u64{t.modrm} << 32 : 0);
      case 102:
        return t.state | u64{t.left} << 3 | u64{t.last_op} << 16 | u64{t.prev_op} << 32 |
               (t.state != 0 ? u64{t.op} << 48 : 0);
      case 103:
        return t.state | u64{t.left} << 3 | u64{t.last_op} << 16 | u64{t.op} << 32 |
               b(1) << 40 | u64{t.map} << 48;
      case 105: return b(2) | b(3) << 8;
      case 107: return L == 0 ? 0 : (e + 1) | (std::min<u64>(L, 15) >> 2) << 9 | m << 12;
      case 108: return b(1) << 9 | (L > 0 ? (e + 1) | (L > 15 ? u64{1} << 17 : 0) : 0);
      case 109: return p | b(1) << 2 | b(2) << 10;
      case 110: return p | b(4) << 2 | b(1) << 10;
      case 111: return p | b(4) << 2 | b(8) << 10;
      case 112: return p | (hist & ((u64{1} << (8 * p)) - 1)) << 2 | b(static_cast<int>(p) + 1) << 34;
      case 113: return p | b(4) << 2 | b(1) << 10 | b(2) << 18;
      case 114: return (pos & 7) | b(8) << 3 | (pos > 15 ? u64{buf_[pos - 16]} << 11 : 0);
      case 115:
        return p | b(4) << 2 | b(8) << 10 | (pos > 11 ? u64{buf_[pos - 12]} << 18 : 0);
      case 116: return p | b(4) << 2 | b(1) << 10 | b(8) << 18;
      default: return b(1) | b(4) << 8;
    }
  }

  // The hash of kind k's context, which picks its rows and tags.
  u64 context_hash(int k, u64 hist, const X86Tracker& t, u64 pos) const {
    const u64 h = (static_cast<u64>(code_[k]) + 1) * 0x100000001B3ull + context_value(k, hist, t, pos);
    return h * 0x9E3779B97F4A7C15ull;
  }

  u64 pos() const { return pos_; }

 private:
  // The row index of a direct kind: the last byte (code 1), or the match
  // state (code 107).
  u32 direct_index(int k) const {
    if (code_[k] == 1) return static_cast<u32>(hist_ & 0xFF);
    if (match_len_ == 0) return 0;
    return 16 * (recall_.expected_byte + 1) + 4 * (std::min(match_len_, 15) >> 2) + (misses_ & 3u);
  }

  // Makes the row belong to tag t: a row with another tag starts afresh.
  // The claiming form writes only then; the other always stores the row back
  // (branch-free); both leave the same bytes.
  void take_row(int k, u8* row, u8 tag) {
    if (claim_[k]) {
      if (row[0] != tag) {
        std::memset(row, 0, kRowBytes);
        row[0] = tag;
      }
      return;
    }
    const __m128i old = _mm_load_si128(reinterpret_cast<const __m128i*>(row));
    const __m128i fresh = _mm_cvtsi32_si128(tag);
    const __m128i keep = _mm_set1_epi8(static_cast<char>(row[0] == tag ? 0xFF : 0));
    _mm_store_si128(reinterpret_cast<__m128i*>(row), _mm_blendv_epi8(fresh, old, keep));
  }

  void select_rows() {
    // All rows are found and fetched before any is read, so that their
    // cache misses overlap.
    for (int k = 0; k < K; ++k) {
      if (is_direct_[k]) {
        const u32 d = direct_index(k);
        row2_key_[k] = 16 * d + static_cast<u32>(dbase_[k]);
        row_[k] = table_[k] + u64{kRowBytes} * d;
      } else {
        hash_[k] = context_hash(k, hist_, tracker_, pos_);
        const u32 index = static_cast<u32>(hash_[k] >> (64 - tbits_[k]));
        row2_key_[k] = index ^ 16;
        row_[k] = table_[k] + u64{kRowBytes} * index;
      }
      __builtin_prefetch(row_[k]);
    }
    for (int k = 0; k < K; ++k) {
      if (!is_direct_[k]) take_row(k, row_[k], static_cast<u8>((hash_[k] >> 20) | 1));
    }
    if (mixsel_ == 2) {
      weight_sel_ = static_cast<int>(pos_ & 3);
    } else if (mixsel_ == 1) {
      weight_sel_ = tracker_.state <= 4 ? 4 * tracker_.state : 16 + 4 * std::min<int>(tracker_.left, 3);
    } else {
      weight_sel_ = 0;
    }
    ready_ = true;
  }

  // The mixer's inputs, one int16 lane each, held in one vector register.
  using Lanes = decltype([] {
    if constexpr (kLanes == 8) {
      return __m128i{};
    } else {
      return __m256i{};
    }
  }());

  template <int... I>
  static Lanes Pack(const int* x, std::integer_sequence<int, I...>) {
    if constexpr (kLanes == 8) {
      return _mm_setr_epi16(static_cast<short>(x[I])...);
    } else {
      return _mm256_setr_epi16(static_cast<short>(x[I])...);
    }
  }

  // Sum of weight x input over the row, in 32 bits.
  static int dot(const std::int16_t* w, Lanes x) {
    __m128i s;
    if constexpr (kLanes == 8) {
      s = _mm_madd_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(w)), x);
    } else {
      const __m256i prod = _mm256_madd_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(w)), x);
      s = _mm_add_epi32(_mm256_castsi256_si128(prod), _mm256_extracti128_si256(prod, 1));
    }
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
  }

  // Each weight moves by ((input x d) >> 16, plus 1, >> 1), saturating.
  static void train(std::int16_t* w, Lanes x, std::int16_t d) {
    if constexpr (kLanes == 8) {
      const __m128i step = _mm_srai_epi16(
          _mm_add_epi16(_mm_mulhi_epi16(x, _mm_set1_epi16(d)), _mm_set1_epi16(1)), 1);
      __m128i* wp = reinterpret_cast<__m128i*>(w);
      _mm_store_si128(wp, _mm_adds_epi16(_mm_load_si128(wp), step));
    } else {
      const __m256i step = _mm256_srai_epi16(
          _mm256_add_epi16(_mm256_mulhi_epi16(x, _mm256_set1_epi16(d)), _mm256_set1_epi16(1)), 1);
      __m256i* wp = reinterpret_cast<__m256i*>(w);
      _mm256_store_si256(wp, _mm256_adds_epi16(_mm256_load_si256(wp), step));
    }
  }

  // Calls f(k) for k = 0..K-1, unrolled, so that per-kind locals stay scalars.
  template <class F>
  static void each_kind(F&& f) {
    [&]<int... I>(std::integer_sequence<int, I...>) {
      (f(std::integral_constant<int, I>()), ...);
    }(std::make_integer_sequence<int, K>());
  }

  // The eight bits of a byte, most significant first. The loop keeps its
  // state in locals: its stores into the tables are byte stores, which the
  // compiler must otherwise assume to change any member.
  template <class Coder>
  u8 code_bits(Coder& coder, u8 byte) {
    const kavstates::State* const states = kavstates::kTable;
    const std::uint16_t* const squash = g_log.squash;
    u8* row[K];
    each_kind([&](auto k) { row[k] = row_[k]; });
    std::int16_t* const sets = weights_ + (mixsel_ == 0 ? 0 : (4 * weight_sel_) << 8) * kLanes;
    const int lr = lr_;
    int node = 1, nib = 1;
    for (int i = 0; i < 8; ++i) {
      int x[kLanes] = {};
      u8 state[K];
      each_kind([&](auto k) {
        state[k] = row[k][nib];
        x[k] = states[state[k]].stretch;
      });
      const int len = recall_.len;
      x[K] = len > 0 ? recall_.bit_input() : 0;
      x[K + 1] = 256;
      const Lanes in = Pack(x, std::make_integer_sequence<int, kLanes>());
      const int bucket = len == 0 ? 0 : len < 8 ? 1 : len < 32 ? 2 : 3;
      std::int16_t* const w = sets + ((bucket << 8) + node) * kLanes;
      if (i < 7) __builtin_prefetch(sets + ((bucket << 8) + 2 * node) * kLanes);
      const int p = squash[std::clamp(dot(w, in) >> 13, -2047, 2047) + 2048];
      if (i == 7 && prefetch_next_) prefetch_next_rows(static_cast<u8>(node << 1 | (p > 32767)));
      const int bit = coder.code(static_cast<u32>(std::max(p >> 2, 1)), (byte >> (7 - i)) & 1);
      const int err = (bit << 16) - p;
      if (err < -256 || err > 256) {
        train(w, in, static_cast<std::int16_t>(2 * ((err * lr) >> 7)));
        each_kind([&](auto k) {
          row[k][nib] = reinterpret_cast<const u8*>(&states[state[k]])[bit];
        });
      }
      if (len > 0) recall_.update_bit(bit);
      node = 2 * node + bit;
      nib = 2 * nib + bit;
      if (i == 1) {
        // Two bits of the first half fix the cache line of each second-half row.
        each_kind([&](auto k) {
          __builtin_prefetch(table_[k] + u64{kRowBytes} * (static_cast<u32>((node & 3) << 2) ^ row2_key_[k]));
        });
      }
      if (i == 3) {
        const u32 q = static_cast<u32>(node & 15);
        nib = 1;
        each_kind([&](auto k) {
          row[k] = table_[k] + u64{kRowBytes} * (q ^ row2_key_[k]);
          if (!is_direct_[k]) {
            take_row(k, row[k], static_cast<u8>(((q + 1) * 11 + (hash_[k] >> 20)) | 1));
          }
        });
      }
    }
    return static_cast<u8>(node);
  }

  // The first rows the next byte would take if it is `c`.
  void prefetch_next_rows(u8 c) const {
    X86Tracker t = tracker_;
    t.update(c);
    const u64 hist = hist_ << 8 | c;
    for (int k = 0; k < K; ++k) {
      if (is_direct_[k] || code_[k] == 107 || code_[k] == 108) continue;
      const u64 h = context_hash(k, hist, t, pos_ + 1);
      __builtin_prefetch(table_[k] + u64{kRowBytes} * (h >> (64 - tbits_[k])));
    }
  }

  // Moves the model on once byte c is known, however it was coded.
  void end_byte(u8 c) {
    if (decoding_) buf_[pos_] = c;
    if (match_len_ > 0) misses_ = static_cast<u8>(misses_ << 1 | (c != recall_.expected_byte));
    hist_ = hist_ << 8 | c;
    ++pos_;
    tracker_.update(c);
    recall_.update_byte(c, pos_, buf_, mask_, 0);
    match_len_ = recall_.len;
    if (match_len_ == 0) misses_ = 0;
    ready_ = false;
  }

  u8* buf_;
  bool decoding_;
  int lr_;
  int mixsel_;
  bool ready_ = false;
  int weight_sel_ = 0;
  u64 pos_ = 0;
  u64 hist_ = 0;
  X86Tracker tracker_;
  int code_[K] = {};
  int tbits_[K] = {};
  bool is_direct_[K] = {};
  bool claim_[K] = {};
  int dbase_[K] = {};
  kavmem::Block blocks_[K];
  u8* table_[K] = {};
  u64 hash_[K] = {};
  u32 row2_key_[K] = {};
  u8* row_[K] = {};
  bool prefetch_next_ = false;
  kavmem::Block weight_block_;
  std::int16_t* weights_ = nullptr;
  kavmem::Block recall_block_;
  kavrecall::Recall recall_;
  u64 mask_ = 0;
  int match_len_ = 0;
  u8 misses_ = 0;
};

}  // namespace kavbin
