// Math codec probes: whether a stream that looks like records or numbers is
// better coded by the math codec than by the codec its class chose. A probe
// trial-codes up to 4 MiB of the stream's raw bytes with the math codec and a
// comparison codec (cheap ones screen first, the expensive chosen or level-4
// kavcm codec only once the math codec leads) and routes the stream only when
// the math codec is clearly smaller. Trials start only while their codecs'
// memory fits in the compression's budget.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/codec/codec.h"
#include "core/compress/codec_choice.h"
#include "core/container/archive_records.h"
#include "core/container/entry_io.h"

namespace mkav {

// Admits trial codings of many probes at once while the memory they declare
// (`EncodeMemory` of the codecs coding together) fits in one budget.
class TrialBudget {
 public:
  explicit TrialBudget(u64 budget) : left_(budget), budget_(budget) {}

  // Waits until `need` bytes fit beside the trials running and takes them;
  // false at once, taking nothing, when `need` exceeds the whole budget.
  bool Take(u64 need);
  // Returns what `Take` took.
  void Give(u64 need);

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  u64 left_;
  const u64 budget_;
};

// What every probe of a compression reads; shared by the planning workers.
struct MathProbeInputs {
  EntryReader& reader;                // the compression's parts reader
  const std::vector<Entry>& entries;  // part entries included
  const std::atomic<bool>* cancel = nullptr;
  TrialBudget* budget = nullptr;  // null: trials are not bounded
  CodecMaker make = MakeCodec;    // tests substitute codecs this build lacks
  // The light probes' comparison for kavcm streams; null means the shared
  // "bsc-e2" codec, made once for the process.
  const Codec* screen = nullptr;
  bool debug = false;  // MKAV_MATH_DEBUG: print the probe line
};

// The outcome of one stream's probe.
struct MathProbeResult {
  // Empty, or "cannot read " and the name of the member whose read failed.
  std::string error;
  std::string note;  // the trial log; empty when the probe read nothing
  bool routed = false;
  std::string codec_name;     // routed: the math codec's name
  u64 expected_per_mib = 0;   // routed: the beaten codec's bytes per 2^20 raw bytes
  std::vector<u8> output;     // routed by a test of the whole stream: its math coding
  u32 output_crc = 0;         // CRC-32C of the bytes coded into `output`
};

// Probes stream `index` (`stream`, whose class chose `chosen`) and fills
// `*result` (cleared first). False only when the cancel flag is set on entry;
// a failed read, a refusing math codec or a trial over the memory budget end
// the probe with true and the stream not routed. Probes of different streams
// may run at once; each runs at most one extra thread beside its own and
// reads only through the reader's ReadAt. May throw std::bad_alloc.
bool ProbeMathCodec(const MathProbeInputs& in, u64 index, const StreamReport& stream,
                    const Codec& chosen, MathProbeResult* result);

}  // namespace mkav
