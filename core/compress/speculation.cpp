#include "core/compress/speculation.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <system_error>
#include <utility>

#include "core/common/byte_buffer.h"
#include "core/common/crc32c.h"
#include "core/compress/block_jobs.h"
#include "core/compress/stream_input.h"
#include "core/compress/write_stage.h"
#include "core/filters/filter_ids.h"

namespace mkav {

namespace {

using Clock = std::chrono::steady_clock;

constexpr u64 kReadPiece = 1048576;
constexpr u64 kOwnThreadsAbove = 33554432;  // streams coded with EncodeStream beyond 32 MiB

bool CancelSet(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// Filters whose streams are never tried: the x64 filter may still become the
// unwind-table filter, and the whole-file filters still change the stream's
// bytes and size after codec choice.
bool LaterFilter(u8 filter) {
  return filter == kFilterX64 || filter == kFilterXlsx || filter == kFilterJpeg;
}

struct Candidate {
  u64 stream = 0;
  double cost = 0;  // expected coding seconds
};

// The streams that may be tried, costliest first.
std::vector<Candidate> Candidates(const SpeculationInputs& in) {
  u64 coded_total = 0;
  for (std::size_t s = 0; s < in.streams.size(); ++s) {
    if (in.choices[s].codec->Id() != kCodecStore) coded_total += in.streams[s].size;
  }
  std::vector<Candidate> out;
  for (std::size_t s = 0; s < in.streams.size(); ++s) {
    const StreamReport& report = in.streams[s];
    const StreamChoice& choice = in.choices[s];
    const Codec& codec = *choice.codec;
    if (choice.probe_candidate || choice.dotnet_candidate || codec.Id() == kCodecStore ||
        report.size == 0 || LaterFilter(report.filter)) {
      continue;
    }
    StreamCoding coding;
    coding.codec = &codec;
    if (StreamBlockSize(in.settings, in.worker_count, in.memory, report, coding, coded_total) <
        report.size) {
      continue;  // split into several blocks
    }
    const bool text = report.file_class == kClassText || report.file_class == kClassCode;
    out.push_back({s, static_cast<double>(report.size) / 1e6 / codec.Speed(text)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Candidate& a, const Candidate& b) { return a.cost > b.cost; });
  return out;
}

// One trial, on its own thread: reads the whole stream and codes it as its
// block job would.
void RunTrial(Compress::Speculative* x, EntryReader* reader, const std::vector<Entry>* entries,
              const StreamReport& report) {
  const Clock::time_point start = Clock::now();
  try {
    StreamInput input(*reader, *entries, report, true);
    ByteBuffer buffer(x->size);
    for (u64 done = 0; done < x->size;) {
      const u64 got = input.Read(buffer.data() + done, std::min(x->size - done, kReadPiece));
      if (got == 0) return;  // unreadable, or changed: the block job reads it again
      done += got;
    }
    // What the block job compares with its own read of the files.
    x->crc = Crc32c(buffer.data(), x->size);
    const BlockHint hint = StreamHint(report, &x->progress);
    x->ok = EncodeBlock(*x->codec, x->kind, buffer.data(), x->size, hint, &x->output);
    x->finished = true;
  } catch (...) {
    // Cancelled, or out of memory: the block job codes the block itself.
    std::vector<u8>().swap(x->output);
    x->finished = false;
  }
  x->seconds = std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

void SelectTrials(const SpeculationInputs& in, const TrialStarter& start) {
  i64 probes = 0;
  for (const StreamChoice& c : in.choices) probes += c.probe_candidate != 0;
  const i64 spare = static_cast<i64>(in.worker_count) - 2 * probes;
  if (in.streams.empty() || probes == 0 || spare <= 0 || CancelSet(in.settings.cancel) ||
      in.container_members || in.settings.MemoryGiven() ||
      std::getenv("MKAV_NO_SPECULATION") != nullptr) {
    return;
  }
  i64 used_threads = 0;
  u64 used_memory = 0;
  for (const Candidate& c : Candidates(in)) {
    const u64 size = in.streams[c.stream].size;
    const Codec& codec = *in.choices[c.stream].codec;
    const u64 need = BlockMemory(codec, size);
    i32 kind = kBlockEncode;
    if (size > kOwnThreadsAbove && codec.MaxBlock() == kAllOnes) {
      if (in.memory / 4 < need) continue;
      kind = kBlockEncodeStream;
    }
    const i64 threads = codec.ThreadsFor(size);
    if (used_threads + threads > spare || need > in.memory / 2 - used_memory) continue;
    if (!start(c.stream, kind)) continue;
    used_threads += threads;
    used_memory += need;
  }
}

void StartSpeculation(const SpeculationInputs& in, SpeculationList* list) {
  u64 raw_total = 0;
  for (const StreamReport& s : in.streams) raw_total += s.size;
  const double weight = ProgressWeight(in.entries, raw_total);
  // Appending never fails once a trial's thread runs.
  list->reserve(list->size() + in.streams.size());
  SelectTrials(in, [&](u64 s, i32 kind) {
    auto x = std::make_unique<Compress::Speculative>();
    x->stream = s;
    x->size = in.streams[s].size;
    x->kind = kind;
    x->codec = in.choices[s].codec;
    x->filter = in.streams[s].filter;
    x->progress.counter = in.settings.progress;
    x->progress.cancel = &x->cancel;
    x->progress.weight = weight;
    Compress::Speculative* trial = x.get();
    try {
      // The trial keeps its own copy of the stream's record.
      trial->future =
          std::async(std::launch::async,
                     [trial, reader = &in.reader, entries = &in.entries, report = in.streams[s]] {
                       RunTrial(trial, reader, entries, report);
                     });
    } catch (const std::system_error&) {
      return false;
    }
    list->push_back(std::move(x));
    return true;
  });
}

Compress::WaitForSpeculation::~WaitForSpeculation() {
  for (const std::unique_ptr<Compress::Speculative>& x : list_) x->cancel.exchange(true);
  for (const std::unique_ptr<Compress::Speculative>& x : list_) {
    if (x->future.valid()) x->future.wait();
  }
}

}  // namespace mkav
