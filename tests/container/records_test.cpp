/*
 * Checks the byte adapters that sit between archives, entry files and their consumers, along with
 * the default values of the plain records. In-memory doubles stand in for the files, the sink and
 * the writer; they log or count calls and fail on request, so a test can check both the bytes
 * delivered and the calls made. The adapters keep a position, a checksum or a failure flag between
 * calls, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "core/common/crc32c.h"
#include "core/container/byte_adapters.h"
#include "core/container/memory_archive.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

TEST(Entry, Defaults) {
  const Entry e;
  EXPECT_EQ(e.file_class, kClassBinary);
  EXPECT_EQ(e.permissions, -1);
  EXPECT_EQ(e.duplicate_of, 0xFFFFFFFFu);
  EXPECT_EQ(e.class_source, kClassByScan);
  EXPECT_FALSE(e.part || e.rebuilt || e.is_dir);
  const RecipeSegment s;
  EXPECT_EQ(s.params.level, 6);
  EXPECT_EQ(s.params.mem_level, 8);
  EXPECT_EQ(s.params.window_bits, 15);
  EXPECT_FALSE(s.params.zlib);
  const Settings settings;
  EXPECT_EQ(settings.threads, 1);
  EXPECT_EQ(settings.filter, -1);
}

TEST(MemoryArchive, RangesStayInside) {
  MemoryArchive a;
  const u8 data[4] = {1, 2, 3, 4};
  ASSERT_TRUE(a.Write(data, 4));
  EXPECT_EQ(a.Tell(), 4u);
  EXPECT_EQ(a.Size(), 4u);
  EXPECT_FALSE(a.WriteAt(4, data, 1)) << "never grows";
  EXPECT_TRUE(a.WriteAt(4, data, 0));
  // A zero-length write is accepted at offset 4, the exact end, but the offset itself must still
  // lie within the size.
  EXPECT_FALSE(a.WriteAt(5, data, 0));
  EXPECT_FALSE(a.WriteAt(3, data, 2));
  // The contents are now 1, 2, 1, 2, which is why back[2] is 1 below.
  EXPECT_TRUE(a.WriteAt(2, data, 2));
  u8 back[4];
  EXPECT_TRUE(a.ReadAt(0, back, 4));
  EXPECT_EQ(back[2], 1);
  EXPECT_FALSE(a.ReadAt(1, back, 4));
  // The sum of offset and length would wrap to 1 here and pass a plain comparison with the size.
  EXPECT_FALSE(a.ReadAt(~u64{0}, back, 2)) << "no wrap-around";
  EXPECT_TRUE(a.ReadBack(3, back, 1));
  EXPECT_TRUE(a.Truncate(4));
  EXPECT_EQ(a.Size(), 4u);
  EXPECT_FALSE(a.Truncate(5));
  EXPECT_TRUE(a.Truncate(1));
  EXPECT_EQ(a.bytes(), std::vector<u8>{1});
}

// Serves entry contents from memory and records every read.
class MemoryReader : public EntryReader {
 public:
  explicit MemoryReader(std::vector<kavtest::Bytes> files) : files_(std::move(files)) {}
  bool Read(u64 index, u64 offset, u8* buffer, u64 n) override {
    // Logged before the failure check, so a refused read is recorded too.
    reads.push_back(index);
    if (index == fail_index) return false;
    const kavtest::Bytes& f = files_.at(index);
    // The first test keeps the subtraction from going below zero; adding offset and n instead
    // could overflow.
    if (offset > f.size() || n > f.size() - offset) return false;
    std::memcpy(buffer, f.data() + offset, n);
    return true;
  }
  std::vector<u64> reads;
  // The largest u64 matches no index the tests use, so nothing fails until a test sets it.
  u64 fail_index = ~u64{0};

 private:
  std::vector<kavtest::Bytes> files_;
};

struct JoinedFixture {
  std::vector<kavtest::Bytes> files = {{'a', 'b', 'c'}, {}, {'d', 'e'}, {'f', 'g', 'h', 'i'}};
  std::vector<Entry> entries;
  std::vector<u32> members = {3, 1, 0, 2};  // "fghi" "" "abc" "de"
  // Built from files, so it must be declared after it.
  MemoryReader reader{files};
  JoinedFixture() {
    for (const auto& f : files) {
      Entry e;
      e.size = f.size();
      entries.push_back(e);
    }
  }
};

TEST(Joined, ReadsMembersAsOneRun) {
  JoinedFixture f;
  Joined joined(f.reader, f.entries, f.members, false);
  std::string all;
  // Smaller than the four-byte first member, so that member has to be resumed at offset 3.
  u8 buf[3];
  for (u64 got; (got = joined.Read(buf, 3)) > 0;) all.append(buf, buf + got);
  EXPECT_EQ(all, "fghiabcde");
  EXPECT_EQ(joined.failed, kNoMember);
}

TEST(Joined, ReadAtAcrossBoundaries) {
  JoinedFixture f;
  Joined joined(f.reader, f.entries, f.members, true);
  const std::string run = "fghiabcde";
  // Covers every range of the nine bytes, including empty ones and the one at the very end;
  // members meet at 4 (twice, around the empty one) and 7.
  for (u64 at = 0; at <= run.size(); ++at) {
    for (u64 n = 0; at + n <= run.size(); ++n) {
      // The filler does not occur in the run, so a byte left unwritten shows up in the comparison.
      std::string got(n, '?');
      ASSERT_TRUE(joined.ReadAt(at, reinterpret_cast<u8*>(got.data()), n)) << at << "+" << n;
      EXPECT_EQ(got, run.substr(at, n));
    }
  }
  u8 b;
  EXPECT_TRUE(joined.ReadAt(100, &b, 0)) << "nothing to read";
  EXPECT_FALSE(joined.ReadAt(8, &b, 2)) << "past the end";
  // Drops the reads logged by the loops above, so only the next call is counted.
  f.reader.reads.clear();
  u8 four[4];
  ASSERT_TRUE(joined.ReadAt(0, four, 4));
  EXPECT_EQ(f.reader.reads, std::vector<u64>{3}) << "a read ending at a boundary stays in its member";
}

TEST(Joined, RecordsTheFailingMember) {
  JoinedFixture f;
  // Entry 0 is "abc", third in the run and starting at position 4.
  f.reader.fail_index = 0;
  Joined joined(f.reader, f.entries, f.members, false);
  u8 buf[16];
  EXPECT_EQ(joined.Read(buf, 16), 4u) << "delivers what came before the failure";
  // The entry index is recorded, not the place in the run, which would be 2. Zero is thus a real
  // member, and kNoMember has to mark the absence of a failure.
  EXPECT_EQ(joined.failed, 0u);
  EXPECT_EQ(joined.Read(buf, 16), 0u) << "the run has ended";
  Joined at(f.reader, f.entries, f.members, true);
  // Positions 3 and 4 are 'i' from entry 3 and 'a' from the failing entry; one unreadable part
  // fails the whole call, where Read returns a short count.
  EXPECT_FALSE(at.ReadAt(3, buf, 2));
  EXPECT_EQ(at.failed, 0u);
}

TEST(BlockSource, LimitsAndChecksums) {
  const kavtest::Bytes data = kavtest::SampleRandom(100, 5);
  MemorySource inner(data.data(), data.size());
  BlockSource block(inner, 10);
  u8 buf[64];
  EXPECT_EQ(block.Read(buf, 4), 4u);
  // Only 6 of the 10 allowed bytes are left, so the larger request is cut to that.
  EXPECT_EQ(block.Read(buf + 4, 64), 6u);
  EXPECT_EQ(block.Read(buf, 64), 0u);
  EXPECT_EQ(block.read, 10u);
  EXPECT_EQ(block.crc, Crc32c(data.data(), 10));
  // The inner source gave up no more than the limit, so its other 90 bytes remain for whoever
  // reads next.
  EXPECT_EQ(inner.read, 10u);
}

// An archive sink that fails on request and counts its writes.
class FlakySink : public MemoryArchive {
 public:
  bool Write(const u8* data, u64 n) override {
    ++writes;
    // A failing call is counted but stores nothing, because the base write is skipped.
    return !fail && MemoryArchive::Write(data, n);
  }
  bool fail = false;
  int writes = 0;
};

TEST(CheckedSink, LatchesTheFirstFailure) {
  FlakySink sink;
  CheckedSink checked(sink);
  const u8 b = 1;
  EXPECT_TRUE(checked.Write(&b, 1));
  sink.fail = true;
  EXPECT_FALSE(checked.Write(&b, 1));
  // The sink would accept data again, but the adapter must keep refusing, or later bytes would
  // follow a gap.
  sink.fail = false;
  EXPECT_FALSE(checked.Write(&b, 1));
  EXPECT_EQ(sink.writes, 2) << "no call after the failure";
  EXPECT_TRUE(checked.failed);
}

TEST(RangeSource, ReadsARangeAndStopsOnFailure) {
  MemoryArchive archive(kavtest::SampleRandom(50, 9));
  RangeSource range(archive, 40, 20);  // runs past the end at 50
  u8 buf[8];
  EXPECT_EQ(range.Read(buf, 8), 8u);
  EXPECT_EQ(buf[0], archive.bytes()[40]);
  // Two bytes remain before 50, yet the result is 0 rather than a short read.
  EXPECT_EQ(range.Read(buf, 8), 0u) << "the source cannot supply [48, 56)";
  EXPECT_TRUE(range.failed);
  RangeSource empty(archive, 0, 0);
  EXPECT_EQ(empty.Read(buf, 8), 0u);
  // Read returns 0 both at a normal end and on failure, so callers need this flag to tell them
  // apart.
  EXPECT_FALSE(empty.failed);
}

TEST(CrcSink, ChecksumsWhatPasses) {
  std::vector<u8> target;
  VectorSink vector(&target);
  CrcSink sink(vector);
  const kavtest::Bytes data = kavtest::SampleRandom(33, 2);
  // Two uneven pieces show that the checksum carries over from one call to the next.
  ASSERT_TRUE(sink.Write(data.data(), 13));
  ASSERT_TRUE(sink.Write(data.data() + 13, 20));
  EXPECT_EQ(sink.written, 33u);
  EXPECT_EQ(sink.crc, Crc32c(data.data(), 33));
  EXPECT_EQ(target, data);
}

// An entry writer that records its calls and fails writes on request.
class RecordingWriter : public EntryWriter {
 public:
  bool Directory(const Entry&, std::string*) override { return Note("dir"); }
  bool Open(u64, const Entry&, std::string*) override { return Note("open"); }
  bool Write(u64, const u8*, u64, std::string* error) override {
    if (fail_writes) *error = "disk full";
    // Note comes first so that a failed write is still logged.
    return Note("write") && !fail_writes;
  }
  bool Close(u64, std::string*) override { return Note("close"); }
  bool Commit(u64, std::string*) override { return Note("commit"); }
  void Abort(u64) override { Note("abort"); }
  bool Link(const Entry&, std::string*) override { return Note("link"); }
  bool Finish(std::string*) override { return Note("finish"); }
  bool Note(const char* what) {
    calls += what;
    calls += ' ';
    return true;
  }
  std::string calls;
  bool fail_writes = false;
};

TEST(CountingWriter, ForwardsAndCountsSuccessfulWrites) {
  RecordingWriter inner;
  // Starting at 5 shows that the counter is added to, not overwritten: 5 + 7 gives 12, while total
  // counts from 0.
  std::atomic<u64> counter{5};
  CountingWriter w(&inner, &counter);
  std::string error;
  const Entry e;
  const u8 data[7] = {};
  EXPECT_TRUE(w.Directory(e, &error) && w.Open(1, e, &error) && w.Write(1, data, 7, &error) &&
              w.Close(1, &error) && w.Commit(1, &error) && w.Link(e, &error) && w.Finish(&error));
  w.Abort(2);
  EXPECT_EQ(inner.calls, "dir open write close commit link finish abort ");
  inner.fail_writes = true;
  EXPECT_FALSE(w.Write(1, data, 3, &error));
  EXPECT_EQ(error, "disk full");
  // The 3 bytes of the failed write appear in neither count.
  EXPECT_EQ(w.total, 7u);
  EXPECT_EQ(counter.load(), 12u);
}

TEST(EntryReader, DefaultHandleForwardsToReadAt) {
  MemoryReader reader({{'x', 'y', 'z'}});
  // MemoryReader overrides only Read, so this handle comes from the base class and its reads end
  // up in that method, range check included.
  auto handle = reader.OpenFile(0);
  u8 b[2];
  ASSERT_TRUE(handle->ReadAt(1, b, 2));
  EXPECT_EQ(b[0], 'y');
  EXPECT_FALSE(handle->ReadAt(2, b, 2));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
