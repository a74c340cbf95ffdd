#include "gui/job_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "core/files/archive_file.h"
#include "gui/app.h"
#include "gui/archive_preview.h"
#include "tests/support/temp_folder.h"

namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace fs = std::filesystem;

// Every test leaves the one controller idle, with an empty log.
class JobTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    if (g_app.job_thread.joinable()) g_app.job_thread.join();
    g_app.busy = false;
    g_app.finished = false;
    g_app.cancel = false;
    g_app.task_mode = false;
    g_app.total = 0;
    g_app.done = 0;
    g_app.passes = 1;
    g_app.decoded = 0;
    g_app.set_partial({});
    g_app.lines.clear();
  }
  static std::vector<std::string> Lines() { return g_app.lines; }
  // The log without its time stamps.
  static std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const std::string& line : g_app.lines) {
      texts.push_back(line.size() >= 11 && line[0] == '[' ? line.substr(11) : line);
    }
    return texts;
  }
};

TEST_F(JobTest, FractionOfThePasses) {
  struct Case {
    bool busy, finished;
    mkav::u64 done, total;
    int passes;
    float fraction;
    mkav::u64 decoded = 0;  // an extraction's, beside the files placed in `done`
  };
  const Case cases[] = {
      {true, false, 0, 0, 1, 0.01f},    // total unknown while running
      {false, false, 0, 0, 1, 0.0f},    // idle
      {true, false, 1, 1000, 1, 0.01f}, // never below 0.01 while running
      {false, false, 1, 1000, 1, 0.001f},
      {true, false, 500, 1000, 1, 0.5f},
      {true, false, 1000, 1000, 3, 1.0f / 3},  // a conversion after one of its passes
      {true, false, 5000, 1000, 1, 1.0f},     // counters beyond the total
      {false, true, 0, 1000, 1, 1.0f},        // finished whatever the counters say
      // An extraction: decoding moves the progress before any file is in
      // place, and all of it decoded is still far from done.
      {true, false, 0, 1000, 1, 0.2f, 500},
      {true, false, 0, 1000, 1, 0.4f, 1000},
      {true, false, 500, 1000, 1, 0.7f, 2000},  // more decoded than the files hold
      {true, false, 1000, 1000, 1, 1.0f, 1000},
  };
  for (const Case& c : cases) {
    g_app.busy = c.busy;
    g_app.finished = c.finished;
    g_app.done = c.done;
    g_app.total = c.total;
    g_app.passes = c.passes;
    g_app.decoded = c.decoded;
    EXPECT_FLOAT_EQ(g_app.fraction(), c.fraction) << c.done << "/" << c.total << " x" << c.passes << " " << c.decoded;
  }
}

TEST(JobTexts, SizeSpeedSealedAndShown) {
  struct Size {
    mkav::u64 bytes;
    const char* text;
  };
  const Size sizes[] = {{0, "0 bytes"},        {10239, "10239 bytes"},      {10240, "10.0 KB"},
                        {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},        {5 * 1048576 + 524288, "5.5 MB"}};
  for (const Size& s : sizes) EXPECT_EQ(KavApp::Size(s.bytes), s.text) << s.bytes;
  EXPECT_EQ(KavApp::Speed(1048576, 2), "0.50 MB/s");
  EXPECT_EQ(KavApp::Sealed(true), ", encrypted (AES-256)");
  EXPECT_EQ(KavApp::Sealed(false), "");

  struct Shown {
    std::string path;
    bool task_mode;
    std::string shown;
  };
  const Shown shown[] = {
      {"/data/photos/", true, "photos"},  {"/data/photos.kav", true, "photos.kav"},
      {"photos.kav", true, "photos.kav"}, {"/", true, ""},
      {"a\\b.kav", true, "a\\b.kav"},     {"/data/photos/", false, "/data/photos/"},
  };
  KavApp app;
  for (const Shown& s : shown) {
    app.task_mode = s.task_mode;
    EXPECT_EQ(app.Shown(s.path), s.shown) << s.path;
  }
}

