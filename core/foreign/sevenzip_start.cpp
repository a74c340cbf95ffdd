#include "core/foreign/sevenzip_start.h"

#include <zlib.h>

#include <string_view>

#include "core/common/le_bytes.h"
#include "core/common/types.h"

namespace mkav {
namespace {

constexpr std::string_view kSignature("7z\xBC\xAF\x27\x1C", 6);
constexpr size_t kMajor = 6, kMinor = 7, kCrc = 8, kCovered = 12, kLength = 32;

}  // namespace

std::string SevenZipStartDamage(const ForeignFile& file) {
  char bytes[kLength] = {};
  u64 got = 0;
  if (!file.ReadAt(0, bytes, kLength, &got)) return {};
  const std::string_view start(bytes, static_cast<size_t>(got));
  if (start.substr(0, kSignature.size()) != kSignature) return {};
  const std::string damaged = "a truncated or damaged 7-Zip archive: the start header ";
  if (start.size() < kLength) return damaged + "is cut short";
  const auto* fields = reinterpret_cast<const u8*>(bytes);
  if (fields[kMajor] != 0) {
    return damaged + "gives an unknown version (" + std::to_string(fields[kMajor]) + "." +
           std::to_string(fields[kMinor]) + ")";
  }
  const uLong crc = crc32(crc32(0, nullptr, 0), fields + kCovered, kLength - kCovered);
  if (Le32(fields + kCrc) != crc) return damaged + "fails its CRC-32";
  return {};
}

}  // namespace mkav
