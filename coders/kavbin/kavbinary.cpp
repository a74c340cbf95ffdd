/*
 * Decodes KBIN streams and holds the tables that connect filter and method ids to their functions.
 * Decoding checks the fixed header, reads the sizes and block table into a Layout, limits the
 * workers by model memory, and then decodes the blocks in parallel into separate ranges of the
 * output. A per-block filter is undone in the worker that decoded the block, while any other
 * filter runs once after all blocks are finished. The varint helpers, the "store" method and the
 * memory bound used by the decoder are here too.
 */
#include "coders/kavbin/kavbinary.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "coders/kavbin/codec_cm.h"
#include "coders/kavbin/codec_o1.h"
#include "coders/kavbin/filter_dotnet.h"
#include "coders/kavbin/filter_x86.h"
#include "core/common/leb128.h"
#include "core/common/parallel_for.h"

namespace kavbin {

namespace {

// A filter of the in-place dispatcher, run from position 0.
template <u8 Id>
void DispatchEncode(u8* buf, u64 n) {
  filter_x86_encode(Id, buf, n);
}

template <u8 Id>
void DispatchDecode(u8* buf, u64 n) {
  filter_x86_decode(Id, buf, n);
}

// FilterRow functions take no id, so the id is bound as a template argument and each row gets its
// own pair of functions.
template <u8 Id>
constexpr FilterRow Dispatched(const char* name, bool per_block) {
  return {Id, name, DispatchEncode<Id>, DispatchDecode<Id>, per_block, false};
}

double MillisSince(std::chrono::steady_clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  return static_cast<double>(ns.count()) / 1e6;
}

// The parsed header and block table of a stream.
struct Layout {
  u8 filter = 0;
  u8 method = 0;
  int count = 0;
  u64 header = 0;  // bytes up to the first payload
  u64 length[kMaxBlocks] = {};
  u64 payload[kMaxBlocks] = {};
};

// Checks the fixed header bytes in the decoder's order.
void CheckFixedHeader(const u8* src, u64 n) {
  // The length test has to come first, as it makes the reads of bytes 4 to 7 below valid.
  if (n < 8 || std::memcmp(src, "KBIN", 4) != 0) throw std::runtime_error("kavbin: bad magic");
  if (src[4] != kVersion) {
    throw std::runtime_error("kavbin: unsupported version " + std::to_string(src[4]));
  }
  // The limits on this id and the next keep the later lookups in kFilters and kCodecs inside their
  // tables.
  if (src[5] > 11) throw std::runtime_error("kavbin: unknown filter id " + std::to_string(src[5]));
  if (src[6] > 2) throw std::runtime_error("kavbin: unknown codec id " + std::to_string(src[6]));
  if (src[7] != 0) throw std::runtime_error("kavbin: unsupported flags");
}

// Reads sizes and the block table of a stream that must decode to `size`
// bytes, with every check the decoder makes before it writes.
Layout ReadLayout(const u8* src, u64 n, u64 size) {
  // Relies on CheckFixedHeader having passed, since the ids are read here without a length or
  // range check.
  Layout l;
  l.filter = src[5];
  l.method = src[6];
  u64 pos = 8;
  const u64 raw = get_varint(src, n, &pos);
  const u64 coded = get_varint(src, n, &pos);
  const u64 count = get_varint(src, n, &pos);
  // Filters keep the length, so the raw and coded sizes must both equal the size of the output.
  if (raw != size || coded != size) throw std::runtime_error("kavbin: decoded size mismatch");
  if (count < 1 || count > kMaxBlocks) throw std::runtime_error("kavbin: bad block count");
  l.count = static_cast<int>(count);
  u64 lengths = 0, payloads = 0;
  for (int i = 0; i < l.count; ++i) {
    l.length[i] = get_varint(src, n, &pos);
    l.payload[i] = get_varint(src, n, &pos);
    // Compares with what is left instead of adding first, so a huge varint cannot overflow the
    // sum. With 100 coded bytes and 60 already assigned, a length of 41 is refused because only 40
    // remain.
    const bool over_length = l.length[i] > coded - lengths;
    const bool over_payload = l.payload[i] > n - payloads;
    if (over_length || over_payload) throw std::runtime_error("kavbin: bad block table");
    lengths += l.length[i];
    payloads += l.payload[i];
  }
  // The blocks must fill the output exactly, and the payloads must end exactly where the stream
  // ends.
  if (lengths != coded || payloads != n - pos) {
    throw std::runtime_error("kavbin: block table size mismatch");
  }
  l.header = pos;
  return l;
}

// Workers that keep the models of cm blocks within the decoder's budget: as
// many as `threads` allows while the largest models running at once fit.
int DecodeWorkers(const u8* src, const Layout& l, u64 size, int threads) {
  const int workers = std::max(1, std::min(threads, l.count));
  // Only cm blocks are limited by memory; other methods use the plain worker count.
  if (l.method != 2) return workers;
  const u64 budget = kavbin_decode_memory(size);
  std::vector<u64> need(static_cast<std::size_t>(l.count));
  u64 offset = l.header;
  for (int i = 0; i < l.count; ++i) {
    need[i] = kavbin_cm_model_memory(src + offset, l.payload[i], l.length[i]);
    // A single model above the budget could not run even alone, so it is an error and not a reason
    // to use fewer workers.
    if (need[i] > budget) throw std::runtime_error("kavbin: cm model too large");
    offset += l.payload[i];
  }
  // With the largest needs first, the sum of the first w entries bounds any w blocks that happen
  // to run together.
  std::sort(need.begin(), need.end(), std::greater<u64>());
  u64 sum = 0;
  for (int w = 0; w < workers; ++w) {
    // The sum never exceeds the budget, so the subtraction cannot wrap. With a budget of 100 and
    // needs of 50, 40 and 30, two workers fit and the third does not.
    if (need[w] > budget - sum) return std::max(1, w);
    sum += need[w];
  }
  return workers;
}

}  // namespace

// Rows are looked up by position with the id from the stream, so each row must stand at the index
// equal to its id. The same holds for kFilters.
const CodecRow kCodecs[3] = {
    {0, "store", store_compress, store_decompress},
    {1, "o1", kavbin_o1_compress, kavbin_o1_decompress},
    {2, "cm", kavbin_cm_compress, kavbin_cm_decompress},
};

const FilterRow kFilters[12] = {
    {0, "none", nullptr, nullptr, false, false},
    Dispatched<1>("x86", true),
    Dispatched<2>("x64", true),
    {3, "dotnet", filter_dotnet_encode, filter_dotnet_decode, false, true},
    Dispatched<4>("arm64", true),
    Dispatched<5>("armt", true),
    Dispatched<6>("arm", true),
    Dispatched<7>("wav", true),
    Dispatched<8>("bmp", false),
    Dispatched<9>("float", true),
    Dispatched<10>("utf16", true),
    Dispatched<11>("riscv", true),
};

void kav_hook_check(const KavHooks* hooks) {
  if (hooks != nullptr && hooks->cancel != nullptr && hooks->cancel(hooks->user)) {
    throw KavCancelled();
  }
}

int kavbin_filter_id(const std::string& name) {
  for (const FilterRow& row : kFilters) {
    if (name == row.name) return row.id;
  }
  return -1;
}

int kavbin_codec_id(const std::string& name) {
  for (const CodecRow& row : kCodecs) {
    if (name == row.name) return row.id;
  }
  return -1;
}

const char* kavbin_filter_name(u8 id) { return id < 12 ? kFilters[id].name : "?"; }

const char* kavbin_codec_name(u8 id) { return id < 3 ? kCodecs[id].name : "?"; }

std::string kavbin_filter_choices() {
  std::string s;
  for (const FilterRow& row : kFilters) s += (s.empty() ? "" : ", ") + std::string(row.name);
  return s;
}

std::string kavbin_codec_choices() {
  std::string s;
  for (const CodecRow& row : kCodecs) s += (s.empty() ? "" : ", ") + std::string(row.name);
  return s;
}

void put_varint(std::vector<u8>& out, u64 value) { mkav::PutLeb128(out, value); }

u64 get_varint(const u8* src, u64 n, u64* pos) {
  // Tells the two failures apart: set when the data ran out, still false when the varint itself
  // was rejected.
  bool ended = false;
  const auto next = [&](u8* b) {
    if (*pos >= n) {
      ended = true;
      return false;
    }
    *b = src[(*pos)++];
    return true;
  };
  u64 value = 0;
  if (mkav::ReadLeb128(next, &value)) return value;
  throw std::runtime_error(ended ? "kavbin: truncated header" : "kavbin: malformed varint");
}

u64 kavbin_decoded_size(const u8* src, u64 n) {
  if (n < 8 || std::memcmp(src, "KBIN", 4) != 0) throw std::runtime_error("kavbin: bad magic");
  u64 pos = 8;
  return get_varint(src, n, &pos);
}

void kavbin_decompress_into(const u8* src, u64 n, u8* dst, u64 size, KavBinMetrics* metrics,
                            KavBinConfig* config, int threads, const KavHooks* hooks) {
  CheckFixedHeader(src, n);
  // The ids are reported before the block table is read, so the caller receives them even if a
  // later check throws.
  if (config != nullptr) {
    config->filter = src[5];
    config->method = src[6];
  }
  const Layout l = ReadLayout(src, n, size);
  const int workers = DecodeWorkers(src, l, size, threads);
  if (metrics != nullptr) {
    metrics->stages.clear();
    metrics->header_bytes = l.header;
  }
  const auto start = std::chrono::steady_clock::now();
  // Running sums give every block its own input and output range, which lets the workers write
  // without locking. With a header of 20 bytes, lengths 100 and 50 and a first payload of 30, the
  // second block reads from 20 + 30 = 50 and writes from 100.
  u64 out_at[kMaxBlocks], in_at[kMaxBlocks];
  for (int i = 0; i < l.count; ++i) {
    out_at[i] = i == 0 ? 0 : out_at[i - 1] + l.length[i - 1];
    in_at[i] = i == 0 ? l.header : in_at[i - 1] + l.payload[i - 1];
  }
  const FilterRow& filter = kFilters[l.filter];
  const CodecRow& method = kCodecs[l.method];
  const bool per_block = filter.decode != nullptr && filter.per_block;
  double filter_ms[kMaxBlocks] = {};
  parallel_for(l.count, workers, [&](int i) {
    method.decompress(src + in_at[i], l.payload[i], dst + out_at[i], l.length[i], hooks);
    if (per_block) {
      const auto t = std::chrono::steady_clock::now();
      // The filter sees the block as a buffer starting at position 0, so block boundaries must
      // match those used when encoding.
      filter.decode(dst + out_at[i], l.length[i]);
      filter_ms[i] = MillisSince(t);
    }
  });
  if (metrics != nullptr) {
    std::string name = std::string("codec:") + method.name;
    if (l.count > 1) name += " x" + std::to_string(l.count);
    metrics->stages.push_back({name, n - l.header, size, MillisSince(start)});
    if (per_block) {
      // Blocks overlap in time, so the slowest block's filter time is reported and not the sum.
      // The codec stage above already includes it.
      metrics->stages.push_back(
          {std::string("filter:") + filter.name + " (per block, inside the codec stage)", size,
           size, *std::max_element(filter_ms, filter_ms + l.count)});
    }
  }
  // A whole-input filter needs the complete output, so it must wait until parallel_for has
  // returned.
  if (filter.decode != nullptr && !filter.per_block) {
    const auto t = std::chrono::steady_clock::now();
    filter.decode(dst, size);
    if (metrics != nullptr) {
      metrics->stages.push_back({std::string("filter:") + filter.name, size, size, MillisSince(t)});
    }
  }
}

std::vector<u8> kavbin_decompress(const std::vector<u8>& stream, KavBinMetrics* metrics,
                                  KavBinConfig* config, int threads) {
  // The announced size is not yet trustworthy; the two checks that follow run before it decides an
  // allocation. They are repeated in kavbin_decompress_into, which can also be called directly.
  const u64 raw = kavbin_decoded_size(stream.data(), stream.size());
  CheckFixedHeader(stream.data(), stream.size());
  (void)ReadLayout(stream.data(), stream.size(), raw);
  std::vector<u8> out(raw);
  kavbin_decompress_into(stream.data(), stream.size(), out.data(), raw, metrics, config, threads,
                         nullptr);
  return out;
}

std::vector<u8> kavbin_compress(const std::vector<u8>& src, KavBinMetrics& metrics,
                                const KavBinConfig& config) {
  return kavbin_compress(src.data(), src.size(), metrics, config);
}

u64 kavbin_decode_memory(u64 raw) {
  u64 most = 0;
  for (int profile = 0; profile < 3; ++profile) {
    for (int blocks = 1; blocks <= 4; ++blocks) {
      // More than one block is considered only when there are at least 1, 2 or 4 MiB per block, by
      // profile. For 3 MiB at profile 0 the loop tries one to three blocks and stops at four.
      if (blocks > 1 && (raw >> (20 + profile)) < static_cast<u64>(blocks)) break;
      // All blocks but one are rounded down to a multiple of 16 bytes, and the remaining one takes
      // the rest. For 3 MiB plus 10 bytes in three blocks, two have 1048576 bytes and the largest
      // has 1048586.
      const u64 largest = raw - (blocks - 1) * ((raw / blocks) & ~u64{15});
      most = std::max(most, blocks * kavbin_cm_default_memory(profile, largest));
    }
  }
  return most;
}

void parallel_for(int count, int threads, const std::function<void(int)>& fn) {
  const int workers = std::max(1, std::min(count, threads));
  // A negative count is treated as zero, because the cast to an unsigned type would turn it into a
  // huge one.
  mkav::ParallelFor(static_cast<u64>(std::max(count, 0)), workers, [&fn](u64 i) {
    fn(static_cast<int>(i));
    return true;
  });
}

void store_compress(const u8* src, u64 n, const KavCodecOptions&, std::vector<u8>& out) {
  out.insert(out.end(), src, src + n);
}

void store_decompress(const u8* src, u64 n, u8* dst, u64 size, const KavHooks*) {
  // The payload is the block itself, so a table entry with different lengths is refused before the
  // copy could overrun either side.
  if (n != size) throw std::runtime_error("kavbin: store payload size mismatch");
  // An empty block may come with null pointers, which memcpy does not allow even for zero bytes.
  if (n != 0) std::memcpy(dst, src, n);
}

}  // namespace kavbin
