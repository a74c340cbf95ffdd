#include "core/foreign/header_names.h"

#include <zlib.h>

#include <algorithm>

#include "core/common/le_bytes.h"

namespace mkav {
namespace {

constexpr size_t kTarBlock = 512;
constexpr size_t kTarSizeField = 124;
constexpr size_t kTarSizeLength = 12;
constexpr size_t kTarType = 156;

// A zip's records: their signatures and where their fields lie.
constexpr std::string_view kLocalSignature("PK\x03\x04", 4);
constexpr std::string_view kCentralSignature("PK\x01\x02", 4);
constexpr std::string_view kEndSignature("PK\x05\x06", 4);
constexpr std::string_view kEnd64Signature("PK\x06\x06", 4);
constexpr std::string_view kLocator64Signature("PK\x06\x07", 4);
constexpr size_t kLocalFlags = 6, kLocalName = 30;
constexpr size_t kCentralFlags = 8, kCentralSizes = 20, kCentralNameLength = 28,
                 kCentralOffset = 42, kCentralName = 46;
constexpr size_t kEndLength = 22, kLocator64Length = 20, kEnd64Length = 56;
// From its flags on, a local header lays out the fields a central record
// does from its own: flags, method, time, date, CRC-32, compressed size and
// size. Their places from the flags:
constexpr size_t kMethod = 2, kCrc = 8, kPackedSize = 12, kSize = 16;
// The flags that say how an entry is read or named: encrypted, CRC-32 and
// sizes after the data (in a data descriptor), strongly encrypted, the name
// in UTF-8, the local header's fields masked.
constexpr u32 kReadingFlags = 0x1 | 0x8 | 0x40 | 0x800 | 0x2000;
constexpr u32 kDescriptorFlag = 0x8;
constexpr u32 kZip64Field = 0x0001;
constexpr u32 kFieldFull = 0xFFFFFFFF;
// The most a zip's end record lies before the file's end: itself and a
// comment of up to 64 KiB.
constexpr u64 kEndSearch = kEndLength + 0xFFFF;
// The directory is read in pieces of this size, which holds any record
// whole (46 bytes and three fields of up to 64 KiB).
constexpr u64 kDirectoryPiece = 1 << 20;

u32 Le16At(std::string_view h, size_t at) {
  return Le16(reinterpret_cast<const u8*>(h.data() + at));
}
u32 Le32At(std::string_view h, size_t at) {
  return Le32(reinterpret_cast<const u8*>(h.data() + at));
}
u64 Le64At(std::string_view h, size_t at) {
  return Le64(reinterpret_cast<const u8*>(h.data() + at));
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
  for (size_t at = h.rfind(kLocalSignature); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : h.rfind(kLocalSignature, at - 1)) {
    if (h.size() - at < kLocalName) continue;
    const u64 name = Le16At(h, at + kLocalName - 4);
    const u64 extra = Le16At(h, at + kLocalName - 2);
    if (at + kLocalName + name + extra != h.size()) continue;
    if (each(h.substr(at + kLocalName, name), h.substr(at + kLocalName + name))) return;
  }
}

// The data of every Info-ZIP Unicode Path field (0x7075: a version, the
// CRC-32 of the header's name, the name in UTF-8) in a zip extra field, in
// order; a field that passes the extra field's end ends the list.
std::vector<std::string_view> UnicodePathFields(std::string_view extra) {
  constexpr u32 kUnicodePath = 0x7075;
  std::vector<std::string_view> fields;
  while (extra.size() >= 4) {
    const u32 tag = Le16At(extra, 0), size = Le16At(extra, 2);
    if (size > extra.size() - 4) break;
    if (tag == kUnicodePath) fields.push_back(extra.substr(4, size));
    extra.remove_prefix(4 + size);
  }
  return fields;
}

// The name a Unicode Path field gives for the header name `name`, when it
// stands for that name: libarchive takes it over the header's whenever its
// CRC-32 is the name's, whatever version it states.
std::optional<std::string_view> UnicodePath(std::string_view name, std::string_view field) {
  constexpr size_t kPathAt = 5;
  if (field.size() < kPathAt) return std::nullopt;
  const auto* bytes = reinterpret_cast<const Bytef*>(name.data());
  const uLong crc = crc32(crc32(0, nullptr, 0), bytes, static_cast<uInt>(name.size()));
  if (Le32At(field, 1) != crc) return std::nullopt;
  return field.substr(kPathAt);
}

// The name of the first Unicode Path field of `extra` that stands for
// `name`, when there is one.
std::optional<std::string_view> UnicodeName(std::string_view name, std::string_view extra) {
  for (std::string_view field : UnicodePathFields(extra))
    if (const std::optional<std::string_view> path = UnicodePath(name, field)) return path;
  return std::nullopt;
}

// The name a Unicode Path field of `extra` gives for `name`, when one that
// stands for it holds a NUL.
std::optional<std::string_view> UnicodePathWithNul(std::string_view name, std::string_view extra) {
  for (std::string_view field : UnicodePathFields(extra)) {
    const std::optional<std::string_view> path = UnicodePath(name, field);
    if (path && path->find('\0') != std::string_view::npos) return path;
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

// The length of the central record that begins `record` (at least its
// fixed part) up to the end of its extra field.
size_t CentralLength(std::string_view record) {
  return kCentralName + Le16At(record, kCentralNameLength) + Le16At(record, kCentralNameLength + 2);
}

// The place of the local header a central record points to, as stated:
// its 32-bit field, or the zip64 field's when that one is full.
std::optional<u64> LocalPlace(std::string_view record) {
  const u32 place = Le32At(record, kCentralOffset);
  if (place != kFieldFull) return place;
  // The zip64 field holds, in order, the sizes stated full and then the place.
  size_t at = 0;
  for (size_t size = 0; size < 2; ++size)
    at += Le32At(record, kCentralSizes + 4 * size) == kFieldFull
              ? 8
              : 0;
  std::string_view extra =
      record.substr(kCentralName + Le16At(record, kCentralNameLength),
                    Le16At(record, kCentralNameLength + 2));
  while (extra.size() >= 4) {
    const u32 tag = Le16At(extra, 0), size = Le16At(extra, 2);
    if (size > extra.size() - 4) break;
    if (tag == kZip64Field && at + 8 <= size) return Le64At(extra, 4 + at);
    extra.remove_prefix(4 + size);
  }
  return std::nullopt;
}

// A header's name field and what its Unicode Path fields say.
struct HeaderName {
  std::string_view name;
  std::vector<std::string_view> unicode;
};

HeaderName LocalName(std::string_view h) {
  const size_t name = Le16At(h, kLocalName - 4), extra = Le16At(h, kLocalName - 2);
  return {h.substr(kLocalName, name), UnicodePathFields(h.substr(kLocalName + name, extra))};
}

HeaderName CentralName(std::string_view h) {
  const size_t name = Le16At(h, kCentralNameLength), extra = Le16At(h, kCentralNameLength + 2);
  return {h.substr(kCentralName, name), UnicodePathFields(h.substr(kCentralName + name, extra))};
}

// Whether a local header and a central record of one entry agree on how
// its data are read (CompareZipHeaders). A size stated as 0xFFFFFFFF lies
// in a zip64 field, which writers lay out in a local header in more than
// one way; libarchive compares those sizes itself.
bool FieldsAgree(std::string_view local, std::string_view central) {
  const std::string_view own = local.substr(kLocalFlags), listed = central.substr(kCentralFlags);
  if (((Le16At(own, 0) ^ Le16At(listed, 0)) & kReadingFlags) != 0) return false;
  if (Le16At(own, kMethod) != Le16At(listed, kMethod)) return false;
  // Data held in no bytes: libarchive reads such an entry as empty.
  if (Le32At(listed, kPackedSize) == 0 && Le32At(listed, kSize) != 0) return false;
  if (Le16At(own, 0) & kDescriptorFlag) return true;  // the local CRC-32 and sizes may be 0
  if (Le32At(own, kCrc) != Le32At(listed, kCrc)) return false;
  for (size_t at : {kPackedSize, kSize}) {
    const u32 stated = Le32At(own, at), listed_size = Le32At(listed, at);
    if (stated != listed_size && stated != kFieldFull && listed_size != kFieldFull) return false;
  }
  return true;
}

}  // namespace

std::vector<size_t> ZipHeaderStarts(std::string_view bytes) {
  std::vector<size_t> starts;
  ZipHeadersEndingAt(bytes, [&](std::string_view name, std::string_view) {
    starts.push_back(static_cast<size_t>(name.data() - bytes.data()) - kLocalName);
    return false;
  });
  return starts;
}

bool ZipDirectory::Read(u64 size, const ReadBytes& read) {
  places_.clear();
  const u64 tail_at = size - std::min(size, kEndSearch);
  std::string tail;
  if (size < kEndLength || !read(tail_at, size - tail_at, &tail)) return false;
  // The last end record whose comment ends within the file, else the last
  // one whole: unzip and libarchive read a zip whose comment's length is
  // damaged.
  size_t end = std::string::npos, whole = std::string::npos;
  for (size_t at = tail.rfind(kEndSignature); at != std::string::npos && end == std::string::npos;
       at = at == 0 ? std::string::npos : tail.rfind(kEndSignature, at - 1)) {
    if (tail.size() - at < kEndLength) continue;
    if (whole == std::string::npos) whole = at;
    if (at + kEndLength + Le16At(tail, at + 20) <= tail.size()) end = at;
  }
  if (end == std::string::npos) end = whole;
  if (end == std::string::npos) return false;
  u64 directory_size = Le32At(tail, end + 12);
  u64 stated = Le32At(tail, end + 16);
  u64 directory_end = tail_at + end;  // where the records end: the end record, or zip64's
  // A zip64 end record, where its locator says (as the directory's offsets
  // are stated) or else right before the locator.
  std::string bytes;
  if (directory_end >= kLocator64Length &&
      read(directory_end - kLocator64Length, kLocator64Length, &bytes) &&
      bytes.compare(0, 4, kLocator64Signature) == 0) {
    const u64 locator = directory_end - kLocator64Length;
    const auto end64 = [&](u64 at) {
      return at < locator && read(at, kEnd64Length, &bytes) &&
             bytes.compare(0, 4, kEnd64Signature) == 0;
    };
    u64 at = Le64At(bytes, 8);
    if (!end64(at)) {
      at = locator - std::min(locator, kEnd64Length);
      if (!end64(at)) return false;
    }
    directory_size = Le64At(bytes, 40);
    stated = Le64At(bytes, 48);
    directory_end = at;
  }
  if (directory_size > directory_end) return false;
  // Where the directory lies: where it is said to, or else right before its
  // end record, shifted by the bytes before the zip.
  u64 start = stated;
  if (stated > directory_end || directory_size > directory_end - stated ||
      !read(stated, 4, &bytes) || (directory_size > 0 && bytes != kCentralSignature)) {
    start = directory_end - directory_size;
    if (start < stated) return false;
  }
  const u64 correction = start - stated;
  start_ = start;
  end_ = start + directory_size;
  piece_.clear();
  for (u64 at = start; at < end_;) {
    const std::string record = Record(at, read);
    if (record.empty() || record.compare(0, 4, kCentralSignature) != 0) return false;
    const std::optional<u64> local = LocalPlace(record);
    if (!local) return false;
    places_.emplace_back(*local + correction, at);
    at += record.size() + Le16At(record, kCentralNameLength + 4);  // and its comment
  }
  std::sort(places_.begin(), places_.end());
  headers_.clear();
  for (const auto& [local, record] : places_)
    if (headers_.empty() || headers_.back() != local) headers_.push_back(local);
  return true;
}

// The records are read in pieces, which are mostly asked for in the order
// they lie.
std::string ZipDirectory::Record(u64 place, const ReadBytes& read) {
  const auto held = [&]() -> std::string {
    if (place < piece_at_ || place - piece_at_ > piece_.size()) return {};
    const std::string_view rest = std::string_view(piece_).substr(place - piece_at_);
    if (rest.size() < kCentralName || rest.size() < CentralLength(rest)) return {};
    return std::string(rest.substr(0, CentralLength(rest)));
  };
  std::string record = held();
  if (!record.empty() || place >= end_) return record;
  piece_at_ = place;
  if (!read(place, std::min(end_ - place, kDirectoryPiece), &piece_)) piece_.clear();
  return held();
}

std::vector<std::string> ZipDirectory::At(u64 local, const ReadBytes& read) {
  std::vector<std::string> records;
  auto it = std::lower_bound(places_.begin(), places_.end(), std::pair<u64, u64>(local, 0));
  for (; it != places_.end() && it->first == local; ++it) {
    records.push_back(Record(it->second, read));
    if (records.back().empty()) return {};
  }
  return records;
}

ZipDirectory::Places::const_iterator ZipDirectory::FirstAfter(std::optional<u64> local) const {
  return local ? std::upper_bound(places_.begin(), places_.end(),
                                  std::pair<u64, u64>(*local, ~u64{0}))
               : places_.begin();
}

std::vector<std::string> ZipDirectory::From(u64 position, const ReadBytes& read) {
  if (position >= headers_.size()) return {};
  std::vector<std::string> records;
  for (auto it = std::lower_bound(places_.begin(), places_.end(),
                                  std::pair<u64, u64>(headers_[position], 0));
       it != places_.end(); ++it) {
    records.push_back(Record(it->second, read));
    if (records.back().empty()) return {};
  }
  return records;
}

// Records that point to one header lie in the order of the directory,
// where libarchive keeps the first.
std::optional<u64> ZipDirectory::NextHeader(std::optional<u64> local, u64 end,
                                            const ReadBytes& read, std::string* header) {
  const auto it = FirstAfter(local);
  if (it == places_.end()) return std::nullopt;
  const u64 place = it->first;
  const std::string record = Record(it->second, read);
  if (record.empty() || !read(place, kLocalName, header) ||
      header->compare(0, kLocalSignature.size(), kLocalSignature) != 0)
    return std::nullopt;
  const u64 length = kLocalName + Le16At(*header, kLocalName - 4) + Le16At(*header, kLocalName - 2);
  // libarchive counts a stored target's bytes once, a deflated one's twice.
  const u64 packed = Le32At(record, kCentralSizes);
  if (packed == kFieldFull || place > end || end - place < length + packed ||
      end - place > length + 2 * packed || !read(place, length, header))
    return std::nullopt;
  return place;
}

std::string ZipCentralName(std::string_view central) {
  const HeaderName listed = CentralName(central);
  const std::string_view extra = central.substr(kCentralName + listed.name.size(),
                                                Le16At(central, kCentralNameLength + 2));
  return std::string(UnicodeName(listed.name, extra).value_or(listed.name));
}

bool ZipDirectory::RunsOver(u64 place, std::string_view local, std::string_view central) const {
  const u64 packed = Le32At(central, kCentralSizes);
  if (packed == kFieldFull) return false;
  const auto next = FirstAfter(place);
  const u64 room_end = next == places_.end() ? start_ : next->first;
  // A directory that lies before the last header bounds nothing.
  return room_end >= place && room_end - place < local.size() + packed;
}

std::optional<ZipDirectory::Room> ZipDirectory::Header(u64 position) const {
  if (position >= headers_.size()) return std::nullopt;
  const Room room{headers_[position],
                  position + 1 < headers_.size() ? headers_[position + 1] : start_};
  if (room.end <= room.place) return std::nullopt;
  return room;
}

namespace {

// `packed` inflated (raw deflate) into `*out`, which must end where the
// stream does within `size` bytes.
bool InflateWhole(const std::string& packed, u64 size, std::string* out) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
  out->assign(static_cast<size_t>(size) + 1, '\0');  // a byte more tells a longer stream
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out->data());
  stream.avail_out = static_cast<uInt>(out->size());
  const int result = inflate(&stream, Z_FINISH);
  out->resize(stream.total_out);
  inflateEnd(&stream);
  return result == Z_STREAM_END;
}

}  // namespace

bool ZipLinkTargetMatches(std::string_view local, std::string_view central, u64 place,
                          const ZipDirectory::ReadBytes& read) {
  // libarchive reads no link target over 64 KiB.
  constexpr u64 kMostTarget = 64 * 1024;
  constexpr u32 kEncrypted = 0x1;
  constexpr u32 kStored = 0, kDeflated = 8;
  const u32 method = Le16At(central, kCentralFlags + kMethod);
  const u64 packed = Le32At(central, kCentralSizes), size = Le32At(central, kCentralSizes + 4);
  if ((Le16At(central, kCentralFlags) & kEncrypted) || (method != kStored && method != kDeflated) ||
      packed > kMostTarget || size > kMostTarget)
    return true;
  std::string data, target;
  if (!read(place + local.size(), packed, &data)) return false;
  if (method == kStored) {
    target = std::move(data);
  } else if (!InflateWhole(data, size, &target)) {
    return false;
  }
  const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(target.data()),
                          static_cast<uInt>(target.size()));
  return target.size() == size && crc == Le32At(central, kCentralFlags + kCrc);
}

