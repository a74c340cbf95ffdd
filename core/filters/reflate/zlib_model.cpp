/*
 * Predicts the tokens and dynamic block headers that zlib would produce for given content, so a
 * caller need keep only the differences. TokenModel holds hash chains of earlier positions: at
 * each token the caller runs Predict, may ask for a distance rank, then hands the real token to
 * Advance, while Skip and Reset cover stored blocks and flushes. The chains and the deferred match
 * depend on the whole call history, so encoder and decoder must make matching calls in the same
 * order. The header half keeps no state: symbol counts become code lengths, these become runs, and
 * the runs get a code of their own.
 */
#include "core/filters/reflate/zlib_model.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace mkav::reflate {
namespace {

// zlib's level table: good length, lazy length (the longest match still
// inserted whole for levels 1-3), nice length, chain length.
struct LevelRow {
  u16 good, lazy, nice, chain;
};
const LevelRow kLevels[10] = {{0, 0, 0, 0},       {4, 4, 8, 4},       {4, 5, 16, 8},
                              {4, 6, 32, 32},     {4, 4, 16, 16},     {8, 16, 32, 32},
                              {8, 16, 128, 128},  {8, 32, 128, 256},  {32, 128, 258, 1024},
                              {32, 258, 258, 4096}};

constexpr u64 kMinLookahead = kMaxMatch + kMinMatch + 1;
constexpr u32 kTooFar = 4096;
// Hash-chain entries a distance rank looks through.
constexpr u32 kRankWalk = 2048;

// zlib's code-length runs over lens[0, max_code].
void ScanRuns(const u8* lens, int max_code, std::vector<ClSymbol>* runs) {
  int prevlen = -1;
  int nextlen = lens[0];
  int count = 0;
  int max_count = nextlen == 0 ? 138 : 7;
  int min_count = nextlen == 0 ? 3 : 4;
  for (int n = 0; n <= max_code; ++n) {
    const int curlen = nextlen;
    nextlen = n + 1 <= max_code ? lens[n + 1] : -1;
    if (++count < max_count && curlen == nextlen) continue;
    if (count < min_count) {
      for (int i = 0; i < count; ++i) runs->push_back({static_cast<u8>(curlen), 0});
    } else if (curlen != 0) {
      // Symbol 16 repeats the length before it, so a new length is first sent once itself. Seven
      // 8s after another length give 8, then 16 with extra 3 (six repeats).
      if (curlen != prevlen) {
        runs->push_back({static_cast<u8>(curlen), 0});
        --count;
      }
      runs->push_back({16, static_cast<u8>(count - 3)});
    } else if (count <= 10) {
      runs->push_back({17, static_cast<u8>(count - 3)});
    } else {
      runs->push_back({18, static_cast<u8>(count - 11)});
    }
    count = 0;
    prevlen = curlen;
    if (nextlen == 0) {
      max_count = 138;
      min_count = 3;
    } else if (curlen == nextlen) {
      // The length has already been sent, so the rest of the run can start with symbol 16 at once:
      // three suffice, and six are its most.
      max_count = 6;
      min_count = 3;
    } else {
      max_count = 7;
      min_count = 4;
    }
  }
}

// zlib's tree construction; returns the largest symbol given a code.
int BuildTree(const u32* freq_in, int n, int max_bits, u8* lens_out) {
  const int heap_size = 2 * n + 1;
  std::vector<u32> freq(heap_size, 0);
  std::vector<u8> depth(heap_size, 0);
  std::vector<int> dad(heap_size, 0), len(heap_size, 0), heap(heap_size + 1, 0);
  std::copy(freq_in, freq_in + n, freq.begin());
  int heap_len = 0;
  int heap_max = heap_size;
  int max_code = -1;
  for (int i = 0; i < n; ++i)
    if (freq[i] != 0) heap[++heap_len] = max_code = i;
  // At least two leaves are forced, so the merge loop below has a pair to take. With no distance
  // used, symbols 0 and 1 both get length 1 and the result is 1.
  while (heap_len < 2) {
    const int node = heap[++heap_len] = max_code < 2 ? ++max_code : 0;
    freq[node] = 1;
    depth[node] = 0;
  }
  // Equal frequencies are ordered by subtree depth. The tie rule changes the code lengths, so it
  // has to be zlib's for headers to match.
  auto smaller = [&](int a, int b) {
    return freq[a] < freq[b] || (freq[a] == freq[b] && depth[a] <= depth[b]);
  };
  auto down = [&](int k) {
    const int v = heap[k];
    for (int j = k << 1; j <= heap_len; j <<= 1) {
      if (j < heap_len && smaller(heap[j + 1], heap[j])) ++j;
      if (smaller(v, heap[j])) break;
      heap[k] = heap[j];
      k = j;
    }
    heap[k] = v;
  };
  for (int k = heap_len / 2; k >= 1; --k) down(k);
  int node = n;
  do {
    const int a = heap[1];
    heap[1] = heap[heap_len--];
    down(1);
    const int b = heap[1];
    // The heap shrinks from its end, and the removed nodes fill that space from the top down. From
    // heap_max on they end up with the most frequent first and each parent before its children.
    heap[--heap_max] = a;
    heap[--heap_max] = b;
    freq[node] = freq[a] + freq[b];
    depth[node] = static_cast<u8>(std::max(depth[a], depth[b]) + 1);
    dad[a] = dad[b] = node;
    heap[1] = node++;
    down(1);
  } while (heap_len >= 2);
  heap[--heap_max] = heap[1];

  int bl_count[16] = {};
  int overflow = 0;
  len[heap[heap_max]] = 0;
  int h = heap_max + 1;
  for (; h < heap_size; ++h) {
    const int nd = heap[h];
    int bits = len[dad[nd]] + 1;
    if (bits > max_bits) {
      bits = max_bits;
      ++overflow;
    }
    len[nd] = bits;
    // Only leaves count towards the length totals; inner nodes are numbered from n up.
    if (nd > max_code) continue;
    ++bl_count[bits];
  }
  if (overflow > 0) {
    do {
      // Splits a leaf at the deepest level above the limit that has one: it moves down a level and
      // takes an overlong leaf as its sibling. With limit 7 and a leaf of length 6, length 6 loses
      // one and length 7 gains one, so the number of leaves stays the same.
      int bits = max_bits - 1;
      while (bl_count[bits] == 0) --bits;
      --bl_count[bits];
      bl_count[bits + 1] += 2;
      --bl_count[max_bits];
      overflow -= 2;
    } while (overflow > 0);
    // Walks back from the least frequent node, so the rarest symbols get the longest codes.
    for (int bits = max_bits; bits != 0; --bits) {
      for (int left = bl_count[bits]; left != 0;) {
        const int m = heap[--h];
        if (m > max_code) continue;
        len[m] = bits;
        --left;
      }
    }
  }
  // Leaves that never entered the heap kept length 0.
  for (int i = 0; i < n; ++i) lens_out[i] = static_cast<u8>(len[i]);
  return max_code;
}

}  // namespace

