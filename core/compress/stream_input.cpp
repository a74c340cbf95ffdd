#include "core/compress/stream_input.h"

#include <algorithm>
#include <cstring>

namespace mkav {

namespace {

constexpr u64 kSkipPiece = 1048576;
// A streaming filter's buffer: 1 MiB of fresh bytes beside the longest tail a
// filter holds back.
constexpr u64 kFilterBuffer = 1048576 + 65536;

}  // namespace

StreamInput::StreamInput(EntryReader& reader, const std::vector<Entry>& entries,
                         const StreamReport& report, bool use_read_at)
    : joined_(reader, entries, report.members, use_read_at), filter_{report.filter, true} {
  if (IsStreamingFilter(report.filter)) {
    buffer_.resize(kFilterBuffer);
  } else if (report.filter != kFilterNone) {
    refusal_ =
        std::string("the ") + FilterName(report.filter) + " filter is not supported by this build";
  }
}

u64 StreamInput::Read(u8* buffer, u64 n) {
  if (!refusal_.empty()) return 0;
  if (!buffer_.empty()) return ReadFiltered(buffer, n);
  return joined_.Read(buffer, n);
}

// The filter runs only when the buffer is drained, so the run does not
// depend on how the caller cuts its reads.
u64 StreamInput::ReadFiltered(u8* buffer, u64 n) {
  while (consumed_ == ready_) {
    if (at_end_) return 0;
    std::memmove(buffer_.data(), buffer_.data() + ready_, filled_ - ready_);
    filled_ -= ready_;
    consumed_ = ready_ = 0;
    const u64 got = joined_.Read(buffer_.data() + filled_, buffer_.size() - filled_);
    at_end_ = got == 0;
    filled_ += got;
    ready_ = filter_.Process(buffer_.data(), filled_, at_end_);
  }
  const u64 take = std::min(n, ready_ - consumed_);
  std::memcpy(buffer, buffer_.data() + consumed_, take);
  consumed_ += take;
  return take;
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
