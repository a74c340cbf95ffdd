#include "core/files/disk_writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/container/archive_format.h"
#include "core/common/name_hash.h"
#include "core/container/member_names.h"
#include "core/files/files.h"
#include "core/files/fsutil.h"
#include "core/files/settings.h"

namespace mkav {
namespace {

constexpr u64 kChunk = 0x100000;
constexpr std::size_t kMaxSpares = 64;
constexpr u64 kHighWater = 0x4000000;  // back-pressure starts above this
constexpr u64 kLowWater = 0x2000000;   // and holds the caller down to this
constexpr u64 kMaxBusy = 4095;
constexpr int kPlaceTries = 5;
constexpr int kMaxThreads = 8;
constexpr i32 kSetIds = 06000;  // setuid and setgid
constexpr i32 kSticky = 01000;

// Results of placing or making one file; the first three are MakeWhole's.
enum Outcome { kDone = 0, kExists = 1, kFailed = 2, kThroughLink = 3 };

// What stands at a name, not following links.
enum class Presence { kNothing, kSomething, kLinkOnWay };

// A file's data waiting to be written, in order. A vector, not a deque: an
// empty deque still takes a block of its own, for every file in flight.
using Chunks = std::vector<std::vector<u8>>;

int ClampThreads(long n) { return static_cast<int>(std::clamp<long>(n, 1, kMaxThreads)); }

std::string Exists(const std::string& name) { return name + " exists (use -f to replace it)"; }
// The hash of `folder` + "/" + `name` from the hash of `folder`.
u64 HashJoined(u64 folder_hash, bool folder_empty, std::string_view name) {
  return NameHashOn(folder_empty ? kNameHashStart : NameHashOn(folder_hash, "/"), name);
}
// What a node of DiskWriter::names tells of its name.
enum NameFlags : u8 {
  kOwn = 1,      // an entry's own name, or a folder of one (Expect)
  kTaken = 2,    // taken: the node's text is the own name of what took it
  kFolder = 4,   // what took it is a folder
  kRenamed = 8,  // taken as "stem (n).ext" of another name: the text is as written
  kClaimed = 16  // a file opened under it as Expect decided (Claim)
};
std::string Joined(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + '/' + name;
}
std::string LinkOnWay(const std::string& name) { return name + ": a folder on its way is a link"; }
// ": " and the system's text for `error`; nothing when it gave none.
std::string Reason(int error) { return error == 0 ? std::string() : ": " + ErrorText(error); }

// The folder part of a name and its last component.
std::pair<std::string_view, std::string> SplitLeaf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return {{}, name};
  return {std::string_view(name).substr(0, slash), name.substr(slash + 1)};
}

constexpr std::string_view kStagingPrefix = ".mkav-extract-";

// The staging folder's name: ".mkav-extract-" and a number from the clock,
// so that writers into one folder at different times never share one.
std::string NewStagingName() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::string(kStagingPrefix) +
         std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

bool Decimal(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A name NewStagingName gives.
bool StagingName(std::string_view name) {
  if (!name.starts_with(kStagingPrefix)) return false;
  name.remove_prefix(kStagingPrefix.size());
  if (name.starts_with('-')) name.remove_prefix(1);
  return Decimal(name);
}

// Whether the folder `dir` holds what a staging folder holds and nothing
// else: numbered folders of numbered files.
bool LooksStaged(const FileHandle& dir) {
  std::vector<std::string> subs;
  if (!ListFolder(dir, &subs)) return false;
  for (const std::string& sub : subs) {
    if (!Decimal(sub) || TypeAt(dir, sub) != std::filesystem::file_type::directory) return false;
    int error = 0;
    const FileHandle folder = OpenFolders(dir, sub, false, nullptr, &error);
    std::vector<std::string> files;
    if (!folder.valid() || !ListFolder(folder, &files)) return false;
    for (const std::string& file : files) {
      if (!Decimal(file) || TypeAt(folder, file) != std::filesystem::file_type::regular) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// The target folder, reached only through its open handle: every name below
// it is resolved one component at a time, and a symbolic link anywhere on
// the way stops the walk (ELOOP). The folder is opened by the calling thread
// before any worker runs; the staging folder is made by whichever thread
// first needs it.
class DiskWriter::Tree {
 public:
  Tree(std::filesystem::path path, std::string staging_name)
      : path_(std::move(path)), staging_name_(std::move(staging_name)) {}

  // Opens the target folder, making it when missing (`created` tells).
  // Links in the folder's own path are the caller's choice and followed.
  // False with the system's error in `*error`.
  bool Root(bool* created, int* error) {
    *created = false;
    *error = 0;
    if (root_.valid()) return true;
    bool made = false;
    root_ = OpenFolder(path_, true, &made);
    if (!root_.valid()) {
      *error = errno;
      return false;
    }
    *created = made;
    if (!made) ClearLeftovers();
    return true;
  }

  // Opens the folder `rel` (a safe name, or empty for the target itself),
  // making missing folders when `create` is set (`created`: this call made
  // the last one). Invalid with `*error`: ELOOP when a link stands on the
  // way, ENOTDIR when something else does.
  FileHandle Folders(std::string_view rel, bool create, bool* created, int* error) const {
    return OpenFolders(root_, rel, create, created, error);
  }

  // The longest name of one component that the target folder's file system
  // takes.
  long NameLimit() const { return mkav::NameLimit(root_, path_); }

  // Whether the target folder takes names that differ only in letter case
  // for one; once it is open.
  bool FoldsCase() const { return mkav::FoldsCase(path_); }

  // What stands at `name`; a link on the way to it is reported, not passed.
  Presence At(const std::string& name) const {
    const auto [parent, leaf] = SplitLeaf(name);
    int error = 0;
    const FileHandle dir = Folders(parent, false, nullptr, &error);
    if (!dir.valid()) return error == ELOOP ? Presence::kLinkOnWay : Presence::kNothing;
    return TypeAt(dir, leaf) != std::filesystem::file_type::not_found ? Presence::kSomething
                                                                      : Presence::kNothing;
  }

  // Writes `chunks` as a file nobody sees before it is complete and gives it
  // the name only then, so a failure leaves nothing behind. With `supported`
  // false returns kFailed at once; clears it when the file system cannot do
  // this.
  int Make(const std::string& name, const Chunks& chunks,
           const std::string& zone, i64 mtime, i32 permissions,
           std::atomic<bool>& supported) const {
    if (!supported) return kFailed;
    const auto [parent, leaf] = SplitLeaf(name);
    int error = 0;
    const FileHandle dir = Folders(parent, true, nullptr, &error);
    if (!dir.valid()) return error == ELOOP ? kThroughLink : kFailed;
    std::vector<Piece> pieces;
    pieces.reserve(chunks.size());
    for (const std::vector<u8>& chunk : chunks) pieces.emplace_back(chunk.data(), chunk.size());
    return MakeWhole(dir, leaf, pieces, zone, mtime, permissions, supported);
  }

  // The staging subfolder for `serial`, making the staging folder with
  // `subfolders` numbered subfolders when it does not exist yet; null with
  // the system's error in `*error` when it cannot be made (nothing stays
  // behind; the next call retries).
  const FileHandle* Stage(u64 serial, int subfolders, int* error) {
    std::lock_guard<std::mutex> lock(staging_mutex_);
    if (subs_.empty() && !MakeStaging(subfolders, error)) return nullptr;
    return &subs_[serial % subs_.size()];
  }

  // Creates the staging file of `serial` in the staging subfolder `sub`,
  // reserving room for `size` bytes when that is at least 1 MiB.
  static FileHandle CreateStaged(const FileHandle& sub, u64 serial, u64 size) {
    return CreateFileAt(sub, std::to_string(serial), size, false);
  }

  static void RemoveStaged(const FileHandle& sub, u64 serial) {
    (void)RemoveAt(sub, std::to_string(serial));
  }

  // Moves the staging file of `serial` onto `name`, never over anything
  // there, after setting its attributes through `file` (or the file opened
  // again). kDone, kExists, kThroughLink or kFailed with the system's error
  // in `*error`.
  int Place(const FileHandle& sub, u64 serial, FileHandle& file, const std::string& name,
            const std::string& zone, i64 mtime, i32 permissions, int* error) const {
    const std::string staged = std::to_string(serial);
    FileHandle opened = file.valid() ? std::move(file) : OpenRegularAt(sub, staged);
    if (!opened.valid()) {
      *error = errno;
      return kFailed;
    }
    SetFileFacts(opened, zone, mtime, permissions);
    if (!opened.Close()) {
      *error = errno;
      return kFailed;
    }
    const auto [parent, leaf] = SplitLeaf(name);
    const FileHandle dir = Folders(parent, true, nullptr, error);
    if (!dir.valid()) return *error == ELOOP ? kThroughLink : kFailed;
    *error = MoveNoReplace(sub, staged, dir, leaf);
    if (*error == 0) MarkNamed(dir, leaf, zone, mtime);
    return *error == 0 ? kDone : *error == EEXIST ? kExists : kFailed;
  }

  // Removes the file, link or empty folder `name`; 0 or the system error.
  int Remove(const std::string& name) const {
    const auto [parent, leaf] = SplitLeaf(name);
    int error = 0;
    const FileHandle dir = Folders(parent, false, nullptr, &error);
    if (!dir.valid()) return error;
    return RemoveAt(dir, leaf);
  }

  // Removes the staging folder with everything in it; only when no worker
  // runs any more.
  void RemoveStaging() {
    if (!staged_) return;
    subs_.clear();
    RemoveLockedFolder(root_, staging_name_, staging_);
    staging_.Close();
    staged_ = false;
  }

 private:
  // Removes the staging folders that extractions into this folder left
  // behind when they were killed: those no running one holds, and only when
  // they hold nothing but staged files.
  void ClearLeftovers() const {
    std::vector<std::string> names;
    ListFolder(root_, &names);
    for (const std::string& name : names) {
      if (StagingName(name)) RemoveStaleFolder(root_, name, LooksStaged);
    }
  }

  bool MakeStaging(int subfolders, int* error) {
    // Locked while it lives, so that no other run takes it for a leftover.
    staging_ = MakeLockedFolder(root_, staging_name_);
    if (!staging_.valid()) {
      *error = errno;
      return false;
    }
    staged_ = true;
    bool ok = true;
    for (int i = 0; ok && i < subfolders; ++i) {
      const std::string number = std::to_string(i);
      FileHandle sub;
      int walk_error = 0;
      if (MakeFolderAt(staging_, number)) {
        sub = OpenFolders(staging_, number, false, nullptr, &walk_error);
        if (!sub.valid()) errno = walk_error;
      }
      ok = sub.valid();
      if (ok) subs_.push_back(std::move(sub));
    }
    if (!ok) {
      *error = errno;
      RemoveStaging();
    }
    return ok;
  }

  std::filesystem::path path_;
  FileHandle root_;
  std::mutex staging_mutex_;  // guards the staging members; never held with another
  const std::string staging_name_;
  bool staged_ = false;  // the staging folder exists
  FileHandle staging_;
  std::vector<FileHandle> subs_;
};

// One file in flight, shared by the writer and the queue.
struct DiskWriter::Out {
  u64 serial = 0;  // opening order; also the staging file's name
  std::string name;
  std::string folded;
  i64 mtime = 0;
  i32 permissions = -1;
  u64 size = 0;
  std::vector<u8> buffer;  // being filled by Write (caller only)
  u64 accepted = 0;
  Chunks chunks;
  bool closed = false;
  bool committed = false;
  bool abandoned = false;
  bool started = false;
  bool queued = false;
  bool registered = false;
  bool done = false;
  // Touched only by the run that holds the output.
  FileHandle file;
  const FileHandle* sub = nullptr;  // staging subfolder of the staging file
  bool created = false;
  bool bad = false;
};

// The background writing: outputs wait in `ready` for up to `threads`
// workers; `state` is broadcast after every step of a run.
class DiskWriter::Queue {
 public:
  Queue(DiskWriter* owner, int threads) : owner(owner), threads(threads) {}
  ~Queue() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    work.notify_all();
    for (std::thread& worker : workers) worker.join();
  }

  // Hands `out` to a worker, or runs it here when there is none. `lock`
  // holds `mutex`.
  void Schedule(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Out>& out) {
    if (out->queued) return;
    out->started = out->queued = true;
    ++busy;
    if (threads > 1 && workers.size() < static_cast<std::size_t>(threads) && ready.size() >= idle) {
      try {
        workers.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        threads = std::max(1, static_cast<int>(workers.size()));
      }
    }
    if (workers.empty()) {
      lock.unlock();
      Run(out);
      lock.lock();
      return;
    }
    ready.push_back(out);
    work.notify_one();
  }

  // Marks `out` bad and keeps `message` when no earlier-opened file's
  // failure is kept. Takes `mutex`.
  void Bad(Out& out, std::string message) {
    std::lock_guard<std::mutex> lock(mutex);
    out.bad = true;
    if (out.serial < error_serial) {
      error_serial = out.serial;
      error = std::move(message);
      failed = true;
    }
  }

  // True while placing `folded` could race a pending placing of the same
  // name or of a folder of it, or (`with_folders`) of a name inside it.
  // Names are known by their hashes: two that share one only make the
  // later wait for the earlier.
  bool Collides(std::string_view folded, bool with_folders) const {
    if (pending_names.empty()) return false;
    const u64 hash = NameHash(folded);
    if (pending_names.contains(hash)) return true;
    if (with_folders && pending_folders.contains(hash)) return true;
    bool hit = false;
    ForEachFolderHash(folded, [&](u64 p) { hit = hit || pending_names.contains(p); });
    return hit;
  }

  void Register(const std::string& folded) {
    ++pending_names[NameHash(folded)];
    ForEachFolderHash(folded, [&](u64 p) { ++pending_folders[p]; });
  }

  DiskWriter* owner;
  int threads;
  u64 next_serial = 0;
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable state;
  std::deque<std::shared_ptr<Out>> ready;
  std::vector<std::thread> workers;
  u64 idle = 0;
  bool stop = false;
  u64 buffered = 0;
  u64 busy = 0;
  std::vector<std::vector<u8>> spares;
  std::unordered_map<u64, u64> pending_names;    // by Hash, how many
  std::unordered_map<u64, u64> pending_folders;  // of their folders
  u64 error_serial = kAllOnes;
  std::string error;
  std::atomic<bool> failed{false};
  std::atomic<bool> make_supported{true};
  int placed = 0;
  int replaced = 0;
  std::atomic<u64>* progress = nullptr;  // grows by each placed file's size

 private:
  // `out` is in place: counted.
  void Placed(const Out& out) {
    ++placed;
    if (progress != nullptr) progress->fetch_add(out.accepted, std::memory_order_relaxed);
  }

  enum class Step { kDiscard, kWrite, kDirect, kCleanup, kUnregister, kEnd };

  void Work() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      ++idle;
      work.wait(lock, [&] { return stop || !ready.empty(); });
      --idle;
      if (ready.empty()) return;
      std::shared_ptr<Out> out = std::move(ready.front());
      ready.pop_front();
      lock.unlock();
      Run(out);
      out.reset();
      lock.lock();
    }
  }

  // What the run does next with `out`; may close the staging file or place
  // the file on the way (releasing the lock), then it asks again.
  Step Decide(std::unique_lock<std::mutex>& lock, Out& out) {
    for (;;) {
      const bool has_chunks = !out.chunks.empty();
      if (out.bad || out.abandoned || error_serial < out.serial) {
        return has_chunks ? Step::kDiscard : Step::kCleanup;
      }
      if (!out.closed) return has_chunks ? Step::kWrite : Step::kEnd;
      if (!out.committed) {
        if (has_chunks) return Step::kWrite;
        if (!out.file.valid()) return Step::kEnd;
        lock.unlock();
        if (!out.file.Close()) Bad(out, owner->CannotWrite(out.name, errno));
        lock.lock();
        continue;
      }
      if (!out.created && !out.done) return Step::kDirect;
      if (has_chunks) return Step::kWrite;
      if (out.done) return Step::kUnregister;
      lock.unlock();
      const int placing = Place(out);
      lock.lock();
      if (placing == 0) continue;  // `out` is bad now
      out.done = true;
      Placed(out);
      if (placing == 2) ++replaced;
      return Step::kUnregister;
    }
  }

  // Runs `out` until nothing is left to do for it now. Called without the
  // lock; an output is in at most one run at a time (`queued`).
  void Run(const std::shared_ptr<Out>& ptr) {
    Out& out = *ptr;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      const Step step = Decide(lock, out);
      if (step == Step::kDiscard || step == Step::kWrite || step == Step::kDirect) {
        Chunks chunks;
        chunks.swap(out.chunks);
        const int subfolders = threads;
        lock.unlock();
        const bool made = Transfer(out, chunks, step, subfolders);
        u64 counted = 0;
        for (const std::vector<u8>& chunk : chunks) counted += chunk.size();
        lock.lock();
        if (made) {
          out.done = true;
          Placed(out);
        }
        buffered -= counted;
        for (std::vector<u8>& chunk : chunks) {
          if (chunk.capacity() < kChunk || spares.size() >= kMaxSpares) continue;
          chunk.clear();
          spares.push_back(std::move(chunk));
        }
        state.notify_all();
        continue;
      }
      if (step == Step::kCleanup) {
        if (!out.done) {
          out.done = true;
          lock.unlock();
          out.file.Close();
          if (out.created) Tree::RemoveStaged(*out.sub, out.serial);
          lock.lock();
          continue;
        }
      }
      if (step != Step::kEnd && out.registered) {
        out.registered = false;
        Unregister(out.folded);
      }
      out.queued = false;
      --busy;
      state.notify_all();
      return;
    }
  }

  // Takes the chunks a run took: discards them, makes the file directly
  // under its name, or writes them into the staging file (creating it, and
  // the staging folder, first). True when the file was made directly.
  bool Transfer(Out& out, const Chunks& chunks, Step step, int subfolders) {
    if (step == Step::kDiscard) return false;
    Tree& tree = *owner->tree;
    if (step == Step::kDirect && make_supported) {
      const int made =
          tree.Make(out.name, chunks, owner->zone, out.mtime, out.permissions, make_supported);
      if (made == kDone) return true;
      if (made == kThroughLink) {
        Bad(out, LinkOnWay(out.name));
        return false;
      }
    }
    if (!out.created) {
      int error = 0;
      const FileHandle* sub = tree.Stage(out.serial, subfolders, &error);
      if (sub == nullptr) {
        Bad(out, "cannot write in " + owner->folder + Reason(error));
        return false;
      }
      out.file = Tree::CreateStaged(*sub, out.serial, out.size);
      if (!out.file.valid()) {
        Bad(out, owner->CannotWrite(out.name, errno));
        return false;
      }
      out.sub = sub;
      out.created = true;
    }
    for (const std::vector<u8>& chunk : chunks) {
      errno = 0;
      if (!WriteAll(out.file, chunk.data(), chunk.size())) {
        Bad(out, owner->CannotWrite(out.name, errno));
        return false;
      }
    }
    return false;
  }

  // Places a committed, staged file: 0 failed (`out` is bad), 1 placed,
  // 2 placed after removing what stood there.
  int Place(Out& out) {
    if (out.bad) return 0;
    Tree& tree = *owner->tree;
    bool removed = false;
    bool retried = false;
    int error = 0;
    for (int attempt = 0; attempt < kPlaceTries; ++attempt) {
      const int placing = tree.Place(*out.sub, out.serial, out.file, out.name, owner->zone,
                                     out.mtime, out.permissions, &error);
      if (placing == kDone) return removed ? 2 : 1;
      if (placing == kThroughLink) {
        Bad(out, LinkOnWay(out.name));
        return 0;
      }
      if (placing == kExists) {
        if (!owner->force) {
          Bad(out, Exists(out.name));
          return 0;
        }
        const int error = tree.Remove(out.name);
        if (error != 0) {
          Bad(out, "cannot replace " + out.name + ": " + ErrorText(error));
          return 0;
        }
        removed = true;
        continue;
      }
      // A folder on the way may have vanished meanwhile: one more try.
      if (retried) break;
      retried = true;
    }
    Bad(out, owner->CannotWrite(out.name, error));
    return 0;
  }

  void Unregister(const std::string& folded) {
    const auto drop = [](auto& counts, u64 key) {
      const auto it = counts.find(key);
      if (it != counts.end() && --it->second == 0) counts.erase(it);
    };
    drop(pending_names, NameHash(folded));
    ForEachFolderHash(folded, [&](u64 p) { drop(pending_folders, p); });
  }
};

DiskWriter::DiskWriter(const std::string& folder, bool force)
    : folder(FullName(ExtendedPath(PathFromUtf8(folder)))),
      force(force),
      staging_name(NewStagingName()),
      tree(std::make_unique<Tree>(ExtendedPath(PathFromUtf8(folder)), staging_name)),
      queue(std::make_unique<Queue>(this, ClampThreads(std::thread::hardware_concurrency()))) {}

DiskWriter::~DiskWriter() {
  {
    std::unique_lock<std::mutex> lock(queue->mutex);
    for (auto& [id, out] : open) {
      out->abandoned = true;
      if (out->started) queue->Schedule(lock, out);
    }
    queue->state.wait(lock, [&] { return queue->busy == 0; });
  }
  open.clear();
  queue.reset();
  tree->RemoveStaging();
}

std::string DiskWriter::staging() const {
  return ShownName(PathFromUtf8(folder) / PathFromUtf8(staging_name));
}

void DiskWriter::set_threads(int n) {
  std::lock_guard<std::mutex> lock(queue->mutex);
  queue->threads = ClampThreads(n);
}

bool DiskWriter::Fail(std::string* error, std::string message) {
  failed = true;
  if (error != nullptr) *error = std::move(message);
  return false;
}

std::shared_ptr<DiskWriter::Out> DiskWriter::Opened(u64 id) {
  const auto it = open.find(id);
  return it == open.end() ? nullptr : it->second;
}

bool DiskWriter::Settled(std::string* error) {
  std::unique_lock<std::mutex> lock(queue->mutex);
  queue->state.wait(lock, [&] { return queue->busy == 0; });
  if (!queue->failed) return true;
  failed = true;
  if (error != nullptr) *error = queue->error;
  return false;
}

int DiskWriter::files() {
  std::unique_lock<std::mutex> lock(queue->mutex);
  queue->state.wait(lock, [&] { return queue->busy == 0; });
  return queue->placed;
}

int DiskWriter::replaced() {
  std::unique_lock<std::mutex> lock(queue->mutex);
  queue->state.wait(lock, [&] { return queue->busy == 0; });
  return links_replaced + queue->replaced;
}

// In the held form: a name Windows cannot hold may not even convert to its
// paths.
std::string DiskWriter::Full(const std::string& name) const {
  return ShownName(PathFromUtf8(folder) / PathFromUtf8(HeldName(name, nullptr)));
}

std::string DiskWriter::CannotWrite(const std::string& name, int error) const {
  return "cannot write " + Full(name) + Reason(error);
}

std::string DiskWriter::FilesLeft() {
  const int n = files();
  if (n == 0) return {};
  return std::to_string(n) + (n == 1 ? " file stays in " : " files stay in ") + folder;
}

bool DiskWriter::Root(std::string* error, const std::string& message) {
  bool created = false;
  int reason = 0;
  if (!tree->Root(&created, &reason)) return Fail(error, message + Reason(reason));
  if (created) made.insert("");
  if (!folds_case) folds_case = tree->FoldsCase();
  return true;
}

std::string DiskWriter::Key(const std::string& name) const {
  return *folds_case ? FoldedName(name) : name;
}

std::string DiskWriter::Held(std::string_view leaf, std::string* why) const {
  if (windows_names) return WindowsName(leaf, why);
  if (why != nullptr) why->clear();
  return std::string(leaf);
}

std::string DiskWriter::HeldName(const std::string& name, std::size_t* kept) const {
  if (kept != nullptr) *kept = name.size();
  if (!windows_names) return name;
  std::string held;
  bool same = true;
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    const std::string_view leaf = std::string_view(name).substr(start, slash - start);
    const std::string form = Held(leaf, nullptr);
    if (same && form != leaf && kept != nullptr) *kept = start == 0 ? 0 : start - 1;
    same = same && form == leaf;
    held += (held.empty() ? "" : "/") + form;
    start = slash + 1;
  }
  return held;
}

