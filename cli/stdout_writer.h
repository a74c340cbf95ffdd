// The entry writer of `d -so`: the one file of an archive, to standard
// output.
#pragma once

#include <string>

#include "core/container/entry_io.h"

namespace mkav::cli {

// Writes the contents of the first file opened to g_data; refuses a second
// file. Its own failures set `failed`.
class StdoutWriter final : public EntryWriter {
 public:
  bool Directory(const Entry&, std::string*) override { return true; }
  // The first file only; later ones fail with "it holds more than one file
  // (" + name + "): -so writes one".
  bool Open(u64 id, const Entry& entry, std::string* error) override;
  // Fails with "cannot write to standard output" on a short write.
  bool Write(u64 id, const u8* data, u64 n, std::string* error) override;
  // Flushes; the same failure text.
  bool Close(u64 id, std::string* error) override;
  bool Commit(u64, std::string*) override { return true; }
  void Abort(u64) override {}

  bool opened = false;
};

// "it holds " + n + " files: -so writes an archive of one file (for a
// folder, pipe a tar through mkav)".
std::string OneFileError(u64 n);

}  // namespace mkav::cli
