#include "core/foreign/stream_reader.h"

#include <cstring>

#include "core/foreign/bzip2_reader.h"
#include "core/foreign/compress_reader.h"
#include "core/foreign/foreign_file.h"
#include "core/foreign/gzip_reader.h"
#include "core/foreign/xz_reader.h"
#include "core/foreign/zstd_reader.h"

namespace mkav {
namespace {

// A compression inside a compression inside ... is a few layers deep at
// most; a file that decodes to itself (there are such gzip files) would
// otherwise be opened for ever. Below this, bytes are the formats' own.
constexpr size_t kMostLayers = 8;
// The bytes that tell every compression's start (bzip2's 10 the most).
constexpr size_t kHeadLook = 16;

// The file's own bytes, the bottom of every chain.
class FileBytes final : public StreamReader {
 public:
  explicit FileBytes(const ForeignFile& file)
      : file_(file), block_(std::make_unique_for_overwrite<u8[]>(kBlock)) {}
  const char* name() const override { return ""; }
  bool Checked() const override { return false; }

 private:
  // As much as a layer above takes at a time.
  static constexpr size_t kBlock = size_t{1} << 18;

  i64 Decode(const u8** data) override {
    u64 got = 0;
    if (!file_.ReadAt(at_, block_.get(), kBlock, &got)) return Fail("cannot read the file");
    at_ += got;
    *data = block_.get();
    return static_cast<i64>(got);
  }

  const ForeignFile& file_;
  std::unique_ptr<u8[]> block_;
  u64 at_ = 0;
};

bool Begins(std::string_view head, std::string_view magic) {
  return head.substr(0, magic.size()) == magic;
}

u64 Little(std::string_view bytes) {
  u64 value = 0;
  for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | static_cast<u8>(bytes[i]);
  return value;
}

// An lzma ("alone") header has no magic: its properties byte, a dictionary
// size as the tools write them (2^n or 2^n + 2^(n-1), from 4 KiB to 1.5 GiB)
// and an uncompressed size that is unknown (all ones) or below 256 GiB.
bool LzmaHeader(std::string_view head) {
  if (head.size() < 13 || static_cast<u8>(head[0]) > (4 * 5 + 4) * 9 + 8) return false;
  const u64 dictionary = Little(head.substr(1, 4));
  bool usual = false;
  for (int n = 12; n <= 30 && !usual; ++n)
    usual = dictionary == u64{1} << n || dictionary == (u64{3} << (n - 1));
  const u64 size = Little(head.substr(5, 8));
  return usual && (size == ~u64{0} || size < (u64{1} << 38));
}

std::unique_ptr<StreamReader> NewLayer(std::string_view name, std::unique_ptr<StreamReader> below) {
  if (name == "gzip") return std::make_unique<GzipReader>(std::move(below));
  if (name == "bzip2") return std::make_unique<Bzip2Reader>(std::move(below));
  if (name == "xz") return std::make_unique<XzReader>(std::move(below), XzReader::Kind::kXz);
  if (name == "lzma") return std::make_unique<XzReader>(std::move(below), XzReader::Kind::kLzma);
  if (name == "lzip") return std::make_unique<XzReader>(std::move(below), XzReader::Kind::kLzip);
  if (name == "zstd") return std::make_unique<ZstdReader>(std::move(below));
  return std::make_unique<CompressReader>(std::move(below));
}

}  // namespace

i64 StreamReader::Read(const u8** data) {
  if (failed_) return -1;
  if (head_used_ < head_.size()) {
    *data = reinterpret_cast<const u8*>(head_.data()) + head_used_;
    const size_t n = head_.size() - head_used_;
    head_used_ = head_.size();
    return static_cast<i64>(n);
  }
  return Decode(data);
}

i64 StreamReader::ReadInto(u8* out, size_t n) {
  while (held_size_ == 0) {
    const i64 got = Read(&held_);
    if (got <= 0) return got;
    held_size_ = static_cast<size_t>(got);
  }
  const size_t take = std::min(n, held_size_);
  std::memcpy(out, held_, take);
  held_ += take;
  held_size_ -= take;
  return static_cast<i64>(take);
}

bool StreamReader::Peek(size_t n, std::string_view* head) {
  // What ReadInto holds of the last Read (perhaps of head_ itself) comes
  // first, then what is left of head_.
  std::string ahead(reinterpret_cast<const char*>(held_), held_size_);
  ahead.append(head_, head_used_);
  head_ = std::move(ahead);
  head_used_ = 0;
  held_size_ = 0;
  while (head_.size() < n) {
    const u8* data = nullptr;
    const i64 got = failed_ ? -1 : Decode(&data);
    if (got < 0) return false;
    if (got == 0) break;
    head_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(got));
  }
  *head = std::string_view(head_).substr(0, n);
  return true;
}

