#include "core/compress/file_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files_reader.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::vector<u32> Identity(u32 n) {
  std::vector<u32> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

bool IsPermutation(std::vector<u32> order, u32 n) {
  std::sort(order.begin(), order.end());
  return order == Identity(n);
}

// Files in memory, read through the order's callback, which counts its calls.
struct Corpus {
  std::vector<Bytes> files;
  std::atomic<int> reads{0};
  std::atomic<bool>* cancel_on_read = nullptr;  // set on the first read when not null

  std::vector<u64> Sizes() const {
    std::vector<u64> sizes;
    for (const Bytes& f : files) sizes.push_back(f.size());
    return sizes;
  }
  ReadForOrder Reader() {
    return [this](u32 i, std::vector<u8>* buffer) {
      ++reads;
      if (cancel_on_read != nullptr) cancel_on_read->store(true);
      *buffer = files[i];
      return true;
    };
  }
  std::vector<u32> Order(int threads, const std::atomic<bool>* cancel = nullptr) {
    return OrderBySimilarity(Sizes(), threads, Reader(), nullptr, cancel);
  }
};

// A word of letters only that names the number n, unlike any other n's.
std::string Letters(u32 n) {
  std::string s;
  do {
    s += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n != 0);
  return s;
}

// A file holding the given words and a word of its own (in no other file).
Bytes FileWith(u32 own, const std::vector<std::string>& words) {
  std::string text = "uniquely" + Letters(own) + "zz";
  for (const std::string& w : words) text += " " + w;
  return ToBytes(text);
}

TEST(NameBefore, ComparesExtensionThenBaseNameThenWholeName) {
  struct Case {
    const char* a;
    const char* b;
    bool before;
  };
  const Case cases[] = {
      {"b.c", "a.h", true},         // extension first
      {"a.c", "b.c", true},         // then base name
      {"x/a.c", "y/a.c", true},     // then the whole name
      {"y/a.c", "x/a.c", false},
      {"z/a.c", "a/b.c", true},     // base name before folder
      {"a.C", "b.c", true},         // extensions compare lower-cased
      {"b.C", "b.c", true},         // ... then base names by byte ('C' < 'c')
      {"readme", "a.c", true},      // no extension: the empty one, first
      {"x.d/readme", "a.c", true},  // a dot before the last '/' is no extension
      {"x.d/b", "a", false},        // both without extension: base "b" after "a"
      {"ab.c", "abc.c", true},      // a prefix comes first
      {"z.c", "\xc3\xa9.c", true},  // bytes compare unsigned: 'z' < 0xC3
      {"a.c", "a.c", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NameBefore(c.a, c.b), c.before) << c.a << " vs " << c.b;
  }
  std::vector<std::string> names = {"b.c", "a.h", "a.c"};
  std::stable_sort(names.begin(), names.end(), NameBefore);
  EXPECT_EQ(names, (std::vector<std::string>{"a.c", "b.c", "a.h"}));
}

TEST(Log2Fixed, IsAFixedPointFloorOfTheBinaryLogarithm) {
  struct Case {
    u64 x;
    i64 expected;
  };
  const Case cases[] = {
      {0, 0},
      {1, 0},
      {2, 65536},
      {3, 103872},
      {4, 131072},
      {1000, 653117},
      {u64{1} << 20, 20 << 16},
      {u64{1} << 32, i64{32} << 16},
      {u64{1} << 63, i64{63} << 16},
  };
  for (const Case& c : cases) EXPECT_EQ(Log2Fixed(c.x), c.expected) << c.x;

  // Never above the true value and at most a few units below, for every
  // magnitude; non-decreasing.
  i64 previous = 0;
  for (u64 x = 1; x < 70000; ++x) {
    const i64 r = Log2Fixed(x);
    EXPECT_GE(r, previous) << x;
    previous = r;
  }
  std::mt19937_64 rng(7);
  for (int k = 0; k < 2000; ++k) {
    const u64 x = (rng() >> (rng() % 63)) | 1;
    const long double exact = std::log2(static_cast<long double>(x)) * 65536;
    const i64 r = Log2Fixed(x);
    EXPECT_LE(static_cast<long double>(r), exact + 1e-6L) << x;
    EXPECT_GT(static_cast<long double>(r), exact - 4) << x;
  }
  EXPECT_LT(Log2Fixed(~u64{0}), i64{64} << 16);
}

