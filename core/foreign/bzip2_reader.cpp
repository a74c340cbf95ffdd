/*
 * Decodes one bzip2 stream after another into output blocks, with libbz2 doing the work on input
 * from the layer below. When a stream ends, Decode asks NextMember whether another follows and, if
 * so, restarts the decoder through StartStream. started_ says whether libbz2 holds live state, so
 * that each successful init is matched by one End.
 */
#include "core/foreign/bzip2_reader.h"

#include <bzlib.h>

namespace mkav {
namespace {

constexpr char kMagic[] = "BZh";
constexpr char kNotAStream[] = "data after the last stream is not a bzip2 stream";

const char* Failure(int result) {
  switch (result) {
    case BZ_DATA_ERROR_MAGIC: return "a stream's header is corrupt";
    case BZ_MEM_ERROR: return "not enough memory to decode it";
    default: return "a block's data or checks are corrupt";
  }
}

}  // namespace

Bzip2Reader::Bzip2Reader(std::unique_ptr<StreamReader> below)
    : LayerReader(std::move(below)), stream_(std::make_unique<bz_stream>()) {
  StartStream();
}

Bzip2Reader::~Bzip2Reader() {
  if (started_) BZ2_bzDecompressEnd(stream_.get());
}

bool Bzip2Reader::StartStream() {
  // The End must come before the struct is cleared, since the struct holds the only pointer to the
  // decoder's memory.
  if (started_) BZ2_bzDecompressEnd(stream_.get());
  *stream_ = bz_stream{};
  const int made = BZ2_bzDecompressInit(stream_.get(), 0, 0);
  started_ = made == BZ_OK;
  if (!started_) Fail(Failure(made));
  return started_;
}

i64 Bzip2Reader::Decode(const u8** data) {
  if (failed()) return -1;
  bz_stream& s = *stream_;
  s.next_out = reinterpret_cast<char*>(out_.get());
  s.avail_out = static_cast<unsigned>(kBlock);
  // A call may take input and give no output yet, so the loop goes on until there is at least one
  // byte or the last stream has ended. A result of 0 thus comes only at the end.
  while (!ended_ && s.avail_out == kBlock) {
    if (Available() == 0 && !below_ended_ && !Refill()) return -1;
    s.next_in = reinterpret_cast<char*>(in_next_);
    s.avail_in = static_cast<unsigned>(Available());
    const unsigned room = s.avail_out;
    const int result = BZ2_bzDecompress(&s);
    const bool used = s.next_in != reinterpret_cast<char*>(in_next_);
    in_next_ = reinterpret_cast<u8*>(s.next_in);
    // Without input, the decoder still gives what it holds; once it has
    // nothing more, the stream is cut short.
    if (result == BZ_OK && !used && s.avail_out == room && below_ended_)
      return Fail("unexpected end of file");
    if (result == BZ_STREAM_END) {
      const int next = NextMember(kMagic, kNotAStream, false);
      if (next < 0) return -1;
      if (next == 0) {
        ended_ = true;
      } else {
        // The next stream's decoder writes on where this one stopped.
        char* const out = s.next_out;
        // StartStream clears the whole struct, so the output position has to be saved before it
        // and put back after.
        const unsigned left = s.avail_out;
        if (!StartStream()) return -1;
        s.next_out = out;
        s.avail_out = left;
      }
    } else if (result != BZ_OK) {
      return Fail(Failure(result));
    }
  }
  *data = out_.get();
  return static_cast<i64>(kBlock - s.avail_out);
}

}  // namespace mkav
