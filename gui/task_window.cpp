/*
 * Works through a list of archives one at a time and draws the window that shows it. Each DrawTask
 * call first lets Advance move the state in g_task, then draws from that state, and the buttons
 * drawn may change it for the next call. An archive normally goes from TakeUpNext through a
 * preview to TaskListed, TaskStartJob and TakeJobEnd, with the password and replace prompts as
 * detours; a repair skips the preview. Previews and jobs belong to g_app, which is polled here. An
 * index equal to the number of archives means that none is left, and the summary follows.
 */
#include "gui/task_window.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include "core/container/crypt.h"
#include "core/files/fsutil.h"
#include "core/foreign/foreign.h"
#include "gui/archive_preview.h"
#include "gui/counted.h"
#include "gui/job_controller.h"
#include "gui/paths.h"
#include "gui/icons.h"
#include "gui/imgui_shims.h"
#include "gui/platform.h"
#include "gui/screen_pieces.h"
#include "gui/visual_order.h"
#include "gui/widgets.h"

// The text of the folder field. OutFolder reads it afresh for each target, so what the user typed
// or browsed to takes effect without further copying.
char g_task_out[2048] = "";
// The password being typed. It is wiped once TaskUnlock has copied it, and whenever the task moves
// on to the next archive.
char g_task_pw[256] = "";

namespace {

// Indexed by TaskKind, so the order must follow that enum.
constexpr const char* kPastVerbs[] = {"extracted", "tested", "converted", "repaired"};

mkav::u64 Count() { return g_task.paths.size(); }

// Once the index has run past the end this still gives the last archive, which the header goes on
// showing. The list must not be empty: Count() - 1 would wrap and the clamp would do nothing.
const std::string& Current() { return g_task.paths[std::min<mkav::u64>(g_task.index, Count() - 1)]; }

void SetOut(const std::string& text) {
  // One byte is kept for the terminator, so at most 2047 bytes of text fit.
  const std::size_t n = std::min(text.size(), sizeof g_task_out - 1);
  std::copy_n(text.data(), n, g_task_out);
  g_task_out[n] = '\0';
}

// The current preview when it was listed.
std::shared_ptr<ArchivePreview> ListedPreview() {
  std::shared_ptr<ArchivePreview> preview = g_app.get_preview();
  return preview != nullptr && preview->listed ? preview : nullptr;
}

std::string WithoutTrailingSeparators(std::string path) {
  while (!path.empty() && plat::IsSeparator(path.back())) path.pop_back();
  return path;
}

// Counts the current archive as failed for `lines`: why, then what it lost.
void CountFailure(std::vector<std::string> lines) {
  // Uses Current(), so it has to run before TaskNext moves the index.
  ++g_task.failed_count;
  g_task.failures.push_back({FileName(Current()), std::move(lines)});
}

}  // namespace

// Ends in exactly one separator however many were typed: with '/' as separator, "/data//" and
// "/data" both give "/data/", and the root "/" stays "/".
std::string OutFolder() { return WithoutTrailingSeparators(g_task_out) + plat::kSep; }

// Test and repair ask for no folder and begin at once; extraction and conversion wait for the user
// to confirm the field filled in here.
void TaskSetup() {
  if (g_task.kind == kTaskTest || g_task.kind == kTaskRepair || g_task.paths.empty()) {
    g_task.state = kTaskNextItem;
    return;
  }
  const bool one_extract = g_task.kind == kTaskExtractTo && Count() == 1;
  // For a single extraction the field holds the complete extraction folder. Otherwise it holds the
  // folder of the first archive, and TaskTarget adds a name for each archive.
  SetOut(one_extract ? ExtractFolder(g_task.paths[0]) : WithoutTrailingSeparators(DirOf(g_task.paths[0])));
  g_task.state = kTaskWait;
}

// Leaves nothing of one archive's password for the next. The index may reach Count() here;
// TakeUpNext then finishes the task.
void TaskNext() {
  ++g_task.index;
  g_task.password.clear();
  g_task.prompt_error.clear();
  plat::SecureZero(g_task_pw, sizeof g_task_pw);
  g_task.state = kTaskNextItem;
}

void TaskFail(const std::string& error) {
  // Logging and counting both name the current archive, so TaskNext comes last.
  g_app.log_error(FileName(Current()) + ": " + error);
  CountFailure({error});
  TaskNext();
}

