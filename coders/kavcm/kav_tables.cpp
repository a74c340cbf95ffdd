/*
 * Builds the model's lookup tables: a logistic curve and its rounded inverse, positions of
 * bit-tree nodes, a reordering of the byte values with its inverse, two byte classifications and
 * the starting interpolation row. The first `GetTables` call runs `MakeTables`, which fills one
 * heap object through the Fill functions, and later calls return that same object. The Fill
 * functions write separate arrays and read nothing from one another, so their order is free.
 */
#include "coders/kavcm/kav_tables.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

namespace kavcm {

namespace {

// Byte offset of the expected-byte flag for expected symbol s (row = high
// nibble, column = low nibble).
constexpr std::uint8_t kFlagOffset[256] = {
    37, 31, 33, 29, 47, 21, 43, 50, 52, 58, 62, 61, 59, 46, 22, 45,
    39, 44, 60, 23, 20, 36, 57, 23, 35, 42, 17, 37, 36, 40, 63, 27,
    31, 38, 27, 40, 30, 18, 63, 18, 58, 31, 37, 30, 35, 41, 40, 53,
    26, 17, 23, 39, 51, 52, 30, 34, 20, 63, 25, 26, 48, 32, 23, 41,
    33, 49, 57, 29, 54, 46, 44, 55, 61, 60, 35, 32, 50, 42, 53, 57,
    62, 36, 48, 47, 45, 18, 32, 37, 43, 57, 53, 60, 46, 56, 55, 55,
    21, 22, 59, 45, 36, 37, 19, 28, 60, 41, 56, 20, 54, 56, 38, 48,
    25, 24, 49, 58, 44, 28, 27, 21, 61, 43, 51, 51, 50, 34, 27, 32,
    53, 20, 49, 60, 60, 39, 41, 21, 26, 34, 31, 24, 34, 38, 20, 28,
    49, 37, 54, 24, 50, 25, 49, 32, 55, 24, 18, 60, 16, 26, 30, 50,
    51, 51, 31, 35, 28, 39, 22, 24, 54, 31, 62, 45, 58, 56, 27, 57,
    43, 40, 40, 54, 25, 50, 40, 19, 25, 38, 44, 59, 39, 34, 36, 19,
    32, 17, 46, 45, 25, 36, 55, 30, 51, 20, 42, 34, 55, 19, 44, 26,
    48, 23, 57, 50, 63, 34, 28, 17, 19, 63, 23, 36, 56, 48, 24, 44,
    30, 17, 21, 42, 57, 48, 38, 38, 27, 26, 56, 56, 23, 18, 55, 49,
    56, 18, 44, 28, 54, 27, 39, 63, 48, 38, 21, 32, 57, 17, 26, 42,
};

void FillSquashStretch(Tables& t) {
  for (int x = -32768; x <= 32767; ++x) {
    int v;
    if (x > 2048) {
      v = 4095;
    } else if (x < -2048) {
      v = 1;
    } else {
      // x = 0 gives 2048 and x = 2048 gives 4094.6, rounded to 4095, so the curve meets the
      // constant branches without a jump.
      v = static_cast<int>(std::lround(4096.0 / (1.0 + std::exp(-x / 256.0))));
      v = v < 1 ? 1 : (v > 4095 ? 4095 : v);
    }
    // The cast wraps negative x to the upper half, -1 to index 65535, just as `Squash` forms its
    // index.
    t.squash[static_cast<std::uint16_t>(x)] = static_cast<std::int16_t>(v);
  }
  // Set by hand because p = 0 would take the logarithm of zero.
  t.stretch[0] = -2047;
  for (int p = 1; p < 4096; ++p) {
    long v = std::lround(256.0 * std::log(p / (4096.0 - p)));
    v = v < -2047 ? -2047 : (v > 2047 ? 2047 : v);
    t.stretch[p] = static_cast<std::int16_t>(v);
  }
}

// Node n is a leading 1 followed by the k bits already known, b. Nodes 1..15 take offsets 0..14;
// deeper nodes are grouped by their first four bits j into subtrees of 15 nodes, with m the place
// inside the subtree. For k = 5 and b = 22, j is 11 and m is 1, giving offset 230 and weight row
// 181.
void FillNodes(Tables& t) {
  for (int k = 0; k < 8; ++k) {
    for (int b = 0; b < (1 << k); ++b) {
      const int n = (1 << k) + b;
      if (k < 4) {
        t.slot_offset[n] = static_cast<std::uint16_t>(n - 1);
        t.weight_row[n] = static_cast<std::uint16_t>(n - 1);
        continue;
      }
      const int j = b >> (k - 4);
      const int m = (1 << (k - 4)) - 1 + (b & ((1 << (k - 4)) - 1));
      t.slot_offset[n] = static_cast<std::uint16_t>(64 + 15 * j + m);
      t.weight_row[n] = static_cast<std::uint16_t>(15 + 15 * j + m);
    }
  }
  for (int s = 0; s < 256; ++s) t.slot_offset[256 + s] = kFlagOffset[s];
}

void FillSymbols(Tables& t) {
  int r = 0;
  const auto add = [&t, &r](int c) { t.rank_to_byte[r++] = static_cast<std::uint8_t>(c); };
  for (int c = 0x10; c <= 0x1F; ++c) add(c);
  for (int c : {0x20, 0x0A, 0x0D, 0x09, 0x00}) add(c);
  for (int c = 0x01; c <= 0x08; ++c) add(c);
  for (int c : {0x0B, 0x0C, 0x0E}) add(c);
  for (const char* p = ".,;:!?'\"()-$%&#@*+/<=>[\\]^_`{|}~"; *p != 0; ++p) add(*p);
  for (int c = 'A'; c <= 'P'; ++c) add(c);
  for (int c = '0'; c <= '9'; ++c) add(c);
  for (int c = 'Q'; c <= 'W'; ++c) add(c);
  for (int c = 'a'; c <= 'w'; ++c) add(c);
  for (int c : {0x78, 0x79, 0x7A, 0x58, 0x59, 0x5A, 0x7F, 0x0F}) add(c);
  for (int c = 0x80; c <= 0xFF; ++c) add(c);
  // The inverse is complete because the lists above add each of the 256 byte values exactly once;
  // a repeated or dropped value would break the round trip.
  for (int i = 0; i < 256; ++i) t.byte_to_rank[t.rank_to_byte[i]] = static_cast<std::uint8_t>(i);
}

void FillClasses(Tables& t) {
  for (int c = 0; c < 256; ++c) {
    // Class 7 is left for the remaining control bytes and 0x7F. Zero is excluded from class 5
    // explicitly, since `strchr` also finds the string's terminator.
    std::uint8_t k = 7;
    if (c >= 0x80) k = 0;
    else if (c >= 'a' && c <= 'z') k = 1;
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) k = 2;
    else if (c == '\n' || c == '\r') k = 3;
    else if (c == '\t' || c == ' ') k = 4;
    else if (std::strchr("!,\"').:;?]}", c) != nullptr && c != 0) k = 5;
    else if (c > 0x20 && c < 0x7F) k = 6;
    t.text_class[c] = k;
    static const int kBinaryStarts[16] = {0x00, 0x01, 0x10, 0x40, 0x50, 0x60, 0x80, 0x84,
                                          0x88, 0x8C, 0x90, 0xC0, 0xD0, 0xE8, 0xEA, 0xFF};
    // Finds the last start not above c: 0x85 lies between 0x84 and 0x88 and gets class 7. The b <
    // 15 test keeps b + 1 inside the array.
    std::uint8_t b = 0;
    while (b < 15 && c >= kBinaryStarts[b + 1]) ++b;
    t.binary_class[c] = b;
  }
}

Tables* MakeTables() {
  Tables* t = new Tables();
  FillSquashStretch(*t);
  FillNodes(*t);
  FillSymbols(*t);
  FillClasses(*t);
  for (int k = 0; k < 16; ++k) {
    // The 16 points run evenly from -1920 to 1920 in stretch units. The probability stays below
    // 2^24, so the shift by 8 fits 32 bits and leaves the low byte for the 64.
    const double p = 16777216.0 / (1.0 + std::exp(-(256.0 * k - 1920.0) / 256.0));
    t->apm_row[k] = (static_cast<std::uint32_t>(std::lround(p)) << 8) | 64;
  }
  return t;
}

}  // namespace

const Tables& GetTables() {
  // Initialisation of a local static is thread-safe, and the object is not freed, so the returned
  // reference stays valid until exit.
  static const Tables* tables = MakeTables();
  return *tables;
}

}  // namespace kavcm
