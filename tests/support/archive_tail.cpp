/*
 * Appends what closes an archive whose front and blocks are already in the sink: end marker,
 * stored index record and 16-byte trailer. The sink must stand just after the last block, because
 * the index offset is read from it.
 */
#include "tests/support/archive_tail.h"

#include "core/codec/codec.h"
#include "core/common/crc32c.h"
#include "core/common/leb128.h"
#include "core/container/archive_format.h"

namespace kavtest {

using mkav::u32;
using mkav::u64;
using mkav::u8;

namespace {

void PutFixed(std::vector<u8>& out, u64 v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}

}  // namespace

bool FinishArchive(mkav::ArchiveSink& sink, const std::vector<u8>& front,
                   const std::vector<mkav::BlockReport>& blocks) {
  const u8 end_marker = mkav::kEndMarker;
  if (!sink.Write(&end_marker, 1)) return false;
  // Read after the marker, so the offset is that of the index record's first byte.
  const u64 index_offset = sink.Tell();
  std::vector<u8> body = front;
  mkav::PutLeb128(body, blocks.size());
  for (const mkav::BlockReport& b : blocks) {
    body.push_back(b.codec_id);
    mkav::PutLeb128(body, b.stream);
    mkav::PutLeb128(body, b.size);
    mkav::PutLeb128(body, b.stored);
    PutFixed(body, b.crc, 4);
    mkav::PutLeb128(body, b.file_offset);
  }
  std::vector<u8> tail;
  tail.push_back(mkav::kCodecStore);
  mkav::PutLeb128(tail, body.size());
  tail.insert(tail.end(), body.begin(), body.end());
  // Taken before the trailer is appended, so it covers the index record alone.
  const u32 crc = mkav::Crc32c(tail.data(), tail.size());
  PutFixed(tail, index_offset, 8);
  PutFixed(tail, crc, 4);
  tail.insert(tail.end(), mkav::kIndexMagic, mkav::kIndexMagic + 4);
  return sink.Write(tail.data(), tail.size());
}

}  // namespace kavtest
