/*
 * Tests how large files are fingerprinted and how those that share content are grouped under one
 * root. File bytes are computed from seeds on every read, so two files share content wherever
 * their layouts name the same seed and positions. RunPhase turns such descriptions into entries,
 * kinds and a reader, runs GroupPhase once and hands back roots, error text and read count to
 * compare. The Fingerprint tests call that function directly, one of them against a plain
 * recomputation of the rolling hash. The environment test changes process-wide variables and
 * clears them before it ends.
 */
#include "core/compress/groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/compress/reuse_profile.h"
#include "tests/support/host.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {


constexpr u64 kMiB = u64{1} << 20;
// Root of an entry that was not compared at all; a candidate that was compared but joined nothing
// has its own index instead.
constexpr u32 kNone = kNotDuplicate;
constexpr u64 kUnlimited = ~u64{0};

// A run of a file's bytes: `length` bytes of the pseudo-random stream
// `seed`, starting at `from` within that stream; seed 0 gives zero bytes.
// The same seed and start give the same bytes in any file, so files can
// share content without being held in memory.
struct Stretch {
  u64 length;
  u64 seed;
  u64 from = 0;
};
using Layout = std::vector<Stretch>;

// Each step can be undone (xor with a right shift, multiplication by an odd number), so different
// inputs give different words.
u64 Mix(u64 x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

// One mixed word serves eight positions, lowest byte first: position 13 takes word 1 shifted right
// by 40 bits. The result depends on seed and position alone, so reads may start and end anywhere.
u8 StreamByte(u64 seed, u64 at) {
  // Without this case seed 0 would still give non-zero bytes from the second word on, because at /
  // 8 is mixed in.
  if (seed == 0) return 0;
  return static_cast<u8>(Mix(seed * 0x9e3779b97f4a7c15 + at / 8) >> (8 * (at % 8)));
}

u64 SizeOf(const Layout& layout) {
  u64 size = 0;
  for (const Stretch& r : layout) size += r.length;
  return size;
}

// Files described by layouts, generated on every read. Counts reads, fails
// every read of the entries marked in `fail`.
class GeneratedFiles final : public EntryReader {
 public:
  // `fail` is declared before `layouts_` and so is initialised first, while `layouts` still has
  // its size; swapping the two members would size it from a moved-from vector.
  explicit GeneratedFiles(std::vector<Layout> layouts)
      : fail(layouts.size(), 0), layouts_(std::move(layouts)) {}

  bool Read(u64 index, u64 offset, u8* buffer, u64 n) override {
    // Counted before the checks, so refused reads show up in the total too.
    ++reads;
    if (index >= layouts_.size() || fail[index]) return false;
    const Layout& layout = layouts_[index];
    // Comparing n with the remaining size avoids forming offset + n, which could wrap for huge
    // values.
    if (offset > SizeOf(layout) || n > SizeOf(layout) - offset) return false;
    u64 start = 0;
    for (const Stretch& r : layout) {
      // Copies the overlap of this stretch with the requested range; a stretch wholly outside the
      // range gives an empty loop.
      for (u64 j = std::max(offset, start); j < std::min(offset + n, start + r.length); ++j) {
        buffer[j - offset] = StreamByte(r.seed, r.from + j - start);
      }
      start += r.length;
    }
    return true;
  }
  bool ReadAt(u64 index, u64 offset, u8* buffer, u64 n) override {
    return Read(index, offset, buffer, n);
  }

  // Atomic because a phase with several workers may read from more than one thread.
  std::atomic<u64> reads{0};
  // One flag per layout, indexed like the files; set it before the reader is in use, as it has no
  // lock.
  std::vector<u8> fail;

 private:
  std::vector<Layout> layouts_;
};

// A file: its layout, class and content kind.
struct File {
  Layout layout;
  u8 file_class = kClassBinary;
  u8 kind = 0;
};

struct Outcome {
  bool ok = false;
  std::vector<u32> roots;
  std::string error;
  u64 reads = 0;
};

// Entries are named f0, f1, ... by index, and the expected error texts and debug lines rely on
// those names.
Outcome RunPhase(const std::vector<File>& files, u64 block_size, int workers = 4,
                 GroupSwitches switches = {}, const std::atomic<bool>* cancel = nullptr,
                 std::vector<u8> fail = {}) {
  std::vector<Layout> layouts;
  std::vector<Entry> entries;
  std::vector<u8> kinds;
  for (std::size_t i = 0; i < files.size(); ++i) {
    layouts.push_back(files[i].layout);
    Entry e;
    e.name = "f";
    e.name += std::to_string(i);
    // Taken from the layout so that the entry's size agrees with what the reader can deliver.
    e.size = SizeOf(files[i].layout);
    e.file_class = files[i].file_class;
    entries.push_back(e);
    kinds.push_back(files[i].kind);
  }
  GeneratedFiles reader(layouts);
  // An empty list leaves every file readable; any other list needs a flag for each file, since
  // Read indexes it directly.
  if (!fail.empty()) reader.fail = fail;
  Outcome out;
  out.ok = GroupPhase(entries, kinds, reader, cancel, workers, block_size, switches, &out.roots,
                      &out.error);
  out.reads = reader.reads.load();
  return out;
}

File Random(u64 size, u64 seed, u8 file_class = kClassBinary, u8 kind = 0) {
  return File{Layout{Stretch{size, seed}}, file_class, kind};
}

// `shared` bytes of one stream in the middle of `size` bytes of the file's own.
File Sharing(u64 size, u64 shared, u64 own_seed, u8 file_class) {
  // `shared` must not exceed `size`, or the unsigned subtraction wraps. For 12 of 100 MiB the head
  // is 44 MiB, and the 44 MiB tail resumes the own stream at 44 MiB, so the file's own bytes do
  // not repeat.
  const u64 head = (size - shared) / 2;
  return File{Layout{Stretch{head, own_seed}, Stretch{shared, 999}, Stretch{size - shared - head, own_seed, head}},
              file_class};
}

TEST(Fingerprint, SamplesTheRollingHashAcrossChunks) {
  // 3 MiB and a bit: the rolling value runs on across the 1 MiB chunks.
  const u64 size = 3 * kMiB + 4321;
  GeneratedFiles reader({Layout{Stretch{size, 5}}});
  std::vector<u8> bytes(size);
  ASSERT_TRUE(reader.Read(0, 0, bytes.data(), size));
  std::vector<u64> expected;
  u64 h = 0;
  for (u8 b : bytes) {
    // Doubling pushes a byte's contribution out of the 64-bit value after 64 steps, so h depends
    // on the last 64 bytes only.
    h = h * 2 + GearTable()[b];
    // A position is sampled when the top eight bits are zero, which happens by chance once in 256.
    if ((h >> 56) == 0) expected.push_back(h);
  }
  std::sort(expected.begin(), expected.end());
  // The expected result is a sorted list without repeats, which set_intersection below also needs.
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

  std::vector<u64> prints;
  ASSERT_TRUE(Fingerprint(reader, 0, size, nullptr, &prints));
  EXPECT_EQ(prints, expected);
  EXPECT_GT(prints.size(), size / 300);  // about one position in 256
  EXPECT_LT(prints.size(), size / 200);
}

TEST(Fingerprint, EqualContentGivesEqualValuesWhereverItLies) {
  // The same 1 MiB at offset 0 of one file and after 777 other bytes in the
  // other: every value but those of the first 63 positions recurs.
  GeneratedFiles reader({Layout{Stretch{kMiB, 8}}, Layout{Stretch{777, 9}, Stretch{kMiB, 8}}});
  std::vector<u64> a;
  std::vector<u64> b;
  ASSERT_TRUE(Fingerprint(reader, 0, kMiB, nullptr, &a));
  ASSERT_TRUE(Fingerprint(reader, 1, kMiB + 777, nullptr, &b));
  std::vector<u64> common;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(common));
  // The first 63 positions have different bytes before them in the two files. At one sample in 256
  // they hold about a quarter of a value on average, so one missing value is allowed.
  EXPECT_GE(common.size() + 1, a.size());

  std::vector<u64> zeros;
  GeneratedFiles zero_reader({Layout{Stretch{8 * kMiB, 0}}});
  ASSERT_TRUE(Fingerprint(zero_reader, 0, 8 * kMiB, nullptr, &zeros));
  EXPECT_TRUE(zeros.empty());  // over zero bytes the value never falls below 2^56
}

