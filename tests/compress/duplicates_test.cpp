/*
 * Tests the search for duplicate files on in-memory contents, checking both the answer and how
 * much was read to reach it. A fake reader serves the bytes, counts calls and bytes per file, and
 * can fail or raise a cancel flag at a chosen call. The Find helpers run FindDuplicates on a copy
 * of the entries and gather the targets, after a failure too. The expected counts rest on three
 * stages: a prefix of up to 64 KiB, a checksum of the whole for longer files, then a byte
 * comparison. The reader's counters are never reset, so a run that checks them needs a fresh
 * reader.
 */
#include "core/compress/duplicates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "core/common/crc32c.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;
using kavtest::SampleRandom;

constexpr u32 kNone = kNotDuplicate;
constexpr u64 kNever = ~u64{0};

// In-memory files that count what is read of each and fail on request.
class FakeFiles final : public EntryReader {
 public:
  // `files` is declared before the other vectors and so is initialised first; they take their
  // length from it, not from the moved-from argument. Atomics can be neither copied nor moved, so
  // their vectors get their final size here.
  explicit FakeFiles(std::vector<Bytes> contents)
      : files(std::move(contents)),
        bytes_read(files.size()),
        calls(files.size()),
        fail_from(files.size(), kNever),
        absent(files.size(), false) {}

  bool Read(u64 index, u64 offset, u8* buffer, u64 n) override {
    // Calls are numbered from 0 per file: a fail_from of 0 fails the first read, 1 lets one read
    // through. Failed calls are counted too, but add nothing to bytes_read.
    const u64 call = calls[index]++;
    // The running total starts at 1, so a cancel_at of 0 never matches and `cancel` may then stay
    // null.
    if (++total_calls == cancel_at) cancel->store(true);
    const Bytes& f = files[index];
    // The offset is tested first, so the subtraction cannot wrap around.
    if (call >= fail_from[index] || offset > f.size() || n > f.size() - offset) return false;
    // The data() of an empty file may be null, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(buffer, f.data() + offset, n);
    bytes_read[index] += n;
    return true;
  }
  // Read is thread-safe, so reads need not be serialised.
  bool ReadAt(u64 index, u64 offset, u8* buffer, u64 n) override {
    return Read(index, offset, buffer, n);
  }
  std::unique_ptr<Handle> OpenFile(u64 index) override {
    if (absent[index]) return nullptr;
    return EntryReader::OpenFile(index);
  }

  std::vector<Bytes> files;
  std::vector<std::atomic<u64>> bytes_read;
  std::vector<std::atomic<u64>> calls;
  std::vector<u64> fail_from;  // per file: reads fail from this call on
  std::vector<bool> absent;    // per file: OpenFile yields no handle
  std::atomic<u64> total_calls{0};
  u64 cancel_at = 0;           // the read call (from 1) that sets *cancel
  std::atomic<bool>* cancel = nullptr;
};

std::vector<Entry> EntriesFor(const std::vector<Bytes>& files) {
  std::vector<Entry> entries(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Room for the letter, the 20 digits of the largest 64-bit index and the terminator. The
    // failure tests expect these names in the error text.
    char name[24];
    std::snprintf(name, sizeof name, "f%zu", i);
    entries[i].name = name;
    entries[i].size = files[i].size();
  }
  return entries;
}

struct Result {
  bool ok = false;
  std::string error;
  std::vector<u32> targets;
};

// The entries are taken by value, so a caller can run the same set again with other thread counts.
Result Find(FakeFiles& reader, std::vector<Entry> entries, const std::vector<u32>& candidates,
            int threads, const std::atomic<bool>* cancel = nullptr) {
  Settings settings;
  settings.threads = threads;
  settings.cancel = cancel;
  Result r;
  r.ok = FindDuplicates(candidates, &entries, reader, settings, &r.error);
  // Filled whether or not the search succeeded, so that tests can see that a failed run set no
  // target.
  for (const Entry& e : entries) r.targets.push_back(e.duplicate_of);
  return r;
}

Result Find(FakeFiles& reader, int threads, const std::atomic<bool>* cancel = nullptr) {
  const std::vector<Entry> entries = EntriesFor(reader.files);
  return Find(reader, entries, DuplicateCandidates(entries, 0), threads, cancel);
}

Bytes Flipped(Bytes b, std::size_t at) {
  // XOR with a nonzero value always changes the byte, so the result differs from `b` in exactly
  // one place.
  b[at] ^= 0x5A;
  return b;
}

