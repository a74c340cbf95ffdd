#include "core/codec/codec_lzma.h"

#include <lzma.h>

#include <algorithm>

namespace mkav {

namespace {

constexpr u8 kPropertyLimit = 40;           // 40 means 4 GiB - 1; above is invalid
constexpr u64 kDecodeDictionaryLimit = 1610612736;  // 1.5 GiB
constexpr u32 kDecodePreset = 6;

// Dictionary size a valid LZMA2 property byte (below 40) encodes.
u64 DictionaryOfProperty(u8 p) { return u64{2 + (p & 1u)} << (p / 2 + 11); }

class LzmaCodec final : public Codec {
 public:
  LzmaCodec(std::string name, u32 preset) : name_(std::move(name)), preset_(preset) {}

  u8 Id() const override { return kCodecLzma; }
  const std::string& Name() const override { return name_; }

  // One property byte, then raw LZMA2 data: no container and no checksum.
  bool Encode(const u8* data, u64 size, const BlockHint&,
              std::vector<u8>& out) const override {
    if (size == 0) return false;
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, preset_)) return false;
    options.dict_size = static_cast<u32>(LzmaDictionary(size));
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    u8 property = 0;
    if (lzma_properties_encode(filters, &property) != LZMA_OK) return false;
    const std::size_t old = out.size();
    out.resize(old + 1 + lzma_stream_buffer_bound(size));
    out[old] = property;
    std::size_t pos = old + 1;
    if (lzma_raw_buffer_encode(filters, nullptr, data, size, out.data(), &pos, out.size()) !=
        LZMA_OK) {
      out.resize(old);
      return false;
    }
    out.resize(pos);
    return true;
  }

  bool Decode(const u8* data, u64 size, u8* dst, u64 dst_size, Progress*) const override {
    if (size < 2 || data[0] >= kPropertyLimit) return false;
    const u64 dictionary = DictionaryOfProperty(data[0]);
    if (dictionary > kDecodeDictionaryLimit) return false;
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, kDecodePreset)) return false;
    // No match reaches back further than the output, so a dictionary the size
    // of the block decodes the same; a crafted property byte cannot make the
    // decoder reserve more than the block needs.
    options.dict_size = static_cast<u32>(std::min(dictionary, std::max<u64>(dst_size, 4096)));
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::size_t in_pos = 1;
    std::size_t out_pos = 0;
    const lzma_ret ret =
        lzma_raw_buffer_decode(filters, nullptr, data, &in_pos, size, dst, &out_pos, dst_size);
    return ret == LZMA_OK && in_pos == size && out_pos == dst_size;
  }

  u64 EncodeMemory(u64 size) const override {
    const u64 dictionary = LzmaDictionary(size);
    lzma_options_lzma options;
    if (!lzma_lzma_preset(&options, preset_)) {
      options.dict_size = static_cast<u32>(dictionary);
      const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options},
                                     {LZMA_VLI_UNKNOWN, nullptr}};
      const u64 usage = lzma_raw_encoder_memusage(filters);
      if (usage != UINT64_MAX) return usage + 8388608;
    }
    return 67108864 + 16 * dictionary;
  }

  u64 DecodeMemory(const u8* data, u64 stored_size, u64) const override {
    if (stored_size == 0 || data[0] > kPropertyLimit) return 1048576;
    if (data[0] == kPropertyLimit) return 4303355903;
    return DictionaryOfProperty(data[0]) + 8388608;
  }

  double Speed(bool) const override { return preset_ > 3 ? 7.0 : 20.0; }

 private:
  const std::string name_;
  const u32 preset_;
};

}  // namespace

u64 LzmaDictionary(u64 size) {
  u64 dictionary = 262144;
  while (dictionary < 134217728 && dictionary < size) dictionary <<= 1;
  return dictionary;
}

std::unique_ptr<Codec> MakeLzmaCodec(const std::string& name) {
  if (name.size() != 6 || name.rfind("lzma-", 0) != 0) return nullptr;
  const char digit = name[5];
  if (digit < '0' || digit > '9') return nullptr;
  return std::make_unique<LzmaCodec>(name, static_cast<u32>(digit - '0'));
}

}  // namespace mkav