TEST(Fingerprint, FailsOnAbsentHandleFailedReadOrCancel) {
  // Read succeeds here, so only the null handle can make Fingerprint fail.
  class NoHandles final : public EntryReader {
   public:
    bool Read(u64, u64, u8*, u64) override { return true; }
    std::unique_ptr<Handle> OpenFile(u64) override { return nullptr; }
  } no_handles;
  std::vector<u64> prints;
  EXPECT_FALSE(Fingerprint(no_handles, 0, 10, nullptr, &prints));

  GeneratedFiles reader({Layout{Stretch{2 * kMiB, 3}}});
  EXPECT_FALSE(Fingerprint(reader, 0, 2 * kMiB + 1, nullptr, &prints));  // runs past the end
  std::atomic<bool> cancel{true};
  EXPECT_FALSE(Fingerprint(reader, 0, 2 * kMiB, &cancel, &prints));
  // All three reads belong to the call that is one byte too long: two full 1 MiB chunks, then a
  // one-byte read that is counted and refused.
  EXPECT_EQ(reader.reads.load(), 3u);  // nothing read once cancelled
  // An empty file is a success with no values, not an error.
  EXPECT_TRUE(Fingerprint(reader, 0, 0, nullptr, &prints));
  EXPECT_TRUE(prints.empty());
}

