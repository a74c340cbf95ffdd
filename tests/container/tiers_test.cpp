#include <gtest/gtest.h>

#include "core/container/tiers.h"
#include "core/filters/deflate_stream.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

constexpr u64 MiB = 1048576;

using Names = std::vector<std::string>;

TEST(Tiers, TableIsPinned) {
  const auto& t = Tiers();
  ASSERT_EQ(t.size(), 4u);
  const char* names[] = {"fast", "balanced", "max", "supermax"};
  const u64 blocks[] = {67108864, kAllOnes, kAllOnes, kAllOnes};
  const u32 percents[] = {95, 98, 98, 98};
  const Names codecs[4][6] = {
      {{"bsc-e1"}, {"lzma-1"}, {"bsc-e1"}, {"bsc-e1"}, {"bsc-e1"}, {"bsc-e1"}},
      {{"bsc-e2"}, {"kavcm-bal"}, {"bsc-e2"}, {"bsc-e2"}, {"kavcm-bal"}, {"kavcm-bal"}},
      {{"kavcm-max"}, {"kavcm-max"}, {"kavcm-max"}, {"kavcm-bal"}, {"kavcm-max"}, {"kavcm-max"}},
      {{"kavcm-super"}, {"kavcm-super"}, {"kavcm-super"}, {"kavcm-bal"}, {"kavcm-super"},
       {"kavcm-super"}},
  };
  const u8 kavcm_split[] = {0, 1, 0, 0}, png[] = {0, 0, 1, 1}, split[] = {0, 1, 1, 0},
           order[] = {0, 1, 1, 1};
  const u64 media_limit[] = {0, 50331648, 0, 0};
  const char* long_range[] = {"zstd-9", "lzma-1", "lzma-6", ""};
  const char* second[] = {"zstd-9", "", "", ""};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(t[i].name, names[i]);
    EXPECT_EQ(t[i].block_size, blocks[i]);
    EXPECT_EQ(t[i].percent, percents[i]);
    for (int c = 0; c < 6; ++c) EXPECT_EQ(t[i].codecs[c], codecs[i][c]) << c;
    EXPECT_EQ(t[i].kavcm_split, kavcm_split[i]);
    EXPECT_EQ(t[i].png_deflate, png[i]);
    EXPECT_EQ(t[i].split, split[i]);
    EXPECT_EQ(t[i].order, order[i]);
    EXPECT_EQ(t[i].media_limit, media_limit[i]);
    EXPECT_EQ(t[i].long_range, long_range[i]);
    EXPECT_EQ(t[i].second_codec, second[i]);
    EXPECT_EQ(t[i].math, 1);
    const Names media = i == 1 ? Names{"kavcm-bal", "bsc-e2"} : Names{};
    EXPECT_EQ(t[i].media_codecs[0], media);
    EXPECT_EQ(t[i].media_codecs[1], media);
    EXPECT_TRUE(t[i].media_codecs[2].empty());
  }
  EXPECT_EQ(&Tiers(), &t) << "built once";
}

TEST(Tiers, FindByExactName) {
  EXPECT_EQ(FindTier("balanced"), &Tiers()[1]);
  EXPECT_EQ(FindTier("supermax"), &Tiers()[3]);
  EXPECT_EQ(FindTier("Balanced"), nullptr);
  EXPECT_EQ(FindTier("balanced "), nullptr);
  EXPECT_EQ(FindTier(""), nullptr);
}

TEST(MemoryBudget, FromAvailableMemory) {
  EXPECT_EQ(BudgetFromAvailable(1024 * MiB), 768 * MiB);
  EXPECT_EQ(BudgetFromAvailable(100 * MiB), 256 * MiB);
  EXPECT_EQ(BudgetFromAvailable(357913944), 256 * MiB + 2) << "just above the floor";
  EXPECT_EQ(BudgetFromAvailable(0), 2048 * MiB);
  EXPECT_EQ(MemoryBudget(5), 5u);
  EXPECT_GE(MemoryBudget(0), 256 * MiB);
}

TEST(OutOfMemory, Wording) {
  EXPECT_EQ(OutOfMemory(false, 1073741823),
            "not enough memory to compress: a block needs about 1024 MiB (close other programs, "
            "or use a lower level)");
  EXPECT_EQ(OutOfMemory(true, 1610612736),
            "not enough memory to extract: a block needs about 1.5 GiB (close other programs, or "
            "extract on a computer with more memory)");
  EXPECT_NE(OutOfMemory(true, 524287).find("about 0 MiB (close"), std::string::npos);
  EXPECT_NE(OutOfMemory(true, ~u64{0}).find("17179869184.0 GiB"), std::string::npos);
}

