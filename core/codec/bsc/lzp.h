// LZP pre-pass (Bloom's "LZP" predictor): the hash of the 4 bytes before a
// position names the last position that followed the same hash; a match of at
// least the minimum length there is replaced by the escape byte and a length.
// Long repeats thus leave the block before sorting, which also keeps the sort
// fast. Escape coding: escape, then v = length - min + 1 as 255-continued
// bytes; "escape, 0" is the escape byte as a literal. Only positions that have
// a prediction escape; elsewhere every byte is a plain literal.
#pragma once

#include "core/common/types.h"

namespace mkav::bsc {

constexpr int kLzpHashBits = 15;
// Minimum match lengths: the static and adaptive stages keep repeats down to
// 72 bytes for the transform (better compression); the fast stage takes
// repeats from 8 bytes: on text that leaves 40% less to sort than 72 (the
// transform is most of its time) for about 10% more output than 32 gave.
constexpr int kLzpMinLength = 72;
constexpr int kLzpFastMinLength = 8;

// The minimum match length blocks coded with entropy stage `stage` use.
inline int LzpMinLength(int stage) { return stage == 0 ? kLzpFastMinLength : kLzpMinLength; }

// The byte that occurs least often in data[0..n) (the lowest such value).
u8 LeastFrequentByte(const u8* data, u64 n);

// Codes data[0..n) into out (room for n bytes) with escape byte `escape` and
// matches of at least min_length (8 to 255) bytes.
// Returns the coded size, or 0 when the coded form would not be shorter.
u64 LzpEncode(const u8* data, u64 n, u8 escape, int min_length, u8* out);

// Decodes in[0..in_size) into exactly out_size bytes; false on any
// inconsistency (a match past the end, a truncated escape, leftover input).
bool LzpDecode(const u8* in, u64 in_size, u8 escape, int min_length, u8* out,
               u64 out_size);

}  // namespace mkav::bsc
