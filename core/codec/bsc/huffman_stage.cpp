#include "core/codec/bsc/huffman_stage.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/codec/bsc/cancel.h"
#include "core/codec/bsc/runs.h"

namespace mkav::bsc {

namespace {

constexpr u32 kMaxCodeLength = 15;
constexpr u32 kRankSymbols = 256;
constexpr u32 kLengthClasses = 47;
// Rank codes by the previous rank (1, 2, 3-4, 5+); length codes by whether
// the run's rank is 1.
constexpr u32 kRankTables = 4;
constexpr u32 kClassTables = 2;


u32 BitLength(u64 x) { return 64 - static_cast<u32>(__builtin_clzll(x)); }

// The class of a run length and its extra bits (value, count).
struct LengthClass {
  u32 cls;
  u32 extra;
  u32 extra_bits;
};

LengthClass ClassOf(u64 length) {
  if (length <= 16) return {static_cast<u32>(length - 1), 0, 0};
  const u64 x = length - 16;
  const u32 e = BitLength(x);
  return {15 + e, static_cast<u32>(x & ((u64{1} << (e - 1)) - 1)), e - 1};
}

// Huffman code lengths of at most kMaxCodeLength bits for `freq`; unused
// symbols get 0, a lone used symbol gets 1. Ties break by symbol, so the
// result depends on the counts alone.
void CodeLengths(const u64* freq, u32 symbols, u8* lengths) {
  std::vector<u64> f(freq, freq + symbols);
  for (;;) {
    std::vector<u32> used;
    for (u32 s = 0; s < symbols; ++s) {
      lengths[s] = 0;
      if (f[s] != 0) used.push_back(s);
    }
    if (used.size() <= 1) {
      if (used.size() == 1) lengths[used[0]] = 1;
      return;
    }
    std::stable_sort(used.begin(), used.end(), [&](u32 a, u32 b) { return f[a] < f[b]; });
    // Two-queue construction: leaves in order, then internal nodes as made.
    const u32 leaves = static_cast<u32>(used.size());
    std::vector<u64> weight(2 * leaves);
    std::vector<u32> parent(2 * leaves, 0);
    for (u32 i = 0; i < leaves; ++i) weight[i] = f[used[i]];
    u32 next_leaf = 0, next_node = leaves, made = leaves;
    auto take = [&]() {
      if (next_leaf < leaves && (next_node >= made || weight[next_leaf] <= weight[next_node])) {
        return next_leaf++;
      }
      return next_node++;
    };
    while (made < 2 * leaves - 1) {
      const u32 a = take(), b = take();
      weight[made] = weight[a] + weight[b];
      parent[a] = parent[b] = made;
      ++made;
    }
    u32 longest = 0;
    std::vector<u32> depth(2 * leaves - 1, 0);
    for (u32 i = 2 * leaves - 2; i-- > 0;) {
      depth[i] = depth[parent[i]] + 1;
      if (i < leaves) longest = std::max(longest, depth[i]);
    }
    if (longest <= kMaxCodeLength) {
      for (u32 i = 0; i < leaves; ++i) lengths[used[i]] = static_cast<u8>(depth[i]);
      return;
    }
    // Too deep: flatten the counts and build again.
    for (u64& x : f) x = x == 0 ? 0 : (x >> 1) | 1;
  }
}

// Canonical codes from code lengths (shorter codes first, then by symbol).
// False when the lengths over-subscribe the code space.
bool CanonicalCodes(const u8* lengths, u32 symbols, u32* codes) {
  u32 count[kMaxCodeLength + 1] = {};
  for (u32 s = 0; s < symbols; ++s) ++count[lengths[s]];
  count[0] = 0;
  u32 next[kMaxCodeLength + 2] = {};
  u32 code = 0;
  u64 space = 0;
  for (u32 len = 1; len <= kMaxCodeLength; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
    space += static_cast<u64>(count[len]) << (kMaxCodeLength - len);
  }
  if (space > (u64{1} << kMaxCodeLength)) return false;
  for (u32 s = 0; s < symbols; ++s) {
    if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
  }
  return true;
}

class BitWriter {
 public:
  BitWriter(u8* out, u64 capacity) : out_(out), capacity_(capacity) {}