void ZlibTreeLengths(const u32* freq, int n, int max_bits, u8* lens) {
  BuildTree(freq, n, max_bits, lens);
}

// Here content points at the block's first byte, not the stream's. The order matters: ZlibRuns
// reads the lengths, hlit and hdist, and ZlibClLengths reads the runs.
void PredictHeader(const u8* content, const Token* tokens, u64 count, DynamicHeader* h) {
  u32 lit[kLitCodes] = {}, dist[kDistCodes] = {};
  u64 pos = 0;
  for (u64 i = 0; i < count; ++i) {
    const Token t = tokens[i];
    if (t.len == 0) {
      ++lit[content[pos++]];
      continue;
    }
    ++lit[TokenLengthSymbol(t)];
    ++dist[DistSymbol(t.dist)];
    pos += t.len;
  }
  lit[kEndOfBlock] = 1;
  std::memset(h->lens, 0, sizeof h->lens);
  const int lmax = BuildTree(lit, kLitCodes, 15, h->lens);
  const int dmax = BuildTree(dist, kDistCodes, 15, h->lens + kLitCodes);
  h->hlit = static_cast<u16>(lmax + 1);
  h->hdist = static_cast<u8>(dmax + 1);
  ZlibRuns(h);
  ZlibClLengths(h);
}

// The two length lists are scanned apart, so no run crosses from literal/length codes into
// distance codes.
void ZlibRuns(DynamicHeader* h) {
  h->runs.clear();
  ScanRuns(h->lens, h->hlit - 1, &h->runs);
  ScanRuns(h->lens + kLitCodes, h->hdist - 1, &h->runs);
}

void ZlibClLengths(DynamicHeader* h) {
  u32 cl_freq[kClCodes] = {};
  for (const ClSymbol& r : h->runs) ++cl_freq[r.sym];
  BuildTree(cl_freq, kClCodes, 7, h->cl_lens);
  // Trailing zero lengths, in kClOrder's order, are left out, but at least four are kept, the
  // least the format can express.
  int last = kClCodes - 1;
  while (last >= 4 && h->cl_lens[kClOrder[last]] == 0) --last;
  h->hclen = static_cast<u8>(last + 1);
}

