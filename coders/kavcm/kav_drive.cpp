#include "coders/kavcm/kav_drive.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "coders/kavcm/kav_arith.h"
#include "coders/kavcm/kav_states.h"

namespace kavdrive {

namespace {

using kavstates::kTable;

constexpr u32 kChainMul = 789269639u;
constexpr u64 kGolden = 0x9E3779B97F4A7C15ull;
constexpr u64 kSalt = 0x632BE59BD9B4E019ull;
constexpr u64 kC1 = 0x2545F4914F6CDD1Dull;
constexpr u64 kC2 = 0xD6E8FEB86659FD93ull;
constexpr u64 kFastRun = 25000;

// The KavContexts members the context with id `id` reads (see base_of).
constexpr u32 FieldsOf(int id) {
  switch (id) {
    case 20: case 21: return kavcm::kWordField;
    case 22: return kavcm::kBracketField;
    case 45: return kavcm::kTokenField | kavcm::kBracketField;
    case 51: return kavcm::kLineField;
    case 52: return kavcm::kColumnField | kavcm::kLineField;
    case 53: return kavcm::kKindField;
    case 54: return kavcm::kPunctField;
    case 56: return kavcm::kRangeField;
    default: return 0;
  }
}

// Asks for the cache lines of bytes [at, at + n).
inline void PrefetchSpan(const void* at, u64 n) {
  const auto first = reinterpret_cast<std::uintptr_t>(at) & ~std::uintptr_t{63};
  const auto end = reinterpret_cast<std::uintptr_t>(at) + n;
  for (std::uintptr_t line = first; line < end; line += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
}

inline u32 ChainStart(u32 x, u32 k) { return (x + k) * kChainMul; }
inline u32 ChainStep(u32 h, u32 y) { return ((h ^ (h >> 15)) + y + 1) * kChainMul; }

using StreamPort = kavarith::detail::EncPort<kavarith::ArithStreamSink>;
using InputPort = kavarith::detail::DecPort<kavarith::ArithStreamSource>;

struct StreamPortFree {
  void operator()(StreamPort* p) const { StreamPort::destroy(p); }
};
struct InputPortFree {
  void operator()(InputPort* p) const { InputPort::destroy(p); }
};

// The two sides of coding a decision: the encoder codes the bit it is given,
// the decoder ignores it and returns the decoded bit.
struct EncodeSide {
  kavarith::ArithEncoder<16, kavarith::ArithStreamSink> coder;
  inline int code(int bit, u32 p16) {
    coder.encode(bit, p16);
    return bit;
  }
};
struct DecodeSide {
  kavarith::ArithDecoder<16, kavarith::ArithStreamSource> coder;
  inline int code(int, u32 p16) { return coder.decode(p16); }
};

// The W 16-bit inputs of one mixer, held in vector registers.
template <int W>
struct Lanes;
template <>
struct Lanes<8> {
  __m128i v;
};
template <>
struct Lanes<16> {
  __m256i v;
};
template <>
struct Lanes<32> {
  __m256i lo, hi;
};

// Puts the lanes of one decision together in registers, eight to a 128-bit
// part: the dot product's wide load of narrow stores could not be forwarded
// and would wait for the stores to retire.
template <int W>
struct LaneBuilder {
  __m128i part[W / 8];

  LaneBuilder() {
    for (__m128i& p : part) p = _mm_setzero_si128();
  }
  // Sets lane K to v.
  template <int K>
  void put(int v) {
    part[K / 8] = _mm_insert_epi16(part[K / 8], v, K % 8);
  }
  Lanes<W> lanes() const {
    if constexpr (W == 8) {
      return {part[0]};
    } else if constexpr (W == 16) {
      return {_mm256_set_m128i(part[1], part[0])};
    } else {
      return {_mm256_set_m128i(part[1], part[0]), _mm256_set_m128i(part[3], part[2])};
    }
  }
};

// The mixer's dot product over all lanes (the count lane's input is 0).
template <int W>
inline i32 Dot(const std::int16_t* w, const Lanes<W>& in) {
  if constexpr (W == 8) {
    const __m128i p = _mm_madd_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(w)), in.v);
    __m128i s = _mm_add_epi32(p, _mm_shuffle_epi32(p, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
  } else {
    __m256i p;
    if constexpr (W == 16) {
      p = _mm256_madd_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(w)), in.v);
    } else {
      p = _mm256_add_epi32(
          _mm256_madd_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(w)), in.lo),
          _mm256_madd_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(w + 16)), in.hi));
    }
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
  }
}