  // Appends the low `bits` (at most 32) bits of v. The whole bytes go out at
  // once, as one 8-byte store (its bytes past them are written again later):
  // no branch on how full the buffer is.
  void Put(u32 v, u32 bits) {
    acc_ = (acc_ << bits) | v;
    pending_ += bits;
    const u64 top = (acc_ << (63 - pending_)) << 1;  // pending bits first
    const u32 whole = pending_ >> 3;
    if (size_ + 8 <= capacity_) {
      const u64 big = __builtin_bswap64(top);
      std::memcpy(out_ + size_, &big, 8);
    } else {
      for (u32 k = 0; k < whole && size_ + k < capacity_; ++k) {
        out_[size_ + k] = static_cast<u8>(top >> (56 - 8 * k));
      }
    }
    size_ += whole;
    pending_ &= 7;
  }

  // Writes the remaining bits, the last byte padded with zero bits; returns
  // the size, 0 when it overflowed.
  u64 Finish() {
    if (pending_ > 0) {
      if (size_ < capacity_) out_[size_] = static_cast<u8>(acc_ << (8 - pending_));
      ++size_;
      pending_ = 0;
    }
    return size_ <= capacity_ ? size_ : 0;
  }

  bool Overflowed() const { return size_ > capacity_; }

 private:
  u8* out_;
  u64 capacity_;
  u64 size_ = 0;
  u64 acc_ = 0;
  u32 pending_ = 0;  // bits in acc_ not yet out, 0 to 7 between calls
};

class BitReader {
 public:
  BitReader(const u8* in, u64 size) : in_(in), size_(size) {}

  // The next `bits` bits (at most 32) without consuming them; bits past the
  // end read as zero.
  u32 Peek(u32 bits) {
    while (have_ < bits) {
      acc_ = (acc_ << 8) | (pos_ < size_ ? in_[pos_] : 0u);
      ++pos_;
      have_ += 8;
    }
    return static_cast<u32>(acc_ >> (have_ - bits)) & ((u32{1} << bits) - 1);
  }
  void Skip(u32 bits) { have_ -= bits; }
  u32 Get(u32 bits) {
    if (bits == 0) return 0;
    const u32 v = Peek(bits);
    Skip(bits);
    return v;
  }

  // Bytes touched beyond the input: damaged data once it passes a few.
  bool Overran() const { return pos_ > size_ + 8; }
  // True when the bits consumed end in the last input byte.
  bool ConsumedExactly() const { return pos_ - have_ / 8 == size_; }

 private:
  const u8* in_;
  u64 size_;
  u64 pos_ = 0;
  u64 acc_ = 0;
  u32 have_ = 0;
};

// Lookup table of one canonical code: entry = symbol << 4 | length, by the
// next kMaxCodeLength bits; 0 where no code begins.
class DecodeTable {
 public:
  bool Build(const u8* lengths, u32 symbols) {
    u32 codes[kRankSymbols];
    if (!CanonicalCodes(lengths, symbols, codes)) return false;
    std::fill(entries_.get(), entries_.get() + (u32{1} << kMaxCodeLength), u16{0});
    for (u32 s = 0; s < symbols; ++s) {
      const u32 len = lengths[s];
      if (len == 0) continue;
      const u32 first = codes[s] << (kMaxCodeLength - len);
      const u32 span = u32{1} << (kMaxCodeLength - len);
      std::fill(entries_.get() + first, entries_.get() + first + span,
                static_cast<u16>(s << 4 | len));
    }
    return true;
  }

  // The next symbol, or kRankSymbols when no code matches.
  u32 Next(BitReader& in) const {
    const u16 e = entries_[in.Peek(kMaxCodeLength)];
    if (e == 0) return kRankSymbols;
    in.Skip(e & 15);
    return e >> 4;
  }

