// Task mode: the compact window that works through a list of archives with
// one verb. Here is what the command line decides of it: the verb and the
// archives; the window itself keeps the rest of its state beside them.
#pragma once

#include <string>
#include <vector>

#include "core/common/types.h"
#include "gui/secret_text.h"

// The verbs of task mode, in the order of their command-line names
// "extract-to", "test", "convert" and "repair".
enum TaskKind : int { kTaskExtractTo = 0, kTaskTest = 1, kTaskConvert = 2, kTaskRepair = 3 };

// The kind named by a command-line verb (exact, case-sensitive); false for
// any other word.
bool ParseTaskKind(const std::string& verb, int* kind);

// "Extract to folders", "Test archive", "Convert to .kav", "Repair archive";
// empty for any other value.
const char* TaskTitle(int kind);

// The task window's states.
enum TaskState : int {
  kTaskWait = 0,      // extract-to and convert: the user checks the folder and starts
  kTaskNextItem = 1,  // the current archive is taken up next (or the summary made)
  kTaskListing = 2,   // the current archive's preview is being made
  kTaskPassword = 3,  // the password prompt is shown
  kTaskReplace = 4,   // the replace prompt is shown
  kTaskRunning = 5,   // the current archive's job runs
  kTaskFinished = 6,  // the summary is shown
};

// What the finished window lists of one archive's end: why it failed (and
// what it lost), or the notices of a job that did all it was asked.
struct TaskIssue {
  std::string archive;             // its file name
  std::vector<std::string> lines;
};

struct Task {
  bool active = false;             // the program runs in task mode
  int kind = kTaskTest;
  std::vector<std::string> paths;  // the archives, in command-line order
  mkav::u64 index = 0;             // the current archive
  int state = kTaskNextItem;
  int tier = 1;                    // convert: index into kTierNames
  // The current archive's output: its extraction folder with a trailing
  // separator, or its converted archive; empty for test and repair.
  std::string target;
  plat::SecretText password;       // given for the current archive
  std::string prompt_error;        // red text of the password prompt
  int existing = 0;                // replace prompt: files (or 1 archive) in the way
  int done_count = 0;
  int failed_count = 0;
  int skipped_count = 0;
  int unchecked_count = 0;         // archives done whose files no checksum covered
  bool stopped = false;            // the user stopped before the end
  std::string last_target;         // output of the last archive that succeeded
  std::vector<std::string> damaged;  // failed archives that a recovery record can repair
  std::vector<TaskIssue> failures;   // one per failed archive, in order
  std::vector<TaskIssue> noticed;    // one per archive done with notices, in order
};

extern Task g_task;
