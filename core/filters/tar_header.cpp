/*
 * Recognises a tar header by adding up its 512 bytes and comparing the sum with the octal number
 * stored among them.
 */
#include "core/filters/tar_header.h"

namespace mkav {

bool TarHeaderValid(const u8* header) {
  // Bytes 148 to 155 count as eight spaces, 256 in all.
  u64 sum = 8 * u64{' '};
  for (int i = 0; i < 512; ++i) {
    if (i < 148 || i > 155) sum += header[i];
  }
  int i = 148;
  while (i < 155 && (header[i] == 0 || header[i] == ' ')) ++i;
  const auto octal = [&](int at) { return header[at] >= '0' && header[at] <= '7'; };
  // A field without any octal digit is refused, not read as 0.
  if (!octal(i)) return false;
  u64 stored = 0;
  for (; i <= 155 && octal(i); ++i) stored = stored * 8 + (header[i] - '0');
  return stored == sum && header[0] != 0;
}

bool IsTar(const u8* data, u64 length) { return length >= 512 && TarHeaderValid(data); }

}  // namespace mkav
