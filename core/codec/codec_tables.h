// The tables codec (id 10, "tables"): packs the archive's own tables, the
// front tables and the index body, column by column. Each column is stored
// raw, as a run, with rANS order 0 or 1, or as a "bsc-e2" or "zstd-15"
// block, whichever is smallest. Every payload is decoded again before it is
// handed out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/codec/codec.h"

namespace mkav::tables {

// One stored item of a payload, for diagnostics.
struct StreamStat {
  std::string name;  // the column name, with " bits" for a bit item
  u64 raw_size = 0;
  u64 stored_size = 0;  // bytes taken in the payload, method byte and lengths included
  int method = 0;       // 0 raw, 1 rANS order 0, 2 rANS order 1, 3 bsc, 4 run, 5 zstd
};

// Packs a plain tables blob: the front tables (`with_header` false) or an
// index body (true). `penalise_bsc` makes "bsc-e2" items count 25% larger in
// the choice. On true the payload is appended to `out`; false (out
// unchanged) for an empty blob, a blob the column model cannot reproduce, or
// a payload that does not decode to the blob. `stats`, when given, gets one
// record per item. The trials of the stored forms run at once only as far as
// their memory allows: with `memory` 0, together at most what the largest
// one holds alone (and no less than 32 MiB); else at most `memory`, and a
// trial that alone needs more is not made, so that its method is not
// weighed. A payload shorter than `least` bytes is made longer by storing
// some items another way (a weaker method, or raw), as little longer as those
// ways allow; false when even every item stored raw falls short. Memory
// exhaustion is thrown.
bool Encode(const u8* data, u64 size, bool with_header, bool penalise_bsc, std::vector<u8>& out,
            std::vector<StreamStat>* stats, u64 memory = 0, u64 least = 0);

// What Encode holds at most beside a blob of `size` bytes and its trials:
// the blob's columns, their copies as items, the payload and the blob made
// again from it to check it (measured: three and a half times the blob for
// the tables of many small files).
constexpr u64 EncodeHeld(u64 size) { return 4 * size + (u64{1} << 20); }

// What Decode holds at most beside the blob it rebuilds of `size` bytes:
// the columns, a number eight bytes (measured: at most about twice the blob
// for tables of many entries).
constexpr u64 DecodeHeld(u64 size) { return 3 * size + (u64{1} << 20); }

// Rebuilds exactly `dst_size` bytes from a payload, straight into `dst`.
// Every size read from the payload is bounded by `dst_size` before memory is
// taken, and nothing is written past `dst_size` bytes; on failure what they
// hold is unspecified. The columns held on the way (a number eight bytes)
// stay within `held_most` bytes: a payload that would take more fails
// before it is given them.
bool Decode(const u8* in, u64 in_len, u8* dst, u64 dst_size, u64 held_most = kAllOnes);

// The entry count a payload declares, read from its first bytes (at most
// kPayloadCountsBytes of them); false when they do not hold it.
constexpr u64 kPayloadCountsBytes = 5 + 10;
bool PayloadEntries(const u8* in, u64 in_len, u64* entries);

// The offset just after the stream table of an index body; false when the
// body cannot be modelled.
bool CopyBodyEnd(const u8* data, u64 size, u64* end);

// A new tables codec object; the registry keeps one as the decoder of id 10.
std::unique_ptr<Codec> MakeTablesCodec();

}  // namespace mkav::tables
