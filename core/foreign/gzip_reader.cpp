/*
 * Inflates gzip members one after another into an output block, taking compressed bytes from the
 * layer below whenever its input runs out. The zlib state lives across calls, so a member may span
 * many blocks.
 */
#include "core/foreign/gzip_reader.h"

#include <zlib.h>

namespace mkav {
namespace {

constexpr int kGzipWindow = 15 + 16;  // zlib's code for gzip members only
constexpr char kMagic[] = "\x1F\x8B";
constexpr char kNotAMember[] = "data after the last member is not a gzip member";

}  // namespace

GzipReader::GzipReader(std::unique_ptr<StreamReader> below)
    : LayerReader(std::move(below)), z_(std::make_unique<z_stream_s>()) {
  started_ = inflateInit2(z_.get(), kGzipWindow) == Z_OK;
}

GzipReader::~GzipReader() {
  if (started_) inflateEnd(z_.get());
}

i64 GzipReader::Decode(const u8** data) {
  if (failed()) return -1;
  if (!started_) return Fail("not enough memory to inflate it");
  z_stream_s& z = *z_;
  z.next_out = out_.get();
  z.avail_out = static_cast<uInt>(kBlock);
  // Stops at the first output, so a block may come back partly filled; 0 bytes are returned only
  // once the last member has ended.
  while (!ended_ && z.avail_out == kBlock) {
    if (Available() == 0 && !below_ended_ && !Refill()) return -1;
    z.next_in = in_next_;
    z.avail_in = static_cast<uInt>(Available());
    const int result = inflate(&z, Z_NO_FLUSH);
    // Must precede NextMember, which then looks at the bytes right after the member's trailer.
    in_next_ = z.next_in;
    // Without input, inflate still gives what it holds; once it has
    // nothing more, the member is cut short.
    if (result == Z_BUF_ERROR && Available() == 0 && below_ended_)
      return Fail("unexpected end of file");
    if (result == Z_STREAM_END) {
      const int next = NextMember(std::string_view(kMagic, 2), kNotAMember);
      if (next < 0) return -1;
      // The reset keeps the gzip-only window setting and starts the next member's CRC-32 and
      // length afresh.
      if (next == 0) ended_ = true;
      else inflateReset(&z);
    } else if (result == Z_MEM_ERROR) {
      return Fail("not enough memory to inflate it");
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
      return Fail(z.msg ? z.msg : "invalid deflate data");
    }
  }
  *data = out_.get();
  return static_cast<i64>(kBlock - z.avail_out);
}

}  // namespace mkav
