#include "core/compress/memory_fit.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "core/common/saturating.h"
#include "core/compress/block_jobs.h"
#include "core/compress/write_stage.h"
#include "core/container/tiers.h"

namespace mkav {

namespace {

constexpr u64 kWantedBlock = 4194304;  // a smaller block is worth a lower level
// The tier's own coders in blocks of this much code better than a lower
// tier's in whole ones; in smaller blocks they lose to them (measured on text
// and programs under -max).
constexpr u64 kOwnCodersBlock = 1048576;
// Under a limit a stored block takes at most this share of it, so that
// several stored blocks in flight, each charged what the run needs beside it
// (BlockWorkingMemory), leave that room. Storing gains nothing from larger
// blocks.
constexpr u64 kStoredBlockShare = 8;
constexpr u64 kSmallestStoredBlock = 65536;

u64 DecodeCharge(const Codec& codec, u64 n, u64 limit) {
  return PlanDecode(codec.DecodeMemoryFor(n), n, n, codec.MaxBlock() == kAllOnes,
                    codec.Id() == kCodecStore, 1, limit)
      .memory;
}

// The largest n in [low, high] for which `fits` holds, where it holds for
// every n from `low` up to that one; 0 when it does not hold for `low`.
template <class Fits>
u64 LargestFitting(u64 low, u64 high, const Fits& fits) {
  if (low > high || !fits(low)) return 0;
  while (low < high) {
    const u64 mid = low + (high - low + 1) / 2;
    if (fits(mid)) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

// A coder of the kavcm family at a level.
struct Level {
  std::string name;
  int level = 0;
};

// The same kavcm coder at every lower level, highest first; none for other
// codecs.
std::vector<Level> LowerLevels(const std::string& name) {
  std::vector<Level> lower;
  for (const char* family : {"kavcm-bal", "kavcm-max", "kavcm-super"}) {
    const std::size_t length = std::strlen(family);
    if (name.compare(0, length, family) != 0) continue;
    const std::string digits = name.substr(length);
    int level = digits.empty() ? KavcmBaseMemory(family) : -1;
    if (!digits.empty() && digits.size() <= 2 &&
        digits.find_first_not_of("0123456789") == std::string::npos) {
      level = std::stoi(digits);
    }
    for (int l = level - 1; l >= 0; --l) lower.push_back({std::string(family) + std::to_string(l), l});
  }
  return lower;
}

// One way to code a stream, and how large its blocks may be.
struct Trial {
  StreamCoding coding;
  int level = -1;  // the kavcm level, or -1
  bool lower_tier = false;  // a lower tier's codec, not the tier's own
  u64 block = 0;   // the largest block within the limit; 0 when none is
};

class StreamFit {
 public:
  StreamFit(const Settings& settings, i32 worker_count, u64 limit, const Codec* alternative,
            const StreamReport& report, u64 total)
      : settings_(settings),
        worker_count_(worker_count),
        limit_(limit),
        alternative_(alternative),
        report_(report),
        total_(total) {}

  // Sets the trial's block cap and alternative switch for the largest block.
  void Measure(Trial* trial) const {
    trial->coding.block_cap = kAllOnes;
    trial->coding.no_alternative = false;
    trial->coding.working_memory =
        EstimateIsExact(trial->coding.codec->Id()) ? BlockWorkingMemory(settings_.memory) : 0;
    const u64 planned = std::min(
        StreamBlockSize(settings_, worker_count_, limit_, report_, trial->coding, total_),
        report_.size);
    trial->block = Largest(trial->coding, planned);
    if (trial->block < Wanted() && alternative_ != nullptr) {
      StreamCoding without = trial->coding;
      without.no_alternative = true;
      const u64 block = Largest(without, planned);
      if (block > trial->block) {
        trial->coding.no_alternative = true;
        trial->block = block;
      }
    }
    if (trial->block != 0 && trial->block < planned) trial->coding.block_cap = trial->block;
  }

  u64 Wanted() const { return std::min(report_.size, kWantedBlock); }
  u64 OwnCodersKept() const { return std::min(report_.size, kOwnCodersBlock); }

 private:
  u64 Largest(const StreamCoding& coding, u64 planned) const {
    const auto fits = [&](u64 n) {
      return BlockCharge(worker_count_, limit_, alternative_, report_, coding, n) <= limit_;
    };
    // A block's charge changes its way at kLargeDecodeBlock: each side is
    // searched on its own.
    u64 best = LargestFitting(1, std::min(planned, kLargeDecodeBlock), fits);
    if (planned > kLargeDecodeBlock) {
      const u64 large = LargestFitting(kLargeDecodeBlock + 1, planned, fits);
      // The stream's last block is what the large ones leave, which may fall
      // on the other side of that change and be charged more.
      const u64 last = large == 0 ? 0 : report_.size % large;
      if (large > best && (last == 0 || fits(last))) best = large;
    }
    return best;
  }

  const Settings& settings_;
  const i32 worker_count_;
  const u64 limit_;
  const Codec* const alternative_;
  const StreamReport& report_;
  const u64 total_;
};

// The codec a lower tier gives the stream, as the choice would before
// looking at its content; null when it makes none.
std::unique_ptr<Codec> LowerTierCodec(const Tier& tier, const StreamReport& report) {
  if (report.grouped != 0) {
    const std::string long_range = LongRangeName(tier, report.file_class);
    if (!long_range.empty()) {
      if (std::unique_ptr<Codec> codec = MakeCodec(long_range)) return codec;
    }
  }
  std::vector<std::unique_ptr<Codec>> candidates;
  for (const std::string& name : TierCodecNames(tier, report)) {
    if (std::unique_ptr<Codec> codec = MakeCodec(name)) candidates.push_back(std::move(codec));
  }
  const Codec* chosen = FirstHolding(candidates, report.size);
  for (std::unique_ptr<Codec>& codec : candidates) {
    if (codec.get() == chosen) return std::move(codec);
  }
  return nullptr;
}

// The tiers below the settings' tier, nearest first; none with an explicit
// codec.
std::vector<const Tier*> LowerTiers(const Settings& settings) {
  std::vector<const Tier*> lower;
  if (!settings.codec.empty() || settings.tier == nullptr) return lower;
  const std::vector<Tier>& tiers = Tiers();
  std::size_t at = 0;  // a tier not in the table has none below it
  for (std::size_t t = 0; t < tiers.size(); ++t) {
    if (tiers[t].name == settings.tier->name) at = t;
  }
  while (at-- > 0) lower.push_back(&tiers[at]);
  return lower;
}

// The ways to code a stream, in the order they are tried: as chosen, lower
// kavcm levels, the codec a probe replaced and its lower levels, then the
// codec each lower tier gives the stream and its lower levels, so that a
// stream the tier's coders cannot fit in blocks large enough takes the next
// best one before it is stored. The stream keeps its filter throughout.
std::vector<Trial> Trials(const Settings& settings, const StreamReport& report,
                          const StreamCoding& chosen, StreamChoice* choice) {
  std::vector<Trial> trials;
  const auto add_with_lower = [&](const StreamCoding& coding, bool lower_tier) {
    trials.push_back({coding, -1, lower_tier, 0});
    for (const Level& l : LowerLevels(coding.codec->Name())) {
      std::unique_ptr<Codec> codec = MakeCodec(l.name);
      if (!codec) continue;
      StreamCoding lower = coding;
      lower.codec = codec.get();
      choice->candidates.push_back(std::move(codec));
      trials.push_back({lower, l.level, lower_tier, 0});
    }
  };
  // Another codec of its own: no probe figures, the forms as they are.
  const auto plain = [&](const Codec* codec) {
    StreamCoding coding;
    coding.codec = codec;
    coding.remake_memory = chosen.remake_memory;
    return coding;
  };
  add_with_lower(chosen, false);
  if (chosen.alternative && chosen.previous != nullptr) {
    add_with_lower(plain(chosen.previous), false);
  }
  for (const Tier* tier : LowerTiers(settings)) {
    std::unique_ptr<Codec> codec = LowerTierCodec(*tier, report);
    if (!codec) continue;
    const bool tried = std::any_of(trials.begin(), trials.end(), [&](const Trial& t) {
      return t.coding.codec->Name() == codec->Name();
    });
    if (tried) continue;
    choice->candidates.push_back(std::move(codec));
    add_with_lower(plain(choice->candidates.back().get()), true);
  }
  return trials;
}

}  // namespace

u64 BlockCharge(i32 worker_count, u64 limit, const Codec* alternative, const StreamReport& report,
                const StreamCoding& coding, u64 n) {
  u64 charge = BlockCost(worker_count, limit, alternative, report, coding, n).cost.memory;
  const auto decoded_by = [&](const Codec& codec) {
    charge = std::max(charge, DecodeCharge(codec, n, limit));
  };
  decoded_by(*coding.codec);
  decoded_by(SharedStoreCodec());
  if (TriesAlternativeCodec(alternative, report, coding, n)) decoded_by(*alternative);
  if (coding.alternative && coding.previous != nullptr) decoded_by(*coding.previous);
  return charge;
}

u64 BlocksFloor() {
  StreamReport report;
  report.file_class = kClassText;
  report.size = kOwnCodersBlock;
  const std::unique_ptr<Codec> codec = LowerTierCodec(Tiers().front(), report);
  if (!codec) return 0;
  StreamCoding coding;
  coding.codec = codec.get();
  return BlockCharge(1, ~u64{0}, nullptr, report, coding, kOwnCodersBlock);
}

u64 SmallestBlockCharge(u64 limit) {
  StreamReport report;
  report.size = kSmallestStoredBlock;
  StreamCoding coding;
  coding.codec = &SharedStoreCodec();
  coding.working_memory = BlockWorkingMemory(limit);
  return BlockCharge(1, limit, nullptr, report, coding, kSmallestStoredBlock);
}

u64 LimitHolding(u64 held, u64 limit) {
  // The charge grows with the limit, by a quarter of it at the most, so
  // that steps of a MiB reach the limit that holds it.
  while (SaturatingAdd(held, SmallestBlockCharge(limit)) > limit) {
    limit = SaturatingAdd(std::max(limit, held), u64{1} << 20);
  }
  return limit;
}

void FitToMemoryLimit(const Settings& settings, i32 worker_count, u64 limit,
                      const Codec* alternative, std::vector<StreamReport>* streams,
                      std::vector<StreamCoding>* coding, std::vector<StreamChoice>* choices) {
  u64 total = 0;  // as the block plan counts it: the streams not stored
  for (std::size_t s = 0; s < streams->size(); ++s) {
    if ((*coding)[s].codec->Id() != kCodecStore) total += (*streams)[s].size;
  }
  for (std::size_t s = 0; s < streams->size(); ++s) {
    StreamReport& report = (*streams)[s];
    if (report.size == 0) continue;
    const StreamFit fit(settings, worker_count, limit, alternative, report, total);
    std::vector<Trial> trials = Trials(settings, report, (*coding)[s], &(*choices)[s]);
    const Trial* taken = nullptr;
    for (Trial& trial : trials) {
      if (trial.lower_tier && taken->block >= fit.OwnCodersKept()) break;
      fit.Measure(&trial);
      if (taken == nullptr || trial.block > taken->block) taken = &trial;
      if (trial.block >= fit.Wanted()) {
        taken = &trial;
        break;
      }
    }
    Trial stored;
    if (taken->block == 0) {
      stored.coding.codec = &SharedStoreCodec();
      fit.Measure(&stored);
      taken = &stored;
    }
    (*coding)[s] = std::move(taken->coding);
    StreamCoding& fitted = (*coding)[s];
    if (fitted.codec->Id() == kCodecStore) {
      const u64 cap = std::max(settings.memory / kStoredBlockShare, kSmallestStoredBlock);
      fitted.block_cap = std::min(fitted.block_cap, cap);
    }
    if (report.grouped != 0 && taken->level >= 0) report.level = static_cast<u8>(taken->level);
  }
}

}  // namespace mkav
