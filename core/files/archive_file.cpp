#include "core/files/archive_file.h"

#include "core/files/fsutil.h"

namespace mkav {

// FileArchiveSink

FileArchiveSink::FileArchiveSink(const std::string& name)
    : path_(ExtendedPath(PathFromUtf8(name))),
      partial_path_(ExtendedPath(PathFromUtf8(name + ".partial"))) {
  (void)file_.Open(partial_path_, "w+b");
}

FileArchiveSink::~FileArchiveSink() {
  (void)file_.Close();
  if (!committed_) {
    std::error_code ec;
    (void)RemovePath(partial_path_, ec);
  }
}

bool FileArchiveSink::Write(const u8* data, u64 n) {
  if (!file_.Write(data, n)) return false;
  tell_ += n;
  if (written != nullptr) written->store(tell_, std::memory_order_relaxed);
  return true;
}

bool FileArchiveSink::WriteAt(u64 offset, const u8* data, u64 n) {
  if (offset > tell_ || n > tell_ - offset) return false;
  const bool wrote = file_.Seek(offset) && file_.Write(data, n);
  return file_.SeekEnd() && wrote;
}

bool FileArchiveSink::ReadBack(u64 offset, u8* buffer, u64 n) {
  if (offset > tell_ || n > tell_ - offset) return false;
  const bool read = file_.Seek(offset) && file_.Read(buffer, n);
  return file_.SeekEnd() && read;
}

bool FileArchiveSink::Truncate(u64 n) {
  if (n > tell_ || !file_.Truncate(n) || !file_.Seek(n)) return false;
  tell_ = n;
  if (written != nullptr) written->store(tell_, std::memory_order_relaxed);
  return true;
}

bool FileArchiveSink::Commit() {
  // Syncing first means a crash right after the rename cannot leave an
  // empty archive where the old one was; the rename replaces the old archive
  // in one step, so a failure keeps it.
  const bool synced = file_.Sync();
  if (!file_.Close() || !synced) return false;
  std::error_code ec;
  if (!RenamePath(partial_path_, path_, ec)) return false;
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
  if (!sink.is_open()) {
    *error = "cannot write " + target;
    return false;
  }
  if (!recovery::Repair(source, layout, sink, report, error)) return false;
  if (!sink.Commit()) {
    *error = "cannot write " + target;
    return false;
  }
  return true;
}

}  // namespace mkav
