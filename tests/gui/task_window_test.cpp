#include "gui/task_window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "gui/job_controller.h"
#include "gui/widgets.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class TaskWindow : public ::testing::Test {
 protected:
  void SetUp() override { g_app.clear_log(); }
  void TearDown() override {
    g_task = Task();
    g_task_out[0] = '\0';
    g_app.clear_log();
  }
  std::string At(const std::string& name) const { return (root_.path() / name).string(); }
  // A task of `kind` over `names` in the test folder, set up.
  void Start(int kind, const Lines& names) {
    g_task = Task();
    g_task.active = true;
    g_task.kind = kind;
    for (const std::string& name : names) g_task.paths.push_back(At(name));
    TaskSetup();
  }
  static Lines Log() {
    Lines texts;
    for (const std::string& line : g_app.lines) texts.push_back(line.size() > 11 && line[0] == '[' ? line.substr(11) : line);
    return texts;
  }

  kavtest::TempFolder root_{"gui-task"};
};

TEST_F(TaskWindow, SetupWaitsWithTheFolderOnlyForExtractAndConvert) {
  const std::string dir = root_.path().string();
  Start(kTaskTest, {"a.kav", "b.kav"});
  EXPECT_EQ(g_task.state, kTaskNextItem);
  Start(kTaskRepair, {"a.kav"});
  EXPECT_EQ(g_task.state, kTaskNextItem);
  Start(kTaskExtractTo, {"a.kav"});  // one archive: its own extraction folder
  EXPECT_EQ(g_task.state, kTaskWait);
  EXPECT_EQ(std::string(g_task_out), dir + "/a");
  EXPECT_EQ(TaskTarget(At("a.kav")), dir + "/a/");
  Start(kTaskExtractTo, {"a.kav", "b.tar.gz"});  // several: the first one's folder
  EXPECT_EQ(std::string(g_task_out), dir);
  std::ofstream(At("b")) << "a file in the way";
  EXPECT_EQ(TaskTarget(At("a.kav")), dir + "/a/");
  EXPECT_EQ(TaskTarget(At("b.tar.gz")), dir + "/b files/");
  fs::create_directory(At("out"));
  std::ofstream(At("out/a")) << "in the way in the chosen folder";
  std::strcpy(g_task_out, At("out").c_str());
  EXPECT_EQ(TaskTarget(At("a.kav")), dir + "/out/a files/");
  Start(kTaskConvert, {"x.zip", "a.kav"});
  EXPECT_EQ(g_task.state, kTaskWait);
  std::strcpy(g_task_out, "/out///");
  EXPECT_EQ(OutFolder(), "/out/");
  EXPECT_EQ(TaskTarget(At("x.zip")), "/out/x.kav");
  EXPECT_EQ(TaskTarget(At("a.kav")), "");  // already native
}

TEST_F(TaskWindow, StopAndCancelCountTheRestAsSkipped) {
  // Three archives to convert, the first done, the second in `state`.
  const auto at_second = [&](int state) {
    Start(kTaskConvert, {"a.zip", "b.zip", "c.zip"});
    g_task.done_count = 1;
    g_task.index = 1;
    g_task.state = state;
  };
  // Stop while the second of three is listed: the second and third.
  at_second(kTaskListing);
  TaskStop();
  EXPECT_EQ(g_task.skipped_count, 2);
  EXPECT_EQ(g_task.index, 3u);
  EXPECT_EQ(g_task.state, kTaskNextItem);
  TaskFinish();
  EXPECT_EQ(Log(), (Lines{"Stopped", "Finished: 1 converted, 2 skipped"}));
  const TaskRing stopped = TaskRingState(0);
  EXPECT_EQ(stopped.text, "Stopped");
  EXPECT_EQ(stopped.colour, ui::kAccent);
  EXPECT_FLOAT_EQ(stopped.fraction, 1.0f / 3);

  // Cancel while the second one's job runs: only the third.
  at_second(kTaskRunning);
  TaskCancelled();
  EXPECT_EQ(g_task.skipped_count, 1);
  EXPECT_TRUE(g_task.stopped);
  EXPECT_EQ(g_task.index, 3u);
}

TEST_F(TaskWindow, SkipFailAndTheSummary) {
  Start(kTaskTest, {"a.kav", "b.kav", "c.kav"});
  std::strcpy(g_task_pw, "secret");
  g_task.password = "secret";
  g_task.prompt_error = "Wrong password";
  TaskSkip();
  EXPECT_EQ(g_task_pw[0], '\0');
  EXPECT_TRUE(g_task.password.empty());
  EXPECT_TRUE(g_task.prompt_error.empty());
  TaskSkip();
  TaskSkip();
  TaskFinish();
  EXPECT_EQ(Log().back(), "Finished: 0 tested, all OK, 3 skipped");
  EXPECT_EQ(TaskRingState(0).text, "Done");  // nothing failed
  EXPECT_EQ(TaskRingState(0).colour, ui::kGreen);

  Start(kTaskExtractTo, {"gone.kav"});
  TaskFail("not found");
  EXPECT_EQ(Log().back(), "Error: gone.kav: not found");
  EXPECT_EQ(g_task.failed_count, 1);
  TaskFinish();  // one archive: no summary line
  EXPECT_EQ(Log().back(), "Error: gone.kav: not found");
  EXPECT_EQ(TaskSummary(), "Finished: 0 extracted, 1 failed");
  const TaskRing failed = TaskRingState(0);
  EXPECT_EQ(failed.text, "Error");
  EXPECT_EQ(failed.colour, ui::kRed);
  EXPECT_FLOAT_EQ(failed.fraction, 1);
}

TEST_F(TaskWindow, RingWhileWorking) {
  struct Case {
    int state;
    mkav::u64 index;
    float job;
    std::string text;
    float fraction;
  };
  const Case cases[] = {
      {kTaskWait, 0, 0.9f, "Ready", 0},          {kTaskRunning, 1, 0.5f, "38%", 0.375f},
      {kTaskListing, 2, 0.5f, "50%", 0.5f},      {kTaskPassword, 1, 0.5f, "Waiting", 0.25f},
      {kTaskReplace, 3, 0, "Waiting", 0.75f},    {kTaskNextItem, 0, 0, "0%", 0},
  };
  Start(kTaskTest, {"a.kav", "b.kav", "c.kav", "d.kav"});
  for (const Case& c : cases) {
    g_task.state = c.state;
    g_task.index = c.index;
    const TaskRing ring = TaskRingState(c.job);
    EXPECT_EQ(ring.text, c.text) << c.state;
    EXPECT_FLOAT_EQ(ring.fraction, c.fraction) << c.state;
    EXPECT_EQ(ring.colour, ui::kAccent);
  }
}

}  // namespace
