// Two targets in one, chosen by the first byte's low bit.
// 0: PreflateMake on arbitrary data and content: [content length, 2 bytes]
//    [limit, 2 bytes][content][data]; it must never write past the limit.
// 1: the rest is a raw deflate stream: whenever zlib inflates it exactly,
//    the reconstruction data must exist and make it again bit for bit.
#include <cstddef>
#include <vector>

#include "core/common/types.h"
#include "core/filters/reflate/preflate.h"
#include "tests/support/raw_inflate.h"

using mkav::u8;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) {
    const std::vector<u8> stored(data + 1, data + size);
    std::vector<u8> content, record, again;
    std::size_t used = 0;
    if (!kavtest::InflateRaw(stored, 0, &content, &used, std::size_t{1} << 20) ||
        used != stored.size())
      return 0;
    if (!mkav::ReconstructionData(data + 1, size - 1, content, &record)) __builtin_trap();
    if (!mkav::PreflateMake(content, record.data(), record.size(), size - 1, &again) ||
        again != stored)
      __builtin_trap();
    std::vector<u8> split;
    mkav::PreflateSplit(data + 1, size - 1, content, &split);
    return 0;
  }
  if (size < 5) return 0;
  const std::size_t n = std::min<std::size_t>(data[1] | data[2] << 8, size - 5);
  const mkav::u64 limit = data[3] | data[4] << 8;
  const std::vector<u8> content(data + 5, data + 5 + n);
  std::vector<u8> out;
  mkav::PreflateMake(content, data + 5 + n, size - 5 - n, limit, &out);
  if (out.size() > limit) __builtin_trap();
  return 0;
}