std::string ZipStandInHeader(std::string_view central) {
  constexpr size_t kCentralVersion = 6, kCentralTime = 12, kLocalVersion = 4;
  constexpr u32 kUtf8Flag = 0x800;
  const size_t name_length = Le16At(central, kCentralNameLength);
  std::string header(kLocalName, '\0');
  header.replace(0, kLocalSignature.size(), kLocalSignature);
  header.replace(kLocalVersion, 2, central.substr(kCentralVersion, 2));
  const u32 flags = Le16At(central, kCentralFlags) & kUtf8Flag;
  header[kLocalFlags] = static_cast<char>(flags & 0xFF);
  header[kLocalFlags + 1] = static_cast<char>(flags >> 8);
  header.replace(kLocalFlags + kMethod + 2, 4, central.substr(kCentralTime, 4));
  header.replace(kLocalName - 4, 2, central.substr(kCentralNameLength, 2));
  header.append(central.substr(kCentralName, name_length));
  return header;
}

ZipHeaderCheck CompareZipHeaders(std::string_view local, std::string_view central) {
  const HeaderName own = LocalName(local), listed = CentralName(central);
  const std::string_view extra = central.substr(kCentralName + listed.name.size(),
                                                Le16At(central, kCentralNameLength + 2));
  ZipHeaderCheck check;
  check.central = ZipCentralName(central);
  if (listed.name.find('\0') != std::string_view::npos) {
    check.kind = ZipHeaderCheck::kNul;
    check.central = std::string(listed.name);
  } else if (const std::optional<std::string_view> path = UnicodePathWithNul(listed.name, extra)) {
    check.kind = ZipHeaderCheck::kNul;
    check.central = std::string(*path);
  } else if (own.name != listed.name || own.unicode != listed.unicode) {
    check.kind = ZipHeaderCheck::kDiffer;
  } else if (!FieldsAgree(local, central)) {
    check.kind = ZipHeaderCheck::kFields;
  }
  return check;
}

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
