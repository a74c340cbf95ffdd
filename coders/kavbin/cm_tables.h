// Constant tables and memory of the cm method: two fixed-point logistic
// curves built with integer arithmetic only (the stored streams depend on
// every value), and `kavmem`, the allocator of the model's large tables.
#pragma once

#include <cstdint>

#include "core/common/kav_pages.h"
#include "core/common/types.h"

namespace kavtab {

// squash: 16-bit probabilities (scale 65536, 32..65504) by stretch value +
// 2048; stretch: -2047..2047 by 12-bit probability. The final mix uses it.
struct Logistic {
  std::int16_t stretch[4096];
  std::uint16_t squash[4096];
  Logistic();
};

}  // namespace kavtab

namespace kavcurve {

// squash: 12-bit probabilities (1..4095) indexed by any 16-bit stretch value
// taken as an unsigned index, so no lookup needs clamping; stretch:
// round(256 ln(p / (4096 - p))) limited to +-2047, by 12-bit probability.
struct Curve {
  std::uint16_t squash[65536];
  std::int16_t stretch[4096];
  void build();
};

}  // namespace kavcurve

namespace kavbin {

// Built once before main and only read afterwards.
extern const kavtab::Logistic& g_log;
extern const kavcurve::Curve& g_curve;

}  // namespace kavbin

namespace kavmem {

// One zeroed, 64-byte aligned allocation. From the system's large-page
// minimum on, large pages are requested unless KAVBIN_LARGEPAGES begins with
// '0'; `large` tells that the memory came from that path, `size` is then the
// length rounded up to whole pages of that minimum.
struct Block {
  void* ptr = nullptr;
  mkav::u64 size = 0;
  bool large = false;
  kavpages::Block pages;
  ~Block();
};

// Whether huge pages are requested; read once per process.
bool large_pages_wanted();

// At least `len` zeroed bytes into `block` (std::bad_alloc when they cannot
// be had). The block must be empty.
void* alloc_zeroed(mkav::u64 len, Block& block);

// Returns the memory; an empty block stays as it is.
void release(Block& block);

// Bytes held by all blocks now, and the most held since the last reset.
mkav::u64 in_use();
mkav::u64 peak();
void reset_peak();

}  // namespace kavmem
