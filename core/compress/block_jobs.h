// Block coding jobs: what the block pipeline does with each planned block of
// a compression. The calling thread reads a block's bytes from its stream's
// files, a worker codes them (keeping the stored form when coding does not
// shrink them), and the calling thread appends the block record to the
// archive; the largest blocks of unbounded codecs are coded on the calling
// thread from the files straight into the archive instead.
#pragma once

#include <vector>

#include "core/common/byte_buffer.h"
#include "core/compress/compress_plan.h"
#include "core/container/archive_io.h"

namespace mkav {

// The failure to write the archive, when the sink cannot say more.
inline constexpr char kCannotWriteArchive[] = "cannot write the archive";

// One block in flight through the pipeline.
struct Compress::Job : PipelineJob {
  ByteBuffer input;            // the block's raw bytes, from fill until coding ends
  std::vector<u8> record;      // the complete block record: header and stored bytes
  BlockReport report;          // `file_offset` is set when the record is written
  bool out_of_memory = false;  // coding ran out of memory (or threads)
};

// The hint every block of a stream is coded with: `text` for text and code
// streams and for UTF-16 filtered ones, the stream's filter and kind,
// `progress`, and no cuts.
BlockHint StreamHint(const StreamReport& report, Progress* progress);

// Offsets inside [offset, offset + n) of a stream where its member files
// begin, relative to `offset` (the member starting at `offset` itself gives
// none).
std::vector<u64> MemberCuts(const std::vector<Entry>& entries, const StreamReport& report,
                            u64 offset, u64 n);

// The primary coding of a block of n bytes of coding kind `kind`: `Encode`,
// or for kBlockEncodeStream `EncodeStream` over the bytes in memory, which
// must consume all n. Lets `Cancelled` out.
bool EncodeBlock(const Codec& codec, i32 kind, const u8* input, u64 n, const BlockHint& hint,
                 std::vector<u8>* coded);

// Takes what a coding call reported through `progress` off the shared
// counter (one atomic subtraction) and clears `done` and `reported`.
void TakeBackProgress(Progress& progress);

// Bytes of the caller's files (neither part entries nor folders) per raw
// byte coded, `raw_total` bytes in all; 1.0 when `raw_total` is 0. Block jobs
// and background codings report through it, so the progress counter advances
// in bytes of the caller's files.
double ProgressWeight(const std::vector<Entry>& entries, u64 raw_total);

// True when a block of n bytes of a stream is also coded with the
// alternative block codec: there is one, the probe did not replace the
// stream's codec, the memory limit does not keep it untried
// (`coding.no_alternative`), that codec is the block-sorting coder (id 1), n
// is at least 4 MiB and the stream's class is media, compressed or binary.
bool TriesAlternativeCodec(const Codec* alternative, const StreamReport& report,
                           const StreamCoding& coding, u64 n);

// The block size of a stream in bytes (at least 1). `total` is the summed
// size of every stream whose codec is not the store codec; `worker_count` and
// `memory` are the compression's. The settings' explicit codec or block size,
// and else the tier's block size and splitting flags, decide; a large stream
// is split so that several workers code it within the memory limit, and a
// stream whose codec the probe replaced so that its blocks spread over the
// workers; never above `coding.block_cap`. `coding.codec` must be set.
u64 StreamBlockSize(const Settings& settings, i32 worker_count, u64 memory,
                    const StreamReport& report, const StreamCoding& coding, u64 total);

// Runs the plan's blocks through `Pipeline` on `plan.worker_count` workers
// within `plan.memory`, reading them in `order` (a permutation of the block
// indices, normally from `LongestFirst`; anything else reads in block order),
// and appends their block records to `sink` in block order. Every block is
// written coded when that is smaller, else stored (codec 0). True when every
// block was written; the results hold one report per written block, the
// survey lines and the reading time. On false `results->error` says why:
// "cancelled" whenever the cancel flag is set at the end; "cannot read " and
// a name, "a file changed while being read", "cannot write the archive",
// "cannot store a block", a filter this build cannot apply, or the
// "not enough memory to compress" message (also for a thread that could not
// start); the cancel flag of every adopted background coding is then set, so
// none codes on for an archive that will not be written. Never throws.
// Preconditions: `costs` (and `adopted` when not empty) has one element per
// block, `coding` one per stream, every block lies inside its stream and
// every stream with blocks has a codec.
bool RunBlockJobs(const BlockJobPlan& plan, const std::vector<u64>& order, ArchiveSink& sink,
                  BlockJobResults* results);

}  // namespace mkav
