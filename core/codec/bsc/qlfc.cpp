#include "core/codec/bsc/qlfc.h"

#include <immintrin.h>

#include <cstring>
#include <memory>

#include "core/codec/bsc/bit_coder.h"
#include "core/codec/bsc/cancel.h"
#include "core/codec/bsc/huffman_stage.h"
#include "core/codec/bsc/models.h"
#include "core/codec/bsc/runs.h"

namespace mkav::bsc {

namespace {

u32 BitLength(u64 x) { return 64 - static_cast<u32>(__builtin_clzll(x)); }

// Buckets of a run length (1, 2, 3-6, 7+); ranks have theirs in runs.h.
u32 LengthBucket(u64 n) { return n <= 2 ? static_cast<u32>(n - 1) : (n <= 6 ? 2 : 3); }

// ---------------------------------------------------------------------------
// Context layout. A rank r is coded as up to K unary decisions "r is k+1"
// (8 while recent ranks run high), each in the context of the symbol that
// rank would name, so that the decisions learn which symbols follow which;
// past the unary part comes the Elias-gamma code of the rest: exponent flags
// and mantissa bits. A run length n is coded as "n is 1", "n is 2", then the
// gamma code of n - 2. Every decision names one cell in each of three tables
// and a selector for mixer weights:
//   a: by the symbol concerned, its frequency among the last 64 runs and the
//      magnitude of the unary step;
//   b: by the recent ranks and lengths;
//   c: by the pair (previous symbol, symbol concerned).
template <u32 K>
struct Layout {
  static constexpr u32 kRankA = 0;
  static constexpr u32 kRankExponentA = kRankA + 256 * 8 * 8;
  static constexpr u32 kRankMantissaA = kRankExponentA + 256 * 8;
  static constexpr u32 kLengthA = kRankMantissaA + 256;
  static constexpr u32 kLengthMantissaA = kLengthA + 256 * 32;
  static constexpr u32 kSizeA = kLengthMantissaA + 32 * 32;

  static constexpr u32 kRankB = 0;
  static constexpr u32 kRankExponentB = kRankB + 64 * K;
  static constexpr u32 kRankMantissaB = kRankExponentB + 64 * 8;
  static constexpr u32 kLengthB = kRankMantissaB + 4 * 256;
  static constexpr u32 kLengthMantissaB = kLengthB + 64 * 32;
  static constexpr u32 kSizeB = kLengthMantissaB + 4 * 32 * 32;

  static constexpr u32 kRankC = 0;
  static constexpr u32 kRankExponentC = kRankC + 65536 * 2;
  static constexpr u32 kRankMantissaC = kRankExponentC + 256 * 8;
  static constexpr u32 kLengthC = kRankMantissaC + 256 * 256;
  static constexpr u32 kLengthExponentC = kLengthC + 65536 * 2;
  static constexpr u32 kLengthMantissaC = kLengthExponentC + 1024 * 32;
  static constexpr u32 kSizeC = kLengthMantissaC + 32 * 32;

  static constexpr u32 kSelectRank = 0;
  static constexpr u32 kSelectRankExponent = K;
  static constexpr u32 kSelectRankMantissa = kSelectRankExponent + 8;
  static constexpr u32 kSelectLength = kSelectRankMantissa + 8;
  static constexpr u32 kSelectLengthMantissa = kSelectLength + 32;
  static constexpr u32 kSelectors = kSelectLengthMantissa + 32;
};

// ---------------------------------------------------------------------------
// Models. Predict reads a decision's cells into a Guess; Code codes the
// decision through `io` with it and then teaches the cells the coded bit.
// `group` is a small context (0..3) of the decision's surroundings. The two
// halves apart let a caller predict the next decision before this one's bit
// is known, as long as the two share no cell. A Guess is the caller's local:
// kept in members it would be stored and reloaded around every decision.

// Stage 1's coder probability for each sum of two stretch values: the fixed
// weights' mix and the squash in one lookup, which shortens the chain of
// dependent steps between a counter's load and the decoded bit.
struct StaticMix {
  static constexpr i32 kMaxSum = 2 * 2047;
  u16 p[2 * kMaxSum + 1];
};

const StaticMix& StaticMixTable() {
  static const StaticMix table = [] {
    const Logistic& l = LogisticTables();
    StaticMix t;
    for (i32 sum = -StaticMix::kMaxSum; sum <= StaticMix::kMaxSum; ++sum) {
      t.p[sum + StaticMix::kMaxSum] = static_cast<u16>(Squash(l, sum * 5 >> 3) << 4);
    }
    return t;
  }();
  return table;
}

// Stage 1: counters of tables a and c, mixed with fixed weights.
class StaticModel {
 public:
  static constexpr u32 kUnaryRanks = 12;
  using L = Layout<kUnaryRanks>;