void TaskSkip() {
  g_app.log("Skipped " + Current());
  ++g_task.skipped_count;
  TaskNext();
}

// Ends the task while no job runs, so the current archive counts as skipped too: at index 2 of 5,
// three are added. The count must be taken before the index jumps to the end.
void TaskStop() {
  g_task.stopped = true;
  g_task.state = kTaskNextItem;
  g_task.skipped_count += static_cast<int>(Count() - std::min(g_task.index, Count()));
  g_task.index = Count();
  g_app.log("Stopped");
}

// Ends the task after a cancelled job. The archive that was running is counted neither as done,
// failed nor skipped, hence index + 1: at index 2 of 5, two are skipped. The clamp keeps the
// unsigned subtraction from wrapping.
void TaskCancelled() {
  g_task.stopped = true;
  g_task.skipped_count += static_cast<int>(Count() - std::min(g_task.index + 1, Count()));
  g_task.index = Count();
  g_task.state = kTaskNextItem;
}

std::string TaskTarget(const std::string& path) {
  switch (g_task.kind) {
    case kTaskConvert:
      // An own archive has no conversion target; TakeUpNext fails it before asking for one.
      if (mkav::HasArchiveExtension(path)) return std::string();
      return OutFolder() + FileName(mkav::ConvertedArchivePath(path));
    case kTaskExtractTo: {
      // TaskSetup put the full extraction folder in the field in this case, so no name is added.
      if (Count() == 1) return OutFolder();
      std::string folder = OutFolder() + FileName(ExtractFolder(path));
      // A file already holding the folder's name would stand in its way, so the folder becomes,
      // for example, "/out/photos files/".
      if (plat::FileExists(WithoutTrailingSeparators(folder))) folder += " files";
      return folder + plat::kSep;
    }
    default:
      return std::string();
  }
}

Tally TaskTally() {
  Tally tally;
  tally.task = true;
  tally.done = mkav::u64(g_task.done_count);
  tally.unchecked = mkav::u64(g_task.unchecked_count);
  // Unchecked archives are taken off so that one which also gave notices is not counted twice: 3
  // noticed and 1 unchecked leave 2. The clamp gives 0 rather than a wrapped value when more are
  // unchecked than noticed.
  tally.noticed = g_task.noticed.size() - std::min<std::size_t>(g_task.noticed.size(), tally.unchecked);
  tally.failed = mkav::u64(g_task.failed_count);
  tally.skipped = mkav::u64(g_task.skipped_count);
  tally.stopped = g_task.stopped;
  return tally;
}

std::string TaskSummary() {
  // The mask keeps the index inside the four-entry table for any value of kind.
  const std::string counts = std::to_string(g_task.done_count) + " " + kPastVerbs[g_task.kind & 3] +
                             VerdictWords(TaskTally(), g_task.kind == kTaskTest ? "all OK" : "");
  if (g_task.failed_count == 0) return "Finished: " + counts;
  std::string names;
  // A comma goes before every name but the first: "a.zip, b.rar".
  for (const TaskIssue& failure : g_task.failures) names += (names.empty() ? "" : ", ") + failure.archive;
  return "Error: " + std::to_string(g_task.failed_count) + " failed (" + names + "); " + counts;
}

void TaskFinish() {
  if (Count() > 1) g_app.log(TaskSummary(), true, ToneOf(TaskTally()));
  g_task.state = kTaskFinished;
}

