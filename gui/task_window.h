// The task window's bookkeeping: what a task starts with, how it moves on
// from one archive to the next, what Skip, Stop and a cancelled job count,
// the summary, and what the status ring shows. UI thread only; the job and
// preview threads never touch `g_task`.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <string>
#include <vector>

#include "gui/task.h"
#include "gui/verdict.h"

// The output folder field and the password field of the task window.
extern char g_task_out[2048];
extern char g_task_pw[256];

// `g_task_out` without trailing separators, then one separator.
std::string OutFolder();

// After the kind and paths were set: test and repair go on at once;
// extract-to and convert wait for the user with the first archive's folder
// (one archive to extract: its own extraction folder) in `g_task_out`.
void TaskSetup();
// The next archive: its password and prompt error emptied, the password
// field wiped.
void TaskNext();
// Logs "Error: NAME: error", counts and lists a failure and goes on.
void TaskFail(const std::string& error);
// Skip in a prompt: logs "Skipped PATH", counts it and goes on.
void TaskSkip();
// Stop before the end: the current archive and all after it count as
// skipped; the summary follows.
void TaskStop();
// The current archive's job was cancelled: the archives after it count as
// skipped; the summary follows.
void TaskCancelled();
// The current archive's preview is there: ask for its password, ask before
// replacing output in the way, start its job, or fail it with the
// listing's error.
void TaskListed();
// Starts the current archive's job (when none runs); the state becomes
// running.
void TaskStartJob();
// Unlock in the password prompt: the typed password is taken (the field is
// wiped) and the archive listed again when its listing needed it, else
// taken up as after its listing.
void TaskUnlock();
// The replace prompt's question, the output's name shortened to fit the
// prompt's inner width `width`.
std::string TaskReplaceQuestion(float width);
// The output of archive `path` for extract-to and convert (test and
// repair have none); empty when an archive cannot be converted.
std::string TaskTarget(const std::string& path);
// What the task did, counted by archive.
Tally TaskTally();
// "Finished: 2 tested, all OK", "Finished: 2 extracted, 1 with notices, 3
// skipped", or with failures those first: "Error: 1 failed (b.kav); 1
// tested" (the verdict's words of TaskTally); logged in the verdict's colour
// when the task had more than one archive. The state becomes finished.
std::string TaskSummary();
void TaskFinish();

// What the status ring shows: the part done, its colour and its word. A
// finished task is red when anything failed, amber when it is done with
// notices, green when it is done.
struct TaskRing {
  float fraction = 0;
  ImU32 colour = 0;
  std::string text;
};
// `job_fraction` is the running job's own part done.
TaskRing TaskRingState(float job_fraction);

// The lines the finished window lists, failures first, then the notices,
// each after its archive's name; at most `room` (1 or more) of them, the
// last one saying how many more the log holds when they do not fit.
struct TaskOutcomeLine {
  std::string text;
  ImU32 colour = 0;
};
std::vector<TaskOutcomeLine> TaskOutcomeLines(std::size_t room);

// Moves the task on and draws the window in the client area at `origin`.
void DrawTask(ImVec2 origin, float width, float height);