  struct Guess {
    Counter* a;
    Counter* c;
    u32 p;
  };

  [[gnu::always_inline]] Guess Predict(u32 a, u32, u32 c, u32, u32) {
    Counter* ca = &a_[a];
    Counter* cc = &c_[c];
    const i32 sum = l_.stretch[ca->P12()] + l_.stretch[cc->P12()];
    return {ca, cc, mix_.p[sum + StaticMix::kMaxSum]};
  }

  template <class Io>
  [[gnu::always_inline]] u32 Code(Io& io, u32 bit, const Guess& g) {
    bit = io.Code(bit, g.p);
    g.a->Update(bit, 30);
    g.c->Update(bit, 60);
    return bit;
  }

 private:
  const Logistic& l_ = LogisticTables();
  const StaticMix& mix_ = StaticMixTable();
  std::unique_ptr<Counter[]> a_{new Counter[L::kSizeA]};
  std::unique_ptr<Counter[]> c_{new Counter[L::kSizeC]};
};

// Stage 2: counters of tables a, b and c mixed by weights learned per
// selector and group. The three counters and the weights learn side by side
// in vector lanes (a, b, c and the bias).
class AdaptiveModel {
 public:
  static constexpr u32 kUnaryRanks = 64;
  using L = Layout<kUnaryRanks>;

  AdaptiveModel() {
    for (u32 i = 0; i < kWeightRows; ++i) weights_[i].w = _mm_setr_epi32(16384, 16384, 16384, 0);
  }

  struct Guess {
    Counter* a;
    Counter* b;
    Counter* c;
    __m128i* w;
    __m128i in;  // stretch values of a, b, c and the bias input
    i32 pm;      // 12-bit probability of a 1
  };

  [[gnu::always_inline]] Guess Predict(u32 a, u32 b, u32 c, u32 s, u32 group) {
    Counter* cells = cells_.get();
    Guess g{cells + a, cells + kB + b, cells + kC + c, &weights_[s * 4 + group].w, {}, 0};
    g.in = _mm_setr_epi32(l_.stretch[g.a->P12()], l_.stretch[g.b->P12()],
                          l_.stretch[g.c->P12()], 256);
    // The dot product in 64 bits: weights may reach 2^20.
    const __m128i w = *g.w;
    const __m128i products = _mm_add_epi64(
        _mm_mul_epi32(g.in, w), _mm_mul_epi32(_mm_srli_epi64(g.in, 32), _mm_srli_epi64(w, 32)));
    const i64 dot = _mm_cvtsi128_si64(products) + _mm_extract_epi64(products, 1);
    g.pm = Squash(l_, static_cast<i32>(dot >> 16));
    return g;
  }

  template <class Io>
  [[gnu::always_inline]] u32 Code(Io& io, u32 bit, const Guess& g) {
    bit = io.Code(bit, static_cast<u32>(g.pm) * 16);
    UpdateCounters(g.a, g.b, g.c, bit, 80, 500, 80);
    const i32 err = ((static_cast<i32>(bit) << 12) - g.pm) * 16;
    // Bounded so that no input, however crafted, can overflow the sums.
    const __m128i learn = _mm_srai_epi32(_mm_mullo_epi32(g.in, _mm_set1_epi32(err)), 16);
    *g.w = _mm_max_epi32(_mm_min_epi32(_mm_add_epi32(*g.w, learn), _mm_set1_epi32(kWeightLimit)),
                         _mm_set1_epi32(-kWeightLimit));
    return bit;
  }

