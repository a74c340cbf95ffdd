// Looks for rebuildable streams in arbitrary files (cabinets and zstd frames
// anywhere, cabinet streams of compound documents), keeping every stream of
// 16 bytes or more, so that each found folder's or frame's record is run as
// well. The frames' contents are held to 64 MiB together: a fuzzed frame of
// a few kilobytes can ask for a gigabyte.
#include <vector>

#include "core/filters/rebuild_streams.h"

namespace {
constexpr mkav::u64 kMaxContents = mkav::u64{64} << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const mkav::u8* data, std::size_t size) {
  std::vector<mkav::DeflateStream> streams;
  (void)mkav::FindRebuildStreamsWithin(data, size, 16, &streams, nullptr, kMaxContents);
  return 0;
}
