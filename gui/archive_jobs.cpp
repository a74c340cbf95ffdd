// The three jobs that read an existing archive: extraction into a folder,
// testing (everything decoded, nothing kept) and repair with the archive's
// recovery record, and the judgements of failure texts they share with the
// preview. Each body runs on the job thread and ends exactly once.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/cores.h"
#include "core/container/archive_reader.h"
#include "core/container/crypt.h"
#include "core/container/decompress.h"
#include "core/container/entry_io.h"
#include "core/container/recovery.h"
#include "core/files/archive_damage.h"
#include "core/files/archive_file.h"
#include "core/files/disk_writer.h"
#include "core/files/fsutil.h"
#include "core/files/printable.h"
#include "core/files/settings.h"
#include "core/foreign/foreign.h"
#include "gui/counted.h"
#include "gui/job_controller.h"
#include "gui/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kOldTestVersion[] =
    "the archive was made by a test version of Marvane KAV from before 1.1.1, which this version doesn't read: "
    "open it with the version that made it, and compress it again";
constexpr char kRecordAdvice[] = "The archive has a recovery record: press Repair to rebuild it";
constexpr char kNoRecord[] = "Error: the archive is corrupt and cannot be repaired (no recovery record)";
constexpr char kMarked[] = "Marked as downloaded from the internet, as the archive is (Mark of the Web)";

// ", in 1.25 s" and, when time passed, " (x.yz MB/s)" over `bytes`.
std::string Timing(Clock::time_point start, mkav::u64 bytes) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  char text[48];
  std::snprintf(text, sizeof text, ", in %.2f s", seconds);
  std::string line = text;
  if (seconds > 0) line += " (" + KavApp::Speed(bytes, seconds) + ")";
  return line;
}

std::string Files(mkav::u64 n) { return Counted(n, "file", "files") + ", "; }

