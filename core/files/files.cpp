// The parts of the file layer that are the same on every system.
#include "core/files/files.h"

#include <cstdio>

namespace mkav {
namespace {

constexpr u64 kStreamBuffer = 0x100000;  // buffer of a `File` stream

}  // namespace

bool ReadAll(const FileHandle& file, u64 offset, void* buffer, u64 n) {
  u64 got = 0;
  return ReadUpTo(file, offset, buffer, n, &got) && got == n;
}

// File

File::~File() { Close(); }

bool File::Adopt(std::FILE* stream) {
  stream_ = stream;
  if (stream_ == nullptr) return false;
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kStreamBuffer);
  setvbuf(stream_, buffer_.get(), _IOFBF, kStreamBuffer);
  return true;
}

bool File::Read(void* buffer, u64 n) {
  if (stream_ == nullptr) return false;
  return n == 0 || std::fread(buffer, 1, n, stream_) == n;
}

bool File::Write(const void* data, u64 n) {
  if (stream_ == nullptr) return false;
  return n == 0 || std::fwrite(data, 1, n, stream_) == n;
}

bool File::Close() {
  if (stream_ == nullptr) return true;
  const bool ok = std::fclose(stream_) == 0;
  stream_ = nullptr;
  return ok;
}

// StagedFile

StagedFile::~StagedFile() { Close(); }

bool StagedFile::Write(const void* data, u64 n) { return file_.valid() && WriteAll(file_, data, n); }

bool StagedFile::Close() { return file_.Close(); }

}  // namespace mkav
