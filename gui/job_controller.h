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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/types.h"
#include "gui/secret_text.h"
#include "gui/verdict.h"

struct ArchivePreview;
struct TreeNode;
namespace mkav {
class DecryptingSource;
class DiskWriter;
struct ArchiveInfo;
struct Entry;
}

class KavApp {
 public:
  std::atomic<mkav::u64> done{0};         // bytes of the current progress pass
  std::atomic<mkav::u64> total{0};        // bytes of one pass; 0 = unknown
  std::atomic<mkav::u64> output_size{0};  // bytes written into a new archive so far
  // An extraction's bytes decoded so far, while `done` counts the bytes
  // written into its files; 0 for the jobs that count one figure.
  std::atomic<mkav::u64> decoded{0};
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

  // Counts the changes the screens show besides the counters: a log line,
  // the log emptied, a job's start and end, a listing published. Each wakes
  // the frame loop (plat::WakeLoop), whichever thread made it, so that it
  // is drawn at once, also while nobody touches the window.
  std::atomic<mkav::u64> changes{0};

  std::mutex log_mutex;
  std::vector<std::string> lines;  // oldest first, never trimmed
  // The colour of each line that says a verdict, by the line's index;
  // lines past its end, and those of Tone::kWords, are coloured by their
  // first word.
  std::vector<Tone> tones;
  bool log_changed = false;        // a line came since the log panel last drew
  mkav::u64 log_epoch = 0;         // counts the times the log was emptied

  std::atomic<bool> loading{false};  // a preview is being listed
  std::atomic<mkav::i32> generation{0};
  std::thread preview_thread;
  std::atomic<bool> preview_stop{false};
  // The newest published listing (empty while none); guarded by
  // `preview_mutex`, never held with `log_mutex`.
  std::mutex preview_mutex;
  std::shared_ptr<ArchivePreview> preview;
  // What the preview thread runs to fill a listing: the archive's own
  // reader (native or foreign). Tests put a slower one in its place.
  std::function<void(ArchivePreview&, const std::string& password)> list_archive;
  // Where tests hold an extraction: called on the job thread after each
  // write into a file, with the bytes the extraction has written so far.
  // Empty in the program.
  std::function<void(mkav::u64 written)> write_gate;
  std::thread job_thread;

  // What a job that did all it was asked leaves the user to know, one line
  // each: a file written under another name, damage its files survived.
  std::vector<std::string> notices;
  // What a failed job lists after its error (`last_error`), one line each:
  // the further blocks of a damaged archive that failed, how many files
  // were written all the same, each file lost.
  std::vector<std::string> losses;
  // What the last job did, counted, for the task window's summary.
  Tally tally;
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
  // a job runs. An extraction's decoded bytes weigh less than its bytes
  // written, and the screens show 100% only once the job has ended.
  float fraction() const;
  // How the last job ended; kNone while one runs and before the first.
  enum class Outcome { kNone, kDone, kNotices, kFailed, kCancelled };
  Outcome outcome() const;

  // Counts a change in `changes` and wakes the frame loop; any thread,
  // after the change is made.
  void changed();
  // Appends a line, stamped "[HH:MM:SS] " with the local time unless
  // `stamp` is false, in the colour of `tone`. A lock that fails drops the
  // line.
  void log(const std::string& text, bool stamp = true, Tone tone = Tone::kWords);
  // Logs the summary of a job that ran to its end (VerdictLine), in the
  // verdict's colour, and keeps the counts in `tally`.
  // When the verdict is a failure its words are also the job's error.
  void log_verdict(const Tally& counted, const std::string& what, const std::string& claim,
                   const std::string& timing);
  // Records `text` as `last_error` and logs "Error: " + text.
  void log_error(const std::string& text);
  // Records `text` among the job's notices and logs "Notice: " + text.
  void log_notice(const std::string& text);
  // Logs `line` and records `text` among the job's losses.
  void log_loss(const std::string& line, const std::string& text);
  // Empties the log (a lock that fails keeps it).
  void clear_log();
  // Clears the previous job's result, notices, losses and counters, as a screen
  // that is entered anew shows no old job.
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
  // The jobs that read an archive (UI thread, `busy` false, after
  // `begin_job`). Extract `archive` into `destination`, replacing existing
  // files only when `replace` is set; `total` is the byte total a preview
  // found (used for foreign archives). Test decodes everything and keeps
  // nothing. Repair rebuilds a native archive with its recovery record into
  // a new file beside it, named in `repaired` on success.
  void start_decompress(std::string archive, std::string destination, mkav::u64 total,
                        plat::SecretText password, bool replace);
  void start_test(std::string archive, mkav::u64 total, plat::SecretText password);
  void start_repair(std::string archive);

