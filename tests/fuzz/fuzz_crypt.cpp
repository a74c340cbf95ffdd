// The encryption envelope's reader over arbitrary bytes, and over sealed
// archives with bytes changed: damaged input must give false, never a crash,
// a hang or an outsized allocation.
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "core/container/crypt.h"
#include "core/container/memory_archive.h"

namespace {

using mkav::u8;
using mkav::u32;

// The key derivation runs as many rounds as the header asks (up to 10
// million); the harness keeps that small so that each input runs quickly.
bool FewRounds(const std::vector<u8>& bytes) {
  auto rounds_at = [&](std::size_t at) {
    u32 r = 0;
    if (at + 12 <= bytes.size()) std::memcpy(&r, bytes.data() + at + 8, 4);
    return r;
  };
  return rounds_at(0) <= 1000 && (bytes.size() < 46 || rounds_at(bytes.size() - 46) <= 1000);
}

void ReadAll(const std::vector<u8>& bytes) {
  if (!FewRounds(bytes)) return;
  mkav::MemoryArchive file(bytes);
  bool password = false;
  (void)mkav::IsEncryptedArchive(file);
  (void)mkav::ReadProtection(file, &password);
  mkav::DecryptingSource source(file);
  std::string error;
  if (!source.Open("pw", &error)) return;
  std::vector<u8> plain(static_cast<std::size_t>(source.Size()));
  (void)source.ReadAt(0, plain.data(), plain.size());
  (void)source.error();
}

}  // namespace

// First byte even: the input is the envelope. Odd: the rest is split into a
// plaintext, sealed with the password, and byte changes applied to the
// sealed form (position, xor value pairs); a byte left over cuts up to 63
// bytes off the end, two left over add up to 255 bytes of the last one's
// value, so that the envelope's end is looked for before the source's.
extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    ReadAll(std::vector<u8>(data + 1, data + size));
    return 0;
  }
  const std::size_t plain_size = size > 1 ? data[1] * 17u : 0;
  const u8* rest = data + 2;
  const std::size_t rest_size = size > 2 ? size - 2 : 0;
  const std::size_t take = std::min(plain_size, rest_size);
  mkav::MemoryArchive file;
  mkav::EncryptingSink sink(file, "pw", 1);
  if (!sink.ok() || !sink.Write(rest, take) || !sink.Finish()) return 0;
  std::vector<u8> sealed = file.bytes();
  for (std::size_t i = take; i + 2 < rest_size; i += 3) {
    const std::size_t at = (rest[i] | rest[i + 1] << 8) % sealed.size();
    sealed[at] ^= rest[i + 2];
  }
  const std::size_t over = (rest_size - take) % 3;
  if (over == 1) sealed.resize(sealed.size() - std::min<std::size_t>(sealed.size(), rest[rest_size - 1] % 64));
  if (over == 2) sealed.insert(sealed.end(), rest[rest_size - 2], rest[rest_size - 1]);
  ReadAll(sealed);
  return 0;
}
