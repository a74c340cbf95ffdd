// Whole-file filtering before blocks are planned: every member of a worksheet
// stream gets its stored form and length, the forms are kept for the stream
// input, a stream in which nothing could be filtered falls back to no filter,
// and unreadable members and the cancel flag end the step.
#include "core/compress/whole_files.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/filters/filter_ids.h"
#include "core/filters/sheets_filter.h"
#include "tests/support/sheet_sample.h"
#include "tests/support/files_reader.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;
using kavtest::FilesReader;

constexpr u64 kBudget = u64{1} << 30;

Bytes Stored(const Bytes& file) {
  Bytes out;
  XlsxFilterFile(file.data(), file.size(), &out);
  return out;
}

StreamReport Stream(u8 filter, std::vector<u32> members, const std::vector<Entry>& entries) {
  StreamReport s;
  s.filter = filter;
  s.members = std::move(members);
  for (u32 m : s.members) s.size += entries[m].size;
  return s;
}

TEST(WholeFiles, MembersGetTheirStoredFormsAndTheStreamItsSize) {
  const Bytes sheet = kavtest::SheetSample(300, 1);
  const Bytes broken = kavtest::SampleRandom(4000, 7);  // holds marks: stored unchanged
  const Bytes other = kavtest::SheetSample(40, 2);
  // A budget smaller than any file's filtering runs them one at a time, and
  // changes no form.
  for (const auto& [threads, memory] : {std::pair<int, u64>{1, kBudget}, {4, kBudget}, {4, 1}}) {
    SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(memory) + " bytes");
    FilesReader reader({sheet, broken, other, broken});
    const std::vector<Entry> entries = reader.Entries();
    std::vector<StreamReport> streams = {Stream(kFilterXlsx, {0, 1, 2}, entries),
                                         Stream(kFilterXlsx, {3}, entries),
                                         Stream(kFilterNone, {}, entries)};
    std::string error;
    ASSERT_TRUE(FilterWholeFiles(reader, entries, threads, memory, false, nullptr, &streams, nullptr, &error))
        << error;

    const StreamReport& s = streams[0];
    EXPECT_EQ(s.filter, kFilterXlsx);
    const Bytes forms[] = {Stored(sheet), Stored(broken), Stored(other)};
    ASSERT_EQ(s.filtered_sizes.size(), 3u);
    ASSERT_EQ(s.filtered_data.size(), 3u);
    u64 total = 0;
    for (int m = 0; m < 3; ++m) {
      EXPECT_EQ(s.filtered_sizes[m], forms[m].size()) << m;
      EXPECT_EQ(s.filtered[m], forms[m][0]) << m;
      // Only filtered forms are kept; a file stored unchanged is read again.
      if (forms[m][0] == 1) {
        ASSERT_NE(s.filtered_data[m], nullptr);
        EXPECT_EQ(*s.filtered_data[m], forms[m]);
      } else {
        EXPECT_EQ(s.filtered_data[m], nullptr);
      }
      total += forms[m].size();
    }
    EXPECT_EQ(forms[0][0], 1);
    EXPECT_EQ(forms[1][0], 0);
    EXPECT_EQ(s.size, total);
    EXPECT_LT(s.size, sheet.size() + broken.size() + other.size());

    // Nothing filtered: back to no filter, the plain size, no per-member values.
    EXPECT_EQ(streams[1].filter, kFilterNone);
    EXPECT_EQ(streams[1].size, broken.size());
    EXPECT_TRUE(streams[1].filtered_sizes.empty());
    EXPECT_TRUE(streams[1].filtered.empty());
    EXPECT_TRUE(streams[1].filtered_data.empty());
    EXPECT_TRUE(streams[2].filtered_sizes.empty());
  }
}

