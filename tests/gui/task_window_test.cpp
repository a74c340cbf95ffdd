#include "gui/task_window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/container/crypt.h"
#include "gui/archive_preview.h"
#include "gui/imgui_shims.h"
#include "gui/screen_pieces.h"
#include "gui/job_controller.h"
#include "gui/widgets.h"
#include "tests/gui/headless.h"
#include "tests/support/temp_folder.h"

namespace KAV_TEST_FILE_SCOPE {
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
    g_app.load_preview(std::string(), std::string());
    g_app.list_archive = nullptr;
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
  EXPECT_EQ(Log().back(), "Finished: 0 tested, 3 skipped");  // nothing tested is not "all OK"
  EXPECT_EQ(TaskRingState(0).text, "Done");  // nothing failed
  EXPECT_EQ(TaskRingState(0).colour, ui::kGreen);

  Start(kTaskExtractTo, {"gone.kav"});
  TaskFail("not found");
  EXPECT_EQ(Log().back(), "Error: gone.kav: not found");
  EXPECT_EQ(g_task.failed_count, 1);
  TaskFinish();  // one archive: no summary line
  EXPECT_EQ(Log().back(), "Error: gone.kav: not found");
  EXPECT_EQ(TaskSummary(), "Error: 1 failed (gone.kav); 0 extracted");
  const TaskRing failed = TaskRingState(0);
  EXPECT_EQ(failed.text, "Error");
  EXPECT_EQ(failed.colour, ui::kRed);
  EXPECT_FLOAT_EQ(failed.fraction, 1);
}

// Three archives end in turn: done with a notice, failed, done. The finished
// window lists the failure first, the summary begins with it, and the ring
// is red; without the failure it is amber, done with notices.
TEST_F(TaskWindow, FinishedWindowPutsFailuresFirstThenNotices) {
  const std::string renamed = "same.txt was written as same (2).txt: the archive holds another entry of that name";
  struct End {
    bool ok;
    std::string error;
    std::vector<std::string> notices;
  };
  const auto run = [&](const std::vector<End>& ends) {
    Start(kTaskExtractTo, {"a.kav", "b.kav", "c.kav"});
    guitest::Headless window(ImVec2(620, 490));
    for (const End& end : ends) {
      g_task.state = kTaskRunning;
      g_app.begin_job();
      for (const std::string& notice : end.notices) g_app.log_notice(notice);
      if (end.ok) {
        g_app.end_job(true);
      } else {
        g_app.fail_job(end.error);
      }
      window.Frame([] { DrawTask(ImVec2(0, 0), 620, 490); });
    }
    TaskFinish();
  };
  run({{true, "", {renamed}}, {false, "block 3 (lzma): checksum mismatch", {}}, {true, "", {}}});
  EXPECT_EQ(g_task.failed_count, 1);
  EXPECT_EQ(g_task.done_count, 2);
  EXPECT_EQ(Log().back(), "Error: 1 failed (b.kav); 2 extracted, 1 with notices");
  const TaskRing failed = TaskRingState(0);
  EXPECT_EQ(failed.text, "Error");
  EXPECT_EQ(failed.colour, ui::kRed);
  const std::vector<TaskOutcomeLine> lines = TaskOutcomeLines(4);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "b.kav: block 3 (lzma): checksum mismatch");
  EXPECT_EQ(lines[0].colour, ui::kRed);
  EXPECT_EQ(lines[1].text, "a.kav: " + renamed);
  EXPECT_EQ(lines[1].colour, kNoticeColour);

  run({{true, "", {renamed}}, {true, "", {}}, {true, "", {}}});
  EXPECT_EQ(Log().back(), "Finished: 3 extracted, 1 with notices");
  const TaskRing noticed = TaskRingState(0);
  EXPECT_EQ(noticed.text, "Done");
  EXPECT_EQ(noticed.colour, kNoticeColour);

  run({{true, "", {}}, {true, "", {}}, {true, "", {}}});
  EXPECT_EQ(Log().back(), "Finished: 3 extracted");
  EXPECT_EQ(TaskRingState(0).colour, ui::kGreen);
  EXPECT_TRUE(TaskOutcomeLines(4).empty());

  // More lines than room: the last one says how many more the log holds.
  run({{false, "x", {}}, {false, "y", {}}, {true, "", {"n1", "n2", "n3"}}});
  EXPECT_EQ(Log().back(), "Error: 2 failed (a.kav, b.kav); 1 extracted, 1 with notices");
  const std::vector<TaskOutcomeLine> cut = TaskOutcomeLines(4);
  ASSERT_EQ(cut.size(), 4u);
  EXPECT_EQ(cut[2].text, "c.kav: n1");
  EXPECT_EQ(cut[3].text, "... and 2 more, listed in the log");
  g_app.reset_result();
}

