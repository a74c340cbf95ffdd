/*
 * Checks how FormStreams divides a list of files into streams, without touching a disk. A Plan
 * collects entries with their kinds and group roots, its Form method passes them on with a fake
 * ordering step, and Shapes turns the resulting streams into text that tests compare whole. File
 * contents come from SeededFiles, so a test decides which files repeat by giving them equal seeds,
 * and the read counter shows whether contents were looked at. Tests add entries first, then change
 * settings or roots, and call Form last. The later tests also check GroupedLevel and
 * ContentCacheLimit directly.
 */
#include "core/compress/stream_forming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/detect.h"
#include "core/container/tiers.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

constexpr u64 kMiB = u64{1} << 20;

// prefix and i; with `pad`, i in two digits so that names sort by number.
std::string Name(const char* prefix, std::size_t i, bool pad = false) {
  std::string name = prefix;
  // Without the zero, f10 would sort between f1 and f2. One zero is enough up to 99.
  if (pad && i < 10) name += '0';
  name += std::to_string(i);
  return name;
}

// Files whose bytes are computed from a seed: files with equal seeds have
// equal contents, any other two share nothing. Counts its reads; reads of
// `fail` fail.
class SeededFiles final : public EntryReader {
 public:
  bool Read(u64 index, u64 offset, u8* buffer, u64 n) override {
    return ReadAt(index, offset, buffer, n);
  }
  bool ReadAt(u64 index, u64 offset, u8* buffer, u64 n) override {
    // Counted before the checks, so a refused read counts too.
    ++reads;
    // The offset is compared with the size first, because sizes[index] - offset is unsigned and
    // would wrap to a huge number for an offset past the end.
    if (index == fail || index >= sizes.size() || offset > sizes[index] ||
        n > sizes[index] - offset) {
      return false;
    }
    u64 word = 0;
    for (u64 i = 0; i < n; ++i) {
      const u64 at = offset + i;
      // Each 8-byte word depends only on the seed and on its place in the file, so a range reads
      // the same however the reads are cut. The i == 0 case covers a read that starts inside a
      // word: at offset 13 it computes word 1 and takes byte 5 of it.
      if (i == 0 || at % 8 == 0) word = Mix(seeds[index] * 0x9E3779B97F4A7C15ull + at / 8);
      buffer[i] = static_cast<u8>(word >> (8 * (at % 8)));
    }
    return true;
  }

  // The finishing steps of SplitMix64. They spread the nearly equal inputs of neighbouring words
  // over all 64 bits, so the files do not repeat within themselves by accident.
  static u64 Mix(u64 z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

  std::vector<u64> sizes;
  std::vector<u64> seeds;
  // Atomic because a plan may run with several threads.
  std::atomic<u64> reads{0};
  // The default matches no real index, so no read fails on purpose until a test sets it.
  u64 fail = kAllOnes;
};

// One compression's plan as stream forming sees it, with a stand-in ordering
// step that records its calls and applies `reorder`.
struct Plan {
  Plan() { settings.tier = FindTier("fast"); }

  // Returns the position of the new entry, which group roots, duplicate_of and the expected member
  // lists refer to. The three lists and the two lists in files must grow together, since all are
  // looked up by that position.
  u32 Add(const std::string& name, u64 size, u8 file_class, u8 kind = 0, u64 seed = 0) {
    Entry e;
    e.name = name;
    e.size = size;
    e.file_class = file_class;
    entries.push_back(e);
    kinds.push_back(kind);
    roots.push_back(kNotDuplicate);
    files.sizes.push_back(size);
    // Seed 0 asks for content of its own: the entry is already in the list, so the first file gets
    // 1001, the second 1002. The seeds written out in the tests stay far below that and cannot
    // collide with them.
    files.seeds.push_back(seed == 0 ? entries.size() + 1000 : seed);
    return static_cast<u32>(entries.size() - 1);
  }

  bool Form(std::string* error = nullptr) {
    std::string message;
    // Copied at the time of the call, so a test may set entry_count after adding its files.
    reader.entry_count = entry_count;
    StreamFormingInputs in{.entries = entries,
                           .content_kind = kinds,
                           .group_roots = roots,
                           .order_wanted = order_wanted,
                           .settings = settings,
                           .reader = reader,
                           .order = [this](std::vector<u32>* list, bool keep, double* seconds) {
                             // Records the list before it is reordered, so a test can check both
                             // what went in and what came out. A cancelled call is recorded as
                             // well, but adds no time.
                             order_calls.emplace_back(*list, keep);
                             if (order_cancels) return false;
                             if (reorder) reorder(list);
                             *seconds += 1;
                             return true;
                           }};
    // Starts from an empty result, so nothing from an earlier call shows up in Shapes. The
    // recorded order calls are not cleared.
    out = FormedStreams{};
    const bool ok = FormStreams(in, &out, &message);
    if (error != nullptr) *error = message;
    return ok;
  }

