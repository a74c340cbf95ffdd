// Parse, List and Decompress of arbitrary bytes taken as an archive: damaged
// input must give false, never a crash, a hang or an outsized allocation.
#include <string>
#include <vector>

#include "core/container/archive_reader.h"
#include "core/container/decompress.h"
#include "core/container/memory_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const mkav::u8* data, std::size_t size) {
  mkav::MemoryArchive archive(std::vector<mkav::u8>(data, data + size));
  mkav::Parsed parsed;
  std::string error;
  (void)mkav::Parse(archive, &parsed, &error);
  mkav::ArchiveInfo info;
  (void)mkav::List(archive, &info, &error);
  mkav::NullWriter writer;
  (void)mkav::Decompress(archive, 1, writer, &info, &error, nullptr, nullptr, 64 << 20);
  return 0;
}
