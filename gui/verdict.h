// The verdict of a job or of a task: what it did, counted, turned into the
// words of its summary and their colour in this one place, so that no end
// says more than was done. The colours follow the console program's exit
// code: red where something failed, was left out or was lost (mkav exits
// 3); amber where everything was done but not all of it was checked, or a
// notice is to be read; green only where everything was done and checked.
// A task the user stopped is neither.
#pragma once

#include <string>

#include "core/common/types.h"

// The colour of a verdict, and of the log line that says it.
enum class Tone {
  kWords,    // a log line that is no verdict: coloured by its first word
  kSound,    // green
  kNotices,  // amber
  kFailed,   // red
  kStopped,  // the plain colour: the user stopped before the end
};

// What a job or a task did. A job counts files and entries; a task counts
// its archives, each one once by its worst.
struct Tally {
  bool task = false;        // the counts are archives, not files
  mkav::u64 done = 0;       // done in full (files written or read, archives)
  mkav::u64 unchecked = 0;  // done, but no checksum covered them
  mkav::u64 noticed = 0;    // done, with a notice the user should read
  mkav::u64 left_out = 0;   // entries the reader could not take (a job's)
  mkav::u64 lost = 0;       // files whose data failed to read, the others read (a job's)
  mkav::u64 failed = 0;     // what failed: damage, errors
  mkav::u64 skipped = 0;    // archives the user skipped, or left by a stop (a task's)
  bool stopped = false;     // the user stopped the task
};

Tone ToneOf(const Tally& tally);

// The verdict's words after what was done: ", " + `claim` ("all OK",
// "every file checked") only when everything was done and checked, else
// the counts of what was not, in a fixed order: ", 2 entries skipped",
// ", 1 file lost", ", 1 file not checked", ", 1 with notices", ", 3 skipped". Empty when
// neither applies (nothing done, or an empty claim).
std::string VerdictWords(const Tally& tally, const std::string& claim);

// A job's summary line: "Done: " + `what` + VerdictWords + `timing`.
std::string VerdictLine(const Tally& tally, const std::string& what, const std::string& claim,
                        const std::string& timing);
