#include "core/foreign/gzip_reader.h"

#include <zlib.h>

#include <cstring>

#include "core/files/fsutil.h"

namespace mkav {
namespace {

constexpr int kGzipWindow = 15 + 16;  // zlib's code for gzip members only
constexpr u8 kMagic[] = {0x1f, 0x8b};
constexpr u8 kDeflate = 8;
constexpr u8 kReservedFlags = 0xE0;

}  // namespace

GzipReader::GzipReader() : z_(std::make_unique<z_stream_s>()) {}

GzipReader::~GzipReader() {
  if (started_) inflateEnd(z_.get());
}

std::unique_ptr<GzipReader> GzipReader::Open(const std::string& path) {
  std::ifstream file(ExtendedPath(PathFromUtf8(path)), std::ios::binary);
  u8 head[4] = {};
  if (!file.read(reinterpret_cast<char*>(head), sizeof head) ||
      std::memcmp(head, kMagic, 2) != 0 || head[2] != kDeflate || (head[3] & kReservedFlags) != 0)
    return nullptr;
  std::unique_ptr<GzipReader> reader(new GzipReader());
  if (inflateInit2(reader->z_.get(), kGzipWindow) != Z_OK) return nullptr;
  reader->started_ = true;
  std::memcpy(reader->in_.get(), head, sizeof head);
  reader->z_->next_in = reader->in_.get();
  reader->z_->avail_in = sizeof head;
  reader->file_ = std::move(file);
  return reader;
}

bool GzipReader::Refill() {
  z_stream_s& z = *z_;
  const size_t kept = z.avail_in;
  if (kept > 0 && z.next_in != in_.get()) std::memmove(in_.get(), z.next_in, kept);
  file_.read(reinterpret_cast<char*>(in_.get() + kept), static_cast<std::streamsize>(kBlock - kept));
  if (file_.bad()) return false;
  z.next_in = in_.get();
  z.avail_in = static_cast<uInt>(kept + static_cast<size_t>(file_.gcount()));
  return true;
}

bool GzipReader::NextMember() {
  z_stream_s& z = *z_;
  if (z.avail_in < 2 && !Refill()) {
    Fail("cannot read the file");
    return false;
  }
  if (z.avail_in < 2 || std::memcmp(z.next_in, kMagic, 2) != 0) return false;
  inflateReset(&z);
  return true;
}

i64 GzipReader::Read(const u8** data) {
  if (failed_) return -1;
  z_stream_s& z = *z_;
  z.next_out = out_.get();
  z.avail_out = static_cast<uInt>(kBlock);
  while (!ended_ && z.avail_out == kBlock) {
    if (z.avail_in == 0) {
      if (!Refill()) return Fail("cannot read the file");
      if (z.avail_in == 0) return Fail("unexpected end of file");
    }
    const int result = inflate(&z, Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      if (!NextMember()) {
        if (failed_) return -1;
        ended_ = true;
      }
    } else if (result == Z_MEM_ERROR) {
      return Fail("not enough memory to inflate it");
    } else if (result != Z_OK) {
      return Fail(z.msg ? z.msg : "invalid deflate data");
    }
  }
  *data = out_.get();
  return static_cast<i64>(kBlock - z.avail_out);
}

}  // namespace mkav
