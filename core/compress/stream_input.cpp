/*
 * Turns the members of a stream into the byte run that gets coded, handed out in whatever sizes
 * the caller asks for. StreamInput picks a path from the filter: plain joined bytes, a streaming
 * filter run over a buffer, Assemblies for the unwind and .NET filters, or Sheets for the
 * whole-file filters. In the last two, Read drains the current piece and calls Load for the next,
 * and a failure recorded in `failed` ends the stream for good. AssembliesRoundTrip checks a list
 * of files with the encoder that Assemblies uses for .NET.
 */
#include "core/compress/stream_input.h"

#include <algorithm>
#include <cstring>

#include "core/common/parallel_for.h"
#include "core/compress/whole_files.h"
#include "core/filters/filter_dotnet.h"
#include "core/filters/filter_unwind.h"
#include "core/filters/whole_filter.h"

namespace mkav {

namespace {

constexpr u64 kSkipPiece = 1048576;
constexpr u64 kPiece = 1048576;
// A streaming filter's buffer: 1 MiB of fresh bytes beside the longest tail a
// filter holds back.
constexpr u64 kFilterBuffer = 1048576 + 65536;

}  // namespace

// Returns an empty string for a stream that can be read, otherwise the reason it cannot.
std::string StreamRefusal(const StreamReport& report) {
  const u8 f = report.filter;
  if (f != kFilterNone && !IsStreamingFilter(f) && f != kFilterX64Unwind && f != kFilterDotnet &&
      WholeFilter(f) == nullptr) {
    return std::string("the ") + FilterName(f) + " filter is not supported by this build";
  }
  // Sheets::Load indexes filtered_sizes by member position, so a shorter list would be read past
  // its end.
  if (WholeFilter(f) != nullptr && report.filtered_sizes.size() != report.members.size()) {
    return std::string("the ") + FilterName(f) + " stream has no stored size for each of its files";
  }
  return std::string();
}

StreamInput::StreamInput(EntryReader& reader, const std::vector<Entry>& entries,
                         const StreamReport& report, bool use_read_at)
    : joined_(reader, entries, report.members, use_read_at),
      refusal_(StreamRefusal(report)),
      filter_{report.filter, true} {
  // A refused stream gets no filter helper, and Read then returns 0 at once, which by itself looks
  // like an empty stream.
  if (!refusal_.empty()) return;
  if (IsStreamingFilter(report.filter)) {
    buffer_.resize(kFilterBuffer);
  } else if (report.filter == kFilterX64Unwind || report.filter == kFilterDotnet) {
    assemblies_ =
        std::make_unique<Assemblies>(reader, entries, report.members, report.filter, use_read_at);
  } else if (WholeFilter(report.filter) != nullptr) {
    sheets_ = std::make_unique<Sheets>(reader, entries, report, use_read_at);
  }
}

u64 StreamInput::Read(u8* buffer, u64 n) {
  if (!refusal_.empty()) return 0;
  if (assemblies_) return assemblies_->Read(buffer, n);
  if (sheets_) return sheets_->Read(buffer, n);
  if (!buffer_.empty()) return ReadFiltered(buffer, n);
  return joined_.Read(buffer, n);
}

// The filter runs only when the buffer is drained, so the run does not
// depend on how the caller cuts its reads.
u64 StreamInput::ReadFiltered(u8* buffer, u64 n) {
  while (consumed_ == ready_) {
    if (at_end_) return 0;
    // The filter may hold back a tail it cannot finish yet; those bytes move to the front so that
    // the next run sees them followed by fresh ones.
    std::memmove(buffer_.data(), buffer_.data() + ready_, filled_ - ready_);
    filled_ -= ready_;
    consumed_ = ready_ = 0;
    // The buffer is larger than the longest tail, so this never asks for 0 bytes, whose result of
    // 0 would pass for the end of the stream.
    const u64 got = joined_.Read(buffer_.data() + filled_, buffer_.size() - filled_);
    at_end_ = got == 0;
    filled_ += got;
    // After the last read the filter runs once more with at_end_ set, to release the tail. If it
    // releases nothing, the loop goes round again.
    ready_ = filter_.Process(buffer_.data(), filled_, at_end_);
  }
  const u64 take = std::min(n, ready_ - consumed_);
  std::memcpy(buffer, buffer_.data() + consumed_, take);
  consumed_ += take;
  return take;
}

// Skips by reading and discarding, so n counts filtered bytes and the filter state advances as in
// a normal read. False when the stream ends first.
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
    // Load is retried through `continue` because an empty file succeeds with an empty work buffer,
    // leaving nothing to copy.
    if (consumed_ == work_.size()) {
      if (!Load()) break;
      continue;
    }
    if (x64_ && consumed_ == valid_) {
      // The x64 filter runs over the file 1 MiB at a time as it is drained.
      const u64 m = std::min<u64>(work_.size() - valid_, kPiece);
      // valid_ grows only by what the filter finished, so bytes it holds back start the next
      // window.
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
  // A failed member is not stepped over: later calls stop here, so no bytes follow the gap.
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
    // A filter left from the previous file would otherwise run over this piece in Read.
    x64_.reset();
    valid_ = piece;
  } else {
    // The unwind step needs the whole file and comes before the x64 filter, which starts afresh
    // for each file. With valid_ at 0, nothing is delivered until Read has filtered it.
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

Sheets::Sheets(EntryReader& reader, const std::vector<Entry>& entries, const StreamReport& report,
               bool use_read_at)
    : reader_(reader), entries_(entries), report_(report), use_read_at_(use_read_at) {}

u64 Sheets::Read(u8* buffer, u64 n) {
  u64 delivered = 0;
  while (delivered < n) {
    if (consumed_ == piece_size_) {
      if (!Load()) break;
      continue;
    }
    const u64 take = std::min(n - delivered, piece_size_ - consumed_);
    std::memcpy(buffer + delivered, piece_ + consumed_, take);
    consumed_ += take;
    delivered += take;
  }
  return delivered;
}

// Loads the next piece: a file's whole stored form, or the mode byte or the
// next 1 MiB of a file stored unchanged. False at the end of the stream or
// after a failure.
bool Sheets::Load() {
  if (member_ >= report_.members.size() || failed != kNoMember) return false;
  const u32 index = report_.members[member_];
  const u64 size = entries_[index].size;
  const u64 stored = report_.filtered_sizes[member_];
  // A kept form takes precedence over work_ when piece_ is set below, so the previous member's
  // must be dropped first.
  kept_.reset();
  consumed_ = 0;
  if (streaming_) {
    const u64 piece = std::min(size - member_offset_, kPiece);
    work_.resize(piece);
    const bool ok = use_read_at_ ? reader_.ReadAt(index, member_offset_, work_.data(), piece)
                                 : reader_.Read(index, member_offset_, work_.data(), piece);
    if (!ok) return Fail(index);
    member_offset_ += piece;
  } else if (member_ < report_.filtered_data.size() && report_.filtered_data[member_]) {
    kept_ = report_.filtered_data[member_];
    // The bytes delivered for a member must match its recorded size; a mismatch here or in the
    // branches below fails the stream.
    if (kept_->size() != stored) return Fail(index);
    member_offset_ = size;
  } else if (member_ < report_.filtered.size() && report_.filtered[member_] == 1) {
    if (size > kWholeFileLimit) return Fail(index);
    ByteBuffer file(size);
    const bool ok = use_read_at_ ? reader_.ReadAt(index, 0, file.data(), size)
                                 : reader_.Read(index, 0, file.data(), size);
    if (!ok || !WholeFilter(report_.filter)->encode(file.data(), size, &work_) ||
        work_.size() + 1 != stored) {
      return Fail(index);
    }
    // Mode byte 1 marks an encoded file and 0 an unchanged one, hence the extra byte in the size
    // checks.
    work_.insert(work_.begin(), 1);
    member_offset_ = size;
  } else {
    // A 10-byte file stored unchanged has a stored size of 11: this call yields the mode byte 0,
    // the next call the 10 bytes through the streaming branch.
    if (stored != size + 1) return Fail(index);
    work_.assign(1, 0);
    streaming_ = true;
  }
  // Taken only now, since inserting the mode byte may have moved work_'s storage.
  piece_ = kept_ ? kept_->data() : work_.data();
  piece_size_ = kept_ ? kept_->size() : work_.size();
  // This also holds right after the mode byte of an empty file, which clears streaming_ again and
  // so avoids a read of 0 bytes.
  if (member_offset_ == size) {
    ++member_;
    member_offset_ = 0;
    streaming_ = false;
  }
  return true;
}

bool Sheets::Fail(u32 index) {
  failed = index;
  std::vector<u8>().swap(work_);
  kept_.reset();
  // With both at 0, the next Read calls Load again, which sees `failed` and delivers nothing.
  piece_size_ = consumed_ = 0;
  return false;
}

// Returns 1 when no file is refused, 0 when the encoder refuses one, and -1 with *failed set when
// one cannot be read.
int AssembliesRoundTrip(EntryReader& reader, const std::vector<Entry>& entries,
                        const std::vector<u32>& files, u32* failed, int threads) {
  enum : u8 { kPassed, kRefused, kUnread };
  // Each task writes only its own slot, so the workers need no lock.
  std::vector<u8> status(files.size(), kPassed);
  ParallelFor(files.size(), threads, [&](u64 k) {
    const u32 index = files[k];
    const u64 size = entries[index].size;
    // Assemblies passes files above this limit through unfiltered, so they count as passed.
    if (size > kDotnetFileLimit) return true;
    ByteBuffer file(size);
    if (!reader.ReadAt(index, 0, file.data(), size)) {
      status[k] = kUnread;
    } else if (!DotnetEncodeChecked(file.data(), size)) {
      status[k] = kRefused;
    }
    return true;
  });
  // The first problem in list order decides, whatever order the threads finish in: a refused file
  // ahead of an unreadable one gives 0, the reverse gives -1.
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
