// The two jobs that write a new native archive: compressing files and
// folders, and converting a foreign archive. Each runs on the job thread,
// drives the engine with the controller's progress counter and cancel flag,
// and ends through end_job or fail_job exactly once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "core/common/banner.h"
#include "core/common/cores.h"
#include "core/compress/compress.h"
#include "core/container/crypt.h"
#include "core/container/recovery.h"
#include "core/container/tiers.h"
#include "core/files/archive_file.h"
#include "core/files/disk_reader.h"
#include "core/files/fsutil.h"
#include "core/files/input_collection.h"
#include "core/files/settings.h"
#include "core/foreign/convert.h"
#include "core/foreign/foreign.h"
#include "gui/compress_jobs.h"
#include "gui/job_controller.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// Formats with a fixed number of decimals: 3.14159 with 2 gives "3.14".
std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The engine gets pointers into `job`, not copies: it counts into `done` and watches `cancel`
// while running. The job must therefore outlive the engine call.
mkav::Settings JobSettings(KavApp& job, int tier) {
  mkav::Settings settings;
  settings.tier = mkav::FindTier(KavApp::TierName(tier));
  settings.threads = mkav::UsableCores();
  settings.progress = &job.done;
  settings.cancel = &job.cancel;
  return settings;
}

// A size that cannot be read becomes 0, which makes ConvertSummary drop the percentage instead of
// dividing by it.
mkav::u64 FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(mkav::PathFromUtf8(path), ec);
  return ec ? 0 : mkav::u64(size);
}

// The end of a compression that stopped in the engine: a cancel is no error.
void CompressFailed(KavApp& job, const std::string& message) {
  // A cancel is told from a failure by its text alone, so the message must reach this point
  // unchanged, with nothing put before or after it.
  if (message == kCancelledText) {
    job.cancelled.exchange(true);
    job.log("Cancelled: no archive written");
  } else {
    job.log_error(message);
  }
  job.end_job(false);
}

// The archive file's own failure names its full path and the reason.
void CannotWrite(KavApp& job, const mkav::FileArchiveSink& file, const std::string& output) {
  const std::string why = file.Failure();
  job.log_error(why.empty() ? "cannot write " + output : why);
  job.end_job(false);
}

