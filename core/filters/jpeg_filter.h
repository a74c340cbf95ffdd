// Whole-file filter for JPEG images: the file is recoded losslessly as a
// JPEG XL lossless transcoding that keeps the JPEG reconstruction data, which
// stores the same coefficients in fewer bytes and gives back the identical
// file. The form is used only when it is shorter and decodes back exactly.
// The recoder's own diagnostics (libjxl prints them for every input it
// declines) are dropped on the threads that run it; nothing here prints.
#pragma once

#include <vector>

#include "core/common/spare_threads.h"
#include "core/common/types.h"

namespace mkav {

// Empties `out`; false unless the input has at least 4 bytes beginning
// FF D8 FF, runs through its segments to an end of image with one 8-bit
// Huffman-coded frame (files of other shapes never reach the recoder), and
// the recoder accepts it.
// Runs at a fixed effort on the calling thread, so the same file always
// gives the same bytes.
bool JpegEncode(const u8* data, u64 size, std::vector<u8>* out);

// Writes the filtered file: 1 and the recoded form when it is strictly
// shorter and decodes back exactly, else 0 and the input. The recoder's
// parallel steps also run on threads borrowed from `spare` (may be null);
// the recoded bytes are those of JpegEncode however many take part.
void JpegFilterFile(const u8* data, u64 size, std::vector<u8>* out, SpareThreads* spare = nullptr);

// Inverse of JpegFilterFile; true only when the result has exactly
// `expected_size` bytes. The output grows as it arrives and never past that
// size; images too large for it and allocations beyond a cap set from it
// are refused.
bool JpegUnfilterFile(const u8* data, u64 size, u64 expected_size, std::vector<u8>* out);

// The most memory JpegFilterFile is expected to hold for this file, the file
// included: from its frame header, the recoder's and the check's memory for
// the image; for a file it does not recode (among them every image the
// decoder would refuse, which it does not try), the file and its stored form.
u64 JpegFilterMemory(const u8* data, u64 size);

// The most memory JpegUnfilterFile is expected to hold for this stored form:
// the form, the output, and the decoder's image memory for the width and
// height the form's header gives (16 bytes a pixel, about twice what the
// decoder takes). Reads only the header; a form whose header cannot be read
// or whose image would be refused counts its sizes alone.
u64 JpegRestoreMemory(const u8* data, u64 size, u64 expected_size);

}  // namespace mkav