i32 DiskWriter::Mode(i32 stored, bool folder) const {
  if (stored < 0 || keep_setuid) return stored;
  return stored & ~(folder ? kSetIds : kSetIds | kSticky);
}

NameTree::Node DiskWriter::Named(NameTree::Node parent, u64 hash, std::string_view held,
                                 const std::string& held_key) const {
  return names.Find(parent, hash, [&](NameTree::Node n) {
    // The text is an own name, written in the form the folder holds, unless
    // it was written as it stands.
    const std::string_view text = names.Text(n);
    std::string form;
    std::string_view written = text;
    if (windows_names && (names.flags(n) & kRenamed) == 0) written = form = Held(text, nullptr);
    return written == held || (*folds_case && Key(std::string(written)) == held_key);
  });
}

std::string DiskWriter::Take(const std::string& name, bool folder) {
  // The spot grows by a component, its node and hash with it, so that a
  // deep name is walked in time by its length.
  Spot at;
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    const std::string leaf = name.substr(start, slash - start);
    const bool is_folder = folder || slash != name.size();
    start = slash + 1;
    if (is_folder && !moved.empty()) {
      if (const auto it = moved.find(Joined(at.written, leaf)); it != moved.end()) {
        at = it->second;
        continue;
      }
    }
    std::string why;
    const std::string held = Held(leaf, &why);
    const bool changed = held != leaf;
    const std::string held_key = Key(held);
    const u64 hash = HashJoined(at.hash, at.node == NameTree::kRoot, held_key);
    NameTree::Node node = Named(at.node, hash, held, held_key);
    const u8 flags = node == NameTree::kNone ? 0 : names.flags(node);
    const bool taken = (flags & kTaken) != 0;
    // A node not taken is an entry's own name: a name in another form
    // yields to it.
    const bool fresh = !taken && !(changed && node != NameTree::kNone);
    const bool same_name = taken && names.Text(node) == leaf;
    // The same folder met again, or a file and a folder of one name, which
    // the file system itself refuses (the second fails, naming itself).
    if (fresh || (same_name && ((flags & kFolder) != 0 || is_folder))) {
      const std::string own = fresh && changed ? Joined(at.written, leaf) : std::string();
      const u8 mark = kTaken | (is_folder ? kFolder : 0);
      if (fresh && node == NameTree::kNone) {
        node = names.Add(at.node, hash, leaf, mark);
      } else if (fresh) {
        // The first to take an own name may spell it otherwise than the
        // entry that made it own (in another letter case).
        if (names.Text(node) != leaf) names.SetText(node, leaf);
        names.Mark(node, mark);
      }
      at.written += (at.written.empty() ? "" : "/") + held;
      at.node = node;
      at.hash = hash;
      if (fresh && changed) Rename(own, at, why, is_folder);
      continue;
    }
    const std::string own = Joined(at.written, leaf);
    Spot other = TakeOther(at, node, held, is_folder);
    if (!changed) {
      why = same_name ? "the archive holds another entry of that name"
                      : "this folder does not tell its name from another in the archive";
    }
    Rename(own, other, why, is_folder);
    at = std::move(other);
  }
  return at.written;
}

