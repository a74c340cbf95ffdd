// The record chain search of tuple discovery: whether the front of a
// segment is a chain of length-prefixed records (a header of a few bytes,
// a length field, the payload, padding to an alignment), and which layout
// of a small fixed family describes it. The search is bounded whatever the
// segment: at most 81 layouts, 1024 starts each, 128 starts followed.
#pragma once

#include "coders/mathcodec/numerics/basics.h"

namespace mc::m2 {

// The best chain found: [start, end) of `count` complete records.
struct ChainInfo {
  u64 start = 0;
  u64 end = 0;
  i32 hdr_width = 0;
  i32 len_width = 1;
  i32 big_endian = 0;
  u64 align = 1;
  u64 count = 0;
};

// Records a start must pass in a row to be followed.
inline constexpr u64 kChainTestRecords = 48;
// Starts examined per layout, and the most a layout may have before it is
// given up.
inline constexpr u64 kChainStarts = 1024;
inline constexpr u64 kChainMaxStarts = 128;

// True when the longest chain of the `n` bytes at `data` covers at least 90 %
// of them; `info` then describes it (on false it may hold a shorter chain).
// Equal lengths go to the smaller header, then the smaller alignment, then
// the layout tried first.
bool find_chain(const u8* data, u64 n, ChainInfo& info);

}  // namespace mc::m2