TokenModel::TokenModel(const u8* content, u64 size, const ModelParams& params)
    : content_(content), size_(size), params_(params) {
  const LevelRow row = kLevels[std::clamp<int>(params.level, 1, 9)];
  good_ = row.good;
  lazy_ = row.lazy;
  nice_ = row.nice;
  chain_ = row.chain;
  lazy_eval_ = params.level >= 4;
  hash_bits_ = std::clamp<u32>(params.mem_level, 1, 9) + 7;
  // Rounded up so that three shifts push a byte out of the hash: mem_level 8 gives 15 bits and a
  // shift of 5.
  hash_shift_ = (hash_bits_ + kMinMatch - 1) / kMinMatch;
  hash_mask_ = (u32{1} << hash_bits_) - 1;
  const u64 wsize = u64{1} << std::clamp<int>(params.window_bits, 9, 15);
  wmask_ = wsize - 1;
  max_dist_ = wsize - kMinLookahead;
  head_.assign(size_t{1} << hash_bits_, kNone);
  prev_.assign(wsize, kNone);
}

u32 TokenModel::Hash(u64 pos) const {
  const u32 a = content_[pos], b = content_[pos + 1], c = content_[pos + 2];
  return ((a << (2 * hash_shift_)) ^ (b << hash_shift_) ^ c) & hash_mask_;
}

// Enters positions in order, each once; a call for an end already passed does nothing. The last
// two positions lack the three bytes a hash needs and are left out.
void TokenModel::InsertUpTo(u64 end) {
  end = std::min(end, size_ >= 2 ? size_ - 2 : 0);
  for (; inserted_ < end; ++inserted_) {
    const u32 h = Hash(inserted_);
    prev_[inserted_ & wmask_] = head_[h];
    head_[h] = static_cast<u32>(inserted_);
  }
}

u32 TokenModel::MatchLength(u64 pos, u64 cand, u32 max) const {
  return reflate::MatchLength(content_ + pos, content_ + cand, max);
}

// An inserted position's prev_ slot holds the head it replaced, which is the nearest earlier
// position with the same hash.
i64 TokenModel::ChainStart(u64 pos) const {
  const u32 cand = pos < inserted_ ? prev_[pos & wmask_] : kNone;
  return cand == kNone ? -1 : i64{cand};
}

i64 TokenModel::ChainNext(i64 cand) const {
  const u32 next = prev_[static_cast<u64>(cand) & wmask_];
  return next == kNone ? -1 : i64{next};
}

// Only a match longer than prev_len counts; otherwise dist stays 0. Of equally long matches the
// nearest wins, since the chain runs backwards and only a longer one replaces it.
TokenModel::Match TokenModel::Longest(u64 pos, u32 prev_len) {
  Match best{prev_len, 0};
  if (size_ - pos < kMinMatch) return best;
  i64 cand = ChainStart(pos);
  // Like zlib, the first position since the start or the last reset stands
  // for "no entry" and is never a candidate.
  const i64 base = static_cast<i64>(base_);
  if (cand <= base || pos - static_cast<u64>(cand) > max_dist_) return best;
  // The first candidate may lie at max_dist_ itself, later ones must be nearer: with a 32 KiB
  // window at position 40000 the limit is 7494, allowed for the first (distance 32506) but not for
  // the rest.
  const i64 limit = pos - base_ > max_dist_ ? static_cast<i64>(pos - max_dist_) : base;
  u32 chain = prev_len >= good_ ? chain_ >> 2 : chain_;
  const u32 max = static_cast<u32>(std::min<u64>(kMaxMatch, size_ - pos));
  const u32 nice = std::min(nice_, max);
  const u8* here = content_ + pos;
  do {
    // A candidate that differs at the best length so far cannot beat it.
    const u8* there = content_ + cand;
    // Testing max first keeps the reads at best.len inside the content.
    if (best.len >= max || there[best.len] != here[best.len] || there[0] != here[0]) {
      cand = ChainNext(cand);
      // In a do loop this goes on to the condition, so a rejected candidate uses up a chain step
      // too.
      continue;
    }
    const u32 len = MatchLength(pos, static_cast<u64>(cand), max);
    if (len > best.len) {
      best = {len, static_cast<u32>(pos - static_cast<u64>(cand))};
      if (len >= nice) break;
    }
    cand = ChainNext(cand);
  } while (cand > limit && --chain != 0);
  return best;
}

TokenModel::Match TokenModel::Adjust(u64, Match m) const {
  if (m.dist == 0) return {};
  // A three-byte match at distance 4096 is kept, one at 4097 dropped.
  if (m.len <= 5 && (params_.strategy == kFiltered || (m.len == kMinMatch && m.dist > kTooFar)))
    return {};
  return m;
}

