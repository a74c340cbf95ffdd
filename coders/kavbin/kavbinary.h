// The KBIN stream of the block compressor for executable code: an optional
// reversible filter over the buffer, a split into 1 to 16 blocks, and one block
// method that codes every block on its own, so that blocks code and decode on
// several threads at once. Layout (integers are LEB128 varints):
//   "KBIN", version 2, filter id, method id, flags 0,
//   raw size, coded size, block count, per block (length, payload length),
//   then the payloads back to back, ending exactly at the end of the stream.
// Errors are std::runtime_error with a message beginning "kavbin: ";
// cancellation is KavCancelled; running out of memory is std::bad_alloc.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common/types.h"

namespace kavbin {

using mkav::i32;
using mkav::u32;
using mkav::u64;
using mkav::u8;

// Callbacks the caller hands down; any pointer may be null. `progress` adds
// newly processed input bytes (an increment); `cancel` answers true when the
// work is to stop. Both may be called from several threads at once.
struct KavHooks {
  void (*progress)(void* user, u64 bytes) = nullptr;
  bool (*cancel)(void* user) = nullptr;
  void* user = nullptr;
};

// What a method's compress function receives.
struct KavCodecOptions {
  u32 code_kind = 0;     // 1: 32-bit x86 code; anything else: 64-bit
  i32 level = 0;         // 0..2
  u32 context_mode = 0;  // 0: x86 contexts, 1: word contexts
  const KavHooks* hooks = nullptr;
};

// The exception of a cancelled call; its message is "kavbin: cancelled".
class KavCancelled : public std::runtime_error {
 public:
  KavCancelled() : std::runtime_error("kavbin: cancelled") {}
};

// Throws KavCancelled when the hooks' cancel callback answers true.
void kav_hook_check(const KavHooks* hooks);

// Settings of one compression; the decoder sets `filter` and `method`.
struct KavBinConfig {
  u8 filter = 0;         // filter id 0..11
  u8 method = 0;         // method id 0..2
  i32 blocks = 0;        // 0 or less: planned; above 16 counts as 16
  i32 threads = 1;       // worker threads
  i32 profile = 0;       // 0..2: planned block size and the methods' level
  i32 context_mode = 0;  // 0 automatic, 1 x86 contexts, 2 word contexts
  i32 x86_width = 0;     // 0 automatic, 1 32-bit, 2 64-bit
  const KavHooks* hooks = nullptr;
};

struct KavBinStageMetric {
  std::string name;
  u64 bytes_in = 0;
  u64 bytes_out = 0;
  double millis = 0;
};

struct KavBinMetrics {
  std::vector<KavBinStageMetric> stages;  // in the order the stages ran
  u64 header_bytes = 0;                   // KBIN header with its block table
};

constexpr u8 kVersion = 2;
constexpr int kMaxBlocks = 16;

// A block method: compress appends the block's payload to `out` (handed over
// empty); decompress fills exactly `size` bytes at `dst` or throws.
struct CodecRow {
  u8 id;
  const char* name;
  void (*compress)(const u8* src, u64 n, const KavCodecOptions& options, std::vector<u8>& out);
  void (*decompress)(const u8* src, u64 n, u8* dst, u64 size, const KavHooks* hooks);
};

// A filter: in-place transforms that keep the length (null for "none").
// `per_block` filters run on each block from position 0; the others once over
// the whole input. `verify` filters are decoded and compared after encoding.
struct FilterRow {
  u8 id;
  const char* name;
  void (*encode)(u8* buf, u64 n);
  void (*decode)(u8* buf, u64 n);
  bool per_block;
  bool verify;
};

extern const CodecRow kCodecs[3];
extern const FilterRow kFilters[12];

// Ids by exact (case-sensitive) name, -1 when none; names by id, "?" when
// the id is out of range; every name in id order joined by ", ".
int kavbin_filter_id(const std::string& name);
int kavbin_codec_id(const std::string& name);
const char* kavbin_filter_name(u8 id);
const char* kavbin_codec_name(u8 id);
std::string kavbin_filter_choices();
std::string kavbin_codec_choices();

// Appends the shortest varint of `value`.
void put_varint(std::vector<u8>& out, u64 value);
// Reads a varint at src[*pos]: up to 10 bytes, the tenth giving bit 63 only;
// "kavbin: truncated header" when the data ends inside it, "kavbin:
// malformed varint" when a tenth byte has its top bit set.
u64 get_varint(const u8* src, u64 n, u64* pos);

// The raw size a stream announces ("kavbin: bad magic" unless it is at least
// 8 bytes long and begins "KBIN").
u64 kavbin_decoded_size(const u8* src, u64 n);

// Decodes a whole stream into exactly `size` bytes at `dst` on up to
// `threads` workers. Every header and table check runs before anything is
// written; cm blocks whose models together would exceed
// kavbin_decode_memory(size) are decoded fewer at a time, and one model above
// it is refused with "kavbin: cm model too large". On failure `dst` may hold
// part of the output. `config` receives the stream's filter and method ids.
void kavbin_decompress_into(const u8* src, u64 n, u8* dst, u64 size, KavBinMetrics* metrics,
                            KavBinConfig* config, int threads, const KavHooks* hooks);

// The decoded bytes of a stream; checks the header and block table before it
// allocates the raw size.
std::vector<u8> kavbin_decompress(const std::vector<u8>& stream, KavBinMetrics* metrics,
                                  KavBinConfig* config, int threads);

// One stream for `n` bytes at `src`: the configured whole-input filter
// (dropped when it does not decode back), a block count (the configured one,
// or one block per 1, 2 or 4 MiB by profile up to `threads`, lowered when a
// repeat analysis finds sampled windows recurring across blocks), and the
// configured method on every block on up to `threads` workers. `metrics`
// receives one entry per stage. Throws for a bad configuration and passes on
// what a filter or method throws.
std::vector<u8> kavbin_compress(const u8* src, u64 n, KavBinMetrics& metrics,
                                const KavBinConfig& config);
std::vector<u8> kavbin_compress(const std::vector<u8>& src, KavBinMetrics& metrics,
                                const KavBinConfig& config);

// Memory the models of one stream of `raw` bytes may take at once while it is
// decoded: the most that any profile writes for `raw` on up to 4 threads.
u64 kavbin_decode_memory(u64 raw);

// Memory kavbin_compress takes at most for `n` bytes at `profile` with
// `threads` workers and a "none" filter: the models that run at once with
// their coder buffers, the blocks' payloads and the stream.
u64 kavbin_encode_memory(u64 n, int profile, int threads);

// Runs fn(i) for i in [0, count) on min(count, threads) workers (at least one,
// the calling thread among them). The first exception stops the hand-out of
// further indices and is rethrown once every worker has stopped.
void parallel_for(int count, int threads, const std::function<void(int)>& fn);

// The "store" method: the payload is the block itself.
void store_compress(const u8* src, u64 n, const KavCodecOptions& options, std::vector<u8>& out);
void store_decompress(const u8* src, u64 n, u8* dst, u64 size, const KavHooks* hooks);

}  // namespace kavbin
