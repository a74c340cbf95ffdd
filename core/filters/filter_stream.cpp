/*
 * Routes a buffer to the transform its id selects and carries position and bitmap state from one
 * call to the next. The one-shot helpers run a fresh FilterStream over the whole buffer with final
 * set.
 */
#include "core/filters/filter_stream.h"

#include "core/filters/branch_filters.h"
#include "core/filters/media_filters.h"

namespace mkav {

bool IsStreamingFilter(u8 id) {
  // The range relies on the numbering: 4 to 11 are the other streaming filters, while .NET (3) and
  // the ids from 12 up fall outside it.
  return id == kFilterX86 || id == kFilterX64 || (id >= kFilterArm64 && id <= kFilterRiscv);
}

u64 FilterStream::Process(u8* buf, u64 n, bool final) {
  // An id without a case below reports the whole buffer as done and leaves its bytes unchanged.
  u64 done = n;
  switch (id) {
    case kFilterX86:
    case kFilterX64:
      done = X86Transform(buf, n, position, id == kFilterX64, encode, final);
      break;
    case kFilterArm64: done = Arm64Transform(buf, n, position, encode, final); break;
    case kFilterArmThumb: done = ArmThumbTransform(buf, n, position, encode, final); break;
    case kFilterArm: done = ArmTransform(buf, n, position, encode, final); break;
    case kFilterRiscv: done = RiscvTransform(buf, n, position, encode, final); break;
    case kFilterWav: done = WavTransform(buf, n, encode, final); break;
    case kFilterFloat: done = FloatTransform(buf, n, encode, final); break;
    case kFilterUtf16: done = Utf16Transform(buf, n, encode, final); break;
    case kFilterBmp: {
      // The state is copied in and back out, so the next call goes on with the pixel size and
      // green value this one ended with.
      BmpState state{pixel_bytes, previous_green};
      done = BmpTransform(buf, n, position, &state, encode, final);
      pixel_bytes = state.pixel_bytes;
      previous_green = state.previous_green;
      break;
    }
    default: break;  // nothing to do over the stream as a whole
  }
  // Only the bytes handled count, so the next buffer must begin at the first byte not yet done.
  position += done;
  return done;
}

u64 FilterEncode(u8 id, u8* buf, u64 n) { return FilterStream{id, true}.Process(buf, n, true); }

u64 FilterDecode(u8 id, u8* buf, u64 n) { return FilterStream{id, false}.Process(buf, n, true); }

void X86Encode(u8* buf, u64 n) { FilterEncode(kFilterX86, buf, n); }

void X86Decode(u8* buf, u64 n) { FilterDecode(kFilterX86, buf, n); }

}  // namespace mkav
