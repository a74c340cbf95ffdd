#include "core/container/stream_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/filters/filter_dotnet.h"
#include "core/filters/filter_ids.h"
#include "core/filters/filter_stream.h"
#include "core/filters/filter_unwind.h"
#include "core/filters/sheets_filter.h"
#include "core/filters/whole_filter.h"
#include "tests/support/sheet_sample.h"
#include "tests/support/dotnet_builder.h"
#include "tests/support/pe_builder.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;

// Records every call as one line ("open 3", "write 3 abc", ...) and every
// file's bytes; fails the named operation on the named id with "refused".
class RecordingWriter final : public EntryWriter {
 public:
  bool Directory(const Entry& e, std::string*) override { return Log("dir " + e.name); }
  bool Open(u64 id, const Entry&, std::string* error) override {
    return Call("open", id, error);
  }
  bool Write(u64 id, const u8* data, u64 n, std::string* error) override {
    bytes[id].insert(bytes[id].end(), data, data + n);
    if (log_bytes) return Call("write", id, error, " " + std::string(data, data + n));
    return Call("write", id, error);
  }
  bool Close(u64 id, std::string* error) override { return Call("close", id, error); }
  bool Commit(u64 id, std::string* error) override { return Call("commit", id, error); }
  void Abort(u64 id) override { Log("abort " + std::to_string(id)); }

  std::vector<std::string> log;
  std::map<u64, Bytes> bytes;
  bool log_bytes = true;
  std::string fail_op;
  u64 fail_id = kAllOnes;

 private:
  bool Log(const std::string& line) {
    log.push_back(line);
    return true;
  }
  bool Call(const std::string& op, u64 id, std::string* error, const std::string& tail = "") {
    Log(op + " " + std::to_string(id) + tail);
    if (op != fail_op || id != fail_id) return true;
    *error = "refused";
    failed = true;
    return false;
  }
};

Entry File(const std::string& name, u64 size, u32 duplicate_of = kNotDuplicate) {
  Entry e;
  e.name = name;
  e.size = size;
  e.duplicate_of = duplicate_of;
  return e;
}

bool WriteText(StreamWriter& s, const std::string& text) {
  return s.Write(reinterpret_cast<const u8*>(text.data()), text.size());
}

// Stream of A (5 bytes) then B (3 bytes); C copies A.
struct Fixture {
  std::vector<Entry> entries = {File("a", 5), File("b", 3), File("c", 5, 0)};
  std::vector<std::vector<u32>> duplicates = {{2}, {}, {}};
  StreamReport report;
  RecordingWriter writer;
  std::atomic<u64> progress{0};

  explicit Fixture(u8 filter = kFilterNone) {
    report.filter = filter;
    report.members = {0, 1};
  }
  StreamWriter Make() { return StreamWriter(writer, entries, report, duplicates, &progress, 2); }
};

using Log = std::vector<std::string>;

TEST(StreamWriter, FileSpanningTwoBlocksCommitsAfterTheSecondWithItsDuplicate) {
  Fixture f;
  StreamWriter s = f.Make();
  ASSERT_TRUE(WriteText(s, "aaa"));
  ASSERT_TRUE(s.Verified());
  EXPECT_EQ(f.writer.log, (Log{"open 0", "open 2", "write 0 aaa", "write 2 aaa"}))
      << "still open after the first block's verification";
  EXPECT_EQ(f.progress.load(), 0u);
  f.writer.log.clear();

  ASSERT_TRUE(WriteText(s, "aabbb"));
  EXPECT_EQ(f.writer.log, (Log{"write 0 aa", "write 2 aa", "close 0", "close 2", "open 1",
                               "write 1 bbb", "close 1"}))
      << "nothing is committed before the block is verified";
  EXPECT_EQ(f.progress.load(), 5u) << "the duplicate's size, when it is closed";
  f.writer.log.clear();

  ASSERT_TRUE(s.Verified());
  EXPECT_EQ(f.writer.log, (Log{"commit 0", "commit 2", "commit 1"}));
  f.writer.log.clear();
  ASSERT_TRUE(s.End());
  s.Abort();
  EXPECT_TRUE(f.writer.log.empty()) << "committed files are never aborted";
  EXPECT_EQ(f.writer.bytes[2], f.writer.bytes[0]);
  EXPECT_TRUE(s.error.empty());
}