TEST(WordSet, KeepsRunsOfFourLettersOrMoreIgnoringCase) {
  const auto words = [](const std::string& s) {
    return WordSet(reinterpret_cast<const u8*>(s.data()), s.size());
  };
  // FNV-1a 64 of "word".
  EXPECT_EQ(words("word"), (std::vector<u64>{0x7058fcf636683f3dULL}));

  struct Case {
    const char* text;
    const char* same_as;  // the text with the same word set
    u64 count;
  };
  const Case cases[] = {
      {"Word WORD word wOrD", "word", 1},
      {"the and cat", "", 0},                  // three letters never count
      {"caf\xc3\xa9teria", "teria", 1},       // a non-ASCII letter splits the run
      {"\xc3\xa9tudes et caf\xc3\xa9s", "tudes", 1},
      {"abc1defg", "defg", 1},                 // digits end a run
      {"[word]@word`word{", "word", 1},        // bytes next to the letters are not letters
      {"zebra_quilt-zebra", "quilt zebra", 2},
      {"abcd", "ABCD", 1},                     // a run reaching the end counts
      {"", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(words(c.text), words(c.same_as)) << c.text;
    EXPECT_EQ(words(c.text).size(), c.count) << c.text;
  }
  const std::vector<u64> set = words("delta alpha charlie bravo alpha");
  EXPECT_TRUE(std::is_sorted(set.begin(), set.end()));
  EXPECT_EQ(set.size(), 4u);
}

TEST(OrderBySimilarity, ShortListsComeBackUnreadAndLongerOnesAreReadOnce) {
  for (u32 count : {0u, 1u, 8u, 9u, 30u}) {
    Corpus corpus;
    for (u32 i = 0; i < count; ++i) corpus.files.push_back(FileWith(i, {}));
    const std::vector<u32> order = corpus.Order(4);
    EXPECT_EQ(order, Identity(count)) << count;  // no shared words
    EXPECT_EQ(corpus.reads.load(), count <= 8 ? 0 : static_cast<int>(count)) << count;
  }
}

// The bisection's own worked example: 20 files of equal size forming 10
// pairs, each pair sharing a word no other file has, given as a1 … a10
// b1 … b10. Gains taken once per round swap every a with its own b, which
// only exchanges the halves and leaves every pair split (the given order).
// Judged move by move, the first round puts all ten pairs on one side each;
// each half of ten (five pairs) then splits into sets of five, where one of
// its five pairs must be cut.
TEST(OrderBySimilarity, BisectionBringsPairedFilesTogether) {
  Corpus corpus;
  for (int side = 0; side < 2; ++side) {
    for (u32 pair = 0; pair < 10; ++pair) {
      corpus.files.push_back(FileWith(side * 10 + pair, {"pairword" + Letters(pair)}));
    }
  }
  const std::vector<u32> order = corpus.Order(1);
  const std::vector<u32> expected = {3, 7, 9, 13, 17, 1, 5, 11, 15, 19,
                                     2, 6, 8, 12, 16, 0, 4, 10, 14, 18};
  EXPECT_EQ(order, expected);

  // Both files of every pair lie in the same half of ten, and eight of the
  // ten pairs in the same run of five.
  std::vector<u32> place(20);
  for (u32 k = 0; k < 20; ++k) place[order[k]] = k;
  int same_run = 0;
  for (u32 pair = 0; pair < 10; ++pair) {
    EXPECT_EQ(place[pair] / 10, place[pair + 10] / 10) << pair;
    same_run += place[pair] / 5 == place[pair + 10] / 5;
  }
  EXPECT_EQ(same_run, 8);
  EXPECT_EQ(corpus.Order(8), expected);
}

// A word is kept when 2 <= d and 20 × d <= max(count, 40), d being the number
// of files that hold it. A kept word pulls its files together, which changes
// the order; without a kept word the files keep their given order.
TEST(OrderBySimilarity, KeepsWordsSharedBySomeButNotManyFiles) {
  struct Case {
    u32 count;
    u32 sharing;
    bool reordered;
  };
  const Case cases[] = {
      {100, 2, true}, {100, 5, true}, {100, 6, false},
      {30, 2, true},  {30, 3, false}, {9, 2, true},
  };
  for (const Case& c : cases) {
    Corpus corpus;
    for (u32 i = 0; i < c.count; ++i) {
      // The sharing files are spread over both halves.
      const bool shares = i % (c.count / c.sharing) == 0 && i / (c.count / c.sharing) < c.sharing;
      corpus.files.push_back(FileWith(i, shares ? std::vector<std::string>{"sharedword"}
                                                : std::vector<std::string>{}));
    }
    const std::vector<u32> order = corpus.Order(2);
    EXPECT_TRUE(IsPermutation(order, c.count));
    EXPECT_EQ(order != Identity(c.count), c.reordered) << c.count << " " << c.sharing;
  }
}

TEST(OrderBySimilarity, FilesWithoutSharedWordsKeepTheirOrder) {
  Corpus corpus;
  for (u32 i = 0; i < 40; ++i) {
    if (i % 5 == 0) {
      corpus.files.push_back({});  // empty
    } else if (i % 5 == 1) {
      corpus.files.push_back(ToBytes("the and for 1234 !!! \xc3\xa9\xc3\xa9"));  // no words
    } else {
      corpus.files.push_back(FileWith(i, {"lonely" + Letters(i) + "word"}));
    }
  }
  EXPECT_EQ(corpus.Order(3), Identity(40));

  // Files that cannot be read contribute no words.
  Corpus failing;
  for (u32 i = 0; i < 12; ++i) failing.files.push_back(FileWith(i, {"commonword"}));
  const std::vector<u64> sizes = failing.Sizes();
  const auto unreadable = [](u32, std::vector<u8>*) { return false; };
  EXPECT_EQ(OrderBySimilarity(sizes, 2, unreadable, nullptr, nullptr), Identity(12));
}

// Files of 40 topics, each file holding words of its topic and words of its
// own, given with the topics interleaved: the order gathers each topic's
// files, the same way for every thread count. 2400 files also exercise the
// halves that split on other threads.
TEST(OrderBySimilarity, GathersFilesOfOneTopicTheSameForAnyThreadCount) {
  constexpr u32 kTopics = 40;
  constexpr u32 kFiles = 2400;
  std::mt19937_64 rng(11);
  const auto word = [&](u32 length) {
    std::string w;
    for (u32 k = 0; k < length; ++k) w += static_cast<char>('a' + rng() % 26);
    return w;
  };
  std::vector<std::vector<std::string>> topics(kTopics);
  for (auto& topic : topics) {
    for (int k = 0; k < 30; ++k) topic.push_back(word(8));
  }
  Corpus corpus;
  for (u32 i = 0; i < kFiles; ++i) {
    std::vector<std::string> words;
    for (int k = 0; k < 10; ++k) words.push_back(topics[i % kTopics][rng() % 30]);
    for (int k = 0; k < 5; ++k) words.push_back(word(9));
    std::string filler(rng() % 200, ' ');
    Bytes file = FileWith(i, words);
    file.insert(file.end(), filler.begin(), filler.end());
    corpus.files.push_back(std::move(file));
  }
  const std::vector<u32> order = corpus.Order(1);
  ASSERT_TRUE(IsPermutation(order, kFiles));
  u32 neighbours = 0;
  for (u32 k = 0; k + 1 < kFiles; ++k) {
    neighbours += order[k] % kTopics == order[k + 1] % kTopics;
  }
  EXPECT_GT(neighbours, kFiles * 9 / 10);
  EXPECT_EQ(corpus.Order(2), order);
  EXPECT_EQ(corpus.Order(8), order);
}

TEST(OrderBySimilarity, RealFilesOrderTheSameForAnyThreadCount) {
  Corpus corpus;
  const Bytes& text = kavtest::SampleText();
  const Bytes& source = kavtest::SampleSource();
  std::mt19937_64 rng(3);
  for (const Bytes* sample : {&text, &source}) {
    u64 at = 0;
    for (int k = 0; k < 150 && at < sample->size(); ++k) {
      const u64 n = std::min<u64>(sample->size() - at, 500 + rng() % 6000);
      corpus.files.emplace_back(sample->begin() + at, sample->begin() + at + n);
      at += n;
    }
  }
  const u32 count = static_cast<u32>(corpus.files.size());
  const std::vector<u32> order = corpus.Order(1);
  EXPECT_TRUE(IsPermutation(order, count));
  EXPECT_NE(order, Identity(count));
  EXPECT_EQ(corpus.Order(8), order);
}

TEST(OrderBySimilarity, CancellationGivesTheIdentity) {
  Corpus corpus;
  for (u32 i = 0; i < 200; ++i) {
    corpus.files.push_back(FileWith(i, {"topic" + Letters(i % 40) + "word"}));
  }
  ASSERT_NE(corpus.Order(1), Identity(200));

  std::atomic<bool> cancel{true};
  corpus.reads = 0;
  EXPECT_EQ(corpus.Order(4, &cancel), Identity(200));
  EXPECT_EQ(corpus.reads.load(), 0);  // no worker takes an index once cancelled

  for (int threads : {1, 4}) {
    std::atomic<bool> during{false};
    corpus.cancel_on_read = &during;
    EXPECT_EQ(corpus.Order(threads, &during), Identity(200)) << threads;
    corpus.cancel_on_read = nullptr;
  }
}

// The ordering step over a parts reader: 10 files of the caller's reader and
// 2 part entries.
class OrderEntriesTest : public ::testing::Test {
 protected:
  OrderEntriesTest() : files(CallerFiles()), reader(&files) {
    entries = files.Entries();
    reader.entry_count = entries.size();
    for (u32 k = 0; k < 2; ++k) {
      reader.parts.push_back(FileWith(100 + k, {"partword"}));
      Entry part;
      part.name = "part" + std::to_string(k);
      part.size = reader.parts.back().size();
      part.part = true;
      entries.push_back(part);
    }
    reader.cache_entries = entries.size();
    list = Identity(static_cast<u32>(entries.size()));
  }

  static std::vector<Bytes> CallerFiles() {
    std::vector<Bytes> f;
    for (u32 i = 0; i < 10; ++i) f.push_back(FileWith(i, {"topic" + Letters(i % 5) + "word"}));
    return f;
  }

  u64 CallerBytes() const {
    u64 total = 0;
    for (u32 i = 0; i < 10; ++i) total += entries[i].size;
    return total;
  }

  kavtest::FilesReader files;
  PartsReader reader;
  std::vector<Entry> entries;
  std::vector<u32> list;
  double seconds = 0;
};

TEST_F(OrderEntriesTest, KeepsTheCallersFilesInTheCache) {
  reader.cache_limit = u64{1} << 30;
  ASSERT_TRUE(OrderEntries(&list, true, entries, reader, 4, nullptr, &seconds));
  EXPECT_TRUE(IsPermutation(list, 12));
  EXPECT_NE(list, Identity(12));
  EXPECT_GT(seconds, 0);
  EXPECT_EQ(files.read_ats.load(), 10u);
  const std::vector<Bytes> expected = CallerFiles();
  for (u32 i = 0; i < 12; ++i) {
    EXPECT_EQ(reader.Kept(i), i < 10) << i;  // part entries are never kept
    if (i < 10) EXPECT_EQ(reader.cache.at(i), expected[i]) << i;
  }
  EXPECT_EQ(reader.cache_total.load(), CallerBytes());

  // A second ordering reads the kept copies, not the caller's reader, and
  // comes to the same order.
  const std::vector<u32> first = list;
  list = Identity(12);
  ASSERT_TRUE(OrderEntries(&list, true, entries, reader, 1, nullptr, &seconds));
  EXPECT_EQ(files.read_ats.load(), 10u);
  EXPECT_EQ(list, first);
}

TEST_F(OrderEntriesTest, KeepsNothingWithoutTheFlag) {
  reader.cache_limit = u64{1} << 30;
  ASSERT_TRUE(OrderEntries(&list, false, entries, reader, 4, nullptr, &seconds));
  EXPECT_EQ(reader.cache_total.load(), 0u);
  EXPECT_FALSE(reader.cache_in_use.load());
}

TEST_F(OrderEntriesTest, KeepsOnlyWhatTheLimitAdmits) {
  // Room for two files; every offer raises the total all the same.
  reader.cache_limit = entries[0].size + entries[1].size + 1;
  ASSERT_TRUE(OrderEntries(&list, true, entries, reader, 1, nullptr, &seconds));
  EXPECT_EQ(reader.cache_total.load(), CallerBytes());
  for (u32 i = 0; i < 12; ++i) EXPECT_EQ(reader.Kept(i), i < 2) << i;
}

TEST_F(OrderEntriesTest, CancellationLeavesTheListUnchanged) {
  std::atomic<bool> cancel{true};
  ASSERT_FALSE(OrderEntries(&list, true, entries, reader, 4, &cancel, &seconds));
  EXPECT_EQ(list, Identity(12));
  EXPECT_EQ(seconds, 0);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
