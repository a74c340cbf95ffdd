// `KavContexts`: the per-byte state every kavcm model shape keeps about the
// bytes coded so far (last bytes, brackets, word hashes, tokens, character
// class histories, line state and a column context). `Update` runs once per
// coded byte with the byte's real value. Every rule, odd corners included, is
// part of the stream format.
#pragma once

#include <memory>

#include "core/codec/types.h"

namespace kavcm {

using mkav::u32;
using mkav::u64;
using mkav::u8;

struct KavContexts {
  static constexpr u32 kRingBytes = u32{1} << 22;

  u64 last_bytes = 0;
  u64 word_hash = 0;
  u8 word_mode = 0;
  u8 stem_mode = 0;
  u8 word_gap = 0;
  u32 word_length = 0;
  u64 word_prefix[4] = {};
  u64 prev_word = 0;
  u64 prev_word2 = 0;
  u8 brackets[16] = {};
  u8 bracket_depth = 0;
  u8 since_bracket = 0;
  u32 byte_count = 0;
  u64 token_history = 0;
  u8 indent = 0;
  u8 line_first = 0;
  u32 line_start = 0;
  u32 prev_line_start = 0;
  u64 kind_history = 0;
  u32 punct_history = 0;
  u32 range_history = 0;
  u64 column_context = 0;
  std::unique_ptr<u8[]> byte_ring;  // kRingBytes zeroed bytes, or none

  // Sets the configuration of a shape (and drops a previous ring).
  void Configure(bool words, bool stems, bool ring);
  // Advances the state by byte c.
  void Update(u8 c);
};

// The three 4-bit class codes of a byte: kind, punctuation, range.
u8 KindCode(u8 c);
u8 PunctCode(u8 c);
u8 RangeCode(u8 c);

}  // namespace kavcm