// An engine text as a log line begins: its first letter in capitals.
std::string Sentence(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// The zone text extracted files get: the archive's own, when the user's
// setting and the policy ask for it.
std::string ZoneOf(const std::string& archive) {
  if (!mkav::MarkOfTheWeb(mkav::MarkOfTheWebDefault())) return std::string();
  return mkav::ZoneIdentifier(mkav::PathFromUtf8(archive));
}

// A native archive opened for reading: the file with its record hidden and,
// when it is sealed, the decrypting source over it.
struct NativeSource {
  explicit NativeSource(const std::string& archive) : file(archive) {}
  // Opens the envelope of a sealed archive; false with its message.
  bool Unseal(const std::string& password, std::string* error) {
    if (!mkav::IsEncryptedArchive(file)) return true;
    mkav::ReadProtection(file, &password_sealed);
    sealed = std::make_unique<mkav::DecryptingSource>(file);
    return sealed->Open(password, error);
  }
  mkav::ArchiveSource& Source() { return sealed ? static_cast<mkav::ArchiveSource&>(*sealed) : file; }
  // The failure text of an operation over the source.
  std::string Why(const std::string& error) const {
    return sealed && !sealed->error().empty() ? sealed->error() : error;
  }

  mkav::FileArchiveSource file;
  std::unique_ptr<mkav::DecryptingSource> sealed;
  bool password_sealed = false;
};

using Survived = KavApp::Survived;

Survived SurvivedOf(const std::string& archive, const NativeSource& in, const mkav::ArchiveInfo& info) {
  return KavApp::SurvivedOf(archive, in.file.recovery_percent, info, in.sealed.get());
}

// An archive whose own bytes are all sound: what is wrong after it, and
// that it and its files are intact, as notices (the job is done, amber).
void LogIntact(KavApp& job, const Survived& survived) {
  for (const std::string& what : survived.damage) job.log_notice(what);
  job.log_notice(survived.intact);
}

// The summary line of an extraction from either reader: "Done: ", the
// files written and `what`, the verdict of `tally` with `claim`, then
// `timing`; when files had to take names of their own (the folder cannot
// tell their names apart), how many, and a notice of what each became.
void LogDone(KavApp& job, mkav::DiskWriter& disk, Tally tally, const std::string& what,
             const std::string& claim, const std::string& timing) {
  const std::size_t renamed = disk.renamed.size();
  tally.done = mkav::u64(disk.files());
  tally.noticed += renamed;
  const std::string names =
      renamed == 0 ? std::string()
                   : "; " + std::to_string(renamed) +
                         (renamed == 1 ? " written under another name" : " written under other names");
  job.log_verdict(tally, Files(tally.done) + what, claim, timing + names);
  for (const std::string& line : disk.renamed) job.log_notice(mkav::Printable(line));
}

// The blocks of a damaged archive that failed while the others were read:
// the first as the job's error, the others listed after it, and the reason
// a sealed archive gives for a block it could not read. With `disk`, the
// files written all the same and each file lost follow.
void LogLoss(KavApp& job, const NativeSource& in, const mkav::ArchiveInfo& info, mkav::DiskWriter* disk) {
  job.log_error(info.failed_blocks.front().message);
  for (std::size_t i = 1; i < info.failed_blocks.size(); ++i) {
    const std::string& message = info.failed_blocks[i].message;
    job.log_loss("Error: " + message, message);
  }
  if (in.sealed && !in.sealed->error().empty()) job.log_loss("Error: " + in.sealed->error(), in.sealed->error());
  if (disk == nullptr) return;
  std::string left = disk->FilesLeft();
  if (left.empty()) left = "no file was written";
  job.log_loss(left, left);
  for (const mkav::u32 id : info.lost) {
    const std::string lost = "lost " + mkav::Printable(info.entries[id].name);
    job.log_loss("  " + lost, lost);
  }
}

// The lines after the summary, the same for extraction from both readers.
void LogPlaced(KavApp& job, mkav::DiskWriter& disk, const std::string& destination) {
  const int replaced = disk.replaced();
  if (replaced > 0) job.log("Replaced " + Counted(mkav::u64(replaced), "existing file", "existing files"));
  job.LogLinks(disk);
  if (!disk.zone.empty()) job.log(kMarked);
  job.log("Into " + job.Shown(destination));
}

// A writer's failure as the log says it: the window has no -f; it asks
// before replacing files when it is started again.
std::string WindowText(std::string why) {
  constexpr std::string_view kConsoleHint = " (use -f to replace it)";
  if (!why.ends_with(kConsoleHint)) return why;
  return why.substr(0, why.size() - kConsoleHint.size()) + " (extract again to replace it)";
}

// The writer is released (its staging folder removed) before the end is
// published.
void Cancelled(KavApp& job, std::unique_ptr<mkav::DiskWriter>& disk, const std::string& destination) {
  job.cancelled.exchange(true);
  const int placed = disk->files();
  job.log("Cancelled after " + Counted(mkav::u64(placed), "file", "files") +
          (placed == 1 ? " (it stays in " : " (they stay in ") + job.Shown(destination) + ")");
  disk.reset();
  job.end_job(false);
}

// Ends an extraction that ran to its end, by its verdict; its notices say
// what the user should know of it.
void Placed(KavApp& job, std::unique_ptr<mkav::DiskWriter>& disk, const std::string& destination) {
  LogPlaced(job, *disk, destination);
  disk.reset();
  job.end_job(ToneOf(job.tally) != Tone::kFailed);
}

// A disk writer set up as every extraction uses it.
std::unique_ptr<mkav::DiskWriter> MakeWriter(KavApp& job, const std::string& archive, const std::string& destination,
                                             bool replace) {
  auto disk = std::make_unique<mkav::DiskWriter>(destination, replace);
  disk->zone = ZoneOf(archive);
  disk->set_threads(mkav::UsableCores());
  job.add_partial(disk->staging());
  return disk;
}

// Each file of a foreign archive not written, by its stored name, as the
// console program names it.
void LogLost(KavApp& job, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string lost = "lost " + mkav::Printable(name);
    job.log_loss("  " + lost, lost);
  }
}

// The files of a foreign archive that a reading lost to damage (the others
// were read): each failed read, then with `written` each file not written.
// False when none was lost.
bool LogForeignLoss(KavApp& job, const mkav::ForeignReport& report, bool written) {
  if (report.lost.empty()) return false;
  for (const std::string& failure : report.failures) job.log_loss("Error: " + failure, failure);
  if (written) LogLost(job, report.lost);
  return true;
}

