// Looks for rebuildable streams in arbitrary files (cabinets and zstd frames
// anywhere, cabinet streams of compound documents), keeping every stream of
// 16 bytes or more, so that each found folder's or frame's record is run as
// well.
#include <vector>

#include "core/filters/rebuild_streams.h"

extern "C" int LLVMFuzzerTestOneInput(const mkav::u8* data, std::size_t size) {
  std::vector<mkav::DeflateStream> streams;
  (void)mkav::FindRebuildStreams(data, size, 16, &streams, nullptr);
  return 0;
}
