// The decoder entry points: the payload's outer layer (external blocks,
// decoded through the codec registry), the container's sections, the
// program, and every region's inverse over one stream source.
#include <algorithm>
#include <exception>

#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/regions/container_reader.h"
#include "coders/mathcodec/stream/external_forms.h"
#include "coders/mathcodec/stream/stream_source.h"
#include "core/codec/codec.h"

namespace mkav::mathcodec {

namespace {

using mc::fail;
using mc::Rd;

using ExtBlocks = std::array<std::vector<u8>, 2>;

// The largest raw length of an external block: 16 x (block + 65536).
u64 ExternalCap(u64 block) {
  constexpr u64 kMax = ~u64{0};
  return block > kMax / 16 - 65536 ? kMax : 16 * (block + 65536);
}

// Reads the external blocks after the two leading bytes into `ext` (slot
// buffers in `decoded`, or the given raw blocks). Each decoded block counts
// into `progress` as an equal part of the block.
void ReadExternalBlocks(Rd& rd, u64 count, u64 block, const ExtBlocks* given,
                        ExtBlocks& decoded, mc::tv::Src::Ext ext[2], Progress* progress) {
  int previous = -1;
  for (u64 k = 0; k < count; ++k) {
    if (rd.end - rd.cur < 2) fail("truncated");
    const int slot = rd.b();
    const u8 codec = rd.b();
    if (slot > 1 || slot <= previous) fail("bad external block slot");
    previous = slot;
    if (codec != kCodecStore && codec != kCodecBsc && codec != kCodecKavcm) {
      fail("bad external block codec");
    }
    const u64 raw = rd.uv();
    const u64 stored = rd.uv();
    if (raw == 0 || raw > ExternalCap(block) || stored > static_cast<u64>(rd.end - rd.cur) ||
        (codec == kCodecStore && raw != stored)) {
      fail("bad external block size");
    }
    const u8* data = rd.cur;
    rd.cur += stored;
    if (given != nullptr) {
      const std::vector<u8>& g = (*given)[static_cast<u64>(slot)];
      if (g.size() != raw) fail("external block size");
      ext[slot] = {g.data(), raw};
      continue;
    }
    std::vector<u8>& buffer = decoded[static_cast<u64>(slot)];
    buffer.resize(raw);
    const Codec* decoder = DecoderFor(codec);
    mc::WatchedHint watched(progress, block / count, raw);
    const bool ok =
        decoder != nullptr && decoder->Decode(data, stored, buffer.data(), raw, &watched.progress);
    mc::check_cancel();
    if (!ok) fail("damaged external block");
    ext[slot] = {buffer.data(), raw};
  }
}

// Decodes a payload; false for a foreign version or external block count,
// a throw through `fail` for any damage.
bool DecodePayload(const u8* payload, u64 size, u8* out, u64 block, const ExtBlocks* given,
                   Progress* progress) {
  if (size < 2 || payload[0] != kPayloadVersion || payload[1] > 2) return false;
  Rd rd{payload + 2, payload + size};
  ExtBlocks decoded;
  mc::tv::Src::Ext ext[2];
  ReadExternalBlocks(rd, payload[1], block, given, decoded, ext, progress);

  const mc::m2::Container container =
      mc::m2::read_container(rd.cur, static_cast<u64>(rd.end - rd.cur), "not an MC2 container", &block);
  mc::m2::run_container(container, out, ext[0], ext[1]);
  return true;
}

}  // namespace

bool Decode(const u8* payload, u64 size, u8* out, u64 block_size, Progress* progress) {
  const mc::DecodeUnitScope scope;
  try {
    return DecodePayload(payload, size, out, block_size, nullptr, progress);
  } catch (...) {
    return false;
  }
}

bool detail::DecodeChecked(const u8* payload, u64 size, u8* out, u64 block_size,
                           const ExtBlocks* raw_external, std::string* error) {
  const mc::DecodeUnitScope scope;
  try {
    return DecodePayload(payload, size, out, block_size, raw_external, nullptr);
  } catch (const std::exception& e) {
    if (error != nullptr) *error = std::string("check: ") + e.what();
  } catch (...) {
  }
  return false;
}

std::pair<bool, u64> ReadExternal(const u8* payload, u64 available, u64 block_size) {
  if (available < 4 || payload[1] == 0) return {false, 0};
  // The first block's raw length from the fifth byte, then past its stored
  // length, each cut short by the end of the prefix.
  u64 at = 4;
  u64 raw = 0;
  for (int i = 0; i < 10 && at < available; ++i) {
    const u8 byte = payload[at++];
    raw |= static_cast<u64>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) break;
  }
  for (int i = 0; i < 10 && at < available; ++i) {
    if ((payload[at++] & 0x80) == 0) break;
  }
  const u8 codec = payload[3];
  const u64 buffer = std::min(raw, ExternalCap(block_size));
  // A lone block-sorting block needs only its buffer.
  if (codec != kCodecKavcm && payload[1] == 1) return {false, buffer};
  u8 description[2] = {6, 0};
  u64 coder_size = block_size;
  if (codec == kCodecKavcm) {
    if (available - at >= 2) {
      description[0] = payload[at];
      description[1] = payload[at + 1];
    }
    coder_size = buffer;
  }
  const Codec* cm = DecoderFor(kCodecKavcm);
  return {true, buffer + (cm != nullptr ? cm->DecodeMemory(description, 2, coder_size) : 0)};
}

}  // namespace mkav::mathcodec
