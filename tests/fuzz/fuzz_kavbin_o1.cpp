// The "o1" method's decoder on arbitrary payloads: the first two bytes give
// the length to decode (up to 65535), the rest is the payload. Decoding never
// fails, so nothing may crash or read outside the payload; a decoded block
// must code back to a payload that decodes to it again.
#include <cstdlib>
#include <vector>

#include "coders/kavbin/codec_o1.h"

using kavbin::u64;
using kavbin::u8;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  if (size < 2) return 0;
  const u64 n = u64{data[0]} | u64{data[1]} << 8;
  const std::vector<u8> payload(data + 2, data + size);
  std::vector<u8> out(n);
  kavbin::kavbin_o1_decompress(payload.data(), payload.size(), out.data(), n, nullptr);
  std::vector<u8> again;
  kavbin::kavbin_o1_compress(out.data(), n, kavbin::KavCodecOptions{}, again);
  std::vector<u8> back(n);
  kavbin::kavbin_o1_decompress(again.data(), again.size(), back.data(), n, nullptr);
  if (back != out) std::abort();
  return 0;
}
