#include "core/filters/jpeg_filter.h"

#include <jxl/decode.h>
#include <jxl/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "core/common/muted_stderr.h"
#include "core/common/saturating.h"
#include "core/filters/whole_filter.h"

namespace mkav {
namespace {

// The effort the recoder always runs at: same input, same bytes.
constexpr int64_t kJpegEffort = 7;
// A JPEG spends at least one bit on every 8x8 block, so a genuine image has
// at most 512 pixels per byte of its file.
constexpr u64 kPixelsPerByte = 512;
// libjxl's own working memory beside the image: a fixed allowance, then a
// multiple of the expected file size.
constexpr u64 kMemoryBase = u64{64} << 20;
constexpr u64 kMemoryPerByte = 64;
constexpr u64 kMemoryCeiling = u64{4} << 30;
// The decoder's image memory, which libjxl takes from the system allocator
// and not through the memory manager: the coefficients of every block, under
// 8 bytes a pixel for 4:4:4 images, counted twice over to be safe. Refusing
// what would pass the ceiling is the same decision when a file is filtered
// and when it is restored, so no stored form needs more.
constexpr u64 kImageBytesPerPixel = 16;
// What recoding a JPEG and decoding the form back for the check take at most
// per pixel, together (measured on 4:2:0 and 4:4:4 photographs).
constexpr u64 kFilterBytesPerPixel = 48;

bool StartsJpeg(const u8* data, u64 size) {
  return size >= 4 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

// The position just past the entropy-coded data that starts at `p`: at the
// first marker other than a stuffed zero or a restart marker; `size` when
// the data runs to the end.
u64 SkipScan(const u8* data, u64 size, u64 p) {
  for (; p + 1 < size; ++p) {
    if (data[p] != 0xFF) continue;
    const u8 next = data[p + 1];
    if (next != 0x00 && next != 0xFF && (next < 0xD0 || next > 0xD7)) return p;
  }
  return size;
}

// An ICC profile carried in APP2 segments, as far as its pieces tell: the
// declared length and the "acsp" signature of its header (in the first
// piece), and the bytes of all pieces together.
struct IccPieces {
  bool seen = false;
  bool header = false;
  u64 declared = 0;
  u64 total = 0;

  void Add(const u8* segment, u64 n) {
    static constexpr char kTag[] = "ICC_PROFILE";
    if (n < 14 || std::memcmp(segment, kTag, sizeof kTag) != 0) return;
    seen = true;
    const u8* piece = segment + 14;
    const u64 length = n - 14;
    if (segment[12] == 1 && length >= 128 && std::memcmp(piece + 36, "acsp", 4) == 0) {
      header = true;
      declared = u64{piece[0]} << 24 | u64{piece[1]} << 16 | u64{piece[2]} << 8 | piece[3];
    }
    total += length;
  }
  bool Sound() const { return !seen || (header && declared == total); }
};

// Whether the file has the shape the recoder takes: segments up to an end of
// image, one 8-bit Huffman-coded frame (baseline, extended or progressive),
// at least one scan, and an ICC profile, if any, that looks whole. The
// recoder refuses anything else: the files it would refuse are kept away
// from it. `pixels` receives the frame's width times height (0 when its
// header is too short to say).
bool RecodableShape(const u8* data, u64 size, u64* pixels) {
  bool frame = false, scan = false;
  IccPieces icc;
  u64 p = 2;
  while (p + 1 < size) {
    if (data[p] != 0xFF) return false;
    const u8 marker = data[p + 1];
    p += 2;
    if (marker == 0xFF) {
      --p;  // fill byte
      continue;
    }
    if (marker == 0xD9) return frame && scan && icc.Sound();
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) return false;
    if (p + 2 > size) return false;
    const u64 length = u64{data[p]} << 8 | data[p + 1];
    if (length < 2 || length > size - p) return false;
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (frame || marker > 0xC2 || length < 3 || data[p + 2] != 8) return false;
      frame = true;
      if (length >= 7) {
        *pixels = (u64{data[p + 3]} << 8 | data[p + 4]) * (u64{data[p + 5]} << 8 | data[p + 6]);
      }
    }
    if (marker == 0xE2) icc.Add(data + p + 2, length - 2);
    p += length;
    if (marker == 0xDA) {
      if (!frame) return false;
      scan = true;
      p = SkipScan(data, size, p);
    }
  }
  return false;  // no end of image
}

// Allocations through libjxl count against a cap; a request past it fails,
// which libjxl reports as an error.
struct CappedMemory {
  u64 cap;
  std::atomic<u64> used{0};
};

void* CappedAlloc(void* opaque, size_t size) {
  auto* memory = static_cast<CappedMemory*>(opaque);
  const u64 total = u64{size} + 16;
  if (memory->used.fetch_add(total) + total > memory->cap) {
    memory->used.fetch_sub(total);
    return nullptr;
  }
  auto* block = static_cast<u8*>(std::malloc(total));
  if (block == nullptr) {
    memory->used.fetch_sub(total);
    return nullptr;
  }
  std::memcpy(block, &total, sizeof total);
  return block + 16;
}

void CappedFree(void* opaque, void* address) {
  if (address == nullptr) return;
  u8* block = static_cast<u8*>(address) - 16;
  u64 total = 0;
  std::memcpy(&total, block, sizeof total);
  static_cast<CappedMemory*>(opaque)->used.fetch_sub(total);
  std::free(block);
}

// libjxl's parallel runner: the calling thread and the threads that can be
// borrowed at that moment share the step's indices. libjxl's output does not
// depend on how many threads take part.
JxlParallelRetCode RunOnSpare(void* runner_opaque, void* jpegxl_opaque, JxlParallelRunInit init,
                              JxlParallelRunFunction func, uint32_t start_range,
                              uint32_t end_range) {
  auto* spare = static_cast<SpareThreads*>(runner_opaque);
  const u64 count = end_range > start_range ? end_range - start_range : 0;
  const int helpers = count > 1 ? spare->Take(static_cast<int>(std::min<u64>(count - 1, 256))) : 0;
  const JxlParallelRetCode init_code = init(jpegxl_opaque, static_cast<size_t>(helpers) + 1);
  if (init_code != 0) {
    spare->Give(helpers);
    return init_code;
  }
  std::atomic<u64> next{start_range};
  const auto work = [&](size_t thread) {
    const MutedStderr quiet;
    for (u64 i = next.fetch_add(1); i < end_range; i = next.fetch_add(1)) {
      func(jpegxl_opaque, static_cast<uint32_t>(i), thread);
    }
  };
  std::vector<std::thread> started;
  try {
    started.reserve(static_cast<std::size_t>(helpers));
    for (int t = 1; t <= helpers; ++t) started.emplace_back(work, static_cast<size_t>(t));
  } catch (const std::system_error&) {
    // The threads that did start, and this one, share the step.
  }
  work(0);
  for (std::thread& t : started) t.join();
  spare->Give(helpers);
  return 0;
}

// Whether the decoder takes on an image of `pixels` pixels that should give
// a file of `expected_size` bytes.
bool ImageAccepted(u64 pixels, u64 expected_size) {
  return (pixels + kPixelsPerByte - 1) / kPixelsPerByte <= expected_size &&
         pixels <= kMemoryCeiling / kImageBytesPerPixel;
}

struct EncoderFree {
  void operator()(JxlEncoder* e) const { JxlEncoderDestroy(e); }
};
struct DecoderFree {
  void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};

// Decodes a recoded form back into the JPEG file, growing `out` as output
// arrives but never past `expected_size`; reaching that size with output
// still to come is a failure.
bool DecodeBounded(const u8* data, u64 size, u64 expected_size, std::vector<u8>* out,
                   SpareThreads* spare) {
  const MutedStderr quiet;
  out->clear();
  CappedMemory memory{expected_size >= kMemoryCeiling / kMemoryPerByte
                          ? kMemoryCeiling
                          : std::min(kMemoryCeiling, kMemoryBase + expected_size * kMemoryPerByte)};
  const JxlMemoryManager manager{&memory, CappedAlloc, CappedFree};
  std::unique_ptr<JxlDecoder, DecoderFree> dec(JxlDecoderCreate(&manager));
  if (!dec) return false;
  if (spare != nullptr && JxlDecoderSetParallelRunner(dec.get(), RunOnSpare, spare) != JXL_DEC_SUCCESS) return false;
  if (JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_JPEG_RECONSTRUCTION | JXL_DEC_FULL_IMAGE) !=
          JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(dec.get(), data, size) != JXL_DEC_SUCCESS)
    return false;
  JxlDecoderCloseInput(dec.get());
  u64 used = 0;
  bool reconstructing = false;
  for (;;) {
    const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
    if (status == JXL_DEC_BASIC_INFO) {
      JxlBasicInfo info;
      if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) return false;
      if (!ImageAccepted(u64{info.xsize} * info.ysize, expected_size)) return false;
    } else if (status == JXL_DEC_JPEG_RECONSTRUCTION) {
      reconstructing = true;
      out->resize(std::min<u64>(expected_size, u64{1} << 16));
      if (JxlDecoderSetJPEGBuffer(dec.get(), out->data(), out->size()) != JXL_DEC_SUCCESS) return false;
    } else if (status == JXL_DEC_JPEG_NEED_MORE_OUTPUT) {
      used = out->size() - JxlDecoderReleaseJPEGBuffer(dec.get());
      if (out->size() >= expected_size) return false;
      out->resize(std::min<u64>(expected_size, out->size() * 2));
      if (JxlDecoderSetJPEGBuffer(dec.get(), out->data() + used, out->size() - used) != JXL_DEC_SUCCESS) return false;
    } else if (status == JXL_DEC_FULL_IMAGE) {
      if (!reconstructing) return false;
      used = out->size() - JxlDecoderReleaseJPEGBuffer(dec.get());
      out->resize(used);
    } else if (status == JXL_DEC_SUCCESS) {
      return reconstructing && out->size() == expected_size;
    } else {
      return false;  // errors, and any request for pixels: no JPEG inside
    }
  }
}

