#include "core/container/decompress.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <system_error>

#include "core/common/buffer_pool.h"
#include "core/common/cores.h"
#include "core/common/crc32c.h"
#include "core/common/kav_pages.h"
#include "core/common/pipeline.h"
#include "core/common/saturating.h"
#include "core/common/worker_pool.h"
#include "core/container/archive_format.h"
#include "core/container/archive_reader.h"
#include "core/container/byte_adapters.h"
#include "core/container/rebuild_writer.h"
#include "core/container/stream_writer.h"
#include "core/container/tiers.h"

namespace mkav {

namespace {

using Clock = std::chrono::steady_clock;

enum Status : i32 { kDecoded = 0, kFailed = 1, kChecksum = 2, kNoMemory = 3, kUnreadable = 4 };

constexpr char kFailedToDecode[] = "failed to decode";
constexpr char kChecksumMismatch[] = "checksum mismatch";
constexpr char kCannotBeRead[] = "cannot be read";

// Appends decoded bytes to a job's output.
class BufferSink final : public ByteSink {
 public:
  explicit BufferSink(ByteBuffer* target) : target_(target) {}
  bool Write(const u8* data, u64 n) override {
    target_->insert(target_->end(), data, data + n);
    return true;
  }

 private:
  ByteBuffer* target_;
};

// Passes at most `limit` bytes on to an inner sink and refuses the rest, so
// that a damaged block streamed in never reaches into the next block's files.
class LimitedSink final : public ByteSink {
 public:
  LimitedSink(ByteSink& inner, u64 limit) : inner_(inner), left_(limit) {}
  bool Write(const u8* data, u64 n) override {
    if (n > left_) return false;
    left_ -= n;
    return inner_.Write(data, n);
  }

 private:
  ByteSink& inner_;
  u64 left_;
};

struct Job : PipelineJob {
  ByteBuffer input;
  ByteBuffer output;
  i32 status = kDecoded;
};

struct Plan {
  DecodeRoute route = kRouteWhole;
  JobCost cost;
  double work = 0;
  bool unreadable = false;  // its first bytes could not be read while planning
};

// One call of Decompress: the parsed archive, the plan of every block and the
// stream position, shared by the pipeline's callbacks.
class Extraction {
 public:
  Extraction(ArchiveSource& source, int threads, EntryWriter& writer,
             std::atomic<u64>* progress, const std::atomic<bool>* cancel, u64 memory,
             MemoryLimit limit)
      : source_(source),
        threads_(threads < 1 ? 1 : threads),
        pool_(threads_),
        writer_(writer),
        progress_(progress),
        cancel_(cancel),
        memory_(memory),
        restore_memory_(memory),
        limit_(limit) {}

  bool Run(ArchiveInfo* info, std::string* error);

 private:
  bool WriteUnstreamedEntries(std::string* error);
  bool PlanBlocks(std::string* error);
  u64 LargestCost() const;
  // Under a limit the caller set: the charge of a block of a codec whose
  // estimates are exact, with what it leaves the run beside it
  // (BlockWorkingMemory).
  void ChargeExactBlocks(u64 limit);
  bool Extract();
  bool Fill(u64 k, Job& job);
  void Work(Job& job);
  bool Write(u64 k, Job& job);
  bool WriteStreamed(u64 k);
  bool AdvanceStream(u64 s);
  void Report(u64 k, Clock::time_point start);
  void CompleteProgress(Progress& progress, u64 raw) const;
  bool Cancelling() const { return cancel_ != nullptr && cancel_->load(); }
  bool Lose(u64 k, const char* what, u64 n);
  bool GiveUp(StreamWriter& stream, u64 n);
  bool LoseNotFound(StreamWriter& stream, u64 s);
  void FillInfo(ArchiveInfo* info);

  ArchiveSource& source_;
  const int threads_;
  // Every thread of the extraction: the decoding of blocks, the rebuilding
  // and restoring of files and their parallel loops. Declared before what
  // runs on it, so that it goes last.
  WorkerPool pool_;
  EntryWriter& writer_;
  std::atomic<u64>* const progress_;
  const std::atomic<bool>* const cancel_;
  u64 memory_;          // the blocks' budget
  u64 restore_memory_;  // the whole-file restores' budget
  MemoryLimit limit_;

