#include "core/files/archive_file.h"

#include <cerrno>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/files/fsutil.h"

namespace mkav {
namespace {

// The side files held, for RemoveHeldSideFiles: each with the number it is
// held by and its removal. The lock is also held while side files are made,
// so that a removal then waits until they are held. Never destroyed: a
// signal may come while the process ends.
struct HeldSideFiles {
  std::mutex lock;
  u64 last = 0;
  std::vector<std::pair<u64, std::function<void()>>> files;
};
HeldSideFiles& Held() {
  static HeldSideFiles* const held = new HeldSideFiles;
  return *held;
}

// Lets `held` go; with `remove`, removes it first.
void Drop(u64 held, bool remove) {
  if (held == 0) return;
  HeldSideFiles& all = Held();
  const std::lock_guard<std::mutex> lock(all.lock);
  std::erase_if(all.files, [&](const auto& file) {
    if (file.first != held) return false;
    if (remove) file.second();
    return true;
  });
}

}  // namespace

void RemoveHeldSideFiles() {
  HeldSideFiles& held = Held();
  const std::lock_guard<std::mutex> lock(held.lock);
  for (const auto& [number, remove] : held.files) remove();
  held.files.clear();
}

SideFileMaking::SideFileMaking() : lock_(Held().lock) {}

SideFileMaking::~SideFileMaking() = default;

u64 SideFileMaking::HoldFile(const std::filesystem::path& path) {
  FileId id;
  if (!IdentityOf(path, &id)) return 0;
  return Hold([path, id] { (void)RemoveIfSame(path, id); });
}

u64 SideFileMaking::Hold(std::function<void()> remove) {
  HeldSideFiles& held = Held();
  held.files.emplace_back(++held.last, std::move(remove));
  return held.last;
}

void ReleaseSideFile(u64 held) { Drop(held, false); }

// Under the lock, so that a signal meanwhile finds it either held or gone.
void RemoveSideFile(u64 held) { Drop(held, true); }

// FileArchiveSink

FileArchiveSink::FileArchiveSink(const std::string& name)
    : path_(ExtendedPath(PathFromUtf8(name))),
      partial_path_(ExtendedPath(PathFromUtf8(name + ".partial"))) {
  SideFileMaking making;
  // Another run may be writing a side file of that name, or it is a file of
  // the user's: either way it is not this sink's to write over or remove.
  if (!file_.Open(partial_path_, "w+bx")) {
    const bool taken = errno == EEXIST;
    Failed();
    if (taken) {
      reason_ = FullName(partial_path_) +
                " already exists (another run may be writing it): remove it, or name another "
                "archive";
    }
    return;
  }
  held_ = making.HoldFile(partial_path_);
}

FileArchiveSink::~FileArchiveSink() {
  (void)file_.Close();
  if (!committed_) RemoveSideFile(held_);
}

bool FileArchiveSink::Failed() {
  if (!failed_) {
    failed_ = true;
    // Asked now, on the thread that failed: see ErrorText.
    if (errno != 0) reason_ = ErrorText(errno);
  }
  return false;
}

std::string FileArchiveSink::Failure() const {
  if (!failed_) return {};
  std::string text = "cannot write " + FullName(path_);
  if (!reason_.empty()) text += ": " + reason_;
  return text;
}

bool FileArchiveSink::Write(const u8* data, u64 n) {
  errno = 0;
  if (!file_.Write(data, n)) return Failed();
  tell_ += n;
  if (written != nullptr) written->store(tell_, std::memory_order_relaxed);
  return true;
}

bool FileArchiveSink::WriteAt(u64 offset, const u8* data, u64 n) {
  if (offset > tell_ || n > tell_ - offset) return false;
  errno = 0;
  const bool wrote = file_.Seek(offset) && file_.Write(data, n);
  return (file_.SeekEnd() && wrote) || Failed();
}

bool FileArchiveSink::ReadBack(u64 offset, u8* buffer, u64 n) {
  if (offset > tell_ || n > tell_ - offset) return false;
  // Seeking writes out the buffered bytes first: its failure is a failed
  // write (a full disk), which Failure tells.
  errno = 0;
  if (!file_.Seek(offset)) return Failed();
  const bool read = file_.Read(buffer, n);
  return file_.SeekEnd() && read;
}

bool FileArchiveSink::Truncate(u64 n) {
  if (n > tell_) return false;
  errno = 0;
  if (!file_.Truncate(n) || !file_.Seek(n)) return Failed();
  tell_ = n;
  if (written != nullptr) written->store(tell_, std::memory_order_relaxed);
  return true;
}

bool FileArchiveSink::Commit() {
  // Syncing first means a crash right after the rename cannot leave an
  // empty archive where the old one was; the rename replaces the old archive
  // in one step, so a failure keeps it.
  errno = 0;
  const bool synced = file_.Sync() || Failed();
  if (!file_.Close() || !synced) return Failed();
  std::error_code ec;
  if (!RenamePath(partial_path_, path_, ec)) {
    errno = ec.value();
    return Failed();
  }
  committed_ = true;
  ReleaseSideFile(held_);
  return true;
}

// FileArchiveSource

FileArchiveSource::FileArchiveSource(const std::string& name, bool whole) {
  const std::filesystem::path path = ExtendedPath(PathFromUtf8(name));
  std::error_code ec;
  if (!FileSize(path, size_, ec) || !file_.Open(path, "rb")) {
    (void)file_.Close();
    size_ = 0;
    return;
  }
  // Only a record that ends exactly at the file's end is hidden; finding one
  // followed by other bytes is left to repairing.
  recovery::Layout layout;
  if (recovery::ReadEnd(*this, size_, &layout)) {
    recovery_percent = layout.percent;
    if (!whole) size_ = layout.protected_size;
  }
}

bool FileArchiveSource::ReadAt(u64 offset, u8* buffer, u64 n) {
  if (!file_.is_open() || offset > size_ || n > size_ - offset) return false;
  if (offset != position_) {
    if (!file_.Seek(offset)) return false;
    position_ = offset;
  }
  if (!file_.Read(buffer, n)) {
    position_ = kAllOnes;
    return false;
  }
  position_ = offset + n;
  return true;
}

bool RepairArchiveFile(ArchiveSource& source, const recovery::Layout& layout,
                       const std::string& target, recovery::Report* report, std::string* error) {
  FileArchiveSink sink(target);
  if (sink.is_open() && recovery::Repair(source, layout, sink, report, error) && sink.Commit()) {
    return true;
  }
  // A failed write of the sink's own says where and why.
  if (!sink.Failure().empty()) *error = sink.Failure();
  return false;
}

}  // namespace mkav
