/*
 * Serves the files of a path list to several threads, giving the sequential reader bytes from
 * memory where background threads got there first. A plan sets the reading order, a cursor marks
 * how far the sequential reader has come, and the threads claim positions from there on within
 * limits on items and bytes. Held files are handed over under one mutex and condition variable;
 * what is not held is read directly. Changes and failures are noted under a second mutex.
 */
#include "core/files/disk_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "core/files/files.h"
#include "core/files/fsutil.h"

namespace mkav {
namespace fs = std::filesystem;

namespace {

constexpr int kReadAheadThreads = 8;
constexpr u64 kMostItemsAhead = 4096;
constexpr u64 kMostBytesAhead = 0x10000000;  // also the most of one file read through
constexpr u64 kMostHeld = 0x400000;          // larger files are read through, not held
constexpr u64 kThroughChunk = 0x100000;
constexpr u32 kUnplanned = 0xFFFFFFFF;

}  // namespace

// Uses the reader's listing and notes through a plain pointer, so the reader must outlive the
// handle.
class DiskReader::ListedHandle final : public EntryReader::Handle {
 public:
  ListedHandle(DiskReader* reader, u64 index, FileHandle file)
      : reader_(reader), index_(index), file_(std::move(file)) {}
  bool ReadAt(u64 offset, u8* buffer, u64 n) override {
    errno = 0;
    return reader_->ReadListed(index_, file_, offset, buffer, n) || reader_->NoteFailure(index_);
  }

 private:
  DiskReader* reader_;
  u64 index_;
  FileHandle file_;
};

DiskReader::DiskReader(const PathList& paths, std::span<const Entry> listing)
    : paths_(paths) {
  // A listing of another length cannot be matched to the paths by index, so it is ignored: listed_
  // stays empty and no read is checked.
  if (listing.size() != paths.size()) return;
  listed_.reserve(listing.size());
  for (const Entry& e : listing) listed_.push_back({e.size, e.mtime});
  changed_.assign(listed_.size(), 0);
}

DiskReader::~DiskReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  condition_.notify_all();
  // Joined without the lock, which the threads need to see stop_; a read already under way
  // finishes first.
  for (std::thread& t : threads_) t.join();
  CloseSequential();
}

bool DiskReader::ReadAt(u64 index, u64 offset, u8* buffer, u64 n) {
  if (index >= paths_.size()) return false;
  errno = 0;
  const FileHandle file = OpenRegularFile(paths_[index]);
  return (file.valid() && ReadListed(index, file, offset, buffer, n)) || NoteFailure(index);
}

std::unique_ptr<EntryReader::Handle> DiskReader::OpenFile(u64 index) {
  if (index >= paths_.size()) return nullptr;
  errno = 0;
  FileHandle file = OpenRegularFile(paths_[index]);
  if (!file.valid()) {
    NoteFailure(index);
    return nullptr;
  }
  return std::make_unique<ListedHandle>(this, index, std::move(file));
}

bool DiskReader::ReadListed(u64 index, const FileHandle& file, u64 offset, u8* buffer, u64 n) {
  if (listed_.empty()) return ReadAll(file, offset, buffer, n);
  u64 got = 0;
  if (!ReadUpTo(file, offset, buffer, n, &got)) return false;
  if (got < n) {
    // The file ended before its listed size: it reads as listed, with zeros.
    const u64 size = listed_[index].size;
    // With 100 bytes listed and 60 left in the file, a read of 50 at offset 50 gets 10 bytes and
    // 40 zeros; a read of 60 there passes the listed size and fails.
    if (offset > size || n > size - offset) return false;
    std::memset(buffer + got, 0, n - got);
    NoteChanged(index);
    return true;
  }
  // Checked after the bytes arrived, so that a change made during the read is seen too.
  if (!AsListed(index, file)) NoteChanged(index);
  return true;
}

bool DiskReader::AsListed(u64 index, const FileHandle& file) const {
  if (listed_.empty()) return true;
  const Listed& listed = listed_[index];
  u64 size = 0;
  i64 mtime = 0;
  if (!HandleFacts(file, &size, &mtime)) return false;
  return size == listed.size && (listed.mtime == 0 || mtime == listed.mtime);
}

