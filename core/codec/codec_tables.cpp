/*
 * Adapts the tables packer and unpacker to the Codec interface, so that they can be reached by id
 * like the other codecs.
 */
#include "core/codec/codec_tables.h"

namespace mkav::tables {

namespace {

// The codec object through which archives reach the tables decoder.
class TablesCodec final : public Codec {
 public:
  u8 Id() const override { return kCodecTables; }
  const std::string& Name() const override { return name_; }
  bool Encode(const u8* data, u64 size, const BlockHint&, std::vector<u8>& out) const override {
    // Packs as front tables, with no bsc penalty or statistics; an index body needs a direct call
    // with `with_header` true. The qualifier is needed because the member hides the free function.
    return tables::Encode(data, size, false, false, out, nullptr);
  }
  bool Decode(const u8* data, u64 size, u8* dst, u64 dst_size, Progress*) const override {
    return tables::Decode(data, size, dst, dst_size);
  }
  u64 EncodeMemory(u64 size) const override { return 8 * size + 16777216; }
  double Speed(bool) const override { return 100.0; }

 private:
  const std::string name_ = "tables";
};

}  // namespace

std::unique_ptr<Codec> MakeTablesCodec() { return std::make_unique<TablesCodec>(); }

}  // namespace mkav::tables
