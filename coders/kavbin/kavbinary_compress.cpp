// The compression driver: whole-input filter, block planning checked by a
// repeat analysis, the cm method's context mode, block coding on workers and
// the stream's assembly.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "coders/kavbin/codec_cm.h"
#include "coders/kavbin/kavbinary.h"
#include "core/codec/detect.h"

namespace kavbin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr u64 kMiB = u64{1} << 20;

double MillisSince(Clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return static_cast<double>(ns.count()) / 1e6;
}

// Context modes inside the driver; the first two are passed to the methods.
constexpr int kX86Contexts = 0;
constexpr int kWordContexts = 1;
// Marks a mode that is still open. The worker puts a real mode in its place before the value is
// cast to u32 for the method.
constexpr int kPerBlock = -1;

// The stream's context mode; sets *code_kind to 1 for 32-bit x86 images.
int StreamProfileOf(const KavBinConfig& config, u8 filter, const u8* data, u64 n,
                    u32* code_kind) {
  // An explicit setting wins over the filter, and the filter over detection. These early returns
  // leave *code_kind as the caller set it.
  if (config.context_mode == 1) return kX86Contexts;
  if (config.context_mode == 2) return kWordContexts;
  if (filter == 1 || filter == 2) return kX86Contexts;
  if (filter >= 3) return kWordContexts;
  const auto read = [data, n](u64 pos, u8* dst, u64 len) {
    // Tested by subtraction because pos + len could wrap around for a large pos and pass.
    if (pos > n || len > n - pos) return false;
    std::memcpy(dst, data + pos, len);
    return true;
  };
  switch (mkav::DetectCode(data, std::min<u64>(n, 4096), read)) {
    case mkav::kCodeX86:
      *code_kind = 1;
      return kX86Contexts;
    case mkav::kCodeX64: return kX86Contexts;
    case mkav::kCodeDotnet:
    case mkav::kCodeArm64:
    case mkav::kCodeArmThumb:
    case mkav::kCodeArm:
    case mkav::kCodeRiscv:
    case mkav::kCodeOther: return kWordContexts;
    default: return kPerBlock;
  }
}

// x86 code judged on the block, or on four 1 MiB samples spread over it.
bool BlockIsX86Code(const u8* data, u64 n) {
  if (n <= 4 * kMiB) return mkav::LooksLikeX86Code(data, n);
  std::vector<u8> samples(4 * kMiB);
  // The step is at least 1 MiB here, so the samples do not overlap, and the last one ends within
  // two bytes of the block's end. For 10 MiB the step is 3 MiB and the samples start at 0, 3, 6
  // and 9 MiB.
  const u64 step = (n - kMiB) / 3;
  for (u64 k = 0; k < 4; ++k) std::memcpy(samples.data() + k * kMiB, data + k * step, kMiB);
  return mkav::LooksLikeX86Code(samples.data(), samples.size());
}

// How often a sampled 64-byte window recurs in another block than the one
// that last held it; returns the block count the answer allows.
int RepeatAnalysis(const u8* data, u64 length, int planned, KavBinMetrics& metrics) {
  const auto start = Clock::now();
  // One window in 2^s is sampled on average, and s grows until at most 2^21 samples are expected.
  // For 64 MiB s ends at 5, v is 2^21 and the table gets 2^22 slots.
  int s = 4;
  while ((length >> s) > 2097152) ++s;
  const u64 v = length >> s;
  const u64 slots = 2 * v <= 1024 ? 1024 : std::bit_ceil(2 * v);
  std::vector<u64> keys(slots, 0);
  std::vector<u8> owners(slots);
  constexpr u64 kM = 0x9E3779B97F4A7C15ull;
  u64 m64 = 1;
  // The 64th power of kM modulo 2^64 is the weight of a byte that has just left the window.
  for (int i = 0; i < 64; ++i) m64 *= kM;
  const u64 sample_mask = (u64{1} << s) - 1;
  // Rounded down, so offsets near the end can give an index of `planned` or more; window() clamps
  // those to the last block.
  const u64 per_block = std::max<u64>(1, length / static_cast<u64>(planned));
  u64 used = 0, repeats = 0, candidates = 0;
  const auto window = [&](u64 h, u64 begin) {
    const u64 x = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull;
    // The choice rests on the window's content, not on its position, so equal windows are sampled
    // in whichever block they lie.
    if (((x >> 40) & sample_mask) != 0) return;
    const u8 b = static_cast<u8>(std::min<u64>(begin / per_block, planned - 1));
    // Zero marks an empty slot, so bit 0 is forced on to keep a key from being zero.
    const u64 key = x | 1;
    u64 slot = (x >> 3) & (slots - 1);
    while (keys[slot] != 0 && keys[slot] != key) slot = (slot + 1) & (slots - 1);
    if (keys[slot] == 0) {
      keys[slot] = key;
      owners[slot] = b;
      ++used;
      // A first sighting counts only outside block 0, whose windows have no earlier block to
      // repeat. A recurrence inside the owning block counts on neither side of the ratio.
      candidates += b != 0;
    } else if (owners[slot] != b) {
      ++repeats;
      ++candidates;
      // The owner moves along, so a window found in blocks 0, 1 and 2 counts as two repeats.
      owners[slot] = b;
    }
  };
  // Ordinary inputs fill about half the table. One that holds more distinct
  // samples ends the analysis when one slot is left: no key is inserted after
  // that, every probe so far has ended, and no later probe has to cross the
  // whole table.
  if (length >= 64) {
    u64 h = 0;
    for (u64 i = 0; i < 64; ++i) h = h * kM + data[i];
    for (u64 end = 64; used < slots - 1; ++end) {
      window(h, end - 64);
      // Leaves after the last window; the update below would read data[length].
      if (end == length) break;
      h = h * kM + data[end] - data[end - 64] * m64;
    }
  }
  const double ratio = candidates == 0 ? 0.0 : static_cast<double>(repeats) / candidates;
  // Blocks are coded by separate calls, so many repeats across them speak for fewer blocks. 50
  // repeats among 1000 candidates give 0.05 and so 2 blocks.
  const int chosen = ratio >= 0.09 ? 1 : ratio >= 0.045 ? 2 : planned;
  char name[96];
  std::snprintf(name, sizeof name, "analysis:repeats %.3f (%d -> %d blocks)", ratio, planned,
                chosen);
  metrics.stages.push_back({name, length, length, MillisSince(start)});
  return chosen;
}

