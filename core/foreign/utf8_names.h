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
struct archive_entry;

namespace mkav {

// Sets the reader `handle` (its formats already chosen) to take names
// stored without a declared character set as UTF-8, as the POSIX form does
// through the thread's character type; libarchive on Windows would take them
// in the system's code page.
void ReadNamesAsUtf8(archive* handle);

// Gives the entry's names (its path, hard-link and link targets) their UTF-8
// form from the form libarchive converted them into, where that is not
// UTF-8 itself (UTF-16 on Windows); names it could not convert stay as they
// are.
void SettleUtf8Names(archive_entry* entry);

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
