// Task mode: the compact window that works through a list of archives with
// one verb. Here is what the command line decides of it: the verb and the
// archives; the window itself keeps the rest of its state beside them.
#pragma once

#include <string>
#include <vector>

// The verbs of task mode, in the order of their command-line names
// "extract-to", "test", "convert" and "repair".
enum TaskKind : int { kTaskExtractTo = 0, kTaskTest = 1, kTaskConvert = 2, kTaskRepair = 3 };

// The kind named by a command-line verb (exact, case-sensitive); false for
// any other word.
bool ParseTaskKind(const std::string& verb, int* kind);

// "Extract to folders", "Test archive", "Convert to .kav", "Repair archive";
// empty for any other value.
const char* TaskTitle(int kind);

struct Task {
  bool active = false;             // the program runs in task mode
  int kind = kTaskTest;
  std::vector<std::string> paths;  // the archives, in command-line order
};

extern Task g_task;