TEST_F(JobTest, EndsAndCancellationAsTheLogTellsThem) {
  g_app.begin_job();
  g_app.fail_job("cancelled");
  EXPECT_TRUE(g_app.cancelled);
  EXPECT_FALSE(g_app.ok || g_app.busy);
  EXPECT_TRUE(g_app.finished);
  EXPECT_EQ(Texts(), std::vector<std::string>{"Cancelled"});
  EXPECT_EQ(g_app.last_error, "");

  g_app.begin_job();  // outside task mode the log starts empty
  EXPECT_FALSE(g_app.cancelled || g_app.finished);
  g_app.fail_job("Cancelled");  // not the engine's word: an error
  EXPECT_FALSE(g_app.cancelled);
  EXPECT_EQ(Texts(), std::vector<std::string>{"Error: Cancelled"});
  EXPECT_EQ(g_app.last_error, "Cancelled");

  g_app.begin_job();
  EXPECT_EQ(g_app.last_error, "");
  g_app.request_cancel();
  g_app.request_cancel();
  EXPECT_TRUE(g_app.cancel);
  EXPECT_EQ(Texts(), std::vector<std::string>{"Cancelling..."});
  g_app.end_job(true);
  EXPECT_TRUE(g_app.ok && g_app.finished);
  EXPECT_FALSE(g_app.busy);

  g_app.lines.clear();
  g_app.cancel = false;
  g_app.request_cancel();  // idle: nothing
  EXPECT_FALSE(g_app.cancel);
  EXPECT_TRUE(Lines().empty());

  const std::regex stamped(R"(\[\d\d:\d\d:\d\d\] Error: x)");
  g_app.log_error("x");
  EXPECT_TRUE(std::regex_match(Lines().back(), stamped)) << Lines().back();
  g_app.log("plain", false);
  EXPECT_EQ(Lines().back(), "plain");
}

// Done, done with notices, failed or cancelled, once the job has ended.
TEST_F(JobTest, OutcomeOfTheLastJob) {
  using Outcome = KavApp::Outcome;
  EXPECT_EQ(g_app.outcome(), Outcome::kNone);
  g_app.begin_job();
  g_app.log_notice("a.txt was written as a (2).txt");
  EXPECT_EQ(g_app.outcome(), Outcome::kNone);  // still running
  g_app.end_job(true);
  EXPECT_EQ(g_app.outcome(), Outcome::kNotices);
  EXPECT_EQ(Texts().back(), "Notice: a.txt was written as a (2).txt");
  g_app.begin_job();
  EXPECT_TRUE(g_app.notices.empty());
  g_app.end_job(true);
  EXPECT_EQ(g_app.outcome(), Outcome::kDone);
  g_app.begin_job();
  g_app.log_notice("kept for a failure too");
  g_app.fail_job("block 2: checksum mismatch");
  EXPECT_EQ(g_app.outcome(), Outcome::kFailed);
  g_app.begin_job();
  g_app.fail_job(kCancelledText);
  EXPECT_EQ(g_app.outcome(), Outcome::kCancelled);
  g_app.reset_result();
  EXPECT_EQ(g_app.outcome(), Outcome::kNone);
}

// Every change the screens show besides the counters moves the count of
// changes the frame loop draws at (and wakes for), from any thread, once it
// is made: a listing counts once it is published, so that the frame it
// makes due finds it.
TEST_F(JobTest, EveryChangeTheScreensShowIsCounted) {
  struct Case {
    const char* name;
    void (*change)();
  };
  const Case cases[] = {
      {"a job's start", [] { g_app.begin_job(); }},
      {"a log line from the job's thread", [] { std::thread([] { g_app.log("Testing a.kav"); }).join(); }},
      {"an error", [] { g_app.log_error("checksum mismatch"); }},
      {"a notice", [] { g_app.log_notice("a was written as a (2)"); }},
      {"the job's end", [] { std::thread([] { g_app.end_job(true); }).join(); }},
      {"a failed end", [] { std::thread([] { g_app.fail_job("cannot read a.kav"); }).join(); }},
      {"the log emptied", [] { g_app.clear_log(); }},
  };
  for (const Case& c : cases) {
    const mkav::u64 before = g_app.changes;
    c.change();
    EXPECT_GT(g_app.changes, before) << c.name;
  }

  g_app.list_archive = [](ArchivePreview& preview, const std::string&) { preview.listed = true; };
  const mkav::u64 before = g_app.changes;
  g_app.load_preview("a.kav", "");
  while (g_app.changes == before) std::this_thread::yield();
  EXPECT_FALSE(g_app.loading) << "counted before it was published";
  EXPECT_NE(g_app.get_preview(), nullptr);
  g_app.load_preview("", "");
  g_app.list_archive = nullptr;
}

