// Runs rebuild records over contents: the first four bytes choose the size
// the result must have (bounded), the next two the record's length, then the
// record and the content follow.
#include <cstring>
#include <vector>

#include "core/filters/stream_rebuild.h"

extern "C" int LLVMFuzzerTestOneInput(const mkav::u8* data, std::size_t size) {
  if (size < 6) return 0;
  mkav::u32 out_size;
  std::memcpy(&out_size, data, 4);
  out_size %= 1 << 20;
  const std::size_t record_size = std::min<std::size_t>(data[4] | data[5] << 8, size - 6);
  const mkav::u8* record = data + 6;
  const std::vector<mkav::u8> content(record + record_size, data + size);
  std::vector<mkav::u8> out;
  (void)mkav::RebuildStream(content, record, record_size, out_size, &out, nullptr);
  (void)mkav::ReplaysZlibSettings(record, record_size);
  return 0;
}
