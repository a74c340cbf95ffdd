// The reading side of the "MC2" container that every payload carries: the
// sections located in a zero-padded copy, then every region's inverse run
// over one stream source. The payload decoder and the encoder's own
// read-back checks share it; they differ only in the message of a wrong
// magic and in whether the raw size is known beforehand.
#pragma once

#include <vector>

#include "coders/mathcodec/stream/program.h"
#include "coders/mathcodec/stream/stream_source.h"

namespace mc::m2 {

// A container read into a copy followed by 64 zero bytes (every bit and byte
// reader may load 8 bytes past any position it reads): its raw size, its
// program, and its header and rANS sections as offsets into the copy; the
// raw bits run from the rANS end to the container end.
struct Container {
  std::vector<u8> buffer;
  u64 size = 0;
  u64 raw = 0;
  Prog prog;
  u64 header_at = 0;
  u64 header_size = 0;
  u64 rans_size = 0;
};

// Reads the container of `size` bytes at `data`. Fails through `fail` with
// `magic_message` when it is shorter than 4 bytes or its magic is not
// "MC2\0"; with "length mismatch" when `block` is not null and the raw size
// differs from *block; then "truncated program" (and the program reader's
// messages), "truncated streams", "truncated rANS states" (fewer than 32
// rANS bytes) and "bad rANS state" (an initial state outside 2^23..2^31-1).
Container read_container(const u8* data, u64 size, const char* magic_message, const u64* block);

// Runs every region's inverse of `c` in program order over consecutive parts
// of `out` (c.raw bytes), all pulling streams from one source that reads the
// external blocks from `ext0` and `ext1`. Fails "damaged streams" when a
// reader went wrong and "external blocks not read to their ends".
void run_container(const Container& c, u8* out, tv::Src::Ext ext0, tv::Src::Ext ext1);

}  // namespace mc::m2