TEST_F(JobTest, TaskModeKeepsTheLogFromJobToJob) {
  g_app.task_mode = true;
  g_app.begin_job();
  g_app.log("first archive");
  g_app.end_job(true);
  g_app.begin_job();
  g_app.end_job(true);
  EXPECT_EQ(Texts(), std::vector<std::string>{"first archive"});
}

TEST_F(JobTest, AJobThatThrowsFailsInsteadOfEndingTheProcess) {
  g_app.begin_job();
  g_app.run_job([] { throw std::runtime_error("lock failed"); });
  g_app.job_thread.join();
  EXPECT_FALSE(g_app.busy || g_app.ok);
  EXPECT_TRUE(g_app.finished);
  EXPECT_EQ(Texts(), std::vector<std::string>{"Error: cannot start the job"});

  g_app.begin_job();  // joins nothing, starts clean
  g_app.run_job([] { g_app.end_job(true); });
  g_app.job_thread.join();
  EXPECT_TRUE(g_app.ok);
}

// The engine's ".partial" file of this run goes with the staging folder;
// another run's of the same name stays, through this job's failure over it
// and the forced end after.
TEST_F(JobTest, ShutdownRemovesWhatAStuckJobMadeAndJoinsACooperativeOne) {
  kavtest::TempFolder root("gui-shutdown");
  const fs::path partial = root.path() / "x.kav.partial";
  const fs::path others = root.path() / "y.kav.partial";
  const fs::path staging = root.path() / "out" / ".mkav-extract-7";
  const fs::path outside = root.path() / "keep";
  std::ofstream(others) << "another run";
  fs::create_directories(staging / "sub");
  std::ofstream(staging / "sub" / "file") << "staged";
  fs::create_directory(outside);
  std::ofstream(outside / "precious") << "kept";
  fs::create_directory_symlink(outside, staging / "link");
  const auto others_left = [&] {
    std::ifstream in(others);
    return std::string(std::istreambuf_iterator<char>(in), {}) == "another run";
  };

  g_app.begin_job();
  g_app.start_compress({(outside / "precious").string()}, (root.path() / "y.kav").string(), 0, {}, 0);
  g_app.job_thread.join();
  EXPECT_FALSE(g_app.ok);
  EXPECT_TRUE(others_left());

  std::atomic<bool> started{false}, release{false};
  g_app.begin_job();
  g_app.run_job([&] {
    mkav::FileArchiveSink sink((root.path() / "x.kav").string());
    g_app.add_partial(staging.string());
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // deaf to cancel
    g_app.end_job(false);
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(fs::exists(partial));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(app::Shutdown());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(g_app.cancel);
  EXPECT_TRUE(g_app.preview_stop);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(others_left());
  EXPECT_TRUE(fs::exists(outside / "precious"));  // the link was removed, not followed
  release = true;
  g_app.job_thread.join();

  g_app.begin_job();
  g_app.run_job([] {
    while (!g_app.cancel) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_app.fail_job("cancelled");
  });
  EXPECT_TRUE(app::Shutdown());
  EXPECT_FALSE(g_app.job_thread.joinable());
  EXPECT_TRUE(g_app.cancelled);
  g_app.preview_stop = false;
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
