/*
 * Turns the planned blocks of a compression into records of the archive. RunBlockJobs hands
 * Pipeline the callbacks of one BlockJobs object: Fill reads a block's raw bytes, Work codes them
 * into a finished record, and Write appends that record to the sink. Blocks of kind kBlockStreamed
 * pass through the first two untouched and are read, coded and patched in place by the write step.
 * Failures found while reading or writing leave their text in the shared results, while one in
 * Work is only marked on the job. The remaining functions work out block sizes, hints and progress
 * weights.
 */
#include "core/compress/block_jobs.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

#include "core/common/crc32c.h"
#include "core/common/leb128.h"
#include "core/compress/stream_input.h"
#include "core/container/byte_adapters.h"
#include "core/container/tiers.h"
#include "core/filters/filter_ids.h"

namespace mkav {

namespace {

using Clock = std::chrono::steady_clock;

constexpr u64 kReadPiece = 1048576;
constexpr u64 kSampleSize = 1048576;        // previous-codec check
constexpr u64 kAlternativeAbove = 4194303;  // smallest block the alternative codes - 1
constexpr u64 kMaxGroupedBlock = 1073741824;
constexpr int kSurveyTrialsAtOnce = 4;
constexpr auto kSpeculationPoll = std::chrono::milliseconds(20);

inline constexpr char kFileChanged[] = "a file changed while being read";
inline constexpr char kCannotStore[] = "cannot store a block";
inline constexpr char kCancelled[] = "cancelled";

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool IsStore(const Codec& codec) { return codec.Id() == kCodecStore; }

// A null flag means the run cannot be cancelled. The relaxed load is enough because only the flag
// itself is looked at, not data written before it.
bool CancelSet(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// Lowest byte first, whatever the machine's own order: 0x01020304 goes out as 04 03 02 01.
void PutU32(std::vector<u8>& out, u32 v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}

void Appendf(std::string* out, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text would have had, so the count is cut to the 511
  // characters the buffer can hold; a negative result appends nothing.
  if (n > 0)
    out->append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

// The block record's header. `padded` writes the stored size in the 9-byte
// form that can be patched once the size is known.
std::vector<u8> RecordHeader(u8 codec_id, u64 stream, u64 raw, u64 stored, bool padded, u32 crc) {
  std::vector<u8> header;
  header.push_back(codec_id);
  PutLeb128(header, stream);
  PutLeb128(header, raw);
  if (padded) {
    PutLeb128Padded(header, stored);
  } else {
    PutLeb128(header, stored);
  }
  // StreamBlock finds the CRC and the padded size by counting back from the header's end, so these
  // two fields must stay last and in this order.
  PutU32(header, crc);
  return header;
}

// A hint for a side coding (a check, a trial, a survey): it reports no
// progress through `quiet` but still stops when the compression is cancelled.
BlockHint SideHint(const BlockHint& hint, Progress* quiet) {
  // The returned hint points at `quiet`, which must therefore outlive every coding call made with
  // it.
  BlockHint side = hint;
  quiet->cancel = hint.progress != nullptr ? hint.progress->cancel : nullptr;
  side.progress = quiet;
  return side;
}

// Brings a coding call's reported progress up to the whole block.
void CompleteProgress(Progress& progress, u64 n) {
  if (progress.done < n) progress.Add(n - progress.done);
}

// A cancelled coding call counts as a failed one.
bool Encode(const Codec& codec, const u8* data, u64 n, const BlockHint& hint,
            std::vector<u8>* out) {
  try {
    return codec.Encode(data, n, hint, *out);
  } catch (const Cancelled&) {
    // Whatever was coded before the cancel is dropped, so that no caller takes a partial coding
    // for a result.
    out->clear();
    return false;
  }
}

// Codes the block the way its kind asks for, through EncodeBlock; the side trials use Encode,
// which calls the codec's plain block coder whatever the kind.
bool CodePrimary(const Codec& codec, i32 kind, const u8* input, u64 n, const BlockHint& hint,
                 std::vector<u8>* coded) {
  try {
    return EncodeBlock(codec, kind, input, n, hint, coded);
  } catch (const Cancelled&) {
    coded->clear();
    return false;
  }
}

// What CheckPrevious decided: kKeep leaves the coding as it is, kPrevious means the buffer now
// holds the replaced codec's output, and kStore means there is no usable coding and the raw bytes
// are written.
enum class Verdict { kKeep, kPrevious, kStore };

// For a stream whose codec the probe replaced: keeps the coding when it is
// about as small as the probe measured, else falls back to the codec it
// replaced when that does better (first judged on a sample from the middle).
Verdict CheckPrevious(const Codec& previous, const u8* input, u64 n, const BlockHint& hint,
                      u64 expected_per_mib, bool ok, std::vector<u8>* coded) {
  Progress quiet;
  BlockHint plain = SideHint(hint, &quiet);
  plain.cuts.clear();
  if (ok) {
    // The shift divides by one MiB, and 4096 bytes are allowed on top. With n = 4194304 and 500000
    // expected per MiB, a coding of up to 2004096 bytes is kept without any trial.
    if (coded->size() <= ((n * expected_per_mib) >> 20) + 4096) return Verdict::kKeep;
    const u64 m = std::min(n, kSampleSize);
    std::vector<u8> sample;
    // The sample's size is scaled up to the block: for n = 10485760 a sample coded to 300000 bytes
    // predicts 3000000, and a coding no larger than that is kept. The product is formed in 128
    // bits so that it cannot wrap. A sample that fails to code settles nothing, and the whole
    // block is tried.
    if (m != 0 && Encode(previous, input + (n - m) / 2, m, plain, &sample) &&
        static_cast<unsigned __int128>(sample.size()) * n / m >= coded->size()) {
      return Verdict::kKeep;
    }
  }
  std::vector<u8> alt;
  if (!Encode(previous, input, n, plain, &alt)) return ok ? Verdict::kKeep : Verdict::kStore;
  // On a tie the coding already made stays, so the codec changes only for a real gain.
  if (ok && alt.size() >= coded->size()) return Verdict::kKeep;
  *coded = std::move(alt);
  return Verdict::kPrevious;
}

// At most four survey codings at once over the whole compression.
class SurveyGate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    free_.wait(lock, [this] { return running_ < kSurveyTrialsAtOnce; });
    ++running_;
  }
  void Leave() {
    {
      // The lock ends before the notify, so the woken thread does not run straight into a mutex
      // still held here.
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  int running_ = 0;
};

// Holds one place in the gate for a scope. The destructor gives it back even when a coding throws;
// a place lost that way would leave later surveys waiting in Enter for good.
class SurveySlot {
 public:
  explicit SurveySlot(SurveyGate& gate) : gate_(gate) { gate_.Enter(); }
  ~SurveySlot() { gate_.Leave(); }
  SurveySlot(const SurveySlot&) = delete;
  SurveySlot& operator=(const SurveySlot&) = delete;

 private:
  SurveyGate& gate_;
};

// A coding made before the block job, taken over by it.
struct Reused {
  std::vector<u8> bytes;
  bool ok = false;
  // Stays empty for a probe's output and for a coding made by the job itself; Code then reports
  // the time since its own start.
  std::optional<double> seconds;  // the earlier coding's time
};

// The six pipeline stages of one compression's blocks.
class BlockJobs {
 public:
  BlockJobs(const BlockJobPlan& plan, ArchiveSink& sink, BlockJobResults& results)
      : plan_(plan), sink_(sink), results_(results) {}

  JobCost Cost(u64 i) const { return plan_.costs[i]; }
  bool Fill(u64 i, Compress::Job& job);
  void Work(Compress::Job& job);
  u64 Held(const Compress::Job& job) const;
  bool Write(u64 i, Compress::Job& job);
  bool CancelRequested() const { return CancelSet(plan_.cancel); }

 private:
  // Returns false in every case, so that a step can record its message and fail in one statement.
  // A later message replaces an earlier one.
  bool Fail(std::string message) {
    results_.error = std::move(message);
    return false;
  }
  bool ReadError(const StreamInput& input);
  bool ReadBlock(const Compress::BlockRef& ref, Compress::Job& job);
  void Code(Compress::Job& job);
  bool TakeAdopted(u64 i, u64 n, u32 crc, Reused* reused);
  bool TakeProbe(const Compress::BlockRef& ref, u32 crc, Reused* reused) const;
  void Survey(u64 i, const Codec& used, u64 stored, double seconds, const u8* input,
              const BlockHint& hint);
  bool Streamed(u64 i);
  bool StreamBlock(u64 i, const Codec** codec);

  // The plan, the sink and the results are only referred to, so they must outlive this object.
  const BlockJobPlan& plan_;
  ArchiveSink& sink_;
  BlockJobResults& results_;
  // Reading state of the calling thread: the stream being read and how far.
  std::unique_ptr<StreamInput> input_;
  // Means something only while input_ is set.
  u64 input_stream_ = 0;
  // The stream offset just after the last block read in full; a failed read does not move it.
  u64 position_ = 0;
  SurveyGate survey_gate_;
};

bool BlockJobs::ReadError(const StreamInput& input) {
  const u32 member = input.FailedMember();
  // The index is checked against the entries before it is used. With no member to name, as when
  // the input simply ended early, the message is the general one.
  if (member != kNoMember && member < plan_.entries.size()) {
    return Fail("cannot read " + plan_.entries[member].name);
  }
  return Fail(kFileChanged);
}

bool BlockJobs::Fill(u64 i, Compress::Job& job) {
  job.index = i;
  const Compress::BlockRef& ref = plan_.blocks[i];
  if (ref.kind == kBlockStreamed) return true;
  try {
    return ReadBlock(ref, job);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Both handlers above are empty on purpose and meet here: a size the buffer cannot have at all
  // (length_error) is reported like memory that ran out.
  return Fail(OutOfMemory(false, plan_.costs[i].memory));
}

bool BlockJobs::ReadBlock(const Compress::BlockRef& ref, Compress::Job& job) {
  // Reading goes on sequentially while blocks of one stream come in order;
  // it restarts only when the order jumps back or to another stream.
  if (!input_ || input_stream_ != ref.stream || position_ > ref.offset) {
    // The old input goes before the new one is made, so the two are never held together. If making
    // the new one throws, input_ stays null and the next read starts afresh.
    input_.reset();
    input_ = std::make_unique<StreamInput>(plan_.reader, plan_.entries, plan_.streams[ref.stream],
                                           false);
    input_stream_ = ref.stream;
    position_ = 0;
  }
  if (!input_->Refusal().empty()) return Fail(input_->Refusal());
  job.input.resize(ref.size);
  const auto start = Clock::now();
  // After a block at offset 0 of 100 bytes, position_ is 100: a next block at 300 skips 200 bytes,
  // while one at 50 has reopened the stream above and skips 50 from its start.
  bool ok = position_ == ref.offset || input_->Skip(ref.offset - position_);
  // A read may return less than asked, so the loop goes on until the block is full; a read of 0
  // bytes before that is a failure. A block of size 0 needs no read.
  for (u64 done = 0; ok && done < ref.size;) {
    const u64 got = input_->Read(job.input.data() + done, std::min(ref.size - done, kReadPiece));
    ok = got != 0;
    done += got;
  }
  results_.reading_seconds += Since(start);
  if (!ok) return ReadError(*input_);
  position_ = ref.offset + ref.size;
  return true;
}

void BlockJobs::Work(Compress::Job& job) {
  // After a cancel the job leaves here without a record. Write tests the cancel before it looks at
  // the job, so the empty record is not written.
  if (plan_.blocks[job.index].kind == kBlockStreamed || CancelRequested()) return;
  try {
    Code(job);
  } catch (...) {
    // Memory ran out, or a codec could not start its threads: the write stage
    // reports it.
    job.out_of_memory = true;
    // Swapping with an empty buffer gives the memory back at once, whereas clearing a vector would
    // keep its capacity.
    ByteBuffer().swap(job.input);
    std::vector<u8>().swap(job.record);
  }
}

u64 BlockJobs::Held(const Compress::Job& job) const {
  // A streamed block has used nothing yet, so it is counted at what its coding will need in the
  // write step. Any other block is down to its record, since Code has freed the input.
  if (plan_.blocks[job.index].kind == kBlockStreamed) return plan_.costs[job.index].memory;
  return job.record.size();
}

bool BlockJobs::TakeAdopted(u64 i, u64 n, u32 crc, Reused* reused) {
  // Takes over a coding that was started in the background for this block, waiting for it if need
  // be. Returns false when there is none or it does not fit, and the caller then codes the block
  // itself.
  if (plan_.adopted.empty() || plan_.adopted[i] == nullptr) return false;
  Compress::Speculative& x = *plan_.adopted[i];
  if (x.future.valid()) {
    // Timed waits, so that a cancel reaches the background coding quickly.
    while (x.future.wait_for(kSpeculationPoll) == std::future_status::timeout) {
      if (CancelRequested()) x.cancel.exchange(true);
    }
    // The loop ends on any status but a timeout, which includes a deferred task that has not run;
    // this wait runs such a task. The fields of x are read only after it.
    x.future.wait();
  }
  // Code later reports the whole block through its own progress, so what the background coding
  // reported is taken out first; otherwise the block would count twice.
  TakeBackProgress(x.progress);
  // Moved out before the checks, so that a coding that is turned down gives its memory back when
  // this method returns.
  std::vector<u8> output = std::move(x.output);
  x.output = std::vector<u8>();
  // The record's CRC comes from this job's own read of the files; coded bytes
  // of another read are only used when that read saw the same bytes.
  if (!x.finished || x.size != n || x.crc != crc) return false;
  reused->bytes = std::move(output);
  reused->ok = x.ok;
  reused->seconds = x.seconds;
  return true;
}

bool BlockJobs::TakeProbe(const Compress::BlockRef& ref, u32 crc, Reused* reused) const {
  const StreamCoding& coding = plan_.coding[ref.stream];
  // The probe's output stands for the whole stream, so it fits only a block that starts at 0,
  // spans all of it and has the same CRC.
  if (!coding.alternative || coding.probe_output.empty() || ref.offset != 0 ||
      ref.size != plan_.streams[ref.stream].size || coding.probe_crc != crc) {
    return false;
  }
  // A copy, because the plan is read-only here.
  reused->bytes = coding.probe_output;
  reused->ok = true;
  return true;
}

void BlockJobs::Code(Compress::Job& job) {
  const auto start = Clock::now();
  const u64 i = job.index;
  const Compress::BlockRef& ref = plan_.blocks[i];
  const StreamReport& report = plan_.streams[ref.stream];
  const StreamCoding& coding = plan_.coding[ref.stream];
  const u64 n = ref.size;
  const u8* input = job.input.data();

  Progress progress;
  progress.counter = plan_.progress;
  progress.cancel = plan_.cancel;
  progress.weight = plan_.weight;
  BlockHint hint = StreamHint(report, &progress);
  // Only an alternative codec is told where members begin; CheckPrevious clears the cuts again for
  // the codec it replaced.
  if (coding.alternative) hint.cuts = MemberCuts(plan_.entries, report, ref.offset, n);
  const u32 crc = Crc32c(input, n);

  Reused coded;
  // An adopted coding comes first, then the probe's, then a fresh one. An adopted coding that
  // finished but failed still counts as taken: the codec is not run again, and the block starts
  // out as kStore.
  if (!TakeAdopted(i, n, crc, &coded) && !TakeProbe(ref, crc, &coded)) {
    coded.ok = CodePrimary(*coding.codec, ref.kind, input, n, hint, &coded.bytes);
  }
  const Codec* codec = coding.codec;
  Verdict verdict = coded.ok ? Verdict::kKeep : Verdict::kStore;
  if (coding.alternative && coding.previous != nullptr) {
    verdict = CheckPrevious(*coding.previous, input, n, hint, coding.expected_per_mib, coded.ok,
                            &coded.bytes);
    if (verdict == Verdict::kPrevious) codec = coding.previous;
  }
  if (verdict == Verdict::kKeep && ref.kind == kBlockEncode &&
      TriesAlternativeCodec(plan_.alternative, report, coding, n)) {
    Progress side;
    const BlockHint quiet = SideHint(hint, &side);
    std::vector<u8> other;
    // The alternative wins ties and may be up to 1 % larger.
    if (Encode(*plan_.alternative, input, n, quiet, &other) &&
        other.size() <= coded.bytes.size() + coded.bytes.size() / 100) {
      coded.bytes = std::move(other);
      codec = plan_.alternative;
    }
  }
  // A coding of the same size as the input gains nothing and is stored too, and so is every empty
  // block, since 0 >= 0.
  const bool stored = verdict == Verdict::kStore || coded.bytes.size() >= n;
  if (stored) codec = &plan_.store;
  CompleteProgress(progress, n);

  const u64 size = stored ? n : coded.bytes.size();
  const double seconds = coded.seconds.value_or(Since(start));
  job.report =
      BlockReport{ref.stream, ref.offset, n, size, codec->Name(), seconds, codec->Id(), crc, 0};
  // Must run before the buffers are released below, because it codes `input` again.
  Survey(i, *codec, size, seconds, input, hint);
  // The buffer the record does not take goes first, so that the block never
  // holds more than two copies of its bytes, as its cost counts.
  if (stored) {
    std::vector<u8>().swap(coded.bytes);
  } else {
    ByteBuffer().swap(job.input);
  }
  const u8* bytes = stored ? job.input.data() : coded.bytes.data();
  // The same header form as StreamBlock writes: padded for a stream coding, unless the block ended
  // up stored.
  job.record = RecordHeader(codec->Id(), ref.stream, n, size,
                            ref.kind == kBlockEncodeStream && !IsStore(*codec), crc);
  // Reserving the full size first lets the insert append without growing the record a second time.
  job.record.reserve(job.record.size() + size);
  job.record.insert(job.record.end(), bytes, bytes + size);
  std::vector<u8>().swap(coded.bytes);
  ByteBuffer().swap(job.input);
}

void BlockJobs::Survey(u64 i, const Codec& used, u64 stored, double seconds, const u8* input,
                       const BlockHint& hint) {
  // When survey_own is set, only blocks that ended up with the codec of that name are surveyed.
  if (plan_.survey.empty() || (plan_.survey_own && *plan_.survey_own != used.Name())) return;
  const Compress::BlockRef& ref = plan_.blocks[i];
  const StreamReport& report = plan_.streams[ref.stream];
  const u64 n = ref.size;
  std::string line;
  Appendf(&line, "survey,%zu,%zu,%d,%d,%d,%llu,%s,%zu,%.3f", static_cast<std::size_t>(i),
          static_cast<std::size_t>(ref.stream), report.file_class, report.kind, report.filter,
          static_cast<unsigned long long>(n), used.Name().c_str(), static_cast<std::size_t>(stored),
          seconds);
  Progress side;
  const BlockHint quiet = SideHint(hint, &side);
  // Each surveyed codec adds five fields to the block's line: name, size, both times and whether
  // the round trip gave the input back. A codec that fails to encode is listed with the raw size
  // and 0.
  for (const Codec* codec : plan_.survey) {
    std::vector<u8> out;
    double encode_seconds = 0;
    double decode_seconds = 0;
    bool encoded = false;
    bool ok = false;
    {
      SurveySlot slot(survey_gate_);
      // The clock starts once the slot is held, so waiting at the gate does not count as coding
      // time.
      const auto t0 = Clock::now();
      encoded = Encode(*codec, input, n, quiet, &out);
      encode_seconds = Since(t0);
      if (encoded) {
        ByteBuffer back(n);
        const auto t1 = Clock::now();
        // memcmp is left out for an empty block, whose pointers may be null.
        ok = codec->Decode(out.data(), out.size(), back.data(), n, nullptr) &&
             (n == 0 || std::memcmp(back.data(), input, n) == 0);
        decode_seconds = Since(t1);
      }
    }
    Appendf(&line, ",%s,%zu,%.3f,%.3f,%d", codec->Name().c_str(),
            static_cast<std::size_t>(encoded ? out.size() : n), encode_seconds, decode_seconds,
            ok ? 1 : 0);
  }
  // RunBlockJobs has sized the vector beforehand, so each job sets only its own element and needs
  // no lock.
  results_.survey_lines[i] = std::move(line);
}

bool BlockJobs::Write(u64 i, Compress::Job& job) {
  if (CancelRequested()) return false;
  if (plan_.blocks[i].kind == kBlockStreamed) return Streamed(i);
  if (job.out_of_memory) return Fail(OutOfMemory(false, plan_.costs[i].memory));
  // Points past the header to the coded bytes: with the sink at 1000, a record of 520 bytes and
  // 500 stored, the offset is 1020. It must be worked out before the write moves the sink.
  job.report.file_offset = sink_.Tell() + job.record.size() - job.report.stored;
  if (!sink_.Write(job.record.data(), job.record.size())) return Fail(kCannotWriteArchive);
  results_.reports.push_back(std::move(job.report));
  return true;
}

bool BlockJobs::Streamed(u64 i) {
  const Codec* codec = plan_.coding[plan_.blocks[i].stream].codec;
  try {
    // The codec is passed by address because StreamBlock may switch to the store codec; the
    // message below then counts the memory of the one in use when it failed.
    return StreamBlock(i, &codec);
  } catch (...) {
    return Fail(OutOfMemory(false, codec->EncodeMemory(plan_.blocks[i].size)));
  }
}

// Codes block i from the files straight into the archive; the stored size and
// the CRC are patched once known. A block that does not shrink is written
// again, stored, over the failed attempt.
bool BlockJobs::StreamBlock(u64 i, const Codec** codec) {
  const auto clock = Clock::now();
  const Compress::BlockRef& ref = plan_.blocks[i];
  const StreamReport& report = plan_.streams[ref.stream];
  const u64 n = ref.size;
  const u64 start = sink_.Tell();
  Progress progress;
  progress.counter = plan_.progress;
  progress.cancel = plan_.cancel;
  progress.weight = plan_.weight;
  const BlockHint hint = StreamHint(report, &progress);
  // Runs at most twice: the second round uses the store codec, and a store round returns whatever
  // happens.
  for (;;) {
    const Codec& c = **codec;
    // Opened anew in each round, since a failed attempt has already used up its input.
    StreamInput input(plan_.reader, plan_.entries, report, false);
    if (!input.Refusal().empty()) return Fail(input.Refusal());
    if (ref.offset > 0 && !input.Skip(ref.offset)) return ReadError(input);
    const bool store = IsStore(c);
    // A stored block's size is known now; for another codec 0 holds the place of the padded size.
    // The CRC is a placeholder in both cases.
    const std::vector<u8> header = RecordHeader(c.Id(), ref.stream, n, store ? n : 0, !store, 0);
    if (!sink_.Write(header.data(), header.size())) return Fail(kCannotWriteArchive);
    BlockSource source(input, n);
    CheckedSink out(sink_);
    bool ok = false;
    try {
      ok = c.EncodeStream(source, n, hint, out);
    } catch (const Cancelled&) {
      ok = false;
    }
    // These checks come before the result is judged: a cancel, a failed read or a failed write
    // must end the run rather than pass for a block that does not shrink and be tried again as
    // stored.
    if (CancelRequested()) return false;
    if (input.FailedMember() != kNoMember) return ReadError(input);
    if (out.failed) return Fail(kCannotWriteArchive);
    const u64 stored = sink_.Tell() - start - header.size();
    if (ok && source.read == n && (store || stored < n)) {
      std::vector<u8> size_field;
      PutLeb128Padded(size_field, stored);
      std::vector<u8> crc_field;
      PutU32(crc_field, source.crc);
      // With start = 1000 and a header of 20 bytes, the CRC sits at 1016 and the 9-byte size at
      // 1007.
      const u64 crc_at = start + header.size() - crc_field.size();
      if ((!store &&
           !sink_.WriteAt(crc_at - size_field.size(), size_field.data(), size_field.size())) ||
          !sink_.WriteAt(crc_at, crc_field.data(), crc_field.size())) {
        return Fail(kCannotWriteArchive);
      }
      CompleteProgress(progress, n);
      results_.reports.push_back(BlockReport{ref.stream, ref.offset, n, stored, c.Name(),
                                             Since(clock), c.Id(), source.crc,
                                             start + header.size()});
      return true;
    }
    // A short input is a read failure whatever the codec; only a store that
    // failed on a complete input is "cannot store a block".
    if (store) return source.read < n ? ReadError(input) : Fail(kCannotStore);
    // The second round reports the block from zero again, and cutting the archive back to `start`
    // lets its record begin where the failed one did.
    TakeBackProgress(progress);
    if (!sink_.Truncate(start)) return Fail(kCannotWriteArchive);
    *codec = &plan_.store;
  }
}

u64 LargestCost(const std::vector<JobCost>& costs) {
  u64 largest = 0;
  for (const JobCost& c : costs) largest = std::max(largest, c.memory);
  return largest;
}

}  // namespace

std::vector<u64> MemberCuts(const std::vector<Entry>& entries, const StreamReport& report,
                            u64 offset, u64 n) {
  std::vector<u64> cuts;
  u64 start = 0;
  for (u32 member : report.members) {
    // Cuts are counted from the block's start. For members of 100, 200 and 300 bytes, a block at
    // offset 50 with n = 200 gets the single cut 50: member starts at or before the block, or past
    // its end, are left out. Testing start > offset first keeps the unsigned difference from
    // wrapping.
    if (start > offset && start - offset < n) cuts.push_back(start - offset);
    start += entries[member].size;
  }
  return cuts;
}

BlockHint StreamHint(const StreamReport& report, Progress* progress) {
  BlockHint hint;
  hint.text = report.file_class == kClassText || report.file_class == kClassCode ||
              report.filter == kFilterUtf16;
  hint.filter = report.filter;
  hint.kind = report.kind;
  hint.progress = progress;
  return hint;
}

bool EncodeBlock(const Codec& codec, i32 kind, const u8* input, u64 n, const BlockHint& hint,
                 std::vector<u8>* coded) {
  if (kind != kBlockEncodeStream) return codec.Encode(input, n, hint, *coded);
  MemorySource source(input, n);
  VectorSink sink(coded);
  // A codec that reports success without having read all n bytes counts as failed.
  return codec.EncodeStream(source, n, hint, sink) && source.read == n;
}

// Subtracts from the shared counter what this progress has added and starts it from zero. The
// coding that reports through it must have ended, or its later reports would be lost or counted
// wrongly.
void TakeBackProgress(Progress& progress) {
  if (progress.counter != nullptr) progress.counter->fetch_sub(progress.reported);
  progress.done = 0;
  progress.reported = 0;
}

double ProgressWeight(const std::vector<Entry>& entries, u64 raw_total) {
  u64 files = 0;
  for (const Entry& e : entries) {
    // Directories and entries marked as parts are left out. Files of 300 bytes over a raw total of
    // 400 give 0.75, so the weighted progress of all blocks adds up to the files' size.
    if (!e.part && !e.is_dir) files += e.size;
  }
  return raw_total == 0 ? 1.0 : static_cast<double>(files) / static_cast<double>(raw_total);
}

// The second trial is made only for blocks of 4194304 bytes or more that bsc codes, in the three
// classes listed. The null checks come before the codec is asked for its id.
bool TriesAlternativeCodec(const Codec* alternative, const StreamReport& report,
                           const StreamCoding& coding, u64 n) {
  return alternative != nullptr && !coding.alternative && !coding.no_alternative &&
         coding.codec != nullptr &&
         coding.codec->Id() == kCodecBsc && n > kAlternativeAbove &&
         (report.file_class == kClassMedia || report.file_class == kClassCompressed ||
          report.file_class == kClassBinary);
}

namespace {

u64 UncappedBlockSize(const Settings& settings, i32 worker_count, u64 memory,
                      const StreamReport& report, const StreamCoding& coding, u64 total) {
  const Codec& codec = *coding.codec;
  const Tier* tier = settings.tier;
  const bool named_codec = !settings.codec.empty();
  const bool named_size = settings.block_size != 0;
  const bool split = !named_codec && !named_size && tier != nullptr && tier->split != 0;
  const bool kavcm_split = tier != nullptr && tier->kavcm_split != 0;
  // Can only bring a limit down, so the steps below may follow one another without undoing an
  // earlier, tighter one.
  const auto lower = [&](u64* limit, u64 for_cores) { *limit = std::min(*limit, for_cores); };
  u64 limit = 0;
  if (report.grouped == 0) {
    // A named size wins over everything; a named codec without one is bound only by its own
    // MaxBlock, and so is a run without a tier.
    const u64 wanted = named_size        ? settings.block_size
                       : named_codec     ? kAllOnes
                       : tier != nullptr ? tier->block_size
                                         : kAllOnes;
    limit = std::max<u64>(std::min(wanted, codec.MaxBlock()), 1);
    if (split && kavcm_split && codec.Id() == kCodecKavcm) {
      const bool executable = report.file_class == kClassExecutable;
      const u64 min_block = executable ? 16777216 : 33554432;
      // Such a stream, of at least 50331648 bytes and in no large group, is divided by its own
      // size instead of the total of the run.
      const bool alone = (executable || report.file_class == kClassBinary) &&
                         report.large_group == 0 && report.size > 50331647;
      lower(&limit, BlockForCores(codec, report.size, alone ? report.size : total, worker_count,
                                  memory, min_block));
    } else if (split && !kavcm_split && codec.Id() != kCodecStore) {
      lower(&limit, BlockForCores(codec, report.size, total, worker_count, memory, 33554432));
    }
  } else {
    // Grouped streams ignore the named size and the tier; only the codec's maximum and the grouped
    // cap count.
    limit = std::clamp<u64>(codec.MaxBlock(), 1, kMaxGroupedBlock);
  }
  if (!split && !named_codec && !named_size && report.grouped == 0 && codec.Id() == kCodecLzma) {
    lower(&limit, BlockForCores(codec, report.size, total, worker_count, memory, 16777216));
  }
  if (!coding.alternative || named_size) return limit;
  // A stream the math codec took over: spread its blocks over the workers.
  const u64 threads = static_cast<u64>(std::max(1, codec.ThreadsFor(report.size)));
  const bool text = report.file_class == kClassText || report.file_class == kClassCode;
  const bool super = coding.previous != nullptr && coding.previous->Name() == "kavcm-super";
  const u64 min_block = text && super ? 25165824 : 6291456;
  lower(&limit,
        BlockForCores(codec, report.size, (total / 2) / threads, worker_count, memory, min_block));
  return limit;
}

}  // namespace

u64 StreamBlockSize(const Settings& settings, i32 worker_count, u64 memory,
                    const StreamReport& report, const StreamCoding& coding, u64 total) {
  // The cap comes after all other limits, and the outer max keeps the result at 1 or more even for
  // a cap of 0, so a stream can always be divided by it.
  return std::max<u64>(
      std::min(UncappedBlockSize(settings, worker_count, memory, report, coding, total),
               coding.block_cap),
      1);
}

namespace {

// A run that fails or is cancelled writes no archive: background codings it
// adopted but did not take stop too (the caller still awaits them).
void StopAdopted(const BlockJobPlan& plan) {
  for (Compress::Speculative* x : plan.adopted) {
    // Only asks the codings to stop and does not wait. Those already taken get the flag too, which
    // changes nothing for them.
    if (x != nullptr) x->cancel.exchange(true);
  }
}

}  // namespace

bool RunBlockJobs(const BlockJobPlan& plan, const std::vector<u64>& order, ArchiveSink& sink,
                  BlockJobResults* results) {
  bool ok = false;
  try {
    // Sized before any job runs, because Survey sets elements by block index; without a survey it
    // stays empty.
    results->survey_lines.assign(plan.survey.empty() ? 0 : plan.blocks.size(), std::string());
    BlockJobs jobs(plan, sink, *results);
    ok = Pipeline<Compress::Job>(
        plan.blocks.size(), plan.worker_count, plan.memory, order,
        [&](u64 i) { return jobs.Cost(i); },
        [&](u64 i, Compress::Job& job) { return jobs.Fill(i, job); },
        [&](Compress::Job& job) { jobs.Work(job); },
        [&](const Compress::Job& job) { return jobs.Held(job); },
        [&](u64 i, Compress::Job& job) { return jobs.Write(i, job); },
        [&] { return jobs.CancelRequested(); });
  } catch (...) {
    // The pipeline's own memory, or a worker thread that could not start.
    if (results->error.empty()) results->error = OutOfMemory(false, LargestCost(plan.costs));
    ok = false;
  }
  if (!ok || CancelSet(plan.cancel)) StopAdopted(plan);
  // A cancel overrides any other error, and even a pipeline that got through, so the caller sees
  // one outcome for it.
  if (CancelSet(plan.cancel)) {
    results->error = kCancelled;
    return false;
  }
  if (!ok && results->error.empty()) results->error = kCannotWriteArchive;
  return ok;
}

}  // namespace mkav
