#include "core/codec/codec_lzma.h"

#include <lzma.h>

#include <algorithm>
#include <memory>

namespace mkav {

namespace {

constexpr u8 kPropertyLimit = 40;           // 40 means 4 GiB - 1; above is invalid
constexpr u64 kDecodeDictionaryLimit = 1610612736;  // 1.5 GiB
constexpr u32 kDecodePreset = 6;

// Dictionary size a valid LZMA2 property byte (below 40) encodes.
u64 DictionaryOfProperty(u8 p) { return u64{2 + (p & 1u)} << (p / 2 + 11); }

// Input handed to the coder per call: a cancel is seen within the time one
// slice takes at the slowest preset.
constexpr std::size_t kSlice = 131072;

bool CancelSeen(const Progress* progress) {
  return progress != nullptr && progress->CancelRequested();
}

struct StreamEnd {
  void operator()(lzma_stream* s) const { lzma_end(s); }
};

// Codes data[0..size) as raw LZMA2 into dst[0..capacity) (room for all of
// it) a slice at a time, reporting each slice coded as progress; the coded
// size, or 0 on failure or cancel. Feeding the input in slices gives the
// same bytes as one call.
std::size_t CodeSlices(const lzma_filter* filters, const u8* data, u64 size, Progress* progress,
                       u8* dst, std::size_t capacity) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) return 0;
  const std::unique_ptr<lzma_stream, StreamEnd> end(&stream);
  stream.next_out = dst;
  stream.avail_out = capacity;
  for (u64 given = 0;;) {
    if (CancelSeen(progress)) return 0;
    const std::size_t slice = static_cast<std::size_t>(std::min<u64>(size - given, kSlice));
    stream.next_in = data + given;
    stream.avail_in = slice;
    given += slice;
    const bool last = given == size;
    const lzma_ret ret = lzma_code(&stream, last ? LZMA_FINISH : LZMA_RUN);
    if (progress != nullptr) progress->Add(slice - stream.avail_in);
    if (last) return ret == LZMA_STREAM_END ? capacity - stream.avail_out : 0;
    if (ret != LZMA_OK || stream.avail_in != 0) return 0;
  }
}

// Output taken from the decoder per call: a cancel is seen within the time
// one slice takes.
constexpr u64 kDecodeSlice = 1048576;

// Decodes raw LZMA2 data[0..size) into exactly dst[0..dst_size) a slice of
// output at a time, looking at the cancel flag and reporting progress
// between slices; true only at the stream's end with all input taken.
bool DecodeSlices(const lzma_filter* filters, const u8* data, u64 size, u8* dst, u64 dst_size,
                  Progress* progress) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&stream, filters) != LZMA_OK) return false;
  const std::unique_ptr<lzma_stream, StreamEnd> end(&stream);
  stream.next_in = data;
  stream.avail_in = size;
  stream.next_out = dst;
  stream.avail_out = 0;
  // A call that can make no progress returns LZMA_BUF_ERROR: input that
  // ends early or output that is full before the stream's end fail here.
  for (u64 offered = 0;;) {
    if (CancelSeen(progress)) return false;
    if (stream.avail_out == 0) {
      const u64 slice = std::min(dst_size - offered, kDecodeSlice);
      stream.avail_out = static_cast<std::size_t>(slice);
      offered += slice;
    }
    const u64 before = stream.total_out;
    const lzma_ret ret = lzma_code(&stream, LZMA_RUN);
    if (progress != nullptr) progress->Add(stream.total_out - before);
    if (ret == LZMA_STREAM_END) return stream.avail_in == 0 && stream.total_out == dst_size;
    if (ret != LZMA_OK) return false;
  }
}

class LzmaCodec final : public Codec {
 public:
  LzmaCodec(std::string name, u32 preset) : name_(std::move(name)), preset_(preset) {}

  u8 Id() const override { return kCodecLzma; }
  const std::string& Name() const override { return name_; }

  // One property byte, then raw LZMA2 data: no container and no checksum. A
  // cancelled call returns false like a failed one.
  bool Encode(const u8* data, u64 size, const BlockHint& hint,
              std::vector<u8>& out) const override {
    if (size == 0 || CancelSeen(hint.progress)) return false;
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, preset_)) return false;
    options.dict_size = static_cast<u32>(LzmaDictionary(size));
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    u8 property = 0;
    if (lzma_properties_encode(filters, &property) != LZMA_OK) return false;
    const std::size_t old = out.size();
    const std::size_t bound = lzma_stream_buffer_bound(size);
    out.resize(old + 1 + bound);
    out[old] = property;
    const std::size_t written =
        CodeSlices(filters, data, size, hint.progress, out.data() + old + 1, bound);
    out.resize(written == 0 ? old : old + 1 + written);
    return written != 0;
  }

  bool Decode(const u8* data, u64 size, u8* dst, u64 dst_size,
              Progress* progress) const override {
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
    return DecodeSlices(filters, data + 1, size - 1, dst, dst_size, progress);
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
  // The dictionary a block is coded with is the one its property byte gives.
  u64 DecodeMemoryFor(u64 size) const override { return LzmaDictionary(size) + 8388608; }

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
