#include "cli/pipes.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "cli/system.h"
#include "cli/terminal.h"
#include "core/files/archive_file.h"
#include "core/files/fsutil.h"

namespace mkav::cli {

std::FILE* g_data = nullptr;

namespace {

constexpr u64 kPiece = 1048576;

// The temporary file that holds an archive read from standard input.
std::string stdin_archive;

std::filesystem::path TempFolder() {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path(".") : folder;
}

}  // namespace

bool RedirectForData(bool filter) {
  g_data = OpenDataStream(filter);
  return g_data != nullptr;
}

TempFile::TempFile(const std::string& suffix) {
  const std::filesystem::path folder = TempFolder();
  const std::string stem = "mkav-" + std::to_string(ProcessId()) + "-";
  // Exclusive creation takes the first free name without a window in which
  // another process could put a file or a link there.
  for (u64 n = 0;; ++n) {
    name_ = ShownName(folder / (stem + std::to_string(n) + "-" + suffix));
    bool taken = false;
    // Held from the moment it exists: a signal that ends the command
    // removes it (RemoveHeldSideFiles).
    SideFileMaking making;
    fd_ = CreateNewFile(PathFromUtf8(name_), &taken);
    if (fd_ >= 0) held_ = making.HoldFile(PathFromUtf8(name_));
    if (!taken) return;
  }
}

TempFile::~TempFile() {
  if (fd_ < 0) return;
  CloseFile(fd_);
  // One whose identity could not be read is not held, and goes by its name.
  if (held_ != 0) {
    RemoveSideFile(held_);
    return;
  }
  std::error_code ec;
  std::filesystem::remove(PathFromUtf8(name_), ec);
}

bool SpoolStdin(TempFile& temp, std::string* error) {
  if (IsTerminal(kStdin)) {
    *error = "standard input is a terminal: pipe or redirect the data into mkav";
    return false;
  }
  if (temp.fd() < 0) {
    *error = "cannot write the temporary file " + temp.name();
    return false;
  }
  std::vector<u8> buffer(kPiece);
  u64 offset = 0;
  // A pipe delivers what it has, so only a read of 0 bytes ends the input.
  for (;;) {
    const i64 got = ReadStdin(buffer.data(), buffer.size());
    if (got < 0) {
      *error = "cannot read standard input";
      return false;
    }
    if (got == 0) break;
    if (!WriteAt(temp.fd(), buffer.data(), static_cast<u64>(got), offset)) {
      *error = "cannot write the temporary file " + temp.name() + " (is its disk full?)";
      return false;
    }
    offset += static_cast<u64>(got);
  }
  return true;
}

bool ReadStdinArchive(Args& args, std::unique_ptr<TempFile>& temp) {
  if (args.words.empty() || args.words[0] != "-") return true;
  temp = std::make_unique<TempFile>("in");
  std::string error;
  if (!SpoolStdin(*temp, &error)) {
    std::fprintf(stderr, "%s\n", Printable(error).c_str());
    return false;
  }
  args.words[0] = temp->name();
  args.shown_name = "stdin";
  stdin_archive = temp->name();
  return true;
}

bool IsStdinArchive(const std::string& path) {
  return !stdin_archive.empty() && path == stdin_archive;
}

bool TempArchiveSink::Write(const u8* data, u64 n) {
  if (!cli::WriteAt(fd_, data, n, tell_)) return false;
  tell_ += n;
  return true;
}

bool TempArchiveSink::WriteAt(u64 offset, const u8* data, u64 n) {
  return offset <= tell_ && n <= tell_ - offset && cli::WriteAt(fd_, data, n, offset);
}

bool TempArchiveSink::Truncate(u64 size) {
  if (size > tell_ || !TruncateFile(fd_, size)) return false;
  tell_ = size;
  return true;
}

bool TempArchiveSink::ReadBack(u64 offset, u8* buffer, u64 n) {
  return offset <= tell_ && n <= tell_ - offset && ReadAt(fd_, buffer, n, offset);
}

bool CopyToData(const TempFile& file, u64 size, std::string* error) {
  std::vector<u8> buffer(kPiece);
  for (u64 offset = 0; offset < size;) {
    const u64 n = std::min<u64>(kPiece, size - offset);
    if (!ReadAt(file.fd(), buffer.data(), n, offset)) {
      *error = "cannot read the temporary file " + file.name();
      return false;
    }
    if (std::fwrite(buffer.data(), 1, n, g_data) != n) {
      *error = "cannot write to standard output";
      return false;
    }
    offset += n;
  }
  if (std::fflush(g_data) != 0) {
    *error = "cannot write to standard output";
    return false;
  }
  return true;
}

}  // namespace mkav::cli