// w += (e * in + 16384) >> 15 with 16-bit saturation, lane by lane; the
// count lane's input is 0, so it is left as it is.
inline void TrainVector(std::int16_t* w, __m128i in, i32 e) {
  __m128i* row = reinterpret_cast<__m128i*>(w);
  const __m128i step = _mm_mulhrs_epi16(_mm_set1_epi16(static_cast<short>(e)), in);
  _mm_store_si128(row, _mm_adds_epi16(_mm_load_si128(row), step));
}
inline void TrainVector(std::int16_t* w, __m256i in, i32 e) {
  __m256i* row = reinterpret_cast<__m256i*>(w);
  const __m256i step = _mm256_mulhrs_epi16(_mm256_set1_epi16(static_cast<short>(e)), in);
  _mm256_store_si256(row, _mm256_adds_epi16(_mm256_load_si256(row), step));
}
template <int W>
inline void Train(std::int16_t* w, const Lanes<W>& in, i32 e) {
  if constexpr (W == 32) {
    TrainVector(w, in.lo, e);
    TrainVector(w + 16, in.hi, e);
  } else {
    TrainVector(w, in.v, e);
  }
}

// The coding loop of one call over its Parts.
template <class S>
class Model {
 public:
  explicit Model(Parts<S>& parts) : p_(parts), t_(parts.tables) {}

  // Codes one symbol (the encoder passes the byte, the decoder anything) and
  // returns the byte.
  template <class Side>
  u8 code_byte(Side& side, u8 c);

 private:
  static constexpr int N = S::n;
  static constexpr int W = S::width;
  // Only the KavContexts members some context of the shape reads are kept.
  static constexpr u32 kFields = [] {
    u32 f = 0;
    for (int id : S::ids) f |= FieldsOf(id);
    return f;
  }();

  // Lanes of the keyed stream contexts (ids 100..115) come last.
  static constexpr int kPlainLanes = S::streams ? N - kavstreams::kKeys : N;
  // Bases of the contexts that do not depend on the match step, then those
  // of the keyed stream contexts, which read the match fields.
  void compute_bases();
  // The base of the context with id `Id` (known at compile time, so each
  // lane's computation is straight-line code). FieldsOf(Id) must name every
  // KavContexts group it reads.
  template <int Id>
  u64 base_of() const;
  void compute_stream_bases();
  // The mixer rows of one nibble's 15 nodes, from row `first_row` of the
  // symbol's first-mixer rows `rows` and (super shapes) of its second-mixer
  // rows: a row is chosen by the bits before it, so its load would otherwise
  // wait for memory once per bit.
  void prefetch_rows(const std::int16_t* rows, u32 first_row) const {
    PrefetchSpan(rows + first_row * W, 15 * W * sizeof(std::int16_t));
    if constexpr (S::streams) {
      PrefetchSpan(p_.weights2 + ((symbol(0) * 2 + matched_) * 256 + first_row) * u64{W},
                   15 * W * sizeof(std::int16_t));
    }
  }
  // A slot's nodes lie at base ^ offset: the high nibble's and the flag's in
  // base's own line, the low nibble's in the lines base ^ 64 to base ^ 256:
  // the rest of the aligned 256 bytes that hold base, and one line of the
  // slot's other half.
  // Fetching all five at once spares the low nibble a second wait for
  // memory once the high nibble is known. The super shapes' 29 contexts
  // would ask for 145 lines at once, more than the memory system keeps in
  // flight: they fetch their own line only and the low nibble's later.
  void prefetch_slot(u64 base) const {
    if constexpr (S::streams) {
      __builtin_prefetch(p_.states + base);
    } else {
      const u8* block = p_.states + (base & ~u64{255});
      for (int k = 0; k < 256; k += 64) __builtin_prefetch(block + k);
      __builtin_prefetch(p_.states + ((base & ~u64{63}) ^ 256));
    }
  }
  u64 keyed(int id, u64 key) const {
    return ((((key + static_cast<u64>(id) * kSalt) * kGolden) >> 32) * p_.hash_range) >> 32;
  }
  u64 chain(u32 h) const { return (static_cast<u64>(h ^ (h >> 15)) * p_.hash_range) >> 32; }
  u32 symbol(int k) const { return static_cast<u32>(symbols_ >> (8 * k)) & 0xFF; }

