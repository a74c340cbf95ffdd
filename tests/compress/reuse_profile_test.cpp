/*
 * Checks ProfileReuse, which finds anchors in a list of files and counts how far back each
 * anchor's previous occurrence lies. Synthetic files are built from a filler byte and copies of
 * one 64-byte window, so the expected counts can be worked out by hand from the copies' positions.
 * Real samples are checked against an independent anchor scan written here. Runs go through an
 * in-memory reader and are repeated on one and on several threads, which must agree. The last
 * tests cover the callback that receives file contents, adding to a profile already in use, and
 * failure.
 */
#include "core/compress/reuse_profile.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;
using Counters = std::array<u64, 12>;

constexpr u64 kMiB = u64{1} << 20;

// In-memory files; reads of the files marked in `fail` fail.
class MemoryFiles final : public EntryReader {
 public:
  // `files` is declared before `fail`, so it is already filled when its size is used here;
  // swapping the two members would break this.
  explicit MemoryFiles(std::vector<Bytes> contents)
      : files(std::move(contents)), fail(files.size(), false) {}

  // Leaves the members unchanged, so several threads can read at once without a lock. `index` must
  // be below files.size().
  bool Read(u64 index, u64 offset, u8* buffer, u64 n) override {
    const Bytes& f = files[index];
    // The offset is compared first so that the subtraction cannot wrap around; an offset equal to
    // the size passes only with n = 0.
    if (fail[index] || offset > f.size() || n > f.size() - offset) return false;
    if (n > 0) std::memcpy(buffer, f.data() + offset, n);
    return true;
  }
  bool ReadAt(u64 index, u64 offset, u8* buffer, u64 n) override {
    return Read(index, offset, buffer, n);
  }

  std::vector<Bytes> files;
  std::vector<bool> fail;
};

// Entry i describes file i, and only its size is filled in.
std::vector<Entry> EntriesFor(const std::vector<Bytes>& files) {
  std::vector<Entry> entries(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) entries[i].size = files[i].size();
  return entries;
}

std::vector<u32> AllOf(const std::vector<Bytes>& files) {
  std::vector<u32> list;
  for (std::size_t i = 0; i < files.size(); ++i) list.push_back(static_cast<u32>(i));
  return list;
}

// Positions of a file where the rolling hash has its top eight bits zero.
std::vector<u64> AnchorPositions(const Bytes& file) {
  std::vector<u64> positions;
  u64 h = 0;
  for (std::size_t j = 0; j < file.size(); ++j) {
    // Doubling moves a byte's contribution up one bit per step, so after 64 steps it has left the
    // 64-bit hash. The hash therefore depends on the last 64 bytes at most, which is why equal
    // windows end in equal hashes.
    h = GearTable()[file[j]] + 2 * h;
    if ((h >> 56) == 0) positions.push_back(j);
  }
  return positions;
}

// A filler byte whose runs hold no anchor, and 64 bytes that hold exactly one,
// at their end, both at the start of a file and after filler. Files made of
// filler and copies of the window have one anchor per copy, and every copy's
// anchor has the same hash.
struct Layout {
  u8 filler = 0;
  Bytes window;
};

const Layout& TheLayout() {
  static const Layout layout = [] {
    // A run of filler reaches a constant hash after 64 bytes, so 200 bytes cover both the warm-up
    // from zero and the steady state.
    Layout l;
    while (!AnchorPositions(Bytes(200, l.filler)).empty()) ++l.filler;
    for (u64 seed = 1; l.window.empty(); ++seed) {
      const Bytes w = kavtest::SampleRandom(64, seed);
      Bytes alone(164, l.filler);
      std::memcpy(alone.data(), w.data(), w.size());
      Bytes padded(264, l.filler);
      std::memcpy(padded.data() + 100, w.data(), w.size());
      // Position 63 is the window's last byte, and 163 is the same byte after 100 bytes of filler.
      // The 100 filler bytes behind the window outlast the 63 positions where its bytes still
      // affect the hash, so a stray anchor there rejects the candidate too.
      if (AnchorPositions(alone) == std::vector<u64>{63} &&
          AnchorPositions(padded) == std::vector<u64>{163}) {
        l.window = w;
      }
    }
    return l;
  }();
  return layout;
}

