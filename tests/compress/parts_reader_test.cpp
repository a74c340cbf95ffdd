/*
 * Lays a PartsReader over an in-memory FilesReader and uses the inner reader's counters and
 * recorded plans to tell where bytes came from, since their values alone would not show it. An
 * index below `entry_count` is served from a kept copy or passed on to the inner reader, and later
 * indices select from `parts`. The cache is sized before a copy is offered with Keep. A sequential
 * Read that reaches the end of the copy releases it, while ReadAt and opened handles leave it in
 * place. The last test runs such a release against reads on other threads.
 */
#include "core/compress/parts_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/files_reader.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;
using kavtest::FilesReader;

// The range must lie within `b`: the iterators are not checked, so a larger `offset + n` is
// undefined behaviour.
Bytes Slice(const Bytes& b, u64 offset, u64 n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(offset),
               b.begin() + static_cast<std::ptrdiff_t>(offset + n));
}

// A reader over `inner` with a cache sized for its entries and room for
// `limit` bytes.
void PrepareCache(PartsReader& reader, u64 entries, u64 limit) {
  // Both are set before the first Keep. With 3 entries, index 3 is refused.
  reader.cache_entries = entries;
  reader.cache_limit = limit;
}

TEST(PartsReader, WithoutPartsOrCacheEverythingGoesToTheCallersReader) {
  FilesReader inner({{'a', 'b', 'c'}, {'d', 'e'}});
  PartsReader reader(&inner);
  u8 b[3] = {};
  ASSERT_TRUE(reader.Read(0, 1, b, 2));
  EXPECT_EQ(Bytes(b, b + 2), (Bytes{'b', 'c'}));
  ASSERT_TRUE(reader.ReadAt(1, 0, b, 2));
  EXPECT_EQ(Bytes(b, b + 2), (Bytes{'d', 'e'}));
  // One byte past the end: offset 1 plus 2 bytes is 3 in a file of 2. The failing call still
  // reaches the inner reader, so it counts as the second of the two reads below.
  EXPECT_FALSE(reader.Read(1, 1, b, 2));
  EXPECT_EQ(inner.reads.load(), 2u);
  EXPECT_EQ(inner.read_ats.load(), 1u);

  // Reads through a handle arrive as ReadAt calls, taking that counter from 1 to 2.
  auto handle = reader.OpenFile(0);
  ASSERT_TRUE(handle->ReadAt(0, b, 3));
  EXPECT_EQ(inner.read_ats.load(), 2u);

  // The plan is deliberately not in index order, to show that it is passed on unsorted.
  reader.ReadAhead({{1, 2}, {0, 3}});
  ASSERT_EQ(inner.plans.size(), 1u);
  EXPECT_EQ(inner.plans[0], (std::vector<std::pair<u32, u64>>{{1, 2}, {0, 3}}));
}

TEST(PartsReader, PartEntriesAreServedWithinTheirContents) {
  FilesReader inner({{'x'}, {'y'}});
  PartsReader reader(&inner);
  // Two files come first, so index 2 is the first part and index 3 names none.
  reader.entry_count = 2;
  const Bytes part = kavtest::SampleRandom(100, 7);
  reader.parts.push_back(part);
  struct Case {
    u64 index, offset, n;
    bool ok;
  };
  // The part has 100 bytes: 90 + 10 ends exactly at its end and 90 + 11 passes it. An empty read
  // is allowed at 100 but not at 101. The largest offset plus 2 wraps round to 1, so a check on
  // the plain sum would accept it.
  const Case cases[] = {
      {2, 90, 10, true}, {2, 90, 11, false},     {2, 100, 0, true}, {2, 101, 0, false},
      {2, 0, 100, true}, {2, ~u64{0}, 2, false}, {3, 0, 1, false},  // no such part entry
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.index << " " << c.offset << " " << c.n);
    // The extra byte gives data() real storage for the empty reads too.
    Bytes got(c.n + 1);
    EXPECT_EQ(reader.Read(c.index, c.offset, got.data(), c.n), c.ok);
    EXPECT_EQ(reader.ReadAt(c.index, c.offset, got.data(), c.n), c.ok);
    // OpenFile returns a handle even for index 3, and the failure shows only when it is read.
    EXPECT_EQ(reader.OpenFile(c.index)->ReadAt(c.offset, got.data(), c.n), c.ok);
    if (c.ok) {
      EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(c.n)),
                Slice(part, c.offset, c.n));
    }
  }
  // Even the refused reads stay away from the inner reader.
  EXPECT_EQ(inner.reads.load() + inner.read_ats.load(), 0u);
}

