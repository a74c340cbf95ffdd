#include "cli/compress_command.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "cli/foreign_command.h"
#include "cli/kav_input.h"
#include "cli/listing.h"
#include "cli/pipes.h"
#include "cli/system.h"
#include "cli/terminal.h"
#include "core/common/banner.h"
#include "core/compress/compress.h"
#include "core/container/archive_format.h"
#include "core/container/crypt.h"
#include "core/container/member_names.h"
#include "core/container/recovery.h"
#include "core/container/tiers.h"
#include "core/files/archive_file.h"
#include "core/files/disk_reader.h"
#include "core/files/fsutil.h"
#include "core/files/input_collection.h"

namespace mkav::cli {
namespace {

namespace fs = std::filesystem;

using ull = unsigned long long;

// What one compression reads: the entries, the paths they are read from,
// the temporary file of standard input, and the label of the first line.
struct Inputs {
  std::vector<Entry> entries;
  PathList paths;
  CollectionNotes notes;
  std::unique_ptr<TempFile> spool;
  std::string label;
};

// The output of one compression: an archive file (written as ".partial"
// until committed) or a temporary archive for standard output, and the
// envelope around either when a password is given. The envelope goes first
// when it is destroyed.
struct KavOutput {
  std::unique_ptr<TempFile> temp;
  std::unique_ptr<FileArchiveSink> file;
  std::unique_ptr<TempArchiveSink> spool;
  std::unique_ptr<EncryptingSink> envelope;