  // The match model's lane: it takes the place of context 0 (id 1) in the
  // text shapes and follows the contexts in the binary shapes.
  static constexpr int kMatchLane = S::text ? 0 : N;
  // The inputs of a decision and where they came from.
  struct Read {
    Lanes<W> in;
    u8* at[N];    // the bit-history bytes read
    u8 state[N];  // their states; two contexts may share a byte
  };
  // The inputs of a decision: the stretch values of the bit-history bytes of
  // contexts First..N-1 at `offset`, `match` in the match lane (unless
  // context 0 holds it), 256 in the bias lane and 0 in the others. The
  // lanes are unrolled and, like decide, always inlined: with constant
  // indices a Read lives in registers and stack slots, where the stores to
  // bit-history bytes (which may alias anything) cannot force reloads.
  template <int First>
  [[gnu::always_inline]] void read_lanes(Read& r, u32 offset, int match) const {
    LaneBuilder<W> b;
    b.template put<S::bias_lane>(256);
    if constexpr (kMatchLane != 0 || First != 0) b.template put<kMatchLane>(match);
    read_contexts<First>(r, b, offset, std::make_integer_sequence<int, N - First>{});
    r.in = b.lanes();
  }
  template <int First, int... K>
  [[gnu::always_inline]] void read_contexts(Read& r, LaneBuilder<W>& b, u32 offset,
                                            std::integer_sequence<int, K...>) const {
    ((r.at[First + K] = p_.states + (base_[First + K] ^ offset),
      r.state[First + K] = *r.at[First + K],
      b.template put<First + K>(kTable[r.state[First + K]].stretch)),
     ...);
  }
  // The states of contexts First..N-1 after bit y.
  template <int First>
  [[gnu::always_inline]] static void train_states(const Read& r, int y) {
    train_contexts<First>(r, y, std::make_integer_sequence<int, N - First>{});
  }
  template <int First, int... K>
  [[gnu::always_inline]] static void train_contexts(const Read& r, int y,
                                                    std::integer_sequence<int, K...>) {
    ((*r.at[First + K] = kavstates::Next(r.state[First + K], y)), ...);
  }

  // One decision with what read_lanes<First> read and row r of the
  // weight-row base `w`; `flag` marks the expected-byte flag. Trains the
  // states of contexts First..N-1.
  template <int First, class Side>
  int decide(Side& side, int y, std::int16_t* w, u32 r, bool flag, u32* apm, const Read& read);
  // The super shapes' three mixers: the stretch value of the decision, and
  // afterwards their training, true when a large mixer was trained.
  i32 mix(std::int16_t* w, u32 r, bool flag, const Lanes<W>& in);
  bool train_mixers(int y, const Lanes<W>& in);
  // Trains one mixer row of `width` lanes toward y from p; true when trained.
  template <int Width>
  bool train_row(std::int16_t* w, const Lanes<Width>& in, int y, int p);
  template <class Side>
  u32 fast_symbol(Side& side, u32 x);
  // Once the high nibble j is known: the super shapes' context bytes of the
  // low nibble's nodes (the other shapes fetched them with the slot) and
  // the mixer rows of its nodes.
  void prefetch_low_nibble(const std::int16_t* rows, u32 j) const {
    if constexpr (S::streams) {
      const u32 first = 64 + 15 * j;
      for (int k = 0; k < N; ++k) {
        __builtin_prefetch(p_.states + (base_[k] ^ first));
        __builtin_prefetch(p_.states + (base_[k] ^ (first + 14)));
      }
    }
    prefetch_rows(rows, 15 + 15 * j);
  }
  void byte_step(u32 x);

