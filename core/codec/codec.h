// The block-codec interface: every block of an archive, and the packed form of
// the archive's tables, is coded through `Codec`. Codecs are made by name
// (`MakeCodec`) and found by the one-byte id stored in archives (`DecoderFor`).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/common/types.h"

namespace mkav {

// Thrown by a coding call or a copy that sees the cancel flag set. It carries
// no message; the callers word "cancelled".
class Cancelled {};

// Progress and cancel record of one coding call on one thread. Only `counter`
// is shared (and updated atomically); `done` and `reported` are plain.
struct Progress {
  std::atomic<u64>* counter = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  double weight = 1.0;
  u64 done = 0;
  u64 reported = 0;

  // Adds n bytes: `counter` advances by the weighted growth of `done`.
  void Add(u64 n);
  // True when a cancel flag is given and set.
  bool CancelRequested() const;
  // Throws `Cancelled` when CancelRequested().
  void ThrowIfCancelled() const;
};

// Per-block context of every encode.
struct BlockHint {
  u8 text = 0;    // 1 for a text or code stream, or one carrying filter 10
  u8 filter = 0;  // the stream's filter id (0 to 14)
  u8 kind = 0;    // the stream's sub-kind (the code kind for executables)
  Progress* progress = nullptr;
  std::vector<u64> cuts;  // ascending offsets where member files begin
};

// A stream of bytes. A short count means the end of the data or a failure.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual u64 Read(u8* buffer, u64 n) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool Write(const u8* data, u64 n) = 0;
};

// A block codec. Objects hold only their name and one setting, are immutable
// and may be used by any number of threads at once. Data errors give false and
// never throw; `Cancelled` is the only exception a coding call lets out.
class Codec {
 public:
  virtual ~Codec() = default;
  // The codec id written into archives.
  virtual u8 Id() const = 0;
  // The full name the codec was made from.
  virtual const std::string& Name() const = 0;
  // Appends the coded block to `out`; on false `out` keeps its length.
  virtual bool Encode(const u8* data, u64 size, const BlockHint& hint,
                      std::vector<u8>& out) const = 0;
  // Decodes a coded block into exactly `dst_size` bytes; `progress` may be null.
  virtual bool Decode(const u8* data, u64 size, u8* dst, u64 dst_size,
                      Progress* progress) const = 0;
  // Largest block accepted; all ones means no limit.
  virtual u64 MaxBlock() const { return 1073741824; }
  // Memory one Encode of a block of `size` bytes needs.
  virtual u64 EncodeMemory(u64 size) const { return 4 * size + 67108864; }
  // Memory one Decode of this stored block needs; may read its first bytes.
  virtual u64 DecodeMemory(const u8* data, u64 stored_size, u64 raw_size) const {
    (void)data;
    (void)stored_size;
    return EncodeMemory(raw_size);
  }
  // The most memory one Decode of a block this codec makes of `raw_size`
  // bytes needs: DecodeMemory of any such block is no more.
  virtual u64 DecodeMemoryFor(u64 raw_size) const { return EncodeMemory(raw_size); }
  // Threads one coding call keeps busy.
  virtual int Threads() const { return 1; }
  virtual int ThreadsFor(u64 size) const {
    (void)size;
    return Threads();
  }
  // Expected throughput in millions of bytes per second.
  virtual double Speed(bool text) const {
    (void)text;
    return 4.0;
  }
  // Streamed coding; false means "not supported" unless a codec overrides it.
  virtual bool EncodeStream(ByteSource& in, u64 size, const BlockHint& hint,
                            ByteSink& out) const {
    (void)in, (void)size, (void)hint, (void)out;
    return false;
  }
  virtual bool DecodeStream(ByteSource& in, u64 stored_size, ByteSink& out,
                            u64 raw_size, Progress* progress) const {
    (void)in, (void)stored_size, (void)out, (void)raw_size, (void)progress;
    return false;
  }
  // The full name of the codec that coded a stored block, as far as the
  // block's first `size` bytes at `block` tell it (the block-sorting coder
  // records its entropy stage); else the family's listing name (CodecIdName
  // of Id()). Never reads more than kBlockNameBytes.
  virtual std::string BlockName(const u8* block, u64 size) const;
};

// How many of a block's first bytes BlockName reads at most.
inline constexpr u64 kBlockNameBytes = 32;

// Codec ids stored in block records and in the packed-tables header.
enum CodecId : u8 {
  kCodecStore = 0,
  kCodecBsc = 1,
  kCodecLz = 4,
  kCodecKavbin = 5,
  kCodecKavcm = 7,
  kCodecZstd = 8,
  kCodecLzma = 9,
  kCodecTables = 10,
  kCodecMathcodec = 11,
};

// An owned codec for `name`, or null when no codec accepts the name. Names are
// matched exactly and case-sensitively.
std::unique_ptr<Codec> MakeCodec(const std::string& name);

// Makes the codec of a name its family accepts, or null.
using CodecFamilyMaker = std::unique_ptr<Codec> (*)(const std::string& name);

// Adds the family of names beginning with `prefix` to the registry; the codec
// of `shared` becomes the shared decoder of the family's id. The own coders
// stand above this layer, so each registers itself through a static object of
// this type in its adapter (the engine is linked whole, so every adapter is
// present before `main` runs). Prefixes must not overlap.
struct CodecRegistration {
  CodecRegistration(const char* prefix, const char* shared, CodecFamilyMaker make);
};

std::unique_ptr<Codec> MakeStoreCodec();

// The process-wide decoder of a codec id, or null for an id without one. The
// shared decoders are made together on the first call and live until exit.
const Codec* DecoderFor(u8 id);

// The listing name of a codec id ("unknown" for unassigned ids).
const char* CodecIdName(u8 id);

// The name listings give a block of codec `id` whose first `size` bytes
// (at most kBlockNameBytes are read) are at `block`: the BlockName of the
// id's shared decoder, or CodecIdName for an id without one. For the codecs
// whose blocks record it, the Name() of the codec that coded the block, as
// compressing reports it.
std::string BlockCodecName(u8 id, const u8* block, u64 size);

// Copies n bytes from `in` to `out` in chunks of at most 1 MiB. With a
// progress record it tests the cancel flag before every chunk (throwing
// `Cancelled`) and reports each chunk. False on a short read or failed write.
bool Copy(ByteSource& in, u64 n, ByteSink& out, Progress* progress);

}  // namespace mkav
