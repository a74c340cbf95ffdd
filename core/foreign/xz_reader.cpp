/*
 * Turns xz, lzma or lzip input into decoded blocks, one stream or member per decoder run. Decode
 * feeds liblzma until some output exists; when a stream ends, AfterStream looks at what follows,
 * and StartStream readies the decoder for another. They share the cursor in_next_, which must be
 * brought up to date after each lzma_code call, before AfterStream reads on from it.
 */
#include "core/foreign/xz_reader.h"

#include <cstdint>
#include <string>

namespace mkav {
namespace {

constexpr char kXzMagic[] = "\xFD" "7zXZ";  // and a NUL
// Given apart because the magic ends in a NUL, which a view made from the pointer alone would
// drop.
constexpr size_t kXzMagicSize = 6;
constexpr char kLzipMagic[] = "LZIP";
constexpr char kNotAStream[] = "data after the last stream is not an xz stream";
constexpr char kNotAMember[] = "data after the last member is not an lzip member";
constexpr u32 kVerifiedChecks =
    1u << LZMA_CHECK_CRC32 | 1u << LZMA_CHECK_CRC64 | 1u << LZMA_CHECK_SHA256;

// liblzma's failures as libarchive words them for xz and lzma files.
std::string LibraryFailure(lzma_ret result) {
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

// And for lzip members, in lzip's terms.
const char* MemberFailure(lzma_ret result) {
  switch (result) {
    case LZMA_BUF_ERROR: return "unexpected end of file";
    case LZMA_DATA_ERROR: return "a member's data or checks are corrupt";
    case LZMA_MEM_ERROR: return "not enough memory to decode it";
    default: return "a member's header is corrupt";
  }
}

}  // namespace

XzReader::XzReader(std::unique_ptr<StreamReader> below, Kind kind)
    : LayerReader(std::move(below)), kind_(kind), checked_(kind != Kind::kLzma) {
  // A failure here is only remembered, and shows at the first read.
  StartStream();
}

XzReader::~XzReader() { lzma_end(&stream_); }

const char* XzReader::name() const {
  return kind_ == Kind::kXz ? "xz" : kind_ == Kind::kLzma ? "lzma" : "lzip";
}

i64 XzReader::FailWith(lzma_ret result) {
  return Fail(kind_ == Kind::kLzip ? MemberFailure(result) : LibraryFailure(result));
}

// The decoder is made again in place for each stream, keeping its memory.
// As for libarchive's reader, a stream may ask for any dictionary (an lzip
// member for at most 512 MiB).
bool XzReader::StartStream() {
  // None of the decoders is given LZMA_CONCATENATED, so each stops after one stream and leaves the
  // bytes behind it to AfterStream. LZMA_TELL_ANY_CHECK makes the xz decoder pause with
  // LZMA_GET_CHECK once the stream's header has named its check.
  const lzma_ret made = kind_ == Kind::kXz ? lzma_stream_decoder(&stream_, UINT64_MAX,
                                                                 LZMA_TELL_ANY_CHECK)
                        : kind_ == Kind::kLzma ? lzma_alone_decoder(&stream_, UINT64_MAX)
                                               : lzma_lzip_decoder(&stream_, UINT64_MAX, 0);
  if (made == LZMA_OK) return true;
  FailWith(made);
  return false;
}

int XzReader::AfterStream() {
  if (kind_ == Kind::kLzip) return NextMember(kLzipMagic, kNotAMember);
  if (kind_ == Kind::kLzma) {
    if (!Want(1)) return -1;
    if (Available() == 0) return 0;
    Fail("data follows the end of the stream");
    return -1;
  }
  // The count runs on across refills, since padding may straddle two blocks. Six zeros leave 6 % 4
  // = 2 and fail; four or eight pass, and the bytes after them, if any, must be a stream's magic.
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
  return NextMember(std::string_view(kXzMagic, kXzMagicSize), kNotAStream);
}

i64 XzReader::Decode(const u8** data) {
  if (failed()) return -1;
  stream_.next_out = out_.get();
  stream_.avail_out = kBlock;
  // Goes on until there is output, because returning 0 means the layer's end; an empty stream thus
  // leads straight on to the next.
  while (!ended_ && stream_.avail_out == kBlock) {
    if (Available() == 0 && !below_ended_ && !Refill()) return -1;
    stream_.next_in = in_next_;
    stream_.avail_in = Available();
    // When the input ends inside a stream, liblzma can make no progress and comes to give
    // LZMA_BUF_ERROR, which ends the loop.
    const lzma_ret result = lzma_code(&stream_, below_ended_ ? LZMA_FINISH : LZMA_RUN);
    in_next_ = const_cast<u8*>(stream_.next_in);
    if (result == LZMA_GET_CHECK) {
      // Check id 0 (none) has no bit in the mask. Once cleared, checked_ stays false whatever
      // later streams carry.
      if ((kVerifiedChecks >> lzma_get_check(&stream_) & 1) == 0) checked_ = false;
    } else if (result == LZMA_STREAM_END) {
      const int next = AfterStream();
      if (next < 0) return -1;
      if (next == 0) ended_ = true;
      else if (!StartStream()) return -1;
    } else if (result != LZMA_OK) {
      return FailWith(result);
    }
  }
  *data = out_.get();
  return static_cast<i64>(kBlock - stream_.avail_out);
}

}  // namespace mkav
