// `kavrecall::Recall`: the match model. A hashed table remembers where recent
// contexts occurred in the coder's history ring; the model follows the longest
// verified earlier occurrence, predicts the byte after it, and turns that into
// adaptive bit probabilities by match length and recent misses. A recovery
// candidate stands by for when the followed match fails. Every decision
// depends only on bytes already coded, so encoder and decoder stay identical.
#pragma once

#include <cstdint>

#include "core/common/types.h"

namespace kavrecall {

using mkav::i32;
using mkav::u16;
using mkav::u32;
using mkav::u64;
using mkav::u8;

struct Settings {
  u8 text = 0;            // text policy (recovery, blocking, eight-byte hash)
  u64 history = 0;        // history ring size in bytes
  u8 bounded_verify = 0;  // compare at most `candidate` bytes below position 32
  u64 capacity = 0;       // table budget in bytes
  const std::int16_t* stretch = nullptr;  // 4096 entries, by 12-bit probability
};

namespace detail {
// Equal bytes (0..32) going back from pos - 1 and candidate - 1 in the ring.
int verified_length(const u8* buffer, u64 candidate, u64 pos, u64 mask, bool bounded);
}  // namespace detail

// Bytes of the model's memory block for `capacity`: rows, fixed pairs,
// confidence table and candidate table.
u64 MemoryFor(u64 capacity);

class Recall {
 public:
  Recall() = default;
  ~Recall();
  Recall(const Recall&) = delete;
  Recall& operator=(const Recall&) = delete;

  // Lays out and fills the block (zeroed, 64-byte aligned, MemoryFor bytes),
  // or allocates one when memory is null (std::bad_alloc on failure).
  void init(const Settings& settings, void* memory);

  // Once per byte, after c was stored at buffer[(pos - 1) & mask].
  void update_byte(u8 c, u64 pos, const u8* buffer, u64 mask, u32 nibble);

  // After each coded bit while len > 0.
  inline void update_bit(int y) {
    const int e = static_cast<int>(expected_bits >> 31);
    u32& p = row[e];
    const i32 diff = static_cast<i32>((y ? 0x7FFFFFFFu : 0u) - (p >> 1));
    p += static_cast<u32>(diff >> 6);
    if (y == e) {
      expected_bits <<= 1;
    } else {
      expected_bits = 0;
      len = 0;
    }
    row += step;
  }

  // The expected bit and the input of the current bit (while len > 0).
  int expected_bit() const { return static_cast<int>(expected_bits >> 31); }
  int bit_input() const { return stretch_[row[expected_bit()] >> 20]; }
  // The input of the expected-byte flag.
  int flag_input() const { return stretch_[*confidence >> 20]; }
  // After learning the byte differs from the expected one: walk the fixed
  // pairs, one per bit.
  void use_fixed_pairs() {
    row = fixed_;
    step = 2;
  }

  // Read by the users.
  int len = 0;
  u32 expected_byte = 0;
  bool strong = false;
  // Plain fields a caller may overwrite after init.
  int length_threshold = 0;
  u32 probability_threshold = 0;

  u32 adoptions = 0;
  bool blocked = false;

 private:
  void search(const u8* buffer, u64 pos, u64 mask, u32 w0, u32 w1, u32 tag, u32 nibble);
  static int slot(int length) {
    return (length < 16 ? length : 16) + ((length > 16 ? length : 16) - 16) / 8;
  }
  void follow(u64 position, int length, u16 misses) {
    active = true;
    match_pos = position;
    len = length;
    miss = misses;
  }
  void drop_recovery() { rec_active = false; }

  u32* rows_ = nullptr;
  u32* fixed_ = nullptr;
  u32* conf_ = nullptr;
  u32* table_ = nullptr;
  void* owned_ = nullptr;
  const std::int16_t* stretch_ = nullptr;
  bool text_ = false;
  bool bounded_ = false;
  int bits_ = 0;
  u64 pos_mask_ = 0;
  u64 hash_mask_ = 0;

  bool active = false;
  u64 match_pos = 0;
  u16 miss = 0;
  u32 g = 0;
  u32 expected_bits = 0;
  u32* row = nullptr;
  int step = 0;
  u32* confidence = nullptr;

  bool rec_active = false;
  u64 rec_pos = 0;
  int rec_len = 0;
  u16 rec_miss = 0;

  u64 byte_history = 0;
  u64 hash = 0;
};

}  // namespace kavrecall