void ExtractForeign(KavApp& job, const std::string& archive, const std::string& destination, mkav::u64 total,
                    const plat::SecretText& password, bool replace) {
  job.total.exchange(total);
  job.log("Extracting " + job.Shown(archive));
  std::string error;
  // The password's check, the listing and the extraction read the one file
  // opened here: a file put in its place meanwhile is never read.
  const mkav::ForeignFile file(archive);
  if (!password.empty() && !mkav::CheckForeignPassword(file, password.str(), &error)) {
    job.log_error(error);
    return job.end_job(false);
  }
  auto disk = MakeWriter(job, archive, destination, replace);
  // Progress counts every byte as it is written into its file, so that one
  // large file moves the count as many small ones do (a file is placed only
  // once it is whole); the engine counts the bytes it decoded apart.
  mkav::CountingWriter counting(disk.get(), &job.done);
  counting.after_write = job.write_gate;
  std::vector<mkav::Entry> entries;
  mkav::ForeignReport report;
  const Clock::time_point start = Clock::now();
  // A compressed stream's check comes after the files it covers: the
  // archive is read through to its end, as a listing, before any file is
  // written, so that damage never leaves a file of wrong bytes; the
  // listing also decides the names the files are written under.
  if (!mkav::ListForeign(file, &entries, &report, &error, &job.cancel, password.str())) {
    if (error == kCancelledText) return Cancelled(job, disk, destination);
    disk.reset();
    job.log_error(error);
    // Nothing was written: every file the listing found is lost.
    LogLost(job, mkav::ListedLost(error, entries, report));
    return job.end_job(false);
  }
  if (!disk->Expect(entries, &error) ||
      !mkav::ReadForeign(file, counting, &entries, &report, &error, &job.cancel, password.str())) {
    if (error == kCancelledText) return Cancelled(job, disk, destination);
    const std::string left = disk->FilesLeft();
    disk.reset();
    job.log_error(WindowText(error));
    if (!left.empty()) job.log(left);
    return job.end_job(false);
  }
  job.log_skipped(report.skipped);
  if (LogForeignLoss(job, report, true)) {
    const std::string left = disk->FilesLeft();
    disk.reset();
    if (!left.empty()) job.log(left);
    return job.end_job(false);
  }
  const mkav::u64 bytes = counting.total;
  Tally tally;
  tally.left_out = report.skipped.size();
  LogDone(job, *disk, tally, KavApp::Size(bytes), "", Timing(start, bytes));
  Placed(job, disk, destination);
}

void Extract(KavApp& job, const std::string& archive, const std::string& destination, mkav::u64 total,
             const plat::SecretText& password, bool replace) {
  if (mkav::IsForeignArchive(archive)) return ExtractForeign(job, archive, destination, total, password, replace);
  if (const std::string damage = mkav::ForeignArchiveDamage(archive); !damage.empty()) {
    job.log_error(damage);
    return job.end_job(false);
  }
  NativeSource in(archive);
  if (!in.file.is_open()) {
    job.log_error("cannot read " + archive);
    return job.end_job(false);
  }
  std::string error;
  const auto failed = [&](const std::string& why, bool writer_failed, const std::string& left = {}) {
    job.log_error(WindowText(why));
    if (!left.empty()) job.log(left);
    if (!writer_failed && !KavApp::NotDamage(why)) job.note_damage(archive);
    job.end_job(false);
  };
  if (!in.Unseal(password.str(), &error)) return failed(error, false);
  mkav::ArchiveInfo info;
  if (!mkav::List(in.Source(), &info, &error)) return failed(in.Why(error), false);
  if (info.tables_from_copy) job.log_notice(mkav::WhyTablesFromCopy(in.Source()));
  job.total.exchange(info.total_size);
  job.log("Extracting " + job.Shown(archive) + ": " + Files(mkav::PlainFiles(info)) + KavApp::Size(info.total_size) + ", tier " +
          info.tier + KavApp::Sealed(in.password_sealed));
  auto disk = MakeWriter(job, archive, destination, replace);
  mkav::CountingWriter counting(disk.get(), &job.done);  // as ExtractForeign's
  counting.after_write = job.write_gate;
  const Clock::time_point start = Clock::now();
  if (!mkav::Decompress(in.Source(), mkav::UsableCores(), counting, &info, &error, &job.decoded, &job.cancel, 0)) {
    if (!info.failed_blocks.empty()) {
      LogLoss(job, in, info, disk.get());
      for (const std::string& line : disk->renamed) job.log_notice(mkav::Printable(line));
      job.LogLinks(*disk);
      disk.reset();
      job.note_damage(archive);
      return job.end_job(false);
    }
    const std::string why = in.Why(error);
    if (why == kCancelledText) return Cancelled(job, disk, destination);
    const bool writer_failed = disk->failed;
    const std::string left = disk->FilesLeft();
    disk.reset();
    return failed(why, writer_failed, left);
  }
  // The files are sound, the archive may not be: said as its start's
  // damage is, with what can be done; or that only what follows it is wrong.
  const Survived survived = SurvivedOf(archive, in, info);
  Tally tally;
  tally.noticed = survived.damage.size() + (info.tables_from_copy ? 1 : 0) +
                  (!survived.intact.empty() || survived.spare_lost ? 1 : 0);
  LogDone(job, *disk, tally, KavApp::Size(info.total_size), "every block's CRC checked",
          Timing(start, info.total_size));
  if (!survived.intact.empty()) {
    LogIntact(job, survived);
  } else {
    for (const std::string& what : survived.damage) job.log_notice(what);
    if (!survived.damage.empty() || info.tables_from_copy) job.note_damage(archive, survived.spare_lost);
  }
  Placed(job, disk, destination);
}