// `b` with the CRC-32C generator polynomial XOR-ed in at `at`: different
// bytes, the same length and the same CRC-32C.
Bytes SameCrc(Bytes b, std::size_t at) {
  constexpr u64 kPolynomial = 0x11EDC6F41;
  // A CRC is linear, so XOR-ing in a multiple of the generator leaves it unchanged. The highest
  // power goes into the lowest bit of the first byte, as CRC-32C takes its bits: t = 0 tests bit
  // 32 and flips bit 0 of b[at], t = 32 flips bit 0 of b[at + 4]. `b` must therefore reach at
  // least to at + 4.
  for (int t = 0; t <= 32; ++t) {
    if ((kPolynomial >> (32 - t)) & 1) b[at + t / 8] ^= static_cast<u8>(1 << (t % 8));
  }
  return b;
}

const Bytes kSmall = SampleRandom(1000, 1);
const Bytes kLarge = SampleRandom((3 << 20) + 5, 2);  // four read chunks

TEST(FindDuplicates, EqualFilesPointToTheFirstOfTheirSet) {
  const std::vector<Bytes> files = {
      kSmall, kSmall, {}, kLarge, kSmall, {}, Flipped(kLarge, kLarge.size() - 1), kLarge,
      {},  // a folder
      Flipped(kSmall, 500), SampleRandom(777, 3), kLarge,
  };
  // Files 1 and 4 equal file 0, and 7 and 11 equal file 3. File 6 has the size and prefix of file
  // 3 and differs in its last byte alone.
  const std::vector<u32> expected = {kNone, 0,     kNone, kNone, 0,     kNone,
                                     kNone, 3,     kNone, kNone, kNone, 3};
  std::vector<Entry> entries = EntriesFor(files);
  entries[8].is_dir = true;
  std::vector<u32> everything(files.size());
  std::iota(everything.begin(), everything.end(), 0u);
  // Zero-size entries never take part, even when a caller passes them.
  for (const auto& candidates : {DuplicateCandidates(entries, 0), everything}) {
    for (int threads : {1, 2, 8}) {
      FakeFiles reader(files);
      const Result r = Find(reader, entries, candidates, threads);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.targets, expected) << threads;
      EXPECT_EQ(reader.calls[10].load(), 0u) << "a file of a size no other has is never read";
    }
  }
}

TEST(FindDuplicates, ReadsOnlyAsFarAsNeeded) {
  const Bytes at64k = SampleRandom(65536, 4);
  const Bytes above64k = SampleRandom(65537, 5);
  struct Case {
    const char* name;
    Bytes a, b;
    bool duplicate;
    u64 reads;  // bytes read of each file
  };
  // Equal files above the prefix are read in three stages: 65536 bytes of prefix, 65537 for the
  // whole checksum and 65537 for the comparison. At exactly 64 KiB the prefix already covers the
  // file, so the middle stage falls away. A difference ends the reading at the stage that shows
  // it.
  const Case cases[] = {
      {"equal at 64 KiB: the prefix is the whole", at64k, at64k, true, 2 * 65536},
      {"different at 64 KiB", at64k, Flipped(at64k, 65535), false, 65536},
      {"equal above 64 KiB", above64k, above64k, true, 65536 + 2 * 65537},
      {"same prefix, different tail", above64k, Flipped(above64k, 65536), false, 65536 + 65537},
      {"different prefix above 64 KiB", above64k, Flipped(above64k, 0), false, 65536},
      {"different small files", kSmall, Flipped(kSmall, 999), false, 1000},
      {"different sizes", kSmall, at64k, false, 0},
  };
  for (const Case& c : cases) {
    FakeFiles reader({c.a, c.b});
    const Result r = Find(reader, 2);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    EXPECT_EQ(r.targets[1], c.duplicate ? 0u : kNone) << c.name;
    EXPECT_EQ(reader.bytes_read[0].load(), c.reads) << c.name;
    EXPECT_EQ(reader.bytes_read[1].load(), c.reads) << c.name;
  }
}

TEST(FindDuplicates, EqualChecksumsAreToldApartByTheBytes) {
  // The second file differs from the first but has its CRC-32C; the third
  // equals the second and must find it behind the first.
  struct Case {
    const char* name;
    Bytes first;
    std::size_t at;
  };
  const Case cases[] = {
      {"small", kSmall, 100},
      {"large, differing in the third chunk", kLarge, (2 << 20) + 17},
  };
  for (const Case& c : cases) {
    const Bytes second = SameCrc(c.first, c.at);
    ASSERT_NE(second, c.first);
    ASSERT_EQ(Crc32c(second.data(), second.size()), Crc32c(c.first.data(), c.first.size()));
    for (int threads : {1, 4}) {
      FakeFiles reader({c.first, second, second, c.first});
      const Result r = Find(reader, threads);
      ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
      // One checksum group holds two different contents here: the third file must skip the first
      // and point to 1, while the fourth still points to 0.
      EXPECT_EQ(r.targets, (std::vector<u32>{kNone, kNone, 1, 0})) << c.name;
    }
  }
}

