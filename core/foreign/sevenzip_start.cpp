/*
 * Tells whether a file that begins with the 7-Zip signature has a damaged start header or a
 * damaged header behind it. The checks run in order, since the offset and size of the second
 * header are used only once the start header's CRC-32 has matched. An empty result means no damage
 * was found, the signature is absent or a read failed.
 */
#include "core/foreign/sevenzip_start.h"

#include <zlib.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/common/le_bytes.h"
#include "core/common/types.h"

namespace mkav {
namespace {

constexpr std::string_view kSignature("7z\xBC\xAF\x27\x1C", 6);
constexpr size_t kMajor = 6, kMinor = 7, kCrc = 8, kCovered = 12, kLength = 32;
constexpr size_t kNextOffset = 12, kNextSize = 20, kNextCrc = 28;
// The header is read for its CRC-32 in pieces of this size.
constexpr u64 kPiece = 65536;

// The CRC-32 of the file's `size` bytes at `offset`, which lie inside it;
// false when reading them fails.
bool Crc32Of(const ForeignFile& file, u64 offset, u64 size, uLong* crc) {
  std::vector<u8> piece(static_cast<size_t>(std::min(size, kPiece)));
  *crc = crc32(0, nullptr, 0);
  while (size > 0) {
    u64 got = 0;
    // A short read is carried on from where it stopped; one of no bytes counts as failure, or the
    // loop would never end.
    if (!file.ReadAt(offset, piece.data(), std::min<u64>(size, piece.size()), &got) || got == 0)
      return false;
    *crc = crc32(*crc, piece.data(), static_cast<uInt>(got));
    offset += got;
    size -= got;
  }
  return true;
}

}  // namespace

std::string SevenZipStartDamage(const ForeignFile& file) {
  char bytes[kLength] = {};
  u64 got = 0;
  if (!file.ReadAt(0, bytes, kLength, &got)) return {};
  const std::string_view start(bytes, static_cast<size_t>(got));
  if (start.substr(0, kSignature.size()) != kSignature) return {};
  const std::string damaged = "a truncated or damaged 7-Zip archive: the ";
  if (start.size() < kLength) return damaged + "start header is cut short";
  const auto* fields = reinterpret_cast<const u8*>(bytes);
  if (fields[kMajor] != 0) {
    return damaged + "start header gives an unknown version (" + std::to_string(fields[kMajor]) +
           "." + std::to_string(fields[kMinor]) + ")";
  }
  const uLong crc = crc32(crc32(0, nullptr, 0), fields + kCovered, kLength - kCovered);
  if (Le32(fields + kCrc) != crc) return damaged + "start header fails its CRC-32";
  const u64 offset = Le64(fields + kNextOffset), size = Le64(fields + kNextSize);
  const u64 after = file.size() - kLength;
  // Subtracting keeps a huge offset or size from wrapping round: in a file of 1000 bytes `after`
  // is 968, so offset 900 leaves room for at most 68.
  if (offset > after || size > after - offset) return damaged + "header lies past the file's end";
  uLong header_crc = 0;
  if (!Crc32Of(file, kLength + offset, size, &header_crc)) return {};
  if (Le32(fields + kNextCrc) != header_crc) return damaged + "header fails its CRC-32";
  return {};
}

}  // namespace mkav