// The order of steps matters. Inputs are collected and checked before the output is opened, the
// envelope is closed before the recovery record is added, and Commit comes last. A return before
// Commit leaves the new archive uncommitted.
void RunCompress(KavApp& job, const std::vector<std::string>& inputs, const std::string& output, int tier,
                 const plat::SecretText& password, int recovery) {
  if (!job.task_mode) {
    for (const char* line : mkav::kBannerLines) job.log(line, false);
    job.log("", false);
  }
  job.log("Compressing " + (inputs.size() == 1 ? job.Shown(inputs[0]) : std::to_string(inputs.size()) + " items"));
  // Only the fact that there is a password goes into the log, not the password.
  job.log(std::string("Level : -") + KavApp::TierName(tier) + KavApp::Sealed(!password.empty()));
  job.log("Starting compression...");

  std::vector<mkav::Entry> entries;
  mkav::PathList paths;
  std::string error;
  // The cancel flag is handed over here too, so that walking a large folder can be stopped before
  // compression begins.
  if (!mkav::CollectInputs(inputs, &entries, &paths, &error, &job.cancel)) return CompressFailed(job, error);
  // An archive replaced inside its own inputs would be packed into itself.
  if (mkav::AmongInputs(output, entries, paths)) return CompressFailed(job, output + mkav::kHoldsItself);
  mkav::u64 input_size = 0;
  for (const mkav::Entry& entry : entries) input_size += entry.size;
  // Set before the engine starts, so that the progress counter has a total to be measured against.
  job.total.exchange(input_size);

  const mkav::Settings settings = JobSettings(job, tier);
  mkav::DiskReader reader(paths, entries);
  mkav::FileArchiveSink file(output);
  if (!file.is_open()) return CannotWrite(job, file, output);
  // Declared after `file`, and `shown` after `sealed`, because each wraps the one before.
  // Destruction runs in reverse, so no sink is left pointing at one already gone.
  std::unique_ptr<mkav::EncryptingSink> sealed;
  std::unique_ptr<ShownLength> shown;
  if (!password.empty()) {
    sealed = std::make_unique<mkav::EncryptingSink>(file, password.str(), mkav::kPasswordIterations);
    if (!sealed->ok()) return CannotWrite(job, file, output);
    // The engine writes to `shown`, which passes the bytes to `sealed`, which passes them to
    // `file`. Only one of them may publish `output_size` at a time, so `file.written` stays unset
    // until the engine is done.
    shown = std::make_unique<ShownLength>(*sealed, &job.output_size);
  } else {
    file.written = &job.output_size;
  }
  mkav::ArchiveInfo info;
  const Clock::time_point start = Clock::now();
  // The cast gives both arms of the conditional the common base type. Without it the two unrelated
  // sink classes would not compile together.
  if (!mkav::Compress(entries, reader, settings, shown ? static_cast<mkav::ArchiveSink&>(*shown) : file, &info,
                      &error)) {
    return CompressFailed(job, error);
  }
  // The clock stops here, so the seconds and the speed in the summary leave out closing the
  // envelope, the recovery record and the commit.
  const double seconds = Seconds(start, Clock::now());
  // From here on the file's own size: the last chunk, the envelope's end
  // and the recovery record.
  file.written = &job.output_size;
  // Must come before the recovery record, which is appended to the file itself and not through the
  // envelope: it covers the sealed bytes and stays readable without the password.
  if (sealed && !sealed->Finish()) return CannotWrite(job, file, output);
  if (recovery > 0) {
    job.log("Adding a " + std::to_string(recovery) + "% recovery record...");
    if (!mkav::recovery::Append(file, recovery, &error)) {
      // The file's own reason is preferred, as it names the path. The record's error is used when
      // the file has none.
      job.log_error(file.Failure().empty() ? error : file.Failure());
      return job.end_job(false);
    }
  }
  if (!file.Commit()) return CannotWrite(job, file, output);
  // Files that changed while they were read are in the archive as far as
  // they were read: it is complete, but not a copy of the inputs.
  const std::vector<std::string> changed = reader.ChangedWarnings(entries);
  Tally tally;
  tally.done = entries.size();
  // Changed files stay in `done` as well: 10 entries of which 2 changed give done 10 and failed 2.
  tally.failed = changed.size();
  job.tally = tally;
  // Tell is asked after the record was added, so the ratio counts the envelope and the recovery
  // data as part of the archive.
  job.log(CompressSummary(input_size, file.Tell(), seconds), true, ToneOf(tally));
  job.log("Wrote " + job.Shown(output));
  for (const std::string& line : changed) job.log_error(line);
  job.end_job(ToneOf(tally) != Tone::kFailed);
}

void RunConvert(KavApp& job, const std::string& source, const std::string& target, const plat::SecretText& password,
                int tier) {
  job.log("Converting " + job.Shown(source) + " at -" + KavApp::TierName(tier));
  std::string error;
  // A wrong password ends the job before the conversion starts. An empty one skips this check and
  // is left to ConvertArchive.
  if (!password.empty() && !mkav::CheckForeignPassword(source, password.str(), &error)) return job.fail_job(error);
  mkav::Settings settings = JobSettings(job, tier);
  // The web mark and the recovery percent come from the saved settings, as the caller passes
  // neither. Here the engine adds the record itself, where RunCompress appends it in a step of its
  // own.
  settings.mark_of_the_web = mkav::MarkOfTheWeb(mkav::MarkOfTheWebDefault());
  settings.recovery_percent = mkav::RecoveryDefault();
  mkav::ForeignReport report;
  mkav::ArchiveInfo info;
  const Clock::time_point start = Clock::now();
  // The engine also gets `job.total`, which start_convert has filled with the caller's byte count.
  if (!mkav::ConvertArchive(source, target, settings, password.str(), &report, &info, &error, &job.total)) {
    if (error == kCancelledText) return job.fail_job(error);
    job.log_error(error);
    job.log_skipped(report.skipped);
    return job.end_job(false);
  }
  const double seconds = Seconds(start, Clock::now());
  Tally tally;
  tally.done = report.files;
  // The reason applies to the whole source, so one reason marks every file: 5 files with a reason
  // give done 5 and unchecked 5.
  tally.unchecked = report.unchecked.empty() ? 0 : report.files;
  job.tally = tally;
  job.log(ConvertSummary(tally, FileSize(source), FileSize(target), seconds), true, ToneOf(tally));
  // The new archive holds what was read, checked; what was read may itself
  // be damaged where the source carries no checksum to tell.
  if (!report.unchecked.empty()) {
    job.log_notice(job.Shown(source) + " could not be checked: " + report.unchecked + "; its contents went into " +
                   job.Shown(target) + " as they were read");
  }
  job.log("Wrote " + job.Shown(target));
  job.end_job(true);
}

}  // namespace

