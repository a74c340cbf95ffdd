// `kavdrive::Shape` and `kavdrive::Parts`: the description of a model shape
// and the whole model state of one block coder call (fixed tables, mixer
// weights, interpolation rows, bit-history bytes, match model and byte
// contexts). A `Parts` is built fresh for every call; every value it starts
// from is part of the stream format.
#pragma once

#include "coders/kavcm/kav_contexts.h"
#include "coders/kavcm/kav_recall.h"
#include "coders/kavcm/kav_streams.h"
#include "coders/kavcm/kav_tables.h"
#include "core/common/kav_pages.h"

namespace kavdrive {

using mkav::i32;
using mkav::u16;
using mkav::u32;
using mkav::u64;
using mkav::u8;

// A model shape: text or binary coding, count 1 (bal) or 2 (max), the keyed
// stream contexts (super only) and the context ids in mixer-lane order.
template <bool Text, int Count, bool Streams, int... Ids>
struct Shape {
  static constexpr bool text = Text;
  static constexpr int count = Count;
  static constexpr bool streams = Streams;
  static constexpr int ids[] = {Ids...};
  static constexpr int n = sizeof...(Ids);
  // Mixer lanes: the contexts (and the match model's lane in the binary
  // shapes), the bias, zero lanes and the row's update count in the last.
  static constexpr int inputs = Text ? n : n + 1;
  static constexpr int bias_lane = inputs;
  static constexpr int width = Streams ? 32 : (Text && Count == 1) ? 8 : 16;
  static constexpr int count_lane = width - 1;
};

using BalText = Shape<true, 1, false, 1, 2, 3, 5, 20, 45>;
using BalBinary = Shape<false, 1, false, 1, 6, 9, 2, 3, 4, 31, 35>;
using MaxText = Shape<true, 2, false, 1, 2, 3, 4, 5, 20, 45, 53, 54, 21, 52, 51>;
using MaxBinary = Shape<false, 2, false, 1, 6, 7, 8, 9, 10, 2, 3, 4, 35, 56>;
using SuperText = Shape<true, 2, true, 1, 2, 3, 4, 5, 20, 45, 53, 54, 21, 52, 51, 22, 100, 101,
                        102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115>;
using SuperBinary = Shape<false, 2, true, 1, 6, 7, 8, 9, 10, 2, 3, 4, 35, 56, 100, 101, 102, 103,
                          104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115>;

// Rows of the super shapes' second mixer and final mixer, and the final
// mixer's row width.
inline constexpr u64 kSecondRows = 131072;
inline constexpr u64 kFinalRows = 1024;
inline constexpr int kFinalWidth = 8;

// H: the hashed area of the bit-history block at `level`.
u64 StateHashBytes(u32 level);
// Bytes a Parts of the shape takes at `level`: the bit-history block, the
// weights, the interpolation rows, the match history, the match model's block
// and the byte ring; the super shapes add the second and final mixers and
// the stream state.
template <class S>
u64 PartsMemory(u32 level);

template <class S>
struct Parts {
  explicit Parts(u32 level);

  u32 level;
  const kavcm::Tables& tables;
  kavcm::KavContexts contexts;
  kavpages::Block weight_block;  // rows x width i16
  std::int16_t* weights;
  i32 rates[256];
  kavpages::Block apm_block;  // bit rows, then flag rows
  u32* bit_apm;               // 9216 rows x 16
  u32* flag_apm;              // 81 rows x 16
  kavpages::Block state_block;
  u8* states;
  u64 hash_bytes;  // H
  u64 hash_range;
  u64 order2;      // region offsets inside the state block
  u64 order0;
  u64 one_symbol[4];
  kavpages::Block history_block;
  u8* match_history;
  u64 history_mask;
  u64 history_count = 0;
  kavrecall::Recall recall;
  kavpages::Block recall_block;
  u32 fast_table[4096];
  // Super shapes only (left empty otherwise).
  kavstreams::Streams<S::text> stream_state;
  kavpages::Block weights2_block;  // kSecondRows x 32 i16
  std::int16_t* weights2 = nullptr;
  kavpages::Block final_block;  // kFinalRows x kFinalWidth i16
  std::int16_t* final_weights = nullptr;
};

}  // namespace kavdrive