TaskRing TaskRingState(float job_fraction) {
  TaskRing ring;
  // At least 1, so an empty list does not divide by zero.
  const float count = float(std::max<mkav::u64>(Count(), 1));
  if (g_task.state == kTaskFinished) {
    // A stopped task keeps the ring at the share that was dealt with: 2 done and 1 failed of 5
    // give 0.6. Skipped archives do not fill it.
    ring.fraction = g_task.stopped ? std::min(float(g_task.done_count + g_task.failed_count) / count, 1.0f) : 1;
    switch (ToneOf(TaskTally())) {
      case Tone::kFailed:
        ring.colour = ui::kRed;
        ring.text = "Error";
        break;
      case Tone::kStopped:
        ring.colour = ui::kAccent;
        ring.text = "Stopped";
        break;
      case Tone::kNotices:
        ring.colour = kNoticeColour;
        ring.text = "Done";
        break;
      default:
        ring.colour = ui::kGreen;
        ring.text = "Done";
        break;
    }
    return ring;
  }
  const float job = g_task.state == kTaskRunning ? job_fraction : 0;
  // Every archive has an equal share, whatever its size: index 1 of 4 with its job half done gives
  // (1 + 0.5) / 4 = 0.375.
  ring.fraction = (float(g_task.index) + job) / count;
  ring.colour = ui::kAccent;
  if (g_task.state == kTaskPassword || g_task.state == kTaskReplace) {
    ring.text = "Waiting";
  } else if (g_task.state == kTaskWait) {
    ring.text = "Ready";
  } else {
    ring.text = PercentText(ring.fraction, false);
  }
  return ring;
}

// A `room` of 0 means no limit. Failures are added before notices, so a shortened list drops
// notices first.
std::vector<TaskOutcomeLine> TaskOutcomeLines(std::size_t room) {
  std::vector<TaskOutcomeLine> lines;
  const auto add = [&](const std::vector<TaskIssue>& issues, ImU32 colour) {
    for (const TaskIssue& issue : issues) {
      for (const std::string& line : issue.lines) lines.push_back({issue.archive + ": " + line, colour});
    }
  };
  add(g_task.failures, ui::kRed);
  add(g_task.noticed, kNoticeColour);
  if (room > 0 && lines.size() > room) {
    // The closing line takes one place itself: 7 lines in a room of 4 keep 3 and report 4 more.
    const std::size_t more = lines.size() - (room - 1);
    lines.resize(room - 1);
    lines.push_back({"... and " + std::to_string(more) + " more, listed in the log", ui::kTextDim});
  }
  return lines;
}

// Decides what follows a preview: ask for a password, ask about replacing, start the job or fail
// the archive. TaskUnlock calls it again once a password has been given, and the second branch
// then no longer applies.
void TaskListed() {
  const std::shared_ptr<ArchivePreview> preview = g_app.get_preview();
  if (preview == nullptr) return;
  if (preview->needs_password) {
    // Without a password given yet this is the first request, not a failed attempt, so no error is
    // shown.
    if (!g_task.password.empty()) {
      g_task.prompt_error = preview->error == mkav::kWrongPasswordError ? "Wrong password" : preview->error;
      plat::SecureZero(g_task_pw, sizeof g_task_pw);
    }
    g_task.state = kTaskPassword;
  } else if (preview->encrypted && g_task.password.empty()) {
    g_task.state = kTaskPassword;
  } else if (preview->listed) {
    // Cleared first, since a test sets no count and would otherwise inherit that of an earlier
    // archive.
    g_task.existing = 0;
    if (g_task.kind == kTaskExtractTo) g_task.existing = CountExisting(*preview, g_task.target);
    if (g_task.kind == kTaskConvert) g_task.existing = plat::FileExists(g_task.target) ? 1 : 0;
    if (g_task.existing > 0) {
      g_task.state = kTaskReplace;
    } else {
      TaskStartJob();
    }
  } else {
    TaskFail(preview->error);
  }
}

// Reached from TaskListed when nothing is in the way, from the Replace button, and directly from
// TakeUpNext for a repair, which has no listing and takes no total.
void TaskStartJob() {
  const std::string path = Current();
  const std::shared_ptr<ArchivePreview> preview = ListedPreview();
  const mkav::u64 total = preview != nullptr ? preview->total : 0;
  g_task.state = kTaskRunning;
  if (g_app.busy) return;
  g_app.begin_job();
  switch (g_task.kind) {
    case kTaskExtractTo:
      // Only a confirmed replace overwrites: a file that turned up since the
      // listing fails the extraction instead.
      g_app.start_decompress(path, g_task.target, total, g_task.password, g_task.existing > 0);
      break;
    case kTaskTest:
      g_app.start_test(path, total, g_task.password);
      break;
    case kTaskConvert: {
      std::error_code ignored;
      // An error is dropped here and the conversion is started regardless.
      std::filesystem::create_directories(mkav::PathFromUtf8(DirOf(g_task.target)), ignored);
      g_app.start_convert(path, g_task.target, total, g_task.password, g_task.tier);
      break;
    }
    default:
      g_app.start_repair(path);
      break;
  }
}

