/*
 * Runs block jobs on files held in memory and checks the result at three levels: the report of a
 * block, the bytes of its record, and the files that come back when the archive is extracted.
 * Compression holds the state a run shares; a test adds streams, cuts them into blocks, takes a
 * plan, adjusts it and calls Run, which writes the front, runs the jobs and finishes the archive.
 * StreamingZstd and FakeCodec count or record their calls, so a test can tell which coding path
 * ran, and TestSink makes chosen archive operations fail. Expected bytes come from Compression's
 * own copy of the files, so a test that changes what the reader serves must change that copy too
 * before extracting. The last test calls StreamBlockSize directly, without a run.
 */
#include "core/compress/block_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "core/common/crc32c.h"
#include "core/common/leb128.h"
#include "core/compress/parts_reader.h"
#include "core/container/archive_format.h"
#include "core/container/decompress.h"
#include "core/container/memory_archive.h"
#include "core/container/tiers.h"
#include "core/filters/filter_ids.h"
#include "tests/support/archive_tail.h"
#include "tests/support/cancel_run.h"
#include "tests/support/files_reader.h"
#include "tests/support/memory_writer.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;
using kavtest::FilesReader;

constexpr u64 KiB = 1024;
constexpr u64 MiB = 1048576;

// Repeats the sample text until n bytes are reached and cuts the last copy to fit, so the result
// has exactly n bytes and compresses well. n = 0 gives an empty file. The sample itself must not
// be empty, or the loop would not end.
Bytes Text(u64 n) {
  const Bytes& text = kavtest::SampleText();
  Bytes out;
  while (out.size() < n) {
    out.insert(
        out.end(), text.begin(),
        text.begin() + static_cast<std::ptrdiff_t>(std::min<u64>(text.size(), n - out.size())));
  }
  return out;
}

Bytes Random(u64 n, u64 seed) { return kavtest::SampleRandom(n, seed); }

// Measures the plain LEB128 length by encoding the value. 300 KiB is 307200, which lies between
// 2^14 and 2^21, so it takes 3 bytes.
u64 LebLength(u64 v) {
  std::vector<u8> out;
  PutLeb128(out, v);
  return out.size();
}

// Copies n bytes from offset. There is no bounds check: offset + n must not exceed b.size().
Bytes Slice(const Bytes& b, u64 offset, u64 n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(offset),
               b.begin() + static_cast<std::ptrdiff_t>(offset + n));
}

// zstd, also offered as a streamed coder without a block limit, as the coders
// of large blocks are. Its blocks decode with the zstd decoder.
class StreamingZstd final : public Codec {
 public:
  u8 Id() const override { return kCodecZstd; }
  const std::string& Name() const override { return name_; }
  bool Encode(const u8* data, u64 size, const BlockHint& hint,
              std::vector<u8>& out) const override {
    // Counted apart from EncodeStream, so a test can prove which of the two ways coded a block, or
    // that neither did.
    ++encodes;
    if (hint.progress != nullptr) hint.progress->ThrowIfCancelled();
    // The caller's hint is dropped here, so this path reports no progress. Tests still expect the
    // shared counter to reach the block's size, which the job has to bring about.
    return zstd_->Encode(data, size, BlockHint{}, out);
  }
  bool Decode(const u8* data, u64 size, u8* dst, u64 dst_size, Progress* p) const override {
    return zstd_->Decode(data, size, dst, dst_size, p);
  }
  u64 MaxBlock() const override { return kAllOnes; }
  // Collects the whole input, codes it in one call and hands the result on in pieces. It returns
  // false when the source ends early, the coding fails or the sink refuses a piece.
  bool EncodeStream(ByteSource& in, u64 size, const BlockHint& hint, ByteSink& out) const override {
    ++streams;
    Bytes all;
    Bytes piece(64 * KiB);
    while (all.size() < size) {
      if (hint.progress != nullptr) hint.progress->ThrowIfCancelled();
      const u64 got = in.Read(piece.data(), std::min<u64>(piece.size(), size - all.size()));
      // A read of 0 before `size` bytes means the source has ended; without this exit the loop
      // would spin forever.
      if (got == 0) return false;
      all.insert(all.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
      // Progress is counted while reading, before it is known whether the block shrinks. A job
      // that throws the coding away must therefore take these bytes back, which the streamed test
      // watches at the truncation.
      if (hint.progress != nullptr) hint.progress->Add(got);
    }
    // Thrown once the whole input has been read and counted, so the failure comes late in the
    // block and not at its start.
    if (throw_in_stream) throw std::bad_alloc();
    Bytes coded;
    if (!zstd_->Encode(all.data(), size, BlockHint{}, coded)) return false;
    // Writes in pieces of at most 100 KiB, so that coded output larger than that reaches the sink
    // in several calls, as a real streaming coder's would.
    for (u64 at = 0; at < coded.size(); at += 100 * KiB) {
      if (!out.Write(coded.data() + at, std::min<u64>(100 * KiB, coded.size() - at))) return false;
    }
    return true;
  }

  // Mutable because the coding methods are const, and atomic because several workers may call the
  // same codec at once.
  mutable std::atomic<int> encodes{0};
  mutable std::atomic<int> streams{0};
  bool throw_in_stream = false;

 private:
  std::unique_ptr<Codec> zstd_ = MakeCodec("zstd-3");
  std::string name_ = "zstd-stream";
};

// A codec whose output length is chosen by the test (nullopt: it fails). Its
// output is the input cut or padded to that length, so it decodes when the
// length is the input's. It records what it was given.
class FakeCodec final : public Codec {
 public:
  using SizeFor = std::function<std::optional<u64>(u64 n)>;
  FakeCodec(u8 id, std::string name, SizeFor size_for)
      : id_(id), name_(std::move(name)), size_for_(std::move(size_for)) {}

  u8 Id() const override { return id_; }
  const std::string& Name() const override { return name_; }
  bool Encode(const u8* data, u64 size, const BlockHint& hint,
              std::vector<u8>& out) const override {
    {
      // Workers can call one codec at the same time, so the records are appended under the lock.
      // It is released before `before` runs: that hook may wait for another Encode of this same
      // codec, which could not get in while the lock was held.
      std::lock_guard<std::mutex> lock(mutex_);
      sizes.push_back(size);
      cuts.push_back(hint.cuts);
      // Side codings carry only the cancel flag: they report no progress.
      with_progress.push_back(hint.progress != nullptr && hint.progress->counter != nullptr);
    }
    if (before) before();
    // The length depends on the input size alone, which lets a test answer a 1 MiB sample
    // differently from a whole block.
    const std::optional<u64> length = size_for_(size);
    if (!length) return false;
    // Input of 10 bytes with a chosen length of 12 gives the 10 bytes and two zeros; a length of 4
    // gives the first 4 bytes.
    for (u64 i = 0; i < *length; ++i) out.push_back(i < size ? data[i] : 0);
    // Reached on success alone: a failed coding adds nothing, so the job must account for that
    // block's bytes itself.
    if (hint.progress != nullptr) hint.progress->Add(size);
    return true;
  }
  bool Decode(const u8* data, u64 size, u8* dst, u64 dst_size, Progress*) const override {
    // Cut or padded output cannot be turned back into the input, so tests that choose such lengths
    // check the records and do not extract.
    if (size != dst_size) return false;
    std::copy(data, data + size, dst);
    return true;
  }
  bool EncodeStream(ByteSource& in, u64 size, const BlockHint& hint, ByteSink& out) const override {
    // Reads until the buffer is full, as one Read may return less than was asked for, then codes
    // through Encode so that the call is recorded in the same way.
    Bytes all(size);
    for (u64 at = 0; at < size;) {
      const u64 got = in.Read(all.data() + at, size - at);
      if (got == 0) return false;
      at += got;
    }
    std::vector<u8> coded;
    return Encode(all.data(), size, hint, coded) && out.Write(coded.data(), coded.size());
  }
  u64 MaxBlock() const override { return max_block; }
  int ThreadsFor(u64) const override { return threads; }

