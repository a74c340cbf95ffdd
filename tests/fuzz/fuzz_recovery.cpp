// The recovery record's reader over arbitrary bytes, and over records with
// bytes changed: Find, Check and Repair must give false or a report, never a
// crash, a hang or an outsized allocation.
#include <algorithm>
#include <string>
#include <vector>

#include "core/container/memory_archive.h"
#include "core/container/recovery.h"

namespace {

using mkav::u8;

void Use(const std::vector<u8>& bytes) {
  mkav::MemoryArchive file(bytes);
  mkav::recovery::Layout layout;
  (void)mkav::recovery::ReadEnd(file, file.Size(), &layout);
  if (!mkav::recovery::Find(file, &layout)) return;
  mkav::recovery::Report report;
  std::string error;
  if (!mkav::recovery::Check(file, layout, &report, &error) || !report.repairable) return;
  mkav::MemoryArchive target;
  (void)mkav::recovery::Repair(file, layout, target, &report, &error);
}

}  // namespace

// First byte even: the input is the whole file. Odd: the next byte gives the
// percent and the protected size (x 64), the rest the protected bytes and
// byte changes applied after the record is appended (position, xor pairs).
extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  if (size < 2) return 0;
  if ((data[0] & 1) == 0) {
    Use(std::vector<u8>(data + 1, data + size));
    return 0;
  }
  const int percent = 1 + data[1] % 100;
  const std::size_t protected_size = std::min<std::size_t>(size - 2, 1 + data[1] * 64u);
  mkav::MemoryArchive file(std::vector<u8>(data + 2, data + 2 + protected_size));
  std::string error;
  if (!mkav::recovery::Append(file, percent, &error)) return 0;
  std::vector<u8> bytes = file.bytes();
  const u8* changes = data + 2 + protected_size;
  const std::size_t count = size - 2 - protected_size;
  for (std::size_t i = 0; i + 2 < count; i += 3) {
    const std::size_t at = (changes[i] | changes[i + 1] << 8) * 7 % bytes.size();
    bytes[at] ^= changes[i + 2];
  }
  Use(bytes);
  return 0;
}
