// The compressed streams of a file that are made again by rebuild records
// rather than by zlib settings: cabinet folders, found by their "MSCF"
// anywhere in the file or as cabinet streams of a compound document, and
// zstd frames, found by their magic.
#pragma once

#include <atomic>
#include <vector>

#include "core/common/types.h"
#include "core/filters/deflate_stream.h"

namespace mkav {

// Empties *out, then fills it with the file's rebuildable streams whose
// content holds at least `min_content` bytes, in ascending position without
// overlap, each with its content, stored bytes and a record already run once
// and found to make those bytes. A compound document is read through its
// sector tables; any other file is scanned byte by byte, jumping over every
// accepted cabinet and frame. True when *out holds a stream. False, with *out not to
// be used, for a set `cancel` flag (may be null; read every 64 KiB of the
// scan and by the readers) and a compound document with damaged tables.
bool FindRebuildStreams(const u8* buffer, u64 length, u64 min_content,
                        std::vector<DeflateStream>* out, const std::atomic<bool>* cancel);

// FindRebuildStreams() with zstd frames taken only while the contents found
// so far leave room for theirs within `max_contents` (at most 1 GiB). A few
// bytes of zstd frame can stand for a gigabyte of content; the bound keeps
// a file's frames together within it.
bool FindRebuildStreamsWithin(const u8* buffer, u64 length, u64 min_content,
                              std::vector<DeflateStream>* out, const std::atomic<bool>* cancel,
                              u64 max_contents);

}  // namespace mkav
