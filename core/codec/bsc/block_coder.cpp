#include "core/codec/bsc/block_coder.h"

#include <cstring>
#include <new>

#include "core/codec/bsc/big_buffer.h"
#include "core/codec/bsc/block_format.h"
#include "core/codec/bsc/bwt.h"
#include "core/codec/bsc/cancel.h"
#include "core/codec/bsc/lzp.h"
#include "core/codec/bsc/qlfc.h"

namespace mkav::bsc {

namespace {

// Room for the entropy stage's output: incompressible data grows a little,
// small blocks a little more while the models learn.
u64 StageCapacity(u64 m) { return m + m / 4 + 4096; }

// The sort's part of a block's coding time (LZP included), by entropy
// stage: the faster the stage, the larger the sort's part (measured on
// 40 MB of text).
constexpr double kSortPart[] = {0.85, 0.65, 0.6};
// About the part of a block's decoding that its entropy stage takes; the
// inverse sort (and LZP) take the rest, reported once they are done.
constexpr double kEntropyPart = 0.6;

// LZP and the transform into `sorted` (room for n bytes); fills the header's
// sizes, primary index and LZP fields and the other chain starts. False when
// the sort cannot run or the call is cancelled.
bool Sort(const u8* data, u64 n, u8* sorted, BlockHeader& h, u32* starts,
          const std::atomic<bool>* cancel, ProgressShare* share) {
  const u8 escape = LeastFrequentByte(data, n);
  const int min_length = LzpMinLength(h.stage);
  u64 m = LzpEncode(data, n, escape, min_length, sorted);
  if (m != 0) {
    h.lzp_hash_bits = kLzpHashBits;
    h.lzp_min_length = static_cast<u8>(min_length);
    h.lzp_escape = escape;
  } else {
    std::memcpy(sorted, data, n);
    m = n;
  }
  h.data_size = static_cast<u32>(n);
  h.sorted_size = static_cast<u32>(m);
  if (CancelSet(cancel) || !ForwardBwt(sorted, h.sorted_size, starts, cancel, share)) return false;
  h.primary_index = starts[0];
  return true;
}

// Decodes a block whose header passed ReadHeader: the payload holds the
// chain starts after the first, then the entropy stage's stream. The cancel
// flag is looked at inside the entropy stage and between the stages.
bool DecodeChecked(const BlockHeader& h, const u8* payload, u64 payload_size, u8* dst,
                   const std::atomic<bool>* cancel, Progress* progress) {
  const u32 chains = ChainCount(h.sorted_size);
  const u64 table = 4 * (chains - 1);
  if (payload_size < table) return false;
  u32 starts[kMaxChains] = {h.primary_index};
  for (u32 c = 1; c < chains; ++c) starts[c] = LoadU32(payload + 4 * (c - 1));
  const u8* stream = payload + table;
  const u64 stream_size = payload_size - table;
  const u64 entropy_part = static_cast<u64>(static_cast<double>(h.data_size) * kEntropyPart);
  ProgressShare entropy{progress, entropy_part}, rest{progress, h.data_size - entropy_part};
  if (h.lzp_hash_bits == 0) {
    const bool ok = DecodeStage(h.stage, stream, stream_size, dst, h.sorted_size, cancel, &entropy) &&
                    !CancelSet(cancel) && InverseBwt(dst, h.sorted_size, starts, dst);
    if (ok) rest.Reached(1, 1);
    return ok;
  }
  BigBuffer<u8> sorted(h.sorted_size);
  if (!sorted.data()) return false;
  const bool ok =
      DecodeStage(h.stage, stream, stream_size, sorted.data(), h.sorted_size, cancel, &entropy) &&
      !CancelSet(cancel) && InverseBwt(sorted.data(), h.sorted_size, starts, sorted.data()) &&
      !CancelSet(cancel) &&
      LzpDecode(sorted.data(), h.sorted_size, h.lzp_escape, h.lzp_min_length, dst, h.data_size);
  if (ok) rest.Reached(1, 1);
  return ok;
}

}  // namespace

bool EncodeBlock(const u8* data, u64 n, int stage, std::vector<u8>& out,
                 const std::atomic<bool>* cancel, Progress* progress) {
  if (n == 0 || n > kMaxDataSize || stage < 0 || stage > 2 || CancelSet(cancel)) return false;
  const u64 sort_part = static_cast<u64>(static_cast<double>(n) * kSortPart[stage]);
  ProgressShare sorting{progress, sort_part}, coding{progress, n - sort_part};
  const u64 old = out.size();
  try {
    BigBuffer<u8> sorted(n);
    if (!sorted.data()) return false;
    BlockHeader h;
    h.stage = static_cast<u8>(stage);
    u32 starts[kMaxChains];
    if (!Sort(data, n, sorted.data(), h, starts, cancel, &sorting) || CancelSet(cancel)) {
      return false;
    }
    const u32 chains = ChainCount(h.sorted_size);
    const u64 table = 4 * (chains - 1);
    // The stage writes into uninitialised memory: growing `out` to the
    // capacity would clear (and fault in) far more than the coded size.
    const u64 capacity = StageCapacity(h.sorted_size);
    BigBuffer<u8> stream(capacity);
    if (!stream.data()) return false;
    const u64 coded =
        EncodeStage(stage, sorted.data(), h.sorted_size, stream.data(), capacity, cancel, &coding);
    const u64 size = table + coded;
    if (coded == 0 || kHeaderSize + size > 0x7FFFFFFF) return false;
    out.resize(old + kHeaderSize + size);
    u8* payload = out.data() + old + kHeaderSize;
    for (u32 c = 1; c < chains; ++c) StoreU32(payload + 4 * (c - 1), starts[c]);
    std::memcpy(payload + table, stream.data(), coded);
    h.block_size = static_cast<u32>(kHeaderSize + size);
    WriteHeader(h, out.data() + old);
    return true;
  } catch (const std::bad_alloc&) {
    out.resize(old);
    return false;
  }
}

bool DecodeBlock(const u8* block, u64 size, u8* dst, u64 dst_size,
                 const std::atomic<bool>* cancel, Progress* progress) {
  BlockHeader h;
  if (!ReadHeader(block, size, h) || h.data_size != dst_size) return false;
  try {
    return DecodeChecked(h, block + kHeaderSize, size - kHeaderSize, dst, cancel, progress);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace mkav::bsc
