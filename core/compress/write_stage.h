// The archive writing stage, the last step of a compression: once the plan is
// final it writes the front (header and tables), cuts every stream into
// blocks, runs them through the block pipeline longest first, and ends the
// archive with the end marker, the index and the trailer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/compress/compress_plan.h"
#include "core/compress/parts_reader.h"
#include "core/container/archive_io.h"
#include "core/container/archive_records.h"

namespace mkav {

// What the stage reads from the driver's plan. Everything is borrowed.
struct WritePlan {
  const Settings& settings;
  u8 tier_byte = 0;  // the header's tier byte: a tier's index, or 255 for a named codec
  i32 worker_count = 1;
  u64 memory = 0;  // the compression's memory limit (MemoryBudget of the settings)
  PartsReader& reader;
  const std::vector<Entry>& entries;  // part entries included
  const std::vector<Recipe>& recipes;
  // The final streams. On success each has its `filtered_data` released and
  // `codec` set to the codec name of its first block (empty without blocks).
  std::vector<StreamReport>& streams;
  const std::vector<StreamCoding>& coding;  // one per stream, `codec` set
};

// What the stage leaves.
struct WriteResults {
  std::vector<BlockReport> blocks;  // one per block, in block order
  double reading_seconds = 0;       // time the pipeline spent reading blocks
  // Read just before the block pipeline starts: the end of planning.
  std::chrono::steady_clock::time_point planning_end{};
};

// The planned blocks of a compression and their pipeline costs, one each, in
// block order.
struct BlockPlan {
  std::vector<Compress::BlockRef> blocks;
  std::vector<JobCost> costs;
};

// Cuts every stream into blocks of StreamBlockSize bytes (the last one
// shorter; a stream of size 0 has none) and sets each block's kind and cost:
// memory EncodeMemory(n) + 2n, raised to the alternative codec's
// EncodeMemory(n) + 3n when that codec also codes the block; a block over
// 32 MiB of an unbounded codec is coded with the codec's own threads (kind 1)
// when there are several workers, the codec is not "store" and its memory fits
// a quarter of `memory`, else on the writing thread (kind 2, memory
// EncodeMemory(n)). `alternative` may be null.
BlockPlan PlanBlocks(const Settings& settings, i32 worker_count, u64 memory,
                     const std::vector<StreamReport>& streams,
                     const std::vector<StreamCoding>& coding, const Codec* alternative);

// The survey codecs named by a comma-separated list (MKAV_SURVEY's value), in
// order; every piece, an empty one included, goes to MakeCodec and pieces that
// make no codec are skipped.
std::vector<std::unique_ptr<Codec>> SurveyCodecs(const std::string& list);

// Writes the whole archive into `sink` from its current position: the front
// (its tables packed when that is smaller, table_packing.h), the block
// records, the end marker 0xFF, the index (a copy of the front and the block
// list, packed when smaller) and the 16-byte trailer. Survey lines, when
// MKAV_SURVEY names codecs, go to standard error after the pipeline.
// False with *error set: "cannot write the archive" when the sink refuses a
// write, "cancelled" when the settings' cancel flag is set as the pipeline
// ends, or the message of the block job that failed. Nothing is written after
// a failed write; what was written stays. Allocation failures are thrown.
bool WriteArchive(const WritePlan& plan, ArchiveSink& sink, WriteResults* out,
                  std::string* error);

}  // namespace mkav
