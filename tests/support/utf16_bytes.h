// Text as the bytes of a UTF-16 file, for the cases that read files saved
// as Windows' text editor saves "Unicode".
#pragma once

#include <string>
#include <string_view>

namespace kavtest {

// The UTF-16 code units of `text` as bytes, little-endian unless
// `big_endian`, without a byte-order mark.
inline std::string Utf16Bytes(std::u16string_view text, bool big_endian = false) {
  std::string bytes;
  for (const char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    bytes += big_endian ? high : low;
    bytes += big_endian ? low : high;
  }
  return bytes;
}

}  // namespace kavtest
