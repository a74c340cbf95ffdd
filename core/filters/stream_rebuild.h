// Rebuild records: short byte strings that, run over a stream's expanded
// content, give back exactly the compressed bytes the file held. Kinds: 1 a
// cabinet folder's deflate data, 2 a zstd frame, 3 a nested record cut into
// pieces, 4 a deflate stream (zlib settings, or reconstruction data). A
// record never holds the content, only what the content cannot tell.
#pragma once

#include <atomic>
#include <vector>

#include "core/common/types.h"
#include "core/filters/deflate_stream.h"

namespace mkav {

// Runs `record` (record_size bytes) over `content` into *out (emptied
// first). True when *out holds exactly `size` bytes, the compressed bytes as
// they stood in the file. False, with *out to be discarded, for a set
// `cancel` flag (may be null; also looked at while it runs), a content, size
// or record over 1 GiB, a record under 2 bytes or of another version, a
// damaged record (a truncated or overlong number, a blob past its maximum or
// the end, bytes left over), output of the wrong length, and a failed zlib or
// reconstruction step. Output never grows past `size`. Reentrant.
bool RebuildStream(const std::vector<u8>& content, const u8* record, u64 record_size, u64 size,
                   std::vector<u8>* out, const std::atomic<bool>* cancel);

// The kind-4 record of a deflate stream whose data are the n `prefix` bytes
// followed by its content: zlib settings when `params` is given (raw
// deflate only), else the reconstruction data. Empty when n > 64, `params`
// asks for the zlib wrapper, or there are neither settings nor data.
std::vector<u8> DeflateRebuildRecord(const DeflateParams* params,
                                     const std::vector<u8>& preflate, const u8* prefix, u64 n);

// True when the record (or the record it nests) replays zlib settings, and
// so relies on the linked zlib deflating as the one that matched them.
bool ReplaysZlibSettings(const u8* record, u64 record_size);

}  // namespace mkav