TEST(GroupPhase, JoinsFilesThatShareEnoughContent) {
  struct Case {
    const char* what;
    std::vector<File> files;
    // Upper limit for the summed sizes of a group, itself included: two 8 MiB files fit 16 MiB but
    // not one byte less.
    u64 block_size;
    std::vector<u32> roots;
  };
  const u8 compressed = kClassCompressed;
  // 12 of 100 MiB is enough for compressed files but not for binary ones. 3/4 of 4 MiB is nearly
  // 19 %, yet stays below the 1 MiB minimum. In the last row the 2 MiB file repeats the start of
  // f1 but is too small to be compared, hence kNone, while f0 and f2 are compared and keep their
  // own index.
  const Case cases[] = {
      {"identical random files join when the block holds both",
       {Random(8 * kMiB, 1), Random(8 * kMiB, 1)}, 16 * kMiB, {0, 0}},
      {"... and not when it does not", {Random(8 * kMiB, 1), Random(8 * kMiB, 1)},
       16 * kMiB - 1, {0, 1}},
      {"zero files have no fingerprints", {Random(8 * kMiB, 0), Random(8 * kMiB, 0)},
       kUnlimited, {0, 1}},
      {"compressed files sharing 12 of 100 MiB join",
       {Sharing(100 * kMiB, 12 * kMiB, 2, compressed),
        Sharing(100 * kMiB, 12 * kMiB, 3, compressed)},
       kUnlimited, {0, 0}},
      {"binary files sharing 12 of 100 MiB do not",
       {Sharing(100 * kMiB, 12 * kMiB, 2, kClassBinary),
        Sharing(100 * kMiB, 12 * kMiB, 3, kClassBinary)},
       kUnlimited, {0, 1}},
      {"sharing under 1 MiB never joins, though a tenth is covered",
       {Sharing(4 * kMiB, 3 * kMiB / 4, 2, compressed),
        Sharing(4 * kMiB, 3 * kMiB / 4, 3, compressed)},
       kUnlimited, {0, 1}},
      {"sharing 1.5 MiB of 4 MiB compressed files joins",
       {Sharing(4 * kMiB, 3 * kMiB / 2, 2, compressed),
        Sharing(4 * kMiB, 3 * kMiB / 2, 3, compressed)},
       kUnlimited, {0, 0}},
      {"files under 4 MiB are no candidates",
       {Random(4 * kMiB - 1, 1), Random(4 * kMiB - 1, 1)}, kUnlimited, {kNone, kNone}},
      {"files of exactly 4 MiB are", {Random(4 * kMiB, 1), Random(4 * kMiB, 1)}, kUnlimited,
       {0, 0}},
      {"different classes are never compared",
       {Random(8 * kMiB, 1), Random(8 * kMiB, 1, kClassExecutable)}, kUnlimited,
       {kNone, kNone}},
      {"nor different content kinds",
       {Random(8 * kMiB, 1, kClassExecutable, 1), Random(8 * kMiB, 1, kClassExecutable, 2)},
       kUnlimited, {kNone, kNone}},
      {"a third file joins while the group fits",
       {Random(8 * kMiB, 1), Random(8 * kMiB, 1), Random(8 * kMiB, 1)}, 24 * kMiB, {0, 0, 0}},
      {"... and stays alone when it would not",
       {Random(8 * kMiB, 1), Random(8 * kMiB, 1), Random(8 * kMiB, 1)}, 20 * kMiB, {0, 0, 2}},
      {"identical 40 MiB files exceed a 64 MiB block",
       {Random(40 * kMiB, 4), Random(40 * kMiB, 4)}, 64 * kMiB, {0, 1}},
      {"the root is the smallest index; unrelated files keep their own",
       {Random(6 * kMiB, 7), Random(8 * kMiB, 1), Random(5 * kMiB, 8), Random(8 * kMiB, 1),
        Random(2 * kMiB, 1)},
       kUnlimited, {0, 1, 2, 1, kNone}},
  };
  for (const Case& c : cases) {
    const Outcome out = RunPhase(c.files, c.block_size);
    ASSERT_TRUE(out.ok) << c.what << ": " << out.error;
    EXPECT_EQ(out.roots, c.roots) << c.what;
  }
}

