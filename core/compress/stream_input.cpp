#include "core/compress/stream_input.h"

#include <algorithm>
#include <cstring>

#include "core/common/parallel_for.h"
#include "core/filters/filter_dotnet.h"
#include "core/filters/filter_unwind.h"

namespace mkav {

namespace {

constexpr u64 kSkipPiece = 1048576;
constexpr u64 kPiece = 1048576;
// A streaming filter's buffer: 1 MiB of fresh bytes beside the longest tail a
// filter holds back.
constexpr u64 kFilterBuffer = 1048576 + 65536;

}  // namespace

StreamInput::StreamInput(EntryReader& reader, const std::vector<Entry>& entries,
                         const StreamReport& report, bool use_read_at)
    : joined_(reader, entries, report.members, use_read_at), filter_{report.filter, true} {
  if (IsStreamingFilter(report.filter)) {
    buffer_.resize(kFilterBuffer);
  } else if (report.filter == kFilterX64Unwind || report.filter == kFilterDotnet) {
    assemblies_ =
        std::make_unique<Assemblies>(reader, entries, report.members, report.filter, use_read_at);
  } else if (report.filter != kFilterNone) {
    refusal_ =
        std::string("the ") + FilterName(report.filter) + " filter is not supported by this build";
  }
}

u64 StreamInput::Read(u8* buffer, u64 n) {
  if (!refusal_.empty()) return 0;
  if (assemblies_) return assemblies_->Read(buffer, n);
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

Assemblies::Assemblies(EntryReader& reader, const std::vector<Entry>& entries,
                       const std::vector<u32>& members, u8 filter, bool use_read_at)
    : reader_(reader),
      entries_(entries),
      members_(members),
      filter_(filter),
      use_read_at_(use_read_at) {}

u64 Assemblies::Read(u8* buffer, u64 n) {
  u64 delivered = 0;
  while (delivered < n) {
    if (consumed_ == work_.size()) {
      if (!Load()) break;
      continue;
    }
    if (x64_ && consumed_ == valid_) {
      // The x64 filter runs over the file 1 MiB at a time as it is drained.
      const u64 m = std::min<u64>(work_.size() - valid_, kPiece);
      valid_ += x64_->Process(work_.data() + valid_, m, valid_ + m == work_.size());
    }
    const u64 take = std::min(n - delivered, valid_ - consumed_);
    std::memcpy(buffer + delivered, work_.data() + consumed_, take);
    consumed_ += take;
    delivered += take;
  }
  return delivered;
}

// Loads the next piece into the work buffer: a whole file, filtered, or the
// next 1 MiB of a file too large to filter. False at the end of the stream
// or after a failed read.
bool Assemblies::Load() {
  if (member_ >= members_.size() || failed != kNoMember) return false;
  const u32 index = members_[member_];
  const u64 size = entries_[index].size;
  const bool big = size > (filter_ == kFilterDotnet ? kDotnetFileLimit : kUnwindFileLimit);
  const u64 piece = big ? std::min(size - member_offset_, kPiece) : size;
  work_.resize(piece);
  const u64 at = big ? member_offset_ : 0;
  bool ok = use_read_at_ ? reader_.ReadAt(index, at, work_.data(), piece)
                         : reader_.Read(index, at, work_.data(), piece);
  if (ok && !big && filter_ == kFilterDotnet) ok = DotnetEncodeChecked(work_.data(), size);
  if (!ok) {
    failed = index;
    work_.clear();
    consumed_ = valid_ = 0;
    return false;
  }
  if (big || filter_ == kFilterDotnet) {
    x64_.reset();
    valid_ = piece;
  } else {
    UnwindStepFile(work_.data(), size);
    x64_ = FilterStream{kFilterX64, true};
    valid_ = 0;
  }
  consumed_ = 0;
  member_offset_ += piece;
  if (member_offset_ == size) {
    ++member_;
    member_offset_ = 0;
  }
  return true;
}

int AssembliesRoundTrip(EntryReader& reader, const std::vector<Entry>& entries,
                        const std::vector<u32>& files, u32* failed, int threads) {
  enum : u8 { kPassed, kRefused, kUnread };
  std::vector<u8> status(files.size(), kPassed);
  ParallelFor(files.size(), threads, [&](u64 k) {
    const u32 index = files[k];
    const u64 size = entries[index].size;
    if (size > kDotnetFileLimit) return true;
    ByteBuffer file(size);
    if (!reader.ReadAt(index, 0, file.data(), size)) {
      status[k] = kUnread;
    } else if (!DotnetEncodeChecked(file.data(), size)) {
      status[k] = kRefused;
    }
    return true;
  });
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (status[k] == kUnread) {
      *failed = files[k];
      return -1;
    }
    if (status[k] == kRefused) return 0;
  }
  return 1;
}

}  // namespace mkav
