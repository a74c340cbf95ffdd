/*
 * Reversible byte transforms that rearrange or difference a caller's buffer in place, with encode
 * and decode mirroring each other exactly. The audio, float and UTF-16 paths cut the buffer into
 * fixed blocks, build each result in a separate array because outputs land on bytes not yet read,
 * then copy it back. Those blocks share nothing, so only the block boundaries must agree between
 * the two directions. The bitmap path instead works pixel by pixel and carries state between
 * calls, so its buffers must arrive in stream order with a matching position.
 */
#include "core/filters/media_filters.h"

#include <cstring>

#include "core/common/byte_buffer.h"

namespace mkav {

namespace {

constexpr u64 kWavBlock = 4096;
constexpr u64 kWavFrames = kWavBlock / 4;
constexpr u64 kFloatBlock = 4096;
constexpr u64 kFloatElements = kFloatBlock / 4;
constexpr u64 kUtf16Block = 65536;
constexpr u64 kBmpHeader = 54;

// Folds the sign into the low bit so small residuals of either sign become small numbers: 0, -1,
// 1, -2 give 0, 1, 2, 3.
u16 ZigZag16(u16 e) {
  return static_cast<u16>((e << 1) ^ static_cast<u16>(static_cast<int16_t>(e) >> 15));
}

u16 UnZigZag16(u16 z) { return static_cast<u16>((z >> 1) ^ (0 - (z & 1))); }

u16 Le16At(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }

void PutLe16At(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

// The previous two values of one channel.
struct History {
  u16 v1 = 0, v2 = 0;
  // Extends the line through the last two values, modulo 65536: after 7 then 10 it predicts 13.
  // Wrapping loses nothing, as both directions compute the same prediction.
  u16 Predict() const { return static_cast<u16>(2 * v1 - v2); }
  void Push(u16 v) {
    v2 = v1;
    v1 = v;
  }
};

void WavEncodeBlock(u8* block) {
  u8 out[kWavBlock];
  History left, side;
  for (u64 k = 0; k < kWavFrames; ++k) {
    const u16 l = Le16At(block + 4 * k);
    const u16 s = static_cast<u16>(Le16At(block + 4 * k + 2) - l);
    const u16 zl = ZigZag16(static_cast<u16>(l - left.Predict()));
    const u16 zs = ZigZag16(static_cast<u16>(s - side.Predict()));
    // The history takes the true samples, not the residuals, because those are what the decoder
    // has recovered by this point.
    left.Push(l);
    side.Push(s);
    out[2 * k] = static_cast<u8>(zl);
    out[2 * k + 1] = static_cast<u8>(zs);
    // Residuals from -128 to 127 have a zero high byte, so this half tends towards runs of zeros.
    out[kWavBlock / 2 + 2 * k] = static_cast<u8>(zl >> 8);
    out[kWavBlock / 2 + 2 * k + 1] = static_cast<u8>(zs >> 8);
  }
  std::memcpy(block, out, kWavBlock);
}

void WavDecodeBlock(u8* block) {
  u8 out[kWavBlock];
  History left, side;
  for (u64 k = 0; k < kWavFrames; ++k) {
    const u16 zl = static_cast<u16>(block[2 * k] | block[kWavBlock / 2 + 2 * k] << 8);
    const u16 zs = static_cast<u16>(block[2 * k + 1] | block[kWavBlock / 2 + 2 * k + 1] << 8);
    const u16 l = static_cast<u16>(UnZigZag16(zl) + left.Predict());
    const u16 s = static_cast<u16>(UnZigZag16(zs) + side.Predict());
    left.Push(l);
    side.Push(s);
    PutLe16At(out + 4 * k, l);
    PutLe16At(out + 4 * k + 2, static_cast<u16>(l + s));
  }
  std::memcpy(block, out, kWavBlock);
}

// Plane p of a float block holds byte kFloatPlaneByte[p] of every element.
constexpr int kFloatPlaneByte[4] = {0, 2, 1, 3};

void FloatEncodeBlock(u8* block) {
  u8 out[kFloatBlock];
  for (int p = 0; p < 4; ++p) {
    u8* plane = out + p * kFloatElements;
    const u8* from = block + kFloatPlaneByte[p];
    for (u64 k = 0; k < kFloatElements; ++k) plane[k] = from[4 * k];
  }
  std::memcpy(block, out, kFloatBlock);
}

void FloatDecodeBlock(u8* block) {
  u8 out[kFloatBlock];
  for (int p = 0; p < 4; ++p) {
    const u8* plane = block + p * kFloatElements;
    u8* to = out + kFloatPlaneByte[p];
    for (u64 k = 0; k < kFloatElements; ++k) to[4 * k] = plane[k];
  }
  std::memcpy(block, out, kFloatBlock);
}

// Splits `units` 16-bit units at `data` into low and high planes, or joins
// them again, through `scratch`.
void Utf16Planes(u8* data, u64 units, u8* scratch, bool encode) {
  // `scratch` must hold 2 * units bytes; the high plane starts at `units`, so joining needs the
  // same unit count as splitting.
  if (encode) {
    for (u64 k = 0; k < units; ++k) {
      scratch[k] = data[2 * k];
      scratch[units + k] = data[2 * k + 1];
    }
  } else {
    for (u64 k = 0; k < units; ++k) {
      scratch[2 * k] = data[k];
      scratch[2 * k + 1] = data[units + k];
    }
  }
  std::memcpy(data, scratch, 2 * units);
}

}  // namespace

u64 WavTransform(u8* buf, u64 n, bool encode, bool final) {
  const u64 whole = n - n % kWavBlock;
  for (u64 at = 0; at < whole; at += kWavBlock) {
    encode ? WavEncodeBlock(buf + at) : WavDecodeBlock(buf + at);
  }
  // With n = 10000, two blocks (8192 bytes) are transformed; the other 1808 are held back, or on a
  // final call left untouched.
  return final ? n : whole;
}

u64 BmpTransform(u8* buf, u64 n, u64 position, BmpState* state, bool encode, bool final) {
  if (position == 0) {
    if (n < kBmpHeader) {
      // The pixel size is read at offset 28, so nothing is released until the whole header is in
      // one buffer.
      if (!final) return 0;
      *state = BmpState{};
      return n;
    }
    // The header is never altered, so decoding reads the same pixel size as encoding.
    const bool bgra = buf[0] == 'B' && buf[1] == 'M' && Le16At(buf + 28) == 32;
    state->pixel_bytes = bgra ? 4 : 3;
    state->previous_green = 0;
  } else if (position + n <= kBmpHeader) {
    return n;
  }
  const u64 p = state->pixel_bytes;
  u64 i = position < kBmpHeader ? kBmpHeader - position : 0;
  u8 green = state->previous_green;
  for (; i + p <= n; i += p) {
    u8* px = buf + i;
    if (encode) {
      // Green is saved before it is overwritten, since red still needs the original value.
      const u8 g = px[1];
      px[0] = static_cast<u8>(px[0] - g);
      px[1] = static_cast<u8>(g - green);
      px[2] = static_cast<u8>(px[2] - g);
      green = g;
    } else {
      const u8 g = static_cast<u8>(px[1] + green);
      px[0] = static_cast<u8>(px[0] + g);
      px[1] = g;
      px[2] = static_cast<u8>(px[2] + g);
      green = g;
    }
  }
  state->previous_green = green;
  return final ? n : i;
}

u64 FloatTransform(u8* buf, u64 n, bool encode, bool final) {
  const u64 whole = n - n % kFloatBlock;
  for (u64 at = 0; at < whole; at += kFloatBlock) {
    encode ? FloatEncodeBlock(buf + at) : FloatDecodeBlock(buf + at);
  }
  return final ? n : whole;
}

u64 Utf16Transform(u8* buf, u64 n, bool encode, bool final) {
  const u64 whole = n - n % kUtf16Block;
  // Only the stream's true end may be split short: a 7-byte tail gives 3 units and leaves its last
  // byte in place.
  const u64 tail_units = final ? (n - whole) / 2 : 0;
  if (whole == 0 && tail_units == 0) return final ? n : 0;
  ByteBuffer scratch(kUtf16Block);
  for (u64 at = 0; at < whole; at += kUtf16Block) {
    Utf16Planes(buf + at, kUtf16Block / 2, scratch.data(), encode);
  }
  if (tail_units > 0) Utf16Planes(buf + whole, tail_units, scratch.data(), encode);
  return final ? n : whole;
}

}  // namespace mkav
