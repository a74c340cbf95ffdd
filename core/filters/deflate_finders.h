// The finders of deflate streams inside files: zip members, git pack files
// and loose objects, PDF streams, PNG image data and gzip members (with the
// tar members of their contents). Each stream is inflated once; its content
// moves into the record.
#pragma once

#include <atomic>
#include <vector>

#include "core/common/types.h"
#include "core/filters/deflate_stream.h"

namespace mkav {

// Largest buffer searched, largest content of one stream, and largest total
// of contents one call holds (1 GiB).
constexpr u64 kMaxFinderBytes = u64{1} << 30;

// Empties *out, then fills it with the deflate streams of the buffer in the
// order they lie in it, keeping those that inflate to at least `min_content`
// bytes. The buffer's first bytes choose the walk: a zip local header, a git
// pack ("PACK"), a gzip member, a whole zlib stream that is a loose git
// object; else a PDF ("%PDF-" within the first 1024 bytes) or, when `png`, a
// PNG image. True when *out holds at least one record. False with nothing for
// a buffer over kMaxFinderBytes, a set `cancel` flag (may be null; also
// looked at by the gzip walk and the loose-object test), and a walk whose
// contents together would pass kMaxFinderBytes. A damaged structure ends a
// walk quietly: zip, pack and PDF keep what they found before it, PNG and
// gzip return nothing. Safe on several threads at once.
bool FindDeflateStreams(const u8* data, u64 size, u64 min_content,
                        std::vector<DeflateStream>* out, bool png,
                        const std::atomic<bool>* cancel);

// FindDeflateStreams() with `max_contents` (at most kMaxFinderBytes) as the
// bound of the contents one walk holds together, so that the bound can be
// tried on small files.
bool FindDeflateStreamsWithin(const u8* data, u64 size, u64 min_content,
                              std::vector<DeflateStream>* out, bool png,
                              const std::atomic<bool>* cancel, u64 max_contents);

// Whether `data` begins with the PNG signature.
bool StartsPng(const u8* data, u64 size);

// The bytes of a PNG's signature and header chunk (IHDR), which give the
// image's dimensions.
inline constexpr u64 kPngHeaderBytes = 33;

// The length a PNG's image data inflates to, as its header chunk gives it:
// the filtered scanlines of the image, or of its seven passes when it is
// interlaced (all ones when that passes 64 bits); 0 when the first
// kPngHeaderBytes bytes of `data` are no signature followed by a valid header
// chunk.
u64 PngInflatedSize(const u8* data, u64 size);

// The regular members (with data) of a tar image that starts within the
// first 1024 bytes of `content`, in order, when the image is whole up to its
// end marker (two zero blocks); else an empty list. At most 16384 members
// and 65535 headers.
std::vector<ContentMember> FindTarMembers(const std::vector<u8>& content);

}  // namespace mkav