// The block count: the configured one, or one block per 1, 2 or 4 MiB (by
// profile) up to the thread count, lowered by the repeat analysis.
int PlanBlocks(const KavBinConfig& config, const u8* data, u64 length, KavBinMetrics& metrics) {
  // A configured count skips the analysis and is only capped.
  if (config.blocks > 0) return std::min(config.blocks, kMaxBlocks);
  const int shift = 20 + std::clamp(config.profile, 0, 2);
  const u64 candidates = length >> shift;
  // With profile 1 a block stands for 2 MiB: 10 MiB gives 5 candidates, and 4 threads cut that to
  // 4.
  const u64 planned = std::min<u64>(candidates, static_cast<u64>(std::max(config.threads, 1)));
  if (planned < 2) return 1;
  return std::min(RepeatAnalysis(data, length, static_cast<int>(planned), metrics), kMaxBlocks);
}

// Needs the modes as the workers left them: a remaining kPerBlock would be taken for x86.
const char* ContextLabel(const std::vector<int>& modes) {
  const auto words = std::count(modes.begin(), modes.end(), kWordContexts);
  if (words == 0) return " [x86 ctx]";
  return words == static_cast<long>(modes.size()) ? " [word ctx]" : " [mixed ctx]";
}

}  // namespace

u64 kavbin_encode_memory(u64 n, int profile, int threads) {
  profile = std::clamp(profile, 0, 2);
  u64 most = 0;
  // The analysis may settle on fewer blocks than the threads permit, so each count up to that
  // limit is priced and the dearest one kept.
  for (int blocks = 1; blocks <= std::min(std::max(threads, 1), kMaxBlocks); ++blocks) {
    if (blocks > 1 && (n >> (20 + profile)) < static_cast<u64>(blocks)) break;
    // The last block takes what the rounding leaves and is the largest: 10 MiB in 3 blocks gives
    // two of 3495248 bytes and a last one of 3495264.
    const u64 largest = n - (blocks - 1) * ((n / blocks) & ~u64{15});
    // A model's coder buffer grows by doubling from a third of its block.
    const u64 model = kavbin_cm_encode_memory(profile, largest) + 2 * largest + 65536;
    most = std::max(most, blocks * model);
  }
  return most + 3 * n;
}

