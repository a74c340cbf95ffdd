#include "gui/task_window.h"

#include <algorithm>
#include <cmath>

#include "core/files/fsutil.h"
#include "core/foreign/foreign.h"
#include "gui/job_controller.h"
#include "gui/paths.h"
#include "gui/platform.h"
#include "gui/widgets.h"

char g_task_out[2048] = "";
char g_task_pw[256] = "";

namespace {

constexpr const char* kPastVerbs[] = {"extracted", "tested, all OK", "converted", "repaired"};

mkav::u64 Count() { return g_task.paths.size(); }

const std::string& Current() { return g_task.paths[std::min<mkav::u64>(g_task.index, Count() - 1)]; }

void SetOut(const std::string& text) {
  const std::size_t n = std::min(text.size(), sizeof g_task_out - 1);
  std::copy_n(text.data(), n, g_task_out);
  g_task_out[n] = '\0';
}

std::string WithoutTrailingSeparators(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string OutFolder() { return WithoutTrailingSeparators(g_task_out) + plat::kSep; }

void TaskSetup() {
  if (g_task.kind == kTaskTest || g_task.kind == kTaskRepair || g_task.paths.empty()) {
    g_task.state = kTaskNextItem;
    return;
  }
  const bool one_extract = g_task.kind == kTaskExtractTo && Count() == 1;
  SetOut(one_extract ? ExtractFolder(g_task.paths[0]) : WithoutTrailingSeparators(DirOf(g_task.paths[0])));
  g_task.state = kTaskWait;
}

void TaskNext() {
  ++g_task.index;
  g_task.password.clear();
  g_task.prompt_error.clear();
  plat::SecureZero(g_task_pw, sizeof g_task_pw);
  g_task.state = kTaskNextItem;
}

void TaskFail(const std::string& error) {
  g_app.log_error(FileName(Current()) + ": " + error);
  ++g_task.failed_count;
  TaskNext();
}

void TaskSkip() {
  g_app.log("Skipped " + Current());
  ++g_task.skipped_count;
  TaskNext();
}

void TaskStop() {
  g_task.stopped = true;
  g_task.state = kTaskNextItem;
  g_task.skipped_count += static_cast<int>(Count() - std::min(g_task.index, Count()));
  g_task.index = Count();
  g_app.log("Stopped");
}

void TaskCancelled() {
  g_task.stopped = true;
  g_task.skipped_count += static_cast<int>(Count() - std::min(g_task.index + 1, Count()));
  g_task.index = Count();
  g_task.state = kTaskNextItem;
}

std::string TaskTarget(const std::string& path) {
  switch (g_task.kind) {
    case kTaskConvert:
      if (mkav::HasArchiveExtension(path)) return std::string();
      return OutFolder() + FileName(mkav::ConvertedArchivePath(path));
    case kTaskExtractTo: {
      if (Count() == 1) return OutFolder();
      std::string folder = OutFolder() + FileName(ExtractFolder(path));
      if (plat::FileExists(WithoutTrailingSeparators(folder))) folder += " files";
      return folder + plat::kSep;
    }
    default:
      return std::string();
  }
}

std::string TaskSummary() {
  std::string summary = "Finished: " + std::to_string(g_task.done_count) + " " + kPastVerbs[g_task.kind & 3];
  if (g_task.failed_count != 0) summary += ", " + std::to_string(g_task.failed_count) + " failed";
  if (g_task.skipped_count != 0) summary += ", " + std::to_string(g_task.skipped_count) + " skipped";
  return summary;
}

void TaskFinish() {
  if (Count() > 1) g_app.log(TaskSummary());
  g_task.state = kTaskFinished;
}

TaskRing TaskRingState(float job_fraction) {
  TaskRing ring;
  const float count = float(std::max<mkav::u64>(Count(), 1));
  if (g_task.state == kTaskFinished) {
    const bool failed = g_task.failed_count > 0;
    ring.fraction = g_task.stopped ? std::min(float(g_task.done_count + g_task.failed_count) / count, 1.0f) : 1;
    ring.colour = failed ? ui::kRed : g_task.stopped ? ui::kAccent : ui::kGreen;
    ring.text = failed ? "Error" : g_task.stopped ? "Stopped" : "Done";
    return ring;
  }
  const float job = g_task.state == kTaskRunning ? job_fraction : 0;
  ring.fraction = (float(g_task.index) + job) / count;
  ring.colour = ui::kAccent;
  if (g_task.state == kTaskPassword || g_task.state == kTaskReplace) {
    ring.text = "Waiting";
  } else if (g_task.state == kTaskWait) {
    ring.text = "Ready";
  } else {
    ring.text = std::to_string(int(std::trunc(ring.fraction * 100 + 0.5f))) + "%";
  }
  return ring;
}
