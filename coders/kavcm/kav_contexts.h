// `KavContexts`: the per-byte state every kavcm model shape keeps about the
// bytes coded so far (last bytes, brackets, word hashes, tokens, character
// class histories, line state and a column context). `Update` runs once per
// coded byte with the byte's real value. Every rule, odd corners included, is
// part of the stream format.
#pragma once

#include <array>
#include <cstring>
#include <memory>

#include "core/common/types.h"

namespace kavcm {

using mkav::u32;
using mkav::u64;
using mkav::u8;

// The groups of `KavContexts` members a model shape may read. `last_bytes`
// and `byte_count` are always kept; a group left out of an `Update` keeps
// stale values, so a shape asks for every group its contexts read.
enum ContextField : u32 {
  kBracketField = 1,   // brackets, bracket_depth, since_bracket
  kWordField = 2,      // word_hash, word_gap, word_length, word_prefix, prev_word(2)
  kTokenField = 4,     // token_history
  kKindField = 8,      // kind_history
  kPunctField = 16,    // punct_history
  kRangeField = 32,    // range_history
  kLineField = 64,     // indent, line_first, line_start, prev_line_start
  kColumnField = 128,  // column_context and the byte ring (needs kLineField)
  kAllFields = 255,
};

// What `Update` needs to know about one byte (eight bytes, for cheap
// indexing).
struct alignas(8) ByteInfo {
  u8 kind, punct, range;  // the three 4-bit class codes
  u8 token;
  u8 partner;  // a closer's opener, else 0
  u8 opener;   // 1 for a bracket opener
  u8 letter;   // 1 for an ASCII letter
};
extern const std::array<ByteInfo, 256> kByteInfo;

// Letters to strip from a finished word of n letters whose last three letters
// (lower-cased) are l3 l2 l1.
u32 StripCount(u32 n, u8 l1, u8 l2, u8 l3);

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
  // Advances the state by byte c: `last_bytes`, `byte_count` and the member
  // groups named in Fields (a set of ContextField).
  template <u32 Fields = kAllFields>
  void Update(u8 c);

 private:
  void UpdateBrackets(const ByteInfo& b, u8 c);
  void UpdateWords(const ByteInfo& b, u8 c);
  void UpdateLine(u8 c);
  void UpdateColumn(u8 c);
};

// The three 4-bit class codes of a byte: kind, punctuation, range.
u8 KindCode(u8 c);
u8 PunctCode(u8 c);
u8 RangeCode(u8 c);

template <u32 Fields>
inline void KavContexts::Update(u8 c) {
  constexpr bool kColumn = (Fields & kColumnField) != 0;
  static_assert(!kColumn || (Fields & kLineField) != 0, "the column reads the line state");
  if (kColumn && byte_ring) byte_ring[byte_count & (kRingBytes - 1)] = c;
  last_bytes = (last_bytes << 8) | c;
  byte_count += 1;
  const ByteInfo& b = kByteInfo[c];
  if constexpr ((Fields & kBracketField) != 0) UpdateBrackets(b, c);
  if constexpr ((Fields & kWordField) != 0) {
    if (word_mode) UpdateWords(b, c);
  }
  if constexpr ((Fields & kTokenField) != 0) {
    const u8 t = b.token;
    if (!((t == 'a' || t == '0' || t == ' ') && (token_history & 0xFF) == t)) {
      token_history = (token_history << 8) | t;
    }
  }
  if constexpr ((Fields & kKindField) != 0) {
    kind_history = ((kind_history << 4) | b.kind) & ((u64{1} << 48) - 1);
  }
  if constexpr ((Fields & kPunctField) != 0) punct_history = (punct_history << 4) | b.punct;
  if constexpr ((Fields & kRangeField) != 0) range_history = (range_history << 4) | b.range;
  if constexpr ((Fields & kLineField) != 0) UpdateLine(c);
  if constexpr (kColumn) {
    if (byte_ring) UpdateColumn(c);
  }
}

inline void KavContexts::UpdateBrackets(const ByteInfo& b, u8 c) {
  if (b.opener) {
    if (bracket_depth == 16) {
      std::memmove(brackets, brackets + 1, 15);
      bracket_depth = 15;
    }
    brackets[bracket_depth++] = c;
    since_bracket = 0;
  } else if (b.partner != 0) {
    since_bracket = 0;
    if (bracket_depth > 0 && brackets[bracket_depth - 1] == b.partner) {
      --bracket_depth;
    } else {
      bracket_depth = 0;
    }
  } else if (since_bracket != 255) {
    ++since_bracket;
  }
}

inline void KavContexts::UpdateWords(const ByteInfo& b, u8 c) {
  word_gap = 0;
  if (b.letter) {
    word_prefix[word_length & 3] = word_hash;
    ++word_length;
    word_hash = (word_hash + (c | 0x20) + 1) * 0x2F0F3B6D5A4C3E1Bull;
  } else if (word_hash != 0) {
    if (stem_mode) {
      const u8 l1 = static_cast<u8>((last_bytes >> 8) | 0x20);
      const u8 l2 = static_cast<u8>((last_bytes >> 16) | 0x20);
      const u8 l3 = static_cast<u8>((last_bytes >> 24) | 0x20);
      const u32 strip = StripCount(word_length, l1, l2, l3);
      prev_word2 = prev_word;
      prev_word = strip == 0 ? word_hash : word_prefix[(word_length - strip) & 3];
      word_gap = (c == ' ' || c == '\n') ? 1 : 0;
    }
    word_hash = 0;
    word_length = 0;
  }
}

inline void KavContexts::UpdateLine(u8 c) {
  if (c == '\n') {
    indent = 0;
    line_first = 0;
    prev_line_start = line_start;
    line_start = byte_count;
  } else if (line_first == 0) {
    if (c == ' ') {
      if (indent != 255) ++indent;
    } else if (c == '\t') {
      if (indent != 255) indent = static_cast<u8>(indent + 8);
    } else {
      line_first = c;
    }
  }
}

inline void KavContexts::UpdateColumn(u8 c) {
  const u32 col = byte_count - line_start;
  const u32 prev_len = line_start - prev_line_start;
  u32 above = 0;
  if (col < prev_len && prev_len <= kRingBytes) {
    above = byte_ring[(prev_line_start + col) & (kRingBytes - 1)];
  }
  u32 bucket;
  if (col == 0) bucket = 0;
  else if (col <= 24) bucket = col + 1;
  else if (col <= 39) bucket = 25 + ((col - 24) >> 2);
  else bucket = 44;
  column_context = c | (u64{bucket} << 8) | (u64{above} << 12);
}

}  // namespace kavcm
