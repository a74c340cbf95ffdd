/*
 * Walks the block headers of a RAR 5 archive and gathers the names of files that carry an
 * encryption record. Rar5EncryptedFiles checks the signature, then calls NextHeader in a loop;
 * each call checks one header's CRC-32 and moves the shared position past that header, and the
 * loop itself adds the size of the block's data. EncryptedFile parses file headers through a
 * Cursor, whose `ok` turns false at the first field that overruns its bytes. Whatever ends the
 * walk, the names found so far are returned.
 */
#include "core/foreign/rar5_crypt.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/common/leb128.h"
#include "core/common/types.h"
#include "core/files/files.h"
#include "core/files/fsutil.h"

namespace mkav {
namespace {

constexpr u8 kSignature[8] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
constexpr u64 kMaxHeader = 2 << 20;
constexpr u64 kFileHeader = 2;
constexpr u64 kEncryptionHeader = 4;
constexpr u64 kEndHeader = 5;
constexpr u64 kHasExtra = 0x01;
constexpr u64 kHasData = 0x02;
constexpr u64 kFileHasTime = 0x02;
constexpr u64 kFileHasCrc = 0x04;
constexpr u64 kEncryptionRecord = 0x01;

// Reads the format's variable-length integers within [p, end).
struct Cursor {
  const u8* p;
  const u8* end;
  bool ok = true;

  // A failed read gives 0 and clears `ok`, which nothing sets again, so callers may read several
  // fields in a row and test `ok` once before using them.
  u64 Vint() {
    u64 value = 0;
    const auto next = [this](u8* byte) {
      if (p == end) return false;
      *byte = *p++;
      return true;
    };
    if (ReadLeb128(next, &value)) return value;
    ok = false;
    return 0;
  }
  void Skip(u64 n) {
    // Compared with the bytes left, since adding an unchecked `n` to `p` first could carry the
    // pointer past the buffer.
    if (n > static_cast<u64>(end - p)) {
      ok = false;
      p = end;
    } else {
      p += n;
    }
  }
};

// True when the file header in `header` (after its type) carries an
// encryption record; `name` receives the stored name.
bool EncryptedFile(const std::vector<u8>& header, Cursor c, u64 flags, std::string* name) {
  u64 extra = (flags & kHasExtra) ? c.Vint() : 0;
  if (flags & kHasData) c.Vint();
  u64 file_flags = c.Vint();
  c.Vint();  // unpacked size
  c.Vint();  // attributes
  if (file_flags & kFileHasTime) c.Skip(4);
  if (file_flags & kFileHasCrc) c.Skip(4);
  c.Vint();  // compression
  c.Vint();  // host system
  u64 length = c.Vint();
  const u8* start = c.p;
  c.Skip(length);
  // Both tests must come before the name and the records are touched: `length` is known to fit
  // only when `ok` holds, and a larger `extra` would put the records' start before the header.
  if (!c.ok || extra > header.size()) return false;
  name->assign(reinterpret_cast<const char*>(start), static_cast<size_t>(length));
  // The extra area is the header's tail: with 60 bytes and `extra` 20, the records begin at byte
  // 40.
  Cursor records{header.data() + header.size() - extra, header.data() + header.size()};
  while (records.ok && records.p < records.end) {
    u64 size = records.Vint();
    const u8* next = records.p;
    if (!records.ok || size > static_cast<u64>(records.end - next)) return false;
    Cursor record{next, next + size};
    if (record.Vint() == kEncryptionRecord && record.ok) return true;
    records.p = next + size;
  }
  return false;
}

// Reads one block header at `*position`, leaves `*position` after its data.
bool NextHeader(File& file, u64 file_size, u64* position, std::vector<u8>* header) {
  u8 prefix[4 + 10];  // the CRC and the longest size field
  u64 available = std::min<u64>(sizeof prefix, file_size - std::min(*position, file_size));
  if (available < 5 || !file.Seek(*position) || !file.Read(prefix, available)) return false;
  Cursor c{prefix + 4, prefix + available};
  u64 size = c.Vint();
  u64 sized = static_cast<u64>(c.p - (prefix + 4));
  if (!c.ok || size == 0 || size > kMaxHeader) return false;
  u64 start = *position + 4 + sized;
  if (start > file_size || size > file_size - start) return false;
  // The CRC-32 covers the size field too, so both are read together and the field is dropped
  // afterwards. At position 8 with a one-byte field stating 40, 41 bytes are read from 12 and the
  // position becomes 53.
  header->resize(static_cast<size_t>(sized + size));
  if (!file.Seek(*position + 4) || !file.Read(header->data(), header->size())) return false;
  u32 stored = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | u32{prefix[3]} << 24;
  if (crc32(0, header->data(), static_cast<uInt>(header->size())) != stored) return false;
  header->erase(header->begin(), header->begin() + static_cast<std::ptrdiff_t>(sized));
  *position = start + size;
  return true;
}

}  // namespace

std::set<std::string> Rar5EncryptedFiles(const std::string& path) {
  std::set<std::string> names;
  const std::filesystem::path file_path = ExtendedPath(PathFromUtf8(path));
  File file;
  u64 file_size = 0;
  std::error_code ec;
  if (!FileSize(file_path, file_size, ec) || !file.Open(file_path, "rb")) return names;
  u8 signature[sizeof kSignature];
  if (file_size < sizeof kSignature || !file.Read(signature, sizeof signature) ||
      std::memcmp(signature, kSignature, sizeof kSignature) != 0)
    return names;
  std::vector<u8> header;
  for (u64 position = sizeof kSignature; NextHeader(file, file_size, &position, &header);) {
    Cursor c{header.data(), header.data() + header.size()};
    u64 type = c.Vint();
    u64 flags = c.Vint();
    if (!c.ok || type == kEncryptionHeader || type == kEndHeader) break;
    std::string name;
    if (type == kFileHeader && EncryptedFile(header, c, flags, &name)) names.insert(name);
    // EncryptedFile took its cursor by value, so `c` still stands just after the flags, where the
    // optional extra size precedes the data size.
    Cursor data = c;
    if (flags & kHasExtra) data.Vint();
    u64 data_size = (flags & kHasData) ? data.Vint() : 0;
    if (!data.ok || data_size > file_size - std::min(position, file_size)) break;
    position += data_size;
  }
  return names;
}

}  // namespace mkav
