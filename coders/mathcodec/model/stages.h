// The rules a value stage's forward transform and its inverse share, so
// that both sides compute every prediction, bucket and recency list with
// the same code: the zero-divisor guard, the embedded record stage, the
// bucket of a split, the predictions of the ratio stages, the magnitude
// classes and the per-key recency lists of the key-rank stage.
#pragma once

#include "coders/mathcodec/model/expressions.h"
#include "coders/mathcodec/model/program_pieces.h"
#include "coders/mathcodec/model/record_stages.h"
#include "coders/mathcodec/model/value_decoder.h"

namespace mc::tv {

// The record stage that stage types 22 (bits) and 23 (grid) embed.
m2::Stage rec_stage(const RecStage& rec);

// Bucket of a key value among the ascending bucket values: its position
// when it is one of them, else their count. An empty list fails "index out
// of range" (no split has no buckets).
u64 split_bucket(const mcvec<i64>& values, i64 key);

// Type 11: the value predicted after `prev` when the unit ratio moves from
// num_p/den_p to num/den (halves away from zero, exact 128-bit products).
i64 unit_delta_pred(i64 prev, i64 num_p, i64 den_p, i64 num, i64 den);
// Type 12 with more than one key: the base scaled by the ratio change.
i64 scaled_base_pred(i64 base_p, i64 num_p, i64 den_p, i64 num, i64 den);
// Type 26: the rounded ratio a * k0 / k1, 0 where k1 is 0.
i64 key_ratio_pred(i64 k0, i64 k1, i64 a);

// A key column of the stage that covers `n` rows; a missing key fails
// "index out of range", a short column `message`.
const mcvec<i64>& key_col(Decoder& d, const TStage& s, u64 k, u64 n, const char* message);

// Type 13: per row the maximum (mode 0) or minimum (mode 1) over the keys,
// else the first key.
mcvec<i64> key_extremum(Decoder& d, const TStage& s, u64 n);
// Type 15: per row the float product of the first key's float bits and the
// second key's real column (binary32 for width 32, sign-extended).
mcvec<i64> key_product(Decoder& d, const TStage& s, u64 n);
// Type 17: the expression over the stage's leaf columns.
mcvec<u64> expr_values(Decoder& d, const TStage& s);
// Type 8: 10^places and the same as binary64 (1.0 below one place).
i64 places_scale(const TStage& s);
u64 places_float(const TStage& s);

// Type 16: the magnitude class of |v| (0..15 itself, else 17 + floor(log2)).
int class_of_magnitude(u64 m);
// Type 16's context set for a column: bit 0 and, for every value but the
// last, bit min(its magnitude class, 63) (each value's class is coded
// under the class of the value before it).
u64 magnitude_contexts(const mcvec<i64>& x);

// Type 28's table: every distinct key owns a recency list of at most
// `capacity` values, most recent first. Open addressing over a power-of-two
// slot count, doubled when more than half the slots are taken; each list
// holds only the values it has, so the table grows with the rows, never
// with rows x capacity.
class KeyRanks {
 public:
  // A capacity outside 1..255 fails "bad keyrank".
  explicit KeyRanks(int capacity);
  // The key of row i from one or two key columns.
  static u64 row_key(const mcvec<i64>& k0, const mcvec<i64>* k1, u64 i);
  // The recency list of `key`, empty at first sight.
  mcvec<i64>& list(u64 key);
  // Moves entry `pos` of the list to its front.
  static void to_front(mcvec<i64>& list, u64 pos);
  // Inserts v at the front, dropping the last value of a full list.
  void insert(mcvec<i64>& list, i64 v) const;

 private:
  void grow();
  u64 find(u64 key) const;

  u64 capacity_;
  mcvec<u64> keys_;
  mcvec<u64> entry_;  // per slot: entry index + 1, 0 when free
  mcvec<mcvec<i64>> lists_;
};

}  // namespace mc::tv
