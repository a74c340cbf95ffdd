// What the block jobs of one compression read: the planned blocks, the coding
// choices of every stream, the background codings adopted by blocks, and the
// shared inputs of the writing stage. The compression driver fills these
// records; the block jobs (block_jobs.h) read them and change only what a
// field's comment says they change.
#pragma once

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/codec.h"
#include "core/common/pipeline.h"
#include "core/container/archive_records.h"
#include "core/container/entry_io.h"

namespace mkav {

// The scope of the compression's own records. The types are defined where
// they are used: BlockRef and Speculative below, Job in block_jobs.h,
// WaitForSpeculation in speculation.h.
struct Compress {
  struct BlockRef;
  struct Speculative;
  struct Job;
  class WaitForSpeculation;
};

// How a block is read and coded.
enum BlockKind : i32 {
  // Read by the calling thread, coded in memory by a worker with `Encode`.
  kBlockEncode = 0,
  // Read by the calling thread, coded in memory by a worker with
  // `EncodeStream` (a large block of an unbounded codec, coded with the
  // codec's own threads); its stored size is written in the 9-byte padded
  // form unless the block ends up stored.
  kBlockEncodeStream = 1,
  // Not read ahead: coded on the calling thread from the input files straight
  // into the archive, its size and CRC patched afterwards.
  kBlockStreamed = 2,
};

// One planned block.
struct Compress::BlockRef {
  u64 stream = 0;  // stream index
  u64 offset = 0;  // first byte of the block within its stream
  u64 size = 0;    // raw bytes
  i32 kind = kBlockEncode;
};

// A background coding of a stream planned as one block, started while
// planning goes on. The block that adopts it waits for `future` and takes
// `output` instead of coding again. Other threads write only `cancel` until
// `future` is ready.
struct Compress::Speculative {
  u64 stream = 0;
  u64 size = 0;                  // the whole stream, which is the block
  i32 kind = kBlockEncode;       // kBlockEncode or kBlockEncodeStream
  const Codec* codec = nullptr;  // the stream's codec when the trial started
  u8 filter = 0;                 // the stream's filter when the trial started
  std::atomic<bool> cancel{false};
  Progress progress;       // counter, &cancel, weight; done = reported = 0
  std::vector<u8> output;  // the coded block
  // CRC-32C of the bytes the trial read and coded. The block job reads the
  // files again for its record's CRC; when the two differ a file changed in
  // between and the output is not used.
  u32 crc = 0;
  bool ok = false;        // the coding call succeeded (and consumed `size` bytes)
  bool finished = false;  // the coding call returned
  double seconds = 0;
  std::future<void> future;  // ready when the trial's thread has ended
};

// The coding choices of one stream, as codec choice and the math probes
// leave them.
struct StreamCoding {
  const Codec* codec = nullptr;  // the stream's codec
  // The stream's codec is the math codec the probe chose in place of
  // `previous`; the probe's figures below then apply.
  bool alternative = false;
  const Codec* previous = nullptr;
  u64 expected_per_mib = 0;  // stored bytes per 2^20 raw bytes the probe measured
  // The probe's coding of the whole stream, or empty when it coded only a part.
  std::vector<u8> probe_output;
  u32 probe_crc = 0;  // CRC-32C of the bytes the probe coded into probe_output
  // Under a memory limit the user gives (memory_fit.h): the largest block
  // that codes and decodes within it (all ones: no bound of its own), and
  // whether the alternative block codec stays untried because it would not.
  u64 block_cap = kAllOnes;
  bool no_alternative = false;
  // Also under such a limit: what each of the stream's blocks is charged for
  // the run's own needs beside it (BlockWorkingMemory, for codecs whose
  // estimates are exact).
  u64 working_memory = 0;
  // The most memory making one of the stream's whole-file forms again takes
  // while a block is read (forms that were not kept in memory).
  u64 remake_memory = 0;
};

// The shared inputs of the block jobs of one compression.
struct BlockJobPlan {
  EntryReader& reader;  // the compression's parts reader
  const std::vector<Entry>& entries;
  const std::vector<StreamReport>& streams;
  const std::vector<StreamCoding>& coding;        // one per stream
  const std::vector<Compress::BlockRef>& blocks;  // in block order
  const std::vector<JobCost>& costs;              // one per block
  const Codec& store;                             // MakeStoreCodec(), one for the compression
  const Codec* alternative = nullptr;             // the alternative block codec, or none
  // Empty, or one per block: the background coding the block adopted, or null.
  // An adopted record is consumed (waited for, its output moved out, its
  // progress taken back) by its block's job.
  std::vector<Compress::Speculative*> adopted{};
  i32 worker_count = 1;
  u64 memory = kAllOnes;                      // the pipeline's admission limit in bytes
  double weight = 1.0;                        // progress weight: caller's file bytes per block byte
  std::atomic<u64>* progress = nullptr;       // the settings' progress counter
  const std::atomic<bool>* cancel = nullptr;  // the settings' cancel flag
  std::vector<const Codec*> survey{};         // survey codecs, in order; may be empty
  std::optional<std::string> survey_own{};    // MKAV_SURVEY_OWN, when set
};

// What the block jobs leave.
struct BlockJobResults {
  std::vector<BlockReport> reports;       // one per written block, in block order
  std::vector<std::string> survey_lines;  // one per block when there are survey codecs
  double reading_seconds = 0;             // time spent reading blocks' input
  std::string error;                      // the message of a failed run
};

}  // namespace mkav