// A block checked before it is written commits each file as soon as it
// closes, with its duplicates, so that the entry writer never holds all the
// files of a block at once; a file the block only begins stays open until a
// later block closes it.
TEST(StreamWriter, ACheckedBlockCommitsEachFileAsItCloses) {
  Fixture f;
  StreamWriter s = f.Make();
  const std::string first = "aaaaab";
  ASSERT_TRUE(s.WriteVerified(reinterpret_cast<const u8*>(first.data()), first.size()));
  EXPECT_EQ(f.writer.log, (Log{"open 0", "open 2", "write 0 aaaaa", "write 2 aaaaa", "close 0",
                               "close 2", "commit 0", "commit 2", "open 1", "write 1 b"}));
  f.writer.log.clear();
  const std::string second = "bb";
  ASSERT_TRUE(s.WriteVerified(reinterpret_cast<const u8*>(second.data()), second.size()));
  EXPECT_EQ(f.writer.log, (Log{"write 1 bb", "close 1", "commit 1"}));
  f.writer.log.clear();
  ASSERT_TRUE(s.End());
  s.Abort();
  EXPECT_TRUE(f.writer.log.empty()) << "everything was committed";
  EXPECT_EQ(f.writer.bytes[1], Bytes({'b', 'b', 'b'}));
}

