// The block-sorting codec adapter (id 1) over the coder in core/codec/bsc.
#include "core/codec/codec_bsc.h"

#include "core/codec/bsc/block_coder.h"
#include "core/codec/bsc/block_format.h"

namespace mkav {

namespace {

static_assert(bsc::kHeaderSize <= kBlockNameBytes, "BlockName reads the whole header");

class BscCodec final : public Codec {
 public:
  BscCodec(std::string name, int stage) : name_(std::move(name)), stage_(stage) {}

  u8 Id() const override { return kCodecBsc; }
  const std::string& Name() const override { return name_; }

  // A cancelled call returns false like a failed one, decoding too. The
  // block's bytes are reported as the sort and the entropy stage go.
  bool Encode(const u8* data, u64 size, const BlockHint& hint,
              std::vector<u8>& out) const override {
    Progress* progress = hint.progress;
    return bsc::EncodeBlock(data, size, stage_, out,
                            progress != nullptr ? progress->cancel : nullptr, progress);
  }

  bool Decode(const u8* data, u64 size, u8* dst, u64 dst_size,
              Progress* progress) const override {
    if (size < bsc::kHeaderSize || size > 2147483647 || dst_size > 2147483647) return false;
    return bsc::DecodeBlock(data, size, dst, dst_size,
                            progress != nullptr ? progress->cancel : nullptr, progress);
  }

  // "bsc-e" and the stage the block's header records, as the codec that
  // coded it is named.
  std::string BlockName(const u8* block, u64 size) const override {
    const int stage = bsc::HeaderStage(block, size);
    return stage < 0 ? Codec::BlockName(block, size) : "bsc-e" + std::to_string(stage);
  }

  u64 MaxBlock() const override { return 268435456; }
  u64 EncodeMemory(u64 size) const override { return 5 * size + 16777216; }
  double Speed(bool) const override { return 25.0; }

 private:
  std::string name_;
  int stage_;  // 0 fast, 1 static, 2 adaptive entropy stage
};

}  // namespace

std::unique_ptr<Codec> MakeBscCodec(const std::string& name) {
  if (name == "bsc-e0") return std::make_unique<BscCodec>(name, 0);
  if (name == "bsc-e1") return std::make_unique<BscCodec>(name, 1);
  if (name == "bsc-e2") return std::make_unique<BscCodec>(name, 2);
  return nullptr;
}

}  // namespace mkav
