// A deterministic model of a zlib-like deflate encoder: the Huffman trees and
// dynamic headers it would send for a block's tokens, and the token it would
// choose at each position given the tokens chosen so far (hash chains, lazy
// evaluation, the level table, window and hash size, the strategies). Both
// directions of the reconstruction run it over the same content and tokens,
// so its guesses agree; a wrong guess costs a correction, never correctness.
#pragma once

#include <vector>

#include "core/common/types.h"
#include "core/filters/reflate/deflate_format.h"

namespace mkav::reflate {

enum Strategy : u8 { kDefaultStrategy = 0, kFiltered = 1, kHuffmanOnly = 2, kRle = 3 };

struct ModelParams {
  u8 level = 6;        // 1..9: a row of zlib's level table
  u8 mem_level = 8;    // 1..9: hash bits are mem_level + 7
  u8 window_bits = 15; // 8..15
  Strategy strategy = kDefaultStrategy;
};

// The header zlib would send for a dynamic block of `tokens` over the content
// starting at `content`: the trees built by zlib's length-limited method, the
// lengths sent up to the last used symbol, its run choices and the
// code-length code.
void PredictHeader(const u8* content, const Token* tokens, u64 count, DynamicHeader* h);

// The code-length runs zlib sends for h's lengths up to hlit and hdist.
void ZlibRuns(DynamicHeader* h);
// The code-length code zlib builds for h's runs: cl_lens and hclen.
void ZlibClLengths(DynamicHeader* h);

// Code lengths of zlib's tree construction for `freq[0, n)` limited to
// `max_bits` (at least two codes, as zlib forces).
void ZlibTreeLengths(const u32* freq, int n, int max_bits, u8* lens);

// Predicts tokens position by position. Call Predict(pos) for the position of
// each token of a compressed block, then Advance(pos, actual); call Skip for
// the bytes of stored blocks.
class TokenModel {
 public:
  TokenModel(const u8* content, u64 size, const ModelParams& params);

  Token Predict(u64 pos);
  void Advance(u64 pos, Token actual);
  void Skip(u64 pos, u64 len);
  // Forgets the history before `pos`, as zlib does at a full flush.
  void Reset(u64 pos);

  // The length of the match the last Predict found at its position before
  // its lazy evaluation deferred or kept it, 0 when there was none.
  u32 FoundLength() const { return cur_.dist ? cur_.len : 0; }

  // The rank of `dist` among the earlier positions on pos's hash chain that
  // match at least `len` bytes (1 for the first), 0 when it is not there.
  u32 DistanceRank(u64 pos, u32 len, u32 dist);
  // The distance of rank `rank` (as DistanceRank counts), 0 when none.
  u32 DistanceOfRank(u64 pos, u32 len, u32 rank);

 private:
  struct Match {
    u32 len = 0;
    u32 dist = 0;
  };
  void InsertUpTo(u64 end);
  u32 Hash(u64 pos) const;
  u32 MatchLength(u64 pos, u64 cand, u32 max) const;
  Match Longest(u64 pos, u32 prev_len);
  Match Adjust(u64 pos, Match m) const;
  i64 ChainStart(u64 pos) const;
  i64 ChainNext(i64 cand) const;

  static constexpr u32 kNone = ~u32{0};

  const u8* content_;
  u64 size_;
  ModelParams params_;
  u32 good_, lazy_, nice_, chain_;
  bool lazy_eval_;
  u32 hash_bits_, hash_shift_, hash_mask_;
  u64 max_dist_, wmask_;
  std::vector<u32> head_;  // positions (contents stay below 4 GiB), kNone for none
  std::vector<u32> prev_;
  u64 inserted_ = 0;        // positions [0, inserted_) are in the chains
  u64 base_ = 0;            // the last reset
  bool have_next_ = false;  // next_ holds the lazy search at next_pos_
  u64 next_pos_ = 0;
  Match next_;
  Match cur_;               // the match found at the last predicted position
};

}  // namespace mkav::reflate