// Under a limit the user gave, the need is rounded up to the -M that holds
// it, in MiB however large, so it is never quoted at or below the limit.
TEST(OutOfMemory, UnderAGivenLimitNamesTheLimitThatHoldsTheBlock) {
  const struct {
    u64 bytes;
    u64 limit;
    const char* message;
  } cases[] = {
      {996 * MiB, 100 * MiB,
       "not enough memory to extract under -M100: a block needs about 996 MiB; give -M996 or more"},
      {24 * MiB + 1, 24 * MiB,
       "not enough memory to extract under -M24: a block needs about 25 MiB; give -M25 or more"},
      {1610612736, 1024 * MiB,
       "not enough memory to extract under -M1024: a block needs about 1536 MiB; give -M1536 or "
       "more"},
  };
  for (const auto& c : cases) EXPECT_EQ(OutOfMemory(true, c.bytes, c.limit), c.message);
  EXPECT_EQ(OutOfMemory(true, 1610612736, 0), OutOfMemory(true, 1610612736)) << "no limit given";
}

// What the files of an archive hold beside its blocks: kFileHeld for each
// entry, and its name and link twice; folders, links and parts alike; and
// kFolderHeld for each folder their names go through.
TEST(FilesHeld, EachEntryAndTwiceItsNameAndLink) {
  std::vector<Entry> entries;
  EXPECT_EQ(FilesHeld(entries), 0u);
  entries.resize(3);
  entries[0].name = "photos";
  entries[0].is_dir = true;
  entries[1].name = "photos/a.jpg";
  entries[1].size = 1 << 20;  // a file's size is its blocks', not its own
  entries[2].name = "photos/link";
  entries[2].link = "a.jpg";
  EXPECT_EQ(FilesHeld(entries), 3 * kFileHeld + 2 * (6 + 12 + 11 + 5) + kFolderHeld);
  entries[1].part = true;
  EXPECT_EQ(FilesHeld(entries), 3 * kFileHeld + 2 * (6 + 12 + 11 + 5) + kFolderHeld);
}

// A folder counts where a name first goes through it, whether an entry
// names it or not: a file under 100,000 folders that no entry names holds
// as much bookkeeping as it would beside them.
TEST(FilesHeld, EachFolderTheNamesGoThroughOnce) {
  const auto held = [](std::vector<std::pair<std::string, bool>> names) {
    std::vector<Entry> entries;
    for (auto& [name, is_dir] : names) {
      entries.emplace_back();
      entries.back().name = name;
      entries.back().is_dir = is_dir;
    }
    const u64 h = FilesHeld(entries);
    u64 own = 0;
    for (const Entry& e : entries) own += kFileHeld + 2 * e.name.size();
    return (h - own) / kFolderHeld;
  };
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "a/";
  const struct {
    const char* shape;
    std::vector<std::pair<std::string, bool>> names;
    u64 folders;
  } cases[] = {
      {"files at the top", {{"a", false}, {"b", false}}, 0},
      {"a tree", {{"p", true}, {"p/a", true}, {"p/a/x", false}, {"p/b", true}, {"p/b/y", false}},
       3},
      {"folders no entry names", {{"p/a/x", false}, {"p/a/y", false}, {"p/b/z", false}}, 3},
      {"a folder's name begins another's", {{"ab/x", false}, {"abc/y", false}}, 2},
      {"a file under 100,000 folders", {{deep + "f.txt", false}}, 100000},
  };
  for (const auto& c : cases) EXPECT_EQ(held(c.names), c.folders) << c.shape;
}

// The files' need is named as the -M that holds it, rounded up, both ways.
TEST(FilesOutOfMemory, NamesTheFilesAndTheLimitThatHoldsThem) {
  EXPECT_EQ(FilesOutOfMemory(true, 200201, 85 * MiB - 5, 64 * MiB),
            "not enough memory to extract under -M64: its 200201 files and a block need about 85 "
            "MiB; give -M85 or more");
  EXPECT_EQ(FilesOutOfMemory(false, 1, 20 * MiB + 1, 16 * MiB),
            "not enough memory to compress under -M16: its 1 file and a block need about 21 MiB; "
            "give -M21 or more");
  EXPECT_EQ(WholeMiB(0), 0u);
  EXPECT_EQ(WholeMiB(MiB), 1u);
  EXPECT_EQ(WholeMiB(MiB + 1), 2u);
}

StreamReport WholeFormStream(u8 filter, std::vector<u32> members, std::vector<u64> stored) {
  StreamReport s;
  s.filter = filter;
  s.members = std::move(members);
  s.filtered_sizes = std::move(stored);
  return s;
}

