#include "core/container/stream_writer.h"

#include <algorithm>
#include <utility>

#include "core/common/saturating.h"
#include "core/filters/filter_dotnet.h"
#include "core/filters/filter_unwind.h"

namespace mkav {

namespace {

// Stream filters run on batches of at least this many bytes, not on each
// small write of a streamed block.
constexpr u64 kFilterBatch = 1048576;

inline constexpr char kMoreBytes[] = "a block holds more bytes than the stream's files";

// The bytes after the `take` of them at `data`; null stays null, for bytes
// that were lost.
const u8* After(const u8* data, u64 take) { return data == nullptr ? nullptr : data + take; }

// The filters this build undoes.
bool Undoes(u8 filter) {
  return filter == kFilterNone || IsStreamingFilter(filter) || filter == kFilterDotnet ||
         filter == kFilterX64Unwind || WholeFilter(filter) != nullptr;
}

}  // namespace

StreamWriter::StreamWriter(EntryWriter& writer, const std::vector<Entry>& entries,
                           const StreamReport& report,
                           const std::vector<std::vector<u32>>& duplicates,
                           std::atomic<u64>* progress, int threads, u64 memory,
                           const std::atomic<bool>* cancel)
    : writer_(writer),
      entries_(entries),
      members_(report.members),
      duplicates_(duplicates),
      filter_(report.filter),
      filtered_sizes_(report.filtered_sizes),
      whole_(WholeFilter(report.filter)),
      progress_(progress),
      cancel_(cancel),
      stream_filter_{report.filter, false},
      pending_(static_cast<std::size_t>(std::max(threads, 1)), memory) {}

// A task owns its bytes: the pending ones are waited for when `pending_` goes.
StreamWriter::~StreamWriter() { Abort(); }

bool StreamWriter::Write(const u8* data, u64 n) {
  if (!error.empty()) return false;
  taken_ = SaturatingAdd(taken_, n);
  if (IsStreamingFilter(filter_)) {
    if (rest_lost_) return true;
    stream_pending_.insert(stream_pending_.end(), data, data + n);
    return stream_pending_.size() < kFilterBatch || Unfilter(false);
  }
  return Take(data, n);
}

// The next n stream bytes under every filter but the streaming ones; `data`
// is null for lost bytes, which only lost members hold.
bool StreamWriter::Take(const u8* data, u64 n) {
  if (filter_ == kFilterX64Unwind || filter_ == kFilterDotnet) return PerFile(data, n);
  if (whole_ != nullptr) return Whole(data, n);
  if (filter_ != kFilterNone) return FilterMissing();
  return Emit(data, n);
}

// Filters 3 and 14: each file is collected whole and restored once complete,
// with DotnetDecode (3), or through a fresh x64 filter as its bytes arrive and
// then UnwindDecode (14); a file over the filter's size limit was stored
// unfiltered and passes straight through.
bool StreamWriter::PerFile(const u8* data, u64 n) {
  const bool unwind = filter_ == kFilterX64Unwind;
  while (n > 0) {
    if (file_index_ >= members_.size()) return Fail(kMoreBytes);
    const u64 size = entries_[members_[file_index_]].size;
    const u64 take = std::min(n, size - file_offset_);
    const bool whole = size <= (unwind ? kUnwindFileLimit : kDotnetFileLimit);
    const bool lost = IsLost(file_index_);
    if (lost) {
      // Nothing of it is kept; it is passed over once its bytes are all in.
    } else if (!whole) {
      if (!Emit(data, take)) return false;
    } else {
      if (file_offset_ == 0) {
        file_buffer_.clear();
        file_buffer_.reserve(size);
        file_filter_ = FilterStream{kFilterX64, false};
        file_filtered_ = 0;
      }
      file_buffer_.insert(file_buffer_.end(), data, data + take);
      if (unwind) {
        file_filtered_ += file_filter_.Process(file_buffer_.data() + file_filtered_,
                                               file_buffer_.size() - file_filtered_,
                                               file_offset_ + take == size);
      }
    }
    data = After(data, take);
    n -= take;
    file_offset_ += take;
    if (file_offset_ == size) {
      if (lost) {
        if (!Emit(nullptr, size - emit_offset_)) return false;
      } else if (whole) {
        if (unwind) {
          UnwindDecode(file_buffer_.data(), size);
        } else {
          DotnetDecode(file_buffer_.data(), size);
        }
        if (!Emit(file_buffer_.data(), size)) return false;
        file_buffer_.clear();
      }
      ++file_index_;
      file_offset_ = 0;
    }
  }
  return true;
}

// Whole-file filters: each member arrives as its stored form, a mode byte
// and data, of the length the stream table gives. A file stored unchanged
// (mode 0) passes through once the files before it are out; any other form
// is collected and restored on a task of its own, once the tasks before it
// leave room for its estimated memory (the oldest are emitted until they do).
bool StreamWriter::Whole(const u8* data, u64 n) {
  if (filtered_sizes_.size() != members_.size()) return Fail("bad filtered length");
  while (n > 0) {
    if (file_index_ >= members_.size()) return Fail(kMoreBytes);
    const u32 id = members_[file_index_];
    const u64 stored = filtered_sizes_[file_index_];
    if (stored == 0) return Fail("bad filtered length");
    const u64 take = std::min(n, stored - file_offset_);
    const bool lost = IsLost(file_index_);
    if (!lost && file_offset_ == 0) {
      raw_file_ = data[0] == 0;
      if (raw_file_ && stored - 1 != entries_[id].size) return Fail("bad filtered length");
    }
    if (lost) {
      // Nothing of it is kept; it is passed over once the files before it
      // are out and its stored form is all in.
    } else if (!raw_file_) {
      file_buffer_.insert(file_buffer_.end(), data, data + take);
    } else if (file_offset_ == 0) {
      if (!EmitDecoded() || !Emit(data + 1, take - 1)) return false;
    } else if (!Emit(data, take)) {
      return false;
    }
    data = After(data, take);
    n -= take;
    file_offset_ += take;
    if (file_offset_ < stored) continue;
    if (lost) {
      if (!EmitDecoded() || !Emit(nullptr, entries_[id].size - emit_offset_)) return false;
    } else if (!raw_file_) {
      const WholeFileFilter* whole = whole_;
      const u64 size = entries_[id].size;
      const u64 estimate = whole->restore_memory(file_buffer_.data(), file_buffer_.size(), size);
      while (!pending_.Fits(estimate)) {
        if (!EmitOldest()) return false;
      }
      pending_.Start(estimate, [whole, size, form = std::move(file_buffer_)] {
        Decoded d;
        d.ok = whole->unfilter_file(form.data(), form.size(), size, &d.bytes) &&
               d.bytes.size() == size;
        return d;
      });
      file_buffer_.clear();
      pending_names_.push_back(entries_[id].name);
    }
    ++file_index_;
    file_offset_ = 0;
  }
  return true;
}

// Waits for the oldest task and emits the file it restored.
bool StreamWriter::EmitOldest() {
  const Decoded d = pending_.TakeOldest();
  const std::string name = std::move(pending_names_.front());
  pending_names_.pop_front();
  // A file whose stored form came from a block that failed later on.
  if (IsLost(emit_index_)) {
    return Emit(nullptr, entries_[members_[emit_index_]].size - emit_offset_);
  }
  if (!d.ok) return Fail(name + " does not come back from its filter");
  return Emit(d.bytes.data(), d.bytes.size());
}

// Emits the files of every pending task, in order.
bool StreamWriter::EmitDecoded() {
  while (!pending_.Empty()) {
    if (!EmitOldest()) return false;
  }
  return true;
}

bool StreamWriter::Fail(std::string message) {
  error = std::move(message);
  return false;
}

// Emits what the stream filter releases of the pending bytes (all of them
// when `final`) and keeps the held-back tail.
bool StreamWriter::Unfilter(bool final) {
  const u64 k = stream_filter_.Process(stream_pending_.data(), stream_pending_.size(), final);
  const bool ok = Emit(stream_pending_.data(), k);
  stream_pending_.erase(stream_pending_.begin(),
                        stream_pending_.begin() + static_cast<std::ptrdiff_t>(k));
  return ok;
}

bool StreamWriter::Verified() {
  if (IsStreamingFilter(filter_) && !rest_lost_ && !stream_pending_.empty() &&
      !Unfilter(false)) {
    return false;
  }
  if (!CommitClosed()) return false;
  settled_ = taken_;
  return true;
}

bool StreamWriter::WriteVerified(const u8* data, u64 n) {
  verified_ = true;
  const bool ok = Write(data, n) && Verified();
  verified_ = false;
  return ok;
}

bool StreamWriter::CommitClosed() {
  for (u64 position : closed_) {
    const u32 id = members_[position];
    if (!CommitFile(id)) return false;
    for (u32 d : duplicates_[id]) {
      if (!CommitFile(d)) return false;
    }
  }
  closed_.clear();
  return true;
}

bool StreamWriter::End() {
  if (IsStreamingFilter(filter_) && !rest_lost_ && !Unfilter(true)) return false;
  if (!EmitDecoded()) return false;
  // A stream without members has nothing to unfilter.
  if (!Undoes(filter_) && !members_.empty()) return FilterMissing();
  if (emit_index_ != members_.size()) {
    error = "the blocks end before the stream's files do";
    return false;
  }
  return Verified();
}

void StreamWriter::Abort() {
  for (u32 id : open_) writer_.Abort(id);
  open_.clear();
  closed_.clear();
}

bool StreamWriter::Lose(u64 n) {
  if (!error.empty()) return false;
  const u64 from = settled_;
  taken_ = SaturatingAdd(taken_, n);
  settled_ = taken_;
  if (from == taken_) return true;
  if (IsStreamingFilter(filter_)) {
    if (rest_lost_) return true;
    // What the filter holds back may depend on the lost bytes, and nothing
    // after them decodes without the state they would have left.
    rest_lost_ = true;
    const u64 first = closed_.empty() ? emit_index_ : closed_.front();
    LoseRange(first, members_.size());
    std::vector<u8>().swap(stream_pending_);
    emit_index_ = members_.size();
    emit_offset_ = 0;
    return true;
  }
  if (starts_.empty()) {
    // Under a whole-file filter the stream holds each member's stored form.
    const bool stored_forms = whole_ != nullptr && filtered_sizes_.size() == members_.size();
    starts_.reserve(members_.size() + 1);
    starts_.push_back(0);
    for (std::size_t i = 0; i < members_.size(); ++i) {
      starts_.push_back(SaturatingAdd(
          starts_.back(), stored_forms ? filtered_sizes_[i] : entries_[members_[i]].size));
    }
  }
  // The members whose bytes meet [from, taken_).
  const u64 first =
      static_cast<u64>(std::upper_bound(starts_.begin(), starts_.end(), from) - starts_.begin()) - 1;
  const u64 end =
      static_cast<u64>(std::lower_bound(starts_.begin(), starts_.end(), taken_) - starts_.begin());
  LoseRange(first, std::min<u64>(end, members_.size()));
  return Take(nullptr, n);
}

// Gives up the members at positions [first, end).
void StreamWriter::LoseRange(u64 first, u64 end) {
  if (lost_.empty()) lost_.assign(members_.size(), 0);
  for (u64 position = first; position < end; ++position) LoseMember(position);
}

void StreamWriter::LoseMember(u64 position) {
  if (lost_[position] != 0) return;
  lost_[position] = 1;
  const auto at = std::find(closed_.begin(), closed_.end(), position);
  if (at != closed_.end()) closed_.erase(at);
  if (position == file_index_) std::vector<u8>().swap(file_buffer_);
  const u32 id = members_[position];
  Drop(id);
  for (u32 d : duplicates_[id]) Drop(d);
}

// Aborts `id` if it is open and lists it as lost.
void StreamWriter::Drop(u32 id) {
  const auto at = std::find(open_.begin(), open_.end(), id);
  if (at != open_.end()) {
    writer_.Abort(id);
    open_.erase(at);
  }
  lost.push_back(id);
}

bool StreamWriter::Emit(const u8* data, u64 n) {
  while (n > 0) {
    if (emit_index_ >= members_.size()) return Fail(kMoreBytes);
    const u32 id = members_[emit_index_];
    // A lost file's bytes, whatever arrives of them, are passed over.
    const bool lost = IsLost(emit_index_);
    if (!lost && emit_offset_ == 0) {
      // A block may hold thousands of small files: a cancel stops between
      // them, not only between blocks.
      if (cancel_ != nullptr && cancel_->load()) return Fail("cancelled");
      if (!OpenFile(id)) return false;
      for (u32 d : duplicates_[id]) {
        if (!OpenFile(d)) return false;
      }
    }
    const u64 take = std::min(n, entries_[id].size - emit_offset_);
    if (!lost) {
      if (!writer_.Write(id, data, take, &error)) return false;
      for (u32 d : duplicates_[id]) {
        if (!writer_.Write(d, data, take, &error)) return false;
      }
    }
    data = After(data, take);
    n -= take;
    emit_offset_ += take;
    if (emit_offset_ == entries_[id].size) {
      if (!lost) {
        if (!CloseFile(id)) return false;
        for (u32 d : duplicates_[id]) {
          if (!CloseFile(d)) return false;
          if (progress_ != nullptr) progress_->fetch_add(entries_[d].size);
        }
        closed_.push_back(emit_index_);
        if (verified_ && !CommitClosed()) return false;
      }
      ++emit_index_;
      emit_offset_ = 0;
    }
  }
  return true;
}

bool StreamWriter::OpenFile(u32 id) {
  if (!writer_.Open(id, entries_[id], &error)) return false;
  open_.push_back(id);
  return true;
}

bool StreamWriter::CloseFile(u32 id) { return writer_.Close(id, &error); }

bool StreamWriter::CommitFile(u32 id) {
  if (!writer_.Commit(id, &error)) return false;
  // Files are committed in the order they were opened, so this is the front.
  const auto at = std::find(open_.begin(), open_.end(), id);
  if (at != open_.end()) open_.erase(at);
  return true;
}

bool StreamWriter::FilterMissing() {
  error = std::string("the ") + FilterName(filter_) + " filter is not supported by this build";
  return false;
}

}  // namespace mkav