  Parts<S>& p_;
  const kavcm::Tables& t_;
  u64 base_[N];
  u32 surprise_ = 0;
  u64 class_history_ = 0;
  u64 symbols_ = 0;
  u32 last_class_ = 0;
  u64 no_match_run_ = 0;
  // Super shapes: whether the symbol began with a match, and the rows and
  // probabilities of the decision being coded.
  u32 matched_ = 0;
  std::int16_t* rows_[3] = {};
  int p_mix_[3] = {};
  Lanes<kFinalWidth> final_in_ = {};
};

template <class S>
template <int Id>
u64 Model<S>::base_of() const {
  const kavcm::KavContexts& c = p_.contexts;
  const u64 b0 = c.last_bytes & 0xFF;
  const auto top = [&c] { return c.bracket_depth == 0 ? u64{0} : c.brackets[c.bracket_depth - 1]; };
  const auto h3 = [this] {
    return ChainStep(ChainStep(ChainStart(symbol(0), 0x21126BF5u), symbol(1)), symbol(2));
  };
  if constexpr (Id == 1) return p_.one_symbol[0] + 512 * u64{symbol(0)};
  if constexpr (Id == 2) return p_.order2 + 512 * (symbol(0) + 256 * u64{symbol(1)});
  if constexpr (Id == 3) return chain(h3());
  if constexpr (Id == 4) return chain(ChainStep(h3(), symbol(3)));
  if constexpr (Id == 5) {
    return chain(ChainStep(ChainStep(ChainStep(h3(), symbol(3)), symbol(4)), symbol(5)));
  }
  if constexpr (Id == 6) return p_.one_symbol[1] + 512 * u64{symbol(1)};
  if constexpr (Id == 7) return p_.one_symbol[2] + 512 * u64{symbol(2)};
  if constexpr (Id == 8) return p_.one_symbol[3] + 512 * u64{symbol(3)};
  if constexpr (Id == 9) return chain(ChainStep(ChainStart(symbol(1), 0x2F0B1292u), symbol(2)));
  if constexpr (Id == 10) return chain(ChainStep(ChainStart(symbol(2), 0xE1AAACD4u), symbol(3)));
  if constexpr (Id == 20) {
    return keyed(Id, c.word_hash != 0 ? c.word_hash : (c.word_gap ? c.prev_word * kC1 : 0));
  }
  if constexpr (Id == 21) {
    return keyed(Id, c.prev_word * kC1 + (c.word_hash != 0 ? c.word_hash : c.prev_word2 * kC2));
  }
  if constexpr (Id == 22) {
    return keyed(Id, u64{c.since_bracket != 0} | top() << 8 | b0 << 16 | u64{1} << 24);
  }
  if constexpr (Id == 31) return keyed(Id, c.last_bytes & 0xFFFF);
  if constexpr (Id == 35) return keyed(Id, (u64{c.byte_count & 3} << 8) | b0);
  if constexpr (Id == 45) return keyed(Id, c.token_history * kGolden + b0 + 256 * top());
  if constexpr (Id == 51) return keyed(Id, (u64{c.indent} << 16) | (u64{c.line_first} << 8) | b0);
  if constexpr (Id == 52) return keyed(Id, c.column_context);
  if constexpr (Id == 53) return keyed(Id, c.kind_history | (u64{1} << 60));
  if constexpr (Id == 54) return keyed(Id, u64{c.punct_history} | (u64{1} << 61));
  if constexpr (Id == 56) return keyed(Id, u64{c.range_history} | (u64{1} << 62));
  return 0;
}

