// Media and plane filters: audio samples become prediction residuals, pixels
// lose what their neighbours predict, and multi-byte values are split into
// byte planes. Each works in place over buf[0, n) and returns how many
// leading bytes are final (all n with `final`); the caller presents the rest
// again at the front of its next buffer. A trailing piece too short for a
// block or a pixel is left as it is. No transform can fail.
#pragma once

#include "core/common/types.h"

namespace mkav {

// 16-bit stereo: independent 4096-byte blocks of 1024 frames; left and side
// (right - left) become zigzag second-order residuals, low bytes in the first
// half of the block and high bytes in the second. Blocks count from the
// buffer's start; the caller keeps the buffer's start on a block boundary.
u64 WavTransform(u8* buf, u64 n, bool encode, bool final);

// The state a bitmap filter carries from one buffer to the next.
struct BmpState {
  u8 pixel_bytes = 3;     // 4 for a "BM" header with 32 bits per pixel
  u8 previous_green = 0;  // green of the last pixel
};

// Bitmaps: the first 54 stream bytes pass unchanged; then every pixel's blue
// and red lose its green and its green loses the previous pixel's green. A
// fourth byte is left alone. `position` is the stream offset of buf[0].
u64 BmpTransform(u8* buf, u64 n, u64 position, BmpState* state, bool encode, bool final);

// 4-byte values: independent 4096-byte blocks become the planes of their
// bytes 0, 2, 1 and 3, in that order.
u64 FloatTransform(u8* buf, u64 n, bool encode, bool final);

// UTF-16: independent 65536-byte blocks become their low bytes followed by
// their high bytes; with `final` a shorter tail of whole units is split the
// same way and an odd last byte stays where it is.
u64 Utf16Transform(u8* buf, u64 n, bool encode, bool final);

}  // namespace mkav