 private:
  std::unique_ptr<u16[]> entries_{new u16[u32{1} << kMaxCodeLength]};
};

struct Code {
  u8 lengths[kRankSymbols] = {};
  u32 codes[kRankSymbols] = {};
};

void PutLength(BitWriter& out, const Code& code, u64 length) {
  const LengthClass c = ClassOf(length);
  out.Put(code.codes[c.cls], code.lengths[c.cls]);
  if (c.extra_bits != 0) out.Put(c.extra, c.extra_bits);
}

}  // namespace

u64 EncodeHuffmanStage(const u8* block, u64 n, u8* out, u64 capacity,
                       const std::atomic<bool>* cancel) {
  // Pass 1: ranks and lengths (kept, one byte each per run; 255 stands for
  // 255 or more) and counts.
  std::unique_ptr<u8[]> ranks(new (std::nothrow) u8[n]);
  std::unique_ptr<u8[]> lengths(new (std::nothrow) u8[n]);
  if (!ranks || !lengths) return 0;
  u64 rank_freq[kRankTables][kRankSymbols] = {}, class_freq[kClassTables][kLengthClasses] = {};
  RecencyList list;
  u64 runs = 0;
  u32 previous = 1;
  for (u64 i = 0; i < n; ++runs) {
    const u64 end = RunEnd(block, i, n);
    const u32 r = list.Position(block[i]);
    list.MoveToFront(r);
    ranks[runs] = static_cast<u8>(r);
    lengths[runs] = static_cast<u8>(end - i < 255 ? end - i : 255);
    if (i != 0) ++rank_freq[RankBucket(previous)][r];
    ++class_freq[i != 0 && r == 1][ClassOf(end - i).cls];
    previous = i != 0 ? r : 1;
    i = end;
  }
  if (CancelSet(cancel)) return 0;
  Code rank_code[kRankTables], class_code[kClassTables];
  BitWriter w(out, capacity);
  w.Put(block[0], 8);
  for (u32 t = 0; t < kRankTables; ++t) {
    CodeLengths(rank_freq[t], kRankSymbols, rank_code[t].lengths);
    CanonicalCodes(rank_code[t].lengths, kRankSymbols, rank_code[t].codes);
    for (u32 s = 0; s < kRankSymbols; ++s) w.Put(rank_code[t].lengths[s], 4);
  }
  for (u32 t = 0; t < kClassTables; ++t) {
    CodeLengths(class_freq[t], kLengthClasses, class_code[t].lengths);
    CanonicalCodes(class_code[t].lengths, kLengthClasses, class_code[t].codes);
    for (u32 s = 0; s < kLengthClasses; ++s) w.Put(class_code[t].lengths[s], 4);
  }
  // Pass 2: the codes.
  previous = 1;
  u64 run = 0;
  for (u64 i = 0; i < n; ++run) {
    const u64 end = lengths[run] < 255 ? i + lengths[run] : RunEnd(block, i, n);
    const u32 r = ranks[run];
    if (i != 0) {
      const Code& code = rank_code[RankBucket(previous)];
      w.Put(code.codes[r], code.lengths[r]);
    }
    PutLength(w, class_code[i != 0 && r == 1], end - i);
    previous = i != 0 ? r : 1;
    i = end;
    if (w.Overflowed()) return 0;
  }
  return w.Finish();
}

bool DecodeHuffmanStage(const u8* in, u64 size, u8* block, u64 n,
                        const std::atomic<bool>* cancel) {
  BitReader r(in, size);
  RecencyList list;
  list.MoveToFront(r.Get(8));
  DecodeTable ranks[kRankTables], classes[kClassTables];
  u8 lengths[kRankSymbols];
  for (u32 t = 0; t < kRankTables; ++t) {
    for (u32 s = 0; s < kRankSymbols; ++s) lengths[s] = static_cast<u8>(r.Get(4));
    if (!ranks[t].Build(lengths, kRankSymbols)) return false;
  }
  for (u32 t = 0; t < kClassTables; ++t) {
    for (u32 s = 0; s < kLengthClasses; ++s) lengths[s] = static_cast<u8>(r.Get(4));
    if (!classes[t].Build(lengths, kLengthClasses)) return false;
  }
  u32 previous = 1;
  for (u64 i = 0, check = 0; i < n;) {
    if (i >= check) {
      if (CancelSet(cancel)) return false;
      check = i + kCancelStride;
    }
    u32 rank = 0;
    if (i != 0) {
      rank = ranks[RankBucket(previous)].Next(r);
      if (rank == 0 || rank >= kRankSymbols) return false;
      list.MoveToFront(rank);
      previous = rank;
    }
    const u32 cls = classes[rank == 1].Next(r);
    if (cls >= kLengthClasses) return false;
    u64 length = cls + 1;
    if (cls >= 16) {
      const u32 e = cls - 15;
      length = 16 + ((u64{1} << (e - 1)) | r.Get(e - 1));
    }
    if (length > n - i || r.Overran()) return false;
    std::memset(block + i, list[0], length);
    i += length;
  }
  return r.ConsumedExactly();
}

}  // namespace mkav::bsc
