// The compression layers of a foreign file, each decoded by this system
// rather than by libarchive, whose filters miss damage or data (a gzip
// member's checks, lzip members after an empty one, whatever follows the
// last member). Layers are chained: the file's bytes feed the outermost
// layer, whose output feeds the next (an .lz inside a .gz), and the formats
// read only the innermost layer's output.
//
// Every layer checks what its compression checks (a CRC, a size) and what
// follows its last member or frame: another member, zero padding where the
// format's own tool takes it as such (gzip and lzip; xz's own stream
// padding), or nothing. Anything else is damage, as is a member cut short.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/types.h"

namespace mkav {

class StreamReader {
 public:
  virtual ~StreamReader() = default;
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // The next bytes: their count, with `*data` pointing at them until the
  // next call; 0 after the last, once the layer and every layer below it
  // were read to their ends and found sound; -1 when the input cannot be
  // read or is damaged, with the reason in `error()`, and on every call
  // after that.
  i64 Read(const u8** data);
  // Copies up to `n` of the next bytes into `out`: their count, 0 at the
  // end, -1 as Read.
  i64 ReadInto(u8* out, size_t n);
  // The first `n` bytes still to be read (fewer when fewer are left),
  // without taking them; false when reading fails.
  bool Peek(size_t n, std::string_view* head);

  // Why reading failed: "the gzip stream is damaged: " and the reason,
  // naming the layer that failed, or the file's own failure.
  const std::string& error() const { return error_; }
  bool failed() const { return failed_; }
  // libarchive's name of the compression ("gzip", "compress (.Z)"); empty
  // for the file itself.
  virtual const char* name() const = 0;
  // Whether a check of the compression covered all it gave, as far as it
  // was read: gzip, bzip2 and lzip always; xz and zstd as each stream or
  // frame says; lzma and compress (.Z) never.
  virtual bool Checked() const = 0;

 protected:
  StreamReader() = default;
  // The next decoded bytes, as Read.
  virtual i64 Decode(const u8** data) = 0;
  // Ends the reading: this and every later Read give -1. `reason` is the
  // layer's own; a layer that fails because the one below it did takes its
  // message whole (FailBelow).
  i64 Fail(const std::string& reason);
  i64 FailBelow(const StreamReader& below);

 private:
  bool failed_ = false;
  std::string error_;
  std::string head_;      // bytes peeked at and not yet read
  size_t head_used_ = 0;  // of head_, given out by Read
  const u8* held_ = nullptr;  // what ReadInto has not yet copied of the last Read
  size_t held_size_ = 0;
};

// A layer that decodes the bytes of the layer below it, read in blocks.
class LayerReader : public StreamReader {
 public:
  ~LayerReader() override;

 protected:
  explicit LayerReader(std::unique_ptr<StreamReader> below);
  // Keeps the `in_end_ - in_next_` input bytes not yet used, moved to the
  // buffer's start, and reads more after them. False when the layer below
  // failed (this one has failed too); `below_ended_` once it has no more.
  bool Refill();
  // Input at hand: at least `n` bytes, or all that is left; false when the
  // layer below failed.
  bool Want(size_t n);
  size_t Available() const { return static_cast<size_t>(in_end_ - in_next_); }
  // After a member: 1 when the input goes on with `magic`, another
  // member; 0 when it ends there, or, with `zeros`, only zero bytes follow
  // (read whole); -1 when the layer failed: input that ends inside a
  // member's magic is cut short, anything else is damage, told by `reason`.
  int NextMember(std::string_view magic, const char* reason, bool zeros = true);
  // True when nothing but zero bytes follows (all of them are read), else
  // fails with `reason` and gives false.
  bool OnlyZerosFollow(const char* reason);

  // The bytes read from below, and decoded, at a time.
  static constexpr size_t kBlock = size_t{1} << 18;

  std::unique_ptr<StreamReader> below_;
  std::unique_ptr<u8[]> in_;
  u8* in_next_ = nullptr;  // the input not yet used: [in_next_, in_end_)
  u8* in_end_ = nullptr;
  bool below_ended_ = false;
  std::unique_ptr<u8[]> out_;
};

class ForeignFile;

// The layers of `file`, outermost first, as its bytes and then each layer's
// output begin (a gzip, bzip2, xz, lzma, lzip, zstd or compress stream), at
// most a few deep; the last is the one the formats read. The file alone
// (no layer) when it is not compressed. A layer that fails as its first
// bytes are read ends the chain failed: `top->error()` says why.
struct StreamLayers {
  std::unique_ptr<StreamReader> top;  // never null
  std::vector<std::string> names;     // the layers' names, outermost first
  // Which layers carry a check (Checked), read when the top has ended.
  std::vector<const StreamReader*> layers;
};
StreamLayers OpenStreamLayers(const ForeignFile& file);

// The compression whose stream `head` (a file's or a layer's first bytes)
// begins, by libarchive's name, or null.
const char* CompressionOf(std::string_view head);

}  // namespace mkav