template <class S>
void Model<S>::compute_bases() {
  // Inlined: a call would save and restore more registers than some shapes'
  // bases take to form.
  [this]<std::size_t... K>(std::index_sequence<K...>) __attribute__((always_inline)) {
    ((base_[K] = base_of<S::ids[K]>(), prefetch_slot(base_[K])), ...);
  }(std::make_index_sequence<kPlainLanes>{});
}

template <class S>
void Model<S>::compute_stream_bases() {
  if constexpr (S::streams) {
    static_assert(S::ids[kPlainLanes] == 100 && S::ids[N - 1] == 115);
    u64 keys[kavstreams::kKeys];
    p_.stream_state.Keys(keys);
    for (int k = kPlainLanes; k < N; ++k) {
      const int id = S::ids[k];
      const u64 base = keyed(id, keys[id - 100]);
      base_[k] = base;
      prefetch_slot(base);
    }
  }
}

template <class S>
template <int Width>
bool Model<S>::train_row(std::int16_t* w, const Lanes<Width>& in, int y, int p) {
  const i32 err = (4096 * y - p) * p_.rates[static_cast<u16>(w[Width - 1])];
  if (err >= -600 && err <= 600) return false;
  Train<Width>(w, in, std::clamp(err >> 5, -32767, 32767));
  if (w[Width - 1] != 255) ++w[Width - 1];
  return true;
}

template <class S>
i32 Model<S>::mix(std::int16_t* w, u32 r, bool flag, const Lanes<W>& in) {
  rows_[0] = w + r * W;
  rows_[1] = p_.weights2 + ((symbol(0) * 2 + matched_) * 256 + r) * W;
  rows_[2] = p_.final_weights + (flag ? 768 + r : r + 512 * matched_) * kFinalWidth;
  const i32 d1 = Dot<W>(rows_[0], in) >> 13;
  const i32 d2 = Dot<W>(rows_[1], in) >> 13;
  final_in_.v = _mm_setr_epi16(static_cast<short>(std::clamp(d1, -2047, 2047)),
                               static_cast<short>(std::clamp(d2, -2047, 2047)), 256, 0, 0, 0,
                               0, 0);
  const i32 d = Dot<kFinalWidth>(rows_[2], final_in_) >> 13;
  p_mix_[0] = kavcm::Squash(t_, d1);
  p_mix_[1] = kavcm::Squash(t_, d2);
  p_mix_[2] = kavcm::Squash(t_, d);
  return d;
}

template <class S>
bool Model<S>::train_mixers(int y, const Lanes<W>& in) {
  const bool first = train_row<W>(rows_[0], in, y, p_mix_[0]);
  const bool second = train_row<W>(rows_[1], in, y, p_mix_[1]);
  train_row<kFinalWidth>(rows_[2], final_in_, y, p_mix_[2]);
  return first || second;
}

template <class S>
template <int First, class Side>
[[gnu::always_inline]] inline int Model<S>::decide(Side& side, int y, std::int16_t* w, u32 r,
                                                   bool flag, u32* apm, const Read& read) {
  const Lanes<W>& in = read.in;
  i32 d;
  if constexpr (S::streams) {
    d = mix(w, r, flag, in);
  } else {
    d = Dot<W>(w + r * W, in) >> 13;
  }
  const i32 a = std::clamp(d + 1920, 0, 3839);
  const int j = a >> 8;
  const i32 f = a & 255;
  const i32 lo = static_cast<i32>(apm[j] >> 16);
  const i32 hi = static_cast<i32>(apm[j + 1] >> 16);
  const u32 p16 = static_cast<u32>(lo + (((hi - lo) * f) >> 8));
  y = side.code(y, p16);
  surprise_ = ((static_cast<u32>(-y) ^ p16) & 0xFFFF) >> 14;

  bool trained;
  if constexpr (S::streams) {
    trained = train_mixers(y, in);
  } else {
    trained = train_row<W>(w + r * W, in, y, kavcm::Squash(t_, d));
  }
  if (trained) train_states<First>(read, y);
  u32& entry = apm[(a + 128) >> 8];
  const mkav::i64 target = y ? 0xFFFEFF00ll : 0x000100FFll;
  const int shift = static_cast<int>((entry & 255) >> 5) + 2;
  const mkav::i64 delta = (target - static_cast<mkav::i64>(entry)) >> shift;
  entry = entry + static_cast<u32>(delta & ~mkav::i64{0xFF}) + ((entry & 255) < 255 ? 1 : 0);
  return y;
}