 private:
  static constexpr i32 kWeightLimit = 1 << 20;
  const Logistic& l_ = LogisticTables();
  // Tables a, b and c one after the other: one base register serves all.
  static constexpr u32 kB = L::kSizeA;
  static constexpr u32 kC = kB + L::kSizeB;
  std::unique_ptr<Counter[]> cells_{new Counter[kC + L::kSizeC]};
  // Inputs a, b, c and a bias. Not held in the object: stores through
  // __m128i may alias anything, and within the object they would make the
  // compiler reload the table pointers after every decision.
  struct WeightRow {
    __m128i w;
  };
  static constexpr u32 kWeightRows = L::kSelectors * 4;
  std::unique_ptr<WeightRow[]> weights_{new WeightRow[kWeightRows]};
};

// ---------------------------------------------------------------------------
// Directions: the same decision code drives the encoder and the decoder.

class EncodeIo {
 public:
  static constexpr bool kDecodes = false;
  EncodeIo(u8* out, u64 capacity) : coder(out, capacity) {}
  u32 Code(u32 bit, u32 p) {
    coder.Code(bit, p);
    return bit;
  }
  BitEncoder coder;
};

class DecodeIo {
 public:
  static constexpr bool kDecodes = true;
  DecodeIo(const u8* in, u64 size) : coder(in, size) {}
  u32 Code(u32, u32 p) { return coder.Code(p); }
  BitDecoder coder;
};

// The run decomposition. In the encoder the arguments are the true values and
// come back unchanged; in the decoder they are ignored and the decoded values
// come back. Values outside the valid range mean damaged data. The coder is
// passed to each call rather than kept: as the caller's local its state can
// stay in registers.
template <class Model, class Io>
class RunCoder {
 public:
  RunCoder() {
    for (u32 sym = 0; sym < 256; ++sym) Recount(sym, sym == 0 ? kWindow : 0);
  }

  // The first run's symbol, 8 bits at even odds.
  u32 FirstSymbol(Io& io, u32 sym) {
    u32 v = 0;
    for (int i = 7; i >= 0; --i) v = v * 2 + io.Code((sym >> i) & 1, 32768);
    MoveToFront(v);
    return v;
  }

  // The symbol of a later run through its rank; 256 when the decoded rank
  // is impossible.
  u32 NextSymbol(Io& io, u32 sym) {
    const u32 r = CodeRank(io, Io::kDecodes ? 0 : list_.Position(static_cast<u8>(sym)));
    if (r == 0 || r > 255) return 256;
    const u8 s = list_[r];
    MoveToFront(r);
    previous2_rank_ = previous_rank_;
    previous_rank_ = RankBucket(r);
    mean_rank_ += (static_cast<i32>(r << 4) - mean_rank_) >> 4;
    return s;
  }

  // The length of the current run (its symbol is list_[0]), 1..limit; 0
  // when the decoded length is impossible.
  u64 Length(Io& io, u64 length, u64 limit) {
    const u32 sym = list_[0];
    const u32 own = last_length_[sym];
    const u32 hist = (previous_rank_ * 4 + previous_length_) * 4 + own;
    const u32 group = previous_rank_;
    const u32 a = L::kLengthA + sym * 32;
    const u32 b = L::kLengthB + hist * 32;
    const u32 c = L::kLengthC + (sym << 8 | list_[1]) * 2;
    // Both first decisions are predicted at once (see Steps).
    const auto one = model_.Predict(a, b, c, L::kSelectLength, group);
    const auto two = model_.Predict(a + 1, b + 1, c + 1, L::kSelectLength + 1, group);
    u64 n = 0;
    if (model_.Code(io, length == 1, one)) {
      n = 1;
    } else if (model_.Code(io, length == 2, two)) {
      n = 2;
    } else {
      // Exponent flags at slots 2..31, mantissa by exponent and bit.
      const u64 x = length - 2;
      const u32 ce = L::kLengthExponentC + (sym * 4 + own) * 32;
      const u32 e = Steps<1>(
          io, 1, 31, [&](u32 k) { return BitLength(x | 1) > k; },
          [&](u32 k) {
            return model_.Predict(a + 1 + k, b + 1 + k, ce + 1 + k, L::kSelectLength + 1 + k,
                                  group);
          });
      u64 v = 1;
      for (int j = static_cast<int>(e) - 2; j >= 0; --j) {
        const u32 k = e * 32 + static_cast<u32>(j);
        v = v * 2 + Bit(io, (x >> j) & 1, L::kLengthMantissaA + k,
                        L::kLengthMantissaB + previous_length_ * 1024 + k,
                        L::kLengthMantissaC + (sym >> 3) * 32 + static_cast<u32>(j),
                        L::kSelectLengthMantissa + static_cast<u32>(j), group);
      }
      n = v + 2;
    }
    if (n > limit) return 0;
    previous_length_ = LengthBucket(n);
    last_length_[sym] = static_cast<u8>(previous_length_);
    return n;
  }

