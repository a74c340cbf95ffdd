#include "gui/compress_jobs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/container/crypt.h"
#include "core/container/memory_archive.h"
#include "gui/job_controller.h"
#include "tests/support/temp_folder.h"

namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class CompressJob : public ::testing::Test {
 protected:
  void TearDown() override {
    if (g_app.job_thread.joinable()) g_app.job_thread.join();
    g_app.busy = false;
    g_app.task_mode = false;
    g_app.set_partial({});
    g_app.clear_log();
  }
  std::string At(const std::string& name) const { return (root_.path() / name).string(); }

  // Runs the compress job to its end; the log without time stamps.
  static Lines Compress(const Lines& inputs, const std::string& output, bool cancel_first = false) {
    g_app.clear_log();
    g_app.begin_job();
    if (cancel_first) g_app.cancel = true;
    g_app.start_compress(inputs, output, 0, plat::SecretText(), 0);
    g_app.job_thread.join();
    Lines texts;
    for (const std::string& line : g_app.lines) {
      texts.push_back(line.size() > 11 && line[0] == '[' ? line.substr(11) : line);
    }
    return texts;
  }

  kavtest::TempFolder root_{"gui-compress-job"};
};

TEST_F(CompressJob, LogsAndEndsOfTheJob) {
  std::ofstream(At("empty"));
  std::ofstream(At("a.txt")) << "some text";
  fs::create_directory(At("folder"));
  struct Case {
    const char* name;
    bool task_mode;
    Lines inputs;
    std::string output;
    bool cancel_first;
    bool ok, cancelled;
    Lines head;         // lines the log starts with
    std::string last;   // its last line
  };
  const Case cases[] = {
      {"one empty file", false, {At("empty")}, At("e.kav"), false, true, false,
       {"(*)=------------------------------------------------=(*)", "\tMarvane Kav v1.1.5 - Archival Compressor",
        "(*)=------------------------------------------------=(*)", "", "Compressing " + At("empty"),
        "Level : -fast", "Starting compression..."},
       "Wrote " + At("e.kav")},
      {"two inputs in task mode", true, {At("a.txt"), At("folder")}, At("two.kav"), false, true, false,
       {"Compressing 2 items", "Level : -fast"}, "Wrote two.kav"},
      {"a missing input", false, {At("missing")}, At("m.kav"), false, false, false, {}, "Error: cannot find " + At("missing")},
      {"an output that cannot be made", false, {At("a.txt")}, At("no/such/x.kav"), false, false, false, {},
       "Error: cannot write " + At("no/such/x.kav") + ": No such file or directory"},
      {"cancelled while collecting", false, {At("folder")}, At("c.kav"), true, false, true, {},
       "Cancelled: no archive written"},
  };
  for (const Case& c : cases) {
    g_app.task_mode = c.task_mode;
    const Lines log = Compress(c.inputs, c.output, c.cancel_first);
    g_app.task_mode = false;
    ASSERT_FALSE(log.empty()) << c.name;
    EXPECT_EQ(g_app.ok, c.ok) << c.name;
    EXPECT_EQ(g_app.cancelled, c.cancelled) << c.name;
    EXPECT_FALSE(g_app.busy) << c.name;
    EXPECT_EQ(Lines(log.begin(), log.begin() + std::ptrdiff_t(std::min(log.size(), c.head.size()))), c.head) << c.name;
    EXPECT_EQ(log.back(), c.last) << c.name;
    EXPECT_EQ(fs::exists(c.output), c.ok) << c.name;
    EXPECT_FALSE(fs::exists(c.output + ".partial")) << c.name;
    if (c.ok) {
      const std::string done = log[log.size() - 2];
      EXPECT_EQ(done.rfind("Done: ", 0), 0u) << c.name << ": " << done;
      EXPECT_EQ(g_app.output_size, fs::file_size(c.output)) << c.name;
    }
  }
}

// A file that is not what its listing said when it is read (here a system
// file whose listed size is more than it holds) is named; the archive is
// complete, but the job is not a success.
TEST_F(CompressJob, AFileThatChangesWhileItIsReadIsNamed) {
  const fs::path shrinking = "/sys/devices/system/cpu/online";  // listed as 4096 bytes
  std::error_code ec;
  if (!fs::is_regular_file(shrinking, ec) || fs::file_size(shrinking, ec) != 4096) {
    GTEST_SKIP() << "no system file here that holds less than its listed size";
  }
  fs::create_directory(At("tree"));
  std::ofstream(At("tree/a.txt")) << "some text";
  const Lines log = Compress({At("tree"), shrinking.string()}, At("x.kav"));
  EXPECT_FALSE(g_app.ok);
  EXPECT_FALSE(g_app.cancelled);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "Wrote " + At("x.kav"));
  EXPECT_EQ(log.back(), "Error: online changed while it was read");
  EXPECT_TRUE(fs::exists(At("x.kav")));
}

// A sealed archive reaches its file a whole 1 MiB chunk at a time: the
// length the compress job shows follows what the compression wrote, not the
// file, and after a Truncate shrinks with it.
TEST(ShownLength, FollowsTheArchiveNotItsSealedFile) {
  mkav::MemoryArchive file;
  mkav::EncryptingSink sealed(file, "secret", 1);
  ASSERT_TRUE(sealed.ok());
  const mkav::u64 header = file.Tell();
  std::atomic<mkav::u64> length{header};
  ShownLength shown(sealed, &length);
  const std::vector<mkav::u8> piece(100000, 7);
  for (mkav::u64 k = 1; k <= 3; ++k) {
    ASSERT_TRUE(shown.Write(piece.data(), piece.size()));
    EXPECT_EQ(length.load(), k * piece.size());
    EXPECT_EQ(file.Tell(), header) << "nothing sealed yet";
  }
  ASSERT_TRUE(shown.WriteAt(10, piece.data(), 5));
  EXPECT_EQ(length.load(), 3 * piece.size());
  ASSERT_TRUE(shown.Truncate(150000));
  EXPECT_EQ(length.load(), 150000u);
  EXPECT_EQ(shown.Tell(), 150000u);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
