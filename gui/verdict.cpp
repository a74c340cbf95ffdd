/*
 * Reads the counts of a job or task two ways, once for a colour and once for words, and keeps
 * nothing between calls, so both follow from the same numbers.
 */
#include "gui/verdict.h"

#include "gui/counted.h"

Tone ToneOf(const Tally& tally) {
  // Tested before the stop, so a stopped task with one failure gives kFailed, not kStopped.
  if (tally.failed > 0 || tally.left_out > 0 || tally.lost > 0) return Tone::kFailed;
  if (tally.stopped) return Tone::kStopped;
  if (tally.unchecked > 0 || tally.noticed > 0) return Tone::kNotices;
  return Tone::kSound;
}

std::string VerdictWords(const Tally& tally, const std::string& claim) {
  // A failure or a stop withholds the claim, yet neither adds words of its own below.
  const bool whole = tally.done > 0 && tally.unchecked == 0 && tally.left_out == 0 && tally.lost == 0 && tally.failed == 0 &&
                     tally.skipped == 0 && !tally.stopped;
  // A job's notices do not withhold the claim, since only a task's notices are worded below.
  if (whole && (tally.noticed == 0 || !tally.task)) return claim.empty() ? std::string() : ", " + claim;
  std::string words;
  if (tally.left_out > 0) words += ", " + Counted(tally.left_out, "entry", "entries") + " skipped";
  if (tally.lost > 0) words += ", " + Counted(tally.lost, "file", "files") + " lost";
  if (tally.unchecked > 0) {
    words += ", " + (tally.task ? std::to_string(tally.unchecked) : Counted(tally.unchecked, "file", "files")) +
             " not checked";
  }
  if (tally.task && tally.noticed > 0) words += ", " + std::to_string(tally.noticed) + " with notices";
  if (tally.task && tally.skipped > 0) words += ", " + std::to_string(tally.skipped) + " skipped";
  return words;
}

std::string VerdictLine(const Tally& tally, const std::string& what, const std::string& claim,
                        const std::string& timing) {
  return "Done: " + what + VerdictWords(tally, claim) + timing;
}
