#include "core/filters/reflate/optimal_parse.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/common/thread_owned.h"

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
// A thread keeps its plan arrays for the next stream up to this size.
constexpr u64 kKeptBytes = u64{4} << 20;
// A plan key's length bits.
constexpr int kKeyShift = 9;
constexpr u64 kKeyLength = (u64{1} << kKeyShift) - 1;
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

OptimalParse::Workspace& OptimalParse::Claim(std::unique_ptr<Workspace>* own) {
  Workspace& mine = ThreadOwned<Workspace>();
  if (!mine.busy) {
    mine.busy = true;
    return mine;
  }
  *own = std::make_unique<Workspace>();
  return **own;
}

OptimalParse::OptimalParse(const u8* content, u64 size, bool longer_on_ties)
    : work_(Claim(&own_)), content_(content), size_(size), longer_on_ties_(longer_on_ties) {}

OptimalParse::~OptimalParse() {
  if (own_) return;
  if (work_.Bytes() > kKeptBytes) work_ = Workspace{};
  work_.busy = false;
}

u64 OptimalParse::Workspace::Bytes() const {
  return sizeof(u32) * (tree_head.capacity() + son.size + seg_at.size) + sizeof(u64) * cost.size +
         sizeof(Segment) * segs.size + sizeof(u16) * (len.size + dist.size + longest.size);
}

void OptimalParse::Block(u64 start, u64 end, u64 base, const u8* lit, const u8* dist) {
  end_ = end;
  base_ = base;
  const u64 flip = longer_on_ties_ ? kKeyLength : 0;
  for (int b = 0; b < 256; ++b) lit_key_[b] = u64{Price(lit[b], 0)} << kKeyShift | flip;
  for (int len = kMinMatch; len <= kMaxMatch; ++len) {
    const int s = LengthSymbol(len);
    len_key_[len] = u64{Price(lit[s], LengthExtraBits(s))} << kKeyShift | (len ^ flip);
  }
  u64 key[kDistCodes];
  for (int s = 0; s < kDistCodes; ++s) key[s] = u64{Price(dist[s], DistExtraBits(s))} << kKeyShift;
  for (int d = 1; d <= 256; ++d) near_key_[d - 1] = key[DistSymbol(d)];
  for (int k = 0; k < 256; ++k) far_key_[k] = key[DistSymbol(k * 128 + 1)];
  plan_lo_ = plan_hi_ = plan_use_ = start;
}

u64 OptimalParse::DistKey(u32 dist) const {
  // Distances 1..256 map to symbols directly, longer ones by their 128s.
  return dist <= 256 ? near_key_[dist - 1] : far_key_[(dist - 1) >> 7];
}

u64 OptimalParse::Lowest(u64 pos) const {
  return std::max(base_, pos > kMaxDistance ? pos - kMaxDistance : 0);
}

