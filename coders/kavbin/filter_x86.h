// The kavbin filters that work in place on a buffer of any length: the code
// filters turn relative call, jump and address-load targets into absolute
// addresses (x86, x64, arm64, armt, arm, riscv), the data filters reorder or
// predict media and text layouts (wav, bmp, float, utf16). Every transform
// keeps the length, writes no header and decides only from bytes it leaves
// intact, so decoding with the same id, length and position restores the
// input exactly, whatever the bytes.
#pragma once

#include "core/common/types.h"

namespace kavbin {

using mkav::u64;
using mkav::u8;

// Transforms `n` bytes at `buf` in place with filter `id` (1 x86, 2 x64,
// 4 arm64, 5 armt, 6 arm, 7 wav, 8 bmp, 9 float, 10 utf16, 11 riscv); `pos` is
// the address of buf[0] in the code the targets refer to, taken modulo 2^32.
// Any other id leaves the buffer unchanged. Only the utf16 scratch allocation
// can throw (std::bad_alloc).
void filter_x86_encode_at(u8 id, u8* buf, u64 n, u64 pos);
void filter_x86_decode_at(u8 id, u8* buf, u64 n, u64 pos);

// The same at position 0.
void filter_x86_encode(u8 id, u8* buf, u64 n);
void filter_x86_decode(u8 id, u8* buf, u64 n);

// 16-bit stereo samples: each whole 4096-byte chunk becomes the zigzagged
// second-order residuals of left and of right minus left, low bytes first.
template <bool Encode>
void transform_wav(u8* buf, u64 n);

// 32-bit values: each whole 4096-byte chunk becomes four byte planes, in the
// order byte 0, byte 2, byte 1, byte 3.
template <bool Encode>
void transform_float(u8* buf, u64 n);

}  // namespace kavbin