Token TokenModel::Predict(u64 pos) {
  if (params_.strategy == kHuffmanOnly) return {};
  if (params_.strategy == kRle) {
    if (pos == 0 || size_ - pos < kMinMatch) return {};
    const u8 c = content_[pos - 1];
    u32 n = 0;
    const u64 max = std::min<u64>(kMaxMatch, size_ - pos);
    while (n < max && content_[pos + n] == c) ++n;
    return n >= kMinMatch ? Token{static_cast<u16>(n), 1} : Token{};
  }
  InsertUpTo(pos + 1);
  if (!lazy_eval_) {
    const Match m = Longest(pos, kMinMatch - 1);
    cur_ = m;
    return m.dist ? Token{static_cast<u16>(m.len), static_cast<u16>(m.dist)} : Token{};
  }
  // The deferred match must be reused, not searched again: it was found with the previous length
  // as its floor, and perhaps with a quarter of the chain, so a fresh search could differ.
  const Match m0 = have_next_ && next_pos_ == pos ? next_ : Adjust(pos, Longest(pos, kMinMatch - 1));
  have_next_ = false;
  cur_ = m0;
  if (m0.dist == 0) return {};
  const Token match{static_cast<u16>(m0.len), static_cast<u16>(m0.dist)};
  if (m0.len >= lazy_) return match;
  // ChainStart needs pos + 1 in the chains before it can be searched.
  InsertUpTo(pos + 2);
  const Match m1 = Adjust(pos + 1, Longest(pos + 1, m0.len));
  if (m1.dist == 0 || m1.len <= m0.len) return match;
  have_next_ = true;
  next_pos_ = pos + 1;
  next_ = m1;
  return {};
}

void TokenModel::Advance(u64 pos, Token actual) {
  // A literal keeps the deferred match, which the next Predict takes up if it is at that position.
  if (actual.len == 0) return;
  have_next_ = false;
  // With lazy evaluation the next Predict enters the match's positions itself.
  if (lazy_eval_ || params_.strategy >= kHuffmanOnly) return;
  const u64 end = pos + actual.len;
  // A longer match is stepped over, so its inner positions never become candidates: at level 1 a
  // match of 5 at 100 leaves out 101 to 104.
  if (actual.len <= lazy_ && size_ - end >= kMinMatch)
    InsertUpTo(end);
  else
    inserted_ = std::max(inserted_, end);
}

void TokenModel::Reset(u64 pos) {
  // Earlier positions go in before the heads are cleared; otherwise a later insertion would bring
  // them back. Old prev_ entries can stay, as no head leads to them.
  InsertUpTo(pos);
  std::fill(head_.begin(), head_.end(), kNone);
  have_next_ = false;
  base_ = pos;
}

void TokenModel::Skip(u64 pos, u64 len) {
  have_next_ = false;
  InsertUpTo(pos + len);
}

// Counts, from the nearest, the chain entries that match at least len bytes; 0 means dist was not
// met, and the caller then writes the distance itself. The reach is nearly the whole window,
// beyond max_dist_.
u32 TokenModel::DistanceRank(u64 pos, u32 len, u32 dist) {
  InsertUpTo(pos + 1);
  const i64 limit = pos >= wmask_ + 1 ? static_cast<i64>(pos - wmask_ - 1) : -1;
  u32 rank = 0;
  u32 walk = 0;
  for (i64 cand = ChainStart(pos); cand > limit && walk < kRankWalk; cand = ChainNext(cand), ++walk) {
    if (MatchLength(pos, static_cast<u64>(cand), len) < len) continue;
    ++rank;
    if (pos - static_cast<u64>(cand) == dist) return rank;
  }
  return 0;
}

// Has to walk exactly as DistanceRank does, with the same limits, or ranks would name other
// distances. The rank starts at 1.
u32 TokenModel::DistanceOfRank(u64 pos, u32 len, u32 rank) {
  InsertUpTo(pos + 1);
  if (len > size_ - pos) return 0;
  const i64 limit = pos >= wmask_ + 1 ? static_cast<i64>(pos - wmask_ - 1) : -1;
  u32 walk = 0;
  for (i64 cand = ChainStart(pos); cand > limit && walk < kRankWalk; cand = ChainNext(cand), ++walk) {
    if (MatchLength(pos, static_cast<u64>(cand), len) < len) continue;
    if (--rank == 0) return static_cast<u32>(pos - static_cast<u64>(cand));
  }
  return 0;
}

}  // namespace mkav::reflate
