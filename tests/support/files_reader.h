// An entry reader over files held in memory, for tests: it counts its reads,
// keeps every read-ahead plan it is given, fails every read of one chosen
// entry, and lets a test change a file's bytes between two reads of it.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "core/container/entry_io.h"

namespace kavtest {

using Bytes = std::vector<mkav::u8>;

// Thread-safe.
class FilesReader : public mkav::EntryReader {
 public:
  explicit FilesReader(std::vector<Bytes> files) : files_(std::move(files)) {}

  // False when the range leaves the file's current bytes or the entry is
  // `fail_index`.
  bool Read(mkav::u64 index, mkav::u64 offset, mkav::u8* buffer, mkav::u64 n) override;
  // The same, counted apart.
  bool ReadAt(mkav::u64 index, mkav::u64 offset, mkav::u8* buffer, mkav::u64 n) override;
  void ReadAhead(std::vector<std::pair<mkav::u32, mkav::u64>> plan) override;

  // Gives file `index` new bytes; later reads see them.
  void Replace(mkav::u64 index, Bytes bytes);
  // One entry per file, named "f0", "f1", ..., with the file's size.
  std::vector<mkav::Entry> Entries() const;

  std::atomic<mkav::u64> reads{0};
  std::atomic<mkav::u64> read_ats{0};
  std::atomic<mkav::u64> fail_index{mkav::kAllOnes};
  std::vector<std::vector<std::pair<mkav::u32, mkav::u64>>> plans;

 private:
  bool Copy(mkav::u64 index, mkav::u64 offset, mkav::u8* buffer, mkav::u64 n);

  mutable std::mutex mutex_;
  std::vector<Bytes> files_;
};

}  // namespace kavtest
