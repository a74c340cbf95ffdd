#include "core/filters/reflate/optimal_parse.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace mkav::reflate {
namespace {

// Chain entries the plan looks through at each position: about what the
// optimal parsers' own match finders reach at their top settings.
constexpr u32 kWalk = 32;
// Chain entries a distance rank looks through.
constexpr u32 kRankWalk = 2048;
// A plan covers this many positions, then goes on this far further so that
// its last guesses see the path past them; a block longer than a plan is
// planned piece by piece, which bounds the memory.
constexpr u64 kPlanSpan = u64{1} << 18;
constexpr u64 kPlanMargin = 4096;
// The price of a symbol without a code.
constexpr u32 kNoCode = 1u << 24;

u32 Price(u8 len, int extra) { return len ? len + static_cast<u32>(extra) : kNoCode; }

u32 Hash3(const u8* p, int bits) {
  const u32 v = u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16;
  return (v * 2654435761u) >> (32 - bits);
}

}  // namespace

void OptimalParse::Block(u64 start, u64 end, u64 base, const u8* lit, const u8* dist) {
  start_ = start;
  end_ = end;
  base_ = base;
  for (int b = 0; b < 256; ++b) lit_cost_[b] = Price(lit[b], 0);
  for (int len = kMinMatch; len <= kMaxMatch; ++len) {
    const int s = LengthSymbol(len);
    len_cost_[len] = Price(lit[s], LengthExtraBits(s));
  }
  for (int s = 0; s < kDistCodes; ++s) dist_cost_[s] = Price(dist[s], DistExtraBits(s));
  plan_lo_ = plan_hi_ = plan_use_ = start;
}

u64 OptimalParse::Lowest(u64 pos) const {
  return std::max(base_, pos > kMaxDistance ? pos - kMaxDistance : 0);
}

void OptimalParse::Chain(u64 lo, u64 end) {
  chain_lo_ = lo;
  const u64 last = std::min(end, size_ >= kMinMatch ? size_ - kMinMatch + 1 : 0);
  const int bits = std::clamp(static_cast<int>(std::bit_width(end - lo)), 10, 16);
  head_.assign(size_t{1} << bits, kNone);
  prev_.resize(end - lo);
  for (u64 p = lo; p < last; ++p) {
    u32& h = head_[Hash3(content_ + p, bits)];
    prev_[p - lo] = h;
    h = static_cast<u32>(p);
  }
  for (u64 p = std::max(lo, last); p < end; ++p) prev_[p - lo] = kNone;
}

void OptimalParse::Plan(u64 from) {
  plan_lo_ = from;
  plan_hi_ = std::min(end_, from + kPlanSpan + kPlanMargin);
  plan_use_ = plan_hi_ == end_ ? end_ : from + kPlanSpan;
  Chain(Lowest(from), plan_hi_);
  const u64 n = plan_hi_ - from;
  cost_.resize(n + 1);
  len_.resize(n);
  dist_.resize(n);
  longest_.resize(n);
  cost_[n] = 0;
  u32 seg_len[kWalk], seg_dist[kWalk];
  for (u64 i = n; i-- > 0;) {
    const u64 pos = from + i;
    const u32 max = static_cast<u32>(std::min<u64>(kMaxMatch, n - i));
    // The nearest match of each length: the chain runs from the nearest
    // position out, so each longer match found starts a segment of lengths.
    int segs = 0;
    u32 best_len = kMinMatch - 1;
    if (max >= kMinMatch) {
      const u64 lowest = Lowest(pos);
      u32 cand = Prev(pos);
      for (u32 steps = kWalk; best_len < max && cand != kNone && cand >= lowest && steps > 0; --steps) {
        // Only a longer match counts: most candidates fail at its last byte.
        const u32 len = content_[cand + best_len] != content_[pos + best_len]
                            ? 0
                            : MatchLength(content_ + pos, content_ + cand, max);
        if (len > best_len) {
          seg_len[segs] = len;
          seg_dist[segs++] = static_cast<u32>(pos - cand);
          best_len = len;

        }
        cand = Prev(cand);
      }
    }
    u32 best = lit_cost_[content_[pos]] + cost_[i + 1];
    u32 choice_len = 0, choice_dist = 0;
    u32 lo = kMinMatch;
    for (int s = 0; s < segs; ++s) {
      const u32 d = dist_cost_[DistSymbol(static_cast<int>(seg_dist[s]))];
      for (u32 len = lo; len <= seg_len[s]; ++len) {
        const u32 c = len_cost_[len] + d + cost_[i + len];
        if (c < best || (c == best && longer_on_ties_)) {
          best = c;
          choice_len = len;
          choice_dist = seg_dist[s];
        }
      }
      lo = seg_len[s] + 1;
    }
    cost_[i] = std::min(best, kNoCode);
    len_[i] = static_cast<u16>(choice_len);
    dist_[i] = static_cast<u16>(choice_dist);
    longest_[i] = static_cast<u16>(segs ? best_len : 0);
  }
}

Token OptimalParse::Predict(u64 pos) {
  if (pos < plan_lo_ || pos >= plan_use_) Plan(pos);
  const u64 i = pos - plan_lo_;
  found_ = longest_[i];
  return Token{len_[i], dist_[i], false};
}

u32 OptimalParse::DistanceRank(u64 pos, u32 len, u32 dist) {
  const u64 lowest = Lowest(pos);
  u32 rank = 0, steps = kRankWalk;
  for (u32 cand = Prev(pos); cand != kNone && cand >= lowest && steps > 0; cand = Prev(cand), --steps) {
    if (MatchLength(content_ + pos, content_ + cand, len) < len) continue;
    ++rank;
    if (pos - cand == dist) return rank;
  }
  return 0;
}

u32 OptimalParse::DistanceOfRank(u64 pos, u32 len, u32 rank) {
  const u64 lowest = Lowest(pos);
  u32 steps = kRankWalk;
  for (u32 cand = Prev(pos); cand != kNone && cand >= lowest && steps > 0; cand = Prev(cand), --steps) {
    if (MatchLength(content_ + pos, content_ + cand, len) < len) continue;
    if (--rank == 0) return static_cast<u32>(pos - cand);
  }
  return 0;
}

}  // namespace mkav::reflate