std::vector<u8> kavbin_compress(const u8* src, u64 n, KavBinMetrics& metrics,
                                const KavBinConfig& config) {
  // The filter and method ids index tables further down, so both are checked before the first
  // lookup.
  if (config.filter > 11) {
    throw std::runtime_error("kavbin: unknown filter id " + std::to_string(config.filter));
  }
  if (config.method > 2) {
    throw std::runtime_error("kavbin: unknown codec id " + std::to_string(config.method));
  }
  metrics.stages.clear();
  u8 filter_id = config.filter;
  const u8* coded = src;
  std::vector<u8> filtered;
  if (kFilters[filter_id].encode != nullptr && !kFilters[filter_id].per_block) {
    const auto start = Clock::now();
    const FilterRow& f = kFilters[filter_id];
    filtered.assign(src, src + n);
    f.encode(filtered.data(), n);
    // Such a filter is undone on a second copy and compared with the source. On a mismatch the id
    // falls back to 0, so the header names filter 0 and the unfiltered source is coded.
    if (f.verify) {
      std::vector<u8> check = filtered;
      f.decode(check.data(), n);
      if (std::memcmp(check.data(), src, n) != 0) {
        filter_id = 0;
        std::vector<u8>().swap(filtered);
      }
    }
    coded = filter_id == 0 ? src : filtered.data();
    metrics.stages.push_back(
        {std::string("filter:") + kFilters[filter_id].name, n, n, MillisSince(start)});
  }

  const auto start = Clock::now();
  const int blocks = PlanBlocks(config, coded, n, metrics);
  // Blocks before the last are multiples of 16 bytes long. With a configured count and a small
  // input they can be empty: 20 bytes in 4 blocks give 0, 0, 0 and 20.
  std::vector<u64> length(static_cast<std::size_t>(blocks), (n / blocks) & ~u64{15});
  length.back() = n - (blocks - 1) * length.front();
  std::vector<u64> begin(length.size(), 0);
  for (int i = 1; i < blocks; ++i) begin[i] = begin[i - 1] + length[i - 1];

  KavCodecOptions options;
  // Three steps settle code_kind in this order: the filter id, then detection, which can only
  // raise it to 1, then x86_width, which overrides both.
  options.code_kind = filter_id == 1 ? 1 : 0;
  options.level = std::clamp(config.profile, 0, 2);
  options.hooks = config.hooks;
  const int stream_mode = StreamProfileOf(config, filter_id, coded, n, &options.code_kind);
  if (config.x86_width == 1) options.code_kind = 1;
  if (config.x86_width == 2) options.code_kind = 0;

  const FilterRow& filter = kFilters[filter_id];
  const CodecRow& method = kCodecs[config.method];
  const bool per_block = filter.encode != nullptr && filter.per_block;
  std::vector<std::vector<u8>> outputs(length.size());
  std::vector<int> modes(length.size(), stream_mode);
  std::vector<double> filter_ms(length.size(), 0.0);
  // Each worker writes only the elements of its own index in outputs, modes and filter_ms, so no
  // lock is needed.
  parallel_for(blocks, std::max(config.threads, 1), [&](int i) {
    const u8* data = coded + begin[i];
    std::vector<u8> copy;
    if (per_block) {
      // The filter works in place and `coded` may be the caller's own input, so the block is
      // copied first. The x86 test below then sees the filtered bytes.
      copy.assign(data, data + length[i]);
      const auto t = Clock::now();
      filter.encode(copy.data(), length[i]);
      filter_ms[i] = MillisSince(t);
      data = copy.data();
    }
    if (modes[i] == kPerBlock) modes[i] = BlockIsX86Code(data, length[i]) ? kX86Contexts : kWordContexts;
    KavCodecOptions block_options = options;
    block_options.context_mode = static_cast<u32>(modes[i]);
    method.compress(data, length[i], block_options, outputs[i]);
  });

  u64 payload = 0;
  for (const std::vector<u8>& out : outputs) payload += out.size();
  if (per_block) {
    metrics.stages.push_back({std::string("filter:") + filter.name +
                                  " (per block, inside the codec stage)",
                              n, n, *std::max_element(filter_ms.begin(), filter_ms.end())});
  }
  std::string name = std::string("codec:") + method.name;
  if (blocks != 1) name += " x" + std::to_string(blocks);
  if (config.method == 2) name += ContextLabel(modes);

  // The coded sizes stand ahead of the payload, so the header can only be built once the workers
  // are done. filter_id is the one left after verification.
  std::vector<u8> stream = {'K', 'B', 'I', 'N', kVersion, filter_id, config.method, 0};
  put_varint(stream, n);
  put_varint(stream, n);
  put_varint(stream, static_cast<u64>(blocks));
  for (int i = 0; i < blocks; ++i) {
    put_varint(stream, length[i]);
    put_varint(stream, outputs[i].size());
  }
  metrics.header_bytes = stream.size();
  stream.reserve(stream.size() + payload);
  for (std::vector<u8>& out : outputs) {
    stream.insert(stream.end(), out.begin(), out.end());
    // Swapping with an empty vector frees each output as soon as it is copied; clear() would keep
    // its memory until the end.
    std::vector<u8>().swap(out);
  }
  // The clock started before planning, so this time also contains that of the repeat analysis.
  metrics.stages.push_back({name, n, payload, MillisSince(start)});
  return stream;
}

}  // namespace kavbin