  // A missing or wrong password.
  static bool PasswordError(const std::string& message);
  // The message says nothing about damaged data: a password error, a
  // cancel, an archive of a newer or older version, an unsupported feature.
  static bool NotDamage(const std::string& message);
  // 1 when the whole file carries a recovery record, 2 when it does not or
  // cannot be read.
  static int RepairStateOf(const std::string& path);
  // What is left of a recovery record that cannot be found in the file at
  // `path`, as the reason it cannot be repaired (recovery::RecordRemains:
  // the record is damaged or out of place, cut off, or both its descriptors
  // are lost); empty when there is nothing of one, or the file cannot be read.
  static std::string RecordRemains(const std::string& path);
  // The log line for damage nothing can repair: what is left of a record
  // (RecordRemains), or, when `remains` is empty, that there is none. With
  // `files_intact` (every block decoded past the damage), without calling
  // the archive corrupt, and where there is no record what keeps the files
  // safe.
  static std::string BeyondRepair(const std::string& remains, bool files_intact = false);
  // The damage that reading the archive at `path` survived
  // (FindSurvivedDamage with `recovery_percent`, `info` and `sealed`), as
  // the window tells it.
  struct Survived {
    // What is wrong, but the start's damage, which is told before anything
    // is decoded (`info.tables_from_copy`).
    std::vector<std::string> damage;
    // Where all that is wrong follows the archive's own bytes, what the
    // console program says: "the archive and its files are intact", then
    // "; " and what is left of a recovery record that cannot be used. Empty
    // where the archive itself is damaged, or where a record was found (one
    // at the file's end, or one moved), whose own check is told instead.
    std::string intact;
    // A copy of a piece of the archive's own bytes is damaged: every block
    // read past it, so its files are intact once they decoded.
    bool spare_lost = false;
  };
  static Survived SurvivedOf(const std::string& path, int recovery_percent, const mkav::ArchiveInfo& info,
                             mkav::DecryptingSource* sealed);
  // The name a repair of `archive` writes: its stem + ".repaired.kav", or
  // + ".repaired (N).kav" from N = 2 while the name is taken. False when
  // the file system cannot say whether a name is free.
  static bool RepairedName(const std::string& archive, std::string* output);

  // The archive at `path` turned out damaged: records its repair state and
  // logs what can be done; with `files_intact` (every block decoded past
  // the damage), a notice that they are, first.
  void note_damage(const std::string& path, bool files_intact = false);
  // Checks a recovery record that ends the file at `path`, logging its
  // verdict and setting the repair state. False, logging nothing, when no
  // such record is there; false after an error line when it cannot be used.
  bool log_record_check(const std::string& path);
  // Logs the links the writer skipped or refused.
  void LogLinks(mkav::DiskWriter& writer);
  // Logs "Skipped " + each entry a foreign reader could not take (its name
  // made printable and why), each one lost to the job.
  void log_skipped(const std::vector<std::string>& skipped);

  // Starts listing `path` on the preview thread (after the previous
  // listing has ended), dropping the current preview at once; an empty
  // path only drops it. UI thread.
  void load_preview(const std::string& path, const std::string& password);
  // The current preview, or empty.
  std::shared_ptr<ArchivePreview> get_preview();
  // The listing of a native archive, with `password` when sealed.
  static void ListKav(ArchivePreview& preview, const std::string& password);
  // Fills the preview's tree and counts from an entry list (internal parts
  // and symbolic links left out), sorted and summed: a row for every file
  // entry, also where an earlier file has the same path.
  static void BuildTree(ArchivePreview& preview, const std::vector<mkav::Entry>& entries);
  // Sorts every level below `node` in the tree order.
  static void SortTree(TreeNode& node);
  // Sets every folder's size below and at `node` to the sum of its files;
  // returns the node's size.
  static mkav::u64 SumTree(TreeNode& node);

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

  // The temporary paths the running job itself makes (an extraction's
  // staging folder, the name a repair reserves): a starter sets them, the
  // job thread may add one, and a forced end removes them. An archive's
  // ".partial" file is not among them: the engine makes it only where none
  // was, and holds it.
  void set_partial(std::vector<std::string> paths);
  void add_partial(const std::string& path);
  // Removes the side files the engine holds (RemoveHeldSideFiles: only
  // those this process made, never another run's of the same name), then
  // every temporary path with everything below it, never following a
  // symbolic link; paths that no longer exist are skipped. For a forced
  // end only: the process ends right after.
  void remove_partial();

 private:
  std::mutex partial_mutex;
  std::vector<std::string> partial;
};

// The engine's cancellation text and the failure of a job that cannot run.
inline constexpr char kCancelledText[] = "cancelled";
inline constexpr char kCannotStartJob[] = "cannot start the job";

extern KavApp g_app;
