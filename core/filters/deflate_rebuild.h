// Deflate reproduction: a deflate stream found in a file is stored as its
// inflated content plus the zlib settings that produced it, and is made again
// byte for byte at extraction by deflating the content with those settings.
// The call sequence (all input at once, Z_NO_FLUSH until it is consumed, then
// Z_FINISH, a fixed output space per call) is part of the contract: the search
// and the replay both use it, so a stream the search matched replays exactly.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

#include "core/common/types.h"
#include "core/filters/deflate_stream.h"

namespace mkav {

// Largest content either direction accepts (1 GiB).
constexpr u64 kMaxDeflateContent = u64{1} << 30;

// Receives produced bytes in order; false asks the producer to stop.
using DeflateSink = std::function<bool(const u8* bytes, u64 count)>;

// Inflates the one stream that starts at `data` (zlib-wrapped when `zlib`,
// else raw), reading at most `size` bytes (and at most 2^32 - 1). True only
// when the stream's end was reached: *out then holds exactly the inflated
// bytes and *consumed the compressed bytes read, zlib header and Adler-32
// trailer included. False, touching nothing, when `cap` is 0, above
// kMaxDeflateContent or below `size_hint`, or `cancel` (may be null) is set;
// false after zlib started (*out and *consumed then tell what was done) for a
// damaged or truncated stream, one that needs a preset dictionary, output
// beyond `cap`, or a cancel flag seen on the way. The output starts at the
// hint (at least 4096 bytes, never more than deflate can expand the input
// to) and doubles up to `cap`.
bool Inflate(const u8* data, u64 size, bool zlib, u64 size_hint, std::vector<u8>* out,
             u64* consumed, u64 cap, const std::atomic<bool>* cancel);

// Deflates `size` bytes of `content` with `params` (raw when params.zlib is
// false; default strategy), handing every produced chunk of at most `chunk`
// bytes to `sink` in order. True when the stream was finished and the sink
// accepted every chunk; false for a content over kMaxDeflateContent, a
// `chunk` of 0 or over kMaxDeflateContent, settings zlib refuses, a zlib
// error, or a refusing sink.
bool Deflate(const u8* content, u64 size, const DeflateParams& params,
             const DeflateSink& sink, u64 chunk);

// Deflate() with 65536-byte chunks: the replay of a matched stream.
bool Redeflate(const u8* content, u64 size, const DeflateParams& params,
               const DeflateSink& sink);

// The settings MatchParams tries, in order: the hint with its wrapper flag
// replaced by `zlib`, then levels 6, 9, 1, 5, 7, 8, 4, 3 (level 2 never),
// each with memLevel 8 and then 9, all at `window_bits` with `zlib`, leaving
// out any whose level, memLevel and window bits equal the first's.
std::vector<DeflateParams> MatchCandidates(const DeflateParams& hint, bool zlib,
                                           u8 window_bits);

// Looks for zlib settings that reproduce `stored` (stored_size bytes, with the
// zlib wrapper when `zlib`) exactly from `content`: deflates it with each of
// MatchCandidates(hint, zlib, window_bits) in 1 KiB chunks, dropping a
// candidate at its first differing chunk. True with the first that matches
// in *found; false, leaving *found untouched, when none does (also when the
// stored bytes run on after the stream's end).
// Also false for every stream when ZlibPinHolds() is false: the archive
// would hold settings that this zlib does not replay.
bool MatchParams(const u8* content, u64 content_size, const u8* stored, u64 stored_size,
                 bool zlib, const DeflateParams& hint, DeflateParams* found, u8 window_bits);

// One setting of the zlib pin and the CRC-32 of Deflate()'s output for it
// over ZlibPinInput().
struct ZlibPinRow {
  DeflateParams params;
  u32 crc = 0;
};

// Archives hold only the settings of a matched stream, so extraction relies on
// the linked zlib deflating exactly as the zlib that made them (Debian's
// 1.2.13). The pin is the output of that zlib for a fixed input at every
// setting MatchCandidates() can yield (window bits 9..15, raw and wrapped).
const std::vector<ZlibPinRow>& ZlibPinTable();
// The fixed input: about 40 KiB of text-like and random bytes with repeats
// at distances that tell every window size apart. Built once.
const std::vector<u8>& ZlibPinInput();
// True when the linked zlib reproduces every row of the pin. Checked once per
// process, on the first call; thread-safe.
bool ZlibPinHolds();
// For tests: makes ZlibPinHolds() answer `holds`, or the checked answer
// again after std::nullopt.
void OverrideZlibPin(std::optional<bool> holds);

}  // namespace mkav