struct Copy {
  std::size_t file;
  u64 offset;
};

// Each copy must fit: offset + 64 may not exceed the size of its file, as nothing checks it here.
std::vector<Bytes> MakeFiles(const std::vector<u64>& sizes, const std::vector<Copy>& copies) {
  const Layout& l = TheLayout();
  std::vector<Bytes> files;
  for (u64 size : sizes) files.emplace_back(size, l.filler);
  for (const Copy& c : copies) {
    std::memcpy(files[c.file].data() + c.offset, l.window.data(), l.window.size());
  }
  return files;
}

ReuseProfile Profile(MemoryFiles& reader, const std::vector<u32>& list, int threads,
                     bool* ok, const std::atomic<bool>* cancel = nullptr) {
  ReuseProfile p;
  *ok = ProfileReuse(reader, EntriesFor(reader.files), list, threads, cancel, {}, &p);
  return p;
}

TEST(ReuseProfile, GearTableIsSplitMix64FromZero) {
  const std::array<u64, 256>& gear = GearTable();
  EXPECT_EQ(gear[0], 0xe220a8397b1dcdafu);
  EXPECT_EQ(gear[1], 0x6e789e6aa1b965f4u);
  EXPECT_EQ(gear[2], 0x06c45d188009454fu);
  EXPECT_EQ(gear[255], 0x5a5832bb47bcf19eu);
}

