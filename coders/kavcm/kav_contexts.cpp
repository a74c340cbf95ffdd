#include "coders/kavcm/kav_contexts.h"

#include <array>
#include <cstring>
#include <initializer_list>

namespace kavcm {

namespace {

struct ClassCodes {
  std::array<u8, 256> kind, punct, range;
};

ClassCodes MakeClassCodes() {
  ClassCodes t{};
  const auto set = [&t](int c, u8 k, u8 p, u8 r) {
    t.kind[c] = k;
    t.punct[c] = p;
    t.range[c] = r;
  };
  for (int c = 0; c < 256; ++c) {
    u8 r = 15;
    if (c == 0) r = 0;
    else if (c <= 3) r = 1;
    else if (c < 0x10) r = 2;
    else if (c < 0x20) r = 3;
    else if (c < 0x7F) r = 5;
    else if (c < 0x90) r = 9;
    else if (c < 0xC0) r = 10;
    else if (c < 0xE0) r = 11;
    else if (c < 0xF0) r = 12;
    else if (c < 0xFE) r = 13;
    else if (c == 0xFE) r = 14;
    set(c, c >= 0x80 ? 15 : 14, c >= 0x80 ? 0 : 15, r);
  }
  for (int c = 'a'; c <= 'z'; ++c) set(c, 0, 0, 8);
  for (int c = 'A'; c <= 'Z'; ++c) set(c, 1, 0, 7);
  for (int c = '0'; c <= '9'; ++c) set(c, 2, 0, 6);
  set(' ', 3, 1, 4);
  set('\n', 4, 2, 2);
  set('\r', 4, 2, 2);
  set('\t', 5, 3, 2);
  set('_', 6, 0, 5);
  set('(', 7, 4, 5);
  set('[', 7, 6, 5);
  set('{', 7, 7, 5);
  set(')', 8, 5, 5);
  set(']', 8, 6, 5);
  set('}', 8, 7, 5);
  for (int c : {'"', '\'', '`'}) set(c, 9, 8, 5);
  set('=', 10, 9, 5);
  for (int c : {'!', '%', '&', '*', '+', '-', '/', '<', '>', '^', '|', '~'}) set(c, 10, 10, 5);
  set(',', 11, 11, 5);
  set(';', 11, 12, 5);
  set(':', 11, 13, 5);
  set('.', 12, 14, 5);
  for (int c : {'#', '$', '@', '\\'}) set(c, 13, 15, 5);
  set('?', 14, 15, 5);
  set(0x7F, 14, 15, 9);
  return t;
}

const ClassCodes& Codes() {
  static const ClassCodes codes = MakeClassCodes();
  return codes;
}

bool IsLetter(u8 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsOpener(u8 c) {
  switch (c) {
    case '\n': case '"': case '$': case '(': case '*': case '<': case '[': case '\\': case '{':
      return true;
    default:
      return false;
  }
}

// The partner of a closer, or 0 for any other byte.
u8 Partner(u8 c) {
  switch (c) {
    case ')': return '(';
    case '>': return '<';
    case ']': return '[';
    case '}': return '{';
    default: return 0;
  }
}

u8 Token(u8 c) {
  if (IsLetter(c) || c == '_') return 'a';
  if (c >= '0' && c <= '9') return '0';
  if (c == ' ' || c == '\t' || c == '\r') return ' ';
  return c;
}

// Letters to strip from a finished word of n letters whose last three letters
// (lower-cased) are l3 l2 l1.
u32 StripCount(u32 n, u8 l1, u8 l2, u8 l3) {
  if (n <= 3) return 0;
  if (n == 4) return l1 == 's' ? 1 : 0;
  if (n >= 6 && l3 == 'i' && l2 == 'n') return l1 == 'g' ? 3 : (l1 == 's' ? 1 : 0);
  if (l2 == 'e') return (l1 == 'd' || l1 == 'r' || l1 == 's') ? 2 : 0;
  if (l2 == 'l' && l1 == 'y') return 2;
  return l1 == 's' ? 1 : 0;
}

}  // namespace

u8 KindCode(u8 c) { return Codes().kind[c]; }
u8 PunctCode(u8 c) { return Codes().punct[c]; }
u8 RangeCode(u8 c) { return Codes().range[c]; }

void KavContexts::Configure(bool words, bool stems, bool ring) {
  word_mode = words ? 1 : 0;
  stem_mode = stems ? 1 : 0;
  byte_ring.reset();
  if (ring) byte_ring.reset(new u8[kRingBytes]());
}

void KavContexts::Update(u8 c) {
  if (byte_ring) byte_ring[byte_count & (kRingBytes - 1)] = c;
  last_bytes = (last_bytes << 8) | c;
  byte_count += 1;

  const u8 partner = Partner(c);
  if (IsOpener(c)) {
    if (bracket_depth == 16) {
      std::memmove(brackets, brackets + 1, 15);
      bracket_depth = 15;
    }
    brackets[bracket_depth++] = c;
    since_bracket = 0;
  } else if (partner != 0) {
    since_bracket = 0;
    if (bracket_depth > 0 && brackets[bracket_depth - 1] == partner) {
      --bracket_depth;
    } else {
      bracket_depth = 0;
    }
  } else if (since_bracket != 255) {
    ++since_bracket;
  }

  if (word_mode) {
    word_gap = 0;
    if (IsLetter(c)) {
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

  const u8 t = Token(c);
  if (!((t == 'a' || t == '0' || t == ' ') && (token_history & 0xFF) == t)) {
    token_history = (token_history << 8) | t;
  }

  const ClassCodes& codes = Codes();
  kind_history = ((kind_history << 4) | codes.kind[c]) & ((u64{1} << 48) - 1);
  punct_history = (punct_history << 4) | codes.punct[c];
  range_history = (range_history << 4) | codes.range[c];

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

  if (byte_ring) {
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
}

}  // namespace kavcm