  // "class kind large_group grouped level: members".
  std::vector<std::string> Shapes() const {
    std::vector<std::string> shapes;
    for (const StreamReport& s : out.streams) {
      std::string text = std::to_string(s.file_class) + " " + std::to_string(s.kind) + " " +
                         std::to_string(s.large_group) + " " + std::to_string(s.grouped) + " " +
                         std::to_string(s.level) + ":";
      u64 size = 0;
      for (u32 m : s.members) {
        text += " " + entries[m].name;
        size += entries[m].size;
      }
      // Checked here so that every test using Shapes also proves that a stream's size is the sum
      // of its members and that no filter is set yet.
      EXPECT_EQ(s.size, size) << text;
      EXPECT_EQ(s.filter, 0) << text;
      shapes.push_back(text);
    }
    return shapes;
  }

  std::vector<Entry> entries;
  std::vector<u8> kinds;
  std::vector<u32> roots;
  SeededFiles files;
  // Takes the address of files, which therefore has to be declared before it.
  PartsReader reader{&files};
  u64 entry_count = kAllOnes;
  Settings settings;
  bool order_wanted = false;
  bool order_cancels = false;
  // Reversal by default, so a result that ignored the ordering step would differ from one that
  // used it. A null function leaves the list as it came.
  std::function<void(std::vector<u32>*)> reorder = [](std::vector<u32>* list) {
    std::reverse(list->begin(), list->end());
  };
  std::vector<std::pair<std::vector<u32>, bool>> order_calls;
  FormedStreams out;
};

using Shapes = std::vector<std::string>;

TEST(StreamForming, EveryStoredFileLandsInOneStreamInClassAndKindOrder) {
  Plan p;
  p.Add("folder", 0, kClassText);
  // The flags are set on the entry just added, so each of these lines has to follow its Add
  // directly. The folder, the empty file, the duplicate and the rebuilt file must be absent from
  // the expected streams, while the part must be present.
  p.entries.back().is_dir = true;
  p.Add("empty.txt", 0, kClassText);
  const u32 original = p.Add("b.txt", 10, kClassText);
  p.Add("copy.txt", 10, kClassText);
  p.entries.back().duplicate_of = original;
  p.Add("rebuilt.zip", 50, kClassCompressed);
  p.entries.back().rebuilt = true;
  p.Add("code.c", 30, kClassCode);
  p.Add("part", 40, kClassText);
  p.entries.back().part = true;
  p.Add("sheet.xml", 20, kClassText, 1);
  p.Add("big64.exe", 5 * kMiB, kClassExecutable, kCodeX64);
  p.Add("small64.exe", 100, kClassExecutable, kCodeX64);
  p.Add("x86.exe", 100, kClassExecutable, kCodeX86);
  p.Add("sound.wav", 70, kClassMedia, kMediaWav);
  p.Add("photo.jpg", 80, kClassCompressed, 1);
  p.Add("data.bin", 90, kClassBinary);
  p.Add("a.txt", 60, kClassText);
  p.Add("src/b.c", 60, kClassCode);
  p.Add("a.h", 60, kClassCode);
  p.Add("a.c", 60, kClassCode);
  ASSERT_TRUE(p.Form());
  // Name order: extension, then base name, then the whole name.
  EXPECT_EQ(p.Shapes(), (Shapes{"0 0 0 0 0: part a.txt b.txt", "0 1 0 0 0: sheet.xml",
                                "1 1 0 0 0: x86.exe", "1 2 0 0 0: small64.exe",
                                "1 2 0 0 0: big64.exe", "2 1 0 0 0: sound.wav",
                                "3 1 0 0 0: photo.jpg", "4 0 0 0 0: data.bin",
                                "5 0 0 0 0: a.c src/b.c code.c a.h"}));
}

TEST(StreamForming, CutsSmallFilesAtTheStreamCap) {
  struct Case {
    const char* what;
    std::vector<u64> sizes;
    Shapes shapes;
  };
  const u64 three = 3 * kMiB;
  // The largest size that still counts as small. Eight such files are 8 bytes short of 32 MiB, so
  // a ninth of 8 bytes fills the stream exactly and one of 9 bytes starts the next.
  const u64 under = kLargeFileSize - 1;
  const std::vector<Case> cases = {
      {"eleven files of 3 MiB: the eleventh starts a second stream",
       std::vector<u64>(11, three),
       {"0 0 0 0 0: f00 f01 f02 f03 f04 f05 f06 f07 f08 f09", "0 0 0 0 0: f10"}},
      {"exactly 32 MiB fits one stream",
       {under, under, under, under, under, under, under, under, 8},
       {"0 0 0 0 0: f00 f01 f02 f03 f04 f05 f06 f07 f08"}},
      {"one byte more does not",
       {under, under, under, under, under, under, under, under, 9},
       {"0 0 0 0 0: f00 f01 f02 f03 f04 f05 f06 f07", "0 0 0 0 0: f08"}},
      {"4 MiB is large, one byte less is small",
       {kLargeFileSize, under},
       {"0 0 0 0 0: f01", "0 0 0 0 0: f00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plan p;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      p.Add(Name("f", i, true), c.sizes[i], kClassText);
    }
    ASSERT_TRUE(p.Form());
    EXPECT_EQ(p.Shapes(), c.shapes);
    // In this tier text is divided by size and name alone, so no content may be read.
    EXPECT_EQ(p.files.reads, 0u);
  }
}

TEST(StreamForming, LargeFilesFormOneStreamPerGroup) {
  Plan p;
  const u64 big = 5 * kMiB;
  const u32 root = p.Add("g-root", big, kClassBinary);
  p.Add("alone", big, kClassBinary);
  const u32 c = p.Add("g-c", big, kClassBinary);
  const u32 a = p.Add("g-a", big, kClassBinary);
  const u32 lost = p.Add("orphan", big, kClassBinary);
  p.Add("x86", big, kClassExecutable, kCodeX86);
  p.Add("x64", big, kClassExecutable, kCodeX64);
  // The root of a group carries its own position as its root, like the other members. Files left
  // at kNotDuplicate belong to no group.
  p.roots[root] = root;
  p.roots[c] = root;
  p.roots[a] = root;
  p.roots[lost] = 99;  // a root outside the list: the file still gets a stream
  ASSERT_TRUE(p.Form());
  // Members are sorted by name, so the root comes last here. Only the stream with several members
  // is marked as a large group, and it precedes alone although alone sorts before g-a.
  EXPECT_EQ(p.Shapes(), (Shapes{"1 1 0 0 0: x86", "1 2 0 0 0: x64", "4 0 1 0 0: g-a g-c g-root",
                                "4 0 0 0 0: alone", "4 0 0 0 0: orphan"}));
}

TEST(StreamForming, OrdersSmallListsWhenTheTierCoderIsKavcm) {
  struct Case {
    const char* what;
    const char* tier;
    bool order_wanted;
    u8 file_class;
    u8 kind;
    int files;
    bool ordered;
    bool keep;
  };
  const std::vector<Case> cases = {
      {"nine text files", "max", true, kClassText, 0, 9, true, true},
      {"eight text files are only name-sorted", "max", true, kClassText, 0, 8, false, false},
      {"MKAV_NO_ORDER", "max", false, kClassText, 0, 9, false, false},
      {"worksheets are not kept", "max", true, kClassText, 1, 9, true, false},
      {"binary", "max", true, kClassBinary, 0, 9, true, true},
      {"code", "supermax", true, kClassCode, 0, 9, true, true},
      {"executables are never ordered", "max", true, kClassExecutable, 0, 9, false, false},
      {"a tier without kavcm", "fast", true, kClassText, 0, 9, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plan p;
    p.settings.tier = FindTier(c.tier);
    p.order_wanted = c.order_wanted;
    std::vector<u32> by_name;
    // Files are added from the highest name to the lowest, so list order and name order differ.
    // With nine files entry 8 is f0 and entry 0 is f8, which makes by_name 8, 7, ... 0.
    for (int i = c.files - 1; i >= 0; --i) p.Add(Name("f", i), 100, c.file_class, c.kind);
    for (int i = c.files - 1; i >= 0; --i) by_name.push_back(static_cast<u32>(i));
    ASSERT_TRUE(p.Form());
    ASSERT_EQ(p.out.streams.size(), 1u);
    if (!c.ordered) {
      EXPECT_TRUE(p.order_calls.empty());
      EXPECT_EQ(p.out.streams[0].members, by_name);
      EXPECT_EQ(p.out.order_seconds, 0);
      continue;
    }
    ASSERT_EQ(p.order_calls.size(), 1u);
    EXPECT_EQ(p.order_calls[0].first, by_name);  // name order goes in
    EXPECT_EQ(p.order_calls[0].second, c.keep);
    // The fake step reverses its input, so the expected members are now 0, 1, ... 8.
    std::reverse(by_name.begin(), by_name.end());
    EXPECT_EQ(p.out.streams[0].members, by_name);  // the step's order comes out
    EXPECT_EQ(p.out.order_seconds, 1);
  }
}

TEST(StreamForming, CancelledOrderingStopsWithCancelled) {
  Plan p;
  p.settings.tier = FindTier("max");
  p.order_wanted = true;
  // Nine files, because eight would only be sorted by name and the ordering step would never get
  // to cancel.
  for (int i = 0; i < 9; ++i) p.Add(Name("f", i), 100, kClassText);
  p.order_cancels = true;
  std::string error;
  EXPECT_FALSE(p.Form(&error));
  EXPECT_EQ(error, "cancelled");
}

// A list of 3 MiB binary files named n00, n01, ... with the given seeds.
void AddSeeded(Plan& p, const std::vector<u64>& seeds) {
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    // Each file is below kLargeFileSize, so the list takes the path for small files, where the
    // stream cap applies.
    p.Add(Name("n", i, true), 3 * kMiB, kClassBinary, 0, seeds[i]);
  }
}

// The names of `order` (positions of a seeded list).
std::string Names(const std::vector<int>& order) {
  std::string text;
  for (int i : order) {
    text += ' ';
    text += Name("n", i, true);
  }
  return text;
}

// Moves the files of a list into the order given by their positions.
std::function<void(std::vector<u32>*)> Permute(std::vector<int> order) {
  return [order](std::vector<u32>* list) {
    std::vector<u32> moved;
    for (int i : order) moved.push_back((*list)[i]);
    *list = moved;
  };
}

TEST(StreamForming, ReuseProfileChoosesBetweenTheCaps) {
  // Pieces of 32 MiB hold ten 3 MiB files. A seed repeated beyond the first
  // piece is a repeat lost to the cut.
  const std::vector<int> identity = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // File 2, the twin of file 1 in band, moves to the very end. The first ten files are then 0, 1,
  // 3 to 9 and 11, so both file 10 (twin of file 0) and file 2 lose their repeat to the cut: 2 of
  // 12, about 17 %, instead of 1 of 12, about 8 %.
  const std::vector<int> two_across = {0, 1, 3, 4, 5, 6, 7, 8, 9, 11, 10, 2};
  const std::vector<u64> band = {1, 2, 2, 3, 4, 5, 6, 7, 8, 9, 1, 10};  // 1 of 12 lost
  struct Case {
    const char* what;
    std::vector<u64> seeds;
    std::vector<int> reorder;  // empty: the ordering step must not run
    Shapes shapes;
  };
  const std::vector<Case> cases = {
      {"nothing repeats",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {},
       {"4 0 0 0 0:" + Names({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), "4 0 0 0 0:" + Names({10, 11})}},
      {"two of twelve files repeat across the cut, 30 MiB back",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 2},
       {},
       {"4 0 0 1 7:" + Names(identity)}},
      {"repeats 36 MiB back want level 8",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1, 2},
       {},
       {"4 0 0 1 8:" + Names({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13})}},
      {"between 6 and 12 % lost, an order that loses more is taken",
       band,
       two_across,
       {"4 0 0 1 7:" + Names(two_across)}},
      {"between 6 and 12 % lost, an order that does not is dropped",
       band,
       identity,
       {"4 0 0 0 0:" + Names({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), "4 0 0 0 0:" + Names({10, 11})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plan p;
    p.settings.memory = 64 * kMiB;
    AddSeeded(p, c.seeds);
    if (!c.reorder.empty()) p.reorder = Permute(c.reorder);
    ASSERT_TRUE(p.Form());
    EXPECT_EQ(p.Shapes(), c.shapes);
    // order_wanted is off here, so a recorded call can only come from the choice between the caps.
    // It must not ask the step to keep the bytes.
    EXPECT_EQ(p.order_calls.size(), c.reorder.empty() ? 0u : 1u);
    if (!c.reorder.empty()) {
      EXPECT_FALSE(p.order_calls[0].second);
    }
    EXPECT_GT(p.out.reuse_seconds, 0);
  }
}

TEST(StreamForming, ReuseProfileRunsOnlyWhereALongerWindowCanHelp) {
  struct Case {
    const char* what;
    const char* tier;
    std::string codec;
    u64 block_size;
    u8 file_class;
    u64 extra;  // bytes of a last file after eleven of 3 MiB (33 MiB)
    bool profiled;
  };
  const std::vector<Case> cases = {
      {"a long-range class over 32 MiB", "fast", "", 0, kClassBinary, 1, true},
      {"exactly 32 MiB", "fast", "", 0, kClassBinary, 0, false},
      {"an explicit codec", "fast", "zstd-9", 0, kClassBinary, 1, false},
      {"an explicit block size", "fast", "", kMiB, kClassBinary, 1, false},
      {"text without a kavcm codec", "fast", "", 0, kClassText, 1, false},
      {"text with a kavcm codec", "supermax", "", 0, kClassText, 1, true},
      {"compressed files in a tier without kavcm", "fast", "", 0, kClassCompressed, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plan p;
    p.settings.tier = FindTier(c.tier);
    p.settings.codec = c.codec;
    p.settings.block_size = c.block_size;
    p.settings.memory = 64 * kMiB;
    // Ten files of 3 MiB and 2 MiB of this last one make exactly 32 MiB, and an extra of 1 goes
    // one byte over the cap.
    const u64 last = c.extra == 0 ? 2 * kMiB : 2 * kMiB + c.extra;
    for (int i = 0; i < 10; ++i) p.Add(Name("f", i), 3 * kMiB, c.file_class);
    p.Add("f10", last, c.file_class);
    ASSERT_TRUE(p.Form());
    // Any read at all shows that the profile ran, since the fake ordering step reads nothing.
    EXPECT_EQ(p.files.reads > 0, c.profiled);
  }
}

TEST(StreamForming, ProfileKeepsFilesUnlessTheOrderAlreadyDid) {
  // A tier whose binary coder is kavcm: with the similarity order on, the
  // ordering step keeps the bytes, so the profile does not offer them again.
  Tier tier = *FindTier("fast");
  tier.codecs[kClassBinary] = {"kavcm-bal"};
  for (bool order_wanted : {false, true}) {
    SCOPED_TRACE(order_wanted);
    Plan p;
    p.settings.tier = &tier;
    p.settings.memory = 1024 * kMiB;
    p.order_wanted = order_wanted;
    p.reorder = nullptr;
    AddSeeded(p, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    p.entry_count = p.entries.size();
    ASSERT_TRUE(p.Form());
    EXPECT_GT(p.files.reads, 0u);
    // The fake step records the request to keep bytes but keeps none. Anything in the cache
    // therefore came from the profile, and with the similarity order on it must stay empty.
    EXPECT_EQ(p.reader.cache_total.load() > 0, !order_wanted);
  }
}

TEST(StreamForming, ProfileFailuresStopWithTheirMessage) {
  // Already set before Form starts. File 4 is unreadable in both rounds, so the second one shows
  // that cancelling takes precedence over the read error in the message.
  std::atomic<bool> cancel{true};
  for (bool cancelled : {false, true}) {
    Plan p;
    AddSeeded(p, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    if (cancelled) p.settings.cancel = &cancel;
    p.files.fail = 4;
    std::string error;
    EXPECT_FALSE(p.Form(&error));
    EXPECT_EQ(error, cancelled ? "cancelled" : "cannot read a file to compress");
  }
}

TEST(StreamForming, ContentCacheTakesAQuarterOfTheBudget) {
  const u64 gib = 1024 * kMiB;
  EXPECT_EQ(ContentCacheLimit(gib), gib / 4);
  // Whole-number division: 2147483647 / 4 is 536870911. One byte more gives 536870912, or 512 MiB,
  // where the limit stops growing, so 64 GiB gets no more than that.
  EXPECT_EQ(ContentCacheLimit(2147483647), 536870911u);  // the largest taken by quarter
  EXPECT_EQ(ContentCacheLimit(2147483648), 536870912u);
  EXPECT_EQ(ContentCacheLimit(u64{64} << 30), 536870912u);
}

TEST(StreamForming, SetsUpTheContentCache) {
  struct Case {
    const char* what;
    const char* tier;
    std::string codec;
    u64 block_size;
    bool order_wanted;
    u64 memory;  // -M; 0: none
    bool on;
  };
  const u64 gib = 1024 * kMiB;
  const std::vector<Case> cases = {
      {"a quarter of the budget", "fast", "", 0, false, 0, true},
      {"an explicit block size", "fast", "", kMiB, false, 0, false},
      {"an explicit codec", "fast", "lzma-6", 0, false, 0, false},
      {"no long-range codec", "supermax", "", 0, false, 0, false},
      {"no long-range codec, similarity order", "supermax", "", 0, true, 0, true},
      // Kept files would take room from the blocks.
      {"a limit the user gave", "fast", "", 0, false, gib, false},
      {"a limit the user gave, similarity order", "supermax", "", 0, true, gib, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plan p;
    p.settings.tier = FindTier(c.tier);
    p.settings.codec = c.codec;
    p.settings.block_size = c.block_size;
    p.settings.memory = c.memory;
    p.order_wanted = c.order_wanted;
    p.Add("a", 10, kClassText);
    p.Add("b", 10, kClassText);
    p.Add("part", 10, kClassText);
    // Set below the three files added, so the expected cache_entries of 2 shows that the cache
    // covers the entries counted here and not the whole list.
    p.entry_count = 2;
    ASSERT_TRUE(p.Form());
    EXPECT_EQ(p.reader.cache_limit, c.on ? ContentCacheLimit(MemoryBudget(0)) : 0);
    EXPECT_EQ(p.reader.cache_entries, c.on ? 2u : 0u);
  }
}

TEST(StreamForming, SameStreamsOnOneAndEightThreads) {
  std::vector<Shapes> results;
  for (int threads : {1, 8}) {
    Plan p;
    p.settings.threads = threads;
    p.settings.memory = 64 * kMiB;
    AddSeeded(p, {1, 2, 2, 3, 4, 5, 6, 7, 8, 9, 1, 10});
    p.reorder = Permute({0, 1, 3, 4, 5, 6, 7, 8, 9, 11, 10, 2});
    for (int i = 0; i < 3; ++i) p.Add(Name("big", i), 5 * kMiB, kClassBinary, 0, 50);
    // Links big1 (entry 13) to big0 (entry 12). big2 has the same content but no root, so it must
    // stay in a stream of its own.
    p.roots[p.entries.size() - 2] = static_cast<u32>(p.entries.size() - 3);
    ASSERT_TRUE(p.Form());
    results.push_back(p.Shapes());
  }
  EXPECT_EQ(results[0], results[1]);
  // One stream for the twelve small files, grouped as in the band case above, one for big0 with
  // big1 and one for big2.
  EXPECT_EQ(results[0].size(), 3u);
}

TEST(StreamForming, GroupedLevelFollowsTheReach) {
  struct Case {
    u64 hashes, beyond32, beyond64;
    // The lowest level the codec may use, with -1 for no such limit. A base of 6 still gives 7,
    // because grouped streams start there.
    int base;
    u8 level;
  };
  const std::vector<Case> cases = {
      {1000, 10, 0, -1, 7},   // 1 % beyond 32 MiB: level 7 reaches far enough
      {1000, 11, 10, -1, 8},  // beyond 32 MiB too many, beyond 64 MiB not
      {1000, 11, 11, -1, 9},
      {1000, 10, 0, 6, 7},
      {1000, 11, 11, 6, 9},
      {1000, 999, 10, 8, 8},  // kavcm-super starts at 8
      {1000, 0, 11, 8, 9},
      {1000, 999, 999, 9, 9},
      {0, 0, 0, -1, 7},
  };
  for (const Case& c : cases) {
    ReuseProfile p;
    p.hashes = c.hashes;
    p.beyond[7] = c.beyond32;
    p.beyond[8] = c.beyond64;
    EXPECT_EQ(GroupedLevel(p, c.base), c.level)
        << c.hashes << " " << c.beyond32 << " " << c.beyond64 << " base " << c.base;
  }
}

TEST(StreamForming, RefusesAFileWhoseKindHasNoStream) {
  Plan p;
  p.Add("ok", 10, kClassBinary);
  // Kind 1 is valid for text but has no stream among binary files. The message has to name this
  // file, not the acceptable one before it.
  p.Add("odd", 10, kClassBinary, 1);
  std::string error;
  EXPECT_FALSE(p.Form(&error));
  EXPECT_EQ(error, "cannot form streams for odd");

  Plan short_kinds;
  short_kinds.Add("a", 10, kClassText);
  // Leaves an entry without a kind. Forming must refuse it by name instead of reading past the end
  // of the shorter list.
  short_kinds.kinds.clear();
  EXPECT_FALSE(short_kinds.Form(&error));
  EXPECT_EQ(error, "cannot form streams for a");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
