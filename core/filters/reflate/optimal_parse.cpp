#include "core/filters/reflate/optimal_parse.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace mkav::reflate {
namespace {

// Tree nodes the search for a position's matches passes at most.
constexpr u32 kWalk = 32;
// The length from which the plan takes a match whole.
constexpr u32 kLongMatch = 64;
// A plan covers this many positions, then goes on this far further so that
// its last guesses see the path past them; a block longer than a plan is
// planned piece by piece, which bounds the memory.
constexpr u64 kPlanSpan = u64{1} << 18;
constexpr u64 kPlanMargin = 4096;
// The price of a symbol without a code.
constexpr u32 kNoCode = 1u << 24;

u32 Price(u8 len, int extra) { return len ? len + static_cast<u32>(extra) : kNoCode; }

// The code lengths lens[0, n) as a plan prices them: a symbol without a code
// as one bit longer than the longest, so that the plan may still take it.
void PlanningLengths(const u8* lens, int n, u8* out) {
  const u8 unused = static_cast<u8>(std::min(15, *std::max_element(lens, lens + n) + 1));
  for (int i = 0; i < n; ++i) out[i] = lens[i] ? lens[i] : unused;
}

// Huffman code lengths of the counts freq[0, n) (n at most kLitCodes), 0 for
// a count of 0: the leaves sorted by count, then by symbol, merged two by two
// with the nodes already made, the least first and a leaf before a node of
// equal count. A depth past 15 counts as 15: a guess need not be a code.
void HuffmanLengths(const u32* freq, int n, u8* lens) {
  u16 leaf[kLitCodes];
  int leaves = 0;
  for (int i = 0; i < n; ++i) {
    lens[i] = 0;
    if (freq[i]) leaf[leaves++] = static_cast<u16>(i);
  }
  if (leaves < 2) {
    if (leaves == 1) lens[leaf[0]] = 1;
    return;
  }
  std::sort(leaf, leaf + leaves,
            [&](u16 a, u16 b) { return freq[a] != freq[b] ? freq[a] < freq[b] : a < b; });
  // Nodes 0..leaves-1 are the sorted leaves, the merged ones follow.
  u64 weight[2 * kLitCodes];
  u16 parent[2 * kLitCodes];
  for (int i = 0; i < leaves; ++i) weight[i] = freq[leaf[i]];
  int next_leaf = 0, next_node = leaves;
  const auto least = [&](int made) {
    if (next_leaf < leaves && (next_node >= made || weight[next_leaf] <= weight[next_node]))
      return next_leaf++;
    return next_node++;
  };
  for (int made = leaves; made < 2 * leaves - 1; ++made) {
    const int a = least(made), b = least(made);
    weight[made] = weight[a] + weight[b];
    parent[a] = parent[b] = static_cast<u16>(made);
  }
  u16 depth[2 * kLitCodes];
  depth[2 * leaves - 2] = 0;
  for (int k = 2 * leaves - 3; k >= 0; --k) depth[k] = static_cast<u16>(depth[parent[k]] + 1);
  for (int i = 0; i < leaves; ++i) lens[leaf[i]] = static_cast<u8>(std::min<u16>(depth[i], 15));
}

u32 Hash3(const u8* p, int bits) {
  const u32 v = u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16;
  return (v * 2654435761u) >> (32 - bits);
}

}  // namespace

void OptimalParse::Block(u64 start, u64 end, u64 base, const u8* lit, const u8* dist) {
  end_ = end;
  base_ = base;
  for (int b = 0; b < 256; ++b) lit_cost_[b] = Price(lit[b], 0);
  for (int len = kMinMatch; len <= kMaxMatch; ++len) {
    const int s = LengthSymbol(len);
    len_cost_[len] = Price(lit[s], LengthExtraBits(s));
  }
  u32 cost[kDistCodes];
  for (int s = 0; s < kDistCodes; ++s) cost[s] = Price(dist[s], DistExtraBits(s));
  for (int d = 1; d <= 256; ++d) near_cost_[d - 1] = cost[DistSymbol(d)];
  for (int k = 0; k < 256; ++k) far_cost_[k] = cost[DistSymbol(k * 128 + 1)];
  plan_lo_ = plan_hi_ = plan_use_ = start;
}

u32 OptimalParse::DistCost(u32 dist) const {
  // Distances 1..256 map to symbols directly, longer ones by their 128s.
  return dist <= 256 ? near_cost_[dist - 1] : far_cost_[(dist - 1) >> 7];
}

