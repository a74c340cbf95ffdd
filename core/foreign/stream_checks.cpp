/*
 * Decides whether a file's own checks cover its content, without decompressing it. For xz, liblzma
 * jumps through the file to build an index of its streams, and the check kinds found there are
 * compared with those it verifies. For zstd, the frames are walked by hand: headers are parsed and
 * blocks stepped over by their stated size.
 */
#include "core/foreign/stream_checks.h"

#include <lzma.h>

#include <fstream>
#include <memory>

#include "core/common/types.h"
#include "core/files/fsutil.h"

namespace mkav {
namespace {

// The index of a crafted file may list blocks by the million; reading it
// never takes more than this.
constexpr u64 kIndexMemory = 64 << 20;
constexpr size_t kPiece = 1 << 16;
constexpr u32 kVerifiedChecks =
    1u << LZMA_CHECK_CRC32 | 1u << LZMA_CHECK_CRC64 | 1u << LZMA_CHECK_SHA256;

constexpr u32 kZstdMagic = 0xFD2FB528;
constexpr u32 kSkippableMagic = 0x184D2A50;  // the low 4 bits are free
constexpr u32 kSkippableMask = 0xFFFFFFF0;

std::ifstream OpenFile(const std::string& path) {
  return std::ifstream(ExtendedPath(PathFromUtf8(path)), std::ios::binary);
}

u64 FileSize(std::ifstream& file) {
  // Leaves the position at the end, so reading from the start needs a seek back.
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  return end < 0 ? 0 : static_cast<u64>(end);
}

// `n` (at most 8) little-endian bytes at `at`; false past the file's end.
bool ReadLittle(std::ifstream& file, u64 at, size_t n, u64* value) {
  u8 bytes[8] = {};
  // A read that ran past the end leaves the stream in a failed state, in which seekg would do
  // nothing.
  file.clear();
  file.seekg(static_cast<std::streamoff>(at));
  if (!file.read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(n))) return false;
  *value = 0;
  for (size_t i = n; i-- > 0;) *value = *value << 8 | bytes[i];
  return true;
}

// Follows one zstd frame from `*at` (past its magic) to its end: false when
// it carries no checksum or is not whole.
bool ChecksummedFrame(std::ifstream& file, u64 size, u64* at) {
  u64 descriptor = 0;
  if (!ReadLittle(file, *at, 1, &descriptor)) return false;
  if ((descriptor & 0x04) == 0) return false;  // no content checksum
  const bool single_segment = (descriptor & 0x20) != 0;
  constexpr u64 kDictionaryBytes[] = {0, 1, 2, 4};
  // Code 0 means no size field, except in a single-segment frame, which has one byte there but no
  // window byte. Descriptor 0x04 moves on by 1 + 1 + 0 + 0 = 2, and 0x64 by 1 + 0 + 0 + 2 = 3.
  const u64 content_bytes[] = {single_segment ? 1u : 0u, 2, 4, 8};
  *at += 1 + (single_segment ? 0 : 1) + kDictionaryBytes[descriptor & 3] +
         content_bytes[descriptor >> 6];
  for (bool last = false; !last;) {
    u64 header = 0;
    if (!ReadLittle(file, *at, 3, &header)) return false;
    last = (header & 1) != 0;
    // Bit 0 marks the last block, bits 1 and 2 the type, the rest the size: 0x000321 is a last raw
    // block of 100 bytes, so `*at` moves on by 103.
    const u64 type = header >> 1 & 3, block = header >> 3;
    if (type == 3) return false;  // reserved
    *at += 3 + (type == 1 ? 1 : block);  // an RLE block stores one byte
    if (*at > size) return false;
  }
  *at += 4;
  // The four bytes are the content checksum; only its presence is tested, not its value.
  return *at <= size;
}

}  // namespace

bool XzFileChecked(const std::string& path) {
  std::ifstream file = OpenFile(path);
  if (!file) return false;
  const u64 size = FileSize(file);
  file.seekg(0);
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_index* index = nullptr;
  if (lzma_file_info_decoder(&stream, &index, kIndexMemory, size) != LZMA_OK) return false;
  const auto input = std::make_unique_for_overwrite<u8[]>(kPiece);
  lzma_ret result = LZMA_OK;
  while (result == LZMA_OK) {
    lzma_action action = LZMA_RUN;
    if (stream.avail_in == 0) {
      file.read(reinterpret_cast<char*>(input.get()), kPiece);
      stream.next_in = input.get();
      stream.avail_in = static_cast<size_t>(file.gcount());
      if (stream.avail_in == 0) action = LZMA_FINISH;
    }
    result = lzma_code(&stream, action);
    if (result == LZMA_SEEK_NEEDED) {
      // Buffered input belongs to the old position and is dropped; clear() undoes the end-of-file
      // state a short read leaves, which would block the seek.
      file.clear();
      file.seekg(static_cast<std::streamoff>(stream.seek_pos));
      stream.avail_in = 0;
      result = LZMA_OK;
    }
  }
  lzma_end(&stream);
  if (result != LZMA_STREAM_END) return false;
  const u32 checks = lzma_index_checks(index);
  lzma_index_end(index, nullptr);
  // A stream of check "none" sets bit 0, which the mask lacks, so one such stream makes the whole
  // file unchecked.
  return checks != 0 && (checks & ~kVerifiedChecks) == 0;
}

bool ZstdFileChecked(const std::string& path) {
  std::ifstream file = OpenFile(path);
  if (!file) return false;
  const u64 size = FileSize(file);
  bool content = false;
  for (u64 at = 0; at < size;) {
    u64 magic = 0;
    if (!ReadLittle(file, at, 4, &magic)) return false;
    at += 4;
    if (magic == kZstdMagic) {
      if (!ChecksummedFrame(file, size, &at)) return false;
      content = true;
    } else if ((magic & kSkippableMask) == kSkippableMagic) {
      u64 skipped = 0;
      if (!ReadLittle(file, at, 4, &skipped)) return false;
      at += 4 + skipped;
    } else {
      return false;
    }
  }
  // Still false for an empty file or one of skippable frames only.
  return content;
}

}  // namespace mkav