i64 StreamReader::Fail(const std::string& reason) {
  failed_ = true;
  error_ = *name() ? std::string("the ") + name() + " stream is damaged: " + reason : reason;
  return -1;
}

i64 StreamReader::FailBelow(const StreamReader& below) {
  if (!*below.name()) return Fail(below.error());
  failed_ = true;
  error_ = below.error();
  return -1;
}

LayerReader::LayerReader(std::unique_ptr<StreamReader> below)
    : below_(std::move(below)),
      in_(std::make_unique_for_overwrite<u8[]>(kBlock)),
      in_next_(in_.get()),
      in_end_(in_.get()),
      out_(std::make_unique_for_overwrite<u8[]>(kBlock)) {}

LayerReader::~LayerReader() = default;

bool LayerReader::Refill() {
  const size_t kept = Available();
  if (kept > 0 && in_next_ != in_.get()) std::memmove(in_.get(), in_next_, kept);
  in_next_ = in_.get();
  in_end_ = in_.get() + kept;
  while (!below_ended_ && in_end_ < in_.get() + kBlock) {
    const i64 got = below_->ReadInto(in_end_, static_cast<size_t>(in_.get() + kBlock - in_end_));
    if (got < 0) {
      FailBelow(*below_);
      return false;
    }
    if (got == 0) {
      below_ended_ = true;
    } else {
      in_end_ += got;
      // One block of the layer below at a time: decoding starts as soon as
      // there is input, as with the file's own bytes.
      break;
    }
  }
  return true;
}

bool LayerReader::Want(size_t n) {
  while (Available() < n && !below_ended_) {
    if (!Refill()) return false;
  }
  return true;
}

int LayerReader::NextMember(std::string_view magic, const char* reason, bool zeros) {
  if (!Want(magic.size())) return -1;
  const std::string_view next(reinterpret_cast<const char*>(in_next_),
                              std::min(Available(), magic.size()));
  if (next.empty()) return 0;
  if (next == magic) return 1;
  if (next.size() < magic.size() && magic.substr(0, next.size()) == next) {
    Fail("unexpected end of file");
    return -1;
  }
  if (!zeros) {
    Fail(reason);
    return -1;
  }
  return OnlyZerosFollow(reason) ? 0 : -1;
}

bool LayerReader::OnlyZerosFollow(const char* reason) {
  for (;;) {
    for (const u8* p = in_next_; p < in_end_; ++p) {
      if (*p != 0) {
        in_next_ = const_cast<u8*>(p);
        Fail(reason);
        return false;
      }
    }
    in_next_ = in_end_;
    if (below_ended_) return true;
    if (!Refill()) return false;
  }
}

const char* CompressionOf(std::string_view head) {
  if (Begins(head, "\x1F\x8B\x08") && head.size() >= 4 && (static_cast<u8>(head[3]) & 0xE0) == 0)
    return "gzip";
  if (Begins(head, "BZh") && head.size() >= 10 && head[3] >= '1' && head[3] <= '9' &&
      (head.substr(4, 6) == "\x31\x41\x59\x26\x53\x59" ||
       head.substr(4, 6) == "\x17\x72\x45\x38\x50\x90"))
    return "bzip2";
  if (Begins(head, std::string_view("\xFD" "7zXZ\0", 6))) return "xz";
  if (Begins(head, "LZIP")) return "lzip";
  if (Begins(head, "\x28\xB5\x2F\xFD")) return "zstd";
  if (head.size() >= 4 && (static_cast<u8>(head[0]) & 0xF0) == 0x50 &&
      head.substr(1, 3) == "\x2A\x4D\x18")
    return "zstd";  // a skippable frame first
  if (Begins(head, "\x1F\x9D") && head.size() >= 3 && (static_cast<u8>(head[2]) & 0x60) == 0 &&
      (head[2] & 0x1F) >= 9 && (head[2] & 0x1F) <= 16)
    return "compress (.Z)";
  if (LzmaHeader(head)) return "lzma";
  return nullptr;
}

StreamLayers OpenStreamLayers(const ForeignFile& file) {
  StreamLayers chain;
  chain.top = std::make_unique<FileBytes>(file);
  std::string_view head;
  while (chain.names.size() < kMostLayers && chain.top->Peek(kHeadLook, &head)) {
    const char* compression = CompressionOf(head);
    if (!compression) break;
    chain.top = NewLayer(compression, std::move(chain.top));
    chain.names.push_back(chain.top->name());
    chain.layers.push_back(chain.top.get());
  }
  return chain;
}

}  // namespace mkav