// 1000 bytes packed into 250 give "x4.000, 2.000 bpb": input over archive, then archive bits per
// input byte. The guards keep an empty input, an empty archive or a zero time from being divided
// by.
std::string CompressSummary(mkav::u64 input, mkav::u64 archive, double seconds) {
  std::string line = "Done: " + KavApp::Size(input) + " -> " + KavApp::Size(archive);
  if (input > 0 && archive > 0) {
    line += "  (x" + Fixed(double(input) / double(archive), 3) + ", " +
            Fixed(double(archive) * 8 / double(input), 3) + " bpb)";
  }
  line += " in " + Fixed(seconds, 2) + " s";
  if (seconds > 0) line += " (" + KavApp::Speed(input, seconds) + ")";
  return line;
}

// The percentage is what is left of the source: 400 bytes turned into 200 give "50.0%".
std::string ConvertSummary(const Tally& tally, mkav::u64 source, mkav::u64 target, double seconds) {
  std::string sizes = KavApp::Size(source) + " -> " + KavApp::Size(target);
  if (source > 0) sizes += " (" + Fixed(double(target) * 100 / double(source), 1) + "%)";
  return VerdictLine(tally, sizes, "every file checked", ", in " + Fixed(seconds, 2) + " s");
}

// The inner write runs first, as the argument, so Published already sees the new length.
bool ShownLength::Write(const mkav::u8* data, mkav::u64 n) { return Published(inner_.Write(data, n)); }

mkav::u64 ShownLength::Tell() const { return inner_.Tell(); }

// Passed on without publishing; the shown length is stored only after Write and Truncate.
bool ShownLength::WriteAt(mkav::u64 offset, const mkav::u8* data, mkav::u64 n) {
  return inner_.WriteAt(offset, data, n);
}

bool ShownLength::Truncate(mkav::u64 size) { return Published(inner_.Truncate(size)); }

bool ShownLength::ReadBack(mkav::u64 offset, mkav::u8* buffer, mkav::u64 n) {
  return inner_.ReadBack(offset, buffer, n);
}

// Stores the length after a failed call too, so the counter shows what the inner sink reports, and
// hands the result through unchanged.
bool ShownLength::Published(bool ok) {
  length_->store(inner_.Tell());
  return ok;
}

// An index out of range is clamped: -1 gives "fast", 9 gives "supermax". JobSettings looks the
// tier up by these names, so their spelling has to match the engine's.
const char* KavApp::TierName(int index) {
  static const char* const kNames[] = {"fast", "balanced", "max", "supermax"};
  return kNames[std::clamp(index, 0, 3)];
}

void KavApp::start_compress(std::vector<std::string> inputs, std::string output, int tier,
                            plat::SecretText password, int recovery) {
  kind.exchange(1);
  set_partial({});  // the engine holds its ".partial" file
  // The lambda owns its inputs and password, as the caller's are gone or changed by the time the
  // job thread reads them.
  run_job([this, inputs = std::move(inputs), output = std::move(output), tier, password = std::move(password),
           recovery] { RunCompress(*this, inputs, output, tier, password, recovery); });
}

void KavApp::start_convert(std::string source, std::string target, mkav::u64 bytes, plat::SecretText password,
                           int tier) {
  set_partial({});  // the engine holds its ".partial" file
  passes.exchange(3);
  // Set before the job starts, so progress has a total until ConvertArchive, which gets the same
  // counter, may replace it.
  total.exchange(bytes);
  run_job([this, source = std::move(source), target = std::move(target), password = std::move(password), tier] {
    RunConvert(*this, source, target, password, tier);
  });
}
