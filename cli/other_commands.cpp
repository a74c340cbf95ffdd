/*
 * Turns foreign archives into native ones and repairs damaged native ones. ConvertCommand hands
 * its words one by one to ConvertOne, which refuses unsuitable input, settles the password,
 * converts and prints a summary; the shared Args lets a later archive use a password given for an
 * earlier one. RepairCommand stands apart and parses argv itself. Its steps must keep their order:
 * Find fills the layout that Check needs, and Check fills the report that decides whether anything
 * is written.
 */
#include "cli/other_commands.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "cli/foreign_command.h"
#include "cli/kav_input.h"
#include "cli/listing.h"
#include "cli/terminal.h"
#include "core/common/counted.h"
#include "core/container/recovery.h"
#include "core/files/archive_file.h"
#include "core/files/fsutil.h"
#include "core/foreign/convert.h"

namespace mkav::cli {

int ConvertCommand(Args& args) {
  size_t converted = 0;
  bool all_checked = true;
  // ConvertOne may change args, so the loop walks a copy whose strings stay valid whatever happens
  // to args.words.
  const std::vector<std::string> words = args.words;
  for (const std::string& word : words) {
    bool checked = false;
    if (ConvertOne(args, word, &checked)) {
      ++converted;
      // Covers converted archives only, so the closing line also requires converted == n: with 2
      // of 3 converted and both checked, it does not say "all checked".
      all_checked = all_checked && checked;
    }
    // Standard output may be buffered while standard error is not; flushing keeps this summary
    // ahead of the next archive's errors.
    std::fflush(stdout);
  }
  const size_t n = words.size();
  if (n >= 2) {
    std::printf("%zu of %zu archives converted%s\n", converted, n,
                converted == n && all_checked ? ", all checked" : "");
  }
  return converted == n ? 0 : 3;
}

bool ConvertOne(Args& args, const std::string& archive, bool* checked) {
  // Returns false so that a refusal is a single return statement; the call after ConvertArchive
  // drops the result because more details follow it.
  const auto fail = [&](const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", Printable(archive).c_str(), Printable(message).c_str());
    return false;
  };
  std::string error;
  if (!Readable(archive, &error)) return fail(error);
  const std::string target = ConvertedArchivePath(archive);
  // Tested before any password prompt or conversion, so a refusal costs no work.
  if (!args.force && Exists(target)) {
    return fail(target + " already exists (use -f to replace it)");
  }
  if (IsKavArchive(archive)) return fail("already a Marvane KAV archive");
  std::vector<Entry> entries;
  ForeignReport report;
  if (!IsForeignArchive(archive)) {
    const std::string damage = ForeignArchiveDamage(archive);
    if (!damage.empty()) return fail(damage);
    // Read once without a password, only to learn the reader's reason.
    NullWriter null;
    // The result is ignored because the archive is refused either way; only the text left in error
    // matters.
    ReadForeign(archive, null, &entries, &report, &error, nullptr, "");
    return fail(std::string("cannot read it (damaged, or not an archive Marvane KAV reads)") +
                (error.empty() ? "" : ": " + error));
  }
  const auto start = std::chrono::steady_clock::now();
  if (!ForeignPassword(args, archive, true, &entries, &report, &error)) return fail(error);
  ArchiveInfo info;
  if (!ConvertArchive(archive, target, args.settings, args.password, &report, &info, &error,
                      nullptr)) {
    fail(error);
    PrintReadFailures(report);
    PrintSkipped(report);
    return false;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code ec;
  const u64 before = std::filesystem::file_size(PathFromUtf8(archive), ec);
  const u64 after = std::filesystem::file_size(PathFromUtf8(target), ec);
  // The percentage is the new size relative to the old: 1000 bytes becoming 250 prints 25.0%. An
  // empty source prints 0.0 instead of dividing by zero.
  std::printf("%s (%s, %s, %llu bytes) -> %s: %llu -> %llu bytes (%.1f%%) in %.2f s%s%s\n",
              Printable(archive).c_str(), FormatOf(report).c_str(),
              Counted(report.files, "file", "files").c_str(),
              static_cast<unsigned long long>(report.bytes), Printable(target).c_str(),
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(after),
              before == 0 ? 0.0 : static_cast<double>(after) * 100 / static_cast<double>(before),
              seconds, ConvertedCheck(report), Sealed(args.password_given).c_str());
  PrintUncheckedSource(archive, target, report);
  *checked = report.unchecked.empty();
  // CompleteSettings fills recovery_from only when a policy or the settings file chose the
  // percentage, so a record requested by option gets no extra line.
  if (!args.recovery_from.empty()) {
    std::printf("  with a %d%% recovery record%s\n", args.settings.recovery_percent,
                Printable(args.recovery_from).c_str());
  }
  if (args.verbose) PrintInfo(info, false);
  PrintClampedTimes(report);
  return true;
}

namespace {

// photos.kav -> photos.repaired.kav, beside it.
std::string RepairedName(const std::string& archive) {
  const std::filesystem::path path = PathFromUtf8(archive);
  std::string name = Utf8Name(path.filename());
  // Only the last extension goes, and only from the file name: a.tar.kav gives a.tar.repaired.kav,
  // and a name without a dot is kept whole.
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return ShownName(path.parent_path() / (name + ".repaired.kav"));
}

}  // namespace

int RepairCommand(int argc, char** argv) {
  if (argc < 3 || argc > 4) return Usage();
  const std::string archive = argv[2];
  // An empty third word counts as not given.
  const std::string output = argc == 4 && argv[3][0] != '\0' ? argv[3] : RepairedName(archive);
  FileArchiveSource source(archive, true);
  recovery::Layout layout;
  recovery::Report report;
  std::string error;
  if (!Readable(archive, &error)) {
    std::fprintf(stderr, "%s: %s\n", Printable(archive).c_str(), Printable(error).c_str());
    return 2;
  }
  if (!recovery::Find(source, &layout)) {
    // A non-null text describes what is left of a record; null means the plain advice about -rr
    // applies.
    if (const char* remains = recovery::RecordRemains(source)) {
      std::fprintf(stderr, "%s: %s\n", Printable(archive).c_str(), remains);
    } else {
      std::fprintf(stderr, "%s: has no recovery record (make archives with -rr to be able to "
                           "repair them)\n",
                   Printable(archive).c_str());
    }
    return 2;
  }
  if (!recovery::Check(source, layout, &report, &error)) {
    std::fprintf(stderr, "%s: %s\n", Printable(archive).c_str(), Printable(error).c_str());
    return 3;
  }
  std::printf("%s: %s\n", Printable(archive).c_str(),
              Printable(RecordLine(archive, layout, report, false)).c_str());
  if (recovery::NothingToRepair(layout, report, source.Size())) {
    std::printf("Nothing to repair.\n");
    return 0;
  }
  // Adds no message, since the record line has already been printed.
  if (!report.repairable) return 3;
  // Reached only when there is something to repair, so an intact archive still exits with 0 if the
  // output exists. Unlike convert, no option overrides this refusal.
  if (Exists(output)) {
    std::fprintf(stderr, "%s already exists: name the repaired archive\n",
                 Printable(output).c_str());
    return 2;
  }
  if (!RepairArchiveFile(source, layout, output, &report, &error)) {
    std::fprintf(stderr, "%s: %s\n", Printable(archive).c_str(), Printable(error).c_str());
    return 3;
  }
  std::printf("Repaired %llu piece%s: wrote %s (with a new recovery record)\n",
              static_cast<unsigned long long>(report.damaged_shards),
              report.damaged_shards == 1 ? "" : "s", Printable(output).c_str());
  return 0;
}

}  // namespace mkav::cli
