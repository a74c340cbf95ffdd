// Speculative coding: once every stream has its codec, planning still runs
// the math probes, the members phase and the tables. Meanwhile a few
// background threads code streams that will be written as one block, with the
// codec, filter and coding kind that block will have; the writing stage lets
// the block take the finished coding instead of coding it again
// (AdoptSpeculations, write_stage.h), and cancels the rest.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/compress/codec_choice.h"
#include "core/compress/compress_plan.h"

namespace mkav {

// The background codings of one compression, in the order they started.
// Every record lives until the driver returns.
using SpeculationList = std::vector<std::unique_ptr<Compress::Speculative>>;

// What the background codings read of the plan. All of it is final when
// they start (codec choice has ended for every stream) and must stay
// unchanged, and alive, until every record's thread has ended.
struct SpeculationInputs {
  EntryReader& reader;  // the parts reader; trials read through its ReadAt
  const std::vector<Entry>& entries;
  const std::vector<StreamReport>& streams;
  const std::vector<StreamChoice>& choices;  // one per stream, `codec` set
  const Settings& settings;                  // progress counter, cancel flag, block size
  i32 worker_count = 1;
  u64 memory = 0;  // the compression's memory limit
  // The embedded-stream phase found container members, so the members phase
  // may still change the streams: nothing is tried.
  bool container_members = false;
};

// Starts the trial of stream `stream` with coding kind `kind`; false when its
// thread could not start.
using TrialStarter = std::function<bool(u64 stream, i32 kind)>;

// Decides which streams are tried and starts them through `start`, costliest
// first. Nothing is started without streams, when the cancel flag is set,
// with container members, under a memory limit the settings give (the
// trials would hold memory beside the probes' and, later, the blocks'
// within it), with MKAV_NO_SPECULATION set, or unless there are
// h > 0 probe candidates and spare = worker_count - 2h is at least 1.
// Candidates are the coded (not stored), non-empty streams that are no probe
// and no .NET candidate, carry none of the filters 2, 12 and 13, and are
// planned as one block (StreamBlockSize); their cost is size / 10^6 /
// Speed(text). A candidate needs L = EncodeMemory(size) + 2 size; above
// 32 MiB with an unbounded codec it is coded with EncodeStream (kind 1) when
// L fits a quarter of `memory`, else skipped. It starts when its threads
// (ThreadsFor) fit what is left of spare and L what is left of half of
// `memory`; later, smaller candidates may still start.
void SelectTrials(const SpeculationInputs& in, const TrialStarter& start);

// SelectTrials with trials that run on threads of their own: each appends a
// record to `list`. A trial reads its stream through the reader's ReadAt,
// codes it as the block job would (StreamHint, EncodeBlock) with progress
// reported through its record, and keeps the CRC-32C of the bytes it coded.
// A read that comes up short, its cancel flag and any exception end it with
// `finished` false. Runs at most once per compression.
void StartSpeculation(const SpeculationInputs& in, SpeculationList* list);

// Cancels and awaits every record of a speculation list when it goes out of
// scope: every cancel flag is set before the first wait, so that no trial
// outlives the driver on any way out.
class Compress::WaitForSpeculation {
 public:
  explicit WaitForSpeculation(SpeculationList& list) : list_(list) {}
  ~WaitForSpeculation();
  WaitForSpeculation(const WaitForSpeculation&) = delete;
  WaitForSpeculation& operator=(const WaitForSpeculation&) = delete;

 private:
  SpeculationList& list_;
};

}  // namespace mkav