// The files of a foreign archive whose contents no check covered: the one
// file by its name, else all of them (no check covers some files of an
// archive and not others).
std::string UncheckedFiles(const std::vector<mkav::Entry>& entries, const mkav::ForeignReport& report) {
  if (report.files != 1) return "all " + Counted(report.files, "file", "files");
  for (const mkav::Entry& e : entries)
    if (!e.is_dir && e.link.empty()) return mkav::Printable(e.name);
  return Counted(1, "file", "files");
}

// A foreign archive's test: its entries read in full and thrown away. Its
// summary claims no more than was done: entries the reader could not take
// were not tested (the archive is not known to be whole, a failure), and
// contents that no checksum covered decoded without proving anything (done,
// with a notice naming them and why).
void TestForeign(KavApp& job, const std::string& archive, mkav::u64 total, const plat::SecretText& password) {
  job.total.exchange(total);
  std::string error;
  if (!password.empty() && !mkav::CheckForeignPassword(archive, password.str(), &error)) return job.fail_job(error);
  mkav::NullWriter discard;
  mkav::CountingWriter counting(&discard, &job.done);
  std::vector<mkav::Entry> entries;
  mkav::ForeignReport report;
  const Clock::time_point start = Clock::now();
  if (!mkav::ReadForeign(archive, counting, &entries, &report, &error, &job.cancel, password.str())) {
    return job.fail_job(error);
  }
  job.log_skipped(report.skipped);
  LogForeignLoss(job, report, false);
  const mkav::u64 decoded = counting.total;
  Tally tally;
  tally.done = report.files;
  tally.left_out = report.skipped.size();
  tally.lost = report.lost.size();
  tally.unchecked = report.unchecked.empty() ? 0 : report.files;
  job.log_verdict(tally, KavApp::Size(decoded) + " decoded", "all OK", Timing(start, decoded));
  if (!report.unchecked.empty()) {
    job.log_notice("not checked: " + UncheckedFiles(entries, report) + ": " + report.unchecked);
  }
  job.end_job(ToneOf(tally) != Tone::kFailed);
}

