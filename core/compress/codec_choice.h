// Codec choice per stream: the codec and content filter of each stream, and
// whether the .NET filter or a math-codec probe is worth trying on it. The
// codec comes from the tier's list for the stream's class (or the explicit
// codec), adjusted for grouped streams; streams that no codec would shrink are
// stored; the filter follows the stream's kind or trials on a sample of its
// bytes. Content tests look at a sample of at most 4 MiB (less under a tight
// memory limit), trials code it with "bsc-e2".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/codec.h"
#include "core/container/archive_records.h"
#include "core/container/entry_io.h"

namespace mkav {

// Makes a codec by name, or null when no codec accepts the name.
using CodecMaker = std::function<std::unique_ptr<Codec>(const std::string& name)>;

// Applies a filter to a whole buffer in place; false, leaving the bytes as
// they were, when it cannot apply that filter.
using FilterApplier = std::function<bool(u8 filter, u8* data, u64 n)>;

// What every stream's choice reads; shared read-only by the planning workers.
struct CodecChoiceInputs {
  EntryReader& reader;                // the compression's parts reader
  const std::vector<Entry>& entries;  // part entries included
  const Settings& settings;           // tier, codec, memory, filter, cancel
  // The math probe may run at all: no explicit codec, a tier whose `math` flag
  // is set and MKAV_NO_MATHCODEC not set (the driver decides).
  bool math_enabled = false;
  CodecMaker make = MakeCodec;  // tests substitute codecs this build lacks
};

// The per-stream results of the choice, beside the stream record itself.
struct StreamChoice {
  std::vector<std::unique_ptr<Codec>> candidates;  // codecs made for the stream
  const Codec* codec = nullptr;  // one of `candidates`, or SharedStoreCodec()
  // Empty, or why the stream cannot be coded: "cannot read " and a member's
  // name, or for a tier without a codec this build makes for the stream
  // "unknown codec " and the name ("no tier or codec given" for no name).
  std::string error;
  u8 dotnet_candidate = 0;       // the driver tries the .NET filter on it
  u8 probe_candidate = 0;        // the math probe runs for it
};

struct Tier;

// The codec names `tier` lists for a stream, in order of preference: the
// list of the stream's media kind where the tier has one for a media stream
// (from its second name on when it holds two or more and the stream is at
// least the tier's media limit), else the list of the stream's class; none
// for a class out of range.
std::vector<std::string> TierCodecNames(const Tier& tier, const StreamReport& stream);

// The long-range codec name `tier` gives a grouped stream of class
// `file_class`: the class's first name when that is an "lzma-" or "zstd-"
// codec, else the tier's long-range codec; empty when the tier has none or
// the class is not executable, media or binary.
std::string LongRangeName(const Tier& tier, u8 file_class);

// The first of `candidates` whose MaxBlock holds a stream of `size` bytes,
// else the last; null when there is none.
const Codec* FirstHolding(const std::vector<std::unique_ptr<Codec>>& candidates, u64 size);

// Chooses the codec and filter of one stream: sets the stream's `filter`, may
// rewrite its `level`, and fills `*choice` (cleared first). False when the
// cancel flag is set on entry or by the end of the call (the trial codings
// stop at it; the decisions are then incomplete). A member that cannot be read sets
// `choice->error` and ends the call with true, the remaining decisions as
// they stood. Calls for different streams may run at once. Only filters this
// build can apply (FilterAvailable) are ever set or flagged. May throw
// std::bad_alloc.
bool ChooseStreamCodec(const CodecChoiceInputs& in, StreamReport& stream, StreamChoice* choice);

// The one "bsc-e2" codec that the trial codings here and the math probes'
// screening use, made on first use; null when this build cannot make it.
const Codec* SharedTrialCodec();

// The one "store" codec shared by every stream's choice, made once.
const Codec& SharedStoreCodec();

// True for the filters this build can apply to a stream: 0 (none), the
// streaming filters, the .NET filter, the x64 unwind filter and the
// whole-file filters (worksheets, JPEG). Every filter
// decision of the choice is narrowed through it, so a stream is never planned
// under a filter that its blocks could not be written with.
bool FilterAvailable(u8 filter);

// The FilterApplier of this build: applies an available filter in place (a
// no-op for filter 0; the .NET and unwind filters as to one file), refuses the
// whole-file filters and every unavailable one.
bool ApplyAvailableFilter(u8 filter, u8* data, u64 n);

// The size of the sample a stream's choice reads and codes on trial: 4 MiB,
// or under a limit the user gives (`memory`, see MemoryGiven) the largest of
// 4 MiB, 2 MiB, 1 MiB ... 256 KiB whose PlanningMemory fits half of it (256
// KiB when none does).
u64 SampleSize(u64 memory);

// What one planning thread holds at once for a sample of `sample_size`
// bytes: a "bsc-e2" trial coding of it, the sample and the two filtered
// copies the filter trials make.
u64 PlanningMemory(u64 sample_size);

// The sample of a stream's raw bytes: the whole stream up to `size` bytes
// (SampleSize), else four windows of size / 4 bytes at offsets 0, s, 2s and
// 3s with s = (stream size - window) / 3. Read through `reader.ReadAt`;
// false with `*failed` set to the entry index of the member that could not
// be read.
bool LoadSample(EntryReader& reader, const std::vector<Entry>& entries, const StreamReport& stream,
                u64 size, std::vector<u8>* sample, u32* failed);

// True when a "bsc-e2" coding of the sample succeeds and takes at most
// `percent` % of its size. Every trial coding here and below stops, as one
// that failed, when `cancel` (may be null) is set.
bool ProbeSaves(const std::vector<u8>& sample, u32 percent,
                const std::atomic<bool>* cancel = nullptr);

// True when no codec is likely to shrink the sample: at least 65536 bytes, a
// nearly flat byte histogram (sum of squared counts x 256000 <= size^2 x
// 1035), and a "bsc-e2" coding that fails or keeps at least 99.5 % of it.
bool LooksIncompressible(const std::vector<u8>& sample,
                         const std::atomic<bool>* cancel = nullptr);

// The filter among 0 (none), 1 (x86) and 2 (x64) under which "bsc-e2" codes
// the sample smallest; a filter must save at least 0.5 % over none to win.
// `apply` filters the trial copies; filters it refuses are not candidates, and
// when it refuses both no trial is coded and the result is 0.
u8 PickFilter(const std::vector<u8>& sample, const FilterApplier& apply,
              const std::atomic<bool>* cancel = nullptr);

// True when a stream's first bytes look like records or tables: at least 8
// complete lines in all, and at least 3/5 of the bytes covered by lines lie in
// segments (cut at `cuts`, the stream offsets where members start) where 3/4
// of the lines share one shape: the same count of a separator (',', tab, ';',
// '|', outside double quotes; `text` only), the same length (`text` only;
// lines of at least 8 bytes, the two commonest lengths together), or the same
// leading '{' or '<' key.
bool LooksRecordLike(const u8* data, u64 n, const std::vector<u64>& cuts, bool text);

}  // namespace mkav
