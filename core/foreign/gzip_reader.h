// The inflated bytes of a gzip file, member after member, each checked
// against the CRC-32 and length its trailer stores. libarchive's own gzip
// reader checks neither, so a damaged .gz or .tar.gz would read as sound:
// the foreign reader hands libarchive these bytes instead of the file's.
//
// Members follow one another while the bytes after a member begin with the
// gzip magic; anything else after a member ends the stream and is ignored,
// as gzip and libarchive ignore it (zero padding, trailing garbage). A file
// that ends inside a member is damaged.
#pragma once

#include <memory>
#include <string>

#include "core/common/types.h"
#include "core/foreign/stream_reader.h"

struct z_stream_s;

namespace mkav {

class GzipReader : public StreamReader {
 public:
  // The reader of the file named by the UTF-8 `path`, or null when it cannot
  // be opened or does not begin as a gzip member does (the magic, the
  // deflate method and no reserved flag): such a file is left to libarchive.
  // Its errors are zlib's reasons ("incorrect data check", "incorrect length
  // check", ...), "unexpected end of file", or "cannot read the file".
  static std::unique_ptr<GzipReader> Open(const std::string& path);
  ~GzipReader() override;

  i64 Read(const u8** data) override;
  const char* name() const override { return "gzip"; }

 private:
  GzipReader();
  // Moves the unread input to the buffer's start and reads the file after
  // it, up to the buffer's size; false when the read fails.
  bool Refill();
  // After a member's end: whether another member follows.
  bool NextMember();

  std::unique_ptr<z_stream_s> z_;
  bool started_ = false;  // inflateInit2 succeeded, so inflateEnd is due
  bool ended_ = false;
};

}  // namespace mkav