// The left edge of the glyph of `c` (`family` at `size`) that this frame
// drew in `col`; -1 when it drew none.
float DrawnAt(ImFont* family, float size, ImWchar c, ImU32 col) {
  const ImFontGlyph* glyph = ui::Sized(family, size)->FindGlyphNoFallback(c);
  const ImDrawData* data = ImGui::GetDrawData();
  for (int i = 0; glyph != nullptr && i < data->CmdListsCount; ++i) {
    for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
      if (v.col == col && v.uv.x == glyph->U0 && v.uv.y == glyph->V0) return v.pos.x;
    }
  }
  return -1;
}

// The heading's archive name and the outcome list read from the right:
// "שלום 12.kav" is drawn as "12 םולש.kav", its number first and the Hebrew
// letters between the number and ".kav". The digits are found by their
// glyphs, which every font has baked from the start.
TEST_F(TaskWindow, RightToLeftNamesReadFromTheRight) {
  Start(kTaskTest, {"שלום 12.kav"});
  guitest::Headless window(ImVec2(620, 490));
  g_task.state = kTaskRunning;
  g_app.begin_job();
  g_app.fail_job("unreadable");
  window.Frame([] { DrawTask(ImVec2(0, 0), 620, 490); });  // takes the job's end
  TaskFinish();
  ASSERT_EQ(TaskOutcomeLines(4).size(), 1u);
  window.Frame([] { DrawTask(ImVec2(0, 0), 620, 490); });
  const struct {
    const char* where;
    float size;
    ImU32 col;
  } places[] = {{"the heading", 18, ui::kCyan}, {"the outcome list", 15.5f, ui::kRed}};
  for (const auto& place : places) {
    const float one = DrawnAt(ui::g_regular, place.size, '1', place.col);
    const float two = DrawnAt(ui::g_regular, place.size, '2', place.col);
    const float dot = DrawnAt(ui::g_regular, place.size, '.', place.col);
    const float digit = ui::Sized(ui::g_regular, place.size)->FindGlyph('2')->AdvanceX;
    EXPECT_GE(one, 0) << place.where;
    EXPECT_LT(one, two) << place.where;
    EXPECT_GT(dot - two, 3 * digit) << place.where << ": four letters and a space between";
  }
  g_app.reset_result();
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
      {kTaskRunning, 3, 1.0f, "99%", 1.0f},  // the last job counted all its bytes, but runs on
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

// What comes after an archive's listing, with the listing given by a reader
// that fills the preview as the case says.
TEST_F(TaskWindow, ListingDecidesPromptOrFailure) {
  struct Case {
    bool needs_password, encrypted, listed;
    std::string error, password;
    int state;
    std::string prompt;
  };
  const Case cases[] = {
      {true, false, false, mkav::kWrongPasswordError, "typed", kTaskPassword, "Wrong password"},
      {true, false, false, mkav::kPasswordNeededError, "typed", kTaskPassword, mkav::kPasswordNeededError},
      {true, false, false, mkav::kPasswordNeededError, "", kTaskPassword, ""},
      {false, true, true, "", "", kTaskPassword, ""},  // the contents need it
      {false, false, true, "", "", kTaskReplace, ""},  // two of its files are in the way
      {false, false, false, "not a Marvane KAV archive", "", kTaskNextItem, ""},
  };
  std::ofstream(At("a.kav")) << "";
  fs::create_directories(At("a/sub"));
  std::ofstream(At("a/one")) << "";
  std::ofstream(At("a/sub/two")) << "";
  for (const Case& c : cases) {
    Start(kTaskExtractTo, {"a.kav"});
    g_task.target = At("a") + "/";
    g_task.password = c.password;
    std::strcpy(g_task_pw, "typed");
    g_app.list_archive = [&c](ArchivePreview& preview, const std::string&) {
      preview.needs_password = c.needs_password;
      preview.encrypted = c.encrypted;
      preview.listed = c.listed;
      preview.error = c.error;
      if (!c.listed) return;
      auto sub = std::make_unique<TreeNode>();
      sub->name = "sub";
      sub->is_dir = true;
      for (const char* name : {"two", "three"}) {
        sub->children.push_back(std::make_unique<TreeNode>());
        sub->children.back()->name = name;
      }
      preview.root.children.push_back(std::move(sub));
      preview.root.children.push_back(std::make_unique<TreeNode>());
      preview.root.children.back()->name = "one";
    };
    g_app.load_preview(At("a.kav"), std::string());
    while (g_app.loading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_task.state = kTaskListing;
    TaskListed();
    EXPECT_EQ(g_task.state, c.state) << c.error;
    EXPECT_EQ(g_task.prompt_error, c.prompt) << c.error;
    // The field is wiped when a given password did not list the archive, and
    // when the task goes on to the next one.
    EXPECT_EQ(g_task_pw[0] == '\0', c.state == kTaskNextItem || (c.needs_password && !c.password.empty()))
        << c.error;
    if (c.state == kTaskReplace) {
      EXPECT_EQ(g_task.existing, 2);
    }
    if (c.state == kTaskNextItem) {
      EXPECT_EQ(g_task.failed_count, 1);
      EXPECT_EQ(Log().back(), "Error: a.kav: not a Marvane KAV archive");
    }
  }
}

TEST_F(TaskWindow, ReplaceQuestionCountsFilesOrNamesTheArchive) {
  const guitest::Headless fonts;
  Start(kTaskExtractTo, {"a.kav", "b.kav"});
  g_task.target = At("a") + "/";
  g_task.existing = 1;
  EXPECT_EQ(TaskReplaceQuestion(544), "1 file is already in \u201ca\u201d. Replace it?");
  g_task.existing = 3;
  EXPECT_EQ(TaskReplaceQuestion(544), "3 files are already in \u201ca\u201d. Replace them?");
  Start(kTaskConvert, {"x.zip"});
  g_task.target = At("x.kav");
  g_task.existing = 1;
  EXPECT_EQ(TaskReplaceQuestion(544), "x.kav already exists. Replace it?");
}

// The end of the second of three archives' jobs, as one frame of the window
// takes it.
TEST_F(TaskWindow, JobEndCountsAsksAgainOrRemembersDamage) {
  struct Case {
    bool ok, cancelled;
    std::string error, password;
    int repair_state;
    int state, done, failed, skipped;
    std::string prompt;
    std::size_t damaged;
  };
  const Case cases[] = {
      {true, false, "", "", 0, kTaskNextItem, 2, 0, 0, "", 0},
      {false, true, kCancelledText, "", 0, kTaskNextItem, 1, 0, 1, "", 0},
      {false, false, mkav::kWrongPasswordError, "typed", 0, kTaskPassword, 1, 0, 0, "Wrong password", 0},
      {false, false, mkav::kPasswordNeededError, "", 0, kTaskNextItem, 1, 1, 0, "", 0},
      {false, false, "block 3: CRC mismatch", "", 1, kTaskNextItem, 1, 1, 0, "", 1},
      {false, false, "block 3: CRC mismatch", "", 2, kTaskNextItem, 1, 1, 0, "", 0},  // beyond repair
  };
  guitest::Headless window(ImVec2(620, 490));
  for (const Case& c : cases) {
    Start(kTaskTest, {"a.kav", "b.kav", "c.kav"});
    g_task.index = 1;
    g_task.done_count = 1;
    g_task.state = kTaskRunning;
    g_task.password = c.password;
    g_app.ok.store(c.ok);
    g_app.cancelled.store(c.cancelled);
    g_app.finished.store(true);
    g_app.last_error = c.error;
    g_app.repair_state = c.repair_state;
    g_app.repair_path = At("b.kav");
    window.Frame([] { DrawTask(ImVec2(0, 0), 620, 490); });
    EXPECT_EQ(g_task.state, c.state) << c.error;
    EXPECT_EQ(g_task.done_count, c.done) << c.error;
    EXPECT_EQ(g_task.failed_count, c.failed) << c.error;
    EXPECT_EQ(g_task.skipped_count, c.skipped) << c.error;
    EXPECT_EQ(g_task.prompt_error, c.prompt) << c.error;
    EXPECT_EQ(g_task.damaged.size(), c.damaged) << c.error;
    EXPECT_EQ(g_task.index, c.cancelled ? 3u : c.state == kTaskPassword ? 1u : 2u) << c.error;
  }
  g_app.reset_result();
  g_app.repair_state = 0;
  g_app.repair_path.clear();
  g_app.last_error.clear();
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
