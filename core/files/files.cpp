// The parts of the file layer that are the same on every system.
#include "core/files/files.h"

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files/files_system.h"

namespace mkav {
namespace {

constexpr u64 kStreamBuffer = 0x100000;  // buffer of a `File` stream

}  // namespace

// ReadUpTo also succeeds when the file ends early, so the count comparison is what turns a short
// read into false.
bool ReadAll(const FileHandle& file, u64 offset, void* buffer, u64 n) {
  u64 got = 0;
  return ReadUpTo(file, offset, buffer, n, &got) && got == n;
}

bool WalkFolder(const std::filesystem::path& root, const WalkVisitor& visit,
                std::filesystem::path& failed) {
  failed.clear();
  // Folders still to be listed wait on this explicit stack, so a deep tree costs heap memory and
  // not call depth.
  std::vector<std::filesystem::path> stack{root};
  std::vector<std::filesystem::path> found;
  std::vector<files_system::FolderItem> items;
  bool is_root = true;
  while (!stack.empty()) {
    const std::filesystem::path folder = std::move(stack.back());
    stack.pop_back();
    if (!files_system::ReadFolder(folder, is_root, &items)) {
      // Copying the path may allocate and change errno, so the reason is saved first and put back
      // for the caller.
      const int error = errno;
      failed = folder;
      errno = error;
      return false;
    }
    is_root = false;
    found.clear();
    for (files_system::FolderItem& item : items) {
      if (!visit(item.path, item.type)) {
        failed.clear();
        return false;
      }
      // The path is moved out only after the visitor has seen it. A link has the type symlink and
      // is never queued, so link cycles cannot trap the walk.
      if (item.type == std::filesystem::file_type::directory) found.push_back(std::move(item.path));
    }
    // Pushed in reverse because the stack pops from its end: with a and b found, b goes in first,
    // then a, so a and everything below it is walked before b.
    stack.insert(stack.end(), std::make_move_iterator(found.rbegin()),
                 std::make_move_iterator(found.rend()));
  }
  return true;
}

// File

File::~File() { Close(); }

bool File::Open(const std::filesystem::path& path, const char* mode) {
  // The result is dropped here, so a caller that must know whether the previous file's last bytes
  // were written calls Close itself first.
  Close();
  std::string m = mode;
  const bool write = m.find('w') != std::string::npos;
  const bool plus = m.find('+') != std::string::npos;
  const std::size_t x = m.find('x');
  if (x != std::string::npos) m.erase(x, 1);  // the C runtimes' own streams need not know it
  // "w+bx" arrives as "w+b" with write, plus and the exclusive flag all true.
  return Adopt(files_system::OpenStream(path, m.c_str(), write, plus, x != std::string::npos));
}

bool File::Adopt(std::FILE* stream) {
  stream_ = stream;
  if (stream_ == nullptr) return false;
  // Allocated at the first successful open and reused by later ones. The stream uses this memory
  // until fclose, so it must outlive the stream.
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kStreamBuffer);
  // setvbuf must come before any other operation on the stream.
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

bool File::Seek(u64 position) {
  return stream_ != nullptr && files_system::SeekStream(stream_, position, SEEK_SET);
}

bool File::SeekEnd() { return stream_ != nullptr && files_system::SeekStream(stream_, 0, SEEK_END); }

bool File::Truncate(u64 n) {
  // Bytes still buffered would otherwise be written after the cut and could lengthen the file
  // again; if the flush fails, the length is left alone.
  return stream_ != nullptr && std::fflush(stream_) == 0 && files_system::TruncateStream(stream_, n);
}

bool File::Sync() {
  return stream_ != nullptr && std::fflush(stream_) == 0 && files_system::SyncStream(stream_);
}

bool File::Close() {
  if (stream_ == nullptr) return true;
  const bool ok = std::fclose(stream_) == 0;
  // After fclose the stream is unusable even on failure, so the pointer is dropped either way and
  // a second Close returns true.
  stream_ = nullptr;
  return ok;
}

// StagedFile

StagedFile::~StagedFile() { Close(); }

bool StagedFile::Write(const void* data, u64 n) { return file_.valid() && WriteAll(file_, data, n); }

bool StagedFile::Close() { return file_.Close(); }

}  // namespace mkav