u64 OptimalParse::Lowest(u64 pos) const {
  return std::max(base_, pos > kMaxDistance ? pos - kMaxDistance : 0);
}

u32 OptimalParse::Tree(u64 pos, u32 max, u64 lowest, u32* seg_len, u32* seg_dist) {
  u32& root = tree_head_[Hash3(content_ + pos, tree_bits_)];
  u32 cand = root;
  root = static_cast<u32>(pos);
  u32* less = &son_[2 * (pos - chain_lo_)];  // where the next smaller suffix goes
  u32* more = less + 1;
  u32 less_len = 0, more_len = 0, best_len = kMinMatch - 1;
  int segs = 0;
  const u8* at = content_ + pos;
  for (u32 steps = kWalk; cand != kNone && cand >= lowest && steps > 0; --steps) {
    const u8* c = content_ + cand;
    u32 len = std::min(less_len, more_len);
    len += MatchLength(at + len, c + len, max - len);
    u32* pair = &son_[2 * (cand - chain_lo_)];
    if (len > best_len) {
      best_len = len;
      if (seg_len) {
        seg_len[segs] = len;
        seg_dist[segs++] = static_cast<u32>(pos - cand);
      }
      if (len == max) {
        *less = pair[0];
        *more = pair[1];
        return static_cast<u32>(segs);
      }
    }
    if (c[len] < at[len]) {
      *less = cand;
      less = pair + 1;
      cand = *less;
      less_len = len;
    } else {
      *more = cand;
      more = pair;
      cand = *more;
      more_len = len;
    }
  }
  *less = *more = kNone;
  return static_cast<u32>(segs);
}

bool OptimalParse::PlanLengths(u64 start, u64 end, u64 base, u8* lens) {
  if (end - start > kPlanSpan + kPlanMargin) return false;
  u8 lit[kLitCodes], dist[kDistCodes];
  PlanningLengths(lens, kLitCodes, lit);
  PlanningLengths(lens + kLitCodes, kDistCodes, dist);
  Block(start, end, base, lit, dist);
  Plan(start, true);
  u32 lit_count[kLitCodes] = {}, dist_count[kDistCodes] = {};
  for (u64 i = 0; i < end - start; i += std::max<u16>(len_[i], 1)) {
    if (len_[i] == 0) {
      ++lit_count[content_[start + i]];
      continue;
    }
    ++lit_count[LengthSymbol(len_[i])];
    ++dist_count[DistSymbol(dist_[i])];
  }
  lit_count[kEndOfBlock] = 1;
  HuffmanLengths(lit_count, kLitCodes, lens);
  HuffmanLengths(dist_count, kDistCodes, lens + kLitCodes);
  return true;
}

void OptimalParse::Plan(u64 from, bool coarse) {
  plan_lo_ = from;
  plan_hi_ = std::min(end_, from + kPlanSpan + kPlanMargin);
  plan_use_ = plan_hi_ == end_ ? end_ : from + kPlanSpan;
  // A block planned again under other code lengths has the same matches.
  if (from != segs_lo_ || plan_hi_ != segs_hi_ || base_ != segs_base_) FindMatches(from);
  Solve(from, coarse);
}

