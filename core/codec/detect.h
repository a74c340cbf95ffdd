// Content detectors: what machine code an executable holds, whether bytes are
// ARM or x86 code, UTF-16 text or 32-bit floats, and whether a WAV or BMP file
// has a sample layout the media filters handle. Classification records their
// answers per file; codec and filter choice runs them on stream samples, and
// the executable-code coder on its blocks (so they sit below the coders).
// All are pure functions of their inputs and never fail. Ratios are compared
// in integers (count * 2^20 >= length * k), so every machine agrees.
#pragma once

#include <functional>

#include "core/common/types.h"

namespace mkav {

// The machine code of an executable; listed by CodeKindName.
enum CodeKind : u8 {
  kCodeUnknown = 0,  // no executable header recognised
  kCodeX86 = 1,
  kCodeX64 = 2,
  kCodeDotnet = 3,  // IL-only managed code without a native image
  kCodeArm64 = 4,
  kCodeArmThumb = 5,
  kCodeArm = 6,
  kCodeRiscv = 7,
  kCodeOther = 8,  // an executable format or machine not listed
};

// The sample layout of a media file that a media filter handles.
enum MediaKind : u8 {
  kMediaNone = 0,
  kMediaWav = 1,  // 16-bit PCM, one or two channels
  kMediaBmp = 2,  // uncompressed 24- or 32-bit pixels
};

// Fills `buffer` with exactly `length` bytes of the file at `offset`, or
// returns false. Detectors call it only for bytes beyond the data they were
// given; an empty callback counts as a failed read.
using ReadCallback = std::function<bool(u64 offset, u8* buffer, u64 length)>;

// The code kind of an executable image (PE, ELF, Mach-O) from its headers in
// `data`; a .NET CLR header beyond `data` is fetched through `read`. Anything
// that is no recognised image gives kCodeUnknown.
CodeKind DetectCode(const u8* data, u64 length, const ReadCallback& read);

// Thumb (5) or ARM (6) form of a 32-bit ARM ELF file, judged by the call
// instructions in up to four samples of its first executable segment (read
// through `read` where they lie beyond `data`), else in all of `data`.
CodeKind ElfArmCode(const u8* data, u64 length, const ReadCallback& read);

// Adds to *thumb the Thumb BL pairs at even offsets and to *arm the ARM BL
// words at offsets that are multiples of 4, both with short displacements.
void CountArm32Calls(const u8* data, u64 length, u64* thumb, u64* arm);

// True when calls or jumps with 32-bit displacements (E8/E9 with a last
// displacement byte of 00 or FF) make up at least 2000 / 2^20 of the bytes.
bool LooksLikeX86Code(const u8* data, u64 length);

// ARM code in raw data without headers: kCodeArm64, kCodeArmThumb, kCodeArm
// or kCodeUnknown, from the density of branch-with-link (and ADRP) words.
// Looks at all of `data`: callers pass bounded samples.
CodeKind DetectArmCode(const u8* data, u64 length);

// True when at least three quarters of up to 16 sampled 4096-byte windows
// look like UTF-16 text of either byte order (a leading byte-order mark is
// skipped). False below 64 bytes.
bool LooksLikeUtf16Text(const u8* data, u64 length);

// True when at least half of the whole 4096-byte blocks look like arrays of
// 32-bit floats: two byte lanes flat, one holding clustered exponents of both
// signs. False below 4096 bytes. Looks at all of `data`.
bool LooksLikeFloatData(const u8* data, u64 length);

// The media kind from a file's header bytes.
MediaKind DetectMediaKind(const u8* data, u64 length);

// Listing name of a code kind: "unknown", "x86", "x64", ".NET", "ARM64",
// "ARM-Thumb", "ARM", "RISC-V", "other"; "?" for any other value.
const char* CodeKindName(u8 kind);

}  // namespace mkav
