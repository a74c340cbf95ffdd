/*
 * Checks how single files vote for or against the x64+unwind filter, and how ChooseUnwindFilters
 * turns such votes into a stream's filter. Files supplies five sample entries behind a reader; the
 * first test asks UnwindTest about each, the second builds streams over the same entries and
 * compares the filters left in them. Members are named by entry index, so the samples' order must
 * match the numbers in both tests.
 */
#include "core/compress/unwind_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/filters/filter_ids.h"
#include "tests/support/files_reader.h"
#include "tests/support/host.h"
#include "tests/support/pe_builder.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;

constexpr u64 kMiB = 1048576;

// n must not exceed the size of b, so /bin/true has to hold at least 9000 bytes.
Bytes Head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }

// An ELF program of the Linux system (the test program itself is a PE
// image on Windows).
Bytes LinuxProgram() { return kavtest::ReadFileBytes(kavtest::HostFile("/bin/true").string()); }

// Files 0 to 4: an image of more than 4 KiB, another one, an ELF executable, a marked image,
// and 63 bytes of an image.
struct Files {
  std::vector<Bytes> bytes = {kavtest::FramePeImage(300), kavtest::FramePeImage(9),
                              Head(LinuxProgram(), 9000),
                              kavtest::FramePeImage(5, 0x01005755),
                              Head(kavtest::FramePeImage(5), 63)};
  kavtest::FilesReader reader{bytes};
  std::vector<Entry> entries = reader.Entries();
};

TEST(UnwindChoice, TestOfOneFile) {
  Files f;
  // 1 speaks for the filter, -1 against it, and 0 says nothing, as for the ELF file and the
  // 63-byte piece.
  const int want[] = {1, 1, 0, -1, 0};
  for (u32 i = 0; i < 5; ++i) EXPECT_EQ(UnwindTest(f.reader, f.entries, i), want[i]) << i;
  f.reader.fail_index = 0;
  EXPECT_EQ(UnwindTest(f.reader, f.entries, 0), 0) << "an unreadable file";
}

TEST(UnwindChoice, StreamsByModeAndMembers) {
  struct Case {
    const char* what;
    i32 filter;          // the settings' filter
    u8 stream_filter;    // as codec choice left it
    std::vector<u32> members;
    // Entries from this index on are parts: with 1, entry 1 is one, which matters only when the
    // filter is chosen automatically (-1).
    u64 caller_count = 5;
    u64 size_of_first = 0;  // when set, entry 0 claims this size
    u64 memory = 1024 * kMiB;
    u8 expected = 0;
  };
  // The memory needed is four times the size: 200 MiB passes with 800 MiB and fails with 799. For
  // 512 MiB + 1 byte, 8 GiB would be plenty, so there the size limit itself decides.
  const std::vector<Case> cases = {
      {"images and an ELF file", -1, kFilterX64, {0, 2, 1}, 5, 0, 1024 * kMiB, kFilterX64Unwind},
      {"no image", -1, kFilterX64, {2, 4}, 5, 0, 1024 * kMiB, kFilterX64},
      {"a marked image keeps the stream away", -1, kFilterX64, {0, 3}, 5, 0, 1024 * kMiB,
       kFilterX64},
      {"a part entry", -1, kFilterX64, {0, 1}, 1, 0, 1024 * kMiB, kFilterX64},
      {"x86 streams are not tested", -1, kFilterX86, {0}, 5, 0, 1024 * kMiB, kFilterX86},
      {"200 MiB with 800 MiB of memory", -1, kFilterX64, {0}, 5, 200 * kMiB, 800 * kMiB,
       kFilterX64Unwind},
      {"200 MiB with 799 MiB of memory", -1, kFilterX64, {0}, 5, 200 * kMiB, 799 * kMiB,
       kFilterX64},
      {"over 512 MiB", -1, kFilterX64, {0}, 5, 512 * kMiB + 1, u64{8} << 30, kFilterX64},
      {"x64 asked for: never switched", kFilterX64, kFilterX64, {0, 1}, 5, 0, 1024 * kMiB,
       kFilterX64},
      {"x64+unwind asked for", kFilterX64Unwind, kFilterX64Unwind, {0, 2, 4}, 5, 0, 1024 * kMiB,
       kFilterX64Unwind},
      {"x64+unwind asked for, a marked image", kFilterX64Unwind, kFilterX64Unwind, {0, 3}, 5, 0,
       1024 * kMiB, kFilterX64},
      {"x64+unwind asked for, part entries too", kFilterX64Unwind, kFilterX64Unwind, {0, 1}, 1,
       0, 1024 * kMiB, kFilterX64Unwind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int threads : {1, 4}) {
      Files f;
      // Only the claimed size grows; the reader still serves the small sample.
      if (c.size_of_first != 0) f.entries[0].size = c.size_of_first;
      std::vector<StreamReport> streams(2);
      streams[0].filter = c.stream_filter;
      streams[0].members = c.members;
      streams[1].filter = kFilterNone;  // untouched whatever the mode
      streams[1].members = {0};
      ChooseUnwindFilters(f.reader, f.entries, c.caller_count, c.memory, c.filter, threads,
                          &streams);
      EXPECT_EQ(streams[0].filter, c.expected);
      EXPECT_EQ(streams[1].filter, kFilterNone);
    }
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
