// Cabinets stored as streams of a compound document (the sector-based
// container of installer packages and older office files). Each cabinet is
// joined from its sectors and read as any cabinet; its folders' deflate bytes
// lie scattered over the sectors, so each folder's record nests its cabinet
// record and lists the runs (kind 3) in file order.
#pragma once

#include <atomic>
#include <vector>

#include "core/common/types.h"
#include "core/filters/deflate_stream.h"

namespace mkav {

// The compound document signature, its first 8 bytes.
inline constexpr u8 kCompoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Appends to *out, in ascending file position and without overlap, one
// stream per MSZIP folder of every cabinet stream (4 KiB .. 1 GiB) of the
// compound document in buffer[0, length), each checked by running its record
// once. True when *out gained a stream. False with *out untouched for a
// damaged header, sector table or directory chain (a DIFAT or FAT that lists
// a sector twice, a chain that loops or leaves the file), and a set `cancel`
// flag (may be null; read once per directory sector and by the cabinet
// reader). A directory entry that is no usable cabinet is passed over.
bool CompoundCabStreams(const u8* buffer, u64 length, u64 min_content,
                        std::vector<DeflateStream>* out, const std::atomic<bool>* cancel);

}  // namespace mkav
