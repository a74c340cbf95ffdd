#include "core/compress/stream_input.h"

#include <algorithm>

#include "core/common/byte_buffer.h"
#include "core/filters/filter_ids.h"

namespace mkav {

namespace {

constexpr u64 kSkipPiece = 1048576;

}  // namespace

StreamInput::StreamInput(EntryReader& reader, const std::vector<Entry>& entries,
                         const StreamReport& report, bool use_read_at)
    : joined_(reader, entries, report.members, use_read_at) {
  if (report.filter != kFilterNone) {
    refusal_ =
        std::string("the ") + FilterName(report.filter) + " filter is not supported by this build";
  }
}

u64 StreamInput::Read(u8* buffer, u64 n) {
  if (!refusal_.empty()) return 0;
  return joined_.Read(buffer, n);
}

bool StreamInput::Skip(u64 n) {
  ByteBuffer scratch(std::min(n, kSkipPiece));
  while (n > 0) {
    const u64 got = Read(scratch.data(), std::min<u64>(n, scratch.size()));
    if (got == 0) return false;
    n -= got;
  }
  return true;
}

}  // namespace mkav
