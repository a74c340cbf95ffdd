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
#include "core/compress/speculation.h"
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
  // The background codings started during planning, or null: each is adopted
  // by its block or cancelled before the pipeline starts.
  SpeculationList* speculation = nullptr;
};

// What the stage leaves.
struct WriteResults {
  std::vector<BlockReport> blocks;  // one per block, in block order
  double reading_seconds = 0;       // time the pipeline spent reading blocks
  // Read just before the block pipeline starts: the end of planning.
  std::chrono::steady_clock::time_point planning_end{};
  // Bytes of the front and the index stored unpacked for want of memory.
  u64 tables_unpacked = 0;
};

// The planned blocks of a compression and their pipeline costs, one each, in
// block order.
struct BlockPlan {
  std::vector<Compress::BlockRef> blocks;
  std::vector<JobCost> costs;
};

// The memory a block of n bytes is charged with: the codec's EncodeMemory(n)
// and the block's input and output, 2n (all ones when that overflows).
u64 BlockMemory(const Codec& codec, u64 n);

// How a block is coded, and its pipeline cost.
struct PlannedCost {
  i32 kind = kBlockEncode;
  JobCost cost;
};

// The kind and cost of a block of n bytes of a stream coded with
// `coding.codec`: memory BlockMemory(n), raised to EncodeMemory(n) + 3n of
// the alternative codec when it also codes the block (`alternative` may be
// null) and of the codec a probe replaced, which may code it again; a block
// over 32 MiB of an unbounded codec is coded with the codec's own threads
// (kind 1) when there are several workers, the codec is not "store" and its
// memory fits a quarter of `memory`, else on the writing thread (kind 2,
// memory EncodeMemory(n)); the memory of remaking a whole-file form while the
// block is read (`coding.remake_memory`) comes on top.
PlannedCost BlockCost(i32 worker_count, u64 memory, const Codec* alternative,
                      const StreamReport& report, const StreamCoding& coding, u64 n);

// The alternative block codec: the tier's second codec, when the settings
// name no codec of their own; null otherwise.
std::unique_ptr<Codec> AlternativeCodec(const Settings& settings);

// Cuts every stream into blocks of StreamBlockSize bytes (the last one
// shorter; a stream of size 0 has none) and sets each block's kind and cost
// (BlockCost). `alternative` may be null.
BlockPlan PlanBlocks(const Settings& settings, i32 worker_count, u64 memory,
                     const std::vector<StreamReport>& streams,
                     const std::vector<StreamCoding>& coding, const Codec* alternative);

// One per block: the background coding the block takes over, or null. A
// record is adopted by the block of its stream that is the whole stream
// (offset 0, the stream's size) and has the record's kind, when the stream
// still has the codec object and the filter the trial started with and the
// probe did not take the stream over. Every other record is cancelled before
// this returns: its flag set, its thread awaited, what it reported taken off
// the progress counter and its output freed; the record stays in the list.
std::vector<Compress::Speculative*> AdoptSpeculations(SpeculationList& list,
                                                      const BlockPlan& plan,
                                                      const std::vector<StreamReport>& streams,
                                                      const std::vector<StreamCoding>& coding);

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