// A file over 256 MiB is stored unchanged without being read.
TEST(WholeFiles, LargeFilesAreNotRead) {
  FilesReader reader({kavtest::SheetSample(20, 1), Bytes{}});
  std::vector<Entry> entries = reader.Entries();
  entries[1].size = kWholeFileLimit + 1;
  std::vector<StreamReport> streams = {Stream(kFilterXlsx, {0, 1}, entries)};
  std::string error;
  ASSERT_TRUE(FilterWholeFiles(reader, entries, 2, kBudget, false, nullptr, &streams, nullptr, &error)) << error;
  EXPECT_EQ(streams[0].filtered_sizes[1], kWholeFileLimit + 2);
  EXPECT_EQ(streams[0].filtered[1], 0);
  EXPECT_EQ(reader.read_ats.load(), 1u);
}

// A limit the user gives holds: the forms kept in memory have a quarter of
// it, and a file whose filtering needs more than the rest is kept as it is
// (still in its stream, which keeps its filter), where the budget alone
// would still filter it, alone. What the forms hold is reported.
TEST(WholeFiles, AGivenLimitKeepsFilesWhoseFilteringWouldPassIt) {
  const Bytes small = kavtest::SheetSample(20, 1);
  const Bytes big = kavtest::SheetSample(400, 2);  // its filtering needs 6 x its size
  // The filtering's three quarters of the limit: 6 x its size - 3.
  const u64 limit = 8 * big.size() - 5;
  struct Case {
    bool limit_given;
    u8 small_mode;
    u8 big_mode;
  };
  for (const Case& c : {Case{false, 1, 1}, Case{true, 1, kKeptOverLimit}}) {
    SCOPED_TRACE(c.limit_given);
    FilesReader reader({small, big});
    const std::vector<Entry> entries = reader.Entries();
    std::vector<StreamReport> streams = {Stream(kFilterXlsx, {0, 1}, entries)};
    WholeForms forms;
    std::string error;
    ASSERT_TRUE(FilterWholeFiles(reader, entries, 2, limit, c.limit_given, nullptr, &streams,
                                 &forms, &error))
        << error;
    const StreamReport& s = streams[0];
    EXPECT_EQ(s.filter, kFilterXlsx);
    EXPECT_EQ(s.filtered[0], c.small_mode);
    EXPECT_EQ(s.filtered[1], c.big_mode);
    EXPECT_EQ(s.filtered_sizes[1], c.big_mode == 1 ? Stored(big).size() : big.size() + 1);
    EXPECT_EQ(forms.remake, std::vector<u64>{0});
  }
  // Nothing but a file over the limit: the stream keeps its filter, so that
  // the file is kept as it is in it.
  FilesReader reader({big});
  const std::vector<Entry> entries = reader.Entries();
  std::vector<StreamReport> streams = {Stream(kFilterXlsx, {0}, entries)};
  std::string error;
  ASSERT_TRUE(FilterWholeFiles(reader, entries, 2, limit, true, nullptr, &streams, nullptr, &error));
  EXPECT_EQ(streams[0].filter, kFilterXlsx);
  EXPECT_EQ(streams[0].size, big.size() + 1);
}

TEST(WholeFiles, UnreadableMembersAndCancellingEndTheStep) {
  struct Case {
    bool cancel;
    u64 unreadable;
    std::string error;
  };
  for (const Case& c : {Case{false, 1, "cannot read f1"}, Case{true, kAllOnes, "cancelled"}}) {
    SCOPED_TRACE(c.error);
    FilesReader reader({kavtest::SheetSample(20, 1), kavtest::SheetSample(30, 2)});
    reader.fail_index = c.unreadable;
    const std::vector<Entry> entries = reader.Entries();
    std::vector<StreamReport> streams = {Stream(kFilterXlsx, {0, 1}, entries)};
    std::atomic<bool> cancel{c.cancel};
    std::string error;
    EXPECT_FALSE(FilterWholeFiles(reader, entries, 2, kBudget, false, &cancel, &streams, nullptr, &error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
