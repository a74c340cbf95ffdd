#include "core/foreign/lzip_reader.h"

#include <cstdint>
#include <cstring>

#include "core/files/fsutil.h"

namespace mkav {
namespace {

constexpr char kMagic[] = {'L', 'Z', 'I', 'P'};

const char* Failure(lzma_ret result) {
  switch (result) {
    case LZMA_BUF_ERROR: return "unexpected end of file";
    case LZMA_DATA_ERROR: return "a member's data or checks are corrupt";
    case LZMA_MEM_ERROR: return "not enough memory to decode it";
    default: return "a member's header is corrupt";
  }
}

}  // namespace

LzipReader::~LzipReader() { lzma_end(&stream_); }

std::unique_ptr<LzipReader> LzipReader::Open(const std::string& path) {
  std::ifstream file(ExtendedPath(PathFromUtf8(path)), std::ios::binary);
  char head[sizeof kMagic] = {};
  if (!file.read(head, sizeof head) || std::memcmp(head, kMagic, sizeof kMagic) != 0) {
    return nullptr;
  }
  std::unique_ptr<LzipReader> reader(new LzipReader());
  // The members' dictionaries are what the file asks for (at most 512 MiB),
  // as for libarchive's reader.
  if (lzma_lzip_decoder(&reader->stream_, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
    return nullptr;
  }
  std::memcpy(reader->in_.get(), head, sizeof head);
  reader->stream_.next_in = reader->in_.get();
  reader->stream_.avail_in = sizeof head;
  reader->file_ = std::move(file);
  return reader;
}

i64 LzipReader::Read(const u8** data) {
  if (failed_) return -1;
  stream_.next_out = out_.get();
  stream_.avail_out = kBlock;
  while (!ended_ && stream_.avail_out == kBlock) {
    if (stream_.avail_in == 0 && !file_ended_) {
      file_.read(reinterpret_cast<char*>(in_.get()), static_cast<std::streamsize>(kBlock));
      if (file_.bad()) return Fail("cannot read the file");
      stream_.next_in = in_.get();
      stream_.avail_in = static_cast<size_t>(file_.gcount());
      file_ended_ = stream_.avail_in == 0;
    }
    const lzma_ret result = lzma_code(&stream_, file_ended_ ? LZMA_FINISH : LZMA_RUN);
    if (result == LZMA_STREAM_END) {
      ended_ = true;
    } else if (result != LZMA_OK) {
      return Fail(Failure(result));
    }
  }
  *data = out_.get();
  return static_cast<i64>(kBlock - stream_.avail_out);
}

}  // namespace mkav