TEST(GroupPhase, TakesOnlyFilesThatAreNotFoldersDuplicatesOrRebuilt) {
  // All six files have the same content, so the flags alone decide who takes part.
  std::vector<Layout> layouts(6, Layout{Stretch{8 * kMiB, 1}});
  std::vector<Entry> entries(6);
  for (u32 i = 0; i < 6; ++i) {
    entries[i].name = "f";
    entries[i].name += std::to_string(i);
    entries[i].size = 8 * kMiB;
  }
  entries[0].is_dir = true;
  entries[1].duplicate_of = 0;
  entries[2].rebuilt = true;
  entries[4].part = true;  // part entries take part
  GeneratedFiles reader(layouts);
  std::vector<u32> roots;
  std::string error;
  ASSERT_TRUE(GroupPhase(entries, std::vector<u8>(6, 0), reader, nullptr, 2, kUnlimited, {},
                         &roots, &error));
  EXPECT_EQ(roots, (std::vector<u32>{kNone, kNone, kNone, 3, 3, 3}));
}

TEST(GroupPhase, SwitchedOffReadsNothing) {
  GroupSwitches off;
  off.no_group = true;
  // These two files would join if grouping were on, so the roots show the switch at work and the
  // zero read count shows that it acts before fingerprinting.
  const Outcome out = RunPhase({Random(8 * kMiB, 1), Random(8 * kMiB, 1)}, kUnlimited, 4, off);
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.roots, (std::vector<u32>{kNone, kNone}));
  EXPECT_EQ(out.reads, 0u);
}

TEST(GroupSwitches, AreOnWhenTheVariableExistsWhateverItsValue) {
  struct Case {
    const char* no_group;  // null: unset
    const char* debug;
    bool off;
    bool printing;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, false},
      {"1", nullptr, true, false},
      {"", "0", true, true},
      {nullptr, "", false, true},
  };
  for (const Case& c : cases) {
    const auto empty = [](const char* value) { return value != nullptr && *value == 0; };
    // Where the platform does not keep empty values, an empty variable cannot be told from an
    // unset one, so those rows are skipped.
    if (!kavtest::EmptyEnvValuesKept() && (empty(c.no_group) || empty(c.debug))) continue;
    // Every row that runs sets or unsets both variables, so nothing carries over from the row
    // before.
    kavtest::PutEnv("MKAV_NO_GROUP", c.no_group);
    kavtest::PutEnv("MKAV_GROUP_DEBUG", c.debug);
    const GroupSwitches switches = GroupSwitchesFromEnvironment();
    // EXPECT rather than ASSERT keeps the test going after a mismatch, so the clean-up below is
    // still reached.
    EXPECT_EQ(switches.no_group, c.off);
    EXPECT_EQ(switches.debug, c.printing);
  }
  kavtest::PutEnv("MKAV_NO_GROUP", nullptr);
  kavtest::PutEnv("MKAV_GROUP_DEBUG", nullptr);
}

