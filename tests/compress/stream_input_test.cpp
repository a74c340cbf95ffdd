#include "core/compress/stream_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/filters/filter_dotnet.h"
#include "core/filters/filter_ids.h"
#include "core/filters/filter_stream.h"
#include "core/filters/filter_unwind.h"
#include "core/filters/sheets_filter.h"
#include "tests/support/sheet_sample.h"
#include "tests/support/dotnet_builder.h"
#include "tests/support/files_reader.h"
#include "tests/support/pe_builder.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;
using kavtest::FilesReader;

// Three files of 10, 0 and 5 bytes, joined in the member order 2, 1, 0.
struct ThreeFiles {
  FilesReader reader{{Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}, Bytes{},
                      Bytes{'1', '2', '3', '4', '5'}}};
  std::vector<Entry> entries = reader.Entries();
  StreamReport report;
  ThreeFiles() {
    report.members = {2, 1, 0};
    report.size = 15;
  }
  const Bytes run = {'1', '2', '3', '4', '5', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
};

// Everything the input delivers, in reads of at most `piece` bytes.
Bytes Drain(StreamInput& input, u64 piece) {
  Bytes out;
  Bytes buffer(piece);
  for (;;) {
    const u64 got = input.Read(buffer.data(), piece);
    if (got == 0) return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
  }
}

TEST(StreamInput, UnfilteredStreamIsItsMembersInOrderWhateverTheReadSize) {
  for (u64 piece : {u64{1}, u64{3}, u64{7}, u64{16}, u64{1} << 20}) {
    SCOPED_TRACE(piece);
    ThreeFiles f;
    StreamInput input(f.reader, f.entries, f.report, false);
    EXPECT_TRUE(input.Refusal().empty());
    EXPECT_EQ(Drain(input, piece), f.run);
    u8 extra = 0;
    EXPECT_EQ(input.Read(&extra, 1), 0u);
    EXPECT_EQ(input.FailedMember(), kNoMember);
  }
}

TEST(StreamInput, RealFilesJoinThroughTheChosenReadCall) {
  std::vector<Bytes> files;
  for (const auto& s : kavtest::AllSamples(3 << 20)) files.push_back(s.data);
  for (bool use_read_at : {false, true}) {
    SCOPED_TRACE(use_read_at);
    FilesReader reader(files);
    const std::vector<Entry> entries = reader.Entries();
    StreamReport report;
    Bytes joined;
    for (u32 i = static_cast<u32>(files.size()); i-- > 0;) {
      report.members.push_back(i);
      joined.insert(joined.end(), files[i].begin(), files[i].end());
    }
    report.size = joined.size();
    StreamInput input(reader, entries, report, use_read_at);
    EXPECT_EQ(Drain(input, 1 << 20), joined);
    EXPECT_EQ(reader.reads.load() == 0, use_read_at);
    EXPECT_EQ(reader.read_ats.load() == 0, !use_read_at);
  }
}

TEST(StreamInput, SkipPassesBytesOfTheRun) {
  struct Case {
    u64 skip;
    bool ok;
  };
  for (const Case c : {Case{0, true}, Case{4, true}, Case{5, true}, Case{14, true}, Case{15, true},
                       Case{16, false}, Case{~u64{0}, false}}) {
    SCOPED_TRACE(c.skip);
    ThreeFiles f;
    StreamInput input(f.reader, f.entries, f.report, false);
    ASSERT_EQ(input.Skip(c.skip), c.ok);
    if (c.ok) {
      EXPECT_EQ(Drain(input, 4),
                Bytes(f.run.begin() + static_cast<std::ptrdiff_t>(c.skip), f.run.end()));
    }
  }
}

