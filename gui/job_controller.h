// The job controller of the graphical program: the one object between the
// UI thread and the background threads. It holds the progress counters and
// flags the engine updates and the screens read every frame, the log the
// jobs write and the log panel draws, the job and preview threads, the
// temporary paths a running job makes, and the few result texts a finished
// job leaves for the screens.
//
// Threads: the UI thread starts jobs (`begin_job`, then `run_job`) and
// reads the atomics without locks; the job thread updates them and ends
// every path through `end_job` or `fail_job`. `log_mutex` guards `lines`
// and `log_changed`, `partial_mutex` the temporary paths; no two locks are
// ever held together, and none while the engine runs. `last_error` and the
// repair texts are written by the job before it publishes its end and read
// by the UI thread only while `busy` is false.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/types.h"
#include "gui/secret_text.h"

class KavApp {
 public:
  std::atomic<mkav::u64> done{0};         // bytes of the current progress pass
  std::atomic<mkav::u64> total{0};        // bytes of one pass; 0 = unknown
  std::atomic<mkav::u64> output_size{0};  // bytes written into a new archive so far
  std::atomic<mkav::i32> kind{0};         // 1 compress, 2 extract, 3 test, 0 other
  std::atomic<bool> busy{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> ok{false};
  std::atomic<bool> cancel{false};  // the engine's cancel flag
  std::atomic<bool> cancelled{false};
  std::atomic<mkav::i32> passes{1};  // progress passes over `total` (a conversion makes 3)
  // Set once from the command line: the log is kept from job to job and
  // log lines name files without their folders.
  bool task_mode = false;
  std::string last_error;

  std::mutex log_mutex;
  std::vector<std::string> lines;  // oldest first, never trimmed
  bool log_changed = false;        // a line came since the log panel last drew
  mkav::u64 log_epoch = 0;         // counts the times the log was emptied

  std::atomic<bool> loading{false};  // a preview is being listed
  std::atomic<mkav::i32> generation{0};
  std::thread preview_thread;
  std::atomic<bool> preview_stop{false};
  std::thread job_thread;

  mkav::i32 repair_state = 0;  // 0 unknown, 1 repairable damage, 2 beyond repair
  std::string repair_path;
  std::string repaired;

  // Prepares a new job (UI thread, `busy` false): joins the previous job
  // thread and resets the flags, counters and result texts; empties the log
  // outside task mode. The temporary paths stay until a starter sets them.
  void begin_job();
  // Runs `body` on the job thread; `body` ends with `end_job` or `fail_job`.
  // A thread that cannot start, or a body that throws, fails the job with
  // "cannot start the job" instead of ending the process.
  void run_job(std::function<void()> body);
  // Publishes the job's end: `ok`, then `finished`, then `busy` false, so
  // that a screen seeing `busy` false finds the other two set.
  void end_job(bool success);
  // Logs the failure ("Cancelled" for the engine's "cancelled", else an
  // error line) and publishes a failed end.
  void fail_job(const std::string& message);
  // While a job runs: asks it to stop, logging "Cancelling..." once.
  void request_cancel();
  // Progress 0..1 for the screens: 1 once finished, never below 0.01 while
  // a job runs.
  float fraction() const;

  // Appends a line, stamped "[HH:MM:SS] " with the local time unless
  // `stamp` is false. A lock that fails drops the line.
  void log(const std::string& text, bool stamp = true);
  // Records `text` as `last_error` and logs "Error: " + text.
  void log_error(const std::string& text);
  // Empties the log (a lock that fails keeps it).
  void clear_log();
  // Clears the previous job's result and counters, as a screen that is
  // entered anew shows no old job.
  void reset_result();

  // The jobs that write a new archive (UI thread, `busy` false, after
  // `begin_job`): they set the job's kind, partial path and passes, then
  // run on the job thread. Compress: `inputs` (at least one) into `output`
  // at tier index `tier` (see TierName), sealed when `password` is not
  // empty, with a recovery record of `recovery` percent when above 0.
  // Convert: the foreign archive `source` into `target`; `total` is the
  // byte total known from a preview (0: unknown).
  void start_compress(std::vector<std::string> inputs, std::string output, int tier,
                      plat::SecretText password, int recovery);
  void start_convert(std::string source, std::string target, mkav::u64 total,
                     plat::SecretText password, int tier);
  // The engine's tier name of a tier index, clamped to 0..3: "fast",
  // "balanced", "max", "supermax".
  static const char* TierName(int index);

  // "N bytes" below 10240, "x.y KB" below 1 MiB, else "x.y MB".
  static std::string Size(mkav::u64 bytes);
  // "x.yz MB/s"; callers pass seconds > 0.
  static std::string Speed(mkav::u64 bytes, double seconds);
  // A path as log lines show it: unchanged, or in task mode its last
  // component ('/' is the only separator).
  std::string Shown(std::string path) const;
  // ", encrypted (AES-256)" for an encrypted archive, else empty.
  static std::string Sealed(bool encrypted);

  // The temporary paths the running job makes (an archive's ".partial"
  // file, an extraction's staging folder): a starter sets them, the job
  // thread may add one, and a forced end removes them.
  void set_partial(std::vector<std::string> paths);
  void add_partial(const std::string& path);
  // Removes every temporary path with everything below it, never following
  // a symbolic link; paths that no longer exist are skipped.
  void remove_partial();

 private:
  std::mutex partial_mutex;
  std::vector<std::string> partial;
};

// The engine's cancellation text and the failure of a job that cannot run.
inline constexpr char kCancelledText[] = "cancelled";
inline constexpr char kCannotStartJob[] = "cannot start the job";

extern KavApp g_app;