// Takes over the typed password, then wipes the field. If the preview itself needed the password
// it is loaded again. Otherwise, as after a job that failed on a wrong password, the existing
// preview is judged anew, which also recounts the files in the way.
void TaskUnlock() {
  g_task.password = std::string_view(g_task_pw);
  plat::SecureZero(g_task_pw, sizeof g_task_pw);
  g_task.prompt_error.clear();
  const std::shared_ptr<ArchivePreview> preview = g_app.get_preview();
  if (preview != nullptr && preview->needs_password) {
    g_app.load_preview(Current(), g_task.password.str());
    g_task.state = kTaskListing;
  } else {
    TaskListed();
  }
}

std::string TaskReplaceQuestion(float width) {
  const std::string name = FileName(g_task.target);
  if (g_task.kind == kTaskConvert) {
    // Only the name is shortened; the width taken off leaves room for the fixed words, so the
    // question itself is never cut.
    return ui::Elide(ui::g_regular, 16.5f, name, width - 210) + " already exists. Replace it?";
  }
  const bool one = g_task.existing == 1;
  return Counted(mkav::u64(g_task.existing), "file", "files") + (one ? " is" : " are") + " already in \u201c" +
         ui::Elide(ui::g_regular, 16.5f, name, width - 320) + "\u201d. Replace " + (one ? "it?" : "them?");
}

