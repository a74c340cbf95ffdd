#include "cli/extract_command.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "cli/foreign_command.h"
#include "cli/kav_input.h"
#include "cli/listing.h"
#include "cli/pipes.h"
#include "cli/stdout_writer.h"
#include "core/container/archive_reader.h"
#include "core/container/decompress.h"
#include "core/files/fsutil.h"
#include "core/files/settings.h"

namespace mkav::cli {
namespace {

using ull = unsigned long long;

u64 PlainFiles(const ArchiveInfo& info) {
  u64 n = 0;
  for (const Entry& e : info.entries) n += !e.part && !e.is_dir && e.link.empty();
  return n;
}

// -so takes an archive of exactly one file; a listing that fails is left
// for the decoding to report. An exit code, or 0 to go on.
int CheckOneFile(const Args& args, KavInput& input) {
  ArchiveInfo info;
  std::string error;
  if (!List(input.Source(), &info, &error)) return 0;
  const u64 files = PlainFiles(info);
  if (files == 1) return 0;
  std::fprintf(stderr, "%s: %s\n", args.Shown().c_str(), OneFileError(files).c_str());
  return 2;
}

// The recovery record's line for t: the record read from the end of the
// whole file and every piece checked; empty when there is no record.
std::string RecordCheck(const std::string& archive, int percent) {
  if (percent <= 0) return "";
  FileArchiveSource whole(archive, true);
  recovery::Layout layout;
  recovery::Report report;
  std::string error;
  if (recovery::ReadEnd(whole, whole.Size(), &layout) &&
      recovery::Check(whole, layout, &report, &error)) {
    return RecordLine(archive, layout, report, true);
  }
  return "  recovery record: " + (error.empty() ? std::string("cannot be read") : error);
}

// After a failed read: the record's line when there is one, else advice.
void Advise(const std::string& archive, const std::string& record, const std::string& why) {
  if (!record.empty()) {
    std::fprintf(stderr, "%s\n", record.c_str());
  } else {
    SuggestRepair(archive, why);
  }
}

void PrintDone(const Args& args, KavInput& input, const ArchiveInfo& info, double seconds,
               bool test, const std::string& record) {
  if (args.verbose) PrintInfo(info, true);
  std::printf("%s: %llu -> %llu bytes in %.2f s (%.2f MB/s)%s\n", args.Shown().c_str(),
              static_cast<ull>(input.file.Size()), static_cast<ull>(info.total_size), seconds,
              static_cast<double>(info.total_size) / 1e6 / seconds, test ? ", all blocks OK" : "");
  if (info.tables_from_copy) {
    std::printf("  the archive's start is damaged: its tables were read from the copy at its end\n");
  }
  if (!record.empty()) std::printf("%s\n", record.c_str());
}

}  // namespace

int DecompressCommand(const Args& args, bool test) {
  Args copy = args;
  std::unique_ptr<TempFile> spool;
  if (!ReadStdinArchive(copy, spool)) return 2;
  if (copy.to_stdout && (copy.words.size() > 1 || test)) return Usage();
  // A file that neither reader accepts is read as native, which says why not.
  if (!IsKavArchive(copy.words[0]) && IsForeignArchive(copy.words[0])) {
    return ForeignCommand(copy, test ? 't' : 'd');
  }
  if (copy.words.size() > (test ? 1u : 2u)) return Usage();
  const std::string& archive = copy.words[0];
  KavInput input(archive);
  const std::string record = test ? RecordCheck(archive, input.file.recovery_percent) : "";
  std::string error;
  if (!OpenKav(copy, archive, input, &error)) {
    std::fprintf(stderr, "%s: %s\n", copy.Shown().c_str(), error.c_str());
    Advise(archive, record, error);
    return 2;
  }
  DiskWriter disk(copy.words.size() > 1 ? copy.words[1] : ".", copy.force);
  disk.set_threads(copy.settings.threads);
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
    const std::string why = input.Why(error);
    std::fprintf(stderr, "%s: %s\n", copy.Shown().c_str(), why.c_str());
    if (!writer.failed) Advise(archive, record, why);
    return 3;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  PrintDone(copy, input, info, seconds, test, record);
  PrintSkippedLinks(disk);
  if (copy.verbose) std::printf("  peak memory %.0f MB, cpu %.1f s\n", PeakMemoryMB(), CpuSeconds());
  return 0;
}

int ListCommand(const Args& args) {
  Args copy = args;
  std::unique_ptr<TempFile> spool;
  if (!ReadStdinArchive(copy, spool)) return 2;
  if (!IsKavArchive(copy.words[0]) && IsForeignArchive(copy.words[0])) {
    return ForeignCommand(copy, 'l');
  }
  const std::string& archive = copy.words[0];
  KavInput input(archive);
  std::string error;
  if (!OpenKav(copy, archive, input, &error)) {
    std::fprintf(stderr, "%s: %s\n", copy.Shown().c_str(), error.c_str());
    SuggestRepair(archive, error);
    return 2;
  }
  ArchiveInfo info;
  if (!List(input.Source(), &info, &error)) {
    const std::string why = input.Why(error);
    std::fprintf(stderr, "%s: %s\n", copy.Shown().c_str(), why.c_str());
    SuggestRepair(archive, why);
    return 3;
  }
  PrintListing(copy.Shown(), info, input.plain != nullptr, input.file.recovery_percent,
               copy.verbose);
  return 0;
}

}  // namespace mkav::cli
