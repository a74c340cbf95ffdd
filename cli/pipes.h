// Pipes: the data stream on the first standard output, temporary files that
// hold standard input or an archive bound for standard output, and the two
// process measurements that -v prints.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "cli/args.h"
#include "core/container/archive_io.h"

namespace mkav::cli {

// The data stream: a duplicate of the standard output the process started
// with, open only when a command writes data there.
extern std::FILE* g_data;

// Points descriptor 1 away from the first standard output (to the null
// device in filter mode, else to standard error) and opens g_data on a
// duplicate of it, so that only data reaches it. A closed pipe there then
// fails writes instead of ending the process. False when that fails.
bool RedirectForData(bool filter);

// A file in the temporary folder ($TMPDIR, else /tmp on Linux; TEMP on
// Windows; "." when none can be found), named "mkav-" + process id + "-" + n +
// "-" + suffix for the first n at which it could be created exclusively
// (CreateNewFile). Destroying it closes and removes the file, and so does a
// signal that ends the program (a side file of archive_file.h).
class TempFile {
 public:
  explicit TempFile(const std::string& suffix);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Open for reading and writing; -1 when no file could be created.
  int fd() const { return fd_; }
  // The path in UTF-8 as messages show it (ShownName; the last candidate
  // tried when none was created).
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  std::string name_;
  u64 held_ = 0;  // as a side file
};

// Copies standard input into `temp` until the end of the input. Errors:
// "standard input is a terminal: pipe or redirect the data into mkav",
// "cannot write the temporary file " + name (+ " (is its disk full?)" for a
// failed write), "cannot read standard input".
bool SpoolStdin(TempFile& temp, std::string* error);

// When the first word of `args` is "-", spools standard input into a new
// temporary file held by `temp`, makes its name the first word and "stdin"
// the shown name. On failure prints the message to standard error.
bool ReadStdinArchive(Args& args, std::unique_ptr<TempFile>& temp);

// `path` is the temporary file of ReadStdinArchive: the archive came from
// standard input, and advice must not send the user to that file, which is
// gone when the command ends.
bool IsStdinArchive(const std::string& path);

// An archive sink over a temporary file: the archive bound for standard
// output, copied there once it is complete.
class TempArchiveSink : public ArchiveSink {
 public:
  explicit TempArchiveSink(const TempFile& file) : fd_(file.fd()) {}
  bool Write(const u8* data, u64 n) override;
  u64 Tell() const override { return tell_; }
  bool WriteAt(u64 offset, const u8* data, u64 n) override;
  bool Truncate(u64 size) override;
  bool ReadBack(u64 offset, u8* buffer, u64 n) override;

 private:
  int fd_;
  u64 tell_ = 0;
};

// Copies the first `size` bytes of `file` to g_data in pieces of 1 MiB and
// flushes it. Errors: "cannot read the temporary file " + name, "cannot
// write to standard output".
bool CopyToData(const TempFile& file, u64 size, std::string* error);

}  // namespace mkav::cli