template <class S>
template <class Side>
u32 Model<S>::fast_symbol(Side& side, u32 x) {
  u8* const order2 = p_.states + p_.order2 + 512 * (symbol(0) + 256 * u64{symbol(1)});
  u8* const order1 = p_.states + p_.one_symbol[0] + 512 * u64{symbol(0)};
  u8* const order0 = p_.states + p_.order0;
  u32 n = 1;
  for (int i = 7; i >= 0; --i) {
    const u32 off = t_.slot_offset[n];
    u8& a = order2[off];
    u8& b = order1[off];
    u8& z = order0[off];
    const auto q = [](u8 s) { return static_cast<u32>(kTable[s].stretch + 2048) >> 8; };
    u32& slot = p_.fast_table[(q(a) << 8) | (q(b) << 4) | q(z)];
    const u32 P = slot;
    const u32 p16 = ((P >> 18) + (P < (u32{1} << 18) ? 1 : 0)) << 4;
    const int y = side.code(static_cast<int>((x >> i) & 1), p16);
    slot = P - (P >> 10) + static_cast<u32>(y) * 0xFFFFFu;
    a = kavstates::Next(a, y);
    b = kavstates::Next(b, y);
    z = kavstates::Next(z, y);
    n = 2 * n + static_cast<u32>(y);
  }
  return n - 256;
}

template <class S>
void Model<S>::byte_step(u32 x) {
  const u8 c = S::text ? t_.rank_to_byte[x] : static_cast<u8>(x);
  p_.match_history[p_.history_count & p_.history_mask] = static_cast<u8>(x);
  ++p_.history_count;
  p_.contexts.template Update<kFields>(c);
  if constexpr (S::streams) p_.stream_state.Update(c);
  const u32 cls = S::text ? t_.text_class[c] : t_.binary_class[c];
  class_history_ = class_history_ * (S::text ? 8 : 16) + cls;
  symbols_ = (symbols_ << 8) | x;
  last_class_ = cls;
}

