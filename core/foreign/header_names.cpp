#include "core/foreign/header_names.h"

#include <zlib.h>

#include "core/common/le_bytes.h"

namespace mkav {
namespace {

constexpr size_t kTarBlock = 512;
constexpr size_t kTarSizeField = 124;
constexpr size_t kTarSizeLength = 12;
constexpr size_t kTarType = 156;

u32 Le16At(std::string_view h, size_t at) {
  return Le16(reinterpret_cast<const u8*>(h.data() + at));
}
u32 Be16At(std::string_view h, size_t at) {
  return u32{static_cast<u8>(h[at])} << 8 | static_cast<u8>(h[at + 1]);
}

// A big-endian number of up to 8 bytes.
u64 Big(std::string_view bytes) {
  u64 value = 0;
  for (char c : bytes) value = value << 8 | static_cast<u8>(c);
  return value;
}

// Digits in `base` (8, 10 or 16), after leading spaces, up to the first byte
// that is none; none when there is no digit or the value passes 2^60.
std::optional<u64> Number(std::string_view field, unsigned base) {
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  u64 value = 0;
  size_t digits = 0;
  for (; i < field.size(); ++i, ++digits) {
    const char c = field[i];
    unsigned digit = base;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    if (digit >= base) break;
    if (value >> 56) return std::nullopt;
    value = value * base + digit;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// The name less the NULs that end it, when a NUL stands before that end.
std::optional<std::string> InnerNul(std::string_view name) {
  const size_t end = name.find_last_not_of('\0');
  if (end == std::string_view::npos) return std::nullopt;
  name = name.substr(0, end + 1);
  if (name.find('\0') == std::string_view::npos) return std::nullopt;
  return std::string(name);
}

// Every place in `h` where a local file header begins that ends exactly at
// the end of `h`, the last first: `each` gets its name and extra field and
// returns true to stop.
template <typename Each>
void ZipHeadersEndingAt(std::string_view h, Each each) {
  constexpr std::string_view kSignature("PK\x03\x04", 4);
  constexpr size_t kNameLength = 26, kExtraLength = 28, kName = 30;
  for (size_t at = h.rfind(kSignature); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : h.rfind(kSignature, at - 1)) {
    if (h.size() - at < kName) continue;
    const u64 name = Le16At(h, at + kNameLength);
    const u64 extra = Le16At(h, at + kExtraLength);
    if (at + kName + name + extra != h.size()) continue;
    if (each(h.substr(at + kName, name), h.substr(at + kName + name))) return;
  }
}

// The name an Info-ZIP Unicode Path field of the extra field holds (0x7075:
// version 1, the CRC-32 of the header's name, the name in UTF-8), when it
// holds one with a NUL that stands for that name: libarchive takes such a
// name over the header's.
std::optional<std::string_view> UnicodePathWithNul(std::string_view name, std::string_view extra) {
  constexpr u32 kUnicodePath = 0x7075;
  constexpr size_t kPathAt = 5;
  while (extra.size() >= 4) {
    const u32 tag = Le16At(extra, 0), size = Le16At(extra, 2);
    if (size > extra.size() - 4) return std::nullopt;
    const std::string_view data = extra.substr(4, size);
    extra.remove_prefix(4 + size);
    if (tag != kUnicodePath || size <= kPathAt || data[0] != 1 ||
        data.find('\0', kPathAt) == std::string_view::npos)
      continue;
    const auto* bytes = reinterpret_cast<const Bytef*>(name.data());
    const uLong crc = crc32(crc32(0, nullptr, 0), bytes, static_cast<uInt>(name.size()));
    if (Le32(reinterpret_cast<const u8*>(data.data() + 1)) == crc) return data.substr(kPathAt);
  }
  return std::nullopt;
}

// Every candidate is looked at: bytes of the name or extra field may look
// like a header too, and the one libarchive read is among them. Every byte
// of a zip name is the name's: a NUL ends nothing there.
std::optional<NulName> ZipName(std::string_view h) {
  std::optional<NulName> found;
  ZipHeadersEndingAt(h, [&](std::string_view name, std::string_view extra) {
    if (name.find('\0') != std::string_view::npos) {
      found = NulName{std::string(name), false};
    } else if (const std::optional<std::string_view> path = UnicodePathWithNul(name, extra)) {
      found = NulName{std::string(*path), false};
    }
    return found.has_value();
  });
  return found;
}

// A tar size: octal digits, or base-256 after a first byte of 0x80.
std::optional<u64> TarSize(std::string_view field) {
  if (static_cast<u8>(field[0]) == 0x80) {
    if (Big(field.substr(1, 3)) != 0) return std::nullopt;
    return Big(field.substr(4));
  }
  return Number(field, 8);
}

// The pax records "LENGTH KEY=VALUE\n" of an extended header: the first
// path, link path or sparse file's real name that holds a NUL.
std::optional<NulName> PaxName(std::string_view data) {
  while (!data.empty()) {
    const size_t space = data.find(' ');
    const std::optional<u64> length =
        space == std::string_view::npos ? std::nullopt : Number(data.substr(0, space), 10);
    if (!length || *length <= space + 1 || *length > data.size() || data[*length - 1] != '\n')
      return std::nullopt;
    const std::string_view record = data.substr(space + 1, *length - space - 2);
    data.remove_prefix(*length);
    const size_t equals = record.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = record.substr(0, equals), value = record.substr(equals + 1);
    if (value.find('\0') == std::string_view::npos) continue;
    if (key == "path" || key == "GNU.sparse.name") return NulName{std::string(value), false};
    if (key == "linkpath") return NulName{std::string(value), true};
  }
  return std::nullopt;
}

// The headers before the ustar header: pax extended headers ('x', and 'X'
// of old Solaris tars) and GNU long names ('L') and link targets ('K'),
// each followed by its data in 512-byte blocks. The ustar header's own
// fields end at their first NUL.
std::optional<NulName> TarName(std::string_view h) {
  for (size_t at = 0; h.size() - at >= kTarBlock;) {
    const std::string_view block = h.substr(at, kTarBlock);
    const char type = block[kTarType];
    const std::optional<u64> size = TarSize(block.substr(kTarSizeField, kTarSizeLength));
    if (!size || (type != 'x' && type != 'X' && type != 'L' && type != 'K' && type != 'g'))
      return std::nullopt;
    at += kTarBlock;
    if (*size > h.size() - at) return std::nullopt;
    const std::string_view data = h.substr(at, *size);
    std::optional<NulName> found;
    if (type == 'x' || type == 'X') found = PaxName(data);
    if (type == 'L' || type == 'K') {
      if (std::optional<std::string> name = InnerNul(data)) found = NulName{*name, type == 'K'};
    }
    if (found) return found;
    at += (*size + kTarBlock - 1) / kTarBlock * kTarBlock;
  }
  return std::nullopt;
}

// New ASCII ("070701", "070702" with a checksum), old ASCII ("070707") and
// binary (0x71C7 in either byte order) headers; the name's size counts its
// terminating NUL.
std::optional<NulName> CpioName(std::string_view h) {
  std::optional<u64> size;
  size_t name_at = 0;
  if (h.size() >= 110 && (h.substr(0, 6) == "070701" || h.substr(0, 6) == "070702")) {
    size = Number(h.substr(94, 8), 16);
    name_at = 110;
  } else if (h.size() >= 76 && h.substr(0, 6) == "070707") {
    size = Number(h.substr(59, 6), 8);
    name_at = 76;
  } else if (h.size() >= 26 && Le16At(h, 0) == 0x71C7) {
    size = Le16At(h, 20);
    name_at = 26;
  } else if (h.size() >= 26 && Be16At(h, 0) == 0x71C7) {
    size = Be16At(h, 20);
    name_at = 26;
  }
  if (!size || *size > h.size() - name_at) return std::nullopt;
  std::optional<std::string> name = InnerNul(h.substr(name_at, *size));
  if (!name) return std::nullopt;
  return NulName{std::move(*name), false};
}

}  // namespace

bool EndsWithZipHeader(std::string_view bytes) {
  bool found = false;
  ZipHeadersEndingAt(bytes, [&](std::string_view, std::string_view) { return found = true; });
  return found;
}

std::optional<NulName> FindNulName(HeaderLayout layout, std::string_view headers) {
  switch (layout) {
    case HeaderLayout::kZip:
      return ZipName(headers);
    case HeaderLayout::kTar:
      return TarName(headers);
    case HeaderLayout::kCpio:
      return CpioName(headers);
  }
  return std::nullopt;
}

}  // namespace mkav