void DiskWriter::Rename(const std::string& own, const Spot& written, const std::string& why,
                        bool folder) {
  renamed.push_back(own + " was written as " + written.written + ": " + why);
  if (folder) moved.emplace(own, written);
}

DiskWriter::Spot DiskWriter::TakeOther(const Spot& parent, NameTree::Node node,
                                       const std::string& leaf, bool folder) {
  // A file keeps its extension; ".profile" has none.
  const std::size_t dot = folder ? std::string::npos : leaf.rfind('.');
  const bool split = dot != std::string::npos && dot > 0;
  const std::string stem = split ? leaf.substr(0, dot) : leaf;
  const std::string extension = split ? leaf.substr(dot) : std::string();
  // Numbers below where the last search for this name stopped are taken
  // and stay so: ten thousand entries of one name try each number once.
  u64& next = next_other[u64{node} * 2 + (folder ? 1 : 0)];
  for (u64 n = std::max<u64>(next, 2);; ++n) {
    const std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
    const std::string key = Key(candidate);
    const u64 hash = HashJoined(parent.hash, parent.node == NameTree::kRoot, key);
    // Taken, or an entry's own.
    if (Named(parent.node, hash, candidate, key) != NameTree::kNone) continue;
    std::string written = Joined(parent.written, candidate);
    if (tree->At(written) != Presence::kNothing) continue;
    next = n + 1;
    const NameTree::Node taken =
        names.Add(parent.node, hash, candidate, kTaken | kRenamed | (folder ? kFolder : 0));
    return {std::move(written), taken, hash};
  }
}