namespace {

constexpr ImU32 kRule = IM_COL32(30, 113, 184, 235);

// State 1: a missing archive or an own archive to convert fails, a repair
// starts at once, the others are listed first; the summary comes when none
// is left.
void TakeUpNext() {
  // Also the way out for TaskStop and TaskCancelled, which set the index to the end.
  if (g_task.index >= Count()) {
    TaskFinish();
    return;
  }
  const std::string& path = g_task.paths[g_task.index];
  if (!plat::FileExists(path)) {
    TaskFail("not found");
  } else if (g_task.kind == kTaskConvert && mkav::HasArchiveExtension(path)) {
    TaskFail("already an Marvane KAV archive");
  } else {
    // Set before listing because TaskListed looks for existing output there. A repair gets an
    // empty target, filled in when its job ends.
    g_task.target = TaskTarget(path);
    if (g_task.kind == kTaskRepair) {
      TaskStartJob();
    } else {
      // The first attempt uses no password; a preview that needs one leads to the prompt.
      g_app.load_preview(path, std::string());
      g_task.state = kTaskListing;
    }
  }
}

// State 5, once the job has ended: count it and go on, or ask for the
// password again when the one given was wrong.
void TakeJobEnd() {
  if (g_app.busy || !g_app.finished) return;
  if (g_app.ok) {
    ++g_task.done_count;
    // Counts archives, not files: one with ten unchecked files adds 1.
    if (g_app.tally.unchecked > 0) ++g_task.unchecked_count;
    if (!g_app.notices.empty()) g_task.noticed.push_back({FileName(Current()), g_app.notices});
    if (g_task.kind == kTaskRepair) g_task.target = g_app.repaired;
    // Changes on success alone, so a later failure leaves "Open folder" pointing at the last good
    // output.
    if (!g_task.target.empty()) g_task.last_target = g_task.target;
    TaskNext();
  } else if (g_app.cancelled) {
    TaskCancelled();
  } else if (!g_task.password.empty() && KavApp::PasswordError(g_app.last_error)) {
    g_task.prompt_error = "Wrong password";
    plat::SecureZero(g_task_pw, sizeof g_task_pw);
    g_task.state = kTaskPassword;
  } else {
    // The reason comes first, then what was lost, then the notices; the outcome panel shows them
    // in this order.
    std::vector<std::string> lines = {g_app.last_error.empty() ? "failed (see the log)" : g_app.last_error};
    lines.insert(lines.end(), g_app.losses.begin(), g_app.losses.end());
    lines.insert(lines.end(), g_app.notices.begin(), g_app.notices.end());
    CountFailure(std::move(lines));
    // The repair offer in g_app must be about this very archive. A failed repair is not offered
    // for repair again.
    if (g_task.kind != kTaskRepair && g_app.repair_state == 1 && g_app.repair_path == Current()) {
      g_task.damaged.push_back(Current());
    }
    TaskNext();
  }
}

// The state machine, before anything is drawn.
void Advance() {
  switch (g_task.state) {
    case kTaskNextItem:
      TakeUpNext();
      break;
    case kTaskListing:
      // Waits while the preview loads. The states not handled here are left through the buttons
      // drawn further down.
      if (!g_app.loading && g_app.get_preview() != nullptr) TaskListed();
      break;
    case kTaskRunning:
      TakeJobEnd();
      break;
    default:
      break;
  }
}

void DrawTitle(ImDrawList* list, ImVec2 o, float w) {
  const ImVec2 emblem = o + ImVec2(32, 27);
  // Eight faint discs with radii from 20 down to 6 overlap, so the glow grows stronger towards the
  // centre.
  for (int i = 0; i < 8; ++i) list->AddCircleFilled(emblem, 20 - 2.0f * float(i), IM_COL32(92, 219, 246, 7), 28);
  ui::Snowflake(list, emblem, 11, ui::WithAlpha(ui::kCyan, 0.32f), 4);
  ui::Snowflake(list, emblem, 11, ui::kCyan, 1.8f);
  ui::DrawText(list, ui::g_bold, 21, o + ImVec2(54, 13), ui::kText, "Marvane");
  // Measured with the trailing space, so that the second word starts one space after the first.
  const float kav = 54 + ui::MeasureText(ui::g_bold, 21, "Marvane ").x;
  ui::DrawText(list, ui::g_bold, 21, o + ImVec2(kav, 13), ui::kCyan, "KAV");
  if (ui::TitleButton("##tclose", o + ImVec2(w - 42, 11), 30, 2, false)) plat::Close();
  if (ui::TitleButton("##tmin", o + ImVec2(w - 74, 11), 30, 0, false)) plat::Minimize();
  list->AddLine(o + ImVec2(12, 52), o + ImVec2(w - 12, 52), IM_COL32(30, 113, 184, 160), 1);
}

void DrawHeader(ImDrawList* list, ImVec2 o, float w) {
  ui::Card(list, o + ImVec2(22, 66), o + ImVec2(w - 22, 132), 8, 0.35f);
  list->AddRect(o + ImVec2(22, 66), o + ImVec2(w - 22, 132), kRule, 8, 0, 1);
  const ImVec2 tile = o + ImVec2(34, 77), tile_max = tile + ImVec2(44, 44);
  AccentGlow(list, tile, tile_max, 8, 0.5f);
  ui::RoundGradient(list, tile, tile_max, 8, IM_COL32(40, 150, 245, 255), IM_COL32(18, 90, 190, 255));
  list->AddRect(tile, tile_max, IM_COL32(140, 215, 255, 200), 8, 0, 1);
  // In the order of TaskKind, like kPastVerbs.
  const ui::IconFn icons[] = {ui::IconExtract, ui::IconTest, ui::IconConvert, ui::IconRepair};
  icons[g_task.kind & 3](list, tile + ImVec2(22, 22), 26, IM_COL32(255, 255, 255, 255));
  const float x = tile_max.x + 16;
  ui::DrawText(list, ui::g_bold, 22, ImVec2(x, o.y + 76), ui::kText, TaskTitle(g_task.kind));
  if (Count() > 1) {
    // Counts from 1 and stops at the last archive: with three archives, an index of 3 still reads
    // "3 of 3".
    const std::string counter =
        std::to_string(std::min<mkav::u64>(g_task.index, Count() - 1) + 1) + " of " + std::to_string(Count());
    const float cw = ui::MeasureText(ui::g_semibold, 16, counter.c_str()).x;
    ui::DrawText(list, ui::g_semibold, 16, ImVec2(o.x + w - 38 - cw, o.y + 78), ui::kTextDim, counter.c_str());
  }
  // Shortened before it is put in visual order; the other way round, the cut would fall in
  // reordered text.
  const std::string name = ui::VisualOrder(ui::Elide(ui::g_regular, 18, FileName(Current()), o.x + w - 38 - x));
  ui::DrawText(list, ui::g_regular, 18, ImVec2(x, o.y + 101), ui::kCyan, name.c_str());
}

// A label and its value, shortened to the window.
void InfoRow(ImDrawList* list, ImVec2 o, float w, float* y, const char* label, const std::string& value) {
  ui::DrawText(list, ui::g_regular, 16.5f, o + ImVec2(24, *y), ui::kTextDim, label);
  const std::string shown = ui::VisualOrder(ui::Elide(ui::g_regular, 16.5f, value, w - 98));
  ui::DrawText(list, ui::g_regular, 16.5f, o + ImVec2(76, *y), ui::kText, shown.c_str());
  *y += 24;
}

void DrawFolderRow(ImDrawList* list, ImVec2 o, float w, float* y) {
  *y += 4;
  ui::DrawText(list, ui::g_regular, 16.5f, o + ImVec2(24, *y + 7), ui::kTextDim, "To");
  // The folder can be edited before the start only. TaskTarget reads the field for each archive as
  // it is taken up, so a later change would split the output between two folders.
  const bool waiting = g_task.state == kTaskWait;
  bool active = false, submitted = false;
  ui::Field("##taskout", g_task_out, sizeof g_task_out, o + ImVec2(76, *y), w - 212, "Folder...", ui::IconFolder,
            &active, !waiting, false, &submitted, true);
  if (ui::Button("##taskbrowse", "Browse...", o + ImVec2(w - 126, *y), ImVec2(104, 34), ui::ButtonKind::Primary,
                 ui::IconFolder, waiting)) {
    BrowseFolder("Select the folder", [](const std::string& path) { SetOut(path); });
  }
  *y += 42;
  if (Count() > 1) {
    const char* hint = g_task.kind == kTaskExtractTo ? "Each archive into a folder of its own name, inside this one"
                                                     : "Each archive's .kav goes in this folder";
    ui::DrawText(list, ui::g_regular, 15.5f, o + ImVec2(78, *y - 2), ui::kTextDim, hint);
    *y += 20;
  }
  *y += 4;
  // The level is chosen once, before the start, and every conversion of the task uses it.
  if (waiting && g_task.kind == kTaskConvert) {
    ui::Panel(list, o + ImVec2(22, *y), o + ImVec2(w - 22, *y + 52), 8);
    ui::DrawText(list, ui::g_heading, 15.5f, o + ImVec2(38, *y + 15), ui::kText, "Level");
    TierRadios("ttier", o.x + 132, o.y + *y + 14, (w - 174) / 4, &g_task.tier);
    *y += 64;
  }
}

// States 3 and 4: the password or the replace question with its buttons.
void DrawPrompt(ImDrawList* list, ImVec2 o, float w, float* y) {
  const ImVec2 p0 = o + ImVec2(22, *y), p1 = o + ImVec2(w - 22, *y + 92);
  ui::Panel(list, p0, p1, 8);
  list->AddRect(p0, p1, ui::WithAlpha(ui::kAccent, 0.55f), 8, 0, 1);
  const float px = 38, by = *y + 46, iw = w - 76;
  const ImVec2 text_at = o + ImVec2(px, *y + 11);
  const ImVec2 button(104, 34);
  bool skip = false;
  if (g_task.state == kTaskPassword) {
    const std::string text =
        ui::Elide(ui::g_regular, 16.5f, FileName(Current()), iw - 240) + " is encrypted. Enter its password:";
    ui::DrawText(list, ui::g_regular, 16.5f, text_at, ui::kText, ui::VisualOrder(text).c_str());
    if (!g_task.prompt_error.empty()) {
      const char* error = g_task.prompt_error.c_str();
      const float ew = ui::MeasureText(ui::g_regular, 15.5f, error).x;
      ui::DrawText(list, ui::g_regular, 15.5f, o + ImVec2(w - 38 - ew, *y + 12), ui::kRed, error);
    }
    // Applies to the next widget, so it has to come right before the field. The focus is requested
    // for as long as the field is empty, so the user can type at once, also after a wrong
    // password.
    if (g_task_pw[0] == '\0') ImGui::SetKeyboardFocusHere();
    bool active = false, submitted = false;
    ui::Field("##taskpw", g_task_pw, sizeof g_task_pw, o + ImVec2(px, by), iw - 228, "Password...", ui::IconLock,
              &active, false, true, &submitted, false);
    const bool typed = g_task_pw[0] != '\0';
    const bool unlock = ui::Button("##unlock", "Unlock", o + ImVec2(px + iw - 218, by), button,
                                   ui::ButtonKind::Primary, ui::IconLock, typed);
    skip = ui::Button("##skip", "Skip", o + ImVec2(w - 142, by), button, ui::ButtonKind::Secondary, nullptr, true);
    // Enter and the button do the same, but neither works on an empty field. That matters to
    // TaskListed, which takes an empty password as none given.
    if (!skip && typed && (unlock || submitted)) TaskUnlock();
  } else {
    const std::string question = TaskReplaceQuestion(iw);
    ui::DrawText(list, ui::g_regular, 16.5f, text_at, ui::kText, ui::VisualOrder(question).c_str());
    const bool replace = ui::Button("##replace", "Replace", o + ImVec2(w - 256, by), button,
                                    ui::ButtonKind::Primary, nullptr, true);
    skip = ui::Button("##skip", "Skip", o + ImVec2(w - 142, by), button, ui::ButtonKind::Secondary, nullptr, true);
    // g_task.existing is still above 0 here, which is what makes TaskStartJob allow an extraction
    // to overwrite.
    if (replace) TaskStartJob();
  }
  // Left until the prompt is drawn, because TaskSkip moves on to the next archive and clears the
  // prompt's texts.
  if (skip) TaskSkip();
  *y += 104;
}

// The finished window's list of what failed, then of the notices, in a
// panel edged in the colour of the worst.
void DrawOutcome(ImDrawList* list, ImVec2 o, float w, float* y) {
  const std::vector<TaskOutcomeLine> lines = TaskOutcomeLines(4);
  if (lines.empty()) return;
  // 21 for each line and 14 of padding: the four lines allowed make a panel 98 high.
  const float h = 14 + 21 * float(lines.size());
  const ImVec2 p0 = o + ImVec2(22, *y), p1 = o + ImVec2(w - 22, *y + h);
  ui::Panel(list, p0, p1, 8);
  list->AddRect(p0, p1, ui::WithAlpha(g_task.failures.empty() ? kNoticeColour : ui::kRed, 0.55f), 8, 0, 1);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string text = ui::VisualOrder(ui::Elide(ui::g_regular, 15.5f, lines[i].text, w - 76));
    ui::DrawText(list, ui::g_regular, 15.5f, o + ImVec2(38, *y + 8 + 21 * float(i)), lines[i].colour, text.c_str());
  }
  *y += h + 12;
}

