// The failure path, the bounds-checked vector and the program byte reader and writer.
#include "coders/mathcodec/numerics/basics.h"

namespace mc {

void fail(const std::string& message) { throw std::runtime_error(message); }

void mcvec_out_of_range() { fail(kRangeFault); }

u8 Rd::b() {
  if (cur >= end) fail("truncated");
  return *cur++;
}

u64 Rd::uv() {
  bool ran_out = false;
  u64 v = 0;
  const bool ok = mkav::ReadLeb128(
      [&](u8* byte) {
        if (cur >= end) {
          ran_out = true;
          return false;
        }
        *byte = *cur++;
        return true;
      },
      &v);
  if (!ok) fail(ran_out ? "truncated" : "bad varint");
  return v;
}

}  // namespace mc