TEST(GroupPhase, PrintsOneDebugLinePerPairWithSharedContent) {
  // Three copies and a zero file: pairs (0,1) and (0,2) join, (1,2) is
  // already grouped; the zero file shares nothing and prints nothing.
  std::vector<File> files = {Random(8 * kMiB, 1), Random(8 * kMiB, 1), Random(8 * kMiB, 1),
                             Random(8 * kMiB, 0)};
  GeneratedFiles reader({files[0].layout});
  std::vector<u64> prints;
  ASSERT_TRUE(Fingerprint(reader, 0, 8 * kMiB, nullptr, &prints));
  // Each distinct sampled value stands for 256 bytes, the mean distance between samples. The total
  // is thus an estimate near 8388608, not an exact count, and is computed here instead of written
  // down.
  const unsigned long long shared = prints.size() * 256ULL;

  GroupSwitches debug;
  debug.debug = true;
  ::testing::internal::CaptureStderr();
  const Outcome out = RunPhase(files, kUnlimited, 4, debug);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.roots, (std::vector<u32>{0, 0, 0, 3}));

  std::string expected;
  char line[200];
  // The pairs stand in the order in which they must be printed; the last has no " joined" because
  // f1 and f2 already share root 0.
  for (const char* pair : {" joined: f0 | f1", " joined: f0 | f2", ": f1 | f2"}) {
    std::snprintf(line, sizeof line, "group: %10llu shared of 8388608, 8388608%s\n", shared,
                  pair);
    expected += line;
  }
  // Compares everything written to stderr, so an extra line or another order fails as well.
  EXPECT_EQ(lines, expected);
}

TEST(GroupPhase, ReportsCancellationAndTheFirstUnreadableCandidate) {
  // Text files (3, 4) come before binary files (0, 1, 2) in bucket order.
  const std::vector<File> files = {Random(5 * kMiB, 1), Random(5 * kMiB, 2), Random(5 * kMiB, 3),
                                   Random(5 * kMiB, 4, kClassText),
                                   Random(5 * kMiB, 5, kClassText)};
  struct Case {
    std::vector<u8> fail;
    bool cancelled;
    const char* error;
  };
  // In the first row f1 and f4 both fail, and f4 is named because its bucket comes first; in the
  // second f0 goes before f1. The last row shows that cancellation takes precedence over
  // unreadable files.
  const Case cases[] = {
      {{0, 1, 0, 0, 1}, false, "cannot read f4"},
      {{1, 1, 0, 0, 0}, false, "cannot read f0"},
      {{0, 0, 0, 0, 0}, true, "cancelled"},
      {{1, 1, 0, 0, 0}, true, "cancelled"},
  };
  for (const Case& c : cases) {
    // With four workers a later file may fail first in time, but the reported one must stay the
    // same.
    for (int workers : {1, 4}) {
      std::atomic<bool> cancel{c.cancelled};
      const Outcome out = RunPhase(files, kUnlimited, workers, {}, &cancel, c.fail);
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.error, c.error) << workers;
    }
  }
}

TEST(GroupPhase, GroupsTheSameForAnyWorkerCount) {
  // Versions of two data sets (even and odd k) sharing a head of (2 + k) / 2
  // MiB and a 2 MiB tail, so that the order of joins decides the groups
  // under a tight block size.
  std::vector<File> files;
  // File k is 6 + k/2 MiB long. Multiplying before halving keeps the half MiB: k = 1 has a head of
  // 1.5 MiB. The shared tail starts at 64 MiB of the stream, far beyond the longest head of 4.5
  // MiB, so the two parts never overlap.
  for (u64 k = 0; k < 8; ++k) {
    const u64 base = 100 + k % 2;
    files.push_back(File{Layout{Stretch{(2 + k) * kMiB / 2, base}, Stretch{3 * kMiB, 200 + k},
                                Stretch{2 * kMiB, base, 64 * kMiB}},
                         kClassBinary});
  }
  const Outcome one = RunPhase(files, 24 * kMiB, 1);
  const Outcome eight = RunPhase(files, 24 * kMiB, 8);
  ASSERT_TRUE(one.ok);
  ASSERT_TRUE(eight.ok);
  // Most shared first: (5,7), (4,6), then (2,4) fills a group to 24 MiB,
  // (1,3) joins, and nothing more fits.
  EXPECT_EQ(one.roots, (std::vector<u32>{0, 1, 2, 1, 2, 5, 2, 5}));
  EXPECT_EQ(eight.roots, one.roots);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
