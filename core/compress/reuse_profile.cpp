#include "core/compress/reuse_profile.h"

#include <utility>

#include "core/common/parallel_for.h"

namespace mkav {

namespace {

constexpr u64 kPieceLength = u64{1} << 25;  // 32 MiB
constexpr u64 kAnchorLimit = u64{1} << 56;

constexpr std::array<u64, 256> MakeGear() {
  std::array<u64, 256> gear{};
  u64 state = 0;
  for (u64& g : gear) {
    state += 0x9e3779b97f4a7c15;
    u64 z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    g = z ^ (z >> 31);
  }
  return gear;
}

constexpr std::array<u64, 256> kGear = MakeGear();

// One anchor: its hash and its position within its file.
struct Pick {
  u64 hash;
  u64 position;
};

std::vector<Pick> FindPicks(const u8* data, u64 n) {
  std::vector<Pick> picks;
  picks.reserve(n / 128);
  u64 h = 0;
  for (u64 j = 0; j < n; ++j) {
    h = kGear[data[j]] + 2 * h;
    if (h < kAnchorLimit) picks.push_back({h, j});
  }
  return picks;
}

// The latest occurrence of each anchor hash: an open-addressing table sized
// once for the number of anchors, so it never grows.
class LastOccurrence {
 public:
  struct Slot {
    u64 key = 0;  // hash + 1; 0 marks a free slot (hashes stay below 2^56)
    u64 position = 0;
    u32 piece = 0;
  };

  explicit LastOccurrence(u64 anchors) {
    int bits = 1;
    while ((u64{1} << bits) < anchors + anchors / 2 + 1) ++bits;
    slots_.resize(u64{1} << bits);
    shift_ = 64 - bits;
  }

  // The slot of `hash`, claimed for it when absent; `*found` tells which.
  Slot& Find(u64 hash, bool* found) {
    const u64 mask = slots_.size() - 1;
    // The hash's low bits depend on the last few bytes only: mix before use.
    for (u64 i = (hash * 0x9e3779b97f4a7c15) >> shift_;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      *found = slot.key == hash + 1;
      if (*found) return slot;
      if (slot.key == 0) {
        slot.key = hash + 1;
        return slot;
      }
    }
  }

 private:
  std::vector<Slot> slots_;
  int shift_ = 63;
};

// Walks the files in list order, cutting pieces and counting each anchor
// against its previous occurrence. Frees each file's picks once counted.
void Count(const std::vector<Entry>& entries, const std::vector<u32>& list,
           std::vector<std::vector<Pick>>& picks, ReuseProfile* profile) {
  u64 anchors = 0;
  for (const std::vector<Pick>& p : picks) anchors += p.size();
  LastOccurrence last(anchors);
  u64 offset = 0;
  u64 piece_length = 0;
  u32 piece = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const u64 n = entries[list[i]].size;
    if (i > 0 && piece_length + n > kPieceLength) {
      ++piece;
      piece_length = 0;
    }
    piece_length += n;
    for (const Pick& pick : picks[i]) {
      ++profile->hashes;
      const u64 position = offset + pick.position;
      bool found = false;
      LastOccurrence::Slot& slot = last.Find(pick.hash, &found);
      if (found) {
        if (slot.piece != piece) ++profile->lost;
        const u64 distance = position - slot.position;
        for (std::size_t k = 0; k < profile->beyond.size(); ++k) {
          if (distance >= u64{1} << (18 + k)) ++profile->beyond[k];
        }
      }
      slot.piece = piece;
      slot.position = position;
    }
    std::vector<Pick>().swap(picks[i]);
    offset += n;
  }
}

}  // namespace

const std::array<u64, 256>& GearTable() { return kGear; }

bool ProfileReuse(EntryReader& reader, const std::vector<Entry>& entries,
                  const std::vector<u32>& list, int threads, const std::atomic<bool>* cancel,
                  const std::function<void(u64, std::vector<u8>&&)>& keep,
                  ReuseProfile* profile) {
  std::vector<std::vector<Pick>> picks(list.size());
  const bool read = ParallelFor(list.size(), threads, [&](u64 i) {
    if (cancel != nullptr && cancel->load()) return false;
    const u32 e = list[i];
    const u64 n = entries[e].size;
    std::vector<u8> bytes(n);
    if (!reader.ReadAt(e, 0, bytes.data(), n)) return false;
    picks[i] = FindPicks(bytes.data(), n);
    if (keep) keep(e, std::move(bytes));
    return true;
  });
  if (!read) return false;
  Count(entries, list, picks, profile);
  return true;
}

}  // namespace mkav
