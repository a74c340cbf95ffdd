#include "core/files/archive_file.h"

#include <cerrno>
#include <system_error>

#include "core/files/fsutil.h"

namespace mkav {

// FileArchiveSink

FileArchiveSink::FileArchiveSink(const std::string& name)
    : path_(ExtendedPath(PathFromUtf8(name))),
      partial_path_(ExtendedPath(PathFromUtf8(name + ".partial"))) {
  if (!file_.Open(partial_path_, "w+b")) Failed();
}

FileArchiveSink::~FileArchiveSink() {
  (void)file_.Close();
  if (!committed_) {
    std::error_code ec;
    (void)RemovePath(partial_path_, ec);
  }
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
  // The seek writes out what the C library still holds: its failure is the
  // archive's writing failing (a full disk), not a failed read.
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
