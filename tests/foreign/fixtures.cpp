/*
 * Builds the test archives byte by byte and moves file trees between memory and disk. The builders
 * append little-endian fields to a byte vector through the Put helpers and take checksums from
 * zlib or Crc16; the cpio headers are printed as text instead. Lengths and checksums come before
 * the bytes they describe, so a header is first collected in a vector of its own and then framed.
 * Members are stored uncompressed, and so packed and unpacked sizes agree unless a zip member
 * overrides them. ZipCryptoCheckPasses goes the other way and reads the start of a finished zip.
 */
#include "tests/foreign/fixtures.h"

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace kavtest {

namespace fs = std::filesystem;
using mkav::u16;
using mkav::u32;
using mkav::u64;
using mkav::u8;

// Binary mode keeps Windows from turning each 0x0A into two bytes, which would break the archives
// written here. An existing file is replaced.
void WriteBytes(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void WriteTree(const fs::path& folder, const std::map<std::string, Bytes>& files) {
  for (const auto& [name, data] : files) {
    fs::path path = folder / mkav::PathFromUtf8(name);
    // Names such as "top/sub/r.bin" need their folders first; folders that exist already are no
    // error.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
}

// Empty folders leave no trace in the result, so two trees that differ only in those compare
// equal.
std::map<std::string, Bytes> ReadTree(const fs::path& folder) {
  std::map<std::string, Bytes> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    // is_regular_file() follows links, so a link to a file needs the second test to be left out.
    if (!it->is_regular_file() || it->is_symlink()) continue;
    // Opened by its path: a narrow path string is not UTF-8 to Windows.
    std::ifstream in(it->path(), std::ios::binary);
    files[fs::relative(it->path(), folder).generic_string()] =
        Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

namespace {

// Low byte first: 0x7075 is written as 75 70. Bits above the sixteenth are dropped, so callers
// must keep lengths below 65536.
void Put16(Bytes& out, u32 v) {
  out.push_back(static_cast<u8>(v));
  out.push_back(static_cast<u8>(v >> 8));
}
void Put32(Bytes& out, u32 v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void PutBytes(Bytes& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }
void PutBytes(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
// Seven bits to a byte, lowest first, with the high bit set on every byte but the last: 300
// becomes AC 02. The loop tests at its end so that 0 still writes one byte.
void PutVint(Bytes& out, u64 v) {
  do {
    u8 byte = v & 0x7F;
    v >>= 7;
    out.push_back(static_cast<u8>(byte | (v ? 0x80 : 0)));
  } while (v);
}

u32 Crc32(const u8* data, size_t n) {
  // The inner call with a null pointer returns zlib's starting value for a CRC-32.
  return static_cast<u32>(crc32(crc32(0, nullptr, 0), data, static_cast<uInt>(n)));
}
u32 Crc32(const Bytes& b) { return Crc32(b.data(), b.size()); }

// CRC-16 of LHA: reflected polynomial 0xA001, initial value 0.
u16 Crc16(const Bytes& data) {
  u16 crc = 0;
  for (u8 byte : data) {
    crc ^= byte;
    // The low bit leaves first, as the polynomial is reflected. From crc 0, the single byte 0x01
    // ends as 0xC0C1 after the eight steps.
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<u16>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// 2020-01-02 03:04:06 in MS-DOS form (date in the high half).
constexpr u32 kDosTime = ((((2020 - 1980) << 9) | (1 << 5) | 2) << 16) | (3 << 11) | (4 << 5) | 3;

}  // namespace

Bytes BuildLha(const std::vector<Member>& members) {
  Bytes out;
  for (const Member& m : members) {
    Bytes h;  // from the method id to the end of the header
    PutBytes(h, std::string("-lh0-"));
    Put32(h, static_cast<u32>(m.data.size()));
    Put32(h, static_cast<u32>(m.data.size()));
    // Years count from 1980 and seconds in steps of two, so 06 is stored as 3. The date half is
    // 0x5022 and the time half 0x1883, together 0x50221883.
    Put32(h, kDosTime);
    h.push_back(0x20);  // attribute: archive
    h.push_back(0);     // header level
    h.push_back(static_cast<u8>(m.name.size()));
    PutBytes(h, m.name);
    Put16(h, Crc16(m.data));
    u8 sum = 0;
    // The checksum is the sum modulo 256 of the bytes after the two leading ones, so it can be
    // taken only once the header is complete.
    for (u8 b : h) sum = static_cast<u8>(sum + b);
    // One byte holds the length: 22 fixed bytes plus the name, so a name may have at most 233
    // bytes. "a.txt" gives 27.
    out.push_back(static_cast<u8>(h.size()));
    out.push_back(sum);
    PutBytes(out, h);
    PutBytes(out, m.data);
  }
  out.push_back(0);  // end of archive
  return out;
}

Bytes BuildZip(const std::vector<Member>& members) {
  Bytes zip, directory;
  // Where each local header starts, noted in the first pass because the directory written in the
  // second must point back to it.
  std::vector<u32> offsets;
  // The part that local and central headers have in common, from the version needed to the length
  // of the extra field. The signatures and the central header's further fields are written around
  // it.
  const auto fields = [](Bytes& out, u32 flags, u32 method, const std::array<u32, 3>& stated,
                         const std::string& name, const Bytes& extra) {
    Put16(out, 20);  // version needed
    Put16(out, flags);
    Put16(out, method);
    Put32(out, 0);  // time and date
    for (u32 value : stated) Put32(out, value);
    Put16(out, static_cast<u32>(name.size()));
    Put16(out, static_cast<u32>(extra.size()));
  };
  // The true CRC-32 and sizes, used wherever a member states nothing else.
  const auto sums = [](const Member& m) {
    const u32 size = static_cast<u32>(m.data.size());
    return std::array<u32, 3>{Crc32(m.data), size, size};
  };
  for (const Member& m : members) {
    offsets.push_back(static_cast<u32>(zip.size()));
    // value_or returns a new string; binding it to a const reference keeps it alive to the end of
    // the loop body.
    const std::string& local_name = m.local_name.value_or(m.name);
    const Bytes& local_extra = m.local_extra.value_or(m.extra);
    PutBytes(zip, std::string("PK\3\4"));
    fields(zip, m.local_flags.value_or(m.flags), m.local_method.value_or(m.method),
           m.local_sums.value_or(sums(m)), local_name, local_extra);
    PutBytes(zip, local_name);
    PutBytes(zip, local_extra);
    PutBytes(zip, m.data);
    if (m.descriptor) {
      // The escapes are octal, so \10 is the byte 8. The flags are not touched here: a member with
      // a descriptor must set bit 3 (value 8) in its own flags if readers are to expect one.
      PutBytes(zip, std::string("PK\7\10"));
      for (u32 value : sums(m)) Put32(zip, value);
    }
  }
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    PutBytes(directory, std::string("PK\1\2"));
    Put16(directory, m.unix_mode ? 0x031E : 20);  // version made by (3: Unix)
    fields(directory, m.flags, m.method, m.central_sums.value_or(sums(m)), m.name, m.extra);
    Put16(directory, 0);   // comment
    Put16(directory, 0);   // disk
    Put16(directory, 0);   // internal attributes
    // The mode belongs in the upper 16 bits: 0100644 becomes 0x81A40000. Readers take it as a Unix
    // mode because of the 3 in the version field above.
    Put32(directory, m.unix_mode << 16);  // external attributes
    // header_of must be a valid index into the members. Giving two members the same one makes two
    // directory entries share a local header.
    Put32(directory, offsets[m.header_of.value_or(i)]);
    PutBytes(directory, m.name);
    PutBytes(directory, m.extra);
  }
  // Taken before the directory is appended, as the end record must give the offset at which it
  // starts.
  const u32 at = static_cast<u32>(zip.size());
  PutBytes(zip, directory);
  PutBytes(zip, std::string("PK\5\6"));
  Put32(zip, 0);  // disks
  // The count appears twice, for this disk and for the whole archive; with a single disk they are
  // equal.
  Put16(zip, static_cast<u32>(members.size()));
  Put16(zip, static_cast<u32>(members.size()));
  Put32(zip, static_cast<u32>(directory.size()));
  Put32(zip, at);
  Put16(zip, 0);  // comment
  return zip;
}

Bytes ZipUnicodePath(const std::string& name, const std::string& path, u8 version) {
  Bytes extra;
  Put16(extra, 0x7075);
  // The 5 covers the version byte and the CRC-32; the path takes the rest, so "a.txt" gives 10.
  Put16(extra, static_cast<u32>(5 + path.size()));
  extra.push_back(version);
  // The CRC is that of the header's name, not of the path. A reader uses it to tell whether the
  // record still belongs to that name.
  Put32(extra, Crc32(reinterpret_cast<const u8*>(name.data()), name.size()));
  PutBytes(extra, path);
  return extra;
}

Bytes BuildCpio(const std::vector<Member>& members, bool old_ascii) {
  Bytes out;
  const auto entry = [&](const std::string& name, const Bytes& data, u32 mode) {
    char header[128];
    // The stated name length includes the zero byte written after the name.
    const u32 size = static_cast<u32>(data.size()), name_size = static_cast<u32>(name.size() + 1);
    if (old_ascii) {
      std::snprintf(header, sizeof header, "070707%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o", 0u,
                    1u, mode, 0u, 0u, 1u, 0u, 0u, name_size, size);
    } else {
      std::snprintf(header, sizeof header,
                    "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1u, mode, 0u,
                    0u, 1u, 0u, size, 0u, 0u, 0u, 0u, name_size, 0u);
    }
    PutBytes(out, std::string(header));
    PutBytes(out, name);
    out.push_back(0);
    // Rounds up to a multiple of 4. Counting from the start of the archive works because each
    // entry begins on such a multiple. For "a.txt" 110 + 6 = 116 needs no padding, and one byte of
    // data then grows 117 to 120.
    if (!old_ascii) out.resize((out.size() + 3) / 4 * 4, 0);
    PutBytes(out, data);
    if (!old_ascii) out.resize((out.size() + 3) / 4 * 4, 0);
  };
  for (const Member& m : members) entry(m.name, m.data, 0100644);
  entry("TRAILER!!!", {}, 0);
  return out;
}

Bytes PaxRecord(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  // The length counts its own digits, so it is searched for upwards from one digit. A body of 8
  // bytes gives 9 at once; a body of 9 tries 10, where 2 + 9 = 11 does not fit, and settles on 11.
  size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  const std::string record = std::to_string(length) + body;
  return Bytes(record.begin(), record.end());
}

namespace {

// A RAR 4 block: CRC-16 (the low half of CRC-32 from the type on), then the rest.
void Rar4Block(Bytes& out, const Bytes& from_type) {
  Put16(out, Crc32(from_type) & 0xFFFF);
  PutBytes(out, from_type);
}

}  // namespace

Bytes BuildRar4(const std::vector<Member>& members) {
  Bytes out = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
  Bytes main = {0x73};
  Put16(main, 0);      // flags
  // 2 bytes of CRC, 1 of type, 2 of flags, 2 of size and 6 reserved make 13; the size counts the
  // CRC that Rar4Block adds in front.
  Put16(main, 13);     // header size
  Put16(main, 0);      // reserved
  Put32(main, 0);
  Rar4Block(out, main);
  for (const Member& m : members) {
    Bytes h = {0x74};
    Put16(h, 0x8000 | (m.encrypted ? 0x04 : 0));  // long block; password
    // The fixed fields take 32 bytes with the CRC, so "a.txt" gives 37. A field added to this
    // header must be added to the sum as well.
    Put16(h, static_cast<u32>(32 + m.name.size()));
    Put32(h, static_cast<u32>(m.data.size()));  // packed size
    Put32(h, static_cast<u32>(m.data.size()));  // unpacked size
    h.push_back(2);                             // host: Win32
    Put32(h, Crc32(m.data));
    Put32(h, kDosTime);
    h.push_back(29);    // version needed
    h.push_back(0x30);  // method: store
    Put16(h, static_cast<u32>(m.name.size()));
    Put32(h, 0x20);  // attributes
    PutBytes(h, m.name);
    Rar4Block(out, h);
    // The data follow outside the block: its CRC covers the header alone, and the packed size
    // tells a reader how far to go on.
    PutBytes(out, m.data);
  }
  Bytes end = {0x7B};
  Put16(end, 0x4000);
  Put16(end, 7);
  Rar4Block(out, end);
  return out;
}

namespace {

// A RAR 5 block: CRC-32 of the header size and header, the size, the header.
void Rar5Block(Bytes& out, const Bytes& header) {
  Bytes sized;
  // The size counts the header without the size field itself, while the CRC covers both.
  PutVint(sized, header.size());
  PutBytes(sized, header);
  Put32(out, Crc32(sized));
  PutBytes(out, sized);
}

Bytes Rar5Encryption() {
  Bytes record;
  PutVint(record, 0x01);  // type: file encryption
  PutVint(record, 0);     // AES-256
  PutVint(record, 0x01);  // password check present
  record.push_back(15);   // log2 of the KDF count
  // 44 bytes of one repeated value, derived from no password. With the four before them the record
  // has 48 bytes, and its length in front makes the extra area 49.
  record.insert(record.end(), 16 + 16 + 12, 0x5A);  // salt, IV, check value
  Bytes extra;
  PutVint(extra, record.size());
  PutBytes(extra, record);
  return extra;
}

}  // namespace

Bytes BuildRar5(const std::vector<Member>& members) {
  Bytes out = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
  Bytes main;
  PutVint(main, 1);  // main archive header
  PutVint(main, 0);  // flags
  PutVint(main, 0);  // archive flags
  Rar5Block(out, main);
  for (const Member& m : members) {
    Bytes extra = m.encrypted ? Rar5Encryption() : Bytes();
    Bytes h;
    PutVint(h, 2);                                  // file header
    PutVint(h, 0x02 | (extra.empty() ? 0 : 0x01));  // data area; extra area
    // Present only together with flag 0x01. The two must agree, or a reader would take the next
    // field for this one.
    if (!extra.empty()) PutVint(h, extra.size());
    PutVint(h, m.data.size());
    PutVint(h, 0x02 | 0x04);  // mtime and CRC-32 present
    PutVint(h, m.data.size());
    PutVint(h, 0x20);          // attributes
    Put32(h, 1577934246);      // mtime: 2020-01-02 03:04:06 UTC
    Put32(h, Crc32(m.data));
    PutVint(h, 0);             // version 0, stored
    PutVint(h, 0);             // host: Windows
    PutVint(h, m.name.size());
    PutBytes(h, m.name);
    // The extra area closes the header, so a reader can find it from the end by its size.
    PutBytes(h, extra);
    Rar5Block(out, h);
    PutBytes(out, m.data);
  }
  Bytes end;
  PutVint(end, 5);  // end of archive
  PutVint(end, 0);
  PutVint(end, 0);
  Rar5Block(out, end);
  return out;
}

namespace {

// Reads without checking bounds; the caller makes sure that `at + 1` lies inside.
u32 Get16(const Bytes& b, size_t at) { return b[at] | (u32{b[at + 1]} << 8); }
u32 Get32(const Bytes& b, size_t at) { return Get16(b, at) | (Get16(b, at + 2) << 16); }

// The three keys of the traditional cipher, fed with the plain bytes.
struct ZipCryptoKeys {
  u32 k0 = 0x12345678, k1 = 0x23456789, k2 = 0x34567890;
  // One table step without the inversions that zlib's crc32() does before and after, which this
  // cipher does not use.
  static u32 CrcByte(u32 crc, u8 byte) { return get_crc_table()[(crc ^ byte) & 0xFF] ^ (crc >> 8); }
  // The order matters: k1 takes the low byte of the new k0, and k2 the top byte of the new k1.
  void Update(u8 plain) {
    k0 = CrcByte(k0, plain);
    k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
    k2 = CrcByte(k2, static_cast<u8>(k1 >> 24));
  }
  u8 Decrypt(u8 cipher) {
    // With t at most 0xFFFF the product below fits in 32 bits.
    u32 t = (k2 | 2) & 0xFFFF;
    u8 plain = static_cast<u8>(cipher ^ ((t * (t ^ 1)) >> 8));
    // The keys advance with the plain byte, so it has to be decrypted before they change.
    Update(plain);
    return plain;
  }
};

}  // namespace

bool ZipCryptoCheckPasses(const Bytes& zip, const std::string& password) {
  if (zip.size() < 30 || Get32(zip, 0) != 0x04034B50) return false;
  // The 30 fixed bytes, the name and the extra field come before the encryption header. For
  // "a.txt" without an extra field it starts at 35, and the zip needs at least 47 bytes.
  size_t header = 30 + Get16(zip, 26) + Get16(zip, 28);
  if (zip.size() < header + 12) return false;
  ZipCryptoKeys keys;
  for (char c : password) keys.Update(static_cast<u8>(c));
  u8 last = 0;
  // All twelve are decrypted although only the last is compared, because each one changes the keys
  // for the next.
  for (size_t i = 0; i < 12; ++i) last = keys.Decrypt(zip[header + i]);
  bool descriptor = Get16(zip, 6) & 8;
  // With a descriptor the CRC is not known when the header is written, so the high byte of the
  // time at offset 10 stands in for that of the CRC at offset 14.
  u32 check = descriptor ? Get16(zip, 10) >> 8 : Get32(zip, 14) >> 24;
  return last == check;
}

}  // namespace kavtest
