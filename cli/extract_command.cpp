#include "cli/extract_command.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "cli/foreign_command.h"
#include "cli/kav_input.h"
#include "cli/listing.h"
#include "cli/pipes.h"
#include "cli/system.h"
#include "cli/stdout_writer.h"
#include "cli/terminal.h"
#include "core/container/archive_reader.h"
#include "core/container/decompress.h"
#include "core/files/archive_damage.h"
#include "core/files/fsutil.h"
#include "core/files/settings.h"

namespace mkav::cli {
namespace {

using ull = unsigned long long;

// -so takes an archive of exactly one file; a listing that fails is left
// for the decoding to report. An exit code, or 0 to go on.
int CheckOneFile(const Args& args, KavInput& input) {
  ArchiveInfo info;
  std::string error;
  if (!List(input.Source(), &info, &error)) return 0;
  const u64 files = PlainFiles(info);
  if (files == 1) return 0;
  std::fprintf(stderr, "%s: %s\n", Printable(args.Shown()).c_str(), OneFileError(files).c_str());
  return 2;
}

// A recovery record's verdict for t: its line (empty without a record) and
// whether it found damage of any kind, in the record itself too.
struct RecordVerdict {
  std::string line;
  bool damaged = false;
};

// Every piece of the whole file `whole` checked against the record of
// `layout`.
RecordVerdict CheckRecord(const std::string& archive, FileArchiveSource& whole,
                          const recovery::Layout& layout) {
  recovery::Report report;
  std::string error;
  if (!recovery::Check(whole, layout, &report, &error)) {
    return {"  recovery record: " + (error.empty() ? std::string("cannot be read") : error), true};
  }
  return {"  " + RecordLine(archive, layout, report, true),
          report.damaged_shards > 0 || recovery::RecordDamaged(report)};
}

// The record that ends the file (`percent` above 0), for t.
RecordVerdict RecordAtEnd(const std::string& archive, int percent) {
  if (percent <= 0) return {};
  FileArchiveSource whole(archive, true);
  recovery::Layout layout;
  if (!recovery::ReadEnd(whole, whole.Size(), &layout)) {
    return {"  recovery record: cannot be read", true};
  }
  return CheckRecord(archive, whole, layout);
}

// After damage: the record's line when there is one, else advice; `files`
// tells what the read got of the files.
void Advise(const std::string& archive, const std::string& record, const std::string& why,
            FilesRead files = FilesRead::kLost) {
  if (record.empty()) return SuggestRepair(archive, why, files);
  if (files == FilesRead::kIntact) std::fprintf(stderr, "  %s\n", kFilesIntact);
  std::fprintf(stderr, "%s\n", Printable(record).c_str());
}

// Whether the archive file carries a recovery record, usable or not.
bool HasRecord(const std::string& archive, const KavInput& input) {
  if (input.file.recovery_percent > 0) return true;
  FileArchiveSource whole(archive, true);
  recovery::Layout layout;
  return recovery::Find(whole, &layout) || recovery::EndsWithRecord(whole);
}

// An archive that could not be opened: exit code 3 when its envelope is
// damaged, as for any damage, else 2; then the record's line or advice. A
// sealed archive of one chunk has nothing left to read around the damage.
int NotOpened(const Args& args, const std::string& archive, const KavInput& input,
              const std::string& record, const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", Printable(args.Shown()).c_str(), Printable(error).c_str());
  if (error == kOnlyChunkFailedError && record.empty() && !HasRecord(archive, input)) {
    std::fprintf(stderr, "  the archive cannot be repaired: a recovery record (-rr) would have saved it\n");
  } else {
    Advise(archive, record, error);
  }
  return EnvelopeDamage(error) ? 3 : 2;
}

// After a listing: when the block records ended early (`found` is not
// kAllOnes) the blocks past them, and when a chunk of a sealed archive failed
// its check the envelope's reason, each on standard error with advice; exit
// code 3. Nothing, exit code 0, when neither is so.
int ReportListDamage(const Args& args, const std::string& archive, KavInput& input, u64 found) {
  const std::string shown = Printable(args.Shown());
  const std::string sealed = input.plain != nullptr ? input.plain->error() : std::string();
  if (found == kAllOnes && sealed.empty()) return 0;
  const std::string what = found != kAllOnes ? BlocksNotFound(found) : sealed;
  if (found != kAllOnes) std::fprintf(stderr, "%s: %s\n", shown.c_str(), what.c_str());
  if (!sealed.empty()) std::fprintf(stderr, "%s: %s\n", shown.c_str(), Printable(sealed).c_str());
  SuggestRepair(archive, input.Why(what));
  return 3;
}

// What reading found wrong once every block decoded (FindSurvivedDamage); a
// recovery record is checked into `record` (unless it holds a verdict),
// since it then tells what is lost and whether a repair mends it and the
// record: one found out of place, or one that ends the file.
SurvivedDamage FindDamage(const std::string& archive, KavInput& input, const ArchiveInfo& info,
                          RecordVerdict* record) {
  SurvivedDamage damage =
      FindSurvivedDamage(archive, input.file.recovery_percent, info, input.plain.get());
  if (damage.record_moved) {
    FileArchiveSource whole(archive, true);
    *record = CheckRecord(archive, whole, damage.record);
  } else if (!damage.found.empty() && record->line.empty()) {
    *record = RecordAtEnd(archive, input.file.recovery_percent);
  }
  return damage;
}

// Each damage found once every block was read (`files`: decoded, or only
// listed), but the first `told` (told already), on standard error, then the
// record's line; without one, that the archive and its files are intact
// where only the remains of a record or bytes after it are wrong, else the
// advice after damage. Damage of the archive's own bytes that every block
// was decoded past leaves its files intact, and that is said first.
void TellDamage(const Args& args, const std::string& archive, const SurvivedDamage& damage,
                std::size_t told, const std::string& record, FilesRead files) {
  for (std::size_t i = told; i < damage.found.size(); ++i) {
    std::fprintf(stderr, "%s: %s\n", Printable(args.Shown()).c_str(), damage.found[i].c_str());
  }
  if (!damage.intact) {
    Advise(archive, record, damage.found.front(), files);
  } else if (!record.empty()) {
    Advise(archive, record, damage.found.front());
  } else {
    std::fprintf(stderr, "  %s\n", ArchiveIntactWords(damage).c_str());
  }
}

// `outcome` ends the line: ", all blocks OK" for t, what the disk writer
// renamed for d.
void PrintDone(const Args& args, KavInput& input, const ArchiveInfo& info, double seconds,
               bool test, const std::string& outcome) {
  if (args.verbose) PrintInfo(info, true);
  std::printf("%s: %llu -> %llu bytes in %.2f s (%.2f MB/s)%s\n", Printable(args.Shown()).c_str(),
              static_cast<ull>(input.file.Size()), static_cast<ull>(info.total_size), seconds,
              static_cast<double>(info.total_size) / 1e6 / seconds, outcome.c_str());
  if (info.tables_from_copy && !test) {
    std::printf("  %s\n", WhyTablesFromCopy(input.Source()).c_str());
  }
}

// The end of t after every block decoded: the record line on a sound
// archive (exit code 0); else each damage found, then the record line or
// advice, on standard error (exit code 3).
int TestVerdict(const Args& args, const std::string& archive, KavInput& input,
                const ArchiveInfo& info, RecordVerdict record) {
  const SurvivedDamage damage = FindDamage(archive, input, info, &record);
  if (damage.found.empty() && !record.damaged) {
    if (!record.line.empty()) std::printf("%s\n", Printable(record.line).c_str());
    return 0;
  }
  if (damage.found.empty()) {
    Advise(archive, record.line, std::string());
  } else {
    TellDamage(args, archive, damage, 0, record.line, FilesRead::kIntact);
  }
  return 3;
}

// After an extraction (`files` kIntact) or a listing (kListed) that
// succeeded: damage that did not stop it, on standard error, then the
// record's line or advice; an extraction told the tables read from the copy
// at the end with its summary. True when the archive is damaged at all, so
// that the exit code tells a script what the user reads.
bool WarnDamage(const Args& args, const std::string& archive, KavInput& input,
                const ArchiveInfo& info, FilesRead files) {
  RecordVerdict record;
  const SurvivedDamage damage = FindDamage(archive, input, info, &record);
  if (damage.found.empty()) return record.damaged;
  const std::size_t told = info.tables_from_copy && files == FilesRead::kIntact ? 1 : 0;
  TellDamage(args, archive, damage, told, record.line, files);
  return true;
}

// The end of d or t when blocks failed and the others were still read:
// each failed block, then for d the files written and each one lost, on
// standard error, and the record's line or advice; exit code 3.
int ReportLoss(const Args& args, const std::string& archive, KavInput& input,
               const ArchiveInfo& info, DiskWriter& disk, const std::string& record, bool test) {
  const std::string shown = Printable(args.Shown());
  for (const BlockFailure& failure : info.failed_blocks) {
    std::fprintf(stderr, "%s: %s\n", shown.c_str(), Printable(failure.message).c_str());
  }
  // A sealed archive says why a block could not be read.
  if (input.plain != nullptr && !input.plain->error().empty()) {
    std::fprintf(stderr, "%s: %s\n", shown.c_str(), Printable(input.plain->error()).c_str());
  }
  if (!test) {
    PrintFilesLeft(disk);
    for (u32 id : info.lost) {
      std::fprintf(stderr, "  lost %s\n", Printable(info.entries[id].name).c_str());
    }
    PrintRenamed(disk);
  }
  Advise(archive, record, input.Why(info.failed_blocks.front().message));
  PrintSkippedLinks(disk);
  return 3;
}

}  // namespace

std::string RenamedCount(const DiskWriter& writer) {
  const std::size_t n = writer.renamed.size();
  if (n == 0) return {};
  return ", " + std::to_string(n) +
         (n == 1 ? " written under another name" : " written under other names");
}

void PrintRenamed(const DiskWriter& writer) {
  for (const std::string& line : writer.renamed) {
    std::fprintf(stderr, "  %s\n", Printable(line).c_str());
  }
}

int DecompressCommand(const Args& args, bool test) {
  Args copy = args;
  std::unique_ptr<TempFile> spool;
  if (!ReadStdinArchive(copy, spool)) return 2;
  if (copy.to_stdout && (copy.words.size() > 1 || test)) return Usage();
  // A file that neither reader accepts is read as native, which says why not.
  if (!IsKavArchive(copy.words[0])) {
    if (IsForeignArchive(copy.words[0])) return ForeignCommand(copy, test ? 't' : 'd');
    if (const int code = DamagedForeign(copy)) return code;
  }
  if (copy.words.size() > (test ? 1u : 2u)) return Usage();
  const std::string& archive = copy.words[0];
  KavInput input(archive);
  const RecordVerdict record =
      test ? RecordAtEnd(archive, input.file.recovery_percent) : RecordVerdict();
  std::string error;
  if (!OpenKav(copy, archive, input, &error)) return NotOpened(copy, archive, input, record.line, error);
  DiskWriter disk(copy.words.size() > 1 ? copy.words[1] : ".", copy.force);
  disk.set_threads(copy.settings.threads);
  disk.keep_setuid = copy.keep_setuid;
  if (copy.motw_effective) disk.zone = ZoneIdentifier(PathFromUtf8(archive));
  NullWriter null;
  StdoutWriter out;
  EntryWriter& writer = test ? static_cast<EntryWriter&>(null)
                             : copy.to_stdout ? static_cast<EntryWriter&>(out) : disk;
  if (copy.to_stdout) {
    if (const int code = CheckOneFile(copy, input)) return code;
  }
  const auto start = std::chrono::steady_clock::now();
  ArchiveInfo info;
  if (!Decompress(input.Source(), copy.settings.threads, writer, &info, &error, nullptr, nullptr,
                  copy.settings.memory)) {
    if (!info.failed_blocks.empty()) {
      return ReportLoss(copy, archive, input, info, disk, record.line, test);
    }
    const std::string why = input.Why(error);
    std::fprintf(stderr, "%s: %s\n", Printable(copy.Shown()).c_str(), Printable(why).c_str());
    PrintFilesLeft(disk);
    if (!writer.failed) Advise(archive, record.line, why);
    return 3;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  PrintDone(copy, input, info, seconds, test, test ? ", all blocks OK" : RenamedCount(disk));
  PrintRenamed(disk);
  // Files under names of their own are not the archive's tree, and damage
  // read past is damage all the same.
  int code = test ? TestVerdict(copy, archive, input, info, record)
                  : disk.renamed.empty() ? 0 : 3;
  if (!test && WarnDamage(copy, archive, input, info, FilesRead::kIntact)) code = 3;
  PrintSkippedLinks(disk);
  if (copy.verbose) std::printf("  peak memory %.0f MB, cpu %.1f s\n", PeakMemoryMB(), CpuSeconds());
  return code;
}

int ListCommand(const Args& args) {
  Args copy = args;
  std::unique_ptr<TempFile> spool;
  if (!ReadStdinArchive(copy, spool)) return 2;
  if (!IsKavArchive(copy.words[0])) {
    if (IsForeignArchive(copy.words[0])) return ForeignCommand(copy, 'l');
    if (const int code = DamagedForeign(copy)) return code;
  }
  const std::string& archive = copy.words[0];
  KavInput input(archive);
  std::string error;
  if (!OpenKav(copy, archive, input, &error)) return NotOpened(copy, archive, input, "", error);
  ArchiveInfo info;
  if (!List(input.Source(), &info, &error)) {
    const std::string why = input.Why(error);
    std::fprintf(stderr, "%s: %s\n", Printable(copy.Shown()).c_str(), Printable(why).c_str());
    SuggestRepair(archive, why);
    return 3;
  }
  PrintListing(copy.Shown(), info, input.plain != nullptr,
               input.file.recovery_percent, copy.verbose);
  if (const int code = ReportListDamage(copy, archive, input, BlocksFound(info))) return code;
  // Damage that the listing read past is damage all the same, as t and d
  // say: a sealed archive's header or its copy, an end that does not read.
  return WarnDamage(copy, archive, input, info, FilesRead::kListed) ? 3 : 0;
}

}  // namespace mkav::cli
