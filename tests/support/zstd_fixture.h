// zstd frames for tests, made by libzstd as the zstd program makes them, and
// inputs whose frames are mostly Huffman-coded literals.
#pragma once

#include "tests/support/samples.h"

namespace kavtest {

// How libzstd is asked to compress.
struct ZstdSettings {
  int level = 3;
  bool checksum = true;
  int long_window = 0;        // window log of long-distance matching, 0 off
  bool unknown_size = false;  // streamed as from a pipe: no content size
};

Bytes ZstdFrame(const Bytes& data, const ZstdSettings& settings = {});

// Bytes of a skewed distribution with few repeats: the record of their
// frames, which leaves the literals out, is small beside the frame.
Bytes Skewed(mkav::u64 n, mkav::u64 seed);

}  // namespace kavtest
