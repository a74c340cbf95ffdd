// A compressed file decoded by this system rather than by libarchive, whose
// own readers of some compressions miss damage or data: the foreign reader
// hands libarchive the decoded bytes instead of the file's.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "core/common/types.h"

namespace mkav {

class StreamReader {
 public:
  virtual ~StreamReader() = default;
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // The next decoded bytes: their count, with `*data` pointing at them
  // until the next call; 0 after the last; -1 when the file cannot be read
  // or is damaged, with the reason in `error()`, and on every call after
  // that.
  virtual i64 Read(const u8** data) = 0;
  // Why reading failed, in the decoder's words or this system's.
  const std::string& error() const { return error_; }
  // The compression's name as libarchive gives it ("gzip", "lzip").
  virtual const char* name() const = 0;

 protected:
  // The bytes read from the file, and decoded, at a time.
  static constexpr size_t kBlock = size_t{1} << 18;

  StreamReader()
      : in_(std::make_unique_for_overwrite<u8[]>(kBlock)),
        out_(std::make_unique_for_overwrite<u8[]>(kBlock)) {}
  // Ends the reading with `reason`: this and every later Read give -1.
  i64 Fail(std::string reason) {
    failed_ = true;
    error_ = std::move(reason);
    return -1;
  }

  std::ifstream file_;
  bool failed_ = false;
  std::unique_ptr<u8[]> in_;
  std::unique_ptr<u8[]> out_;

 private:
  std::string error_;
};

}  // namespace mkav