void Test(KavApp& job, const std::string& archive, mkav::u64 total, const plat::SecretText& password) {
  job.log("Testing " + job.Shown(archive));
  if (mkav::IsForeignArchive(archive)) return TestForeign(job, archive, total, password);
  if (const std::string damage = mkav::ForeignArchiveDamage(archive); !damage.empty()) return job.fail_job(damage);
  NativeSource in(archive);
  if (!in.file.is_open()) return job.fail_job("cannot read " + archive);
  const bool record_checked = in.file.recovery_percent > 0 && job.log_record_check(archive);
  // After the damage is logged: what repair can do, and the end.
  const auto advise = [&](bool files_intact) {
    if (!record_checked) {
      job.note_damage(archive, files_intact);
    } else if (job.repair_state == 0) {
      job.log("Error: the recovery record finds every piece as it was written, so repairing cannot help");
    }
    job.end_job(false);
  };
  std::string error;
  const auto failed = [&](const std::string& message) {
    if (KavApp::NotDamage(message)) return job.fail_job(message);
    job.log_error(message);
    advise(false);
  };
  if (!in.Unseal(password.str(), &error)) return failed(error);
  mkav::ArchiveInfo info;
  if (!mkav::List(in.Source(), &info, &error)) return failed(in.Why(error));
  if (info.tables_from_copy) job.log(Sentence(mkav::WhyTablesFromCopy(in.Source())));
  job.total.exchange(info.total_size);
  mkav::NullWriter discard;
  const Clock::time_point start = Clock::now();
  if (!mkav::Decompress(in.Source(), mkav::UsableCores(), discard, &info, &error, &job.done, &job.cancel, 0)) {
    if (info.failed_blocks.empty()) return failed(in.Why(error));
    LogLoss(job, in, info, nullptr);
    return advise(false);
  }
  const mkav::u64 decoded = info.total_size;
  // Every block decoded, yet a copy kept twice may be damaged, or the
  // record itself: the archive is not whole. Where only what follows it is
  // wrong, it is, and so are its files: done, with that told, in mkav t's
  // words.
  const Survived survived = SurvivedOf(archive, in, info);
  Tally tally;
  tally.done = mkav::PlainFiles(info);
  if (!survived.intact.empty()) {
    tally.noticed = survived.damage.size() + 1;
    job.log_verdict(tally, KavApp::Size(decoded) + " decoded", "all blocks OK", Timing(start, decoded));
    LogIntact(job, survived);
    return job.end_job(true);
  }
  tally.failed =
      survived.damage.size() + (info.tables_from_copy || (record_checked && job.repair_state != 0) ? 1 : 0);
  job.log_verdict(tally, KavApp::Size(decoded) + " decoded" + (tally.failed > 0 ? ", every block's CRC checked" : ""),
                  "all OK", Timing(start, decoded));
  if (tally.failed == 0) return job.end_job(true);
  for (const std::string& what : survived.damage) job.log_error(what);
  if (record_checked && survived.spare_lost) job.log_notice(mkav::kFilesIntact);
  advise(survived.spare_lost);
}

// A repair of an archive whose recovery record cannot be found, though
// what is left of one (`remains`) is there. The record repairs nothing,
// but the archive itself may be whole: every block is decoded, as a test
// decodes them, and where only the remains or bytes after the archive are
// wrong that is said and the job is done. A sealed archive (a repair asks
// for no password) or a damaged one cannot be repaired.
void RepairWithoutRecord(KavApp& job, const std::string& archive, const std::string& remains) {
  const std::string beyond = "the archive cannot be repaired: " + remains;
  NativeSource in(archive);
  if (!in.file.is_open() || mkav::IsEncryptedArchive(in.file)) return job.fail_job(beyond);
  mkav::ArchiveInfo info;
  std::string error;
  if (!mkav::List(in.Source(), &info, &error)) return job.fail_job(beyond);
  job.total.exchange(info.total_size);
  mkav::NullWriter discard;
  const Clock::time_point start = Clock::now();
  if (!mkav::Decompress(in.Source(), mkav::UsableCores(), discard, &info, &error, &job.done, &job.cancel, 0)) {
    return job.fail_job(error == kCancelledText ? error : beyond);
  }
  const Survived survived = SurvivedOf(archive, in, info);
  if (survived.intact.empty()) return job.fail_job(beyond);
  Tally tally;
  tally.done = mkav::PlainFiles(info);
  tally.noticed = survived.damage.size() + 1;
  job.log_verdict(tally, "nothing to repair: " + KavApp::Size(info.total_size) + " decoded",
                  "every block's CRC checked", Timing(start, info.total_size));
  LogIntact(job, survived);
  job.end_job(true);
}

