/*
 * Feeds libarchive from a foreign file through read, skip and seek callbacks that share one
 * position, at_. Open registers the object itself as callback data, so it must outlive the
 * handle's reading. Each Read refills the one block, lays the replaced bytes over it and lends
 * libarchive a pointer to it, whose bytes last until the next Read.
 */
#include "core/foreign/archive_input.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mkav {

ArchiveFileInput::ArchiveFileInput(const ForeignFile& file, size_t block,
                                   std::vector<ReplacedBytes> replaced)
    : file_(file),
      replaced_(std::move(replaced)),
      block_(std::make_unique_for_overwrite<u8[]>(block)),
      block_size_(block) {}

ArchiveFileInput::~ArchiveFileInput() = default;

int ArchiveFileInput::Open(archive* handle) {
  archive_read_set_callback_data(handle, this);
  archive_read_set_read_callback(handle, &ArchiveFileInput::Read);
  archive_read_set_skip_callback(handle, &ArchiveFileInput::Skip);
  archive_read_set_seek_callback(handle, &ArchiveFileInput::Seek);
  return archive_read_open1(handle);
}

la_ssize_t ArchiveFileInput::Read(archive* handle, void* self, const void** buffer) {
  ArchiveFileInput& in = *static_cast<ArchiveFileInput*>(self);
  u64 got = 0;
  if (!in.file_.ReadAt(in.at_, in.block_.get(), in.block_size_, &got)) {
    archive_set_error(handle, EIO, "cannot read the file");
    return -1;
  }
  for (const ReplacedBytes& r : in.replaced_) {
    // Only the overlap is copied. With at_ 100, 50 bytes read and a 20-byte replacement at 140,
    // ten bytes go to block offset 40, and a read from 150 on picks up the other ten.
    const u64 from = std::max(in.at_, r.at), to = std::min(in.at_ + got, r.at + r.bytes.size());
    if (from < to) std::memcpy(in.block_.get() + (from - in.at_), r.bytes.data() + (from - r.at), to - from);
  }
  in.at_ += got;
  *buffer = in.block_.get();
  return static_cast<la_ssize_t>(got);
}

// A skip past the end stops there: what libarchive then reads is nothing.
la_int64_t ArchiveFileInput::Skip(archive*, void* self, la_int64_t request) {
  ArchiveFileInput& in = *static_cast<ArchiveFileInput*>(self);
  // To libarchive, 0 means that nothing was skipped. The test also keeps the subtraction below
  // from wrapping.
  if (request <= 0 || in.at_ >= in.file_.size()) return 0;
  const u64 step = std::min<u64>(static_cast<u64>(request), in.file_.size() - in.at_);
  in.at_ += step;
  return static_cast<la_int64_t>(step);
}

la_int64_t ArchiveFileInput::Seek(archive* handle, void* self, la_int64_t offset, int whence) {
  ArchiveFileInput& in = *static_cast<ArchiveFileInput*>(self);
  const i64 base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<i64>(in.at_)
                                        : static_cast<i64>(in.file_.size());
  i64 to = 0;
  // Offset -22 from the end of a 1000-byte file gives 978. A target past the end is accepted, and
  // Skip then returns 0 there.
  if (__builtin_add_overflow(base, static_cast<i64>(offset), &to) || to < 0) {
    archive_set_error(handle, EINVAL, "a seek before the file's start");
    return ARCHIVE_FATAL;
  }
  in.at_ = static_cast<u64>(to);
  return static_cast<la_int64_t>(to);
}

}  // namespace mkav
