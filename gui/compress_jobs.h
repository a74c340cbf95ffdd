// The summary lines of the jobs that write a new archive, and the sink
// through which the compress job shows a sealed archive's growth (the jobs
// themselves are the job controller's `start_compress` and
// `start_convert`).
#pragma once

#include <atomic>
#include <string>

#include "core/common/types.h"
#include "core/container/archive_io.h"
#include "gui/verdict.h"

// "Done: " + input size + " -> " + archive size, the ratio and bits per
// byte when both are above 0, the seconds, and the speed when they are
// above 0.
std::string CompressSummary(mkav::u64 input, mkav::u64 archive, double seconds);
// The verdict's line (VerdictLine) of a conversion that counted `tally`:
// source size + " -> " + target size, the target's share of the source
// when the source is not empty, the words ("every file checked" when all
// was), then ", in " and the seconds.
std::string ConvertSummary(const Tally& tally, mkav::u64 source, mkav::u64 target, double seconds);

// The archive as the compress job writes it, its length published after
// every write: a sealed archive reaches its file only in whole 1 MiB
// chunks, so the file's own size would stand still (at the envelope's
// header, for a small archive until the end) while the archive grows.
class ShownLength final : public mkav::ArchiveSink {
 public:
  // `inner` and `length` must outlive this sink; `length` is stored on the
  // writing thread and may be read on any.
  ShownLength(mkav::ArchiveSink& inner, std::atomic<mkav::u64>* length) : inner_(inner), length_(length) {}
  bool Write(const mkav::u8* data, mkav::u64 n) override;
  mkav::u64 Tell() const override;
  bool WriteAt(mkav::u64 offset, const mkav::u8* data, mkav::u64 n) override;
  bool Truncate(mkav::u64 size) override;
  bool ReadBack(mkav::u64 offset, mkav::u8* buffer, mkav::u64 n) override;

 private:
  bool Published(bool ok);
  mkav::ArchiveSink& inner_;
  std::atomic<mkav::u64>* length_;
};