void DiskReader::NoteChanged(u64 index) {
  std::lock_guard<std::mutex> lock(changed_mutex_);
  changed_[index] = 1;
}

bool DiskReader::NoteFailure(u64 index) {
  // With errno still 0 there are no words to keep, and an earlier failure noted for the entry
  // stays.
  if (errno == 0) return false;
  std::string failure = "cannot read " + ShownName(paths_[index]) + ": " + ErrorText(errno);
  std::lock_guard<std::mutex> lock(changed_mutex_);
  failures_[index] = std::move(failure);
  return false;
}

std::string DiskReader::ReadFailure(u64 index) const {
  std::lock_guard<std::mutex> lock(changed_mutex_);
  const auto it = failures_.find(index);
  return it == failures_.end() ? std::string() : it->second;
}

std::vector<u64> DiskReader::Changed() const {
  std::lock_guard<std::mutex> lock(changed_mutex_);
  std::vector<u64> indices;
  for (u64 i = 0; i < changed_.size(); ++i) {
    if (changed_[i]) indices.push_back(i);
  }
  return indices;
}

std::vector<std::string> DiskReader::ChangedWarnings(std::span<const Entry> entries) const {
  std::vector<std::string> lines;
  for (u64 i : Changed()) {
    if (i < entries.size()) lines.push_back(entries[i].name + " changed while it was read");
  }
  return lines;
}

bool DiskReader::Prefetch(u32 index, u64 size, std::vector<u8>& held,
                          std::unique_ptr<u8[]>& scratch) const {
  try {
    const FileHandle file = OpenRegularFile(paths_[index]);
    if (!file.valid()) return false;
    if (size <= kMostHeld) {
      held.resize(size);
      // A file that no longer matches its listing is left to the reading
      // thread, which notes the change.
      return ReadAll(file, 0, held.data(), size) && AsListed(index, file);
    }
    if (!scratch) scratch = std::make_unique_for_overwrite<u8[]>(kThroughChunk);
    // A file of 300 MiB is read through for 256 MiB in chunks of 1 MiB. A failed chunk just ends
    // this, since the reading thread reads the file itself.
    const u64 through = std::min(size, kMostBytesAhead);
    for (u64 at = 0; at < through; at += kThroughChunk) {
      if (!ReadAll(file, at, scratch.get(), std::min(kThroughChunk, through - at))) break;
    }
    return false;
  } catch (const std::bad_alloc&) {
    held.clear();
    return false;
  }
}

void DiskReader::ReadAhead(std::vector<std::pair<u32, u64>> plan) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    plan_.clear();
    held_.clear();
    plan_.reserve(plan.size());
    offsets_.assign(plan.size() + 1, 0);
    for (std::size_t i = 0; i < plan.size(); ++i) {
      plan_.push_back(Planned{plan[i].first, kWaiting, plan[i].second});
      // Sizes of 1, 300 and 2 MiB give offsets of 0, 1, 257 and 259 MiB, the second size being
      // capped at 256.
      offsets_[i + 1] = offsets_[i] + std::min(plan[i].second, kMostBytesAhead);
    }
    positions_.assign(paths_.size(), kUnplanned);
    for (std::size_t p = 0; p < plan_.size() && p < kUnplanned; ++p) {
      const u32 index = plan_[p].index;
      // For an entry planned twice the first position counts; once the cursor has passed it, reads
      // go to the file directly.
      if (index < positions_.size() && positions_[index] == kUnplanned) {
        positions_[index] = static_cast<u32>(p);
      }
    }
    cursor_ = 0;
    next_ = 0;
    // A thread the system refuses only makes the read-ahead smaller.
    try {
      // New threads block on the mutex held here until the plan is complete. A later call tries
      // again for those refused before.
      while (threads_.size() < kReadAheadThreads) {
        threads_.emplace_back(&DiskReader::ReadAheadLoop, this);
      }
    } catch (const std::system_error&) {
    }
  }
  condition_.notify_all();
}

