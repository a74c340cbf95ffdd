// A stream presented as the one run of bytes its blocks are cut from: the
// member files one after another, each as the stream's filter turns it. The
// block jobs and the background codings read a block's bytes through it,
// forwards only, skipping to the block's start.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/byte_buffer.h"
#include "core/codec/codec.h"
#include "core/container/archive_records.h"
#include "core/container/byte_adapters.h"
#include "core/container/entry_io.h"
#include "core/filters/filter_stream.h"

namespace mkav {

// The files of a stream under a per-file filter of executables, each read
// whole and filtered on its own: for the .NET filter (3) the checked .NET
// filter, whose refusal counts as a failure of the file; for the x64 unwind
// filter (14) the unwind step, then a fresh x64 streaming filter over the
// file as its bytes are delivered. Files too large to hold are delivered
// unfiltered in 1 MiB pieces, as extraction expects them.
class Assemblies {
 public:
  Assemblies(EntryReader& reader, const std::vector<Entry>& entries,
             const std::vector<u32>& members, u8 filter, bool use_read_at);

  // Up to n bytes; fewer at the end of the stream or after a failed read.
  u64 Read(u8* buffer, u64 n);

  u32 failed = kNoMember;  // the entry whose read failed

 private:
  bool Load();

  EntryReader& reader_;
  const std::vector<Entry>& entries_;
  const std::vector<u32>& members_;
  const u8 filter_;
  const bool use_read_at_;
  std::size_t member_ = 0;  // the file being read
  u64 member_offset_ = 0;   // bytes of it already loaded
  ByteBuffer work_;
  u64 consumed_ = 0;  // bytes of work_ delivered
  u64 valid_ = 0;     // bytes of work_ ready to deliver
  std::optional<FilterStream> x64_;  // the file's x64 filter, when filtered
};

// The files of a stream under a whole-file filter (worksheets 12, JPEG 13),
// each as its stored form: a mode byte, then the filtered form (mode 1) or
// the file unchanged (mode 0). Forms planning kept are delivered from memory;
// other filtered files are encoded again and must come out at their planned
// length; unchanged files stream through in 1 MiB pieces. A file that cannot
// be read or no longer matches its plan fails.
class Sheets {
 public:
  // `report` must carry one filtered size per member; `filtered` and
  // `filtered_data` may be shorter (mode 0, nothing kept).
  Sheets(EntryReader& reader, const std::vector<Entry>& entries, const StreamReport& report,
         bool use_read_at);

  // Up to n bytes; fewer at the end of the stream or after a failure.
  u64 Read(u8* buffer, u64 n);

  u32 failed = kNoMember;  // the entry that failed

 private:
  bool Load();
  bool Fail(u32 index);

  EntryReader& reader_;
  const std::vector<Entry>& entries_;
  const StreamReport& report_;
  const bool use_read_at_;
  std::size_t member_ = 0;  // the file being read
  bool streaming_ = false;  // the file is passed through unchanged
  u64 member_offset_ = 0;   // bytes of a streamed file already loaded
  std::vector<u8> work_;
  // The bytes being delivered: work_, or a form planning kept.
  std::shared_ptr<const std::vector<u8>> kept_;
  const u8* piece_ = nullptr;
  u64 piece_size_ = 0;
  u64 consumed_ = 0;
};

// Belongs to one thread. `reader`, `entries` and `report` must outlive it.
// Streams without a filter, with a streaming filter (ids 1, 2, 4 to 11), with
// the .NET filter (3), the x64 unwind filter (14) or a whole-file filter (12,
// 13) can be presented; any other filter id, or a whole-file stream without
// one filtered size per member, is refused (see Refusal) rather than
// delivering bytes its extraction would misread.
class StreamInput final : public ByteSource {
 public:
  // With `use_read_at` every read goes through the reader's thread-safe
  // ReadAt (background codings); otherwise through its sequential Read.
  StreamInput(EntryReader& reader, const std::vector<Entry>& entries, const StreamReport& report,
              bool use_read_at);

  // Up to n bytes of the run; 0 at the end of the stream, after a failed read
  // (see FailedMember) and always for a refused input.
  u64 Read(u8* buffer, u64 n) override;
  // Reads and discards n bytes of the run; true when all n passed (at once for
  // n = 0).
  bool Skip(u64 n);
  // The entry index of the member whose read failed, kNoMember when none: the
  // callers name it ("cannot read " + name), or report a run that ended early
  // without one as a file that changed while being read.
  u32 FailedMember() const {
    return assemblies_ ? assemblies_->failed : sheets_ ? sheets_->failed : joined_.failed;
  }
  // Empty when the stream can be presented; otherwise the message that says
  // why not ("the .NET filter is not supported by this build").
  const std::string& Refusal() const { return refusal_; }

 private:
  u64 ReadFiltered(u8* buffer, u64 n);

  Joined joined_;
  std::unique_ptr<Assemblies> assemblies_;
  std::unique_ptr<Sheets> sheets_;
  std::string refusal_;
  // The streaming filter: it runs over `buffer_` as the consumer drains it,
  // and the tail it holds back moves to the front before the next refill.
  FilterStream filter_;
  ByteBuffer buffer_;
  u64 consumed_ = 0;  // bytes of buffer_ already delivered
  u64 ready_ = 0;     // bytes the filter has made final
  u64 filled_ = 0;    // bytes present
  bool at_end_ = false;
};

// Empty when a stream can be presented and described in the archive's tables;
// otherwise why not: a filter id this build does not apply, or a whole-file
// stream without one filtered size per member.
std::string StreamRefusal(const StreamReport& report);

// The check made before a stream gets the .NET filter: every listed file up
// to kDotnetFileLimit, read whole through ReadAt on up to `threads` workers,
// must survive DotnetEncodeChecked. 1 when all do; otherwise the first file
// in list order that failed decides: 0 when it did not survive the filter,
// -1 when it could not be read (its entry index in `failed`).
int AssembliesRoundTrip(EntryReader& reader, const std::vector<Entry>& entries,
                        const std::vector<u32>& files, u32* failed, int threads);

}  // namespace mkav