void DiskWriter::Own(std::string_view name) {
  NameTree::Node parent = NameTree::kRoot;
  u64 hash = kNameHashStart;
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    const std::string_view leaf = name.substr(start, slash - start);
    const std::string key = Key(std::string(leaf));
    start = slash + 1;
    hash = HashJoined(hash, parent == NameTree::kRoot, key);
    NameTree::Node node = Named(parent, hash, leaf, key);
    if (node == NameTree::kNone) {
      node = names.Add(parent, hash, leaf, kOwn);
    } else {
      names.Mark(node, kOwn);
    }
    parent = node;
  }
}

bool DiskWriter::Claim(const std::string& name) {
  NameTree::Node node = NameTree::kRoot;
  u64 hash = kNameHashStart;
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    const std::string leaf = name.substr(start, slash - start);
    const std::string key = Key(leaf);
    start = slash + 1;
    hash = HashJoined(hash, node == NameTree::kRoot, key);
    node = Named(node, hash, leaf, key);
    // Every component taken by this very text, as it stands.
    if (node == NameTree::kNone || (names.flags(node) & (kTaken | kRenamed)) != kTaken ||
        names.Text(node) != leaf) {
      return false;
    }
  }
  if ((names.flags(node) & kClaimed) != 0) return false;
  names.Mark(node, kClaimed);
  return true;
}

