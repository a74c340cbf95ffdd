/*
 * Builds tar images in memory by appending 512-byte headers and their data to one growing buffer.
 * Entries pass through Append, which pads to a whole block, while Raw adds bytes as given. End
 * returns a terminated copy, so more entries may follow.
 */
#include "tests/support/tar_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kavtest {

using mkav::u32;
using mkav::u64;
using mkav::u8;

Bytes TarHeader(const std::string& name, u64 size, char flag, const std::string& prefix) {
  Bytes h(512, 0);
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  std::memcpy(h.data() + 100, "0000644", 7);
  std::memcpy(h.data() + 108, "0001750", 7);
  std::memcpy(h.data() + 116, "0001750", 7);
  // Eleven octal digits and a NUL, enough for sizes below 8 GiB.
  std::snprintf(reinterpret_cast<char*>(h.data() + 124), 12, "%011llo",
                static_cast<unsigned long long>(size));
  std::memcpy(h.data() + 136, "14712345670", 11);
  h[156] = static_cast<u8>(flag);
  // The literal is split because \000 in one piece would be read as a single octal escape.
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  std::memcpy(h.data() + 345, prefix.data(), prefix.size());
  u32 sum = 0;
  // The checksum counts its own eight bytes as spaces, and every other field must be set before
  // it.
  for (int i = 0; i < 512; ++i) sum += i >= 148 && i < 156 ? ' ' : h[i];
  std::snprintf(reinterpret_cast<char*>(h.data() + 148), 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

void Reseal(Bytes& h, const char* format, int width) {
  u32 sum = 0;
  for (int i = 0; i < 512; ++i) sum += i >= 148 && i < 156 ? ' ' : h[i];
  char field[16];
  std::snprintf(field, sizeof field, format, sum);
  // Bytes of the checksum field past width keep their old content.
  std::memcpy(h.data() + 148, field, width);
}

Tar& Tar::File(const std::string& name, const Bytes& data, char flag) {
  Append(TarHeader(name, data.size(), flag), data);
  return *this;
}

Tar& Tar::Special(const std::string& name, char flag) {
  Append(TarHeader(name, 0, flag), {});
  return *this;
}

Tar& Tar::LongName(const std::string& name) {
  Bytes data(name.begin(), name.end());
  data.push_back(0);
  Append(TarHeader("././@LongLink", data.size(), 'L'), data);
  return *this;
}

Tar& Tar::Raw(const Bytes& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

Bytes Tar::End() const {
  Bytes image = bytes_;
  image.resize(image.size() + 1024, 0);
  return image;
}

void Tar::Append(const Bytes& header, const Bytes& data) {
  bytes_.insert(bytes_.end(), header.begin(), header.end());
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  // Rounds up to whole blocks: a header with 700 data bytes makes 1212, which becomes 1536.
  bytes_.resize((bytes_.size() + 511) / 512 * 512, 0);
}

}  // namespace kavtest
