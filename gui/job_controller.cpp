/*
 * Holds the state of a background job and its log, from which progress and outcome are worked out.
 * begin_job clears what the last job left, run_job starts the thread, and end_job or fail_job
 * publishes the result. Log lines and the start and end of a job call changed(), which wakes the
 * platform's loop. The log and the list of partial outputs have a mutex each.
 */
#include "gui/job_controller.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/files/archive_file.h"
#include "core/files/fsutil.h"
#include "gui/paths.h"
#include "gui/platform.h"

KavApp g_app;

namespace {

// The part of an extraction's progress its decoding makes: a block decodes
// whole before any of its bytes is written into a file.
constexpr double kDecodedShare = 0.4;

}  // namespace

void KavApp::begin_job() {
  // Joining first keeps the old thread from touching the plain fields cleared below, and frees
  // job_thread: assigning to a joinable std::thread would end the program. It blocks until that
  // thread returns.
  if (job_thread.joinable()) job_thread.join();
  busy.exchange(true);
  reset_result();
  cancel.exchange(false);
  passes.exchange(1);
  last_error.clear();
  repair_state = 0;
  repair_path.clear();
  repaired.clear();
  if (!task_mode) clear_log();
  changed();
}

void KavApp::changed() {
  changes.fetch_add(1);
  plat::WakeLoop();
}

void KavApp::clear_log() {
  try {
    std::lock_guard<std::mutex> lock(log_mutex);
    lines.clear();
    tones.clear();
    ++log_epoch;
    log_changed = true;
  } catch (const std::system_error&) {
    // The old lines stay; the program runs all the same.
  }
  changed();
}

void KavApp::reset_result() {
  finished.exchange(false);
  ok.exchange(false);
  cancelled.exchange(false);
  done.exchange(0);
  total.exchange(0);
  output_size.exchange(0);
  decoded.exchange(0);
  kind.exchange(0);
  notices.clear();
  losses.clear();
  tally = Tally();
}

void KavApp::run_job(std::function<void()> body) {
  try {
    // An exception that leaves a thread's function ends the program, so the inner catch turns it
    // into a failed job; the outer one handles a thread that could not start, where busy would
    // otherwise stay set.
    job_thread = std::thread([this, body = std::move(body)] {
      try {
        body();
      } catch (...) {
        fail_job(kCannotStartJob);
      }
    });
  } catch (...) {
    fail_job(kCannotStartJob);
  }
}

void KavApp::end_job(bool success) {
  ok.exchange(success);
  finished.exchange(true);
  // busy falls last: outcome() answers kNone while it is set, so a reader that finds it clear also
  // finds ok and finished in place.
  busy.exchange(false);
  changed();
}

void KavApp::fail_job(const std::string& message) {
  if (message == kCancelledText) {
    cancelled.exchange(true);
    log("Cancelled");
  } else {
    log_error(message);
  }
  end_job(false);
}

void KavApp::request_cancel() {
  if (!busy) return;
  if (!cancel.exchange(true)) log("Cancelling...");
}

float KavApp::fraction() const {
  if (finished) return 1.0f;
  const mkav::u64 bytes = total;
  if (bytes == 0) return busy ? 0.01f : 0.0f;
  double f = double(done) / (double(bytes) * double(std::max(1, int(passes))));
  const mkav::u64 seen = decoded;
  // Example: total 100, done 50 and passes 2 give f = 0.25; with decoded at 80 the result is 0.4 *
  // 0.8 + 0.6 * 0.25 = 0.47.
  if (seen != 0) {
    f = kDecodedShare * std::min(double(seen) / double(bytes), 1.0) + (1 - kDecodedShare) * std::min(f, 1.0);
  }
  if (f >= 1.0) return 1.0f;
  const float narrowed = static_cast<float>(f);
  return busy && narrowed <= 0.01f ? 0.01f : narrowed;
}

KavApp::Outcome KavApp::outcome() const {
  if (busy || !finished) return Outcome::kNone;
  // A cancelled job also has ok false, so this test comes before the one for failure.
  if (cancelled) return Outcome::kCancelled;
  if (!ok) return Outcome::kFailed;
  return notices.empty() ? Outcome::kDone : Outcome::kNotices;
}

void KavApp::log(const std::string& text, bool stamp, Tone tone) {
  std::string line;
  if (stamp) {
    char buffer[16] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local;
    if (plat::LocalTime(now, &local)) std::strftime(buffer, sizeof buffer, "[%H:%M:%S] ", &local);
    line = buffer;
  }
  line += text;
  try {
    std::lock_guard<std::mutex> lock(log_mutex);
    // tones may be shorter than lines, since plain lines add no entry. Padding to the current line
    // count puts the new tone at the new line's index: with 5 lines and no tones, both land at
    // index 5.
    if (tone != Tone::kWords) tones.resize(lines.size(), Tone::kWords);
    lines.push_back(std::move(line));
    if (tone != Tone::kWords) tones.push_back(tone);
    log_changed = true;
  } catch (const std::system_error&) {
    // Dropping one line is better than ending the process.
  }
  changed();
}

void KavApp::log_verdict(const Tally& counted, const std::string& what, const std::string& claim,
                         const std::string& timing) {
  tally = counted;
  const std::string words = VerdictWords(counted, claim);
  const Tone tone = ToneOf(counted);
  if (tone == Tone::kFailed && words.size() > 2) last_error = words.substr(2);
  log(VerdictLine(counted, what, claim, timing), true, tone);
}

void KavApp::log_error(const std::string& text) {
  last_error = text;
  log("Error: " + text);
}

void KavApp::log_notice(const std::string& text) {
  notices.push_back(text);
  log("Notice: " + text);
}

void KavApp::log_loss(const std::string& line, const std::string& text) {
  losses.push_back(text);
  log(line);
}

// Counts below 10 KB stay exact: 10239 gives "10239 bytes", 10240 gives "10.0 KB".
std::string KavApp::Size(mkav::u64 bytes) {
  char text[48];
  if (bytes >= 1048576) {
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1048576.0);
  } else if (bytes >= 10240) {
    std::snprintf(text, sizeof text, "%.1f KB", double(bytes) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  }
  return text;
}

std::string KavApp::Speed(mkav::u64 bytes, double seconds) {
  char text[48];
  std::snprintf(text, sizeof text, "%.2f MB/s", double(bytes) / 1048576.0 / seconds);
  return text;
}

// In task mode just the last component is shown; trailing separators go first, so /home/docs/
// gives docs and not an empty name.
std::string KavApp::Shown(std::string path) const {
  if (!task_mode) return path;
  while (path.size() > 1 && plat::IsSeparator(path.back())) path.pop_back();
  const std::size_t cut = LastSeparator(path);
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string KavApp::Sealed(bool encrypted) {
  return encrypted ? std::string(", ") + "encrypted" + " (AES-256)" : std::string();
}

void KavApp::set_partial(std::vector<std::string> paths) {
  std::lock_guard<std::mutex> lock(partial_mutex);
  partial = std::move(paths);
}

void KavApp::add_partial(const std::string& path) {
  std::lock_guard<std::mutex> lock(partial_mutex);
  partial.push_back(path);
}

void KavApp::remove_partial() {
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(partial_mutex);
    // Works on a copy so that the mutex is not held during slow deletion. The list itself stays as
    // it was; a path already gone is no error to remove_all.
    paths = partial;
  }
  mkav::RemoveHeldSideFiles();
  for (const std::string& path : paths) {
    std::error_code ec;
    std::filesystem::remove_all(mkav::PathFromUtf8(path), ec);  // links are removed, not followed
  }
}
