// The decoded bytes of an lzip file, member after member, each checked
// against the CRC-32 and sizes its trailer stores. libarchive's own lzip
// reader ends the file at its first empty member, dropping the members after
// it, and checks nothing of an empty member's trailer.
//
// Members follow one another while the bytes after a member begin with the
// lzip magic; anything else after a member ends the file and is ignored
// (liblzma's reading, as lzip ignores trailing data). A file that ends
// inside a member is damaged.
#pragma once

#include <lzma.h>

#include <memory>
#include <string>

#include "core/foreign/stream_reader.h"

namespace mkav {

class LzipReader : public StreamReader {
 public:
  // The reader of the file named by the UTF-8 `path`, or null when it cannot
  // be opened or does not begin with the lzip magic: such a file is left to
  // libarchive. Its errors are "unexpected end of file", "a member's data or
  // checks are corrupt", "a member's header is corrupt", "not enough memory
  // to decode it" and "cannot read the file".
  static std::unique_ptr<LzipReader> Open(const std::string& path);
  ~LzipReader() override;

  i64 Read(const u8** data) override;
  const char* name() const override { return "lzip"; }

 private:
  LzipReader() = default;

  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool file_ended_ = false;
  bool ended_ = false;
};

}  // namespace mkav