void Repair(KavApp& job, const std::string& archive) {
  job.log("Repairing " + job.Shown(archive));
  job.repair_path = archive;
  mkav::FileArchiveSource whole(archive, true);
  if (!whole.is_open()) return job.fail_job("cannot read " + archive);
  mkav::recovery::Layout layout;
  if (!mkav::recovery::Find(whole, &layout)) {
    const char* remains = mkav::recovery::RecordRemains(whole);
    if (remains != nullptr) return RepairWithoutRecord(job, archive, remains);
    return job.fail_job("the archive has no recovery record, so it cannot be repaired");
  }
  mkav::recovery::Report report;
  std::string error;
  if (!mkav::recovery::Check(whole, layout, &report, &error)) return job.fail_job(error);
  if (!report.repairable) {
    return job.fail_job(std::to_string(report.damaged_shards) + " of " + Counted(layout.shards, "piece", "pieces") +
                        (report.damaged_shards == 1 ? " is" : " are") + " damaged: more than its " +
                        std::to_string(layout.percent) + "% recovery record can rebuild");
  }
  const mkav::u64 size = whole.Size();
  if (mkav::recovery::NothingToRepair(layout, report, size)) {
    job.log("Done: the recovery record finds nothing damaged; nothing to repair");
    return job.end_job(true);
  }
  std::string output;
  if (!KavApp::RepairedName(archive, &output)) {
    return job.fail_job("cannot choose a name for the repaired archive");
  }
  // Taking the free name at once: nothing made meanwhile is ever written
  // over.
  if (!plat::CreateNew(output)) return job.fail_job("cannot write " + output);
  job.add_partial(output);  // the name reserved above, still empty; the engine holds its ".partial"
  job.total.exchange(size);
  const Clock::time_point start = Clock::now();
  if (!mkav::RepairArchiveFile(whole, layout, output, &report, &error)) {
    plat::RemoveFile(output);
    return job.fail_job(error);
  }
  const std::string zone = ZoneOf(archive);
  mkav::MarkZone(mkav::PathFromUtf8(output), zone);
  job.done.exchange(size);
  const mkav::u64 k = report.damaged_shards;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  char timing[48];
  std::snprintf(timing, sizeof timing, ", in %.2f s", seconds);
  job.log("Done: " + Counted(k, "piece", "pieces") + " rebuilt" + timing);
  if (!zone.empty()) job.log(kMarked);
  job.log("Wrote " + job.Shown(output) + " (with a new recovery record; the damaged archive is left as it was)");
  job.set_partial({});
  job.repaired = output;
  job.end_job(true);
}

}  // namespace

bool KavApp::PasswordError(const std::string& message) {
  return message == mkav::kPasswordNeededError || message == mkav::kWrongPasswordError;
}

bool KavApp::NotDamage(const std::string& message) {
  return PasswordError(message) || message == kCancelledText || message == kOldTestVersion ||
         message.rfind("unsupported", 0) == 0 || message.find("newer version") != std::string::npos;
}

int KavApp::RepairStateOf(const std::string& path) {
  mkav::FileArchiveSource whole(path, true);
  if (!whole.is_open()) return 2;
  mkav::recovery::Layout layout;
  return mkav::recovery::Find(whole, &layout) ? 1 : 2;
}

std::string KavApp::RecordRemains(const std::string& path) {
  mkav::FileArchiveSource whole(path, true);
  const char* remains = whole.is_open() ? mkav::recovery::RecordRemains(whole) : nullptr;
  return remains != nullptr ? remains : std::string();
}

std::string KavApp::BeyondRepair(const std::string& remains, bool files_intact) {
  if (files_intact && remains.empty()) return std::string("Error: ") + mkav::kIntactWithoutRecord;
  if (files_intact) return "Error: the archive cannot be repaired: " + remains;
  if (remains.empty()) return kNoRecord;
  return "Error: the archive is corrupt and cannot be repaired: " + remains;
}

