/*
 * Decodes zstd input frame by frame. Decode calls FrameStart before each frame to tell another
 * frame, the layer's end and foreign data apart, then feeds ZSTD_decompressStream until it has
 * output. FrameStart only looks at the input from in_next_ on; Decode moves it past what was used.
 * One context serves the frames in turn.
 */
#include "core/foreign/zstd_reader.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <string>

namespace mkav {
namespace {

constexpr u32 kFrameMagic = 0xFD2FB528;
constexpr u32 kSkippableMagic = 0x184D2A50;  // the low 4 bits are free
constexpr u32 kSkippableMask = 0xFFFFFFF0;
constexpr char kNotAFrame[] = "data after the last frame is not a zstd frame";

u32 Little32(const u8* p) {
  return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24;
}

// zstd's words as this system's: "Restored data ..." as "restored data".
std::string Failure(size_t code) {
  std::string why = ZSTD_getErrorName(code);
  // Only a capital followed by a small letter is changed, so a word all in capitals keeps its
  // form.
  if (why.size() > 1 && why[0] >= 'A' && why[0] <= 'Z' && why[1] >= 'a' && why[1] <= 'z')
    why[0] = static_cast<char>(why[0] - 'A' + 'a');
  return "zstd decompression failed: " + why;
}

// Whether `n` (< 4) bytes could begin a frame's magic, little-endian.
bool BeginsMagic(const u8* p, size_t n) {
  u8 frame[4], skippable[4];
  for (int i = 0; i < 4; ++i) {
    frame[i] = static_cast<u8>(kFrameMagic >> (8 * i));
    skippable[i] = static_cast<u8>(kSkippableMagic >> (8 * i));
  }
  bool is_frame = true, is_skippable = true;
  for (size_t i = 0; i < n; ++i) {
    is_frame = is_frame && p[i] == frame[i];
    // The first byte of a skippable magic has free low bits: 5A 2A passes, as 5A & F0 is 50.
    is_skippable = is_skippable && (i == 0 ? (p[i] & 0xF0) == skippable[i] : p[i] == skippable[i]);
  }
  return is_frame || is_skippable;
}

}  // namespace

ZstdReader::ZstdReader(std::unique_ptr<StreamReader> below)
    : LayerReader(std::move(below)), context_(ZSTD_createDCtx()) {}

ZstdReader::~ZstdReader() { ZSTD_freeDCtx(context_); }

int ZstdReader::FrameStart() {
  if (!Want(ZSTD_FRAMEHEADERSIZE_MAX)) return -1;
  const size_t n = Available();
  // No input at all before the first frame is not an end: n is 0, BeginsMagic holds for zero
  // bytes, and the layer fails as cut short.
  if (n == 0 && !first_frame_) return 0;
  first_frame_ = false;
  if (n < 4) {
    Fail(BeginsMagic(in_next_, n) ? "unexpected end of file" : kNotAFrame);
    return -1;
  }
  const u32 magic = Little32(in_next_);
  // A skippable frame holds no content, so it leaves checked_ as it is.
  if ((magic & kSkippableMask) == kSkippableMagic) return 1;
  if (magic != kFrameMagic) {
    Fail(kNotAFrame);
    return -1;
  }
  // A header that cannot be read fails as it is decoded.
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, in_next_, n) == 0 && !header.checksumFlag) checked_ = false;
  return 1;
}

i64 ZstdReader::Decode(const u8** data) {
  if (failed()) return -1;
  if (!context_) return Fail("not enough memory to decode it");
  ZSTD_outBuffer out = {out_.get(), kBlock, 0};
  // An empty or skippable frame gives no output, so the loop goes on to the next one; returning 0
  // would mean the layer's end.
  while (!ended_ && out.pos == 0) {
    if (at_frame_start_) {
      const int start = FrameStart();
      if (start < 0) return -1;
      if (start == 0) {
        ended_ = true;
        break;
      }
      at_frame_start_ = false;
    }
    if (Available() == 0 && !below_ended_ && !Refill()) return -1;
    ZSTD_inBuffer in = {in_next_, Available(), 0};
    const size_t written = out.pos;
    const size_t result = ZSTD_decompressStream(context_, &out, &in);
    in_next_ += in.pos;
    if (ZSTD_isError(result)) return Fail(Failure(result));
    // 0 means the frame is decoded and flushed whole, so whatever comes next must begin another
    // frame.
    if (result == 0) {
      at_frame_start_ = true;
    } else if (in.pos == 0 && out.pos == written && below_ended_) {
      // Input ends inside the frame, and nothing is left to flush.
      return Fail("unexpected end of file");
    }
  }
  *data = out_.get();
  return static_cast<i64>(out.pos);
}

}  // namespace mkav