 private:
  using L = typename Model::L;
  static constexpr u32 K = Model::kUnaryRanks;
  static constexpr u32 kWindow = 64;

  u32 Bit(Io& io, u32 bit, u32 a, u32 b, u32 c, u32 s, u32 group) {
    return model_.Code(io, bit, model_.Predict(a, b, c, s, group));
  }

  // Codes the decisions of steps k = first, first + 1, ... while they come
  // out `kGoOn`; returns the step that did not, or `end` when all up to
  // end - 1 did. truth(k) is step k's bit in the encoder, predict(k) names
  // its cells and must name valid ones for k = end as well. Each step's
  // prediction is made before the previous step's bit is known (steps share
  // no cell, so it is the same): where that bit's branch is mispredicted the
  // prediction is ready instead of starting its chain of dependent loads.
  // Two steps per round, each guess in a variable of its own: copying a
  // guess from one to the other would cost as much as the stores it saves.
  template <u32 kGoOn, class Truth, class Predict>
  u32 Steps(Io& io, u32 first, u32 end, Truth truth, Predict predict) {
    auto even = predict(first);
    for (u32 k = first; k < end; k += 2) {
      auto odd = predict(k + 1);
      if (model_.Code(io, truth(k), even) != kGoOn) return k;
      if (k + 1 == end) return end;
      even = predict(k + 2);
      if (model_.Code(io, truth(k + 1), odd) != kGoOn) return k + 1;
    }
    return end;
  }

  u32 CodeRank(Io& io, u32 r) {
    const u32 front = list_[0];
    const u32 hist = (previous_rank_ * 4 + previous_length_) * 4 + previous2_rank_;
    const u32 group = previous_length_;
    // Far-reaching unary codes pay only where ranks stay small; on data with
    // high ranks throughout (incompressible data) they would cost time.
    const u32 limit = mean_rank_ < 32 * 16 ? K : (K < 8 ? K : 8);
    const u32 k = Steps<0>(
        io, 0, limit, [&](u32 k) { return r == k + 1; },
        [&](u32 k) {
          const u32 sym = list_[k + 1];
          return model_.Predict(L::kRankA + rank_a_[sym] + BitLength(k + 1) - 1,
                                L::kRankB + hist * K + k,
                                L::kRankC + (front << 8 | sym) * 2 + (k == 0),
                                L::kSelectRank + k, group);
        });
    if (k < limit) return k + 1;
    // Exponent flags "e > k" for k = 1..7, then the mantissa by its prefix.
    const u32 x = r - limit;  // 1..255 - limit in the encoder
    const u32 a = L::kRankExponentA + front * 8;
    const u32 b = L::kRankExponentB + hist * 8;
    const u32 c = L::kRankExponentC + front * 8;
    const u32 e = Steps<1>(
        io, 1, 8, [&](u32 k) { return BitLength(x | 1) > k; },
        [&](u32 k) {
          return model_.Predict(a + k, b + k, c + k, L::kSelectRankExponent + k, group);
        });
    u32 v = 1;
    for (int j = static_cast<int>(e) - 2; j >= 0; --j) {
      v = v * 2 + Bit(io, (x >> j) & 1, L::kRankMantissaA + v,
                      L::kRankMantissaB + previous_rank_ * 256 + v,
                      L::kRankMantissaC + front * 256 + v,
                      L::kSelectRankMantissa + static_cast<u32>(j), group);
    }
    return v + limit;
  }

  // Sets how often `sym` began one of the last kWindow runs, and with it
  // the symbol's part of the unary rank decisions' cells in table a: by the
  // symbol and its count bucket (0, 1, 2-3, ..., 32-63, 64).
  void Recount(u32 sym, u32 count) {
    window_count_[sym] = count;
    const u32 bucket = count == 0 ? 0 : (count >= 64 ? 7 : BitLength(count));
    rank_a_[sym] = (sym * 8 + bucket) * 8;
  }