std::string DiskWriter::Moved(const std::string& name) const {
  if (moved.empty()) return name;
  std::string written;
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    const std::string own = Joined(written, name.substr(start, slash - start));
    const auto it = moved.find(own);
    written = it != moved.end() ? it->second.written : own;
    start = slash + 1;
  }
  return written;
}

bool DiskWriter::Expect(const std::vector<Entry>& entries, std::string* error) {
  if (entries.empty()) return true;
  if (!Root(error, "cannot write in " + folder)) return false;
  // Parts, links where none are made and unsafe names are never written.
  const auto written = [](const Entry& e) {
    return !e.part && (e.link.empty() || CanMakeLinks()) && SafeArchiveName(e.name);
  };
  // A node for every entry and its folders, as a rule.
  names.Reserve(entries.size() + 1);
  for (const Entry& e : entries) {
    if (!written(e)) continue;
    // A name the folder holds only in another form is nobody's own.
    std::size_t kept = 0;
    (void)HeldName(e.name, &kept);
    if (kept > 0) Own(std::string_view(e.name).substr(0, kept));
  }
  for (u64 id = 0; id < entries.size(); ++id) {
    const Entry& e = entries[id];
    if (!written(e)) continue;
    std::string name = Take(e.name, e.is_dir);
    if (name == e.name || e.is_dir) continue;
    if (e.link.empty()) {
      files_as.emplace(id, std::make_pair(e.name, std::move(name)));
    } else {
      links_as.emplace(e.name, std::move(name));
    }
  }
  expected = true;
  return true;
}

