/*
 * Allocates and fills the complete starting state of a block coder for one model shape and level,
 * and computes how much memory that takes. The constructor sizes each block from the level and the
 * shape's constants, then sets typed pointers and offsets into it and writes the start values.
 * PartsMemory repeats the same size formulas without allocating, so a size changed in one has to
 * change in the other.
 */
#include "coders/kavcm/kav_parts.h"

#include <algorithm>

namespace kavdrive {

namespace {

constexpr u64 kExtraStateBytes = 0x2080200;
constexpr u64 k32MiB = u64{32} << 20;
constexpr u64 kApmRows = 9216 + 81;

// Must stay a power of two, because the constructor uses this size minus 1 as the index mask.
u64 HistoryBytes(u32 level) { return u64{0x40000} << level; }
u64 WeightRows(u32 level) { return u64{256} << (level + 4); }

// The super shapes' second and final mixers and stream state.
constexpr u64 kSuperExtraBytes = kSecondRows * 32 * 2 + kFinalRows * kFinalWidth * 2 +
                                 kavstreams::kRingBytes + (256 + 65536) * 4;

// Fills the input lanes of every row with the start weight.
void FillRows(std::int16_t* weights, u64 rows, int width, int inputs) {
  // Splits one total over the lanes, so the sum hardly depends on the shape: six inputs get 2389
  // each.
  const std::int16_t start = static_cast<std::int16_t>(14336 / inputs);
  for (u64 r = 0; r < rows; ++r) {
    std::int16_t* row = weights + r * static_cast<u64>(width);
    for (int k = 0; k < inputs; ++k) row[k] = start;
  }
}

}  // namespace

// Doubles with each level from 2 MiB and reaches the 2 GiB cap at level 10.
u64 StateHashBytes(u32 level) { return std::min<u64>(u64{0x200000} << level, 0x80000000u); }

template <class S>
u64 PartsMemory(u32 level) {
  const bool ring = S::text && S::count == 2;
  return StateHashBytes(level) + kExtraStateBytes + WeightRows(level) * S::width * 2 +
         kApmRows * 64 + HistoryBytes(level) + kavrecall::MemoryFor(4 * HistoryBytes(level)) +
         (ring ? kavcm::KavContexts::kRingBytes : 0) + (S::streams ? kSuperExtraBytes : 0);
}

template <class S>
Parts<S>::Parts(u32 lvl) : level(lvl), tables(kavcm::GetTables()) {
  const u64 rows = WeightRows(level);
  weight_block.obtain(rows * S::width * 2);
  weights = static_cast<std::int16_t*>(weight_block.data);
  FillRows(weights, rows, S::width, S::inputs);
  for (int n = 0; n < 256; ++n) {
    // The integer division makes the table fall from 864 to 40 for text and from 1093 to 72 for
    // binary.
    rates[n] = S::text ? 2500 / (n + 3) + 31 : 3100 / (n + 3) + 60;
  }
  apm_block.obtain(kApmRows * 64);
  bit_apm = static_cast<u32*>(apm_block.data);
  flag_apm = bit_apm + 9216 * 16;
  for (u64 r = 0; r < kApmRows; ++r) {
    std::copy(tables.apm_row, tables.apm_row + 16, bit_apm + 16 * r);
  }

  hash_bytes = StateHashBytes(level);
  state_block.obtain(hash_bytes + kExtraStateBytes);
  states = static_cast<u8*>(state_block.data);
  const u64 h = hash_bytes;
  // Text places 32 MiB for order2 after the hashed area, then 512 bytes at order0 and
  // one_symbol[0]; binary places order0 and one_symbol[0] first and order2 behind them. Either way
  // the remaining three regions start at h + 0x2020200, and 0x2020200 + 3 * 0x20000 = 0x2080200 is
  // exactly kExtraStateBytes.
  if (S::text) {
    hash_range = h + k32MiB;
    order2 = h;
    order0 = h + k32MiB;
    one_symbol[0] = h + k32MiB + 512;
  } else {
    hash_range = h;
    order2 = h + 0x20200;
    order0 = h;
    one_symbol[0] = h + 512;
  }
  for (int k = 1; k < 4; ++k) one_symbol[k] = h + 0x2020200 + u64(k - 1) * 0x20000;

  const u64 history = HistoryBytes(level);
  history_block.obtain(history);
  match_history = static_cast<u8*>(history_block.data);
  history_mask = history - 1;
  kavrecall::Settings settings;
  settings.text = S::text ? 1 : 0;
  settings.history = history;
  settings.bounded_verify = 0;
  settings.capacity = 4 * history;
  settings.stretch = tables.stretch;
  recall_block.obtain(kavrecall::MemoryFor(settings.capacity));
  recall.init(settings, recall_block.data);

  std::fill(fast_table, fast_table + 4096, 0x20000000u);
  contexts.Configure(S::text, S::text && S::count == 2, S::text && S::count == 2);
  if constexpr (S::streams) {
    stream_state.Reset();
    weights2_block.obtain(kSecondRows * S::width * 2);
    weights2 = static_cast<std::int16_t*>(weights2_block.data);
    FillRows(weights2, kSecondRows, S::width, S::inputs);
    final_block.obtain(kFinalRows * kFinalWidth * 2);
    final_weights = static_cast<std::int16_t*>(final_block.data);
    for (u64 r = 0; r < kFinalRows; ++r) {
      // The first two lanes start with equal weight; the others are not set here.
      final_weights[r * kFinalWidth] = 4096;
      final_weights[r * kFinalWidth + 1] = 4096;
    }
  }
}

// The templates are defined in this source file, so a new shape needs a line in both lists to
// link.
template u64 PartsMemory<BalText>(u32);
template u64 PartsMemory<BalBinary>(u32);
template u64 PartsMemory<MaxText>(u32);
template u64 PartsMemory<MaxBinary>(u32);
template u64 PartsMemory<SuperText>(u32);
template u64 PartsMemory<SuperBinary>(u32);
template struct Parts<BalText>;
template struct Parts<BalBinary>;
template struct Parts<MaxText>;
template struct Parts<MaxBinary>;
template struct Parts<SuperText>;
template struct Parts<SuperBinary>;

}  // namespace kavdrive