void OptimalParse::FindMatches(u64 from) {
  const u64 lo = Lowest(from);
  const u64 n = plan_hi_ - from;
  // The nearest match of each length at every position, by a binary tree
  // of the earlier positions ordered by their following bytes (newer ones
  // nearer its root): the search for a position passes the nearest one
  // sharing each prefix with it, each longer match starting a segment of
  // lengths. Positions before the plan only enter the tree.
  // The tree of the plan before goes on when this one starts at or after
  // where it ended (the next block, no flush between): the part of it still
  // in reach moves to the front and the positions between (a stored block's)
  // enter it, so that no position enters twice however many blocks there are.
  const u64 last = std::min(plan_hi_, size_ >= kMinMatch ? size_ - kMinMatch + 1 : 0);
  const u64 need = 2 * (plan_hi_ - lo);
  const auto enter = [&](u64 begin, u64 end) {
    for (u64 pos = begin; pos < std::min(end, last); ++pos)
      Tree(pos, static_cast<u32>(std::min<u64>(kMaxMatch, plan_hi_ - pos)), Lowest(pos), nullptr,
           nullptr);
  };
  if (tree_hi_ != 0 && tree_hi_ <= from && lo <= tree_hi_ && tree_base_ == base_) {
    u32* kept = son_.data.get() + 2 * (lo - chain_lo_);
    const u64 count = 2 * (tree_hi_ - lo);
    if (need > son_.size) {
      auto bigger = std::make_unique_for_overwrite<u32[]>(need);
      std::memcpy(bigger.get(), kept, count * sizeof(u32));
      son_.data = std::move(bigger);
      son_.size = need;
    } else {
      std::memmove(son_.data.get(), kept, count * sizeof(u32));
    }
    chain_lo_ = lo;
    enter(tree_hi_, from);
  } else {
    // A quarter as many roots as positions: a shared root costs a few more
    // steps, clearing a large table costs more for a short stream.
    tree_bits_ = std::clamp(static_cast<int>(std::bit_width(plan_hi_ - lo)) - 2, 10, 16);
    tree_head_.assign(size_t{1} << tree_bits_, kNone);
    son_.Fit(need);
    chain_lo_ = lo;
    enter(lo, from);
  }
  tree_hi_ = plan_hi_;
  tree_base_ = base_;
  seg_at_.Fit(n + 1);
  segs_.clear();
  for (u64 i = 0; i < n; ++i) {
    seg_at_[i] = static_cast<u32>(segs_.size());
    const u64 pos = from + i;
    const u32 max = static_cast<u32>(std::min<u64>(kMaxMatch, n - i));
    if (max < kMinMatch || pos >= last) continue;
    u32 seg_len[kWalk], seg_dist[kWalk];
    const u32 count = Tree(pos, max, Lowest(pos), seg_len, seg_dist);
    for (u32 k = 0; k < count; ++k)
      segs_.push_back({static_cast<u16>(seg_len[k]), static_cast<u16>(seg_dist[k])});
  }
  seg_at_[n] = static_cast<u32>(segs_.size());
  segs_lo_ = from;
  segs_hi_ = plan_hi_;
  segs_base_ = base_;
}

void OptimalParse::Solve(u64 from, bool coarse) {
  const u64 n = plan_hi_ - from;
  cost_.Fit(n + 1);
  len_.Fit(n);
  dist_.Fit(n);
  longest_.Fit(n);
  cost_[n] = 0;
  // Each step's price and length in one key, the length so placed that of
  // equal prices the rule's pick is the least key (a literal has length 0).
  const u64 flip = longer_on_ties_ ? 511 : 0;
  for (u64 i = n; i-- > 0;) {
    u64 best = (u64{lit_cost_[content_[from + i]] + cost_[i + 1]} << 9) | flip;
    u32 shortest = kMinMatch;  // the least length the next segment prices
    u32 first = seg_at_[i];
    const u32 segs_end = seg_at_[i + 1];
    // A long match is taken whole, as the encoders do past their "fast
    // bytes"; this keeps the plan of repetitive data from pricing every
    // length at every position.
    if (first != segs_end && segs_[segs_end - 1].len >= kLongMatch) {
      best = ~u64{0};
      shortest = segs_[segs_end - 1].len;
      first = segs_end - 1;
    }
    for (u32 s = first; s < segs_end; ++s) {
      const Segment seg = segs_[s];
      const u32 d = DistCost(seg.dist);
      for (u32 len = coarse ? seg.len : shortest; len <= seg.len; ++len)
        best = std::min(best, (u64{len_cost_[len] + d + cost_[i + len]} << 9) | (len ^ flip));
      shortest = seg.len + 1u;
    }
    const u32 len = static_cast<u32>((best & 511) ^ flip);
    u32 s = first;
    while (len != 0 && segs_[s].len < len) ++s;
    cost_[i] = static_cast<u32>(std::min<u64>(best >> 9, kNoCode));
    len_[i] = static_cast<u16>(len);
    dist_[i] = static_cast<u16>(len != 0 ? segs_[s].dist : 0);
    longest_[i] = static_cast<u16>(shortest - 1 >= kMinMatch ? shortest - 1 : 0);
  }
}

Token OptimalParse::Predict(u64 pos) {
  if (pos < plan_lo_ || pos >= plan_use_) Plan(pos);
  const u64 i = pos - plan_lo_;
  found_ = longest_[i];
  return Token{len_[i], dist_[i], false};
}

u32 OptimalParse::Nearest(u64 pos, u32 len) const {
  const u64 i = pos - plan_lo_;
  for (u32 s = seg_at_[i]; s < seg_at_[i + 1]; ++s)
    if (segs_[s].len >= len) return segs_[s].dist;
  return 0;
}

}  // namespace mkav::reflate
