// Entry points of the structured-data math codec (codec id 11).
//
// A block is stored as one payload: the version byte, the count (0 to 2) of
// external blocks (streams handed to a general-purpose coder: slot 0 the
// block-sorting block, slot 1 the context-mixing block, each with its codec
// id, raw and stored lengths and data), and the "MC2" container with the
// block's program and coded streams. Decoding never throws: any damage gives
// false.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "coders/mathcodec/stream/options.h"
#include "core/common/types.h"

namespace mkav {
struct Progress;
}  // namespace mkav

namespace mkav::mathcodec {

inline constexpr u8 kPayloadVersion = 1;

// What one encode did, for the codec's debug report.
struct EncodeReport {
  std::string kinds;  // region kind names joined by "+"
  u64 streams = 0;
  u64 bsc_streams = 0;
  u64 cm_streams = 0;
  u64 packed_size = 0;
  u64 bsc_bytes = 0;
  u64 cm_bytes = 0;
  bool all_raw = false;
  u64 payload_size = 0;
  std::string error;
  std::string log;
};

// Appends one payload for the block to `out` and returns true, or refuses
// with false and `out` unchanged; `report` may be null. The coding of the
// external blocks counts into `progress` when it is given. Never throws.
bool Encode(const u8* src, u64 size, const EncodeOptions& options, std::vector<u8>& out,
            EncodeReport* report, const std::vector<u64>& cuts,
            Progress* progress = nullptr);

// Decodes a payload into exactly `block_size` bytes at `out`; false on any
// damage (the output may then hold partial data). The decoding of the
// external blocks counts into `progress` when it is given.
bool Decode(const u8* payload, u64 size, u8* out, u64 block_size, Progress* progress = nullptr);

namespace detail {

// The segment starts of a block: 0 and every increasing cut inside it, less
// the files that continue the previous one's table (same first line within
// 4096 bytes, the previous file ending in a newline).
std::vector<u64> Segments(const u8* data, u64 size, const std::vector<u64>& cuts);

// Decode for the encoder's self-check. With `raw_external` (indexed by
// slot) the external blocks are taken from it instead of being decoded; on
// failure `error` (when given) receives "check: " and the reason.
bool DecodeChecked(const u8* payload, u64 size, u8* out, u64 block_size,
                   const std::array<std::vector<u8>, 2>* raw_external, std::string* error);

}  // namespace detail

// From the first `available` bytes of a payload: whether a context-mixing
// block is present, and the decoder memory the external blocks add to
// DecodeMemory (their buffers and the context-mixing decoder). Never fails.
std::pair<bool, u64> ReadExternal(const u8* payload, u64 available, u64 block_size);

}  // namespace mkav::mathcodec