  // Returns a copy taken under the lock, so it can be compared after a run without holding on to
  // the codec's own vector.
  std::vector<u64> Sizes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes;
  }

  u64 max_block = 1073741824;
  int threads = 1;
  std::function<void()> before;  // runs in every Encode; may throw or wait
  // Public and read without the lock, so look at these two only after the run has ended. Entry i
  // of both belongs to the same call as entry i of Sizes().
  mutable std::vector<std::vector<u64>> cuts;
  mutable std::vector<bool> with_progress;

 private:
  const u8 id_;
  const std::string name_;
  const SizeFor size_for_;
  mutable std::mutex mutex_;
  mutable std::vector<u64> sizes;
};

// Gives the same output length for any input, so whether a block shrinks depends on the block size
// the test picks.
FakeCodec::SizeFor Fixed(u64 size) {
  return [size](u64) { return std::optional<u64>(size); };
}

// Output as long as the input: it decodes, but it does not shrink, so a block coded this way ends
// up stored.
FakeCodec::SizeFor Same() {
  return [](u64 n) { return std::optional<u64>(n); };
}

// An archive in memory whose writes, patches and truncation can be made to fail.
class TestSink final : public MemoryArchive {
 public:
  bool Write(const u8* data, u64 n) override {
    // The counter is compared before it is raised, so calls are numbered from 0. Compression::Run
    // writes the front with call 0; fail_write = 1 therefore hits the first write made by the
    // block jobs. The count goes up for the failing call too.
    if (writes++ == fail_write) return false;
    return MemoryArchive::Write(data, n);
  }
  bool WriteAt(u64 offset, const u8* data, u64 n) override {
    // When set to fail, the base class is not called, so the bytes already in the archive stay as
    // they were.
    return !fail_write_at && MemoryArchive::WriteAt(offset, data, n);
  }
  bool Truncate(u64 size) override {
    // Runs before the archive is cut, and also when the truncation is about to fail, so the
    // callback sees the state the job had on asking for it.
    if (on_truncate) on_truncate();
    return !fail_truncate && MemoryArchive::Truncate(size);
  }

  u64 writes = 0;
  u64 fail_write = kAllOnes;  // the number of the Write call that fails
  bool fail_write_at = false;
  bool fail_truncate = false;
  std::function<void()> on_truncate;
};

// One compression's block jobs over files in memory: the streams, their
// coding and blocks, and the archive they make.
struct Compression {
  // Members are initialised in the order they are declared: reader, files, entries. The reader
  // must be built while `contents` still holds the files, because the next step moves them away,
  // and the entries come from the finished reader. Keep that order when adding or moving members.
  explicit Compression(std::vector<Bytes> contents)
      : reader(contents), files(std::move(contents)), entries(reader.Entries()) {}

  // Appends to streams and coding together, so the returned index is valid in both. Members are
  // indices into files and entries, and the stream's size is the sum of their sizes. The codec is
  // not owned and must outlive the run.
  u64 AddStream(std::vector<u32> members, const Codec* codec, u8 file_class = kClassBinary) {
    StreamReport report;
    report.file_class = file_class;
    report.members = std::move(members);
    for (u32 m : report.members) report.size += entries[m].size;
    streams.push_back(report);
    StreamCoding c;
    c.codec = codec;
    coding.push_back(std::move(c));
    return streams.size() - 1;
  }
  // Cuts stream s into blocks of `block` bytes.
  void Cut(u64 s, u64 block, i32 kind = kBlockEncode) {
    // Offsets count within the stream, not within a file, so a block may span several files. The
    // last block takes what is left: 250 KiB cut by 100 KiB gives 100, 100 and 50 KiB. An empty
    // stream gets no block.
    for (u64 offset = 0; offset < streams[s].size; offset += block) {
      blocks.push_back({s, offset, std::min(block, streams[s].size - offset), kind});
      // One cost per block, at the same index. A test that fills `blocks` by hand has to fill
      // `costs` to match.
      costs.push_back({64 * MiB, 1});
    }
  }
  // Tests finish changing streams, coding, blocks and costs before they take the plan, and then
  // set the optional parts, such as worker_count, adopted, alternative or survey, on the result.
  BlockJobPlan Plan() {
    return BlockJobPlan{.reader = reader,
                        .entries = entries,
                        .streams = streams,
                        .coding = coding,
                        .blocks = blocks,
                        .costs = costs,
                        .store = *store,
                        .progress = &progress,
                        .cancel = &cancel};
  }
  // The bytes a stream should hold, joined from `files` in member order. No filter is applied, and
  // changes made to the reader alone do not show here.
  Bytes Stream(u64 s) const {
    Bytes out;
    for (u32 m : streams[s].members) out.insert(out.end(), files[m].begin(), files[m].end());
    return out;
  }
  // Writes the front, runs the jobs and, when they succeed, finishes the archive.
  bool Run(const BlockJobPlan& plan, ArchiveSink& sink, const std::vector<u64>& order = {}) {
    // The front goes first because the block records follow it directly, and it is kept because
    // its length tells Records where to start. If the front itself cannot be written, the run ends
    // with no message in results.error.
    front = WriteTables(entries, {}, streams, kExplicitCodecTier);
    if (!sink.Write(front.data(), front.size())) return false;
    if (!RunBlockJobs(plan, order, sink, &results)) return false;
    return kavtest::FinishArchive(sink, front, results.reports);
  }

  FilesReader reader;
  std::vector<Bytes> files;  // the contents the archive must give back
  std::vector<Entry> entries;
  std::vector<StreamReport> streams;
  std::vector<StreamCoding> coding;
  std::vector<Compress::BlockRef> blocks;
  std::vector<JobCost> costs;
  std::unique_ptr<Codec> store = MakeStoreCodec();
  std::atomic<u64> progress{0};
  // The run's cancel flag, shared by the plan and the test. A background trial has a flag of its
  // own, so setting this one does not stop the trial by itself.
  std::atomic<bool> cancel{false};
  BlockJobResults results;
  Bytes front;
};

// Extracts the archive and compares every file with what was compressed.
void ExpectExtracts(const Compression& c, const Bytes& archive) {
  MemoryArchive source(archive);
  kavtest::MemoryWriter writer;
  std::string error;
  ASSERT_TRUE(Decompress(source, 2, writer, nullptr, &error, nullptr, nullptr, 0)) << error;
  // The counts are compared first: a missing file would make at() throw below, and an extra one
  // would go unnoticed.
  ASSERT_EQ(writer.files.size(), c.files.size());
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    EXPECT_EQ(writer.files.at(c.entries[i].name), c.files[i]) << c.entries[i].name;
  }
}

struct RecordHeader {
  u8 codec = 0;
  u64 stream = 0, raw = 0, stored = 0;
  u64 stored_field = 0;  // bytes of the stored-size field
  u32 crc = 0;
  u64 end = 0;  // where the stored bytes begin
};

// Reads a record header: codec byte, then stream, raw size and stored size as LEB128, then four
// CRC bytes. For stream 1 with 300 KiB stored as it is, that makes 1 + 1 + 3 + 3 + 4 = 12 bytes.
// The single bytes are read with at(), so a position past the archive throws.
RecordHeader ParseRecord(const Bytes& archive, u64 at) {
  RecordHeader h;
  h.codec = archive.at(at++);
  EXPECT_TRUE(GetLeb128(archive.data(), archive.size(), &at, &h.stream));
  EXPECT_TRUE(GetLeb128(archive.data(), archive.size(), &at, &h.raw));
  const u64 field = at;
  EXPECT_TRUE(GetLeb128(archive.data(), archive.size(), &at, &h.stored));
  // The width is taken from the positions because the padded and the plain form decode to the same
  // number; the value alone could not tell them apart.
  h.stored_field = at - field;
  // The CRC is stored lowest byte first.
  for (int i = 0; i < 4; ++i) h.crc |= static_cast<u32>(archive.at(at++)) << (8 * i);
  h.end = at;
  return h;
}

