// The streaming content filters (ids 1, 2 and 4 to 11): reversible, in place,
// without a header; n filtered bytes are exactly n bytes, and the stream
// table's filter id is the only record of the filter. A stream's bytes pass
// through one FilterStream in encode direction while it is read for coding,
// and through one in decode direction while it is extracted.
#pragma once

#include "core/common/types.h"
#include "core/filters/filter_ids.h"

namespace mkav {

// True for the ids FilterStream transforms: 1, 2 and 4 to 11. Every other id
// passes through Process unchanged (the per-file and whole-file filters are
// applied elsewhere).
bool IsStreamingFilter(u8 id);

// The state of one filter run over one stream in one direction; a plain value
// made as {id, encode} (position 0, bitmap state 3 and 0), fed the stream's
// bytes in order, ending with one final call.
struct FilterStream {
  u8 id = kFilterNone;
  bool encode = true;
  u64 position = 0;       // stream offset of the next buffer's first byte
  u8 pixel_bytes = 3;     // bmp: bytes per pixel
  u8 previous_green = 0;  // bmp: green of the last pixel

  // Filters buf[0, n) in place and returns r, the count of leading bytes now
  // final; `position` grows by r. buf[r, n) is held back: the caller presents
  // it again, unchanged, at the front of the next call. A final call returns
  // n. A non-final call may return 0. The output does not depend on how the
  // stream is cut into calls.
  u64 Process(u8* buf, u64 n, bool final);
};

// One final Process call over a whole buffer from position 0; returns n.
u64 FilterEncode(u8 id, u8* buf, u64 n);
u64 FilterDecode(u8 id, u8* buf, u64 n);

// The x86 filter (id 1) over a whole buffer from position 0.
void X86Encode(u8* buf, u64 n);
void X86Decode(u8* buf, u64 n);

}  // namespace mkav