TEST(StreamWriter, DamagedStreamsFailAndAbortWhatIsOpen) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks;  // each followed by Verified()
    bool end;                         // End() after the blocks
    std::string message;
    Log aborted;
  };
  const Case cases[] = {
      {"one byte too many, last file closed", {"aaaaab", "bbX"}, false,
       "a block holds more bytes than the stream's files", {"abort 1"}},
      {"one byte too many in the only block", {"aaaaabbbX"}, false,
       "a block holds more bytes than the stream's files", {"abort 0", "abort 2", "abort 1"}},
      {"last member one byte short", {"aaaaab", "b"}, true,
       "the blocks end before the stream's files do", {"abort 1"}},
      {"second member never started", {"aaaaa"}, true,
       "the blocks end before the stream's files do", {}},
      {"first block cut inside a file", {"aa"}, true,
       "the blocks end before the stream's files do", {"abort 0", "abort 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    StreamWriter s = f.Make();
    bool ok = true;
    for (const std::string& block : c.blocks) {
      ok = WriteText(s, block) && s.Verified();
      if (!ok) break;
    }
    if (ok && c.end) ok = s.End();
    EXPECT_FALSE(ok);
    EXPECT_EQ(s.error, c.message);
    EXPECT_FALSE(WriteText(s, "a")) << "refuses every byte after a failure";
    f.writer.log.clear();
    s.Abort();
    EXPECT_EQ(f.writer.log, c.aborted);
    f.writer.log.clear();
    s.Abort();
    EXPECT_TRUE(f.writer.log.empty()) << "each file is aborted once";
  }
}

TEST(StreamWriter, DestructorAbortsFilesNotCommitted) {
  Fixture f;
  {
    StreamWriter s = f.Make();
    ASSERT_TRUE(WriteText(s, "aaaaab"));
    ASSERT_TRUE(s.Verified());
    ASSERT_TRUE(WriteText(s, "b"));
    f.writer.log.clear();
  }
  EXPECT_EQ(f.writer.log, (Log{"abort 1"}));
}

TEST(StreamWriter, EntryWriterFailuresStopWithTheirMessage) {
  struct Case {
    const char* op;
    u64 id;
    Log aborted;  // by Abort() after the failure
  };
  const Case cases[] = {
      {"open", 2, {"abort 0"}},       {"write", 2, {"abort 0", "abort 2"}},
      {"close", 1, {"abort 0", "abort 2", "abort 1"}},
      {"commit", 2, {"abort 2", "abort 1"}},
      {"open", 1, {"abort 0", "abort 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.id));
    Fixture f;
    f.writer.fail_op = c.op;
    f.writer.fail_id = c.id;
    StreamWriter s = f.Make();
    EXPECT_FALSE(WriteText(s, "aaaaabbb") && s.Verified() && s.End());
    EXPECT_EQ(s.error, "refused");
    f.writer.log.clear();
    s.Abort();
    EXPECT_EQ(f.writer.log, c.aborted);
  }
}

TEST(StreamWriter, FilterNotBuiltInFailsCleanlyNamingIt) {
  for (u8 filter : {u8{15}, u8{200}}) {
    SCOPED_TRACE(static_cast<int>(filter));
    const std::string message = "the unknown filter is not supported by this build";
    {
      Fixture f(filter);
      StreamWriter s = f.Make();
      EXPECT_FALSE(WriteText(s, "aaaaabbb"));
      EXPECT_EQ(s.error, message);
      EXPECT_TRUE(f.writer.log.empty()) << "no file is opened";
    }
    {
      Fixture f(filter);
      StreamWriter s = f.Make();
      EXPECT_FALSE(s.End()) << "a stream without blocks";
      EXPECT_EQ(s.error, message);
    }
    {
      Fixture f(filter);
      f.report.members.clear();
      StreamWriter s = f.Make();
      EXPECT_TRUE(s.End()) << "nothing to unfilter";
    }
  }
}

// A worksheet stream of files stored filtered, unchanged, filtered: each
// comes out whole and in member order whatever the blocks and the number of
// unfiltering tasks, the unchanged file only after the first was restored.
struct SheetsFixture {
  std::vector<Bytes> files = {kavtest::SheetSample(150, 1), kavtest::SampleRandom(3000, 3),
                              kavtest::SheetSample(60, 2)};
  std::vector<Entry> entries;
  std::vector<std::vector<u32>> duplicates = {{}, {}, {}};
  StreamReport report;
  Bytes stream;
  RecordingWriter writer;
  SheetsFixture() {
    writer.log_bytes = false;
    report.filter = kFilterXlsx;
    for (u32 i = 0; i < files.size(); ++i) {
      entries.push_back(File("f" + std::to_string(i), files[i].size()));
      report.members.push_back(i);
      Bytes stored;
      XlsxFilterFile(files[i].data(), files[i].size(), &stored);
      report.filtered_sizes.push_back(stored.size());
      stream.insert(stream.end(), stored.begin(), stored.end());
    }
    report.size = stream.size();
  }
  StreamWriter Make(int threads) {
    return StreamWriter(writer, entries, report, duplicates, nullptr, threads);
  }
};

TEST(StreamWriter, WholeFileFiltersRestoreFilesInOrder) {
  for (int threads : {1, 3}) {
    for (u64 block : {u64{1}, u64{777}, u64{1} << 20}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, blocks of " << block);
      SheetsFixture f;
      ASSERT_EQ(f.stream[0], 1);
      ASSERT_EQ(f.stream[f.report.filtered_sizes[0]], 0);
      StreamWriter s = f.Make(threads);
      for (u64 at = 0; at < f.stream.size(); at += block) {
        ASSERT_TRUE(s.Write(f.stream.data() + at, std::min<u64>(block, f.stream.size() - at)));
        ASSERT_TRUE(s.Verified());
      }
      ASSERT_TRUE(s.End()) << s.error;
      for (u32 i = 0; i < f.files.size(); ++i) EXPECT_EQ(f.writer.bytes[i], f.files[i]) << i;
      std::vector<std::string> opens;
      for (const std::string& line : f.writer.log) {
        if (line.rfind("open", 0) == 0 || line.rfind("commit", 0) == 0) opens.push_back(line);
      }
      if (block == 1) {
        EXPECT_EQ(opens, (Log{"open 0", "commit 0", "open 1", "commit 1", "open 2", "commit 2"}));
      } else if (block > f.stream.size()) {
        EXPECT_EQ(opens, (Log{"open 0", "open 1", "commit 0", "commit 1", "open 2", "commit 2"}))
            << "the last file is restored at the end";
      }
    }
  }
}

// The restores under way are held to the memory budget by their estimates:
// with room for all, the three worksheets are restored at once and come out
// at the end; with room for two, the third waits for the first; with room
// for none, each runs alone. The files and their order never change.
TEST(StreamWriter, WholeFileRestoresAreHeldToTheMemoryBudget) {
  SheetsFixture f;
  Bytes third = kavtest::SheetSample(90, 3), stored;
  XlsxFilterFile(third.data(), third.size(), &stored);
  f.files[1] = third;
  f.entries[1].size = third.size();
  f.report.filtered_sizes[1] = stored.size();
  f.stream.clear();
  f.report.size = 0;
  u64 estimates[3];
  const WholeFileFilter* sheets = WholeFilter(kFilterXlsx);
  for (u32 i = 0; i < 3; ++i) {
    Bytes form;
    XlsxFilterFile(f.files[i].data(), f.files[i].size(), &form);
    ASSERT_EQ(form[0], 1);
    estimates[i] = sheets->restore_memory(form.data(), form.size(), f.files[i].size());
    EXPECT_GT(estimates[i], 2 * f.files[i].size());
    f.stream.insert(f.stream.end(), form.begin(), form.end());
    f.report.size += form.size();
  }
  ASSERT_LE(estimates[2], estimates[0]) << "the third fits where the first was";
  struct Case {
    const char* what;
    u64 memory;
    Log order;
  };
  const std::vector<Case> cases = {
      {"room for all", kAllOnes, {"open 0", "open 1", "open 2", "commit 0", "commit 1", "commit 2"}},
      {"room for two", estimates[0] + estimates[1],
       {"open 0", "commit 0", "open 1", "open 2", "commit 1", "commit 2"}},
      {"room for none", 1, {"open 0", "open 1", "commit 0", "commit 1", "open 2", "commit 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingWriter writer;
    writer.log_bytes = false;
    StreamWriter s(writer, f.entries, f.report, f.duplicates, nullptr, 3, c.memory);
    ASSERT_TRUE(s.Write(f.stream.data(), f.stream.size())) << s.error;
    ASSERT_TRUE(s.Verified()) << s.error;
    ASSERT_TRUE(s.End()) << s.error;
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(writer.bytes[i], f.files[i]) << i;
    Log order;
    for (const std::string& line : writer.log) {
      if (line.rfind("open", 0) == 0 || line.rfind("commit", 0) == 0) order.push_back(line);
    }
    EXPECT_EQ(order, c.order);
  }
}

TEST(StreamWriter, DamagedWholeFileStreamsFail) {
  struct Case {
    const char* what;
    std::function<void(SheetsFixture&)> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unchanged file stored one byte longer",
       [](SheetsFixture& f) {
         f.stream.insert(f.stream.begin() + static_cast<std::ptrdiff_t>(f.report.filtered_sizes[0]) + 5, 7);
         ++f.report.filtered_sizes[1];
       },
       "bad filtered length"},
      {"filtered form damaged",
       [](SheetsFixture& f) {
         std::fill(f.stream.begin() + 1, f.stream.begin() + static_cast<std::ptrdiff_t>(f.report.filtered_sizes[0]), 'x');
       },
       "f0 does not come back from its filter"},
      {"unknown mode", [](SheetsFixture& f) { f.stream[0] = 2; }, "f0 does not come back from its filter"},
      {"filtered form one byte short",
       [](SheetsFixture& f) {
         f.stream.pop_back();
         --f.report.filtered_sizes[2];
       },
       "f2 does not come back from its filter"},
      {"more bytes than the files", [](SheetsFixture& f) { f.stream.push_back(0); },
       "a block holds more bytes than the stream's files"},
      {"blocks end early", [](SheetsFixture& f) { f.stream.resize(f.stream.size() - 1); },
       "the blocks end before the stream's files do"},
      {"no stored size per member", [](SheetsFixture& f) { f.report.filtered_sizes.pop_back(); },
       "bad filtered length"},
      {"stored size 0", [](SheetsFixture& f) { f.report.filtered_sizes[1] = 0; }, "bad filtered length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SheetsFixture f;
    c.damage(f);
    StreamWriter s = f.Make(2);
    EXPECT_FALSE(s.Write(f.stream.data(), f.stream.size()) && s.Verified() && s.End());
    EXPECT_EQ(s.error, c.error);
  }
}

TEST(StreamWriter, EmptyStreamEnds) {
  Fixture f;
  f.report.members.clear();
  StreamWriter s = f.Make();
  EXPECT_TRUE(s.End());
  EXPECT_TRUE(f.writer.log.empty());
}

// Real files cut from blocks of odd sizes come out whole, each file
// committed only after the block holding its last byte.
TEST(StreamWriter, CutsRealFilesFromBlocksOfAnySize) {
  const std::vector<kavtest::Sample> samples = kavtest::AllSamples(200000);
  std::vector<Entry> entries;
  StreamReport report;
  Bytes stream;
  for (const kavtest::Sample& sample : samples) {
    if (sample.data.empty()) continue;  // empty files are in no stream
    report.members.push_back(static_cast<u32>(entries.size()));
    entries.push_back(File(sample.name, sample.data.size()));
    stream.insert(stream.end(), sample.data.begin(), sample.data.end());
  }
  const std::vector<std::vector<u32>> duplicates(entries.size());
  for (u64 block : {u64{1}, u64{4093}, u64{65536}, u64{1} << 20}) {
    SCOPED_TRACE(block);
    RecordingWriter writer;
    writer.log_bytes = false;
    StreamWriter s(writer, entries, report, duplicates, nullptr, 1);
    u64 done = 0;
    if (block == 1) {
      // One byte a call, as a streamed block may deliver them, verified once.
      for (u8 b : stream) ASSERT_TRUE(s.Write(&b, 1));
      done = stream.size();
      ASSERT_TRUE(s.Verified());
    }
    u64 ends = 0;  // where the next member ends in the stream
    std::size_t committed = 0;
    for (; done < stream.size(); done += std::min<u64>(block, stream.size() - done)) {
      ASSERT_TRUE(s.Write(stream.data() + done, std::min<u64>(block, stream.size() - done)));
      ASSERT_TRUE(s.Verified());
      const u64 end = done + std::min<u64>(block, stream.size() - done);
      while (committed < report.members.size() &&
             ends + entries[report.members[committed]].size <= end) {
        ends += entries[report.members[committed]].size;
        ++committed;
      }
      EXPECT_EQ(std::count_if(writer.log.begin(), writer.log.end(),
                              [](const std::string& l) { return l.rfind("commit", 0) == 0; }),
                static_cast<long>(committed));
    }
    ASSERT_TRUE(s.End());
    std::size_t m = 0;
    for (const kavtest::Sample& sample : samples) {
      if (sample.data.empty()) continue;
      EXPECT_EQ(writer.bytes[m], sample.data) << sample.name;
      ++m;
    }
  }
}

// A stream of `files` under `filter`, without duplicates.
struct FilteredStream {
  std::vector<Entry> entries;
  StreamReport report;
  std::vector<std::vector<u32>> duplicates;

  FilteredStream(const std::vector<Bytes>& files, u8 filter) {
    report.filter = filter;
    for (const Bytes& file : files) {
      report.members.push_back(static_cast<u32>(entries.size()));
      entries.push_back(File("f" + std::to_string(entries.size()), file.size()));
    }
    duplicates.resize(entries.size());
  }
};

// Writes `stream` in blocks of `block` bytes, each verified, and ends it;
// `after` sees the writer after each block with the bytes written so far.
void WriteInBlocks(StreamWriter& s, const Bytes& stream, u64 block,
                   const std::function<void(u64 written)>& after = nullptr) {
  for (u64 done = 0; done < stream.size(); done += block) {
    const u64 n = std::min<u64>(block, stream.size() - done);
    ASSERT_TRUE(s.Write(stream.data() + done, n));
    ASSERT_TRUE(s.Verified());
    if (after) after(done + n);
  }
  ASSERT_TRUE(s.End());
}

// A streaming filter is undone over the whole stream, position counted
// across files: blocks of any size, each verified, give back the files.
TEST(StreamWriter, StreamingFiltersAreUndoneAcrossFilesAndBlocks) {
  const Bytes elf(kavtest::SampleElf().begin(), kavtest::SampleElf().begin() + 1500000);
  const std::vector<Bytes> files = {Bytes(elf.begin(), elf.begin() + 700001),
                                    Bytes(elf.begin() + 700001, elf.end()), Bytes{0xE8}};
  for (u8 filter : {kFilterX86, kFilterX64, kFilterArm64, kFilterRiscv, kFilterBmp, kFilterUtf16}) {
    const FilteredStream f(files, filter);
    Bytes filtered = elf;
    filtered.push_back(0xE8);
    FilterEncode(filter, filtered.data(), filtered.size());
    for (u64 block : {u64{4093}, u64{1} << 20, u64{3} << 20}) {
      SCOPED_TRACE(testing::Message() << FilterName(filter) << " block " << block);
      RecordingWriter writer;
      writer.log_bytes = false;
      StreamWriter s(writer, f.entries, f.report, f.duplicates, nullptr, 1);
      WriteInBlocks(s, filtered, block);
      for (std::size_t m = 0; m < files.size(); ++m) EXPECT_EQ(writer.bytes[m], files[m]) << m;
    }
  }
}

// Small blocks wait in the filter's batch: a file is opened when the pending
// bytes are processed (at the latest at Verified), and the held-back tail of
// the stream comes out only at End.
TEST(StreamWriter, StreamingFilterReleasesAtVerifiedAndEnd) {
  Fixture f(kFilterX64);
  StreamWriter s = f.Make();
  Bytes data = {'a', 'a', 'a', 'a', 'a', 'b', 'b', 'b'};
  FilterEncode(kFilterX64, data.data(), data.size());
  ASSERT_TRUE(s.Write(data.data(), 8));
  EXPECT_TRUE(f.writer.log.empty()) << "below a batch nothing is processed";
  ASSERT_TRUE(s.Verified());
  EXPECT_EQ(f.writer.log, (Log{"open 0", "open 2", "write 0 aaa", "write 2 aaa"}))
      << "x64 holds back the last 5 bytes";
  f.writer.log.clear();
  ASSERT_TRUE(s.End());
  EXPECT_EQ(f.writer.log, (Log{"write 0 aa", "write 2 aa", "close 0", "close 2", "open 1",
                               "write 1 bbb", "close 1", "commit 0", "commit 2", "commit 1"}));
}

// Writes the filtered `stream` of `files` in small and large blocks: no file
// is opened before all its bytes arrived, and each comes back exactly.
void ExpectFilesRestored(const FilteredStream& f, const std::vector<Bytes>& files,
                         const Bytes& stream) {
  for (u64 block : {u64{1000}, u64{1} << 20}) {
    SCOPED_TRACE(block);
    RecordingWriter writer;
    writer.log_bytes = false;
    StreamWriter s(writer, f.entries, f.report, f.duplicates, nullptr, 1);
    WriteInBlocks(s, stream, block, [&](u64 written) {
      if (written < files[0].size()) {
        EXPECT_TRUE(writer.log.empty()) << "the first file is whole";
      }
    });
    for (std::size_t m = 0; m < files.size(); ++m) EXPECT_EQ(writer.bytes[m], files[m]) << m;
  }
}

// Under the x64 unwind filter each file is collected whole, its x64 filter
// undone from its own first byte, then its unwind data restored; a file is
// opened only once all its bytes arrived.
TEST(StreamWriter, UnwindFilterRestoresFileByFile) {
  const std::vector<Bytes> files = {kavtest::FramePeImage(40),
                                    Bytes(kavtest::SampleElf().begin(),
                                          kavtest::SampleElf().begin() + 300000),
                                    kavtest::FramePeImage(2), Bytes{0xE8, 0, 0, 0, 0}};
  const FilteredStream f(files, kFilterX64Unwind);
  Bytes stream;
  for (const Bytes& file : files) {
    Bytes filtered = file;
    X64PeEncodeFile(filtered.data(), filtered.size());
    stream.insert(stream.end(), filtered.begin(), filtered.end());
  }
  ExpectFilesRestored(f, files, stream);
  // One byte too many, and one byte short.
  for (int extra : {1, -1}) {
    RecordingWriter writer;
    StreamWriter s(writer, f.entries, f.report, f.duplicates, nullptr, 1);
    Bytes damaged = stream;
    damaged.resize(stream.size() + extra);
    const bool ok = s.Write(damaged.data(), damaged.size()) && s.Verified() && s.End();
    EXPECT_FALSE(ok);
    EXPECT_EQ(s.error, extra > 0 ? "a block holds more bytes than the stream's files"
                                 : "the blocks end before the stream's files do");
  }
}

// Under the .NET filter each file is collected whole and restored with
// DotnetDecode before it is opened.
TEST(StreamWriter, DotnetFilterRestoresFileByFile) {
  const std::vector<Bytes> files = {kavtest::BuildDotnetImage(true).bytes, Bytes{},
                                    kavtest::SampleText(), kavtest::BuildDotnetImage(false).bytes};
  const FilteredStream f(files, kFilterDotnet);
  Bytes stream;
  for (const Bytes& file : files) {
    Bytes filtered = file;
    ASSERT_TRUE(DotnetEncodeChecked(filtered.data(), filtered.size()));
    stream.insert(stream.end(), filtered.begin(), filtered.end());
  }
  ExpectFilesRestored(f, files, stream);
}

// A streamed block under a streaming filter passes batches on before its
// check: the files it closed on the way, and those before them still held
// back, are given up with it when it fails, never committed.
TEST(StreamWriter, ALostStreamedBlockTakesTheFilesItClosedOnItsWay) {
  const Bytes elf(kavtest::SampleElf().begin(), kavtest::SampleElf().begin() + 1500000);
  const std::vector<Bytes> files = {Bytes(elf.begin(), elf.begin() + 1000),
                                    Bytes(elf.begin() + 1000, elf.begin() + 300000),
                                    Bytes(elf.begin() + 300000, elf.end())};
  const FilteredStream f(files, kFilterX64);
  Bytes stream = elf;
  FilterEncode(kFilterX64, stream.data(), stream.size());
  RecordingWriter writer;
  writer.log_bytes = false;
  StreamWriter s(writer, f.entries, f.report, f.duplicates, nullptr, 1);
  ASSERT_TRUE(s.Write(stream.data(), 500));
  ASSERT_TRUE(s.Verified());
  // Over a batch: file 1 is closed on the way, file 2 opened.
  ASSERT_TRUE(s.Write(stream.data() + 500, 1200000));
  ASSERT_EQ(std::count(writer.log.begin(), writer.log.end(), "close 1"), 1);
  ASSERT_TRUE(s.Lose(stream.size() - 1200500));
  EXPECT_EQ(s.lost, (std::vector<u32>{0, 1, 2}));
  ASSERT_TRUE(s.End()) << s.error;
  for (const char* line : {"abort 0", "abort 1", "abort 2"}) {
    EXPECT_EQ(std::count(writer.log.begin(), writer.log.end(), line), 1) << line;
  }
  for (const std::string& line : writer.log) EXPECT_NE(line.rfind("commit", 0), 0u) << line;
}

// The bytes of stream[0, end) that a streaming filter, decoding them as they
// come in blocks of `block` bytes, has released; it holds back the rest
// until it sees what follows.
u64 ReleasedBy(u8 filter, Bytes stream, u64 block, u64 end) {
  FilterStream decoder{filter, false};
  u64 released = 0;
  for (u64 at = 0; at < end; at += block) {
    const u64 held = at - released;
    released += decoder.Process(stream.data() + released, held + std::min(block, end - at), false);
  }
  return released;
}

// A stream of five files (the second copied by a sixth entry) under each kind
// of filter, cut into blocks that end inside files, with one block lost:
// whole, or after a part of it was written unverified, as a streamed block
// that fails on its way. The files holding any of its bytes are given up
// (under a streaming filter, every file from the first the filter had not
// released whole before the block on) and never committed; every other file
// comes out whole and committed.
TEST(StreamWriter, ALostBlockLosesOnlyTheFilesInIt) {
  struct Kind {
    const char* what;
    u8 filter;
    std::vector<Bytes> files;
  };
  const Bytes elf(kavtest::SampleElf().begin(), kavtest::SampleElf().begin() + 60000);
  const auto cut = [](const Bytes& b, u64 from, u64 n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  const std::vector<Kind> kinds = {
      {"no filter", kFilterNone,
       {cut(elf, 0, 9000), cut(elf, 9000, 400), cut(elf, 9400, 15000), cut(elf, 24400, 3),
        cut(elf, 24403, 8000)}},
      // The second file ends two bytes before the third block, inside the
      // tail the filter holds back until it sees the next bytes.
      {"x64 over the stream", kFilterX64,
       {cut(elf, 0, 9000), cut(elf, 9000, 6334), cut(elf, 15334, 15000), cut(elf, 30334, 3),
        cut(elf, 30337, 8000)}},
      {"x64 with unwind data per file", kFilterX64Unwind,
       {kavtest::FramePeImage(40), cut(elf, 0, 700), kavtest::FramePeImage(6), Bytes{0xE8, 1, 2},
        cut(elf, 20000, 9000)}},
      {".NET per file", kFilterDotnet,
       {kavtest::BuildDotnetImage(true).bytes, cut(elf, 0, 500), kavtest::SampleRandom(7000, 4),
        kavtest::BuildDotnetImage(false).bytes, cut(elf, 500, 3000)}},
      {"worksheets whole", kFilterXlsx,
       {kavtest::SheetSample(150, 1), kavtest::SampleRandom(900, 3), kavtest::SheetSample(60, 2),
        kavtest::SampleRandom(5, 5), kavtest::SheetSample(90, 3)}},
  };
  for (const Kind& kind : kinds) {
    std::vector<Entry> entries;
    StreamReport report;
    report.filter = kind.filter;
    Bytes stream;
    std::vector<u64> ends;  // where each member's stored bytes end in the stream
    for (const Bytes& file : kind.files) {
      report.members.push_back(static_cast<u32>(entries.size()));
      entries.push_back(File("f" + std::to_string(entries.size()), file.size()));
      Bytes stored = file;
      if (kind.filter == kFilterX64Unwind) X64PeEncodeFile(stored.data(), stored.size());
      if (kind.filter == kFilterDotnet) DotnetEncodeChecked(stored.data(), stored.size());
      if (kind.filter == kFilterXlsx) {
        XlsxFilterFile(file.data(), file.size(), &stored);
        report.filtered_sizes.push_back(stored.size());
      }
      stream.insert(stream.end(), stored.begin(), stored.end());
      ends.push_back(stream.size());
    }
    if (kind.filter == kFilterX64) FilterEncode(kFilterX64, stream.data(), stream.size());
    entries.push_back(File("copy", kind.files[1].size(), 1));
    std::vector<std::vector<u32>> duplicates(entries.size());
    duplicates[1] = {5};
    const u64 block = stream.size() / 5 + 1;
    for (u64 lost_block = 0; lost_block * block < stream.size(); ++lost_block) {
      for (bool partly_written : {false, true}) {
        for (int threads : {1, 3}) {
          SCOPED_TRACE(testing::Message() << kind.what << ", block " << lost_block
                                          << (partly_written ? " partly written" : "") << ", "
                                          << threads << " threads");
          RecordingWriter writer;
          writer.log_bytes = false;
          StreamWriter s(writer, entries, report, duplicates, nullptr, threads);
          std::vector<u32> lost;
          for (u64 at = 0; at < stream.size(); at += block) {
            const u64 n = std::min(block, stream.size() - at);
            if (at / block != lost_block) {
              ASSERT_TRUE(s.Write(stream.data() + at, n)) << s.error;
              ASSERT_TRUE(s.Verified()) << s.error;
              continue;
            }
            const u64 written = partly_written ? n / 2 : 0;
            ASSERT_TRUE(s.Write(stream.data() + at, written)) << s.error;
            ASSERT_TRUE(s.Lose(n - written)) << s.error;
            lost = s.lost;
          }
          ASSERT_TRUE(s.End()) << s.error;
          EXPECT_TRUE(s.lost == lost) << "only the loss gives files up";
          // Which members meet the lost block's bytes; under the streaming
          // filter, every member not released whole before them.
          const u64 from = lost_block * block, to = std::min(from + block, stream.size());
          const bool streaming = kind.filter == kFilterX64;
          const u64 released = streaming ? ReleasedBy(kind.filter, stream, block, from) : 0;
          std::set<u32> expected;
          for (u32 m = 0; m < 5; ++m) {
            const u64 start = m == 0 ? 0 : ends[m - 1];
            const bool meets = start < to && ends[m] > from;
            const bool held = streaming && ends[m] > released;
            if (meets || held) expected.insert(m);
          }
          if (expected.count(1) > 0) expected.insert(5);
          EXPECT_EQ(std::set<u32>(lost.begin(), lost.end()), expected);
          for (u32 id = 0; id < entries.size(); ++id) {
            const bool opened = std::count(writer.log.begin(), writer.log.end(),
                                           "open " + std::to_string(id)) > 0;
            const bool committed = std::count(writer.log.begin(), writer.log.end(),
                                              "commit " + std::to_string(id)) > 0;
            const bool aborted = std::count(writer.log.begin(), writer.log.end(),
                                            "abort " + std::to_string(id)) > 0;
            if (expected.count(id) > 0) {
              EXPECT_FALSE(committed) << id;
              EXPECT_EQ(aborted, opened) << id << ": aborted where it was opened";
            } else {
              EXPECT_TRUE(committed) << id;
              EXPECT_FALSE(aborted) << id;
              EXPECT_EQ(writer.bytes[id], kind.files[id == 5 ? 1 : id]) << id;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