// What the restores hold beside the blocks: the PNG image data up to a
// quarter of the limit and every part together up to half of it, and a
// quarter when a whole-file form is to be restored; forms stored as their
// files are not.
TEST(RestoresHeld, PartsAndFormsToRestore) {
  std::vector<Entry> entries(5);
  entries[0].size = 1000;  // a JPEG or worksheet member
  entries[1].size = 3 * MiB;
  entries[1].part = true;
  entries[2].size = 2 * MiB;
  entries[2].part = true;
  entries[3].size = 500;
  entries[4].size = 6 * MiB;
  entries[4].part = true;
  entries[4].name = kPngDataName;
  const StreamReport plain;
  const StreamReport kept = WholeFormStream(13, {0}, {1001});
  const StreamReport filtered = WholeFormStream(13, {0}, {700});
  const StreamReport unknown_filter = WholeFormStream(7, {0}, {700});
  const struct {
    std::vector<StreamReport> streams;
    u64 limit;
    u64 held;
  } cases[] = {
      {{plain}, 64 * MiB, 11 * MiB},
      {{plain}, 16 * MiB, 8 * MiB},  // each counts up to a quarter
      {{plain, kept}, 64 * MiB, 11 * MiB},
      {{plain, unknown_filter}, 64 * MiB, 11 * MiB},
      {{kept, filtered}, 64 * MiB, 27 * MiB},
      {{filtered}, 16 * MiB, 12 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.streams.size() << " streams within " << c.limit);
    EXPECT_EQ(RestoresHeld(c.limit, entries, c.streams), c.held);
  }
  std::vector<Entry> none(1, entries[0]);
  EXPECT_EQ(RestoresHeld(64 * MiB, none, {plain}), 0u);
  // Without images the other parts have both quarters, as compression lets
  // them: extraction holds them all until their files are rebuilt.
  std::vector<Entry> parts(entries.begin(), entries.begin() + 4);
  parts[1].size = 10 * MiB;
  EXPECT_EQ(RestoresHeld(16 * MiB, parts, {plain}), 8 * MiB);
  EXPECT_EQ(RestoresHeld(64 * MiB, parts, {plain}), 12 * MiB);
}

// A codec with chosen thread demand and memory figure.
class FakeCodec : public Codec {
 public:
  FakeCodec(int threads, u64 per_byte) : threads_(threads), per_byte_(per_byte) {}
  u8 Id() const override { return 0; }
  const std::string& Name() const override { return name_; }
  bool Encode(const u8*, u64, const BlockHint&, std::vector<u8>&) const override { return false; }
  bool Decode(const u8*, u64, u8*, u64, Progress*) const override { return false; }
  u64 EncodeMemory(u64 size) const override { return per_byte_ * size; }
  int ThreadsFor(u64) const override { return threads_; }

 private:
  std::string name_ = "fake";
  int threads_;
  u64 per_byte_;
};

TEST(BlockForCores, SplitsWithinMemory) {
  const FakeCodec codec(1, 5);
  const u64 size = 100 * MiB;
  // chunk = max(12.5 MiB, 32 MiB) = 32 MiB, n = min(8, 3) = 3.
  EXPECT_EQ(BlockForCores(codec, size, size, 8, 64ull << 30, 32 * MiB), (size + 2) / 3);
  EXPECT_EQ(BlockForCores(codec, size, size, 1, 64ull << 30, 32 * MiB), kAllOnes);
  // Three blocks of ~33.3 MiB need ~233 MiB each: 700 MiB fails n = 3 on
  // memory >= 3 x need, and memory / 4 fails n = 2 too.
  EXPECT_EQ(BlockForCores(codec, size, size, 8, 700 * MiB, 32 * MiB), kAllOnes);
  // A codec that keeps 4 threads busy leaves 2 workers of 8.
  const FakeCodec wide(4, 5);
  EXPECT_EQ(BlockForCores(wide, size, size, 8, 64ull << 30, 1 * MiB), 50 * MiB);
  EXPECT_EQ(BlockForCores(codec, 0, 0, 8, 64ull << 30, 0), kAllOnes) << "nothing to split";
}

TEST(KavcmBaseMemory, ExactNamesOnly) {
  EXPECT_EQ(KavcmBaseMemory("kavcm-bal"), 6);
  EXPECT_EQ(KavcmBaseMemory("kavcm-max"), 6);
  EXPECT_EQ(KavcmBaseMemory("kavcm-super"), 8);
  EXPECT_EQ(KavcmBaseMemory("kavcm-max9"), -1);
  EXPECT_EQ(KavcmBaseMemory("zstd-9"), -1);
}

TEST(UnknownCodec, NamesTheFirstMissingCodec) {
  Settings s;
  s.codec = "zstd-20";
  EXPECT_EQ(UnknownCodec(s), "zstd-20");
  s.codec = "zstd-19";
  EXPECT_EQ(UnknownCodec(s), "");
  s.codec.clear();
  EXPECT_EQ(UnknownCodec(s), "") << "neither a codec nor a tier";
  s.tier = FindTier("fast");
  EXPECT_EQ(UnknownCodec(s), "");
  s.tier = FindTier("balanced");
  EXPECT_EQ(UnknownCodec(s), "");
  s.tier = FindTier("supermax");
  EXPECT_EQ(UnknownCodec(s), "");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