template <class S>
template <class Side>
u8 Model<S>::code_byte(Side& side, u8 c) {
  kavrecall::Recall& recall = p_.recall;
  u32 x = S::text ? t_.byte_to_rank[c] : c;
  // The contexts other than the keyed stream contexts do not depend on the
  // match model: their bases (and prefetches) go first so that the match
  // step hides some of the latency. A binary symbol that may go to fast mode
  // computes them only when needed.
  const bool early = S::text || no_match_run_ + 1 < kFastRun;
  if (early) compute_bases();
  const u8 newest = p_.match_history[(p_.history_count - 1) & p_.history_mask];
  recall.update_byte(newest, p_.history_count, p_.match_history, p_.history_mask, last_class_);
  const int L = recall.len;
  if constexpr (S::streams) {
    kavstreams::Streams<S::text>& ss = p_.stream_state;
    ss.expected_symbol = L > 0 ? recall.expected_byte : 256;
    ss.match_bucket = L == 0 ? 0 : L < 16 ? 1 : L < 32 ? 2 : 3;
    matched_ = L > 0 ? 1 : 0;
  }
  if (!S::text) {
    if (L > 0) {
      no_match_run_ = 0;
    } else if (++no_match_run_ >= kFastRun) {
      x = fast_symbol(side, x);
      byte_step(x);
      return S::text ? t_.rank_to_byte[x] : static_cast<u8>(x);
    }
  }
  if (!early) compute_bases();
  compute_stream_bases();
  const u64 mask = (u64{1} << (p_.level + (S::text ? 3 : 2))) - 1;
  const u64 R = (class_history_ & mask) * 512 + (L > 0 ? 256 : 0);
  std::int16_t* const rows = p_.weights + R * W;
  prefetch_rows(rows, 0);
  constexpr int kFirstContext = S::text ? 1 : 0;

  if (L > 0 && recall.strong) {
    const u32 e = recall.expected_byte;
    Read read;
    read_lanes<1>(read, t_.slot_offset[256 + e], recall.flag_input());
    const int y = decide<1>(side, x == e ? 1 : 0, rows, t_.weight_row[1], true,
                            p_.flag_apm + 16 * L, read);
    if (y) {
      byte_step(e);
      return S::text ? t_.rank_to_byte[e] : static_cast<u8>(e);
    }
    recall.use_fixed_pairs();
  }
  const u32 bucket = L == 0 ? 0 : L < 8 ? 1 : L < 16 ? 3 : L < 32 ? 5 : 7;
  u32 n = 1;
  for (int i = 7; i >= 0; --i) {
    const int bit = static_cast<int>((x >> i) & 1);
    const u32 row = t_.weight_row[n];
    Read read;
    int y;
    if (recall.len > 0) {
      const u32 eb = static_cast<u32>(recall.expected_bit());
      read_lanes<kFirstContext>(read, t_.slot_offset[n], recall.bit_input());
      u32* apm = p_.bit_apm + 16 * ((surprise_ + 4 * (eb + bucket)) * 256 + row);
      y = decide<kFirstContext>(side, bit, rows, row, false, apm, read);
      recall.update_bit(y);
    } else {
      read_lanes<0>(read, t_.slot_offset[n], 0);
      u32* apm = p_.bit_apm + 16 * (surprise_ * 256 + row);
      y = decide<0>(side, bit, rows, row, false, apm, read);
    }
    n = 2 * n + static_cast<u32>(y);
    if (i == 4) prefetch_low_nibble(rows, n - 16);
  }
  x = n - 256;
  byte_step(x);
  return S::text ? t_.rank_to_byte[x] : static_cast<u8>(x);
}

}  // namespace

template <class S>
void Driver<S>::encode(kavflow::Input* in, kavflow::Output* out) {
  std::unique_ptr<Parts<S>> parts(new Parts<S>(level_));
  std::unique_ptr<StreamPort, StreamPortFree> port(StreamPort::create({out}));
  std::unique_ptr<Model<S>> model(new Model<S>(*parts));
  EncodeSide side{kavarith::ArithEncoder<16, kavarith::ArithStreamSink>(port.get())};
  u8 buffer[4096];
  for (;;) {
    const u64 got = in->read(buffer, sizeof buffer);
    if (got == 0) break;
    for (u64 i = 0; i < got; ++i) (void)model->code_byte(side, buffer[i]);
  }
  side.coder.end_stream();
}

template <class S>
void Driver<S>::decode(kavflow::Input* in, kavflow::Output* out, u64 n) {
  std::unique_ptr<Parts<S>> parts(new Parts<S>(level_));
  std::unique_ptr<InputPort, InputPortFree> port(InputPort::create({in}, 0));
  std::unique_ptr<Model<S>> model(new Model<S>(*parts));
  DecodeSide side{kavarith::ArithDecoder<16, kavarith::ArithStreamSource>(port.get())};
  std::unique_ptr<kavflow::ByteWriter<4096>> writer(new kavflow::ByteWriter<4096>(out));
  for (u64 i = 0; i < n; ++i) {
    writer->buf[writer->count++] = model->code_byte(side, 0);
    if (writer->count == 4096) writer->send();
  }
  if (writer->count > 0) writer->send();
}

template class Driver<BalText>;
template class Driver<BalBinary>;
template class Driver<MaxText>;
template class Driver<MaxBinary>;
template class Driver<SuperText>;
template class Driver<SuperBinary>;

}  // namespace kavdrive
