#include "core/foreign/xz_reader.h"

#include <cstdint>
#include <string>

namespace mkav {
namespace {

constexpr char kMagic[] = "\xFD" "7zXZ";  // and a NUL
constexpr size_t kMagicSize = 6;
constexpr char kNotAStream[] = "data after the last stream is not an xz stream";
constexpr u32 kVerifiedChecks =
    1u << LZMA_CHECK_CRC32 | 1u << LZMA_CHECK_CRC64 | 1u << LZMA_CHECK_SHA256;

std::string Failure(lzma_ret result) {
  const char* why = "unknown error";
  switch (result) {
    case LZMA_MEM_ERROR: why = "cannot allocate memory"; break;
    case LZMA_MEMLIMIT_ERROR: why = "memory usage limit reached"; break;
    case LZMA_FORMAT_ERROR: why = "format not recognized"; break;
    case LZMA_OPTIONS_ERROR: why = "invalid or unsupported options"; break;
    case LZMA_DATA_ERROR: why = "corrupted input data"; break;
    case LZMA_BUF_ERROR: why = "no progress is possible"; break;
    default: break;
  }
  return std::string("lzma library error: ") + why;
}

}  // namespace

XzReader::XzReader(std::unique_ptr<StreamReader> below, bool alone)
    : LayerReader(std::move(below)), alone_(alone), checked_(!alone) {
  StartStream();
}

XzReader::~XzReader() { lzma_end(&stream_); }

// One stream at a time, so that what follows each is looked at here. As
// for libarchive's reader, a stream may ask for any dictionary.
bool XzReader::StartStream() {
  const lzma_ret made = alone_ ? lzma_alone_decoder(&stream_, UINT64_MAX)
                               : lzma_stream_decoder(&stream_, UINT64_MAX, LZMA_TELL_ANY_CHECK);
  if (made == LZMA_OK) return true;
  Fail(Failure(made));
  return false;
}

int XzReader::AfterStream() {
  if (alone_) {
    if (!Want(1)) return -1;
    if (Available() == 0) return 0;
    Fail("data follows the end of the stream");
    return -1;
  }
  u64 zeros = 0;
  for (;;) {
    while (in_next_ < in_end_ && *in_next_ == 0) {
      ++in_next_;
      ++zeros;
    }
    if (in_next_ < in_end_ || below_ended_) break;
    if (!Refill()) return -1;
  }
  if (zeros % 4 != 0) {
    Fail("the stream padding is not a multiple of four bytes");
    return -1;
  }
  return NextMember(std::string_view(kMagic, kMagicSize), kNotAStream);
}

i64 XzReader::Decode(const u8** data) {
  if (failed()) return -1;
  stream_.next_out = out_.get();
  stream_.avail_out = kBlock;
  while (!ended_ && stream_.avail_out == kBlock) {
    if (Available() == 0 && !below_ended_ && !Refill()) return -1;
    stream_.next_in = in_next_;
    stream_.avail_in = Available();
    const lzma_ret result = lzma_code(&stream_, below_ended_ ? LZMA_FINISH : LZMA_RUN);
    in_next_ = const_cast<u8*>(stream_.next_in);
    if (result == LZMA_GET_CHECK) {
      if ((kVerifiedChecks >> lzma_get_check(&stream_) & 1) == 0) checked_ = false;
    } else if (result == LZMA_STREAM_END) {
      const int next = AfterStream();
      if (next < 0) return -1;
      if (next == 0) ended_ = true;
      else if (!StartStream()) return -1;
    } else if (result != LZMA_OK) {
      return Fail(Failure(result));
    }
  }
  *data = out_.get();
  return static_cast<i64>(kBlock - stream_.avail_out);
}

}  // namespace mkav
