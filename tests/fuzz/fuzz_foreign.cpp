// The foreign-archive reader over arbitrary bytes taken as an archive file:
// detection, listing, extraction into a writer that discards, and the
// password check must give false or true, never a crash or a hang. Memory
// stays bounded: inputs are at most 1 MiB and extraction is cancelled once
// 16 MiB came out (decompression bombs cost time, not coverage).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/foreign/foreign.h"

namespace {

constexpr std::size_t kMaxInput = 1 << 20;
constexpr mkav::u64 kMaxOutput = 16 << 20;

// Discards everything; sets the cancel flag once enough was written.
class BoundedWriter final : public mkav::EntryWriter {
 public:
  explicit BoundedWriter(std::atomic<bool>* cancel) : cancel_(cancel) {}
  bool Directory(const mkav::Entry&, std::string*) override { return true; }
  bool Open(mkav::u64, const mkav::Entry&, std::string*) override { return true; }
  bool Write(mkav::u64, const mkav::u8*, mkav::u64 n, std::string*) override {
    written_ += n;
    if (written_ > kMaxOutput) cancel_->store(true);
    return true;
  }
  bool Close(mkav::u64, std::string*) override { return true; }
  bool Commit(mkav::u64, std::string*) override { return true; }
  void Abort(mkav::u64) override {}

 private:
  std::atomic<bool>* cancel_;
  mkav::u64 written_ = 0;
};

// The file each input is written to, removed when the fuzzer exits.
// (Never destroyed, so that the exit handler can still read it.)
const std::string& InputPath() {
  static const std::string* path = [] {
    auto* name = new std::string((std::filesystem::temp_directory_path() /
                                  ("kav-fuzz-foreign-" + std::to_string(getpid())))
                                     .string());
    std::atexit([] { std::remove(InputPath().c_str()); });
    return name;
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const mkav::u8* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  const std::string& path = InputPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  bool written = std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0 || !written) return 0;

  (void)mkav::IsForeignArchive(path);
  std::vector<mkav::Entry> entries;
  mkav::ForeignReport report;
  std::string error;
  (void)mkav::ListForeign(path, &entries, &report, &error, nullptr, "");
  std::atomic<bool> cancel{false};
  BoundedWriter writer(&cancel);
  (void)mkav::ReadForeign(path, writer, &entries, &report, &error, &cancel, "password");
  (void)mkav::CheckForeignPassword(path, "password", &error);
  return 0;
}