TEST(PartsReader, KeptCopyServesSequentialReadsAndIsFreedAtItsEnd) {
  const Bytes file = kavtest::SampleRandom(1 << 20, 3);
  FilesReader inner({{'a'}, file});
  PartsReader reader(&inner);
  PrepareCache(reader, 2, 4 << 20);
  ASSERT_TRUE(reader.Keep(1, file));
  const u64 half = file.size() / 2;
  Bytes got(half);

  ASSERT_TRUE(reader.Read(1, 0, got.data(), half));
  EXPECT_EQ(got, Slice(file, 0, half));
  EXPECT_TRUE(reader.Kept(1));
  // This read ends at the copy's last byte, which is what frees it; the first half alone did not.
  ASSERT_TRUE(reader.Read(1, half, got.data(), half));
  EXPECT_EQ(got, Slice(file, half, half));
  EXPECT_FALSE(reader.Kept(1));
  EXPECT_EQ(inner.reads.load(), 0u);

  ASSERT_TRUE(reader.Read(1, 0, got.data(), half));
  EXPECT_EQ(got, Slice(file, 0, half));
  EXPECT_EQ(inner.reads.load(), 1u);
}

TEST(PartsReader, RandomAccessNeverFreesAKeptCopy) {
  const Bytes file = kavtest::SampleRandom(4096, 5);
  FilesReader inner({file});
  PartsReader reader(&inner);
  PrepareCache(reader, 1, 1 << 20);
  ASSERT_TRUE(reader.Keep(0, file));
  Bytes got(file.size());
  // Each ReadAt covers the whole file, so reaching the end is not enough to free the copy without
  // a sequential Read.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(reader.ReadAt(0, 0, got.data(), got.size()));
    EXPECT_EQ(got, file);
  }
  EXPECT_TRUE(reader.Kept(0));
  EXPECT_EQ(inner.read_ats.load(), 0u);
}

TEST(PartsReader, ARangeTheCopyDoesNotCoverGoesToTheCallersReader) {
  const Bytes file = kavtest::SampleRandom(100, 9);
  FilesReader inner({file});
  PartsReader reader(&inner);
  PrepareCache(reader, 1, 1 << 20);
  ASSERT_TRUE(reader.Keep(0, Slice(file, 0, 50)));  // a copy of the head only
  Bytes got(60);
  // Bytes 40 to 99 start inside the 50-byte copy but end beyond it. The whole range goes to the
  // inner reader in one call, and the copy stays although the file's end was reached.
  ASSERT_TRUE(reader.Read(0, 40, got.data(), 60));
  EXPECT_EQ(got, Slice(file, 40, 60));
  EXPECT_EQ(inner.reads.load(), 1u);
  EXPECT_TRUE(reader.Kept(0));
}

TEST(PartsReader, HeldHandleFallsBackOnceTheCopyIsReleased) {
  const Bytes file = kavtest::SampleRandom(1000, 11);
  FilesReader inner({file});
  PartsReader reader(&inner);
  PrepareCache(reader, 1, 1 << 20);
  ASSERT_TRUE(reader.Keep(0, file));
  auto handle = reader.OpenFile(0);
  Bytes got(file.size());
  ASSERT_TRUE(handle->ReadAt(0, got.data(), got.size()));
  EXPECT_EQ(inner.read_ats.load(), 0u);
  ASSERT_TRUE(reader.Read(0, 0, got.data(), got.size()));  // releases the copy
  EXPECT_FALSE(reader.Kept(0));
  // Cleared so that bytes left from the first read cannot satisfy the comparison.
  got.assign(got.size(), 0);
  ASSERT_TRUE(handle->ReadAt(0, got.data(), got.size()));
  EXPECT_EQ(got, file);
  EXPECT_EQ(inner.read_ats.load(), 1u);
}