bool DiskWriter::Directory(const Entry& entry, std::string* error) {
  if (queue->failed) return Settled(error);
  if (!SafeArchiveName(entry.name)) return Fail(error, kUnsafeName + entry.name);
  if (!Root(error, "cannot create folder " + Full(entry.name))) return false;
  const std::string name = expected ? Moved(entry.name) : Take(entry.name, true);
  const std::string folded = FoldedName(name);
  {
    // A file of that name must be placed first.
    std::unique_lock<std::mutex> lock(queue->mutex);
    queue->state.wait(lock, [&] { return !queue->Collides(folded, false); });
  }
  bool created = false;
  int walk_error = 0;
  const FileHandle opened = tree->Folders(name, true, &created, &walk_error);
  if (walk_error == ELOOP) return Fail(error, LinkOnWay(name));
  if (!opened.valid()) {
    return Fail(error, "cannot create folder " + Full(name) + Reason(walk_error));
  }
  if (created) made.insert(name);
  if (entry.permissions >= 0) modes.emplace_back(name, Mode(entry.permissions, true));
  return true;
}

bool DiskWriter::Open(u64 id, const Entry& entry, std::string* error) {
  if (queue->failed) return Settled(error);
  if (!SafeArchiveName(entry.name)) return Fail(error, kUnsafeName + entry.name);
  if (!Root(error, "cannot write in " + folder)) return false;
  auto out = std::make_shared<Out>();
  // A file opened under an id with another name than the entry table's
  // (a caller whose ids are positions in a listing, which its walk may
  // leave out of step) keeps its own name if the table left it to an entry
  // that no file took yet, else it is named in the order of the calls.
  const auto as = expected ? files_as.find(id) : files_as.end();
  if (as != files_as.end() && as->second.first == entry.name) {
    out->name = as->second.second;
  } else if (expected && Claim(entry.name)) {
    out->name = entry.name;
  } else {
    out->name = Take(entry.name, false);
  }
  out->folded = FoldedName(out->name);
  // A folder this writer made cannot hold an older file.
  if (!force && !made.contains(SplitLeaf(out->name).first)) {
    {
      std::unique_lock<std::mutex> lock(queue->mutex);
      queue->state.wait(lock, [&] { return !queue->Collides(out->folded, true); });
    }
    switch (tree->At(out->name)) {
      case Presence::kNothing:
        break;
      case Presence::kLinkOnWay:
        return Fail(error, LinkOnWay(out->name));
      case Presence::kSomething:
        return Fail(error, Exists(out->name));
    }
  }
  out->serial = queue->next_serial++;
  out->mtime = entry.mtime;
  out->permissions = Mode(entry.permissions, false);
  out->size = entry.size;
  open[id] = std::move(out);
  return true;
}

