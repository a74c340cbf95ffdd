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

#include <algorithm>
#include <memory>
#include <vector>

#include "core/common/types.h"
#include "core/filters/reflate/deflate_format.h"

namespace mkav::reflate {

class OptimalParse {
 public:
  // `longer_on_ties`: of equally cheap steps the plan takes the longer
  // (zopfli's way) rather than the shorter (7-Zip's).
  //
  // The plan's arrays are the thread's own, kept for its next stream while
  // they are small: a source tree or a jar holds many short streams, and
  // fresh pages for each cost more than planning one.
  OptimalParse(const u8* content, u64 size, bool longer_on_ties);
  ~OptimalParse();
  OptimalParse(const OptimalParse&) = delete;
  OptimalParse& operator=(const OptimalParse&) = delete;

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
  // The cheapest path over the plan from the matches found; kCoarse prices
  // only each match's longest length.
  template <bool kCoarse>
  void Solve(u64 from);
  u32 Nearest(u64 pos, u32 len) const;
  // Enters pos into the match tree; kFind appends the matches at most `max`
  // long passed on the way to the segments.
  template <bool kFind>
  void Tree(u64 pos, u32 max, u64 lowest);
  u64 Lowest(u64 pos) const;
  u64 DistKey(u32 dist) const;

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
    // Fit() keeping the first `used` elements, growing by half again at least.
    T* Grow(u64 n, u64 used) {
      if (n > size) {
        const u64 grown = std::max(n, size + size / 2);
        auto bigger = std::make_unique_for_overwrite<T[]>(grown);
        std::copy_n(data.get(), used, bigger.get());
        data = std::move(bigger);
        size = grown;
      }
      return data.get();
    }
    T& operator[](u64 i) { return data[i]; }
    const T& operator[](u64 i) const { return data[i]; }
  };
  struct Segment {
    u16 len, dist;  // lengths up to len have their nearest match at dist
  };
  struct Workspace {
    // The match tree: its roots by hash, and from chain_lo_ on per position
    // its two subtrees, the earlier positions whose following bytes sort
    // before and after its own.
    std::vector<u32> tree_head;
    Scratch<u32> son;
    Scratch<u32> seg_at;  // a plan position's segments start at segs[seg_at[i]]
    Scratch<Segment> segs;
    Scratch<u64> cost;  // the plan's cheapest price from each position on, as a key
    Scratch<u16> len, dist, longest;  // the plan's step and longest match per position
    bool busy = false;
    u64 Bytes() const;
  };
  // The thread's workspace, or one of this plan's own while it is busy.
  static Workspace& Claim(std::unique_ptr<Workspace>* own);
  std::unique_ptr<Workspace> own_;
  Workspace& work_;

  const u8* content_;
  u64 size_;
  bool longer_on_ties_;
  u64 end_ = 0, base_ = 0;
  // Prices in whole bits as plan keys: the price above kKeyShift bits, and
  // for a step's length (lit_key_, len_key_) that length below them, placed
  // so that of equal prices the tie rule's pick is the least key (a literal
  // has length 0). Adding keys adds prices.
  u64 lit_key_[256] = {};
  u64 len_key_[kMaxMatch + 1] = {};
  u64 near_key_[256] = {};  // by distance - 1
  u64 far_key_[256] = {};   // by (distance - 1) / 128
  u64 chain_lo_ = 0;  // the first position in the match tree
  int tree_bits_ = 10;
  u64 tree_hi_ = 0, tree_base_ = 0;  // the tree holds [chain_lo_, tree_hi_) over base tree_base_
  u32 segs_count_ = 0;
  u64 segs_lo_ = 0, segs_hi_ = 0, segs_base_ = 0;  // the plan span and base they were found for
  // The plan over [plan_lo_, plan_hi_), its guesses valid below plan_use_.
  u64 plan_lo_ = 0, plan_hi_ = 0, plan_use_ = 0;
  u32 found_ = 0;
};

}  // namespace mkav::reflate
