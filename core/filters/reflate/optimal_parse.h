// A model of an optimal-parse deflate encoder (7-Zip, zopfli and their
// kin): such an encoder picks, within a block, close to the cheapest parse
// under that block's own code lengths. Both directions of the
// reconstruction know a block's code lengths and its byte span before its
// tokens, so they plan the cheapest parse of the span alike: a shortest path
// over positions, each step a literal or, for every length a bounded
// hash-chain walk reaches, the nearest match of that length, priced in whole
// bits with the extra bits. The guess at any position is the first step of
// the cheapest path from there, so a token the encoder chose otherwise costs
// one correction and the guesses after it follow on.
#pragma once

#include <vector>

#include "core/common/types.h"
#include "core/filters/reflate/deflate_format.h"

namespace mkav::reflate {

class OptimalParse {
 public:
  // `longer_on_ties`: of equally cheap steps the plan takes the longer
  // (zopfli's way) rather than the shorter (7-Zip's).
  OptimalParse(const u8* content, u64 size, bool longer_on_ties)
      : content_(content), size_(size), longer_on_ties_(longer_on_ties) {}

  // Starts the block over content [start, end) whose literal/length code
  // lengths are lit[0, 286) and distance code lengths dist[0, 30) (0 for
  // no code); no match reaches back before `base` (the last full flush).
  void Block(u64 start, u64 end, u64 base, const u8* lit, const u8* dist);

  // The guessed token at pos, a position of the current block: pos's
  // plan is made when pos passes the part planned so far.
  Token Predict(u64 pos);
  // The longest match the last Predict found at its position.
  u32 FoundLength() const { return found_; }

  // The rank of `dist` among the earlier positions on pos's hash chain that
  // match at least `len` bytes (1 for the first), 0 when it is not there.
  u32 DistanceRank(u64 pos, u32 len, u32 dist);
  // The distance of rank `rank` (as DistanceRank counts), 0 when none.
  u32 DistanceOfRank(u64 pos, u32 len, u32 rank);

 private:
  void Plan(u64 from);
  void Chain(u64 lo, u64 end);
  u64 Lowest(u64 pos) const;
  u32 Prev(u64 pos) const { return prev_[pos - chain_lo_]; }

  static constexpr u32 kNone = ~u32{0};

  const u8* content_;
  u64 size_;
  bool longer_on_ties_;
  u64 start_ = 0, end_ = 0, base_ = 0;
  u32 lit_cost_[256] = {};
  u32 len_cost_[kMaxMatch + 1] = {};
  u32 dist_cost_[kDistCodes] = {};
  // The hash chains over [chain_lo_, plan_hi_): prev_[p - chain_lo_] is the
  // latest earlier position whose next three bytes hash alike.
  u64 chain_lo_ = 0;
  std::vector<u32> head_, prev_;
  // The plan over [plan_lo_, plan_hi_), its guesses valid below plan_use_.
  u64 plan_lo_ = 0, plan_hi_ = 0, plan_use_ = 0;
  std::vector<u32> cost_;
  std::vector<u16> len_, dist_, longest_;
  u32 found_ = 0;
};

}  // namespace mkav::reflate
