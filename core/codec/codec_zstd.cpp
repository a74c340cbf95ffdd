#include "core/codec/codec_zstd.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, stable buffers
#include <zstd.h>

#include <algorithm>

namespace mkav {

namespace {

constexpr int kMaxWindowLog = 27;

// Parses the level of "zstd-" + one or two digits; 0 when the name is not one.
int ZstdLevel(const std::string& name) {
  const std::string digits = name.substr(5);
  if (digits.empty() || digits.size() > 2) return 0;
  int level = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    level = level * 10 + (c - '0');
  }
  return level >= 1 && level <= 19 ? level : 0;
}

// Input handed to the coder per call: a cancel is seen within the time one
// slice takes at the slowest level.
constexpr std::size_t kSlice = 262144;

bool CancelSeen(const Progress* progress) {
  return progress != nullptr && progress->CancelRequested();
}

// Codes data[0..size) into dst[0..capacity) (room for the whole frame) a
// slice at a time, reporting the input taken as progress; the frame's size,
// or 0 on failure or cancel.
std::size_t CompressSlices(ZSTD_CCtx* cctx, const u8* data, u64 size, Progress* progress,
                           u8* dst, std::size_t capacity) {
  ZSTD_outBuffer output{dst, capacity, 0};
  // A stable input keeps its start and position; only its end moves on.
  ZSTD_inBuffer input{data, 0, 0};
  for (;;) {
    if (CancelSeen(progress)) return 0;
    input.size = static_cast<std::size_t>(std::min<u64>(size, input.size + kSlice));
    const bool last = input.size == size;
    const std::size_t taken = input.pos;
    const std::size_t left =
        ZSTD_compressStream2(cctx, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left)) return 0;
    if (progress != nullptr) progress->Add(input.pos - taken);
    if (last) return left == 0 ? output.pos : 0;
  }
}

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using CCtx = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;

// A context for one frame of `size` bytes at `level`: the window grows with
// the frame, its content size is written and no checksum, the input stays
// where it is. The codec's own frames (`own`) also match over long
// distances and keep the output where it is. Null on failure.
CCtx FrameContext(int level, u64 size, bool own) {
  CCtx cctx(ZSTD_createCCtx());
  if (!cctx) return nullptr;
  const std::pair<ZSTD_cParameter, int> params[] = {
      {ZSTD_c_compressionLevel, level},
      {ZSTD_c_windowLog, ZstdWindowLog(size)},
      {ZSTD_c_enableLongDistanceMatching, own ? 1 : 0},
      {ZSTD_c_checksumFlag, 0},
      {ZSTD_c_contentSizeFlag, 1},
      {ZSTD_c_stableInBuffer, 1},
      {ZSTD_c_stableOutBuffer, own ? 1 : 0},
  };
  for (const auto& [param, value] : params) {
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), param, value))) return nullptr;
  }
  if (ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), size))) return nullptr;
  return cctx;
}

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

class ZstdCodec final : public Codec {
 public:
  ZstdCodec(std::string name, int level) : name_(std::move(name)), level_(level) {}

  u8 Id() const override { return kCodecZstd; }
  const std::string& Name() const override { return name_; }

  // A zstd frame with its content size and no checksum (the archive keeps a
  // CRC-32C per block); the window grows with the block. The input goes in
  // slices so that a cancel is seen between them; with the input and output
  // buffers held stable and the size pledged, the frame is byte for byte the
  // one-shot frame. A cancelled call returns false like a failed one.
  bool Encode(const u8* data, u64 size, const BlockHint& hint,
              std::vector<u8>& out) const override {
    if (size == 0 || CancelSeen(hint.progress)) return false;
    const CCtx cctx = FrameContext(level_, size, true);
    if (!cctx) return false;
    const std::size_t old = out.size();
    const std::size_t bound = ZSTD_compressBound(size);
    if (ZSTD_isError(bound) || bound == 0) return false;
    out.resize(old + bound);
    const std::size_t written =
        CompressSlices(cctx.get(), data, size, hint.progress, out.data() + old, bound);
    out.resize(old + written);
    return written != 0;
  }

  bool Decode(const u8* data, u64 size, u8* dst, u64 dst_size, Progress*) const override {
    const unsigned long long content = ZSTD_getFrameContentSize(data, size);
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR ||
        content != dst_size) {
      return false;
    }
    // The one-shot decoder does not apply the window limit itself.
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, data, size) != 0 ||
        header.windowSize > (u64{1} << kMaxWindowLog)) {
      return false;
    }
    std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
    if (!dctx) return false;
    if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kMaxWindowLog))) {
      return false;
    }
    const std::size_t got = ZSTD_decompressDCtx(dctx.get(), dst, dst_size, data, size);
    return !ZSTD_isError(got) && got == dst_size;
  }

  u64 EncodeMemory(u64 size) const override {
    return 100663296 + 2 * (u64{1} << ZstdWindowLog(size));
  }
  u64 DecodeMemory(const u8*, u64, u64) const override { return 16777216; }
  u64 DecodeMemoryFor(u64) const override { return 16777216; }
  double Speed(bool) const override { return 60.0; }

 private:
  const std::string name_;
  const int level_;
};

}  // namespace

bool ZstdEncodeWithin(const u8* data, u64 size, int level, u64 most, std::vector<u8>* out) {
  if (size == 0) return false;
  const CCtx cctx = FrameContext(level, size, false);
  if (!cctx) return false;
  const std::size_t old = out->size();
  std::vector<u8> chunk(ZSTD_CStreamOutSize());
  ZSTD_inBuffer input{data, static_cast<std::size_t>(size), 0};
  for (;;) {
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    const std::size_t left = ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_end);
    if (ZSTD_isError(left) || out->size() - old + output.pos > most) {
      out->resize(old);
      return false;
    }
    out->insert(out->end(), chunk.begin(), chunk.begin() + output.pos);
    if (left == 0) return true;
  }
}

int ZstdWindowLog(u64 size) {
  int log = 18;
  while (log < kMaxWindowLog && size > (u64{1} << log)) ++log;
  return log;
}

std::unique_ptr<Codec> MakeZstdCodec(const std::string& name) {
  if (name.rfind("zstd-", 0) != 0) return nullptr;
  const int level = ZstdLevel(name);
  if (level == 0) return nullptr;
  return std::make_unique<ZstdCodec>(name, level);
}

}  // namespace mkav
