/*
 * Streams the contents of an archive's single file to g_data, which RedirectForData must have
 * opened beforehand. Write passes bytes to a buffered stream, so a failure may surface only when
 * Close flushes it.
 */
#include "cli/stdout_writer.h"

#include <cstdio>

#include "cli/pipes.h"

namespace mkav::cli {
namespace {

bool WriteFailed(EntryWriter* writer, std::string* error) {
  writer->failed = true;
  *error = "cannot write to standard output";
  return false;
}

}  // namespace

bool StdoutWriter::Open(u64, const Entry& entry, std::string* error) {
  // Close does not reset opened, so a second file is refused even after the first is finished.
  if (opened) {
    failed = true;
    *error = "it holds more than one file (" + entry.name + "): -so writes one";
    return false;
  }
  opened = true;
  return true;
}

bool StdoutWriter::Write(u64, const u8* data, u64 n, std::string* error) {
  if (n == 0) return true;
  if (std::fwrite(data, 1, n, g_data) != n) return WriteFailed(this, error);
  return true;
}

bool StdoutWriter::Close(u64, std::string* error) {
  if (std::fflush(g_data) != 0) return WriteFailed(this, error);
  return true;
}

std::string OneFileError(u64 n) {
  return "it holds " + std::to_string(n) + " files: -so writes an archive of one file (for a " +
         "folder, pipe a tar through mkav)";
}

}  // namespace mkav::cli
