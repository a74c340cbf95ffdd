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
#include <string>
#include <utility>
#include <vector>

#include "core/common/types.h"

namespace mkav::mathcodec {

inline constexpr u8 kPayloadVersion = 1;

// Working memory a decode of a block of `raw` bytes may need: 12 bytes per
// block byte plus 32 MiB.
constexpr u64 DecodeMemory(u64 raw) { return 12 * raw + 33554432; }

// Decodes a payload into exactly `block_size` bytes at `out`; false on any
// damage (the output may then hold partial data).
bool Decode(const u8* payload, u64 size, u8* out, u64 block_size);

namespace detail {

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
