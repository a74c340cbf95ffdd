// Cabinet ("MSCF") folders as rebuildable streams. An MSZIP folder is a chain
// of data blocks, each a deflate stream of at most 32 KiB of output that may
// refer back into the blocks before it. Every block is made a complete
// stream for the reconstruction by putting the dictionary block of the 32 KiB
// of folder output before it in front; the folder's record (kind 1) keeps
// only each block's reconstruction data, and the folder's inflated bytes
// become the stream's content.
#pragma once

#include <atomic>
#include <vector>

#include "core/common/types.h"
#include "core/filters/deflate_stream.h"

namespace mkav {

// Label of the stream made of one cabinet folder.
inline constexpr char kCabFolderName[] = "cab folder";

// Raw-inflates `in` (a dictionary block followed by one block's deflate data)
// into *out, sized to 32768 + n bytes in every case. True only when the
// stream ends, every input byte is used and exactly 32768 + n bytes come out.
bool InflateMszip(const std::vector<u8>& in, u64 n, std::vector<u8>* out);

// Recognises the cabinet whose "MSCF" is at buffer[pos] and appends one
// stream per MSZIP folder whose content holds at least `min_content` bytes
// and whose record, shorter than the folder's deflate bytes, makes them again
// exactly; the folder's files become the stream's members when the file list
// is whole and consistent. True when the cabinet's structure was accepted,
// whether or not a folder became a stream (the caller skips the cabinet's
// bytes). False, with *out as it was, for no acceptable cabinet (a continued
// cabinet among them), a damaged MSZIP folder, a failed inflate or
// reconstruction, and a set `cancel` flag (may be null; read once per
// block). Folder contents are bounded by 1 GiB each.
bool CabAt(const u8* buffer, u64 length, u64 pos, u64 min_content,
           std::vector<DeflateStream>* out, const std::atomic<bool>* cancel);

}  // namespace mkav
