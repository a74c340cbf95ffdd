// A model of an optimal-parse deflate encoder (7-Zip, zopfli and their
// kin): such an encoder picks, within a block, close to the cheapest parse
// under that block's own code lengths. Both directions of the
// reconstruction know a block's code lengths and its byte span before its
// tokens, so they plan the cheapest parse of the span alike: a shortest path
// over positions, each step a literal or, for every length a bounded
// binary-tree match search reaches, the nearest match of that length, priced
// in whole bits with the extra bits. The guess at any position is the first step of
// the cheapest path from there, so a token the encoder chose otherwise costs
// one correction and the guesses after it follow on.
#pragma once

#include <memory>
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

  // Code lengths for the block [start, end) as a cheapest-parse encoder
  // derives them, pricing its parse by earlier statistics and then building
  // its code from what that parse used: the block is planned under `lens`
  // (the 286 literal/length code lengths, then the 30 distance code
  // lengths; a symbol without a code priced one bit over the longest) and
  // `lens` replaced by the Huffman code lengths of the symbols the plan
  // takes. That plan prices each match found at its longest length only:
  // enough to count symbols, and cheaper. False, with lens unchanged, for a
  // block longer than one plan. A Block() over the same span next plans
  // from the matches found here.
  bool PlanLengths(u64 start, u64 end, u64 base, u8* lens);

  // The guessed token at pos, a position of the current block: pos's
  // plan is made when pos passes the part planned so far.
  Token Predict(u64 pos);
  // The longest match the last Predict found at its position.
  u32 FoundLength() const { return found_; }

  // 1 when `dist` is the nearest match of at least `len` bytes the plan
  // found at pos (the last position predicted), else 0.
  u32 DistanceRank(u64 pos, u32 len, u32 dist) const { return Nearest(pos, len) == dist; }
  // That nearest match's distance for rank 1, else 0.
  u32 DistanceOfRank(u64 pos, u32 len, u32 rank) const { return rank == 1 ? Nearest(pos, len) : 0; }

 private:
  void Plan(u64 from, bool coarse = false);
  void FindMatches(u64 from);
  // The cheapest path over the plan from the matches found; `coarse`
  // prices only each match's longest length.
  void Solve(u64 from, bool coarse);
  u32 Nearest(u64 pos, u32 len) const;
  // Enters pos into the match tree, the matches at most `max` long passed
  // on the way (when seg_len is not null) as segments; returns their count.
  u32 Tree(u64 pos, u32 max, u64 lowest, u32* seg_len, u32* seg_dist);
  u64 Lowest(u64 pos) const;
  u32 DistCost(u32 dist) const;

  static constexpr u32 kNone = ~u32{0};

  // An array kept across plans and left uninitialized when it grows: every
  // plan writes the part it reads first.
  template <class T>
  struct Scratch {
    std::unique_ptr<T[]> data;
    u64 size = 0;
    T* Fit(u64 n) {
      if (n > size) {
        data = std::make_unique_for_overwrite<T[]>(n);
        size = n;
      }
      return data.get();
    }
    T& operator[](u64 i) { return data[i]; }
    const T& operator[](u64 i) const { return data[i]; }
  };

  const u8* content_;
  u64 size_;
  bool longer_on_ties_;
  u64 end_ = 0, base_ = 0;
  u32 lit_cost_[256] = {};
  u32 len_cost_[kMaxMatch + 1] = {};
  u32 near_cost_[256] = {};  // by distance - 1
  u32 far_cost_[256] = {};   // by (distance - 1) / 128
  u64 chain_lo_ = 0;  // the first position in the match tree
  // The match tree over [chain_lo_, plan_hi_): per position its two
  // subtrees, the earlier positions whose following bytes sort before and
  // after its own.
  int tree_bits_ = 10;
  u64 tree_hi_ = 0, tree_base_ = 0;  // the tree holds [chain_lo_, tree_hi_) over base tree_base_
  std::vector<u32> tree_head_;
  Scratch<u32> son_;
  struct Segment {
    u16 len, dist;  // lengths up to len have their nearest match at dist
  };
  Scratch<u32> seg_at_;  // a plan position's segments start at segs_[seg_at_[i]]
  std::vector<Segment> segs_;
  u64 segs_lo_ = 0, segs_hi_ = 0, segs_base_ = 0;  // the plan span and base they were found for
  // The plan over [plan_lo_, plan_hi_), its guesses valid below plan_use_.
  u64 plan_lo_ = 0, plan_hi_ = 0, plan_use_ = 0;
  Scratch<u32> cost_;
  Scratch<u16> len_, dist_, longest_;
  u32 found_ = 0;
};

}  // namespace mkav::reflate
