// Reconstruction of any raw deflate stream from its inflated content and a
// small correction record, for contents of up to 1 GiB. The stream is taken
// apart, a zlib-like encoder model with parameters estimated from the stream
// (or, for optimal-parse encoders, the cheapest parse under each block's
// code lengths) predicts every choice, and only the choices it got wrong are
// kept, entropy-coded. The record begins with a version byte; every count in
// it is checked against the content and the caller's output limit before
// anything is allocated. No global state: any number of calls may run at
// once.
#pragma once

#include <vector>

#include "core/common/types.h"

namespace mkav {

// Version byte of the reconstruction data with adaptively coded corrections.
constexpr u8 kPreflateVersion = 2;
// Version byte of the data for streams of optimal-parse encoders, whose
// tokens are coded against the cheapest parse under each block's code
// lengths; read, no longer written (version 4 is written in its place).
constexpr u8 kPreflateOptimal = 3;
// Version byte of the same data with each block's code lengths coded beside
// the ones a cheapest parse of the block derives; written where it comes
// out smaller than the others by enough to pay for its slower rebuild.
constexpr u8 kPreflatePlanned = 4;
// Version byte of the data with the corrections as entropy-coded lists,
// written where it comes out smaller; both are read.
constexpr u8 kPreflateLists = 1;

// Computes into `data` (emptied first) the reconstruction data of the raw
// deflate stream stored[0, stored_size) whose inflated bytes are `content`.
// True only when the stream parses, inflates to exactly `content`, the data
// is smaller than the stream, and making the stream again from the data gives
// the stored bytes exactly.
bool PreflateSplit(const u8* stored, u64 stored_size, const std::vector<u8>& content,
                   std::vector<u8>* data);

// PreflateSplit's data before its checks: true when the stream parses and
// inflates to exactly `content`, whatever the data's size.
bool ReconstructionData(const u8* stored, u64 stored_size, const std::vector<u8>& content,
                        std::vector<u8>* data);

// Makes the deflate stream again from `content` and the reconstruction data
// data[0, data_size) into `stored` (emptied first). False for a version it
// does not know, damaged data, or an output that would pass `limit` bytes;
// `stored` then holds at most `limit` bytes and must be discarded.
bool PreflateMake(const std::vector<u8>& content, const u8* data, u64 data_size, u64 limit,
                  std::vector<u8>* stored);

}  // namespace mkav