  ArchiveSink& Plain() { return file ? static_cast<ArchiveSink&>(*file) : *spool; }
  ArchiveSink& Sink() { return envelope ? static_cast<ArchiveSink&>(*envelope) : Plain(); }
  bool Commit() { return file ? file->Commit() : true; }
};

// An input word less its trailing separators; a root keeps its own ("/",
// and on Windows "C:\\", which without it would name the drive's current
// folder).
std::string Trimmed(std::string word) {
  const size_t root = std::max<size_t>(1, PathFromUtf8(word).root_path().native().size());
  while (word.size() > root && (word.back() == '/' || word.back() == '\\')) word.pop_back();
  return word;
}

// An archive named on the command line replaces an archive of ours without
// asking, but any other file only with -f: words given in the wrong order
// must not cost a file. An empty file holds nothing to lose.
bool ReplacesOtherFile(const Args& args, const std::string& archive) {
  if (args.force || archive == "-") return false;
  const fs::path path = ExtendedPath(PathFromUtf8(archive));
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (!fs::exists(status)) return false;
  if (fs::is_regular_file(status) && fs::file_size(path, ec) == 0) return false;
  return !IsKavArchive(archive);
}

// The member name of standard input: -si=<name>, else "stdin" for standard
// output, else the archive's file name less a .kav or .mkav extension.
std::string StdinName(const Args& args, const std::string& archive) {
  if (!args.stdin_name.empty()) return args.stdin_name;
  if (archive == "-") return "stdin";
  std::string name = Utf8Name(PathFromUtf8(archive).filename());
  if (HasArchiveExtension(name)) name.erase(name.rfind('.'));
  return name;
}

// Spools standard input as the one entry; an exit code on failure, else 0.
int StdinInput(const Args& args, const std::string& archive, Inputs* in) {
  const std::string name = StdinName(args, archive);
  if (!SafeArchiveName(name)) {
    std::fprintf(stderr, "-si=%s: not a name for a file\n", Printable(name).c_str());
    return 1;
  }
  in->spool = std::make_unique<TempFile>("in");
  std::string error;
  u64 size = 0;
  if (!SpoolStdin(*in->spool, &error)) {
    std::fprintf(stderr, "%s\n", Printable(error).c_str());
    return 2;
  }
  if (!FileSize(in->spool->fd(), &size)) {
    std::fprintf(stderr, "cannot read the temporary file %s\n",
                 Printable(in->spool->name()).c_str());
    return 2;
  }
  Entry entry;
  entry.name = name;
  entry.size = size;
  entry.mtime = static_cast<i64>(std::time(nullptr)) * 1000000000;
  in->entries.push_back(entry);
  in->paths.push_back(PathFromUtf8(in->spool->name()));
  in->label = "standard input";
  return 0;
}

// Opens the archive file, or a temporary archive for standard output, and
// the envelope; false when either cannot be written.
bool OpenOutput(const Args& args, const std::string& archive, KavOutput* out, std::string* path) {
  if (archive == "-") {
    out->temp = std::make_unique<TempFile>("out.kav");
    *path = out->temp->name();
    if (out->temp->fd() < 0) return false;
    out->spool = std::make_unique<TempArchiveSink>(*out->temp);
  } else {
    *path = archive;
    out->file = std::make_unique<FileArchiveSink>(archive);
    if (!out->file->is_open()) return false;
  }
  if (args.password_given) {
    out->envelope =
        std::make_unique<EncryptingSink>(out->Plain(), args.password, kPasswordIterations);
    if (!out->envelope->ok()) return false;
  }
  return true;
}

void PrintBanner() {
  for (const char* line : kBannerLines) std::printf("%s\n", line);
  std::printf("\n");
}

// Seals, appends the recovery record (over the whole file, envelope
// included) and commits; false with the message, the archive file's own
// when writing it failed.
bool CloseOutput(const Args& args, KavOutput* out, std::string* error) {
  const int percent = args.settings.recovery_percent;
  bool ok = !out->envelope || out->envelope->Finish();
  if (!ok) *error = "cannot write the archive";
  ok = ok && (percent <= 0 || recovery::Append(out->Plain(), percent, error));
  if (ok && !out->Commit()) {
    *error = "cannot write the archive";
    ok = false;
  }
  if (!ok && !out->Plain().Failure().empty()) *error = out->Plain().Failure();
  return ok;
}

// The compression names a file it could not read by its name in the
// archive; the reader knows where the file is and what the system said.
std::string WhyFailed(const std::string& error, const Inputs& in, const DiskReader& reader) {
  for (size_t i = 0; i < in.entries.size(); ++i) {
    if (error != "cannot read " + in.entries[i].name) continue;
    const std::string failure = reader.ReadFailure(i);
    return failure.empty() ? error : failure;
  }
  return error;
}

void PrintPlanning(const ArchiveInfo& info) {
  const auto& s = info.seconds;
  std::printf("  planning %.2f s (duplicates %.2f, deflate %.2f, classes %.2f, groups %.2f, "
              "order %.2f, reuse %.2f, probes %.2f, members %.2f), reading blocks %.2f s (on the "
              "reading thread)\n",
              s[0], s[2], s[3], s[4], s[5], s[8], s[9], s[6], s[7], s[1]);
}

// What collection left out or changed, on standard error.
void PrintNotes(const CollectionNotes& notes) {
  for (const std::string& line : notes.skipped) {
    std::fprintf(stderr, "  skipped %s\n", Printable(line).c_str());
  }
  if (notes.special_files > 0) {
    std::fprintf(stderr,
                 "  skipped %llu special file%s: an archive holds files, folders and links, not "
                 "pipes, sockets or devices\n",
                 static_cast<ull>(notes.special_files), notes.special_files == 1 ? "" : "s");
  }
  for (const std::string& name : notes.clamped_times) {
    std::fprintf(stderr, "  %s\n", ClampedTimeNote(name).c_str());
  }
}

void PrintSummary(const ArchiveInfo& info, u64 written, double seconds) {
  const double total = static_cast<double>(info.total_size);
  const double ratio = written == 0 ? 0.0 : total / static_cast<double>(written);
  const double bpb = info.total_size == 0 ? 0.0 : static_cast<double>(written) * 8 / total;
  char text[256];
  std::snprintf(text, sizeof(text), "Done: %llu -> %llu bytes (x%.3f, %.3f bpb) in %.2f s (%.2f MB/s)",
                static_cast<ull>(info.total_size), static_cast<ull>(written), ratio, bpb, seconds,
                total / 1e6 / seconds);
  Stamped(text);
}

// Tables left unpacked under a limit make the archive larger, many times so
// for many small files: say by how much, so that the user may give more.
void PrintTablesUnpacked(const ArchiveInfo& info, u64 written, u64 limit) {
  if (info.tables_unpacked == 0) return;
  std::printf("  the tables are stored unpacked under -M%llu, as packing them needs more memory: "
              "they take %.1f MB of the archive's %.1f MB; a larger -M packs them\n",
              static_cast<ull>(WholeMiB(limit)), static_cast<double>(info.tables_unpacked) / 1e6,
              static_cast<double>(written) / 1e6);
}

// Under a limit the user gives, the least limit that holds the inputs: what
// their collection held, and what the compression holds of them beside its
// smallest block (FilesNeed).
u64 LimitForInputs(const CollectionMemory& memory, u64 limit) {
  return std::max(memory.held, FilesNeed(memory.files_held, memory.tables, memory.files, limit));
}

// Inputs the limit does not hold are refused before the compression, as it
// would refuse them, naming the limit that holds them; exit code 3.
int RefuseFiles(const CollectionMemory& memory, u64 limit) {
  const u64 needed = LimitForInputs(memory, limit);
  std::fprintf(stderr, "compression failed: %s\n",
               FilesOutOfMemory(false, memory.files, needed, limit).c_str());
  return 3;
}

}  // namespace

void Stamped(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  char stamp[16] = "";
  if (LocalTime(now, &local)) std::strftime(stamp, sizeof(stamp), "[%H:%M:%S] ", &local);
  std::printf("%s%s\n", stamp, Printable(text).c_str());
  std::fflush(stdout);
}

int CompressCommand(const Args& args) {
  if (args.stdin_input && args.words.size() != 1) {
    std::fprintf(stderr, "-si compresses standard input: name the archive only (- for standard "
                         "output)\n");
    return 1;
  }
  Inputs in;
  std::vector<std::string> inputs;
  std::string archive = args.words.back();
  if (!args.stdin_input) {
    for (size_t i = 0; i + 1 < args.words.size(); ++i) inputs.push_back(Trimmed(args.words[i]));
    if (args.words.size() == 1) {
      inputs.push_back(Trimmed(args.words[0]));
      // "." is named like the folder it is, so its archive lands beside that
      // folder, not inside the tree it packs. A root has no name (and its
      // collection fails below).
      const std::string named = NamedPath(inputs[0]);
      if (!named.empty()) archive = DefaultArchivePath(named);
      if (!named.empty() && !args.force && Exists(archive)) {
        std::fprintf(stderr, "%s already exists: name the archive, or use -f to replace it\n",
                     Printable(archive).c_str());
        return 2;
      }
    }
    in.label = inputs.size() == 1 ? inputs[0]
                                  : std::to_string(inputs.size()) + " files and folders";
  }
  std::string error;
  CollectionMemory memory;
  memory.limit = args.settings.memory;
  if (args.stdin_input) {
    if (const int code = StdinInput(args, archive, &in)) return code;
  } else if (!CollectInputs(inputs, &in.entries, &in.paths, &error, nullptr, &in.notes, &memory)) {
    if (memory.over) return RefuseFiles(memory, args.settings.memory);
    std::fprintf(stderr, "%s\n", Printable(error).c_str());
    return 2;
  }
  if (!args.stdin_input && args.settings.MemoryGiven()) {
    memory.files_held = FilesHeld(in.entries);
    memory.tables = PlainTablesHeld(in.entries);
    if (LimitForInputs(memory, args.settings.memory) > args.settings.memory) {
      return RefuseFiles(memory, args.settings.memory);
    }
  }
  if (!args.stdin_input && archive != "-" && AmongInputs(archive, in.entries, in.paths)) {
    std::fprintf(stderr, "%s%s\n", Printable(archive).c_str(), kHoldsItself);
    return 2;
  }
  if (ReplacesOtherFile(args, archive)) {
    std::fprintf(stderr, "%s exists and is not a Marvane KAV archive: use -f to replace it\n",
                 Printable(archive).c_str());
    return 2;
  }
  // The spool of standard input is the program's own: its time is not the
  // entry's, and nothing else writes it.
  const std::span<const Entry> listing = in.spool ? std::span<const Entry>() : in.entries;
  DiskReader reader(in.paths, listing);
  KavOutput out;
  std::string path;
  if (!OpenOutput(args, archive, &out, &path)) {
    const std::string why = out.file ? out.file->Failure() : std::string();
    std::fprintf(stderr, "%s\n",
                 Printable(why.empty() ? "cannot write " + path : why).c_str());
    return 2;
  }
  PrintBanner();
  Stamped("Compressing " + in.label);
  Stamped("Level : -" + (args.settings.tier ? args.settings.tier->name : std::string()) +
          Sealed(args.password_given));
  Stamped("Starting compression...");
  const auto start = std::chrono::steady_clock::now();
  ArchiveInfo info;
  // The entries are read back from `info` from here on.
  if (!CompressHandingOver(in.entries, reader, args.settings, out.Sink(), info, &error)) {
    // An archive that cannot be written (a full disk) fails as it does when
    // it is closed, whichever write meets it first.
    if (const std::string why = out.Plain().Failure(); !why.empty()) {
      std::fprintf(stderr, "%s: %s\n", Printable(archive).c_str(), Printable(why).c_str());
      return 2;
    }
    std::fprintf(stderr, "compression failed: %s\n",
                 Printable(WhyFailed(error, in, reader)).c_str());
    return 3;
  }
  if (args.settings.recovery_percent > 0) {
    Stamped("Adding a " + std::to_string(args.settings.recovery_percent) + "% recovery record" +
            args.recovery_from + "...");
  }
  if (!CloseOutput(args, &out, &error)) {
    std::fprintf(stderr, "%s: %s\n", Printable(archive).c_str(), Printable(error).c_str());
    return 2;
  }
  const u64 written = out.Plain().Tell();
  if (out.temp && !CopyToData(*out.temp, written, &error)) {
    std::fprintf(stderr, "%s\n", Printable(error).c_str());
    return 2;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (args.verbose) {
    PrintInfo(info, true);
    PrintPlanning(info);
  }
  PrintSummary(info, written, seconds);
  PrintTablesUnpacked(info, written, args.settings.memory);
  Stamped("Wrote " + (archive == "-" ? std::string("standard output") : archive));
  if (args.verbose) std::printf("  peak memory %.0f MB, cpu %.1f s\n", PeakMemoryMB(), CpuSeconds());
  // The archive holds such files as far as they were read: it is complete,
  // but not a copy of the inputs as they are.
  const std::vector<std::string> changed = reader.ChangedWarnings(info.entries);
  for (const std::string& line : changed) std::fprintf(stderr, "%s\n", Printable(line).c_str());
  PrintNotes(in.notes);
  // Items left out for their names make the archive partial; special files
  // are left out as an archive cannot hold them, like links on Windows.
  return changed.empty() && in.notes.skipped.empty() ? 0 : 3;
}

}  // namespace mkav::cli