// The pixel count of the image a recoded form holds, from its header alone;
// 0 when the header cannot be read.
u64 FormPixels(const u8* data, u64 size) {
  const MutedStderr quiet;
  CappedMemory memory{kMemoryBase};
  const JxlMemoryManager manager{&memory, CappedAlloc, CappedFree};
  std::unique_ptr<JxlDecoder, DecoderFree> dec(JxlDecoderCreate(&manager));
  if (!dec || JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(dec.get(), data, size) != JXL_DEC_SUCCESS)
    return 0;
  JxlDecoderCloseInput(dec.get());
  JxlBasicInfo info;
  if (JxlDecoderProcessInput(dec.get()) != JXL_DEC_BASIC_INFO ||
      JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS)
    return 0;
  return u64{info.xsize} * info.ysize;
}

// The pixel count of a file the recoder takes, 0 for any other. An image the
// decoder would refuse is never recoded: its form could not come back, and
// the recoder alone would take memory by its pixels, beyond any budget.
u64 RecodablePixels(const u8* data, u64 size) {
  u64 pixels = 0;
  if (!StartsJpeg(data, size) || !RecodableShape(data, size, &pixels) || pixels == 0 ||
      !ImageAccepted(pixels, size)) {
    return 0;
  }
  return pixels;
}