// Every block record after the front, in order.
std::vector<RecordHeader> Records(const Compression& c, const Bytes& archive) {
  // A record begins where the stored bytes of the one before end, so one wrong size puts all later
  // headers out of place. The number of records comes from the reports, as the archive's tail
  // follows the last one. Call it after a successful run.
  std::vector<RecordHeader> out;
  u64 at = c.front.size();
  for (std::size_t i = 0; i < c.results.reports.size(); ++i) {
    out.push_back(ParseRecord(archive, at));
    at = out.back().end + out.back().stored;
  }
  return out;
}

// Real codecs over text, random bytes and an image, with one and four workers, started in block
// order and in reverse. Report i, block i and record i must agree in each case, so the order in
// which jobs run must not change the order of the records.
TEST(BlockJobs, BlocksAreCodedOrStoredAndTheArchiveExtracts) {
  const auto zstd = MakeCodec("zstd-3");
  const auto lzma = MakeCodec("lzma-6");
  const auto bsc = MakeCodec("bsc-e1");
  for (i32 threads : {1, 4}) {
    for (bool reversed : {false, true}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, reversed " << reversed);
      // File 3 is empty and belongs to no stream; it has no block, yet it must come back on
      // extraction.
      Compression c(
          {Text(300 * KiB),
           Bytes(kavtest::SampleSource().begin(), kavtest::SampleSource().begin() + 200 * KiB),
           Random(250 * KiB, 1), Bytes{}, kavtest::SampleImage(), Random(70 * KiB, 2)});
      // The two files make a stream of 500 KiB, cut into three blocks of 128 KiB and one of 116
      // KiB. The third covers 256 to 384 KiB and so crosses the file boundary at 300 KiB.
      c.Cut(c.AddStream({0, 1}, zstd.get(), kClassText), 128 * KiB);
      c.Cut(c.AddStream({2}, lzma.get()), 100 * KiB);
      c.Cut(c.AddStream({4, 5}, bsc.get(), kClassMedia), 512 * KiB);
      // One file served from the parts reader's cache, released as it is read.
      PartsReader parts(&c.reader);
      parts.cache_entries = c.files.size();
      parts.cache_limit = 1 << 30;
      ASSERT_TRUE(parts.Keep(4, c.files[4]));
      BlockJobPlan plan{.reader = parts,
                        .entries = c.entries,
                        .streams = c.streams,
                        .coding = c.coding,
                        .blocks = c.blocks,
                        .costs = c.costs,
                        .store = *c.store,
                        .worker_count = threads,
                        .progress = &c.progress,
                        .cancel = &c.cancel};
      std::vector<u64> order;
      // Counts down with an unsigned index: the test happens before the decrement takes effect in
      // the body, so three blocks give 2, 1, 0 and the loop stops without wrapping.
      for (u64 i = c.blocks.size(); i-- > 0;) order.push_back(i);
      MemoryArchive sink;
      ASSERT_TRUE(c.Run(plan, sink, reversed ? order : std::vector<u64>{})) << c.results.error;
      ExpectExtracts(c, sink.bytes());
      // File 4 is a member of the last stream, so by the end its kept copy has been read and must
      // have been let go.
      EXPECT_FALSE(parts.Kept(4));

      ASSERT_EQ(c.results.reports.size(), c.blocks.size());
      const std::vector<RecordHeader> records = Records(c, sink.bytes());
      u64 total = 0;
      for (std::size_t i = 0; i < c.blocks.size(); ++i) {
        const BlockReport& r = c.results.reports[i];
        const Compress::BlockRef& b = c.blocks[i];
        const Bytes raw = Slice(c.Stream(b.stream), b.offset, b.size);
        total += b.size;
        EXPECT_EQ(r.stream, b.stream);
        EXPECT_EQ(r.offset, b.offset);
        EXPECT_EQ(r.size, b.size);
        EXPECT_EQ(r.crc, Crc32c(raw.data(), raw.size()));
        // The reported offset points at the stored bytes, behind the header, not at the codec
        // byte.
        EXPECT_EQ(r.file_offset, records[i].end);
        EXPECT_EQ(records[i].codec, r.codec_id);
        EXPECT_EQ(records[i].stored, r.stored);
        // These blocks are coded whole before they are written, so the size is known and takes its
        // shortest form.
        EXPECT_EQ(records[i].stored_field, LebLength(r.stored));
        // Random bytes never shrink: stored, byte for byte.
        if (b.stream == 1) {
          EXPECT_EQ(r.codec_id, kCodecStore);
          EXPECT_EQ(r.codec, "store");
          EXPECT_EQ(Slice(sink.bytes(), r.file_offset, r.stored), raw);
        } else if (b.stream == 0) {
          EXPECT_EQ(r.codec, "zstd-3");
          EXPECT_LT(r.stored, r.size);
        }
      }
      // Progress counts raw bytes, once per block, whether the block was coded or stored.
      EXPECT_EQ(c.progress.load(), total);
      EXPECT_GE(c.results.reading_seconds, 0.0);
    }
  }
}

// A block that does not shrink, and one its codec fails, are written stored:
// codec 0, stored size = raw size, CRC of the raw bytes, the raw bytes.
TEST(BlockJobs, ABlockThatDoesNotShrinkIsWrittenStored) {
  struct Case {
    const char* what;
    FakeCodec::SizeFor size_for;
    bool stored;
  };
  const u64 n = 10 * KiB;
  // With n = 10240 the lengths are 10342, 10240, a failure and 10239. Equal size counts as not
  // shrinking; saving a single byte is enough to keep the codec.
  const Case cases[] = {
      {"grows", Fixed(n + n / 100), true},
      {"same size", Same(), true},
      {"fails", [](u64) { return std::optional<u64>(); }, true},
      {"one byte smaller", Fixed(n - 1), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // It carries zstd's id but does not write zstd data. The one case that keeps the coding
    // therefore checks the header and skips the extraction.
    FakeCodec codec(kCodecZstd, "fake", k.size_for);
    Compression c({Random(n, 3)});
    c.Cut(c.AddStream({0}, &codec), n);
    MemoryArchive sink;
    ASSERT_TRUE(c.Run(c.Plan(), sink)) << c.results.error;
    const RecordHeader h = ParseRecord(sink.bytes(), c.front.size());
    EXPECT_EQ(h.raw, n);
    EXPECT_EQ(h.crc, Crc32c(c.files[0].data(), n));
    if (k.stored) {
      EXPECT_EQ(h.codec, kCodecStore);
      EXPECT_EQ(h.stored, n);
      EXPECT_EQ(Slice(sink.bytes(), h.end, n), c.files[0]);
      ExpectExtracts(c, sink.bytes());
    } else {
      EXPECT_EQ(h.codec, kCodecZstd);
      EXPECT_EQ(h.stored, n - 1);
    }
    // Holds for the failing codec too, although that one reports no progress of its own.
    EXPECT_EQ(c.progress.load(), n);
  }
}

// The 9-byte form: eight bytes with the top bit, each holding seven bits of
// the value from the lowest group on, then the top byte.
void ExpectPadded(const Bytes& archive, const RecordHeader& h) {
  ASSERT_EQ(h.stored_field, 9u);
  // h.end lies behind the four CRC bytes, and the nine size bytes stand directly before those.
  const u64 field = h.end - 4 - 9;
  for (int i = 0; i < 8; ++i) {
    // A stored size of 300 is 2 * 128 + 44, so the bytes are 0xAC, 0x82, then six times 0x80, and
    // a last byte of 0. The fixed width lets a size that is known only after coding go into room
    // set aside for it without moving what follows.
    EXPECT_EQ(archive[field + i], 0x80 | ((h.stored >> (7 * i)) & 0x7F)) << i;
  }
  // Eight groups of seven bits cover 56 bits; the last byte holds the remaining eight, so any
  // 64-bit size fits.
  EXPECT_EQ(archive[field + 8], h.stored >> 56);
}

TEST(BlockJobs, StreamCodedBlocksCarryThePaddedSizeUnlessStored) {
  for (i32 threads : {1, 3}) {
    SCOPED_TRACE(threads);
    StreamingZstd codec;
    Compression c({Text(600 * KiB), Random(300 * KiB, 4)});
    c.Cut(c.AddStream({0}, &codec, kClassText), 600 * KiB, kBlockEncodeStream);
    c.Cut(c.AddStream({1}, &codec), 300 * KiB, kBlockEncodeStream);
    BlockJobPlan plan = c.Plan();
    plan.worker_count = threads;
    MemoryArchive sink;
    ASSERT_TRUE(c.Run(plan, sink)) << c.results.error;
    // Both blocks went through EncodeStream and neither through Encode, including the random one
    // that is stored in the end.
    EXPECT_EQ(codec.streams.load(), 2);
    EXPECT_EQ(codec.encodes.load(), 0);
    const std::vector<RecordHeader> records = Records(c, sink.bytes());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].codec, kCodecZstd);
    EXPECT_LT(records[0].stored, 600 * KiB);
    ExpectPadded(sink.bytes(), records[0]);
    EXPECT_EQ(records[1].codec, kCodecStore);
    EXPECT_EQ(records[1].stored_field, 3u);  // plain LEB128 of 300 KiB
    ExpectExtracts(c, sink.bytes());
  }
}

