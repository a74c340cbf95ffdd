// The kavbin in-place filters on arbitrary bytes. The first byte chooses the
// filter id (its low nibble), the next four the position; the rest is the
// buffer. Decoding runs over it as it is, then encoding from a copy must
// decode back exactly at a 4-aligned position (the arm filters restore only
// aligned positions). Id 3 runs the .NET filter's scanner both ways over the
// buffer, whose round trip is not the identity for every input (an image
// that already carries the marker). Nothing may crash or touch bytes
// outside the buffer.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "coders/kavbin/filter_dotnet.h"
#include "coders/kavbin/filter_x86.h"

using kavbin::u64;
using kavbin::u8;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  if (size < 5) return 0;
  const u8 id = data[0] & 15;
  u64 pos = 0;
  std::memcpy(&pos, data + 1, 4);
  const std::vector<u8> input(data + 5, data + size);
  std::vector<u8> buf = input;
  if (id == 3) {
    kavbin::filter_dotnet_decode(buf.data(), buf.size());
    buf = input;
    kavbin::filter_dotnet_encode(buf.data(), buf.size());
    kavbin::filter_dotnet_decode(buf.data(), buf.size());
    if (buf.size() != input.size()) std::abort();
    return 0;
  }
  kavbin::filter_x86_decode_at(id, buf.data(), buf.size(), pos);
  if (buf.size() != input.size()) std::abort();
  buf = input;
  pos &= ~u64{3};
  kavbin::filter_x86_encode_at(id, buf.data(), buf.size(), pos);
  kavbin::filter_x86_decode_at(id, buf.data(), buf.size(), pos);
  if (buf != input) std::abort();
  return 0;
}
