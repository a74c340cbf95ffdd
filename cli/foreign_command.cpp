#include "cli/foreign_command.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cli/extract_command.h"
#include "cli/kav_input.h"
#include "cli/listing.h"
#include "cli/stdout_writer.h"
#include "cli/terminal.h"
#include "core/common/counted.h"
#include "core/files/disk_writer.h"
#include "core/files/fsutil.h"
#include "core/files/settings.h"

namespace mkav::cli {
namespace {

// The entries left out: those the reading skipped and the links the disk
// did not make, one "skipped" line each.
size_t Skipped(const ForeignReport& report, const DiskWriter& disk) {
  return report.skipped.size() + disk.refused.size() + static_cast<size_t>(disk.links_skipped);
}

// "extracted", or "read, all OK" when every entry was read and checked;
// otherwise the number of entries left out and of files lost, so that a
// partial result never reads as whole, and for a test the files no check
// covered.
std::string ReadOutcome(char command, const ForeignReport& report, const DiskWriter& disk) {
  std::string outcome = command == 'd' ? "extracted" : "read";
  const size_t n = Skipped(report, disk);
  if (n > 0) outcome += ", " + Counted(n, "entry", "entries") + " skipped";
  if (!report.lost.empty()) outcome += ", " + Counted(report.lost.size(), "file", "files") + " lost";
  outcome += RenamedCount(disk);
  if (command != 't') return outcome;
  if (!report.unchecked.empty())
    return outcome + ", " + Counted(report.files, "file", "files") + " not checked";
  return n > 0 || !report.lost.empty() ? outcome : outcome + ", all OK";
}

// Each read that failed, on standard error as the archive's failures are.
void PrintFailures(const Args& args, const ForeignReport& report) {
  for (const std::string& failure : report.failures) {
    std::fprintf(stderr, "%s: %s\n", Printable(args.Shown()).c_str(), Printable(failure).c_str());
  }
}

// The files of `names` that d did not write, a "  lost" line each on
// standard error.
void PrintLost(const std::vector<std::string>& names) {
  for (const std::string& name : names) std::fprintf(stderr, "  lost %s\n", Printable(name).c_str());
}

// A listing that failed for damage, not for a password: d writes nothing
// then (a compressed stream's check comes after the files it covers), so
// every file the listing found is lost, and those it names past the damage.
void PrintListedLost(const std::string& error, const std::vector<Entry>& entries,
                     const ForeignReport& report) {
  if (error.rfind(kPasswordNeededError, 0) == 0 || error == kWrongPasswordError) return;
  std::vector<std::string> names;
  for (const Entry& e : entries)
    if (!e.is_dir && e.link.empty()) names.push_back(e.name);
  PrintLost(names);
  PrintLost(report.lost);
}

// The files whose contents went unchecked: the one file by its name, else
// all of them (no check covers some files of an archive and not others).
std::string UncheckedFiles(const std::vector<Entry>& entries, const ForeignReport& report) {
  if (report.files != 1) return "all " + Counted(report.files, "file", "files");
  for (const Entry& e : entries)
    if (!e.is_dir && e.link.empty()) return Printable(e.name);
  return Counted(1, "file", "files");
}


using ull = unsigned long long;

// The summary names the entries left out, as a test's does, so that a
// listing never reads as the whole archive when it is not.
void PrintForeignListing(const Args& args, const std::vector<Entry>& entries,
                         const ForeignReport& report) {
  std::printf("%s: %s, %s, %s, %llu bytes", Printable(args.Shown()).c_str(),
              FormatOf(report).c_str(), Counted(report.files, "file", "files").c_str(),
              Counted(report.folders, "folder", "folders").c_str(),
              static_cast<ull>(report.bytes));
  if (report.links > 0) std::printf(", %s", Counted(report.links, "link", "links").c_str());
  if (report.encrypted > 0) std::printf(", %llu encrypted", static_cast<ull>(report.encrypted));
  if (const size_t n = report.skipped.size())
    std::printf(", %s skipped", Counted(n, "entry", "entries").c_str());
  std::printf("\n");
  for (const Entry& e : entries) {
    const std::string name = Printable(e.name);
    if (e.is_dir) {
      std::printf("  %12s  %s/\n", "", name.c_str());
    } else if (!e.link.empty()) {
      std::printf("  %12s  %s -> %s\n", "", name.c_str(), Printable(e.link).c_str());
    } else {
      std::printf("  %12llu  %s\n", static_cast<ull>(e.size), name.c_str());
    }
  }
}

int Failed(const Args& args, const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", Printable(args.Shown()).c_str(), Printable(error).c_str());
  return 3;
}

}  // namespace

void PrintSkipped(const ForeignReport& report) {
  for (const std::string& line : report.skipped) {
    std::fprintf(stderr, "  skipped %s\n", Printable(line).c_str());
  }
}

void PrintReadFailures(const ForeignReport& report) {
  for (const std::string& failure : report.failures) {
    std::fprintf(stderr, "  %s\n", Printable(failure).c_str());
  }
}

const char* ConvertedCheck(const ForeignReport& report) {
  return report.unchecked.empty() ? ", checked" : ", compared with what was read";
}

void PrintUncheckedSource(const std::string& archive, const std::string& target,
                          const ForeignReport& report) {
  if (report.unchecked.empty()) return;
  std::printf("  %s could not be checked: %s; its contents went into %s as they were read\n",
              Printable(archive).c_str(), report.unchecked.c_str(), Printable(target).c_str());
}

void PrintClampedTimes(const ForeignReport& report) {
  for (const std::string& name : report.clamped_times) {
    std::fprintf(stderr, "  %s\n", ClampedTimeNote(name).c_str());
  }
}

int DamagedForeign(const Args& args) {
  const std::string damage = ForeignArchiveDamage(args.words[0]);
  if (damage.empty()) return 0;
  std::fprintf(stderr, "%s: %s\n", Printable(args.Shown()).c_str(), Printable(damage).c_str());
  return 3;
}

bool IsKavArchive(const std::string& path) {
  std::ifstream file(ExtendedPath(PathFromUtf8(path)), std::ios::binary);
  char magic[4] = {};
  return file.read(magic, 4) && std::memcmp(magic, "MKAV", 4) == 0;
}

namespace {

// ForeignPassword over the open file.
bool ListWithPassword(Args& args, const ForeignFile& file, bool check,
                      std::vector<Entry>* entries, ForeignReport* report, std::string* error) {
  const std::string& name = file.path();
  if (!ListForeign(file, entries, report, error, nullptr, args.password)) {
    if (*error != kPasswordNeededError || !GetPassword(args, name, false, error)) return false;
    if (!ListForeign(file, entries, report, error, nullptr, args.password)) return false;
  }
  if (!check || report->encrypted == 0) return true;
  if (!GetPassword(args, name, false, error)) return false;
  return CheckForeignPassword(file, args.password, error);
}

}  // namespace

bool ForeignPassword(Args& args, const std::string& name, bool check, std::vector<Entry>* entries,
                     ForeignReport* report, std::string* error) {
  return ListWithPassword(args, ForeignFile(name), check, entries, report, error);
}

int ForeignCommand(Args& args, char command) {
  if (args.words.size() > (command == 'd' ? 2u : 1u)) return Usage();
  const std::string archive = args.words[0];
  DiskWriter disk(args.words.size() > 1 ? args.words[1] : ".", args.force);
  disk.set_threads(args.settings.threads);
  disk.keep_setuid = args.keep_setuid;
  if (args.motw_effective) disk.zone = ZoneIdentifier(PathFromUtf8(archive));
  NullWriter null;
  StdoutWriter out;
  EntryWriter& writer = command != 'd'   ? static_cast<EntryWriter&>(null)
                        : args.to_stdout ? static_cast<EntryWriter&>(out)
                                         : disk;
  const auto start = std::chrono::steady_clock::now();
  std::vector<Entry> entries;
  ForeignReport report;
  std::string error;
  // The listing and the reading after it are of the one file opened here:
  // one put in its place meanwhile is never read.
  const ForeignFile file(archive);
  if (!ListWithPassword(args, file, command != 'l', &entries, &report, &error)) {
    const int code = Failed(args, error);
    if (command == 'd') PrintListedLost(error, entries, report);
    return code;
  }
  if (command == 'd' && args.to_stdout && report.files != 1) {
    return Failed(args, OneFileError(report.files));
  }
  if (command == 'l') {
    PrintForeignListing(args, entries, report);
  } else {
    // The names are decided from the whole listing, so that a name the
    // archive holds is never given to a repeated one before it comes.
    if (&writer == &disk && !disk.Expect(entries, &error)) return Failed(args, error);
    if (!ReadForeign(file, writer, &entries, &report, &error, nullptr, args.password)) {
      const int code = Failed(args, error);
      PrintFailures(args, report);
      PrintFilesLeft(disk);
      if (command == 'd') PrintLost(report.lost);
      return code;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s (%s): %s, %llu bytes %s in %.2f s\n", Printable(args.Shown()).c_str(),
                FormatOf(report).c_str(), Counted(report.files, "file", "files").c_str(),
                static_cast<ull>(report.bytes), ReadOutcome(command, report, disk).c_str(),
                seconds);
    if (command == 't' && !report.unchecked.empty()) {
      std::printf("  not checked: %s: %s\n", UncheckedFiles(entries, report).c_str(),
                  report.unchecked.c_str());
    }
  }
  PrintFailures(args, report);
  if (command == 'd') PrintLost(report.lost);
  PrintSkipped(report);
  PrintRenamed(disk);
  if (command == 'd') PrintClampedTimes(report);
  PrintSkippedLinks(disk);
  // A partial listing, extraction or test is not a success, nor files under
  // names of their own; links the system makes nowhere are only told of.
  const bool partial = !report.skipped.empty() || !report.lost.empty() || !disk.refused.empty() ||
                       !disk.renamed.empty();
  return partial ? 3 : 0;
}

}  // namespace mkav::cli