// Kind 2 blocks: coded from the files into the archive, size and CRC patched.
// A block that does not shrink is truncated away and written again stored,
// after the progress of the failed attempt was taken back.
TEST(BlockJobs, StreamedBlocksArePatchedOrRewrittenStored) {
  // Case 2 and case 4 put a plainly coded block in front, so that patching and truncating happen
  // at a position that is not the first record and must leave the earlier record intact.
  struct Case {
    const char* what;
    bool random;
    bool split;  // the streamed block follows a kind 0 block of its stream
    bool store_codec;
  };
  const Case cases[] = {
      {"shrinks", false, false, false},
      {"shrinks, second block", false, true, false},
      {"grows", true, false, false},
      {"grows, second block", true, true, false},
      {"store-coded stream", false, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    StreamingZstd zstd;
    // The 500 KiB are split into files of 200 and 300 KiB. In the split cases the streamed block
    // starts at 150 KiB, inside the first file, and runs on into the second.
    const Bytes data = k.random ? Random(500 * KiB, 5) : Text(500 * KiB);
    Compression c({Slice(data, 0, 200 * KiB), Slice(data, 200 * KiB, 300 * KiB)});
    const Codec* codec = k.store_codec ? static_cast<const Codec*>(c.store.get()) : &zstd;
    const u64 s = c.AddStream({0, 1}, codec);
    if (k.split) {
      c.blocks.push_back({s, 0, 150 * KiB, kBlockEncode});
      c.blocks.push_back({s, 150 * KiB, 350 * KiB, kBlockStreamed});
      // The blocks were added without Cut, so the costs have to be supplied here, one for each.
      c.costs.assign(2, {MiB, 1});
    } else {
      c.Cut(s, 500 * KiB, kBlockStreamed);
    }
    TestSink sink;
    std::optional<u64> progress_at_truncate;
    // Takes the progress at the moment of truncation, which shows whether the failed attempt's
    // bytes were given back by then and not merely by the end.
    sink.on_truncate = [&] { progress_at_truncate = c.progress.load(); };
    ASSERT_TRUE(c.Run(c.Plan(), sink)) << c.results.error;

    // The streamed block is the last one in both layouts, so the checks below apply to it with or
    // without a block before it.
    const BlockReport& r = c.results.reports.back();
    const RecordHeader last = Records(c, sink.bytes()).back();
    const Bytes raw = Slice(data, r.offset, r.size);
    EXPECT_EQ(last.end, r.file_offset);
    EXPECT_EQ(last.raw, r.size);
    EXPECT_EQ(last.stored, r.stored);
    EXPECT_EQ(last.crc, Crc32c(raw.data(), raw.size()));
    EXPECT_EQ(r.crc, last.crc);
    if (k.random || k.store_codec) {
      EXPECT_EQ(last.codec, kCodecStore);
      EXPECT_EQ(r.codec, "store");
      EXPECT_EQ(last.stored, r.size);
      // 500 KiB and 350 KiB both fit in 3 bytes, so a 9-byte field here would mean the header of
      // the failed attempt was left in place.
      EXPECT_EQ(last.stored_field, 3u);
      EXPECT_EQ(Slice(sink.bytes(), last.end, last.stored), raw);
    } else {
      EXPECT_EQ(last.codec, kCodecZstd);
      EXPECT_LT(last.stored, r.size);
      ExpectPadded(sink.bytes(), last);
    }
    // Truncation belongs to coding that grew. A block that shrinks is patched in place, and a
    // store-coded stream is written stored without a failed attempt.
    EXPECT_EQ(progress_at_truncate.has_value(), k.random);
    if (progress_at_truncate) {
      // In the split case the first block's 150 KiB stay counted while the 350 KiB of the streamed
      // attempt are gone; without a first block the counter is back at 0.
      EXPECT_EQ(*progress_at_truncate, k.split ? 150 * KiB : 0);
    }
    EXPECT_EQ(c.progress.load(), 500 * KiB);
    ExpectExtracts(c, sink.bytes());
  }
}

// One 70 KiB block over files of 40 and 30 KiB, spoiled in one way per case. The run must return
// false with exactly the given message, with one worker and with two.
TEST(BlockJobs, FailuresEndTheRunWithTheirMessage) {
  struct Case {
    const char* what;
    i32 kind;
    std::function<void(Compression&, TestSink&)> arrange;
    std::string error;
  };
  // For the sink cases, write 0 is the front. Write 1 is therefore the first one for the block,
  // and in the streamed case write 2 carries coded bytes after the header.
  const std::vector<Case> cases = {
      {"unreadable member", kBlockEncode,
       [](Compression& c, TestSink&) { c.reader.fail_index = 1; }, "cannot read f1"},
      {"unreadable member, streamed", kBlockStreamed,
       [](Compression& c, TestSink&) { c.reader.fail_index = 1; }, "cannot read f1"},
      {"member shrank", kBlockEncode,
       [](Compression& c, TestSink&) { c.reader.Replace(1, Bytes(10)); }, "cannot read f1"},
      {"input ends early", kBlockEncode,
       [](Compression& c, TestSink&) {
         // Stream and block grow together, so they still agree with each other, but the files hold
         // 5 bytes fewer than the block asks for.
         c.streams[0].size += 5;
         c.blocks[0].size += 5;
       },
       "a file changed while being read"},
      {"input ends early, streamed", kBlockStreamed,
       [](Compression& c, TestSink&) {
         // The same mismatch on the streamed path, where the shortage shows up while the codec is
         // already pulling its input.
         c.streams[0].size += 5;
         c.blocks[0].size += 5;
       },
       "a file changed while being read"},
      {"record not written", kBlockEncode, [](Compression&, TestSink& s) { s.fail_write = 1; },
       "cannot write the archive"},
      {"header not written, streamed", kBlockStreamed,
       [](Compression&, TestSink& s) { s.fail_write = 1; }, "cannot write the archive"},
      {"coded bytes not written, streamed", kBlockStreamed,
       [](Compression&, TestSink& s) { s.fail_write = 2; }, "cannot write the archive"},
      {"size not patched, streamed", kBlockStreamed,
       [](Compression&, TestSink& s) { s.fail_write_at = true; }, "cannot write the archive"},
      {"not truncated, streamed", kBlockStreamed,
       [](Compression& c, TestSink& s) {
         // Truncation is tried only after coding that does not shrink, so the text is replaced by
         // random bytes of the same length; the entries' sizes stay right.
         c.reader.Replace(0, Random(c.files[0].size(), 9));
         c.files[0] = Random(c.files[0].size(), 9);
         c.reader.Replace(1, Random(c.files[1].size(), 10));
         s.fail_truncate = true;
       },
       "cannot write the archive"},
      {"filter not built in", kBlockEncode,
       [](Compression& c, TestSink&) { c.streams[0].filter = 15; },
       "the unknown filter is not supported by this build"},
      {"filter not built in, streamed", kBlockStreamed,
       [](Compression& c, TestSink&) { c.streams[0].filter = 15; },
       "the unknown filter is not supported by this build"},
      // More stored sizes than files, so that the test's own table writer
      // has one for each.
      {"whole-file stream without a stored size for each file", kBlockEncode,
       [](Compression& c, TestSink&) {
         c.streams[0].filter = kFilterXlsx;
         c.streams[0].filtered_sizes = {1, 2, 3};
       },
       "the xlsx stream has no stored size for each of its files"},
      {"cancelled", kBlockEncode, [](Compression& c, TestSink&) { c.cancel = true; }, "cancelled"},
      {"cancelled, streamed", kBlockStreamed, [](Compression& c, TestSink&) { c.cancel = true; },
       "cancelled"},
  };
  for (const Case& k : cases) {
    for (i32 threads : {1, 2}) {
      SCOPED_TRACE(testing::Message() << k.what << ", " << threads << " threads");
      StreamingZstd codec;
      Compression c({Text(40 * KiB), Text(30 * KiB)});
      c.Cut(c.AddStream({0, 1}, &codec, kClassText), 70 * KiB, k.kind);
      TestSink sink;
      // The case is arranged once the block exists and before the plan is taken, so the plan sees
      // the changed streams, blocks and flags.
      k.arrange(c, sink);
      BlockJobPlan plan = c.Plan();
      plan.worker_count = threads;
      EXPECT_FALSE(c.Run(plan, sink));
      EXPECT_EQ(c.results.error, k.error);
    }
  }
}

// Memory exhaustion and threads that cannot start, wherever they happen,
// end the run with the out-of-memory message; no exception escapes.
TEST(BlockJobs, RunningOutOfMemoryIsReportedNotThrown) {
  // The failure may strike in the codec, on starting a thread, or while the block's buffer is
  // made.
  const u64 n = 64 * KiB;
  struct Case {
    const char* what;
    i32 kind;
    std::function<void()> encode_throws;
    bool stream_throws;
    bool huge_block;
    u64 figure;  // the bytes the message names
  };
  // The figure differs by kind: for blocks coded whole it is the 123 MiB set as the block's cost,
  // while for the streamed one it is 4 * 65536 + 67108864 = 67371008 bytes, whatever the cost
  // says.
  const std::vector<Case> cases = {
      {"allocation while coding", kBlockEncode, [] { throw std::bad_alloc(); }, false, false,
       123 * MiB},
      {"thread start while coding", kBlockEncode,
       [] {
         // This is the error std::thread throws when the system cannot start another thread; it is
         // not a bad_alloc, so it needs to be caught separately.
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       false, false, 123 * MiB},
      {"allocation while streaming", kBlockStreamed, nullptr, true, false, 4 * n + 67108864},
      {"block buffer", kBlockEncode, nullptr, false, true, 123 * MiB},
  };
  for (const Case& k : cases) {
    for (i32 threads : {1, 2}) {
      SCOPED_TRACE(testing::Message() << k.what << ", " << threads << " threads");
      StreamingZstd streaming;
      streaming.throw_in_stream = k.stream_throws;
      // Ten bytes of output shrink a block of 64 KiB, so in the buffer case the first block is
      // fine and the failure comes from the second.
      FakeCodec fake(kCodecZstd, "fake", Fixed(10));
      fake.before = k.encode_throws;
      const Codec* codec = k.kind == kBlockStreamed ? static_cast<const Codec*>(&streaming) : &fake;
      Compression c({Text(n), Text(n)});
      c.Cut(c.AddStream({0}, codec), n, k.kind);
      c.Cut(c.AddStream({1}, codec), n, k.kind);
      for (JobCost& cost : c.costs) cost.memory = 123 * MiB;
      if (k.huge_block) {
        // Stream and block get the same size, 2^64 - 1, which no buffer can have. The first stream
        // keeps its normal size.
        c.streams[1].size = kAllOnes;
        c.blocks[1].size = kAllOnes;
      }
      BlockJobPlan plan = c.Plan();
      plan.worker_count = threads;
      MemoryArchive sink;
      EXPECT_FALSE(c.Run(plan, sink));
      EXPECT_EQ(c.results.error, OutOfMemory(false, k.figure));
    }
  }
}

// Prepares a background coding as if it had read coded_input. Progress goes to the run's counter,
// but cancelling goes through the trial's own flag. That flag's address stays valid because the
// object is on the heap and only the pointer is moved. The caller still has to set the future, and
// the output and result flags if the trial is to count as finished.
std::unique_ptr<Compress::Speculative> Speculation(Compression& c, const Codec* codec,
                                                   const Bytes& coded_input) {
  auto x = std::make_unique<Compress::Speculative>();
  x->size = coded_input.size();
  x->codec = codec;
  x->progress.counter = &c.progress;
  x->progress.cancel = &x->cancel;
  x->crc = Crc32c(coded_input.data(), coded_input.size());
  return x;
}

// An adopted background coding is used when it read what the job read; when
// a file changed in between, the job codes its own read, so that the record's
// CRC is always the CRC of the bytes coded.
TEST(BlockJobs, AdoptedSpeculationIsUsedOnlyForTheSameBytes) {
  struct Case {
    const char* what;
    bool finished;
    bool file_changed;
    bool used;
  };
  const Case cases[] = {
      {"finished", true, false, true},
      {"did not finish", false, false, false},
      {"file changed between the reads", true, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    StreamingZstd codec;
    const Bytes first = Text(80 * KiB);
    Compression c({first});
    c.Cut(c.AddStream({0}, &codec, kClassText), 80 * KiB);
    auto x = Speculation(c, &codec, first);
    x->output.clear();
    // Coded with the same zstd-3 that StreamingZstd wraps, so the archive extracts with the
    // trial's output as well as with the job's own.
    ASSERT_TRUE(MakeCodec("zstd-3")->Encode(first.data(), first.size(), BlockHint{}, x->output));
    x->ok = true;
    x->finished = k.finished;
    // A marker no real coding of 80 KiB would produce: finding 12.5 in the report means the
    // trial's result was taken.
    x->seconds = 12.5;
    // What the trial reported stays on the counter until the job takes it back.
    x->progress.Add(first.size());
    // A task that does nothing, so waiting for the trial ends at once and the result fields alone
    // decide the case.
    x->future = std::async(std::launch::async, [] {});
    if (k.file_changed) {
      Bytes changed = first;
      // One bit changes and the length does not, so the difference can be noticed by the CRC but
      // not by the size.
      changed[1000] ^= 0x20;
      c.reader.Replace(0, changed);
      c.files[0] = changed;
    }
    BlockJobPlan plan = c.Plan();
    plan.adopted = {x.get()};
    MemoryArchive sink;
    ASSERT_TRUE(c.Run(plan, sink)) << c.results.error;
    EXPECT_EQ(codec.encodes.load(), k.used ? 0 : 1);
    EXPECT_EQ(c.results.reports[0].seconds == 12.5, k.used);
    // The trial's output is given up in all three cases, used or not, so that it does not hold
    // memory after its block.
    EXPECT_TRUE(x->output.empty());
    EXPECT_EQ(x->progress.reported, 0u);
    // The trial had already added 81920 bytes. Had they not been taken back, the counter would end
    // at 163840.
    EXPECT_EQ(c.progress.load(), first.size());
    ExpectExtracts(c, sink.bytes());
  }
}

// The job waits for a trial that listens to its own flag alone, so the run's cancel must be passed
// on to it. If it were not, the wait would last until the trial gives up.
TEST(BlockJobs, CancelReachesAnAwaitedSpeculation) {
  StreamingZstd codec;
  Compression c({Text(50 * KiB)});
  c.Cut(c.AddStream({0}, &codec, kClassText), 50 * KiB);
  auto x = Speculation(c, &codec, c.files[0]);
  Compress::Speculative* trial = x.get();
  // A trial that runs until its own flag is set. It gives up after a minute,
  // thousands of times the job's polling interval, which only a cancel that
  // never reaches it would take.
  std::atomic<bool> stopped_by_flag{false};
  x->future = std::async(std::launch::async, [trial, &stopped_by_flag] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!trial->cancel.load() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Tells the two ways out of the loop apart: stopped by the flag, or out of time.
    stopped_by_flag = trial->cancel.load();
  });
  BlockJobPlan plan = c.Plan();
  plan.adopted = {x.get()};
  MemoryArchive sink;
  bool ok = true;
  // The flag comes once the block has been read: from then on its job runs
  // to the coding, which waits for the adopted trial.
  const kavtest::CancelRun run = kavtest::CancelWhen(
      c.cancel, [&c] { return c.reader.reads.load() + c.reader.read_ats.load() > 0; },
      [&] { ok = c.Run(plan, sink); });
  // The run may return before the trial's thread has stored its result. Waiting here makes that
  // value ready to check and keeps the locals the thread uses alive until it is done.
  x->future.wait();
  // If the flag was not set while the run was going on, the checks below would say nothing about
  // the waiting, so the test stops here.
  ASSERT_TRUE(run.set_during_call);
  EXPECT_FALSE(ok);
  EXPECT_EQ(c.results.error, "cancelled");
  EXPECT_TRUE(x->cancel.load());
  EXPECT_TRUE(stopped_by_flag.load()) << "the trial ran until it gave up";
}

// The probe's coding of a whole stream is used when the probe read the same
// bytes; otherwise the block is coded again.
TEST(BlockJobs, ProbeOutputIsUsedOnlyForTheSameBytes) {
  for (bool file_changed : {false, true}) {
    SCOPED_TRACE(file_changed);
    StreamingZstd math;  // stands for the math codec the probe chose
    FakeCodec previous(kCodecBsc, "previous", Same());
    const Bytes first = Text(90 * KiB);
    Compression c({Slice(first, 0, 40 * KiB), Slice(first, 40 * KiB, 50 * KiB)});
    const u64 s = c.AddStream({0, 1}, &math, kClassText);
    c.Cut(s, 90 * KiB);
    // Alternative, previous and the probe's output together describe a stream whose codec the
    // probe has replaced and already tried on the whole stream.
    StreamCoding& coding = c.coding[s];
    coding.alternative = true;
    coding.previous = &previous;
    coding.expected_per_mib = MiB;  // anything up to the raw size is as expected
    ASSERT_TRUE(
        MakeCodec("zstd-3")->Encode(first.data(), first.size(), BlockHint{}, coding.probe_output));
    // The CRC runs over both files joined, in stream order, as the block will read them.
    coding.probe_crc = Crc32c(first.data(), first.size());
    if (file_changed) {
      Bytes changed = c.files[1];
      // The change is in the second file and keeps its length, so the check has to cover the whole
      // block and not just its beginning.
      changed[7] ^= 1;
      c.reader.Replace(1, changed);
      c.files[1] = changed;
    }
    MemoryArchive sink;
    ASSERT_TRUE(c.Run(c.Plan(), sink)) << c.results.error;
    EXPECT_EQ(math.encodes.load(), file_changed ? 1 : 0);
    // The coding is within the expected size in both rounds, so the replaced codec is not asked,
    // even when the block is coded again.
    EXPECT_EQ(previous.Sizes().size(), 0u);
    // The report names the stream's codec, although the probe's bytes were made here by a codec
    // called zstd-3.
    EXPECT_EQ(c.results.reports[0].codec, "zstd-stream");
    ExpectExtracts(c, sink.bytes());
  }
}

// A stream whose codec the probe replaced keeps the new codec's coding when
// it is about as small as measured, and otherwise lets the codec it replaced
// have the block when that does better.
TEST(BlockJobs, PreviousCodecCheck) {
  const u64 n = 2 * MiB;
  const u64 per_mib = 100000;
  // 100000 bytes per MiB over 2 MiB gives 200000, and 4096 bytes of slack are added. A coding of
  // exactly this size still counts as expected.
  const u64 bound = ((n * per_mib) >> 20) + 4096;  // 204096
  const auto none = [](u64) { return std::optional<u64>(); };
  // The previous codec's output: `sample` bytes for the 1 MiB sample, `whole`
  // for the whole block; nullopt fails.
  const auto previous_gives = [](std::optional<u64> sample, std::optional<u64> whole) {
    // Captured by value because the returned function outlives this call. Any size other than n is
    // taken to be the sample.
    return [=](u64 size) { return size == n ? whole : sample; };
  };
  struct Case {
    const char* what;
    FakeCodec::SizeFor primary;
    FakeCodec::SizeFor previous;
    std::string codec;
    u64 stored;
    std::vector<u64> previous_calls;
  };
  // Three bytes over the bound is 204099. A sample of 102050 per MiB scales to 204100, which is no
  // better, so the whole block is not tried; 100000 scales to 200000 and is. If the new codec
  // fails there is nothing to compare, and the previous one gets the whole block without a sample.
  // A sample that fails does not rule out the whole block, as the last case shows.
  const std::vector<Case> cases = {
      {"at the bound", Fixed(bound), previous_gives(1, 1), "math", bound, {}},
      {"over the bound, sample no better",
       Fixed(bound + 3),
       previous_gives(102050, 1),
       "math",
       bound + 3,
       {MiB}},
      {"over the bound, previous better",
       Fixed(bound + 3),
       previous_gives(100000, 200000),
       "previous",
       200000,
       {MiB, n}},
      {"previous fails on the whole",
       Fixed(bound + 3),
       previous_gives(100000, std::nullopt),
       "math",
       bound + 3,
       {MiB, n}},
      {"previous no better on the whole",
       Fixed(bound + 3),
       previous_gives(100000, bound + 3),
       "math",
       bound + 3,
       {MiB, n}},
      {"math fails", none, previous_gives(1, 300000), "previous", 300000, {n}},
      {"both fail", none, none, "store", n, {n}},
      {"previous fails, math grows", Fixed(n + 9), none, "store", n, {MiB, n}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FakeCodec math(kCodecMathcodec, "math", k.primary);
    FakeCodec previous(kCodecBsc, "previous", k.previous);
    Compression c({Random(MiB, 1), Random(MiB / 2, 2), Random(MiB / 2, 3)});
    const u64 s = c.AddStream({0, 1, 2}, &math);
    c.Cut(s, n);
    c.coding[s].alternative = true;
    c.coding[s].previous = &previous;
    c.coding[s].expected_per_mib = per_mib;
    MemoryArchive sink;
    ASSERT_TRUE(c.Run(c.Plan(), sink)) << c.results.error;
    EXPECT_EQ(c.results.reports[0].codec, k.codec);
    EXPECT_EQ(c.results.reports[0].stored, k.stored);
    // Compares the calls in order: MiB is the sample, n the whole block. An extra trial fails the
    // test even when the result is right.
    EXPECT_EQ(previous.Sizes(), k.previous_calls);
    // The new codec sees where files begin; the previous codec codes plainly.
    ASSERT_EQ(math.cuts.size(), 1u);
    // The files are 1, 0.5 and 0.5 MiB long, so the second begins at 1 MiB and the third at 1.5
    // MiB. The start of the block and its end are not listed.
    EXPECT_EQ(math.cuts[0], (std::vector<u64>{MiB, MiB + MiB / 2}));
    for (std::size_t i = 0; i < previous.cuts.size(); ++i) {
      EXPECT_TRUE(previous.cuts[i].empty());
      // The block is counted once already, and a second coding that reported as well would push
      // the counter past n.
      EXPECT_FALSE(previous.with_progress[i]);
    }
    EXPECT_EQ(c.progress.load(), n);
  }
}

TEST(BlockJobs, AlternativeBlockCodecMayWinByUpToOnePercent) {
  struct Case {
    const char* what;
    u64 n;
    u8 file_class;
    i32 kind;
    std::optional<u64> alternative_size;
    bool test;   // TriesAlternativeCodec
    bool tried;  // the block was coded with the alternative
    bool wins;
  };
  const u64 five = 5 * MiB;
  // The stream's codec gives 1000000 bytes, so the alternative may have up to 1010000 and loses at
  // 1010001. It also wins a tie. Where it must not be tried its size is 1, so a wrong trial would
  // win and show up. The stream-coded case separates the two flags: the stream qualifies, yet a
  // block of that kind is not tried.
  const Case cases[] = {
      {"1 % larger", five, kClassMedia, kBlockEncode, 1010000, true, true, true},
      {"tie", five, kClassBinary, kBlockEncode, 1000000, true, true, true},
      {"more than 1 % larger", five, kClassCompressed, kBlockEncode, 1010001, true, true, false},
      {"fails", five, kClassMedia, kBlockEncode, std::nullopt, true, true, false},
      {"4 MiB - 1", 4 * MiB - 1, kClassMedia, kBlockEncode, 1, false, false, false},
      {"4 MiB", 4 * MiB, kClassMedia, kBlockEncode, 1, true, true, true},
      {"text", five, kClassText, kBlockEncode, 1, false, false, false},
      {"executable", five, kClassExecutable, kBlockEncode, 1, false, false, false},
      {"stream-coded", five, kClassMedia, kBlockEncodeStream, 1, true, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FakeCodec bsc(kCodecBsc, "bsc-fake", Fixed(1000000));
    FakeCodec alternative(kCodecLzma, "alternative", [&k](u64) { return k.alternative_size; });
    Compression c({Random(k.n, 4)});
    const u64 s = c.AddStream({0}, &bsc, k.file_class);
    c.Cut(s, k.n, k.kind);
    BlockJobPlan plan = c.Plan();
    plan.alternative = &alternative;
    MemoryArchive sink;
    ASSERT_TRUE(c.Run(plan, sink)) << c.results.error;
    // The predicate is checked beside the run, because it looks at the stream and the size but not
    // at the kind of block.
    EXPECT_EQ(TriesAlternativeCodec(&alternative, c.streams[s], c.coding[s], k.n), k.test);
    EXPECT_EQ(alternative.Sizes().size(), k.tried ? 1u : 0u);
    EXPECT_EQ(c.results.reports[0].codec, k.wins ? "alternative" : "bsc-fake");
    EXPECT_EQ(c.results.reports[0].codec_id, k.wins ? kCodecLzma : kCodecBsc);
    for (bool with_progress : alternative.with_progress) EXPECT_FALSE(with_progress);
  }
  // No alternative codec, or a stream the probe took over: never tried.
  FakeCodec bsc(kCodecBsc, "bsc-fake", Fixed(1));
  StreamReport media;
  media.file_class = kClassMedia;
  StreamCoding coding;
  coding.codec = &bsc;
  EXPECT_FALSE(TriesAlternativeCodec(nullptr, media, coding, five));
  coding.alternative = true;
  // The codec passed is not null and the stream is the same as before, so the refusal comes from
  // coding.alternative alone.
  EXPECT_FALSE(TriesAlternativeCodec(&bsc, media, coding, five));
}

// A survey line with its timings (which must show three decimals) replaced by
// "T" and the size of the first survey codec's coding replaced by "N".
std::string Masked(const std::string& line) {
  // Starts with one empty field so that characters before the first comma have a place. An empty
  // line thus stays one empty field and comes back as an empty string.
  std::vector<std::string> fields(1);
  for (char ch : line) {
    if (ch == ',') {
      fields.emplace_back();
    } else {
      fields.back() += ch;
    }
  }
  const auto digits = [](const std::string& f) {
    return !f.empty() &&
           std::all_of(f.begin(), f.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  // Positions of the timings counted from 0 with "survey" as field 0: one for the block's own
  // coding and two for each of the two survey codecs. Shorter lines are allowed and skip the
  // missing ones.
  for (std::size_t i : {9, 12, 13, 17, 18}) {
    if (i >= fields.size()) continue;
    const std::string& f = fields[i];
    const std::size_t dot = f.find('.');
    // Digits, a dot and exactly three more digits: in "0.125" the dot is at 1 and the length is 5,
    // leaving 4. "0.12" does not pass.
    const bool timing = dot != std::string::npos && digits(f.substr(0, dot)) &&
                        f.size() - dot == 4 && digits(f.substr(dot + 1));
    // A wrong format stays visible in the line, so the comparison fails and prints the field that
    // caused it.
    fields[i] = timing ? "T" : "bad timing " + f;
  }
  // The test does not know in advance how small this coding gets, so it checks that the field is a
  // number and hides the value.
  if (fields.size() > 11 && digits(fields[11])) fields[11] = "N";
  std::string out;
  for (const std::string& f : fields) out += (out.empty() ? "" : ",") + f;
  return out;
}

TEST(BlockJobs, SurveyLinesDescribeEveryBlockAndItsTrials) {
  const auto zstd3 = MakeCodec("zstd-3");
  const auto zstd1 = MakeCodec("zstd-1");
  for (const std::optional<std::string>& own :
       {std::optional<std::string>(), std::optional<std::string>("zstd-3"),
        std::optional<std::string>("kavcm-max")}) {
    SCOPED_TRACE(own.value_or("unset"));
    Compression c({Text(100 * KiB), Random(20 * KiB, 6)});
    c.Cut(c.AddStream({0}, zstd3.get(), kClassText), 100 * KiB);
    c.Cut(c.AddStream({1}, zstd3.get()), 20 * KiB);
    BlockJobPlan plan = c.Plan();
    plan.survey = {zstd1.get(), c.store.get()};
    plan.survey_own = own;
    MemoryArchive sink;
    ASSERT_TRUE(c.Run(plan, sink)) << c.results.error;
    ASSERT_EQ(c.results.survey_lines.size(), 2u);
    const std::string first = "survey,0,0,0,0,0,102400,zstd-3," +
                              std::to_string(c.results.reports[0].stored) +
                              ",T,zstd-1,N,T,T,1,store,102400,T,T,1";
    const std::string second =
        "survey,1,1,4,0,0,20480,store,20480,T,zstd-1,N,T,T,1,store,20480,T,T,1";
    // survey_own selects blocks by the codec they ended up with. The random block is stored, so
    // "zstd-3" does not match it although its stream was given that codec; "kavcm-max" matches
    // neither, and unset selects both. A block left out keeps its place with an empty line.
    const bool first_surveyed = !own || *own == "zstd-3";
    const bool second_surveyed = !own;
    EXPECT_EQ(Masked(c.results.survey_lines[0]), first_surveyed ? first : "");
    EXPECT_EQ(Masked(c.results.survey_lines[1]), second_surveyed ? second : "");
  }
}

TEST(BlockJobs, AtMostFourSurveyTrialsRunAtOnce) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  // Each trial holds on until a second one has run beside it (giving up
  // after a minute, which only trials that never overlap would take), so that
  // an overlap does not depend on how the system schedules the workers.
  const auto trial = [&] {
    const int now = ++running;
    int seen = most.load();
    // Raises the maximum to `now` unless another thread has put it higher. A failed exchange
    // reloads `seen`, so the condition is checked again with the new value.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (most.load() < 2 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stays a little longer after the overlap, so that trials beyond the limit would have time to
    // start and be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --running;
  };
  FakeCodec first(kCodecZstd, "survey-a", Same());
  FakeCodec second(kCodecLzma, "survey-b", Same());
  first.before = trial;
  second.before = trial;
  const auto zstd = MakeCodec("zstd-1");
  std::vector<Bytes> files;
  // Lengths run from 4096 to 4119 bytes, so no two files are the same size, and each is one block
  // below the 64 KiB cut.
  for (int i = 0; i < 24; ++i) files.push_back(Text(4 * KiB + static_cast<u64>(i)));
  Compression c(files);
  for (u32 i = 0; i < 24; ++i) c.Cut(c.AddStream({i}, zstd.get(), kClassText), 64 * KiB);
  BlockJobPlan plan = c.Plan();
  // Twice the limit of four, with 24 blocks and two trials each, so a missing limit would have
  // room to show.
  plan.worker_count = 8;
  plan.survey = {&first, &second};
  MemoryArchive sink;
  ASSERT_TRUE(c.Run(plan, sink)) << c.results.error;
  EXPECT_LE(most.load(), 4);
  EXPECT_GE(most.load(), 2);
  for (const std::string& line : c.results.survey_lines) {
    EXPECT_NE(line.find(",survey-a,"), std::string::npos);
    EXPECT_NE(line.find(",survey-b,"), std::string::npos);
  }
  ExpectExtracts(c, sink.bytes());
}

TEST(BlockJobs, StreamBlockSize) {
  Tier tier;
  tier.block_size = 1073741824;
  struct Case {
    const char* what;
    std::string codec_name;  // settings' explicit codec
    u64 block_size;          // settings' explicit block size
    u8 split, kavcm_split;
    u64 tier_block;
    u8 id;
    u64 max_block;
    u8 file_class;
    u8 grouped, large_group;
    u64 size, total;
    bool probed;
    std::string previous;
    u64 expected;
  };
  const u64 G = 1073741824;
  // With the 4 passed to each call, 256 MiB split for cores gives 64 MiB. An executable coded by
  // kavcm is divided by its own size, 64 MiB to 16 MiB, and not by the total of 1 GiB; in a large
  // group it stays whole. An explicit block size comes before splitting but is still held to the
  // codec's limit.
  const std::vector<Case> cases = {
      {"explicit block size, no splitting", "", 4 * MiB, 1, 0, G, kCodecBsc, G, kClassBinary, 0, 0,
       256 * MiB, 256 * MiB, false, "", 4 * MiB},
      {"explicit block size over the codec's limit", "", 4 * MiB, 0, 0, G, kCodecBsc, MiB,
       kClassBinary, 0, 0, 256 * MiB, 256 * MiB, false, "", MiB},
      {"explicit codec: no limit but the codec's", "x", 0, 1, 0, 16 * MiB, kCodecBsc, G,
       kClassBinary, 0, 0, 256 * MiB, 256 * MiB, false, "", G},
      {"block size 0 becomes 1", "", 0, 0, 0, 0, kCodecBsc, G, kClassBinary, 0, 0, 10, 10, false,
       "", 1},
      {"grouped: the codec's limit", "", 0, 0, 0, MiB, kCodecBsc, 256 * MiB, kClassBinary, 1, 0, G,
       G, false, "", 256 * MiB},
      {"grouped, unbounded codec", "", 0, 0, 0, MiB, kCodecStore, kAllOnes, kClassBinary, 1, 0, G,
       G, false, "", G},
      {"split for cores", "", 0, 1, 0, G, kCodecBsc, G, kClassBinary, 0, 0, 256 * MiB, 256 * MiB,
       false, "", 64 * MiB},
      {"store is not split", "", 0, 1, 0, G, kCodecStore, kAllOnes, kClassBinary, 0, 0, 256 * MiB,
       256 * MiB, false, "", G},
      {"split limited to kavcm", "", 0, 1, 1, G, kCodecBsc, G, kClassBinary, 0, 0, 256 * MiB,
       256 * MiB, false, "", G},
      {"kavcm executable split on its own size", "", 0, 1, 1, G, kCodecKavcm, kAllOnes,
       kClassExecutable, 0, 0, 64 * MiB, G, false, "", 16 * MiB},
      {"kavcm executable in a large group", "", 0, 1, 1, G, kCodecKavcm, kAllOnes, kClassExecutable,
       0, 1, 64 * MiB, G, false, "", G},
      {"kavcm text", "", 0, 1, 1, G, kCodecKavcm, kAllOnes, kClassText, 0, 0, 256 * MiB, 256 * MiB,
       false, "", 64 * MiB},
      {"LZMA2 split without the tier's flag", "", 0, 0, 0, G, kCodecLzma, G, kClassBinary, 0, 0,
       64 * MiB, 64 * MiB, false, "", 16 * MiB},
      {"LZMA2 with an explicit codec", "x", 0, 0, 0, G, kCodecLzma, G, kClassBinary, 0, 0, 64 * MiB,
       64 * MiB, false, "", G},
      {"probed stream", "", 0, 0, 0, G, kCodecMathcodec, G, kClassBinary, 0, 0, 64 * MiB, 64 * MiB,
       true, "bsc-e2", 16 * MiB},
      {"probed text that kavcm-super coded", "", 0, 0, 0, G, kCodecMathcodec, G, kClassText, 0, 0,
       64 * MiB, 64 * MiB, true, "kavcm-super", 32 * MiB},
      {"probed, grouped", "", 0, 0, 0, G, kCodecMathcodec, G, kClassBinary, 1, 0, 64 * MiB,
       64 * MiB, true, "bsc-e2", 16 * MiB},
      {"probed with an explicit block size", "", 4 * MiB, 0, 0, G, kCodecMathcodec, G, kClassBinary,
       0, 0, 64 * MiB, 64 * MiB, true, "bsc-e2", 4 * MiB},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    tier.split = k.split;
    tier.kavcm_split = k.kavcm_split;
    tier.block_size = k.tier_block;
    Settings settings;
    settings.codec = k.codec_name;
    // An explicit codec goes with no tier at all, so in those cases the tier's values set above
    // must have no effect.
    settings.tier = k.codec_name.empty() ? &tier : nullptr;
    settings.block_size = k.block_size;
    FakeCodec codec(k.id, "codec", Same());
    codec.max_block = k.max_block;
    // The id is the same in all probed cases; what sets the 32 MiB case apart from the 16 MiB ones
    // is this codec's name together with the text class.
    FakeCodec previous(kCodecKavcm, k.previous, Same());
    StreamReport report;
    report.file_class = k.file_class;
    report.grouped = k.grouped;
    report.large_group = k.large_group;
    report.size = k.size;
    StreamCoding coding;
    coding.codec = &codec;
    coding.alternative = k.probed;
    coding.previous = k.probed ? &previous : nullptr;
    EXPECT_EQ(StreamBlockSize(settings, 4, 64 * G, report, coding, k.total), k.expected);
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