bool DiskWriter::Write(u64 id, const u8* data, u64 n, std::string* error) {
  const std::shared_ptr<Out> out = Opened(id);
  if (out == nullptr || out->closed) return Fail(error, "file written out of order");
  while (n > 0) {
    if (queue->failed) return Settled(error);
    if (out->buffer.capacity() == 0) {
      // A file under 1 MiB gets one buffer of its exact size.
      const u64 expected = out->size > out->accepted ? out->size - out->accepted : 0;
      const u64 want = std::max(expected, n);
      if (want >= kChunk) {
        {
          std::lock_guard<std::mutex> lock(queue->mutex);
          if (!queue->spares.empty()) {
            out->buffer = std::move(queue->spares.back());
            queue->spares.pop_back();
          }
        }
        if (out->buffer.capacity() == 0) out->buffer.reserve(kChunk);
      } else {
        out->buffer.reserve(want);
      }
    }
    const u64 take = std::min<u64>(n, kChunk - out->buffer.size());
    out->buffer.insert(out->buffer.end(), data, data + take);
    out->accepted += take;
    data += take;
    n -= take;
    if (out->buffer.size() == kChunk) {
      std::unique_lock<std::mutex> lock(queue->mutex);
      queue->buffered += kChunk;
      out->chunks.push_back(std::exchange(out->buffer, {}));
      queue->Schedule(lock, out);
      Room(lock);
    }
  }
  return queue->failed ? Settled(error) : true;
}