void DrawStatus(ImDrawList* list, ImVec2 o, float w, float h) {
  const TaskRing ring = TaskRingState(g_app.fraction());
  const float cy = o.y + h - 44;
  ProgressRing(list, ImVec2(o.x + 40, cy), ring.fraction, ring.colour);
  const ImVec2 text = ui::MeasureText(ui::g_semibold, 17, ring.text.c_str());
  ui::DrawText(list, ui::g_semibold, 17, ImVec2(o.x + 66, cy - text.y / 2), IM_COL32(169, 231, 252, 255),
               ring.text.c_str());

  const bool finished = g_task.state == kTaskFinished;
  // A test writes nothing, so there is no folder to open.
  const bool open = finished && !g_task.last_target.empty() && g_task.kind != kTaskTest;
  const bool repair = finished && !g_task.damaged.empty();
  // Must agree with the buttons drawn below, since the bar's length is worked out from this count.
  const int buttons = finished ? 1 + int(open) + int(repair) : g_app.busy ? 1 : g_task.state == kTaskWait ? 2 : 1;
  // Each button is 132 wide with gaps of 10: two take 274 and three 416.
  const float t = buttons == 1 ? 132 : buttons == 2 ? 274 : 416;
  // At least the width of "Waiting" is reserved, so the bar does not jump when the text changes to
  // a shorter one.
  const float bar_x = o.x + 66 + std::max(text.x, ui::MeasureText(ui::g_semibold, 17, "Waiting").x) + 12;
  ui::ProgressBar(list, ImVec2(bar_x, o.y + h - 49), ImVec2(o.x + w - 22 - t - 24, o.y + h - 39), ring.fraction,
                  ring.colour);

  const ImVec2 size(132, 40);
  // Slots count from the right; slot 0 ends 22 short of the edge.
  const auto at = [&](int slot) { return o + ImVec2(w - 154 - 142 * float(slot), h - 64); };
  if (finished) {
    if (ui::Button("##tclosebtn", "Close", at(0), size, repair ? ui::ButtonKind::Secondary : ui::ButtonKind::Primary,
                   nullptr, true)) {
      plat::Close();
    }
    if (open && ui::Button("##topen", "Open folder", at(1), size, ui::ButtonKind::Secondary, ui::IconFolder, true)) {
      // The target of an extraction is itself a folder to open, while a conversion or repair
      // leaves a file to point out in its folder.
      if (g_task.kind == kTaskExtractTo) {
        plat::OpenFolder(g_task.last_target);
      } else {
        plat::ShowInFolder(g_task.last_target);
      }
    }
    // Moves up to slot 1 when "Open folder" is not shown, leaving no gap.
    if (repair && ui::Button("##trepair", "Repair", at(open ? 2 : 1), size, ui::ButtonKind::Primary, ui::IconRepair,
                             true)) {
      // Starts a new task over the damaged archives. A fresh Task resets every counter and list at
      // once; the paths are moved out first, since the assignment replaces the list they come
      // from.
      Task fresh;
      fresh.active = true;
      fresh.kind = kTaskRepair;
      fresh.paths = std::move(g_task.damaged);
      g_task = std::move(fresh);
      if (Count() > 1) g_app.log("Repairing " + std::to_string(Count()) + " archives");
      TaskSetup();
    }
  } else if (g_app.busy) {
    // Cancelling is a request: the state stays at running until TakeJobEnd sees the job end, and
    // the button is disabled meanwhile.
    const bool cancelling = g_app.cancel;
    if (ui::Button("##tcancel", cancelling ? "Cancelling..." : "Cancel", at(0), size, ui::ButtonKind::Danger,
                   ui::IconCancel, !cancelling)) {
      g_app.request_cancel();
    }
  } else if (g_task.state == kTaskWait) {
    const bool extract = g_task.kind == kTaskExtractTo;
    // Disabled for an empty field, which OutFolder would turn into a bare separator, the root
    // folder.
    if (ui::Button("##tgo", extract ? "Extract" : "Convert", at(0), size, ui::ButtonKind::Primary,
                   extract ? ui::IconExtract : ui::IconConvert, g_task_out[0] != '\0')) {
      g_task.state = kTaskNextItem;
    }
    if (ui::Button("##tnot", "Cancel", at(1), size, ui::ButtonKind::Secondary, ui::IconCancel, true)) plat::Close();
  } else if (ui::Button("##tstop", "Cancel", at(0), size, ui::ButtonKind::Secondary, ui::IconCancel, true)) {
    TaskStop();
  }
}

}  // namespace