TEST(ReuseProfile, EmptyListCountsNothing) {
  MemoryFiles reader({});
  bool ok = false;
  const ReuseProfile p = Profile(reader, {}, 4, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(p.hashes, 0u);
  EXPECT_EQ(p.lost, 0u);
  EXPECT_EQ(p.beyond, Counters{});
}

// beyond[i] counts the repeats at least 262144 << i bytes after the previous copy. A distance of 1
// MiB thus adds to entries 0, 1 and 2, and 30 MiB to entries 0 to 6, since 16 MiB is reached but
// 32 MiB is not. Distances run across files in list order. `lost` is 1 in the cases where the two
// copies fall in different pieces: ten files of 3 MiB fill 30 MiB, and an eleventh would pass 32
// MiB.
TEST(ReuseProfile, CountsRepeatsByDistanceAndPiece) {
  struct Case {
    const char* name;
    std::vector<u64> sizes;
    std::vector<Copy> copies;
    u64 hashes, lost;
    Counters beyond;
  };
  const Case cases[] = {
      {"one file, repeat 262144 bytes on", {600000}, {{0, 1000}, {0, 1000 + 262144}}, 2, 0,
       {1}},
      {"one file, repeat 262143 bytes on", {600000}, {{0, 1000}, {0, 1000 + 262143}}, 2, 0,
       {}},
      {"a third copy counts from the second",
       {2 * kMiB},
       {{0, 1000}, {0, 1000 + kMiB}, {0, 1000 + kMiB + 262144}},
       3, 0, {2, 1, 1}},
      {"eleven files of 3 MiB: the eleventh opens piece 1, 30 MiB on",
       std::vector<u64>(11, 3 * kMiB), {{0, 1000}, {10, 1000}}, 2, 1,
       {1, 1, 1, 1, 1, 1, 1}},
      {"a first file over 32 MiB: the next opens piece 1",
       {32 * kMiB + 1, 100}, {{0, 1000}, {1, 0}}, 2, 1,
       {1, 1, 1, 1, 1, 1, 1}},
      {"two files of exactly 32 MiB share piece 0",
       {32 * kMiB - 100, 100}, {{0, 1000}, {1, 0}}, 2, 0,
       {1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    MemoryFiles reader(MakeFiles(c.sizes, c.copies));
    for (int threads : {1, 8}) {
      bool ok = false;
      const ReuseProfile p = Profile(reader, AllOf(reader.files), threads, &ok);
      ASSERT_TRUE(ok) << c.name;
      EXPECT_EQ(p.hashes, c.hashes) << c.name;
      EXPECT_EQ(p.lost, c.lost) << c.name;
      EXPECT_EQ(p.beyond, c.beyond) << c.name;
    }
  }
}

TEST(ReuseProfile, RealFilesGiveTheSameCountsOnAnyThreadCount) {
  std::vector<Bytes> files;
  for (const kavtest::Sample& s : kavtest::AllSamples()) files.push_back(s.data);
  files.push_back(files[0]);  // a whole file again: every anchor repeats
  MemoryFiles reader(files);
  u64 anchors = 0;
  // The scan restarts from a zero hash for each file, so the expected total holds only if no
  // anchor spans two files.
  for (const Bytes& f : files) anchors += AnchorPositions(f).size();
  ASSERT_GT(AnchorPositions(files[0]).size(), 0u);

  bool ok = false;
  const ReuseProfile one = Profile(reader, AllOf(files), 1, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(one.hashes, anchors);
  const ReuseProfile eight = Profile(reader, AllOf(files), 8, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(eight.hashes, one.hashes);
  EXPECT_EQ(eight.lost, one.lost);
  EXPECT_EQ(eight.beyond, one.beyond);
  // Without a repeat this far back, the comparisons of `beyond` above could pass on zeros alone.
  EXPECT_GT(one.beyond[0], 0u);
}

TEST(ReuseProfile, HandsEachFileToKeepAndAddsToTheProfile) {
  const std::vector<Bytes> files = MakeFiles({5000, 3000, 70000}, {{0, 10}, {2, 60000}});
  MemoryFiles reader(files);
  // File 2 comes first, so its copy lies at 60000 and that of file 0 at 70000 + 10 = 70010. That
  // distance is below 262144, so only `hashes` grows, from 10 to 12.
  const std::vector<u32> list = {2, 0, 1};
  for (int threads : {1, 4}) {
    std::mutex m;
    std::map<u64, Bytes> kept;
    // May be called from several threads, hence the lock. The emplace fails if a file is handed
    // over twice, and the keys are entry indexes, not positions in `list`.
    const auto keep = [&](u64 index, std::vector<u8>&& bytes) {
      std::lock_guard<std::mutex> lock(m);
      EXPECT_TRUE(kept.emplace(index, std::move(bytes)).second) << index;
    };
    ReuseProfile p;
    p.hashes = 10;
    p.beyond[0] = 5;
    ASSERT_TRUE(ProfileReuse(reader, EntriesFor(files), list, threads, nullptr, keep, &p));
    EXPECT_EQ(kept, (std::map<u64, Bytes>{{0, files[0]}, {1, files[1]}, {2, files[2]}}));
    EXPECT_EQ(p.hashes, 12u);
    EXPECT_EQ(p.beyond[0], 5u);  // the copies lie 10010 bytes apart in list order
    EXPECT_EQ(p.lost, 0u);
  }
}

TEST(ReuseProfile, FailsOnAnUnreadableFileOrCancel) {
  const std::vector<Bytes> files = MakeFiles({1000, 1000, 1000}, {});
  struct Case {
    const char* name;
    int unreadable;  // -1: none
    bool cancel;
  };
  const Case cases[] = {{"first file unreadable", 0, false},
                        {"last file unreadable", 2, false},
                        {"cancelled", -1, true}};
  for (const Case& c : cases) {
    for (int threads : {1, 4}) {
      // A new reader for each run keeps a failure mark from carrying over to the next case.
      MemoryFiles reader(files);
      if (c.unreadable >= 0) reader.fail[c.unreadable] = true;
      const std::atomic<bool> cancel{c.cancel};
      // Starts as true so that the false expected below must come from the call.
      bool ok = true;
      Profile(reader, AllOf(files), threads, &ok, &cancel);
      EXPECT_FALSE(ok) << c.name << " on " << threads;
    }
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
