// The entry reader over files on disk: entry i is the file at paths[i], as
// input collection made them. It serves the compression's planning threads
// (`ReadAt`, `OpenFile`: a descriptor of their own per call or handle), the
// block pipeline's one reading thread (`Read`, through one sequential
// descriptor), and, once the compression hands over its planned read order
// (`ReadAhead`), eight background threads that read the next planned files
// ahead of the reading thread: files of at most 4 MiB whole into memory,
// larger ones through the system's file cache (their first 256 MiB). The
// read-ahead stays within 4096 plan items and 256 MiB of the reading thread.
//
// Only regular files are read: a path that has become a pipe, socket or
// device since it was collected fails like a missing file and never blocks.
//
// Given the listing input collection made, the reader also watches for files
// that change while they are read, as tar does: every read of a file ends
// with a look at its size and modification time, and a file that differs
// from its listing is noted (`Changed`). What is read stays what the listing
// promised: never more than the listed size, and zeros for bytes past an end
// that came early, so one archive never holds two lengths of a file.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/container/entry_io.h"
#include "core/files/files.h"
#include "core/files/path_list.h"

namespace mkav {

class DiskReader final : public EntryReader {
 public:
  // One item of the read plan; the whole file, in state kHeld, is in
  // `held_`, so that a plan of millions of small files costs 16 bytes each.
  struct Planned {
    u32 index = 0;  // entry index
    u32 state = kWaiting;
    u64 size = 0;   // the size the caller expects
  };
  static constexpr u32 kWaiting = 0;  // no thread has taken it
  static constexpr u32 kReading = 1;  // a read-ahead thread is reading it
  static constexpr u32 kHeld = 2;     // read whole into `held`
  static constexpr u32 kDone = 3;     // nothing held: consumed, dropped, failed, read through

  // `paths` is held by reference: the caller keeps it alive and unchanged
  // while the reader lives. `listing`, when not empty, holds the entry of
  // every path (the same order), whose size and modification time each read
  // is checked against; it is copied. No file is opened and no thread
  // started here.
  explicit DiskReader(const PathList& paths,
                      std::span<const Entry> listing = {});
  // Stops and joins the read-ahead threads; releases all held data.
  ~DiskReader() override;
  DiskReader(const DiskReader&) = delete;
  DiskReader& operator=(const DiskReader&) = delete;

  // n bytes of entry `index` at `offset`; true only when all arrived. For the
  // one reading thread: calls must not overlap. Serves held read-ahead data
  // when it covers the request (releasing it when the read ends at its end);
  // reading a planned file releases the held data of every planned item
  // before it that was not read yet.
  bool Read(u64 index, u64 offset, u8* buffer, u64 n) override;
  // The same bytes through a descriptor opened for this call alone; any
  // number of threads may call it, alongside `Read` and the read-ahead.
  bool ReadAt(u64 index, u64 offset, u8* buffer, u64 n) override;
  // Replaces any earlier plan with (entry index, expected size) pairs, each
  // index below paths.size(), and wakes the read-ahead threads (starting
  // them on the first call). Results of the old plan still being read are
  // dropped.
  void ReadAhead(std::vector<std::pair<u32, u64>> plan) override;
  // A handle with a descriptor of its own (one thread per handle); null when
  // `index` is not below paths.size() or the file cannot be opened.
  std::unique_ptr<Handle> OpenFile(u64 index) override;

  // The entry indices whose file was seen changed since it was listed: at
  // the end of a read of it, a size or modification time other than the
  // listing's, or an end before the listed size. Sorted, each once; empty
  // without a listing. Any thread may ask.
  std::vector<u64> Changed() const;
  // The warning for each of those, in that order: the entry's name from
  // `entries` (the listing) followed by " changed while it was read".
  std::vector<std::string> ChangedWarnings(std::span<const Entry> entries) const;

  // Why the last read of entry `index` that the system refused failed:
  // "cannot read " + its path (ShownName) + ": " + the system's words
  // (ErrorText); empty when none was refused. A read-ahead that fails is
  // not counted: the read that follows it fails again. Any thread may ask.
  std::string ReadFailure(u64 index) const;

  // The state of every item of the current plan, in plan order; for
  // inspection, since the read-ahead is otherwise invisible.
  std::vector<u32> PlanStates() const;

 private:
  // What input collection saw of a file.
  struct Listed {
    u64 size = 0;
    i64 mtime = 0;  // 0: unknown, not compared
  };
  class ListedHandle;

  void ReadAheadLoop();
  // A read-ahead thread's work on one planned file, outside the lock: a
  // file of at most 4 MiB is read whole into `held` (true when all `size`
  // bytes arrived and the file is as listed); a larger one is read through
  // `scratch` into the system's file cache, its first 256 MiB at most, and
  // nothing is kept (false).
  bool Prefetch(u32 index, u64 size, std::vector<u8>& held, std::unique_ptr<u8[]>& scratch) const;
  // n bytes of entry `index` at `offset` through its open `file`,
  // as its listing has the file (see the class comment).
  bool ReadListed(u64 index, const FileHandle& file, u64 offset, u8* buffer, u64 n);
  // The open `file` has the listed size and time of entry `index`.
  bool AsListed(u64 index, const FileHandle& file) const;
  void NoteChanged(u64 index);
  // Keeps the system's words for the failed open or read of entry `index`
  // when it gave any (errno, cleared before the call); on the thread that
  // failed. False, for `return NoteFailure(index);`.
  bool NoteFailure(u64 index);
  // The next plan position a read-ahead thread may start; called locked.
  bool Claimable() const;
  // Reads through the sequential descriptor, reopening it for another entry.
  bool ReadDirect(u64 index, u64 offset, u8* buffer, u64 n);
  void CloseSequential();

  const PathList& paths_;
  std::vector<Listed> listed_;        // per entry, or empty: nothing is checked
  mutable std::mutex changed_mutex_;  // guards `changed_` and `failures_`; never held with `mutex_`
  std::vector<u8> changed_;           // per entry: 1 once seen changed
  std::map<u64, std::string> failures_;  // entry -> its ReadFailure
  FileHandle file_;       // the sequential file of `Read`
  i64 open_index_ = -1;   // the entry open in `file_`, -1 for none

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable condition_;
  std::vector<Planned> plan_;
  std::unordered_map<u64, std::vector<u8>> held_;  // by plan position, the files kHeld
  std::vector<u64> offsets_;    // offsets_[i]: summed capped sizes of items before i
  std::vector<u32> positions_;  // per entry: its first plan position, or kUnplanned
  u64 cursor_ = 0;              // the plan position the reading thread has reached
  u64 next_ = 0;                // the next position a read-ahead thread looks at
  u64 generation_ = 0;          // incremented by every ReadAhead
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mkav