  void MoveToFront(u32 r) {
    const u8 sym = list_[r];
    const u8 leaving = window_[window_at_];
    Recount(leaving, window_count_[leaving] - 1);
    window_[window_at_] = sym;
    Recount(sym, window_count_[sym] + 1);
    window_at_ = (window_at_ + 1) % kWindow;
    list_.MoveToFront(r);
  }

  Model model_;
  RecencyList list_;
  u8 last_length_[256] = {};
  u8 window_[kWindow] = {};
  u32 window_count_[256];
  u32 rank_a_[256];
  u32 window_at_ = 0;
  u32 previous_rank_ = 0;
  u32 previous2_rank_ = 0;
  i32 mean_rank_ = 0;  // moving average of the ranks, in 1/16 units
  u32 previous_length_ = 0;
};

template <class Model>
u64 Encode(const u8* block, u64 n, u8* out, u64 capacity, const std::atomic<bool>* cancel,
           ProgressShare* share) {
  EncodeIo io(out, capacity);
  RunCoder<Model, EncodeIo> runs;
  for (u64 i = 0, check = 0; i < n;) {
    if (i >= check) {
      if (CancelSet(cancel)) return 0;
      if (share != nullptr) share->Reached(i, n);
      check = i + kCancelStride;
    }
    const u8 sym = block[i];
    const u64 end = RunEnd(block, i, n);
    if (i == 0) {
      runs.FirstSymbol(io, sym);
    } else {
      runs.NextSymbol(io, sym);
    }
    runs.Length(io, end - i, n - i);
    i = end;
    if (io.coder.Overflowed()) return 0;
  }
  const u64 size = io.coder.Finish();
  return io.coder.Overflowed() ? 0 : size;
}

// Writes `length` copies of `sym` to out, which has room for `room` bytes
// (length <= room). Most runs are short: one 32-byte store, whose excess
// within the room the next runs overwrite, is cheaper than a call to memset.
void Fill(u8* out, u64 room, u8 sym, u64 length) {
  if (room < 32) {
    std::memset(out, sym, length);
    return;
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_set1_epi8(static_cast<char>(sym)));
  if (length > 32) std::memset(out + 32, sym, length - 32);
}

template <class Model>
bool Decode(const u8* in, u64 size, u8* block, u64 n, const std::atomic<bool>* cancel,
            ProgressShare* share) {
  DecodeIo io(in, size);
  RunCoder<Model, DecodeIo> runs;
  for (u64 i = 0, check = 0; i < n;) {
    if (i >= check) {
      if (CancelSet(cancel)) return false;
      if (share != nullptr) share->Reached(i, n);
      check = i + kCancelStride;
    }
    const u32 sym = i == 0 ? runs.FirstSymbol(io, 0) : runs.NextSymbol(io, 0);
    if (sym > 255) return false;
    const u64 length = runs.Length(io, 0, n - i);
    if (length == 0 || io.coder.Overran()) return false;
    Fill(block + i, n - i, static_cast<u8>(sym), length);
    i += length;
  }
  return io.coder.ConsumedExactly();
}

}  // namespace

u64 EncodeStage(int stage, const u8* block, u64 n, u8* out, u64 capacity,
                const std::atomic<bool>* cancel, ProgressShare* share) {
  u64 size = 0;
  switch (stage) {
    case 0:
      size = EncodeHuffmanStage(block, n, out, capacity, cancel);
      break;
    case 1:
      size = Encode<StaticModel>(block, n, out, capacity, cancel, share);
      break;
    case 2:
      size = Encode<AdaptiveModel>(block, n, out, capacity, cancel, share);
      break;
    default:
      break;
  }
  if (size != 0 && share != nullptr) share->Reached(n, n);
  return size;
}

bool DecodeStage(int stage, const u8* in, u64 size, u8* block, u64 n,
                 const std::atomic<bool>* cancel, ProgressShare* share) {
  bool ok = false;
  switch (stage) {
    case 0:
      ok = DecodeHuffmanStage(in, size, block, n, cancel);
      break;
    case 1:
      ok = Decode<StaticModel>(in, size, block, n, cancel, share);
      break;
    case 2:
      ok = Decode<AdaptiveModel>(in, size, block, n, cancel, share);
      break;
    default:
      break;
  }
  if (ok && share != nullptr) share->Reached(n, n);
  return ok;
}

}  // namespace mkav::bsc
