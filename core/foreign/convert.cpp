#include "core/foreign/convert.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "core/common/counted.h"
#include "core/common/cores.h"
#include "core/compress/compress.h"
#include "core/container/crypt.h"
#include "core/container/decompress.h"
#include "core/container/recovery.h"
#include "core/files/archive_file.h"
#include "core/files/disk_reader.h"
#include "core/files/disk_writer.h"
#include "core/files/files.h"
#include "core/files/fsutil.h"
#include "core/files/settings.h"
#include "core/files/work_folder.h"

namespace mkav {
namespace {

namespace fs = std::filesystem;

constexpr char kCancelled[] = "cancelled";

// $MKAV_CONVERT_MEMORY read as strtoull reads it, else a quarter of the
// memory available now; never more than a memory limit the settings give
// (`memory`, 0 for none), which thus holds for the contents as it does for
// the blocks in flight.
u64 ConvertBudget(u64 memory) {
  const char* value = std::getenv("MKAV_CONVERT_MEMORY");
  const u64 budget = value ? std::strtoull(value, nullptr, 10) : AvailableMemory() / 4;
  return MemoryGiven(memory) ? std::min(budget, memory) : budget;
}

// The name of the work folder of a conversion into `target`.
fs::path WorkFolderBase(const std::string& target) {
  return ExtendedPath(PathFromUtf8(target + kConvertFolderSuffix));
}

// Passes files on under their entry ids as names, and nothing else: the work
// folder holds contents only, so no name the file system would refuse, and
// no two names it would take for one, can cost an entry.
class NumberedFiles final : public EntryWriter {
 public:
  explicit NumberedFiles(EntryWriter& inner) : inner_(inner) {}
  bool Directory(const Entry&, std::string*) override { return true; }
  bool Open(u64 id, const Entry& entry, std::string* error) override {
    Entry numbered = entry;
    numbered.name = std::to_string(id);
    return inner_.Open(id, numbered, error);
  }
  bool Write(u64 id, const u8* data, u64 n, std::string* error) override {
    return inner_.Write(id, data, n, error);
  }
  bool Close(u64 id, std::string* error) override { return inner_.Close(id, error); }
  bool Commit(u64 id, std::string* error) override { return inner_.Commit(id, error); }
  void Abort(u64 id) override { inner_.Abort(id); }
  bool Finish(std::string* error) override { return inner_.Finish(error); }

 private:
  EntryWriter& inner_;
};

// The written archive read back through its sink, before it has its name:
// only the first `size` bytes (the archive without a recovery record).
class WrittenSource final : public ArchiveSource {
 public:
  WrittenSource(ArchiveSink& sink, u64 size) : sink_(sink), size_(size) {}
  u64 Size() const override { return size_; }
  bool ReadAt(u64 offset, u8* buffer, u64 n) override {
    if (offset > size_ || n > size_ - offset) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return sink_.ReadBack(offset, buffer, n);
  }

 private:
  ArchiveSink& sink_;
  u64 size_;
  std::mutex mutex_;
};

// The contents of the foreign archive as the compression reads them: in a
// collector's memory, or extracted into the work folder.
struct Contents {
  std::vector<Entry> entries;
  std::unique_ptr<MemoryCollector> collector;
  std::unique_ptr<WorkFolder> folder;  // when used; removed with it
  PathList paths;                      // per entry, inside the folder
  std::unique_ptr<EntryReader> reader;

  ~Contents() { reader.reset(); }
};

class Conversion {
 public:
  Conversion(const std::string& source, const std::string& target, const Settings& settings,
             const std::string& password, ForeignReport* report, ArchiveInfo* info)
      : source_(source), target_(target), settings_(settings), password_(password),
        report_(*report), info_(info) {}

  bool Run(std::atomic<u64>* total);
  std::string error;

 private:
  bool Fail(std::string message) {
    error = std::move(message);
    return false;
  }
  bool Read(Contents& contents);
  bool ReadToFolder(Contents& contents);
  bool Write(Contents& contents);
  bool Check(Contents& contents, ArchiveSink& file, u64 size);
  bool CheckFailed(const ArchiveSink& file);
  bool WriteFailed(const ArchiveSink& file);