  Parsed parsed_;
  std::vector<std::vector<u32>> duplicates_;
  std::unique_ptr<RebuildWriter> rebuild_;
  std::vector<Plan> plans_;
  std::vector<const Codec*> decoders_;
  std::vector<double> seconds_;  // per block: how long its decoding took
  std::unique_ptr<StreamWriter> stream_;
  std::unique_ptr<BufferPool> buffers_;  // inputs and outputs of written blocks
  u64 current_stream_ = 0;
  u64 next_stream_ = 0;
  std::string run_error_;
  std::vector<BlockFailure> failed_;  // blocks given up, in archive order
  std::vector<u32> lost_;             // entries not written because of them
  // Block records that end early: per stream, the bytes of the blocks found.
  std::vector<u64> found_;
};

bool Extraction::Run(ArchiveInfo* info, std::string* error) {
  const PoolScope scope(&pool_);
  const bool limit_given = MemoryGiven(memory_) && limit_ == MemoryLimit::kHeld;
  // Records that end early leave the blocks before them to extract; the
  // streams' bytes past them are lost as a failed block's are. Under a
  // limit the caller set, tables and entries that pass it are refused
  // before they are held.
  if (!Parse(source_, &parsed_, error, limit_given ? memory_ : 0)) {
    if (!parsed_.blocks_cut) return false;
    error->clear();
    found_.assign(parsed_.streams.size(), 0);
    for (const Parsed::Block& b : parsed_.blocks) found_[b.stream] += b.size;
  }
  for (const Parsed::Block& b : parsed_.blocks) {
    if (DecoderFor(b.codec) == nullptr) {
      *error = kNewerVersion;
      return false;
    }
  }
  duplicates_.resize(parsed_.entries.size());
  for (u32 i = 0; i < parsed_.entries.size(); ++i) {
    const u32 of = parsed_.entries[i].duplicate_of;
    if (of != kNotDuplicate) duplicates_[of].push_back(i);
  }
  seconds_.assign(parsed_.blocks.size(), 0.0);
  const u64 limit = memory_;
  memory_ = MemoryBudget(memory_);
  // Under a limit the caller set, the archive's restores have what they hold
  // beside the blocks; otherwise each has the whole budget.
  restore_memory_ = memory_;
  // Its files too: their entries and their places in the writers' tables.
  const u64 files = limit_given ? FilesHeld(parsed_.entries) : 0;
  if (limit_given) {
    memory_ -= std::min(memory_, RestoresHeld(limit, parsed_.entries, parsed_.streams) + files);
    restore_memory_ = RestoreShare(limit);
  }
  if (!PlanBlocks(error)) return false;
  if (limit_given) {
    // A limit the caller set is held: the pipeline would still admit a block
    // that alone passes it, or passes it beside the files. One that fits it
    // takes room from the restores, which then run one at a time.
    const u64 needed = SaturatingAdd(files, LargestCost());
    if (needed > limit) {
      // The block's own words while the files add no MiB to what it needs.
      *error = WholeMiB(needed) == WholeMiB(LargestCost())
                   ? OutOfMemory(true, LargestCost(), limit)
                   : FilesOutOfMemory(true, parsed_.entries.size(), needed, limit);
      return false;
    }
    if (LargestCost() > memory_) {
      restore_memory_ -= std::min(restore_memory_, LargestCost() - memory_);
      memory_ = LargestCost();
    }
    ChargeExactBlocks(limit);
  }
  // Idle buffers are not charged: under a limit the caller set none is kept.
  buffers_ = std::make_unique<BufferPool>(limit_given ? 0 : memory_ / 8);
  rebuild_ = std::make_unique<RebuildWriter>(writer_, parsed_.entries, parsed_.recipes,
                                             duplicates_, threads_, progress_, cancel_);
  if (limit_given) rebuild_->RemakeOnOneThread();
  if (!writer_.Expect(parsed_.entries, error) || !WriteUnstreamedEntries(error)) return false;

  current_stream_ = parsed_.streams.size();
  if (!Extract()) {
    if (stream_) stream_->Abort();
    *error = Cancelling()            ? "cancelled"
             : !run_error_.empty()   ? run_error_
                                     : "cannot write the files";
    stream_.reset();
    rebuild_.reset();
    return false;
  }
  FillInfo(info);
  if (failed_.empty()) return true;
  *error = failed_.front().message;
  return false;
}

// Folders, then links and empty files, in entry order.
bool Extraction::WriteUnstreamedEntries(std::string* error) {
  const std::vector<Entry>& entries = parsed_.entries;
  for (const Entry& e : entries) {
    if (e.is_dir && !rebuild_->Directory(e, error)) return false;
  }
  for (u64 i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (!e.link.empty()) {
      if (!writer_.Link(e, error)) return false;
    } else if (!e.is_dir && e.size == 0) {
      if (!rebuild_->Open(i, e, error)) return false;
      if (!rebuild_->Close(i, error) || !rebuild_->Commit(i, error)) {
        rebuild_->Abort(i);
        return false;
      }
    }
  }
  return true;
}

bool Extraction::PlanBlocks(std::string* error) {
  const int cores = UsableCores();
  plans_.resize(parsed_.blocks.size());
  decoders_.resize(parsed_.blocks.size());
  for (u64 k = 0; k < parsed_.blocks.size(); ++k) {
    const Parsed::Block& b = parsed_.blocks[k];
    if (k > 0 && b.stream < parsed_.blocks[k - 1].stream) {
      *error = "block records out of order";
      return false;
    }
    const Codec* decoder = DecoderFor(b.codec);
    decoders_[k] = decoder;
    Plan& plan = plans_[k];
    // A block that cannot be read is given up when its turn comes, as one
    // that fails to decode; it is never decoded, so its cost may come from
    // zeros.
    const DecodeCost cost = PlanBlock(source_, *decoder, b, threads_, memory_, &plan.unreadable);
    plan.cost.threads = decoder->ThreadsFor(b.size);
    if (threads_ >= cores && b.codec == kCodecBsc) {
      plan.cost.threads = std::max(plan.cost.threads, ThreadsPerCore());
    }
    plan.route = cost.route;
    plan.cost.memory = cost.memory;
    const u8 file_class = parsed_.streams[b.stream].file_class;
    plan.work = static_cast<double>(b.size) / 1000000.0 /
                decoder->Speed(file_class == kClassText || file_class == kClassCode);
  }
  return true;
}

// Within what the blocks have, so that no block is refused for it.
void Extraction::ChargeExactBlocks(u64 limit) {
  for (u64 k = 0; k < plans_.size(); ++k) {
    if (!EstimateIsExact(parsed_.blocks[k].codec)) continue;
    u64& memory = plans_[k].cost.memory;
    memory = std::max(memory, std::min(memory_, SaturatingAdd(memory, BlockWorkingMemory(limit))));
  }
}

u64 Extraction::LargestCost() const {
  u64 largest = 0;
  for (const Plan& p : plans_) largest = std::max(largest, p.cost.memory);
  return largest;
}

bool Extraction::Extract() {
  std::vector<double> work(plans_.size());
  for (u64 k = 0; k < plans_.size(); ++k) work[k] = plans_[k].work;
  // Blocks read ahead of their turn stay held until the blocks before them
  // are written, and the next block to write is admitted whatever is held:
  // they move first only when the limit holds them beside any other block.
  // Streamed blocks never move: they run on the writing thread.
  const bool may_move = SaturatingMul(LargestCost(), static_cast<u64>(threads_) + 1) <= memory_;
  const std::vector<u64> order = LongestFirst(work, threads_, [&](u64 k) {
    return may_move && plans_[k].route != kRouteStreamed;
  });
  const bool ran = Pipeline<Job>(
      plans_.size(), threads_, memory_, order, [this](u64 k) { return plans_[k].cost; },
      [this](u64 k, Job& job) { return Fill(k, job); }, [this](Job& job) { Work(job); },
      [this](const Job& job) {
        return plans_[job.index].route == kRouteStreamed ? plans_[job.index].cost.memory
                                                         : job.output.size();
      },
      [this](u64 k, Job& job) { return Write(k, job); }, [this] { return Cancelling(); });
  if (!ran || !AdvanceStream(parsed_.streams.size())) return false;
  if (!rebuild_->Poll(&run_error_, 0)) return false;
  if (rebuild_->PartsMissing()) {
    run_error_ = "a rebuilt file's parts are missing";
    return false;
  }
  return writer_.Finish(&run_error_);
}

bool Extraction::Fill(u64 k, Job& job) {
  job.index = k;
  if (plans_[k].route == kRouteStreamed) return true;
  if (plans_[k].unreadable) {
    job.status = kUnreadable;
    return true;
  }
  const Parsed::Block& b = parsed_.blocks[k];
  try {
    job.input = buffers_->Take(b.stored);
    job.input.resize(b.stored);
  } catch (const std::bad_alloc&) {
    run_error_ = OutOfMemory(true, plans_[k].cost.memory);
    return false;
  }
  if (!source_.ReadAt(b.file_offset, job.input.data(), b.stored)) {
    job.status = kUnreadable;
    buffers_->Give(std::move(job.input));
  }
  return true;
}

void Extraction::CompleteProgress(Progress& progress, u64 raw) const {
  if (progress.done < raw) progress.Add(raw - progress.done);
}

void Extraction::Report(u64 k, Clock::time_point start) {
  seconds_[k] = std::chrono::duration<double>(Clock::now() - start).count();
}

void Extraction::Work(Job& job) {
  const u64 k = job.index;
  if (plans_[k].route == kRouteStreamed || job.status != kDecoded || Cancelling()) return;
  const Parsed::Block& b = parsed_.blocks[k];
  const Codec& decoder = *decoders_[k];
  const Clock::time_point start = Clock::now();
  Progress progress{progress_, cancel_, 1.0};
  try {
    bool ok = false;
    try {
      if (plans_[k].route == kRouteInMemory) {
        job.output = buffers_->Take(b.size);
        job.output.reserve(b.size);
        MemorySource in(job.input.data(), job.input.size());
        BufferSink out(&job.output);
        ok = decoder.DecodeStream(in, b.stored, out, b.size, &progress) &&
             job.output.size() == b.size;
      } else {
        job.output = buffers_->Take(b.size);
        job.output.resize(b.size);
        ok = decoder.Decode(job.input.data(), job.input.size(), job.output.data(), b.size,
                            &progress);
      }
    } catch (const Cancelled&) {
      ok = false;
    }
    if (!ok) {
      job.status = kFailed;
    } else if (Crc32c(job.output.data(), job.output.size()) != b.crc) {
      job.status = kChecksum;
    }
  } catch (const std::bad_alloc&) {
    job.status = kNoMemory;
    ByteBuffer().swap(job.input);
    ByteBuffer().swap(job.output);
    return;
  } catch (...) {
    job.status = kFailed;  // a decoder must not throw; never let it end the process
  }
  CompleteProgress(progress, b.size);
  buffers_->Give(std::move(job.input));
  Report(k, start);
}

// Block k failed: it is kept with its message, the `n` bytes of its stream
// that it held (of them, those not yet taken) are given up, and the stream
// goes on after them.
bool Extraction::Lose(u64 k, const char* what, u64 n) {
  failed_.push_back({k, BlockMessage(k, parsed_.blocks[k].codec, what)});
  return GiveUp(*stream_, n);
}

bool Extraction::GiveUp(StreamWriter& stream, u64 n) {
  const bool ok = stream.Lose(n);
  for (u32 id : stream.lost) rebuild_->Lose(id, &lost_);
  stream.lost.clear();
  if (!ok) run_error_ = stream.error;
  return ok;
}

// Stream s is ending: the bytes of it that no block found covers (the block
// records end early) are given up, and the blocks not found are told once.
bool Extraction::LoseNotFound(StreamWriter& stream, u64 s) {
  if (found_.empty() || found_[s] == parsed_.streams[s].size) return true;
  const u64 k = parsed_.blocks.size();
  if (failed_.empty() || failed_.back().block != k) failed_.push_back({k, BlocksNotFound(k)});
  return GiveUp(stream, parsed_.streams[s].size - found_[s]);
}

bool Extraction::Write(u64 k, Job& job) {
  // Blocks admitted before a cancel may all be decoded by now; none of them
  // is written after it.
  if (!run_error_.empty() || Cancelling()) return false;
  if (!AdvanceStream(parsed_.blocks[k].stream)) return false;
  if (plans_[k].route == kRouteStreamed) return WriteStreamed(k);
  switch (job.status) {
    case kNoMemory:
      run_error_ = OutOfMemory(true, plans_[k].cost.memory);
      return false;
    case kUnreadable: return Lose(k, kCannotBeRead, parsed_.blocks[k].size);
    case kFailed: return Lose(k, kFailedToDecode, parsed_.blocks[k].size);
    case kChecksum: return Lose(k, kChecksumMismatch, parsed_.blocks[k].size);
    default: break;
  }
  // Checked before it is written: its files are committed as they close.
  if (!stream_->WriteVerified(job.output.data(), job.output.size())) {
    run_error_ = stream_->error;
    return false;
  }
  buffers_->Give(std::move(job.output));
  return true;
}

// Decodes a block straight from the archive into the stream writer.
bool Extraction::WriteStreamed(u64 k) {
  const Parsed::Block& b = parsed_.blocks[k];
  const Clock::time_point start = Clock::now();
  RangeSource range(source_, b.file_offset, b.stored);
  CrcSink sink(*stream_);
  LimitedSink limited(sink, b.size);
  Progress progress{progress_, cancel_, 1.0};
  bool ok = false;
  try {
    ok = decoders_[k]->DecodeStream(range, b.stored, limited, b.size, &progress);
  } catch (const Cancelled&) {
    ok = false;
  } catch (const std::bad_alloc&) {
    run_error_ = OutOfMemory(true, plans_[k].cost.memory);
    return false;
  }
  if (Cancelling()) return false;
  if (!stream_->error.empty()) {
    run_error_ = stream_->error;
    return false;
  }
  // What the stream writer took of a block that fails is given up with the
  // rest of it.
  if (range.failed) return Lose(k, kCannotBeRead, b.size - sink.written);
  if (!ok || sink.written != b.size) return Lose(k, kFailedToDecode, b.size - sink.written);
  if (sink.crc != b.crc) return Lose(k, kChecksumMismatch, 0);
  CompleteProgress(progress, b.size);
  if (!stream_->Verified()) {
    run_error_ = stream_->error;
    return false;
  }
  Report(k, start);
  return true;
}

bool Extraction::AdvanceStream(u64 s) {
  if (stream_ && s == current_stream_) return true;
  if (stream_) {
    if (!LoseNotFound(*stream_, current_stream_)) return false;
    if (!stream_->End()) {
      run_error_ = stream_->error;
      return false;
    }
    stream_.reset();
  }
  for (; next_stream_ < s; ++next_stream_) {
    StreamWriter empty(*rebuild_, parsed_.entries, parsed_.streams[next_stream_], duplicates_,
                       progress_, threads_, restore_memory_, cancel_);
    if (!LoseNotFound(empty, next_stream_) || !empty.End()) {
      run_error_ = empty.error;
      return false;
    }
  }
  if (s < parsed_.streams.size()) {
    stream_ = std::make_unique<StreamWriter>(*rebuild_, parsed_.entries, parsed_.streams[s],
                                             duplicates_, progress_, threads_, restore_memory_,
                                             cancel_);
    current_stream_ = s;
    next_stream_ = s + 1;
  }
  return true;
}

void Extraction::FillInfo(ArchiveInfo* info) {
  std::sort(lost_.begin(), lost_.end());
  lost_.erase(std::unique(lost_.begin(), lost_.end()), lost_.end());
  if (info == nullptr) return;
  info->tier = TierName(parsed_.tier);
  info->tables_from_copy = parsed_.tables_from_copy;
  info->copy_error = parsed_.copy_error;
  info->total_size = parsed_.total_size;
  info->recipes = parsed_.recipes;
  info->streams = parsed_.streams;
  ListBlocks(source_, parsed_, info);
  // The last use of the table here: a large one is not held twice.
  info->entries = std::move(parsed_.entries);
  for (u64 k = 0; k < seconds_.size(); ++k) info->blocks[k].seconds = seconds_[k];
  info->failed_blocks = failed_;
  info->lost = lost_;
}

}  // namespace

bool Decompress(ArchiveSource& source, int threads, EntryWriter& writer, ArchiveInfo* info,
                std::string* error, std::atomic<u64>* progress,
                const std::atomic<bool>* cancel, u64 memory, MemoryLimit limit,
                std::atomic<u64>* decoded) {
  // Blocks the decoders' threads would keep stay resident beside a limit the
  // caller set.
  kavpages::ReturnFreedHeapBlocks();
  const kavpages::ReturnGivenBlocks returning(MemoryGiven(memory) && limit == MemoryLimit::kHeld);
  try {
    // A writer that counts the files it has placed keeps the counter.
    std::atomic<u64>* counter = writer.CountPlaced(progress) ? decoded : progress;
    Extraction extraction(source, threads, writer, counter, cancel, memory, limit);
    return extraction.Run(info, error);
  } catch (const std::bad_alloc&) {
    *error = "not enough memory to extract the archive";
  } catch (const std::system_error& e) {
    *error = std::string("cannot start a thread: ") + e.what();
  } catch (const std::exception& e) {
    *error = e.what();
  }
  if (cancel != nullptr && cancel->load()) *error = "cancelled";
  return false;
}

}  // namespace mkav