template <bool kFind>
void OptimalParse::Tree(u64 pos, u32 max, u64 lowest) {
  u32& root = work_.tree_head[Hash3(content_ + pos, tree_bits_)];
  u32 cand = root;
  root = static_cast<u32>(pos);
  // Positions fit 32 bits (content is at most 1 GiB); one unsigned compare
  // stops the walk at an empty link (kNone) and out of reach alike.
  const u32 low = static_cast<u32>(lowest), reach = static_cast<u32>(pos) - low;
  // A position's pair of links by the position itself: the walk keeps
  // fewer values at hand, and it is register-bound.
  const uintptr_t links = reinterpret_cast<uintptr_t>(work_.son.data.get()) - chain_lo_ * 8;
  const auto pair_of = [links](u64 p) { return reinterpret_cast<u32*>(links + p * 8); };
  u32* less = pair_of(pos);  // where the next smaller suffix goes
  u32* more = less + 1;
  u32 less_len = 0, more_len = 0, best_len = kMinMatch - 1;
  Segment* found =
      kFind ? work_.segs.Grow(segs_count_ + kWalk, segs_count_) + segs_count_ : nullptr;
  const u8* const at = content_ + pos;
  const u8* const content = content_;
  for (u32 steps = kWalk; cand - low < reach && steps > 0; --steps) {
    const u8* c = content + cand;
    u32 len = std::min(less_len, more_len);
    len += MatchLength(at + len, c + len, max - len);
    u32* pair = pair_of(cand);
    if (len > best_len) {
      best_len = len;
      if constexpr (kFind) *found++ = {static_cast<u16>(len), static_cast<u16>(at - c)};
      if (len == max) {
        *less = pair[0];
        *more = pair[1];
        if constexpr (kFind) segs_count_ = static_cast<u32>(found - work_.segs.data.get());
        return;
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
  if constexpr (kFind) segs_count_ = static_cast<u32>(found - work_.segs.data.get());
}

bool OptimalParse::PlanLengths(u64 start, u64 end, u64 base, u8* lens) {
  if (end - start > kPlanSpan + kPlanMargin) return false;
  u8 lit[kLitCodes], dist[kDistCodes];
  PlanningLengths(lens, kLitCodes, lit);
  PlanningLengths(lens + kLitCodes, kDistCodes, dist);
  Block(start, end, base, lit, dist);
  Plan(start, true);
  u32 lit_count[kLitCodes] = {}, dist_count[kDistCodes] = {};
  for (u64 i = 0; i < end - start; i += std::max<u16>(work_.len[i], 1)) {
    if (work_.len[i] == 0) {
      ++lit_count[content_[start + i]];
      continue;
    }
    ++lit_count[LengthSymbol(work_.len[i])];
    ++dist_count[DistSymbol(work_.dist[i])];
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
  if (coarse)
    Solve<true>(from);
  else
    Solve<false>(from);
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
      Tree<false>(pos, static_cast<u32>(std::min<u64>(kMaxMatch, plan_hi_ - pos)), Lowest(pos));
  };
  if (tree_hi_ != 0 && tree_hi_ <= from && lo <= tree_hi_ && tree_base_ == base_) {
    u32* kept = work_.son.data.get() + 2 * (lo - chain_lo_);
    const u64 count = 2 * (tree_hi_ - lo);
    if (need > work_.son.size) {
      auto bigger = std::make_unique_for_overwrite<u32[]>(need);
      std::memcpy(bigger.get(), kept, count * sizeof(u32));
      work_.son.data = std::move(bigger);
      work_.son.size = need;
    } else {
      std::memmove(work_.son.data.get(), kept, count * sizeof(u32));
    }
    chain_lo_ = lo;
    enter(tree_hi_, from);
  } else {
    // A quarter as many roots as positions: a shared root costs a few more
    // steps, clearing a large table costs more for a short stream.
    tree_bits_ = std::clamp(static_cast<int>(std::bit_width(plan_hi_ - lo)) - 2, 10, 16);
    work_.tree_head.assign(size_t{1} << tree_bits_, kNone);
    work_.son.Fit(need);
    chain_lo_ = lo;
    enter(lo, from);
  }
  tree_hi_ = plan_hi_;
  tree_base_ = base_;
  work_.seg_at.Fit(n + 1);
  // Text averages under two segments a position; room for two saves most
  // plans from growing the array as they go.
  work_.segs.Fit(2 * n + kWalk);
  segs_count_ = 0;
  for (u64 i = 0; i < n; ++i) {
    work_.seg_at[i] = segs_count_;
    const u64 pos = from + i;
    const u32 max = static_cast<u32>(std::min<u64>(kMaxMatch, n - i));
    if (max < kMinMatch || pos >= last) continue;
    Tree<true>(pos, max, Lowest(pos));
  }
  work_.seg_at[n] = segs_count_;
  segs_lo_ = from;
  segs_hi_ = plan_hi_;
  segs_base_ = base_;
}

template <bool kCoarse>
void OptimalParse::Solve(u64 from) {
  const u64 n = plan_hi_ - from;
  work_.cost.Fit(n + 1);
  work_.len.Fit(n);
  work_.dist.Fit(n);
  work_.longest.Fit(n);
  work_.cost[n] = 0;
  const u64 flip = longer_on_ties_ ? kKeyLength : 0;
  for (u64 i = n; i-- > 0;) {
    u64 best = lit_key_[content_[from + i]] + work_.cost[i + 1];
    u32 shortest = kMinMatch;  // the least length the next segment prices
    u32 first = work_.seg_at[i];
    const u32 segs_end = work_.seg_at[i + 1];
    // A long match is taken whole, as the encoders do past their "fast
    // bytes"; this keeps the plan of repetitive data from pricing every
    // length at every position.
    if (first != segs_end && work_.segs[segs_end - 1].len >= kLongMatch) {
      best = ~u64{0};
      shortest = work_.segs[segs_end - 1].len;
      first = segs_end - 1;
    }
    for (u32 s = first; s < segs_end; ++s) {
      const Segment seg = work_.segs[s];
      const u64 d = DistKey(seg.dist);
      if constexpr (kCoarse) {
        best = std::min(best, len_key_[seg.len] + d + work_.cost[i + seg.len]);
      } else {
        for (u32 len = shortest; len <= seg.len; ++len)
          best = std::min(best, len_key_[len] + d + work_.cost[i + len]);
      }
      shortest = seg.len + 1u;
    }
    const u32 len = static_cast<u32>((best & kKeyLength) ^ flip);
    u32 s = first;
    while (len != 0 && work_.segs[s].len < len) ++s;
    work_.cost[i] = std::min<u64>(best >> kKeyShift, kNoCode) << kKeyShift;
    work_.len[i] = static_cast<u16>(len);
    work_.dist[i] = static_cast<u16>(len != 0 ? work_.segs[s].dist : 0);
    work_.longest[i] = static_cast<u16>(shortest - 1 >= kMinMatch ? shortest - 1 : 0);
  }
}

Token OptimalParse::Predict(u64 pos) {
  if (pos < plan_lo_ || pos >= plan_use_) Plan(pos);
  const u64 i = pos - plan_lo_;
  found_ = work_.longest[i];
  return Token{work_.len[i], work_.dist[i], false};
}

u32 OptimalParse::Nearest(u64 pos, u32 len) const {
  const u64 i = pos - plan_lo_;
  for (u32 s = work_.seg_at[i]; s < work_.seg_at[i + 1]; ++s)
    if (work_.segs[s].len >= len) return work_.segs[s].dist;
  return 0;
}

}  // namespace mkav::reflate