  const std::string& source_;
  const std::string& target_;
  const Settings& settings_;
  const std::string& password_;
  ForeignReport& report_;
  ArchiveInfo* info_;
};

// Reading keeps every file of a name held twice, for the disk to tell
// apart on extraction; an archive of our own holds each name once, so the
// second one counts as not converted.
void SkipSecondNames(const std::vector<Entry>& entries, ForeignReport* report) {
  std::set<std::string> names;
  for (const Entry& e : entries) {
    if (!e.is_dir && !names.insert(e.name).second)
      report->skipped.push_back(e.name + kSkipSecondEntry);
  }
}

bool Conversion::Run(std::atomic<u64>* total) {
  // What a killed conversion to this target left behind goes first.
  WorkFolder::RemoveStale(WorkFolderBase(target_));
  Contents contents;
  if (!Read(contents)) return false;
  SkipSecondNames(contents.entries, &report_);
  // The new archive stands for the source: without some of its entries it
  // would be taken for all of it.
  if (const size_t n = report_.lost.size()) {
    return Fail(Counted(n, "file", "files") + " could not be read, so no archive was written");
  }
  if (const size_t n = report_.skipped.size()) {
    return Fail(std::to_string(n) + (n == 1 ? " entry" : " entries") +
                " cannot be converted, so no archive was written");
  }
  if (total) total->exchange(report_.bytes);
  if (!Write(contents)) return false;
  if (settings_.mark_of_the_web) {
    std::string zone = ZoneIdentifier(ExtendedPath(PathFromUtf8(source_)));
    MarkZone(ExtendedPath(PathFromUtf8(target_)), zone);
  }
  return true;
}

// Into memory first; when the contents pass the budget, into the work folder.
bool Conversion::Read(Contents& contents) {
  contents.collector = std::make_unique<MemoryCollector>(ConvertBudget(settings_.memory));
  CountingWriter counting(contents.collector.get(), settings_.progress);
  if (ReadForeign(source_, counting, &contents.entries, &report_, &error, settings_.cancel,
                  password_)) {
    contents.reader = std::make_unique<MemoryReader>(&contents.collector->buffers);
    return true;
  }
  if (!contents.collector->too_large) return false;
  if (settings_.progress) settings_.progress->fetch_sub(counting.total);
  contents.collector.reset();
  return ReadToFolder(contents);
}

bool Conversion::ReadToFolder(Contents& contents) {
  contents.folder = std::make_unique<WorkFolder>();
  if (!contents.folder->Make(WorkFolderBase(target_)))
    return Fail("cannot create folder " + target_ + kConvertFolderSuffix);
  const fs::path files = contents.folder->contents();
  {
    DiskWriter disk(Utf8Name(files), false);
    disk.set_threads(settings_.threads);
    NumberedFiles numbered(disk);
    CountingWriter counting(&numbered, settings_.progress);
    if (!ReadForeign(source_, counting, &contents.entries, &report_, &error, settings_.cancel,
                     password_))
      return false;
  }
  for (u64 i = 0; i < contents.entries.size(); ++i) {
    const Entry& e = contents.entries[i];
    const bool file = !e.is_dir && e.link.empty();
    contents.paths.push_back(file ? files / std::to_string(i) : fs::path());
  }
  contents.reader = std::make_unique<DiskReader>(contents.paths);
  return true;
}

// Compresses into the ".partial" file, seals it, adds the recovery record,
// checks it and only then gives it the target's name.
bool Conversion::Write(Contents& contents) {
  FileArchiveSink file(target_);
  if (!file.is_open()) return WriteFailed(file);
  std::unique_ptr<EncryptingSink> sealed;
  if (!password_.empty()) {
    sealed = std::make_unique<EncryptingSink>(file, password_, kPasswordIterations);
    if (!sealed->ok()) return WriteFailed(file);
  }
  ArchiveSink& sink = sealed ? static_cast<ArchiveSink&>(*sealed) : file;
  std::vector<Entry> entries = contents.entries;  // the compression may change its list
  if (!Compress(entries, *contents.reader, settings_, sink, info_, &error))
    return Fail(error == kCancelled ? error : "compression failed: " + error);
  if (sealed && !sealed->Finish()) return WriteFailed(file);
  u64 size = file.Tell();
  // The record lies outside the envelope, so that it repairs the sealed bytes.
  if (settings_.recovery_percent > 0 &&
      !recovery::Append(file, settings_.recovery_percent, &error))
    return file.Failure().empty() ? false : WriteFailed(file);
  if (!Check(contents, file, size)) return CheckFailed(file);
  if (!file.Commit()) return WriteFailed(file);
  return true;
}

bool Conversion::Check(Contents& contents, ArchiveSink& file, u64 size) {
  WrittenSource written(file, size);
  return CheckConverted(written, password_, contents.entries, *contents.reader, settings_, &error);
}

// A check that fails because the archive could not be written (its bytes
// never reached the disk) tells that, not a fault of the archive.
bool Conversion::CheckFailed(const ArchiveSink& file) {
  if (!file.Failure().empty()) return WriteFailed(file);
  if (error != kCancelled)
    error = "the check of " + target_ + " failed, so it was removed: " + error;
  return false;
}

// "cannot write " + the target, with its full path and the system's reason
// when the file said why (a full disk).
bool Conversion::WriteFailed(const ArchiveSink& file) {
  const std::string why = file.Failure();
  return Fail(why.empty() ? "cannot write " + target_ : why);
}

}  // namespace

bool CheckConverted(ArchiveSource& archive, const std::string& password,
                    const std::vector<Entry>& entries, EntryReader& expected,
                    const Settings& settings, std::string* error) {
  std::string message;
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  std::unique_ptr<DecryptingSource> plain;
  ArchiveSource* source = &archive;
  if (!password.empty()) {
    plain = std::make_unique<DecryptingSource>(archive);
    if (!plain->Open(password, &message)) return fail(message);
    source = plain.get();
  }
  CompareWriter compare(&expected);
  // The compression admitted a block that alone passes the limit; so does its
  // check, or a conversion under a small -M would refuse its own archive.
  if (!Decompress(*source, settings.threads, compare, nullptr, &message, settings.progress,
                  settings.cancel, settings.memory, MemoryLimit::kAdmitAlone))
    return fail(plain && !plain->error().empty() ? plain->error() : message);
  u64 files = 0;
  for (u64 i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.is_dir || !e.link.empty()) continue;
    ++files;
    if (!compare.Compared(i)) return fail("MISMATCH in " + e.name + " (missing)");
  }
  if (compare.committed() != files)
    return fail("the archive decodes to " + std::to_string(compare.committed()) +
                " files, not " + std::to_string(files));
  return true;
}

