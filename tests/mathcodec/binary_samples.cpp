/*
 * Builds repeatable binary samples: the same size and seed give the same bytes, because all
 * variation comes from one small generator.
 */
#include "tests/mathcodec/binary_samples.h"

#include <algorithm>
#include <cstring>

namespace mctest {

using mkav::u16;
using mkav::u32;
using mkav::u64;
using mkav::u8;

namespace {

struct Lcg {
  u32 x;
  u32 next(u32 span) {
    x = x * 1103515245 + 12345;
    // Drops the low 8 bits, which repeat after short cycles with this kind of generator. `span`
    // must not be 0.
    return (x >> 8) % span;
  }
};

}  // namespace

std::vector<u8> SensorRecords(u64 count, u32 seed) {
  Lcg g{seed};
  std::vector<u8> out(count * 16);
  for (u64 k = 0; k < count; ++k) {
    u8* r = out.data() + 16 * k;
    const u32 id = static_cast<u32>(1000 + k);
    std::memcpy(r, &id, 4);
    const u16 small = static_cast<u16>(g.next(100));
    std::memcpy(r + 4, &small, 2);
    const u16 tag = 0xABCD;
    std::memcpy(r + 6, &tag, 2);
    const double v = 0.25 * static_cast<double>(g.next(4000));
    std::memcpy(r + 8, &v, 8);
  }
  return out;
}

std::vector<u8> SmoothRaster(u64 width, u64 rows, bool big_endian, u32 seed) {
  Lcg g{seed};
  std::vector<int> profile(width);
  int h = 30000;
  for (u64 x = 0; x < width; ++x) {
    // next(401) - 200 is a step from -200 to 200, and the clamp keeps the profile within 1000 to
    // 60000.
    h = std::clamp(h + static_cast<int>(g.next(401)) - 200, 1000, 60000);
    profile[x] = h;
  }
  std::vector<u8> out(2 * width * rows);
  for (u64 y = 0; y < rows; ++y) {
    for (u64 x = 0; x < width; ++x) {
      // Each row adds 2 to the profile, plus noise of 0 to 3.
      const int v = std::clamp(profile[x] + static_cast<int>(y) * 2 + static_cast<int>(g.next(4)),
                               0, 65535);
      u8* p = out.data() + 2 * (y * width + x);
      p[big_endian ? 0 : 1] = static_cast<u8>(v >> 8);
      p[big_endian ? 1 : 0] = static_cast<u8>(v);
    }
  }
  return out;
}

}  // namespace mctest
