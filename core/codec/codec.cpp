/*
 * Turns codec names into coder objects and stored ids into shared decoders, and holds the store
 * codec, the progress record and the chunked copy. Adapters above this layer put their families
 * into a registry through static objects; MakeCodec tries the built-in prefixes first and that
 * registry after them. The first DecoderFor call fills a table indexed by id through MakeCodec, so
 * a family registered later could be made by name but would get no shared decoder.
 */
#include "core/codec/codec.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/codec/codec_bsc.h"
#include "core/codec/codec_lzma.h"
#include "core/codec/codec_tables.h"
#include "core/codec/codec_zstd.h"

namespace mkav {

void Progress::Add(u64 n) {
  done += n;
  if (counter == nullptr) return;
  // Weighs the running total, not n, so that rounding does not build up: at weight 0.5 three calls
  // of Add(1) move the counter by 0, 1 and 0, where weighing each byte alone would never move it.
  // `weight` must not shrink between calls, or the unsigned difference below wraps.
  const u64 v = static_cast<u64>(static_cast<double>(done) * weight);
  counter->fetch_add(v - reported, std::memory_order_relaxed);
  reported = v;
}

bool Progress::CancelRequested() const {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

void Progress::ThrowIfCancelled() const {
  if (CancelRequested()) throw Cancelled{};
}

bool Copy(ByteSource& in, u64 n, ByteSink& out, Progress* progress) {
  if (n == 0) return true;
  std::vector<u8> buffer(std::min<u64>(n, 1048576));
  for (u64 left = n; left > 0;) {
    if (progress != nullptr) progress->ThrowIfCancelled();
    // The last chunk takes the rest: 2500000 bytes go as 1048576, 1048576 and 402848. Chunks
    // written before a failure or cancel stay in `out`.
    const u64 chunk = std::min<u64>(left, buffer.size());
    if (in.Read(buffer.data(), chunk) != chunk) return false;
    if (!out.Write(buffer.data(), chunk)) return false;
    if (progress != nullptr) progress->Add(chunk);
    left -= chunk;
  }
  return true;
}

namespace {

// Keeps a block unchanged.
class StoreCodec final : public Codec {
 public:
  u8 Id() const override { return kCodecStore; }
  const std::string& Name() const override { return name_; }
  bool Encode(const u8* data, u64 size, const BlockHint&,
              std::vector<u8>& out) const override {
    out.insert(out.end(), data, data + size);
    return true;
  }
  bool Decode(const u8* data, u64 size, u8* dst, u64 dst_size,
              Progress*) const override {
    if (size != dst_size) return false;
    // memcpy must not be given null pointers even for zero bytes, and an empty block may come with
    // them.
    if (size != 0) std::memcpy(dst, data, size);
    return true;
  }
  u64 MaxBlock() const override { return kAllOnes; }
  u64 EncodeMemory(u64) const override { return 0; }
  double Speed(bool) const override { return 1000.0; }
  bool EncodeStream(ByteSource& in, u64 size, const BlockHint& hint,
                    ByteSink& out) const override {
    return Copy(in, size, out, hint.progress);
  }
  bool DecodeStream(ByteSource& in, u64 stored_size, ByteSink& out, u64 raw_size,
                    Progress* progress) const override {
    if (stored_size != raw_size) return false;
    return Copy(in, stored_size, out, progress);
  }

 private:
  const std::string name_ = "store";
};

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Both strings are kept as bare pointers, so they must outlive the registry, as literals do.
// `shared` is a full codec name, not a prefix.
struct Family {
  const char* prefix;
  const char* shared;
  CodecFamilyMaker make;
};

// The families of the coders above this layer, filled before `main` by their
// registrations and read-only afterwards.
std::vector<Family>& RegisteredFamilies() {
  // Made on first use, so registrations in other source files work in whatever order their static
  // objects are initialised.
  static std::vector<Family> families;
  return families;
}

// The shared decoders, one per id: the built-in codecs' and then each
// registered family's.
struct SharedDecoders {
  std::array<std::unique_ptr<Codec>, 256> by_id;

  SharedDecoders() {
    // One name per family is enough: the bsc and LZMA decoders, for instance, ignore the stage or
    // preset they were made with.
    for (const char* name : {"store", "bsc-e2", "zstd-9", "lzma-6"}) Add(MakeCodec(name));
    for (const Family& f : RegisteredFamilies()) Add(MakeCodec(f.shared));
    by_id[kCodecTables] = tables::MakeTablesCodec();
  }

  void Add(std::unique_ptr<Codec> codec) {
    // A name its maker refuses leaves the slot null; a later codec with the same id replaces the
    // earlier one.
    if (codec) {
      const u8 id = codec->Id();
      by_id[id] = std::move(codec);
    }
  }
};

}  // namespace

CodecRegistration::CodecRegistration(const char* prefix, const char* shared, CodecFamilyMaker make) {
  RegisteredFamilies().push_back({prefix, shared, make});
}

std::unique_ptr<Codec> MakeStoreCodec() { return std::make_unique<StoreCodec>(); }

std::unique_ptr<Codec> MakeCodec(const std::string& name) {
  if (name == "store") return MakeStoreCodec();
  if (StartsWith(name, "bsc-")) return MakeBscCodec(name);
  if (StartsWith(name, "zstd-")) return MakeZstdCodec(name);
  if (StartsWith(name, "lzma-")) return MakeLzmaCodec(name);
  for (const Family& f : RegisteredFamilies()) {
    // The first matching prefix decides, even when its maker returns null.
    if (StartsWith(name, f.prefix)) return f.make(name);
  }
  return nullptr;
}

const Codec* DecoderFor(u8 id) {
  // Initialisation is thread-safe, but a family maker must not call DecoderFor, as that would
  // re-enter it.
  static const SharedDecoders shared;
  return shared.by_id[id].get();
}

std::string Codec::BlockName(const u8*, u64) const { return CodecIdName(Id()); }

std::string BlockCodecName(u8 id, const u8* block, u64 size) {
  const Codec* decoder = DecoderFor(id);
  return decoder != nullptr ? decoder->BlockName(block, size) : CodecIdName(id);
}

const char* CodecIdName(u8 id) {
  switch (id) {
    case kCodecStore: return "store";
    case kCodecBsc: return "bsc";
    case kCodecLz: return "lz";
    case kCodecKavbin: return "kavbin";
    case kCodecKavcm: return "kavcm";
    case kCodecZstd: return "zstd";
    case kCodecLzma: return "lzma";
    case kCodecTables: return "tables";
    case kCodecMathcodec: return "mathcodec";
    default: return "unknown";
  }
}

}  // namespace mkav
