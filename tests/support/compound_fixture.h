// Compound documents built byte by byte: a header, one run of FAT sectors, a
// directory of one root and one entry per stream, and the streams' sectors
// laid out in the order the options ask for.
#pragma once

#include <vector>

#include "tests/support/samples.h"

namespace kavtest {

enum class SectorOrder {
  kInOrder,     // each stream's sectors one after the other, in chain order
  kReversed,    // each stream's sectors in its own range, last sector first
  kInterleaved  // the streams' sectors taken in turn
};

struct CompoundOptions {
  mkav::u16 major = 3;   // 3 with 512-byte sectors, 4 with 4096-byte sectors
  SectorOrder order = SectorOrder::kInOrder;
};

// The document holding `streams` as stream objects (FAT sectors first, then
// DIFAT sectors listing those past the header's 109, the directory and the
// streams; no mini stream).
Bytes Compound(const std::vector<Bytes>& streams, const CompoundOptions& options = {});

}  // namespace kavtest
