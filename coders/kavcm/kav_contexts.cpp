/*
 * Classifies bytes and word endings for the per-byte context state. A 256-entry table is built at
 * compile time, so `Update` gets a byte's class codes, token and bracket role from one lookup. The
 * suffix rule runs when a word ends in stem mode and decides which stored prefix hash stands for
 * that word.
 */
#include "coders/kavcm/kav_contexts.h"

#include <initializer_list>

namespace kavcm {

namespace {

constexpr bool IsLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Openers such as newline or '*' have no closer in `Partner`, so a closer that meets one on top of
// the stack empties the stack.
constexpr bool IsOpener(int c) {
  switch (c) {
    case '\n': case '"': case '$': case '(': case '*': case '<': case '[': case '\\': case '{':
      return true;
    default:
      return false;
  }
}

// The partner of a closer, or 0 for any other byte.
constexpr u8 Partner(int c) {
  switch (c) {
    case ')': return '(';
    case '>': return '<';
    case ']': return '[';
    case '}': return '{';
    default: return 0;
  }
}

constexpr u8 Token(int c) {
  if (IsLetter(c) || c == '_') return 'a';
  if (c >= '0' && c <= '9') return '0';
  if (c == ' ' || c == '\t' || c == '\r') return ' ';
  return static_cast<u8>(c);
}

constexpr std::array<ByteInfo, 256> MakeByteInfo() {
  std::array<ByteInfo, 256> t{};
  const auto set = [&t](int c, u8 k, u8 p, u8 r) {
    t[c].kind = k;
    t[c].punct = p;
    t[c].range = r;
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
    t[c].token = Token(c);
    t[c].partner = Partner(c);
    t[c].opener = IsOpener(c) ? 1 : 0;
    t[c].letter = IsLetter(c) ? 1 : 0;
  }
  // These calls must follow the loop above, as they overwrite its default codes: 'a' gets range 5
  // there and 8 here.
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

}  // namespace

constexpr std::array<ByteInfo, 256> kByteInfo = MakeByteInfo();

// The result never exceeds 3, because `word_prefix` keeps only the last four prefix hashes. For
// "running", n = 7 and the result is 3, which selects entry (7 - 3) & 3 = 0, the hash of "runn".
u32 StripCount(u32 n, u8 l1, u8 l2, u8 l3) {
  if (n <= 3) return 0;
  if (n == 4) return l1 == 's' ? 1 : 0;
  if (n >= 6 && l3 == 'i' && l2 == 'n') return l1 == 'g' ? 3 : (l1 == 's' ? 1 : 0);
  if (l2 == 'e') return (l1 == 'd' || l1 == 'r' || l1 == 's') ? 2 : 0;
  if (l2 == 'l' && l1 == 'y') return 2;
  return l1 == 's' ? 1 : 0;
}

u8 KindCode(u8 c) { return kByteInfo[c].kind; }
u8 PunctCode(u8 c) { return kByteInfo[c].punct; }
u8 RangeCode(u8 c) { return kByteInfo[c].range; }

void KavContexts::Configure(bool words, bool stems, bool ring) {
  word_mode = words ? 1 : 0;
  stem_mode = stems ? 1 : 0;
  // Freeing the old ring first avoids holding two at once; the histories and counters are not
  // reset here.
  byte_ring.reset();
  if (ring) byte_ring.reset(new u8[kRingBytes]());
}

}  // namespace kavcm