// Advance runs before any drawing, so that header, prompt and status show the same state. `y` is
// handed from piece to piece, each adding its own height.
void DrawTask(ImVec2 origin, float width, float height) {
  Advance();
  ImDrawList* list = ImGui::GetWindowDrawList();
  DrawTitle(list, origin, width);
  DrawHeader(list, origin, width);
  float y = 146;
  InfoRow(list, origin, width, &y, "From", Current());
  const bool finished = g_task.state == kTaskFinished;
  if (g_task.kind == kTaskTest || g_task.kind == kTaskRepair) {
    // What the verb does, unless a failure shows it was not done, or
    // files turned out to have no checksum to check them by.
    const char* what = g_task.kind != kTaskTest       ? "Rebuilt from its recovery record into a new archive beside it"
                       : g_task.unchecked_count == 0 ? "Every file decoded and checked; nothing is written"
                                                     : "Every file decoded; nothing is written";
    if (!finished || g_task.failed_count == 0) InfoRow(list, origin, width, &y, "", what);
    y += 10;
  } else {
    DrawFolderRow(list, origin, width, &y);
  }
  if (g_task.state == kTaskPassword || g_task.state == kTaskReplace) DrawPrompt(list, origin, width, &y);
  if (finished) DrawOutcome(list, origin, width, &y);
  // The log takes the height left above the 84 kept for the status row, but at least 50.
  DrawLog(origin, width, y, std::max(height - 84 - y, 50.0f));
  DrawStatus(list, origin, width, height);
}
