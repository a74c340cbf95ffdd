// The stream writer: takes one stream's decoded bytes in order, cuts them into
// the stream's member files by their sizes, gives each file's duplicates the
// same bytes, and drives an entry writer: Open when a file's first byte is
// known, Write for its bytes, Close after its last byte, and Commit only once
// the driver reports through Verified() that the block holding those bytes
// passed its checksum.
//
// Undoing the stream's filter belongs here too: a streaming filter runs over
// the whole stream in batches of at least 1 MiB; under the .NET and x64
// unwind filters each file is collected whole and restored; under a
// whole-file filter (worksheets, JPEG) each file arrives as its stored form
// of the length the stream table gives, and a filtered one is restored on a
// thread of its own while later files are collected, the files coming out in
// order; the restores under way are held to a thread count and, by their
// estimated memory, to a budget. A stream whose filter this build does not
// undo fails cleanly, naming the filter.
//
// A block that fails is given up (Lose) and the stream goes on past it: the
// members holding any of its bytes are never committed, and each later member
// comes out as usual, except under a streaming filter, whose state runs on
// from byte to byte across the gap, so that every member not yet committed
// is given up with the rest of the stream.
#pragma once

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "core/codec/codec.h"
#include "core/container/archive_records.h"
#include "core/container/entry_io.h"
#include "core/container/restore_tasks.h"
#include "core/filters/filter_stream.h"
#include "core/filters/whole_filter.h"

namespace mkav {

class StreamWriter final : public ByteSink {
 public:
  // `writer`, `entries`, `report` and `duplicates` (per entry, the entries
  // that copy it) must outlive the writer. `progress` may be null; it grows
  // by each duplicate's size when the duplicate is closed. `threads` bounds
  // the whole-file unfiltering tasks running at once (under 1 counts as 1),
  // and `memory` the memory they are estimated to hold together; one task
  // runs whatever it needs. Once `cancel` (may be null) is set, no further
  // file is opened: the write fails with "cancelled".
  StreamWriter(EntryWriter& writer, const std::vector<Entry>& entries,
               const StreamReport& report, const std::vector<std::vector<u32>>& duplicates,
               std::atomic<u64>* progress, int threads, u64 memory = kAllOnes,
               const std::atomic<bool>* cancel = nullptr);
  // Aborts every file opened and not committed.
  ~StreamWriter() override;
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // The next n decoded bytes of the stream. False (with `error` set) when the
  // bytes run past the stream's files, the stream's filter is not undone by
  // this build, a stored form is damaged, the entry writer fails or the job
  // is cancelled; every later call is refused.
  bool Write(const u8* data, u64 n) override;
  // The bytes written so far passed their checksum: releases what the stream
  // filter can, then commits every file closed since the last call, with its
  // duplicates.
  bool Verified();
  // The next n bytes, which passed their checksum before they came, as did
  // every byte written before them: Write, then Verified, except that each
  // file is committed as soon as it is closed. A block of many small files
  // then never holds them all open in the entry writer at once.
  bool WriteVerified(const u8* data, u64 n);
  // The stream's bytes are complete: fails with "the blocks end before the
  // stream's files do" when a member is short, else runs Verified().
  bool End();
  // Aborts every file opened and not committed (duplicates included).
  void Abort();
  // The block holding the next `n` bytes failed: those bytes, and the bytes
  // written since the last Verified() (a block streamed in that failed on
  // its way), never come. Every member holding any of them (under a
  // streaming filter, every member not yet committed) is aborted where it
  // was opened and never written again, with its duplicates, and is added
  // to `lost`. The next Write() takes the bytes after them. False (with
  // `error` set) only when the entry writer fails on the files before them.
  bool Lose(u64 n);

  // The message of the first failure; empty while all went well.
  std::string error;
  // Entries given up by Lose(), members and their duplicates; the caller
  // empties it as it takes them.
  std::vector<u32> lost;

 private:
  bool Emit(const u8* data, u64 n);
  bool Unfilter(bool final);
  bool Take(const u8* data, u64 n);
  bool PerFile(const u8* data, u64 n);
  bool Whole(const u8* data, u64 n);
  bool EmitOldest();
  bool EmitDecoded();
  bool Fail(std::string message);
  bool OpenFile(u32 id);
  bool CloseFile(u32 id);
  bool CommitFile(u32 id);
  // Commits every file in `closed_`, with its duplicates, oldest first.
  bool CommitClosed();
  bool FilterMissing();
  void LoseRange(u64 first, u64 end);
  void LoseMember(u64 position);
  void Drop(u32 id);
  bool IsLost(u64 position) const { return position < lost_.size() && lost_[position] != 0; }

  EntryWriter& writer_;
  const std::vector<Entry>& entries_;
  const std::vector<u32>& members_;
  const std::vector<std::vector<u32>>& duplicates_;
  const u8 filter_;
  const std::vector<u64>& filtered_sizes_;  // whole-file filters: stored form lengths
  const WholeFileFilter* const whole_;      // null unless a whole-file filter
  std::atomic<u64>* const progress_;
  const std::atomic<bool>* const cancel_;
  FilterStream stream_filter_;       // streaming filters: decode direction
  std::vector<u8> stream_pending_;   // stream bytes not yet through it
  // Filters 3 and 14: the file being collected; for 14 its x64 filter and how
  // much of it went through that filter.
  std::vector<u8> file_buffer_;
  FilterStream file_filter_;
  u64 file_filtered_ = 0;
  u64 file_index_ = 0;   // position in members_ of the file being collected
  u64 file_offset_ = 0;  // bytes of it (of its stored form) taken
  bool raw_file_ = false;  // whole-file filters: the file is stored unchanged
  // Whole-file unfiltering tasks started and not yet emitted, oldest first,
  // with their entries' names.
  struct Decoded {
    bool ok = false;
    std::vector<u8> bytes;
  };
  RestoreTasks<Decoded> pending_;
  std::deque<std::string> pending_names_;
  u64 emit_index_ = 0;   // position in members_ of the file being written
  u64 emit_offset_ = 0;  // bytes of that file already written
  std::vector<u64> closed_;  // positions in members_ of files closed, not yet committed
  bool verified_ = false;    // every byte taken so far passed its check (WriteVerified)
  std::deque<u32> open_;     // opened, not yet committed, in opening order
  // Stream bytes taken so far, written or lost, and how many of them have
  // passed their check or were given up.
  u64 taken_ = 0;
  u64 settled_ = 0;
  // Made at the first loss: where each member's bytes begin in the stream
  // (one more for its end), and per member whether it was given up.
  std::vector<u64> starts_;
  std::vector<u8> lost_;
  bool rest_lost_ = false;  // a streaming filter lost its state: the rest is dropped
};

}  // namespace mkav