// JpegEncode, with the recoder's parallel steps also on threads borrowed
// from `spare` when it is not null.
bool Recode(const u8* data, u64 size, std::vector<u8>* out, SpareThreads* spare) {
  const MutedStderr quiet;
  out->clear();
  if (RecodablePixels(data, size) == 0) return false;
  std::unique_ptr<JxlEncoder, EncoderFree> enc(JxlEncoderCreate(nullptr));
  if (!enc) return false;
  if (spare != nullptr && JxlEncoderSetParallelRunner(enc.get(), RunOnSpare, spare) != JXL_ENC_SUCCESS) return false;
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  if (settings == nullptr || JxlEncoderStoreJPEGMetadata(enc.get(), JXL_TRUE) != JXL_ENC_SUCCESS ||
      JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, kJpegEffort) != JXL_ENC_SUCCESS ||
      JxlEncoderAddJPEGFrame(settings, data, size) != JXL_ENC_SUCCESS)
    return false;
  JxlEncoderCloseInput(enc.get());
  out->resize(std::max<u64>(size / 2, 4096));
  u64 used = 0;
  for (;;) {
    u8* next = out->data() + used;
    size_t avail = out->size() - used;
    const JxlEncoderStatus status = JxlEncoderProcessOutput(enc.get(), &next, &avail);
    used = static_cast<u64>(next - out->data());
    if (status == JXL_ENC_SUCCESS) break;
    if (status != JXL_ENC_NEED_MORE_OUTPUT) {
      out->clear();
      return false;
    }
    out->resize(out->size() * 2);
  }
  out->resize(used);
  return true;
}

}  // namespace

bool JpegEncode(const u8* data, u64 size, std::vector<u8>* out) { return Recode(data, size, out, nullptr); }

void JpegFilterFile(const u8* data, u64 size, std::vector<u8>* out, SpareThreads* spare) {
  std::vector<u8> form, back;
  const bool filtered = Recode(data, size, &form, spare) && form.size() < size &&
                        DecodeBounded(form.data(), form.size(), size, &back, spare) &&
                        std::memcmp(back.data(), data, size) == 0;
  StoreWholeForm(data, size, filtered ? &form : nullptr, out);
}

bool JpegUnfilterFile(const u8* data, u64 size, u64 expected_size, std::vector<u8>* out) {
  switch (OpenWholeForm(data, size, expected_size, out)) {
    case WholeForm::kKept: return true;
    case WholeForm::kFiltered: return DecodeBounded(data + 1, size - 1, expected_size, out, nullptr);
    case WholeForm::kDamaged: break;
  }
  return false;
}

u64 JpegFilterMemory(const u8* data, u64 size) {
  // The file and its stored form.
  const u64 plain = SaturatingAdd(size, size);
  const u64 pixels = RecodablePixels(data, size);
  if (pixels == 0) return plain;
  // The recoded form and the check's output, both under the file's size,
  // and the recoder's and the decoder's working memory.
  return SaturatingAdd(SaturatingAdd(plain, plain),
                       SaturatingAdd(kMemoryBase, pixels * kFilterBytesPerPixel));
}

u64 JpegRestoreMemory(const u8* data, u64 size, u64 expected_size) {
  // The stored form, and the output, which grows by doubling towards the
  // file's size and so may reserve up to twice that.
  const u64 memory = SaturatingAdd(size, SaturatingAdd(expected_size, expected_size));
  if (size < 2 || data[0] != 1) return memory;
  // An image the decoder refuses fails at its header and needs no more.
  const u64 pixels = FormPixels(data + 1, size - 1);
  if (!ImageAccepted(pixels, expected_size)) return memory;
  return SaturatingAdd(memory, pixels * kImageBytesPerPixel);
}

}  // namespace mkav