bool ConvertArchive(const std::string& source, const std::string& target,
                    const Settings& settings, const std::string& password, ForeignReport* report,
                    ArchiveInfo* info, std::string* error, std::atomic<u64>* total) {
  ForeignReport local;
  Conversion conversion(source, target, settings, password, report ? report : &local, info);
  if (conversion.Run(total)) return true;
  if (error) *error = conversion.error;
  return false;
}

// MemoryCollector

bool MemoryCollector::Open(u64 id, const Entry&, std::string*) {
  if (id >= buffers.size()) buffers.resize(id + 1);
  buffers[id].clear();
  return true;
}

bool MemoryCollector::Write(u64 id, const u8* data, u64 n, std::string* error) {
  used += n;
  if (used > budget || id >= buffers.size()) {
    too_large = used > budget;
    if (error) *error = too_large ? "too large for memory" : "a file written before it was opened";
    return false;
  }
  buffers[id].insert(buffers[id].end(), data, data + n);
  return true;
}

void MemoryCollector::Abort(u64 id) {
  if (id < buffers.size()) std::vector<u8>().swap(buffers[id]);
}

// MemoryReader

bool MemoryReader::Read(u64 index, u64 offset, u8* dst, u64 n) {
  if (index >= buffers_->size()) return false;
  const std::vector<u8>& buffer = (*buffers_)[index];
  if (offset > buffer.size() || buffer.size() - offset < n) return false;
  if (n) std::memcpy(dst, buffer.data() + offset, n);
  return true;
}

// CompareWriter

bool CompareWriter::Open(u64 id, const Entry& entry, std::string*) {
  files_[id] = File{0, entry.size, entry.name};
  return true;
}

bool CompareWriter::Write(u64 id, const u8* data, u64 n, std::string* error) {
  File& file = files_[id];
  scratch_.resize(n);
  bool same = n <= file.size - std::min(file.done, file.size) &&
              expected_->Read(id, file.done, scratch_.data(), n) &&
              (n == 0 || std::memcmp(scratch_.data(), data, n) == 0);
  if (!same) {
    if (error) *error = "MISMATCH in " + file.name;
    return false;
  }
  file.done += n;
  return true;
}

bool CompareWriter::Close(u64 id, std::string* error) {
  File& file = files_[id];
  if (file.done == file.size) return true;
  if (error) *error = "MISMATCH in " + file.name + " (short)";
  return false;
}

bool CompareWriter::Commit(u64 id, std::string*) {
  files_.erase(id);
  compared_.insert(id);
  return true;
}

}  // namespace mkav