TEST(PartsReader, KeepAdmitsNoMoreThanTheLimitOverTheWholeCall) {
  FilesReader inner({Bytes(600), Bytes(600), Bytes(300), Bytes(10)});
  PartsReader reader(&inner);
  PrepareCache(reader, 3, 1000);
  EXPECT_FALSE(reader.Keep(3, Bytes(10)));  // beyond the cache's entries
  EXPECT_TRUE(reader.Keep(0, Bytes(600)));
  EXPECT_FALSE(reader.Keep(1, Bytes(600)));  // 1210 bytes offered
  EXPECT_FALSE(reader.Kept(1));
  Bytes got(600);
  ASSERT_TRUE(reader.Read(0, 0, got.data(), 600));  // nothing is kept now ...
  EXPECT_FALSE(reader.Kept(0));
  EXPECT_FALSE(reader.Keep(2, Bytes(300)));  // ... but the total offered only grows
  // Refused offers count as well, even the one beyond the entries: 10 + 600 + 600 + 300 = 1510.
  EXPECT_EQ(reader.cache_total.load(), 1510u);
}

TEST(PartsReader, ReadAheadSkipsPartEntriesAndKeptFiles) {
  std::vector<Bytes> files(12, Bytes(30));
  FilesReader inner(files);
  PartsReader reader(&inner);
  reader.entry_count = 12;
  reader.parts.push_back(Bytes(5));
  PrepareCache(reader, 12, 1 << 20);
  ASSERT_TRUE(reader.Keep(7, Bytes(20)));
  // Index 7 has a copy and index 12 is the first part, so only the pair for 3 is passed on.
  reader.ReadAhead({{3, 10}, {7, 20}, {12, 5}});
  ASSERT_EQ(inner.plans.size(), 1u);
  EXPECT_EQ(inner.plans[0], (std::vector<std::pair<u32, u64>>{{3, 10}}));
}

// Readers on several threads while the owner's sequential read releases the
// copy: every read returns the file's bytes, from the copy or from the
// caller's reader (the sanitizer build checks that no freed copy is read).
// The release comes once every reader has read, and the readers stop once
// each has read again after it, however a busy machine schedules them.
TEST(PartsReader, ConcurrentReadsSurviveARelease) {
  const Bytes file = kavtest::SampleRandom(256 << 10, 13);
  FilesReader inner({file});
  PartsReader reader(&inner);
  PrepareCache(reader, 1, 1 << 20);
  ASSERT_TRUE(reader.Keep(0, file));
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<u64> reads[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Bytes got(file.size());
      auto handle = reader.OpenFile(0);
      while (!stop.load()) {
        // Odd threads use a handle opened before the release and even ones the reader itself.
        // Neither way releases the copy, so only the owner's Read below does.
        const bool ok = t % 2 ? handle->ReadAt(0, got.data(), got.size())
                              : reader.ReadAt(0, 0, got.data(), got.size());
        if (!ok || got != file) ++bad;
        // Counted after the comparison, so a read that read_past has seen is already checked.
        ++reads[t];
      }
    });
  }
  // Waits until every reader has read past `counts`; a minute only guards
  // against a hang.
  const auto read_past = [&](const std::vector<u64>& counts) {
    // One deadline is shared by all the readers, not a minute for each.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (int t = 0; t < kThreads; ++t) {
      while (reads[t].load() <= counts[static_cast<std::size_t>(t)] &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  };
  read_past(std::vector<u64>(kThreads, 0));
  Bytes got(file.size());
  // EXPECT rather than ASSERT while the threads run: an early return would destroy joinable
  // threads and end the process.
  EXPECT_TRUE(reader.Read(0, 0, got.data(), got.size()));
  std::vector<u64> at_release;
  for (const std::atomic<u64>& r : reads) at_release.push_back(r.load());
  read_past(at_release);
  stop = true;
  for (auto& t : threads) t.join();
  // read_past returns nothing when it gives up, so a reader that made no progress is caught here.
  for (int t = 0; t < kThreads; ++t) EXPECT_GT(reads[t].load(), at_release[static_cast<std::size_t>(t)]) << t;
  EXPECT_EQ(got, file);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_FALSE(reader.Kept(0));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
