/*
 * Builds the table of compression levels once and works out, in plain integer arithmetic, how
 * blocks, restored parts and file entries share a memory limit. Apart from that constant table,
 * the functions keep no state between calls; only FilesHeldCount does, remembering the previous
 * name's folders, so its result depends on the order of the names. The sizing functions only
 * return numbers or a route and reserve nothing, so callers must act on the results. The message
 * builders at the end turn such byte counts into text.
 */
#include "core/container/tiers.h"

#include <algorithm>
#include <cstdio>

#include "core/common/cores.h"
#include "core/common/saturating.h"
#include "core/filters/deflate_stream.h"
#include "core/filters/whole_filter.h"

namespace mkav {

namespace {

using Names = std::vector<std::string>;

// The six codec lists are stored by position, so their order here must match the FileClass values
// that index `codecs`. Switches not passed in stay at the defaults of Tier until BuildTiers sets
// them.
Tier MakeTier(std::string name, u64 block_size, u32 percent, Names text, Names executable,
              Names media, Names compressed, Names binary, Names code) {
  Tier t;
  t.name = std::move(name);
  t.block_size = block_size;
  t.percent = percent;
  t.codecs = {std::move(text),       std::move(executable), std::move(media),
              std::move(compressed), std::move(binary),     std::move(code)};
  t.math = 1;
  return t;
}

std::vector<Tier> BuildTiers() {
  std::vector<Tier> tiers;

  Tier fast = MakeTier("fast", 67108864, 95, {"bsc-e1"}, {"lzma-1"}, {"bsc-e1"}, {"bsc-e1"},
                       {"bsc-e1"}, {"bsc-e1"});
  fast.long_range = "zstd-9";
  fast.second_codec = "zstd-9";
  tiers.push_back(std::move(fast));

  Tier balanced = MakeTier("balanced", kAllOnes, 98, {"bsc-e2"}, {"kavcm-bal"}, {"bsc-e2"},
                           {"bsc-e2"}, {"kavcm-bal"}, {"kavcm-bal"});
  balanced.kavcm_split = 1;
  // Kind 2 gets no list of its own and stays empty, here as in every other tier.
  balanced.media_codecs[0] = {"kavcm-bal", "bsc-e2"};
  balanced.media_codecs[1] = {"kavcm-bal", "bsc-e2"};
  balanced.media_limit = 50331648;
  balanced.split = 1;
  balanced.order = 1;
  balanced.long_range = "lzma-1";
  tiers.push_back(std::move(balanced));

  Tier max = MakeTier("max", kAllOnes, 98, {"kavcm-max"}, {"kavcm-max"}, {"kavcm-max"},
                      {"kavcm-bal"}, {"kavcm-max"}, {"kavcm-max"});
  max.png_deflate = 1;
  max.split = 1;
  max.order = 1;
  max.long_range = "lzma-6";
  tiers.push_back(std::move(max));

  Tier supermax = MakeTier("supermax", kAllOnes, 98, {"kavcm-super"}, {"kavcm-super"},
                           {"kavcm-super"}, {"kavcm-bal"}, {"kavcm-super"}, {"kavcm-super"});
  supermax.png_deflate = 1;
  supermax.order = 1;
  tiers.push_back(std::move(supermax));

  return tiers;
}

bool Accepted(const std::string& name) { return MakeCodec(name) != nullptr; }

}  // namespace

// A function-local static is initialised once even when several threads arrive together, and the
// table is never changed afterwards, so pointers returned by FindTier stay valid while the program
// runs.
const std::vector<Tier>& Tiers() {
  static const std::vector<Tier> tiers = BuildTiers();
  return tiers;
}

const Tier* FindTier(const std::string& name) {
  for (const Tier& t : Tiers()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

u64 BudgetFromAvailable(u64 available) {
  if (available == 0) return 2147483648ull;
  // Dividing before multiplying keeps the product from overflowing. 8 GiB available gives 6 GiB;
  // 300 MiB would give 225 MiB and is raised to 256 MiB.
  return std::max<u64>(available / 4 * 3, 268435456);
}

u64 MemoryBudget(u64 memory) {
  return MemoryGiven(memory) ? memory : BudgetFromAvailable(AvailableMemory());
}

// Sizes a chunk so that the whole job fills the workers, then sees how many chunks this stream
// holds. With 8 threads, one per call, a total of 800 MiB and a smaller minimum, a chunk is 100
// MiB, so a 400 MiB stream tries 4 blocks of 100 MiB. A stream of fewer than two chunks is left
// unsplit.
u64 BlockForCores(const Codec& codec, u64 size, u64 total, int threads, u64 memory,
                  u64 min_block) {
  const int per_call = std::max(1, codec.ThreadsFor(size));
  const u64 workers = static_cast<u64>(std::max(1, threads / per_call));
  const u64 chunk = std::max(total / workers, min_block);
  // Zero is possible when `min_block` is 0 and `total` is below the worker count; it would divide
  // by zero below.
  if (chunk == 0) return kAllOnes;
  const u64 n = std::min(workers, size / chunk);
  for (u64 k = n; k >= 2; --k) {
    // Rounded up so that k blocks cover the stream: 10 bytes in 3 blocks gives 4, 4 and 2.
    const u64 block = size / k + (size % k != 0);
    const u64 need = codec.EncodeMemory(block) + 2 * block;
    // Fewer blocks are larger ones, so each step down raises the need. The quarter is the tighter
    // bound for k below 4, the k-th share above it.
    if (memory / 4 >= need && memory / k >= need) return block;
  }
  return kAllOnes;
}

DecodeCost PlanDecode(u64 decode_memory, u64 raw, u64 stored, bool unbounded, bool store,
                      int threads, u64 memory) {
  DecodeCost cost{kRouteWhole, SaturatingAdd(SaturatingAdd(decode_memory, raw), stored)};
  // A codec with a block limit leaves here even when its charge exceeds `memory`, so the caller
  // must still compare the two.
  if (!unbounded || (raw <= kLargeDecodeBlock && cost.memory <= memory)) return cost;
  // For example, 64 MiB raw, 16 MiB stored and a 100 MiB decoder charge 180 MiB: decoded into
  // memory from a 720 MiB limit up, otherwise streamed for 100 MiB.
  if (raw > kLargeDecodeBlock && threads > 1 && !store && cost.memory <= memory / 4) {
    cost.route = kRouteInMemory;
  } else {
    cost = {kRouteStreamed, decode_memory};
  }
  return cost;
}

int KavcmBaseMemory(const std::string& name) {
  if (name == "kavcm-bal" || name == "kavcm-max") return 6;
  if (name == "kavcm-super") return 8;
  return -1;
}

u64 RestoresHeld(u64 limit, const std::vector<Entry>& entries,
                 const std::vector<StreamReport>& streams) {
  u64 images = 0;
  u64 parts = 0;
  for (const Entry& e : entries) {
    if (!e.part) continue;
    u64& held = e.name == kPngDataName ? images : parts;
    held = SaturatingAdd(held, e.size);
  }
  bool forms = false;
  for (const StreamReport& s : streams) {
    if (WholeFilter(s.filter) == nullptr) continue;
    for (std::size_t m = 0; m < s.members.size() && m < s.filtered_sizes.size(); ++m) {
      const u32 id = s.members[m];
      // An id outside the entries counts as a form, and testing it first keeps `entries[id]` in
      // range.
      forms = forms || id >= entries.size() || s.filtered_sizes[m] != entries[id].size + 1;
    }
  }
  // Images are capped at half of PartsShare, so the subtraction below cannot wrap. With a 400 MiB
  // limit, 150 MiB of images and 150 MiB of other parts hold 100 + 100 MiB, and a form adds 100
  // more.
  const u64 held_images = std::min(images, RestoreShare(limit));
  return held_images + std::min(parts, PartsShare(limit) - held_images) +
         (forms ? RestoreShare(limit) : 0);
}

void FilesHeldCount::Add(std::string_view name, bool is_dir, u64 link_size) {
  // The folders the name goes through, itself among them when it is one.
  std::string folders(is_dir ? name : name.substr(0, name.rfind('/') + 1));
  if (is_dir) folders += '/';
  std::size_t shared = 0;  // whole folders the name before went through too
  for (std::size_t i = 0; i < folders.size() && i < folders_.size() && folders[i] == folders_[i];
       ++i) {
    // Advances only at a slash, so a partly equal folder name is not shared: after "a/b/x",
    // "a/c/y" shares "a/" and adds one folder.
    if (folders[i] == '/') shared = i + 1;
  }
  const u64 added = static_cast<u64>(std::count(folders.begin() + shared, folders.end(), '/'));
  folders_.swap(folders);
  held_ = SaturatingAdd(held_, kFileHeld + 2 * (name.size() + link_size));
  held_ = SaturatingAdd(held_, SaturatingMul(added, kFolderHeld));
}

u64 FilesHeld(const std::vector<Entry>& entries) {
  FilesHeldCount count;
  for (const Entry& e : entries) count.Add(e.name, e.is_dir, e.link.size());
  return count.held();
}

// Adding the remainder test instead of 1048575 first avoids overflow near the top of the range.
u64 WholeMiB(u64 bytes) { return bytes / 1048576 + (bytes % 1048576 != 0); }

std::string FilesOutOfMemory(bool extract, u64 files, u64 bytes, u64 limit) {
  const std::string needed = std::to_string(WholeMiB(bytes));
  const std::string count = std::to_string(files) + (files == 1 ? " file" : " files");
  return std::string("not enough memory to ") + (extract ? "extract" : "compress") + " under -M" +
         std::to_string(WholeMiB(limit)) + ": its " + count + " and a block need about " + needed +
         " MiB; give -M" + needed + " or more";
}

std::string OutOfMemory(bool extract, u64 bytes, u64 limit) {
  const char* verb = extract ? "extract" : "compress";
  if (MemoryGiven(limit)) {
    const std::string needed = std::to_string(WholeMiB(bytes));
    return std::string("not enough memory to ") + verb + " under -M" +
           std::to_string(WholeMiB(limit)) + ": a block needs about " + needed + " MiB; give -M" +
           needed + " or more";
  }
  char amount[64];
  if (bytes < 1073741824ull) {
    std::snprintf(amount, sizeof amount, "%llu MiB",
                  static_cast<unsigned long long>((bytes + 524288) / 1048576));
  } else {
    // Rounded to the nearest tenth; the product is taken in 128 bits because ten times a large
    // `bytes` would overflow 64. 1.5 GiB gives 15, printed as "1.5 GiB".
    const u64 tenths = static_cast<u64>(
        (static_cast<unsigned __int128>(bytes) * 10 + 536870912) / 1073741824);
    std::snprintf(amount, sizeof amount, "%llu.%llu GiB",
                  static_cast<unsigned long long>(tenths / 10),
                  static_cast<unsigned long long>(tenths % 10));
  }
  return std::string("not enough memory to ") + verb + ": a block needs about " + amount +
         (extract ? " (close other programs, or extract on a computer with more memory)"
                  : " (close other programs, or use a lower level)");
}

std::string UnknownCodec(const Settings& settings) {
  // A codec named in the settings takes precedence, and the tier's lists are then not looked at.
  if (!settings.codec.empty()) return Accepted(settings.codec) ? "" : settings.codec;
  if (settings.tier == nullptr) return "";
  for (const auto& list : settings.tier->codecs) {
    for (const std::string& name : list) {
      if (!Accepted(name)) return name;
    }
  }
  for (const auto& list : settings.tier->media_codecs) {
    for (const std::string& name : list) {
      if (!Accepted(name)) return name;
    }
  }
  return "";
}

}  // namespace mkav
