// libarchive and the system's names. libarchive converts names through the
// calling thread's character type on POSIX systems. Under the "C" one every
// process starts in, names it holds as UTF-16 (7-Zip) or as flagged UTF-8
// (zip) have no form at all, and the entries would be lost. On Windows it
// converts through UTF-16 itself and needs nothing, but a file's name
// reaches it only in UTF-16.
#pragma once

#include <cstddef>
#include <string>

struct archive;

namespace mkav {

// Opens the reader `handle` on the archive file named by the UTF-8 `path`
// (its bytes on POSIX, its extended UTF-16 form on Windows), reading
// `block` bytes at a time. libarchive's result.
int OpenArchiveFile(archive* handle, const std::string& path, std::size_t block);

// While one lives, the thread reads names as UTF-8, whatever the
// environment's locale; the thread's own setting comes back after.
class Utf8Names {
 public:
  Utf8Names();
  ~Utf8Names();
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  void* previous_ = nullptr;  // the thread's own setting, where there is one
};

}  // namespace mkav
