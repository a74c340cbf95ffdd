/*
 * Runs kavbin's .NET filter in place, holding two extra copies of the buffer while it encodes.
 */
#include "core/filters/filter_dotnet.h"

#include <cstring>
#include <vector>

#include "coders/kavbin/filter_dotnet.h"

namespace mkav {

bool DotnetEncodeChecked(u8* buf, u64 n) {
  const std::vector<u8> saved(buf, buf + n);
  kavbin::filter_dotnet_encode(buf, n);
  std::vector<u8> check(buf, buf + n);
  kavbin::filter_dotnet_decode(check.data(), n);
  if (check == saved) return true;
  // An empty vector may give a null data(), which memcpy does not accept even for zero bytes.
  if (n != 0) std::memcpy(buf, saved.data(), n);
  return false;
}

void DotnetDecode(u8* buf, u64 n) { kavbin::filter_dotnet_decode(buf, n); }

}  // namespace mkav
