// `kavstreams::Streams`: the extra per-byte context state of the super model
// shapes. After every coded byte the owner calls `Update`; before the next
// byte it writes `expected_symbol` and `match_bucket` and reads sixteen keys,
// each a hash of up to four numbered context components picked by a fixed
// view table. `Streams<true>` follows words, tokens, lines and brackets of
// text; `Streams<false>` follows x86 instruction structure. Every rule and
// constant here is part of the stream format.
#pragma once

#include <memory>

#include "core/common/types.h"

namespace kavstreams {

using mkav::i32;
using mkav::u16;
using mkav::u32;
using mkav::u64;
using mkav::u8;

inline constexpr u32 kRingBytes = u32{1} << 22;
inline constexpr u32 kRingMask = kRingBytes - 1;
inline constexpr int kKeys = 16;

// One view: the first `count` entries of `components` name the context
// components that make up a key.
struct View {
  i32 count;
  u8 components[4];
};

extern const View kTextViews[kKeys];
extern const View kBinaryViews[kKeys];

// Bits of an opcode property byte.
inline constexpr u8 kOpModrm = 0x01;
inline constexpr u8 kOpPrefix = 0x02;
inline constexpr u8 kOpImm1 = 0x04;
inline constexpr u8 kOpImmOpsize = 0x08;
inline constexpr u8 kOpImm4 = 0x10;
inline constexpr u8 kOpImm2 = 0x20;
inline constexpr u8 kOpImmFull = 0x40;
inline constexpr u8 kOpMoffs = 0x80;

// Instruction-structure state of x86 machine code, one byte at a time.
// States: 0 prefix or opcode, 1 after 0x0F, 2 opcode after 0x0F 0x38/0x3A,
// 3 ModRM, 4 SIB, 5 displacement, 6 immediate.
struct X86Tracker {
  u8 state = 0;
  u8 remaining = 0;
  u8 opcode = 0;
  u8 map = 0;
  u8 rex = 0;
  u8 opsize = 0;
  u8 imm_size = 0;
  u8 mod = 0;
  u8 modrm = 0;
  u16 last_op = 0;
  u16 older_op = 0;

  // 512 opcode property bytes: the one-byte map, then the 0x0F map.
  // Built once, thread-safe.
  static const u8* tables();
  // Starts an instruction at opcode `op` of map `map` (0..3).
  void begin_op(u8 op, int map);
  // Advances by one byte of code.
  void Step(u8 b);

 private:
  void finish_operands();
  void end_instruction();
};

// Extra context state of one super model; kText picks the text variant.
// Not copyable; the ring and successor tables are owned.
template <bool kText>
class Streams {
 public:
  Streams() = default;
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // Start state; allocates the ring and successor tables on first use
  // (std::bad_alloc on failure).
  void Reset();
  // Records one coded byte, in the same order on both sides.
  void Update(u8 byte);
  // Key of view i (0 <= i < 16) for the byte about to be coded.
  u64 Key(int i) const;
  // The keys of all sixteen views, keys[i] = Key(i), formed in one pass with
  // each view's components known at compile time.
  void Keys(u64 keys[kKeys]) const;
  // Value of context component n (0 for n >= 40).
  u64 Component(int n) const;

  u8 history[16] = {};  // byte 0 is the newest
  u64 class_a_history = 0;
  u64 class_b_history = 0;
  u64 successor1 = 0;
  u64 successor2 = 0;
  u32 class_c_history = 0;
  u32 position = 0;
  u32 expected_symbol = 256;  // written by the owner
  u32 match_bucket = 0;       // written by the owner
  u64 word_hash = 0;
  u64 previous_word_hash = 0;
  u64 token_shape = 0;
  u64 previous_token_shape = 0;
  u64 line_start = 0;
  u64 previous_line_start = 0;
  u32 column = 0;
  u32 space_run = 0;
  u32 letter_run = 0;
  u32 above = 0;
  u32 anchor = 0;
  u32 since_anchor = 0;
  u8 line_first = 0;
  u8 bracket_open[32] = {};
  u8 bracket_first[32] = {};
  u32 bracket_count[32] = {};
  u32 bracket_depth = 0;
  X86Tracker tracker;
  u8 class_a[256] = {};
  u8 class_b[256] = {};
  u8 class_c[256] = {};
  std::unique_ptr<u8[]> ring;     // kRingBytes
  std::unique_ptr<u32[]> after1;  // 256
  std::unique_ptr<u32[]> after2;  // 65536

 private:
  void UpdateText(u8 b);
  void UpdateBrackets(u8 b);
  void UpdateSuccessors(u8 b);
  u64 SuccessorTerms(u32 i) const;
  template <int I>
  u64 KeyOf() const;
  // Component(n), always inlined: with a constant n (a view's component) the
  // switch folds away.
  [[gnu::always_inline]] inline u64 ComponentAt(int n) const;
};

// The byte-class rules of the three class tables.
u8 ClassA(u8 c);
u8 ClassB(u8 c);
u8 ClassC(u8 c);

// SplitMix64 finaliser.
inline u64 fmix(u64 z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ull;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebull;
  z ^= z >> 31;
  return z;
}

extern template class Streams<true>;
extern template class Streams<false>;

}  // namespace kavstreams