TEST(FindDuplicates, AFailedReadNamesTheFileThatFailed) {
  const Bytes large = SampleRandom(100 << 10, 6);
  struct Fault {
    u32 file;
    u64 from_call;  // kNever: OpenFile yields no handle
  };
  struct Case {
    const char* name;
    std::vector<Bytes> files;
    std::vector<Fault> faults;
    const char* error;
  };
  // A fault of {1, 1} lets file 1's prefix read pass and fails the next one. For a small file that
  // is the byte comparison; for 100 KiB it is the whole checksum, since the prefix does not cover
  // the file.
  const Case cases[] = {
      {"no handle at prefix time", {kSmall, kSmall, kSmall}, {{1, kNever}}, "cannot read f1"},
      {"read fails at prefix time", {kSmall, kSmall, kSmall}, {{2, 0}}, "cannot read f2"},
      {"the lowest-indexed of two is named",
       {kSmall, kSmall, kSmall},
       {{2, 0}, {1, 0}},
       "cannot read f1"},
      {"member fails in the byte comparison", {kSmall, kSmall, kSmall}, {{1, 1}},
       "cannot read f1"},
      {"earlier file fails in the byte comparison", {kSmall, kSmall}, {{0, 1}},
       "cannot read f0"},
      {"large file fails in its whole checksum", {large, large}, {{1, 1}}, "cannot read f1"},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 4}) {
      FakeFiles reader(c.files);
      for (const Fault& f : c.faults) {
        if (f.from_call == kNever) {
          reader.absent[f.file] = true;
        } else {
          reader.fail_from[f.file] = f.from_call;
        }
      }
      const Result r = Find(reader, threads);
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_EQ(r.error, c.error) << c.name;
      // Other files of the set may well be equal and readable, but a failed run records none of
      // them.
      EXPECT_EQ(r.targets, std::vector<u32>(c.files.size(), kNone)) << c.name;
    }
  }
}

TEST(FindDuplicates, ALargeFileWithoutAReadablePartnerIsNotCompared) {
  const Bytes large = SampleRandom(100 << 10, 7);
  FakeFiles reader({large, large});
  reader.fail_from[1] = 1;  // the prefix reads, the whole checksum fails
  const Result r = Find(reader, 1);
  EXPECT_EQ(r.error, "cannot read f1");
  // 65536 bytes of prefix and 102400 of checksum; a comparison would have added to this.
  EXPECT_EQ(reader.bytes_read[0].load(), 65536u + large.size());
}

TEST(FindDuplicates, CancellationFailsAndChangesNothing) {
  // 22 read calls without cancellation: 4 prefixes, 8 chunks of whole
  // checksums, then comparisons of 2 and 8 chunks.
  for (u64 cancel_at : {u64{0}, u64{1}, u64{7}, u64{14}, u64{22}}) {
    for (int threads : {1, 4}) {
      std::atomic<bool> cancel{cancel_at == 0};
      FakeFiles reader({kLarge, kLarge, kSmall, kSmall});
      reader.cancel = &cancel;
      reader.cancel_at = cancel_at;
      const Result r = Find(reader, threads, &cancel);
      EXPECT_FALSE(r.ok) << cancel_at;
      EXPECT_EQ(r.error, "cancelled") << cancel_at;
      EXPECT_EQ(r.targets, std::vector<u32>(4, kNone)) << cancel_at;
    }
  }
}

TEST(DuplicateCandidates, LaterRunsTakeFilesOfTheNewEntriesSizes) {
  const Bytes x = SampleRandom(100, 8);
  std::vector<Bytes> files = {x, x, {}, {}, SampleRandom(50, 9), Flipped(x, 3), x, {}};
  std::vector<Entry> entries = EntriesFor(files);
  entries[2].is_dir = true;
  // Entry 4 is listed although no other file has its size; the folder and the empty files are left
  // out.
  EXPECT_EQ(DuplicateCandidates(entries, 0), (std::vector<u32>{0, 1, 4, 5, 6}));

  // After a first run, entry 1 is a duplicate of 0; 6 and 7 are new parts.
  entries[1].duplicate_of = 0;
  entries[6].part = entries[7].part = true;
  const std::vector<u32> candidates = DuplicateCandidates(entries, 6);
  // The new entries are 6, of 100 bytes, and 7, which is empty. That brings in 0 and 5 for their
  // size; 1 is already a duplicate and 4 has 50 bytes.
  EXPECT_EQ(candidates, (std::vector<u32>{0, 5, 6}));
  FakeFiles reader(files);
  const Result r = Find(reader, entries, candidates, 2);
  ASSERT_TRUE(r.ok) << r.error;
  // Entry 1 keeps its target from the first run though it was no candidate in the second.
  EXPECT_EQ(r.targets, (std::vector<u32>{kNone, 0, kNone, kNone, kNone, kNone, 0, kNone}));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