KavApp::Survived KavApp::SurvivedOf(const std::string& path, int recovery_percent, const mkav::ArchiveInfo& info,
                                    mkav::DecryptingSource* sealed) {
  const mkav::SurvivedDamage found = mkav::FindSurvivedDamage(path, recovery_percent, info, sealed);
  Survived survived;
  survived.damage = found.found;
  if (info.tables_from_copy) survived.damage.erase(survived.damage.begin());
  if (found.intact && !found.record_moved && recovery_percent <= 0) survived.intact = mkav::ArchiveIntactWords(found);
  survived.spare_lost = !found.found.empty() && !found.intact;
  return survived;
}

bool KavApp::RepairedName(const std::string& archive, std::string* output) {
  const std::size_t dot = archive.rfind('.');
  const bool has_ext = dot != std::string::npos && archive.find_first_of("/\\", dot) == std::string::npos;
  const std::string stem = has_ext ? archive.substr(0, dot) : archive;
  std::string candidate = stem + ".repaired.kav";
  for (int n = 2;; ++n) {
    if (plat::NameFree(candidate)) {
      *output = candidate;
      return true;
    }
    if (!plat::NameTaken(candidate) && !plat::IsFolder(candidate)) return false;
    candidate = stem + ".repaired (" + std::to_string(n) + ").kav";
  }
}

void KavApp::note_damage(const std::string& path, bool files_intact) {
  repair_path = path;
  repair_state = RepairStateOf(path);
  if (files_intact) log_notice(mkav::kFilesIntact);
  if (repair_state == 1) {
    log(kRecordAdvice);
  } else {
    log(BeyondRepair(RecordRemains(path), files_intact));
  }
}

bool KavApp::log_record_check(const std::string& path) {
  mkav::FileArchiveSource whole(path, true);
  mkav::recovery::Layout layout;
  if (!whole.is_open() || !mkav::recovery::ReadEnd(whole, whole.Size(), &layout)) return false;
  mkav::recovery::Report report;
  std::string error;
  if (!mkav::recovery::Check(whole, layout, &report, &error)) {
    log_error("Recovery record: " + error);
    return false;
  }
  repair_path = path;
  const std::string head = "Recovery record (" + std::to_string(layout.percent) + "%): ";
  const mkav::u64 k = report.damaged_shards;
  if (k > 0) {
    repair_state = report.repairable ? 1 : 2;
    log(std::string(report.repairable ? "" : "Error: ") + head + std::to_string(k) + " of " +
        Counted(layout.shards, "piece", "pieces") + " damaged: " +
        (!report.repairable ? "too many to repair"
         : k == 1           ? "press Repair to rebuild it"
                            : "press Repair to rebuild them"));
  } else {
    const bool record_damaged = mkav::recovery::RecordDamaged(report);
    log(head + "the archive's pieces are all sound" + (record_damaged ? "; the record itself is damaged" : ""));
    repair_state = record_damaged ? 1 : 0;
  }
  return true;
}

void KavApp::log_skipped(const std::vector<std::string>& skipped) {
  for (const std::string& entry : skipped) {
    const std::string line = "Skipped " + mkav::Printable(entry);
    log_loss(line, line);
  }
}

void KavApp::LogLinks(mkav::DiskWriter& writer) {
  const int skipped = writer.links_skipped;
  if (skipped > 0) {
    log("Skipped " + Counted(mkav::u64(skipped), "symbolic link", "symbolic links") +
        ": links are made on Linux and macOS only");
  }
  for (const std::string& link : writer.refused) log("Skipped the link " + mkav::Printable(link));
}

void KavApp::start_decompress(std::string archive, std::string destination, mkav::u64 bytes,
                              plat::SecretText password, bool replace) {
  kind.exchange(2);
  set_partial({});  // the disk writer's staging folder is added once it exists
  run_job([this, archive = std::move(archive), destination = std::move(destination), bytes,
           password = std::move(password), replace] { Extract(*this, archive, destination, bytes, password, replace); });
}

void KavApp::start_test(std::string archive, mkav::u64 bytes, plat::SecretText password) {
  kind.exchange(3);
  set_partial({});
  run_job([this, archive = std::move(archive), bytes, password = std::move(password)] {
    Test(*this, archive, bytes, password);
  });
}

void KavApp::start_repair(std::string archive) {
  set_partial({});
  run_job([this, archive = std::move(archive)] { Repair(*this, archive); });
}
