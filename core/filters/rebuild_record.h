// The pieces every writer and executor of rebuild records shares: the record
// reader, the number and blob writers, and the dictionary block that turns a
// deflate stream continuing earlier output into a complete stream. Records
// are [kind][version 1][body]; numbers in the body are LEB128 (at most ten
// bytes, a tenth byte of 0 or 1, needless continuation bytes accepted), a
// blob is a number n and n bytes.
#pragma once

#include <vector>

#include "core/common/leb128.h"
#include "core/common/types.h"

namespace mkav {

// Record kinds.
constexpr u8 kRecordCabinet = 1;  // the deflate data of one MSZIP folder
constexpr u8 kRecordZstd = 2;     // a zstd frame
constexpr u8 kRecordPieces = 3;   // a nested record cut into pieces
constexpr u8 kRecordDeflate = 4;  // a deflate stream
constexpr u8 kRecordVersion = 1;

// Largest content, result and record a record is run with (1 GiB).
constexpr u64 kMaxRecordBytes = u64{1} << 30;

// A cursor over a record's body. Once `ok` is false it stays false and every
// read yields nothing useful; callers check `ok` and `avail` at the end.
struct Reader {
  const u8* cur = nullptr;
  u64 avail = 0;
  bool ok = true;

  // The next LEB128 number; 0 with `ok` cleared when the bytes end inside it
  // or its tenth byte is above 1.
  u64 Get();
  // A blob of at most `max` bytes; empty with `ok` cleared when it is longer
  // or runs past the end.
  std::vector<u8> ReadBlob(u64 max);
  // The next byte as it stands; 0 with `ok` cleared at the end.
  u8 Byte();
};

// Appends `value` in LEB128.
inline void Put(std::vector<u8>& out, u64 value) { PutLeb128(out, value); }

// Appends the blob of the n bytes at `bytes`.
void Blob(std::vector<u8>& out, const u8* bytes, u64 n);

// Length of a dictionary block: a stored block's 5 header bytes and 32 KiB.
constexpr u64 kDictionaryBlockBytes = 5 + 32768;

// A non-final stored deflate block (00, LEN 0x8000, NLEN 0x7FFF) whose 32 KiB
// are the content before `pos`, zeros in front when pos < 32768. Put before
// a deflate stream that refers up to 32 KiB back, it makes that stream whole,
// and the stream's bits start on its first byte unchanged.
std::vector<u8> DictionaryBlock(const std::vector<u8>& content, u64 pos);

}  // namespace mkav