TEST(StreamInput, AFailedMemberEndsTheRunAndIsNamed) {
  // Entry 0 unreadable, or shorter on disk (6 bytes) than when it was listed
  // (10): the run ends where its reads stop succeeding.
  struct Case {
    bool unreadable;
    u64 delivered;  // in reads of 4 bytes
  };
  for (const Case c : {Case{true, 5}, Case{false, 8}}) {
    SCOPED_TRACE(c.unreadable);
    ThreeFiles f;
    if (c.unreadable) {
      f.reader.fail_index = 0;
    } else {
      f.reader.Replace(0, Bytes{'a', 'b', 'c', 'd', 'e', 'f'});
    }
    StreamInput input(f.reader, f.entries, f.report, false);
    EXPECT_EQ(Drain(input, 4),
              Bytes(f.run.begin(), f.run.begin() + static_cast<std::ptrdiff_t>(c.delivered)));
    EXPECT_EQ(input.FailedMember(), 0u);
    u8 b = 0;
    EXPECT_EQ(input.Read(&b, 1), 0u);
    EXPECT_FALSE(input.Skip(1));
  }
}

// Presenting a filtered stream's bytes unfiltered would store them under the
// filter's id and extraction would then "undo" a filter never applied; every
// filter this build cannot apply, and a whole-file stream without its stored
// sizes, is refused before anything is read.
TEST(StreamInput, FiltersThisBuildCannotApplyAreRefused) {
  struct Case {
    int filter;
    std::vector<u64> filtered_sizes;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {15, {}, "the unknown filter is not supported by this build"},
      {200, {}, "the unknown filter is not supported by this build"},
      {kFilterXlsx, {}, "the xlsx stream has no stored size for each of its files"},
      {kFilterJpeg, {6, 1}, "the jpeg stream has no stored size for each of its files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    ThreeFiles f;
    f.report.filter = static_cast<u8>(c.filter);
    f.report.filtered_sizes = c.filtered_sizes;
    EXPECT_EQ(StreamRefusal(f.report), c.refusal);
    StreamInput input(f.reader, f.entries, f.report, false);
    EXPECT_EQ(input.Refusal(), c.refusal);
    u8 b[4] = {};
    EXPECT_EQ(input.Read(b, 4), 0u);
    EXPECT_FALSE(input.Skip(1));
    EXPECT_TRUE(input.Skip(0));
    EXPECT_EQ(f.reader.reads.load(), 0u);
  }
}

// A whole-file stream as planned: a kept filtered form, a filtered form made
// again (not kept), a 1.5 MiB file stored unchanged, whatever the reads.
struct SheetStream {
  std::vector<Bytes> files = {kavtest::SheetSample(200, 1), kavtest::SheetSample(90, 3),
                              kavtest::SampleRandom(1500000, 5), kavtest::SheetSample(7, 2)};
  FilesReader reader{files};
  std::vector<Entry> entries = reader.Entries();
  StreamReport report;
  Bytes run;
  SheetStream() {
    report.filter = kFilterXlsx;
    report.members = {0, 1, 2, 3};
    for (u32 m : report.members) {
      Bytes stored;
      XlsxFilterFile(files[m].data(), files[m].size(), &stored);
      report.filtered_sizes.push_back(stored.size());
      report.filtered.push_back(stored[0]);
      report.filtered_data.push_back(
          m == 1 || stored[0] == 0 ? nullptr : std::make_shared<const Bytes>(stored));
      run.insert(run.end(), stored.begin(), stored.end());
    }
    report.size = run.size();
  }
};

TEST(StreamInput, WholeFileStreamsDeliverEachFilesStoredForm) {
  for (bool use_read_at : {false, true}) {
    for (u64 piece : {u64{1}, u64{4097}, u64{1} << 20}) {
      SCOPED_TRACE(testing::Message() << use_read_at << " reads of " << piece);
      SheetStream f;
      ASSERT_EQ(f.report.filtered, (std::vector<u8>{1, 1, 0, 1}));
      StreamInput input(f.reader, f.entries, f.report, use_read_at);
      EXPECT_TRUE(input.Refusal().empty());
      EXPECT_EQ(Drain(input, piece), f.run);
      EXPECT_EQ(input.FailedMember(), kNoMember);
      // Only the form that was not kept and the unchanged file are read.
      EXPECT_EQ((use_read_at ? f.reader.read_ats : f.reader.reads).load(), 1u + 2u);
    }
  }
  SheetStream f;
  StreamInput skipped(f.reader, f.entries, f.report, false);
  const u64 at = f.report.filtered_sizes[0] + 10;
  ASSERT_TRUE(skipped.Skip(at));
  EXPECT_EQ(Drain(skipped, 65536), Bytes(f.run.begin() + static_cast<std::ptrdiff_t>(at), f.run.end()));
}

// A file that no longer matches its plan fails on that file, which is named.
TEST(StreamInput, WholeFileMembersThatChangedFail) {
  struct Case {
    const char* what;
    std::function<void(SheetStream&)> arrange;
    u32 failed;
  };
  const std::vector<Case> cases = {
      {"filtered form of another length than planned",
       [](SheetStream& f) { ++f.report.filtered_sizes[1]; }, 1},
      {"filtered file no longer filters",
       [](SheetStream& f) {
         Bytes changed = f.files[1];
         changed[60] = 0x01;
         f.reader.Replace(1, changed);
       },
       1},
      {"unchanged file of another stored size", [](SheetStream& f) { ++f.report.filtered_sizes[2]; }, 2},
      {"kept form of another size", [](SheetStream& f) { --f.report.filtered_sizes[0]; }, 0},
      {"unreadable", [](SheetStream& f) { f.reader.fail_index = 2; }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SheetStream f;
    c.arrange(f);
    StreamInput input(f.reader, f.entries, f.report, false);
    const Bytes got = Drain(input, 4096);
    EXPECT_LT(got.size(), f.run.size());
    EXPECT_EQ(input.FailedMember(), c.failed);
    u8 b = 0;
    EXPECT_EQ(input.Read(&b, 1), 0u);
  }
}

// A streaming filter runs over the joined files as one run, with positions
// counted across them; the run does not depend on how the reads are cut, and
// skipping passes the same filtered bytes.
TEST(StreamInput, StreamingFiltersRunOverTheWholeRun) {
  const Bytes& elf = kavtest::SampleElf();
  const std::vector<Bytes> files = {Bytes(elf.begin(), elf.begin() + 1300001), Bytes{0xE8, 0, 0},
                                    Bytes(elf.begin() + 5, elf.begin() + 900000)};
  Bytes run;
  for (const Bytes& f : files) run.insert(run.end(), f.begin(), f.end());
  for (u8 filter : {kFilterX86, kFilterX64, kFilterArmThumb, kFilterWav, kFilterUtf16}) {
    Bytes expected = run;
    FilterEncode(filter, expected.data(), expected.size());
    for (u64 piece : {u64{1} << 20, u64{4097}}) {
      SCOPED_TRACE(testing::Message() << FilterName(filter) << " reads of " << piece);
      FilesReader reader(files);
      const std::vector<Entry> entries = reader.Entries();
      StreamReport report;
      report.filter = filter;
      report.members = {0, 1, 2};
      report.size = run.size();
      StreamInput input(reader, entries, report, false);
      EXPECT_TRUE(input.Refusal().empty());
      EXPECT_EQ(Drain(input, piece), expected);

      StreamInput skipped(reader, entries, report, true);
      ASSERT_TRUE(skipped.Skip(1500000));
      EXPECT_EQ(Drain(skipped, piece), Bytes(expected.begin() + 1500000, expected.end()));
      EXPECT_FALSE(skipped.Skip(1));
    }
  }
}

// Under the x64 unwind filter each file is filtered on its own: the unwind
// step on a whole image, then an x64 filter from the file's first byte. A
// file that is no image, or a marked one, gets the x64 filter only.
TEST(StreamInput, UnwindFilterWorksFileByFile) {
  const Bytes& elf = kavtest::SampleElf();
  const std::vector<Bytes> files = {kavtest::FramePeImage(40),
                                    Bytes(elf.begin(), elf.begin() + 300000),
                                    kavtest::FramePeImage(3, 0x01005755), Bytes{},
                                    Bytes{0xE8, 0, 0, 0, 0}};
  Bytes expected;
  for (const Bytes& f : files) {
    Bytes filtered = f;
    X64PeEncodeFile(filtered.data(), filtered.size());
    expected.insert(expected.end(), filtered.begin(), filtered.end());
  }
  Bytes first = files[0];
  UnwindStepFile(first.data(), first.size());
  ASSERT_EQ(LastUnwindStats().applied, 1u) << "the image is filtered";
  for (u64 piece : {u64{1} << 20, u64{777}}) {
    for (bool use_read_at : {false, true}) {
      SCOPED_TRACE(testing::Message() << piece << " " << use_read_at);
      FilesReader reader(files);
      const std::vector<Entry> entries = reader.Entries();
      StreamReport report;
      report.filter = kFilterX64Unwind;
      report.members = {0, 1, 2, 3, 4};
      StreamInput input(reader, entries, report, use_read_at);
      EXPECT_TRUE(input.Refusal().empty());
      EXPECT_EQ(Drain(input, piece), expected);
      EXPECT_EQ(input.FailedMember(), kNoMember);
      EXPECT_EQ(reader.reads.load() == 0, use_read_at);
    }
  }
  // An unreadable member ends the run there and is named.
  FilesReader reader(files);
  reader.fail_index = 1;
  const std::vector<Entry> entries = reader.Entries();
  StreamReport report;
  report.filter = kFilterX64Unwind;
  report.members = {0, 1, 2};
  StreamInput input(reader, entries, report, false);
  EXPECT_EQ(Drain(input, 4096), Bytes(expected.begin(), expected.begin() + files[0].size()));
  EXPECT_EQ(input.FailedMember(), 1u);
  EXPECT_FALSE(input.Skip(1));
}

// Under the .NET filter each file is read whole and goes through the
// checked .NET filter; a file the filter would not give back fails the run
// at that file, as an unreadable one does.
TEST(StreamInput, DotnetFilterWorksFileByFile) {
  Bytes marked = kavtest::BuildDotnetImage(false).bytes;
  marked[kavtest::BuildDotnetImage(false).cli + 19] |= 0x80;
  const std::vector<Bytes> files = {kavtest::BuildDotnetImage(true).bytes, kavtest::SampleText(),
                                    Bytes{}, kavtest::BuildDotnetImage(false).bytes, marked};
  Bytes expected;
  for (std::size_t k = 0; k < 4; ++k) {
    Bytes filtered = files[k];
    EXPECT_TRUE(DotnetEncodeChecked(filtered.data(), filtered.size()));
    expected.insert(expected.end(), filtered.begin(), filtered.end());
  }
  ASSERT_NE(Bytes(expected.begin(), expected.begin() + files[0].size()), files[0]);
  for (bool use_read_at : {false, true}) {
    FilesReader reader(files);
    const std::vector<Entry> entries = reader.Entries();
    StreamReport report;
    report.filter = kFilterDotnet;
    report.members = {0, 1, 2, 3, 4};
    StreamInput input(reader, entries, report, use_read_at);
    EXPECT_TRUE(input.Refusal().empty());
    EXPECT_EQ(Drain(input, 999), expected) << "the marked image ends the run";
    EXPECT_EQ(input.FailedMember(), 4u);
  }
}

TEST(StreamInput, AssembliesRoundTripStatuses) {
  Bytes marked = kavtest::BuildDotnetImage(false).bytes;
  marked[kavtest::BuildDotnetImage(false).cli + 19] |= 0x80;
  const std::vector<Bytes> files = {kavtest::BuildDotnetImage(true).bytes, kavtest::SampleText(),
                                    marked, kavtest::BuildDotnetImage(false).bytes};
  struct Case {
    const char* name;
    std::vector<u32> list;
    u32 unreadable;
    int result;
    u32 failed;
  } cases[] = {
      {"no files", {}, kNoMember, 1, kNoMember},
      {"all pass", {0, 1, 3}, kNoMember, 1, kNoMember},
      {"one refused", {0, 2, 3}, kNoMember, 0, kNoMember},
      {"unreadable", {0, 1, 3}, 1, -1, 1},
      {"refused before unreadable", {2, 1}, 1, 0, kNoMember},
      {"unreadable before refused", {1, 2}, 1, -1, 1},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 3}) {
      FilesReader reader(files);
      reader.fail_index = c.unreadable;
      u32 failed = kNoMember;
      EXPECT_EQ(AssembliesRoundTrip(reader, reader.Entries(), c.list, &failed, threads), c.result)
          << c.name;
      EXPECT_EQ(failed, c.failed) << c.name;
      EXPECT_EQ(reader.reads.load(), 0u) << "reads go through ReadAt";
    }
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