bool DiskWriter::Close(u64 id, std::string* error) {
  const std::shared_ptr<Out> out = Opened(id);
  if (out == nullptr || out->closed) return Fail(error, "file closed out of order");
  if (queue->failed) return Settled(error);
  {
    std::unique_lock<std::mutex> lock(queue->mutex);
    if (!out->buffer.empty()) {
      queue->buffered += out->buffer.size();
      out->chunks.push_back(std::exchange(out->buffer, {}));
    }
    out->closed = true;
    // A file that never filled a chunk waits for its commit, so that it can
    // be made directly.
    if (out->started) queue->Schedule(lock, out);
    Room(lock);
  }
  return queue->failed ? Settled(error) : true;
}

bool DiskWriter::Commit(u64 id, std::string* error) {
  const auto it = open.find(id);
  if (it == open.end() || !it->second->closed) return Fail(error, "file committed out of order");
  if (queue->failed) return Settled(error);
  const std::shared_ptr<Out> out = std::move(it->second);
  open.erase(it);
  {
    // Names that fold alike, or where one is a folder of the other, are
    // placed one at a time in commit order.
    std::unique_lock<std::mutex> lock(queue->mutex);
    queue->state.wait(lock, [&] {
      return !queue->Collides(out->folded, true) && queue->busy <= kMaxBusy;
    });
    out->registered = true;
    queue->Register(out->folded);
    out->committed = true;
    queue->Schedule(lock, out);
    Room(lock);
  }
  return queue->failed ? Settled(error) : true;
}

void DiskWriter::Abort(u64 id) {
  const auto it = open.find(id);
  if (it == open.end()) return;
  const std::shared_ptr<Out> out = std::move(it->second);
  open.erase(it);
  std::unique_lock<std::mutex> lock(queue->mutex);
  out->abandoned = true;
  if (out->started || !out->chunks.empty()) queue->Schedule(lock, out);
}

std::string DiskWriter::Refusal(const Entry& entry) {
  if (name_limit == 0) name_limit = tree->NameLimit();
  const std::string name = HeldName(entry.name, nullptr);
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (end - start > static_cast<std::size_t>(name_limit)) return ErrorText(ENAMETOOLONG);
    start = end + 1;
  }
  return {};
}

bool DiskWriter::Link(const Entry& entry, std::string* error) {
  // A link that is never made (Windows makes none; an unsafe name is
  // refused at Finish) takes no name.
  if (!CanMakeLinks() || !SafeArchiveName(entry.name)) {
    links.emplace_back(entry.name, entry.link);
    return true;
  }
  if (!Root(error, "cannot make the link " + Full(entry.name))) return false;
  if (!expected) {
    links.emplace_back(Take(entry.name, false), entry.link);
  } else {
    const auto as = links_as.find(entry.name);
    links.emplace_back(as != links_as.end() ? as->second : entry.name, entry.link);
  }
  return true;
}

bool DiskWriter::CountPlaced(std::atomic<u64>* counter) {
  std::lock_guard<std::mutex> lock(queue->mutex);
  queue->progress = counter;
  return true;
}

bool DiskWriter::Finish(std::string* error) {
  if (!Settled(error)) return false;
  for (const auto& [name, target] : links) {
    if (!MakeLink(name, target, error)) return false;
  }
  ApplyModes();
  return true;
}

void DiskWriter::Room(std::unique_lock<std::mutex>& lock) {
  if (queue->buffered <= kHighWater) return;
  for (auto& [id, out] : open) {
    if (!out->chunks.empty()) queue->Schedule(lock, out);
  }
  queue->state.wait(lock, [&] { return queue->buffered <= kLowWater || queue->failed; });
}

bool DiskWriter::MakeLink(const std::string& name, const std::string& target, std::string* error) {
  const std::string desc = name + " -> " + target;
  if (!CanMakeLinks()) {
    ++links_skipped;
    return true;
  }
  if (!SafeArchiveName(name) || !SafeLinkTarget(name, target)) {
    refused.push_back(desc + ": it points outside the folder");
    return true;
  }
  const std::string cannot = "cannot make the link " + Full(name);
  if (!Root(error, cannot)) return false;
  const auto [parent, leaf] = SplitLeaf(name);
  int walk_error = 0;
  const FileHandle dir = tree->Folders(parent, true, nullptr, &walk_error);
  if (walk_error == ELOOP) {
    refused.push_back(desc + ": a folder on its way is a link");
    return true;
  }
  if (!dir.valid()) return Fail(error, cannot + Reason(walk_error));
  const std::filesystem::file_type there = TypeAt(dir, leaf);
  if (there != std::filesystem::file_type::not_found) {
    if (there == std::filesystem::file_type::directory) {
      refused.push_back(desc + ": a folder of that name is in the way");
      return true;
    }
    if (!force) return Fail(error, Exists(name));
    const int removing = RemoveAt(dir, leaf);
    if (removing != 0) return Fail(error, "cannot replace " + name + ": " + ErrorText(removing));
    ++links_replaced;
  }
  if (!MakeLinkAt(dir, leaf, target)) return Fail(error, cannot + Reason(errno));
  ++links_made;
  return true;
}

void DiskWriter::ApplyModes() {
  // Inner folders first: a folder's own mode may forbid what its contents
  // still need.
  std::sort(modes.begin(), modes.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [name, permissions] : modes) {
    int walk_error = 0;
    const FileHandle folder = tree->Folders(name, false, nullptr, &walk_error);
    if (folder.valid()) SetFolderMode(folder, permissions);
  }
}

}  // namespace mkav
