#include "core/foreign/lzip_reader.h"

#include <cstdint>

namespace mkav {
namespace {

constexpr char kMagic[] = "LZIP";
constexpr char kNotAMember[] = "data after the last member is not an lzip member";

const char* Failure(lzma_ret result) {
  switch (result) {
    case LZMA_BUF_ERROR: return "unexpected end of file";
    case LZMA_DATA_ERROR: return "a member's data or checks are corrupt";
    case LZMA_MEM_ERROR: return "not enough memory to decode it";
    default: return "a member's header is corrupt";
  }
}

}  // namespace

LzipReader::LzipReader(std::unique_ptr<StreamReader> below) : LayerReader(std::move(below)) {
  StartMember();
}

LzipReader::~LzipReader() { lzma_end(&stream_); }

// One member at a time, so that what follows each is looked at here
// (liblzma's reading of members one after another passes over the start of
// a magic). The decoder is made again in place, keeping its memory. The
// members' dictionaries are what the file asks for (at most 512 MiB).
bool LzipReader::StartMember() {
  const lzma_ret made = lzma_lzip_decoder(&stream_, UINT64_MAX, 0);
  if (made == LZMA_OK) return true;
  Fail(Failure(made));
  return false;
}

i64 LzipReader::Decode(const u8** data) {
  if (failed()) return -1;
  stream_.next_out = out_.get();
  stream_.avail_out = kBlock;
  while (!ended_ && stream_.avail_out == kBlock) {
    if (Available() == 0 && !below_ended_ && !Refill()) return -1;
    stream_.next_in = in_next_;
    stream_.avail_in = Available();
    const lzma_ret result = lzma_code(&stream_, below_ended_ ? LZMA_FINISH : LZMA_RUN);
    in_next_ = const_cast<u8*>(stream_.next_in);
    if (result == LZMA_STREAM_END) {
      const int next = NextMember(kMagic, kNotAMember);
      if (next < 0) return -1;
      if (next == 0) ended_ = true;
      else if (!StartMember()) return -1;
    } else if (result != LZMA_OK) {
      return Fail(Failure(result));
    }
  }
  *data = out_.get();
  return static_cast<i64>(kBlock - stream_.avail_out);
}

}  // namespace mkav
