// Table packing: the archive's front tables and its index body are offered to
// the tables codec and to "bsc-e2", and a packed form is kept only when it is
// smaller than the plain one and within the bound every reader holds packed
// tables to (PackedWithinBound): the tables codec is asked for no fewer bytes
// than the bound takes, and the tables stay plain when no coder keeps to it.
// `MKAV_PLAIN_TABLES` keeps the front plain and keeps the tables codec away
// from the index. Packing never fails: a coder that fails, or runs out of
// memory or threads, leaves the plain form.
//
// Under a memory limit the user gives (`memory`, the share of it the blocks
// would have; 0 for none), packing holds the plain form, what the tables
// codec holds beside it (tables::EncodeHeld) and the trials within it: a
// trial that does not fit is not made; tables the tables codec cannot pack
// within it are packed by zstd at its fastest level, and stay plain when not
// even that fits.
#pragma once

#include <vector>

#include "core/common/types.h"

namespace mkav {

// Packs the plain image `image` (header, plain tables, CRC-32C) into
// `*front` when the packed form wins, and then gives `image` the flags byte 2
// and the packed front's CRC in its last 4 bytes, so that the index body,
// which starts with `image`, matches the front. False, with `image`
// untouched, when the front stays plain; then `*starved` (when given) tells
// whether that was for want of `memory`.
bool PackFront(std::vector<u8>& image, std::vector<u8>* front, u64 memory = 0,
               bool* starved = nullptr);

// The codec id of the index record for an index body: 10 (tables codec) or 1
// ("bsc-e2") with the packed bytes in `*packed`, or 0 when the body is stored
// as it is; then `*starved` (when given) tells whether that was for want of
// `memory`.
u8 PackIndex(const std::vector<u8>& body, std::vector<u8>* packed, u64 memory = 0,
             bool* starved = nullptr);

}  // namespace mkav
