// A stream presented as the one run of bytes its blocks are cut from: the
// member files one after another, each as the stream's filter turns it. The
// block jobs and the background codings read a block's bytes through it,
// forwards only, skipping to the block's start.
#pragma once

#include <string>
#include <vector>

#include "core/codec/byte_buffer.h"
#include "core/codec/codec.h"
#include "core/container/archive_records.h"
#include "core/container/byte_adapters.h"
#include "core/container/entry_io.h"
#include "core/filters/filter_stream.h"

namespace mkav {

// Belongs to one thread. `reader`, `entries` and `report` must outlive it.
// Streams without a filter and with a streaming filter (ids 1, 2, 4 to 11)
// can be presented; for the filters this build does not apply the input is
// refused (see Refusal) rather than delivering unfiltered bytes under a
// filter id, which would make an archive that extracts wrongly.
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
  u32 FailedMember() const { return joined_.failed; }
  // Empty when the stream can be presented; otherwise the message that says
  // why not ("the .NET filter is not supported by this build").
  const std::string& Refusal() const { return refusal_; }

 private:
  u64 ReadFiltered(u8* buffer, u64 n);

  Joined joined_;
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

}  // namespace mkav