// Counts the bytes before next_ but not its own item, so the item at the cursor can start whatever
// its size. With offsets of 0, 1 and 257 MiB and the cursor at 0, position 1 may start and
// position 2 waits for the cursor to move. Needs next_ >= cursor_, or the unsigned difference
// wraps; ReadAheadLoop raises next_ first.
bool DiskReader::Claimable() const {
  return next_ < plan_.size() && next_ < cursor_ + kMostItemsAhead &&
         offsets_[next_] - offsets_[cursor_] <= kMostBytesAhead;
}

void DiskReader::ReadAheadLoop() {
  std::unique_ptr<u8[]> scratch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    next_ = std::max(next_, cursor_);
    if (stop_) return;
    if (!Claimable()) {
      condition_.wait(lock);
      continue;
    }
    const u64 p = next_++;
    Planned& item = plan_[p];
    if (item.state != kWaiting) continue;
    if (item.index >= paths_.size()) {  // callers never plan one
      item.state = kDone;
      continue;
    }
    item.state = kReading;
    // Copied before unlocking: ReadAhead may replace plan_ meanwhile and leave `item` dangling, so
    // the item is looked up again afterwards, and only if the generation is the same.
    const u64 generation = generation_;
    const u64 size = item.size;
    const u32 index = item.index;
    lock.unlock();

    std::vector<u8> held;
    const bool whole = Prefetch(index, size, held, scratch);

    lock.lock();
    if (generation == generation_) {
      Planned& same = plan_[p];
      // Data for a position the cursor has passed would stay in held_ until the next plan, since
      // Read erases from the cursor on.
      if (whole && p >= cursor_) {
        held_[p] = std::move(held);
        same.state = kHeld;
      } else {
        same.state = kDone;
      }
    }
    condition_.notify_all();
  }
}

bool DiskReader::Read(u64 index, u64 offset, u8* buffer, u64 n) {
  if (index >= paths_.size()) return false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Before the first plan positions_ is empty and must not be indexed.
      if (threads_.empty()) break;
      const u32 q = positions_[index];
      if (q == kUnplanned || q < cursor_) break;
      if (q > cursor_) {
        // The items jumped over are read directly if they are asked for.
        for (u64 p = cursor_; p < q; ++p) held_.erase(p);
        cursor_ = q;
        // Moving the cursor widens what Claimable allows, so waiting threads must look again.
        condition_.notify_all();
      }
      Planned& item = plan_[q];
      if (item.state == kWaiting) {
        item.state = kDone;  // no thread starts it now
        break;
      }
      if (item.state == kReading) {
        // A large file is only being read through: never wait for it.
        if (item.size > kMostHeld || stop_) break;
        condition_.wait(lock);
        continue;  // look again: a new plan may have come meanwhile
      }
      if (item.state != kHeld) break;
      const auto held = held_.find(q);
      if (held == held_.end()) break;
      const u64 length = held->second.size();
      // A range the held data does not cover is read from the file, and the data stays held for
      // later reads.
      if (offset > length || n > length - offset) break;
      if (n != 0) std::memcpy(buffer, held->second.data() + offset, n);
      // A 3 MiB file read in three pieces of 1 MiB is released with the third; reading it again
      // goes to the file.
      if (offset + n == length) {
        held_.erase(held);
        item.state = kDone;
      }
      return true;
    }
  }
  return ReadDirect(index, offset, buffer, n);
}

bool DiskReader::ReadDirect(u64 index, u64 offset, u8* buffer, u64 n) {
  errno = 0;
  if (open_index_ != static_cast<i64>(index)) {
    CloseSequential();
    file_ = OpenRegularFile(paths_[index]);
    // CloseSequential has set open_index_ to -1, so a failed open leaves no entry marked as open.
    if (!file_.valid()) return NoteFailure(index);
    open_index_ = static_cast<i64>(index);
  }
  if (ReadListed(index, file_, offset, buffer, n)) return true;
  NoteFailure(index);
  // Closed so that the next read of this entry opens its path anew.
  CloseSequential();
  return false;
}

void DiskReader::CloseSequential() {
  file_.Close();
  open_index_ = -1;
}

std::vector<u32> DiskReader::PlanStates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<u32> states;
  states.reserve(plan_.size());
  for (const Planned& item : plan_) states.push_back(item.state);
  return states;
}

}  // namespace mkav
