// The tables codec's column model: a plain tables blob (the front tables, or
// an index body with its header and block list) split into 35 columns of like
// values, in both directions. `Analyze` takes a blob apart, `Synthesize`
// builds the identical blob again; number columns travel as a token string
// and a bit string (`ToTokens`, `FromTokens`).
#pragma once

#include <array>
#include <vector>

#include "core/common/types.h"

namespace mkav::tables {

// The columns in stored order; the last seven exist only with a header.
enum Column : int {
  kFlags, kNamePrefix, kNameSuffix, kMtimeToken, kMtimeNew, kMtimeFar, kMode, kLink,
  kSize, kDup, kClass, kRecipeEntry, kRecipeSkeleton, kRecipeSegments, kRecipeCrc,
  kSegKind, kSegLevels, kSegWindow, kSegPart, kSegCount, kSegDiff, kSegLiteral,
  kSegDeflated, kStreamClass, kStreamFilter, kStreamMembers, kMemberDelta, kFiltered,
  kTablesCrc, kBlockCodec, kBlockStream, kBlockRaw, kBlockSize, kBlockCrc, kBlockPos,
  kColumnCount
};
constexpr int kColumnsWithoutHeader = kTablesCrc;

struct ColumnInfo {
  const char* name;
  bool numbers;  // a number column; else a byte column
};
extern const std::array<ColumnInfo, kColumnCount> kColumns;

// A column holds bytes or numbers, as its ColumnInfo says.
struct ColumnData {
  std::vector<u8> bytes;
  std::vector<u64> numbers;
};

struct Model {
  bool has_header = false;       // the blob is an index body
  bool component_names = false;  // names by path components, else by byte prefix
  struct {
    u16 version_flags = 0;  // blob bytes 4 and 5, little-endian
    u8 tier = 0;            // blob byte 6
  } header;
  u64 entries = 0;
  u64 recipes = 0;
  u64 streams = 0;
  u64 blocks = 0;
  u64 mtime_step = 1;  // divisor of the "mtime new" values
  u64 tables_end = 0;  // blob offset just after the stream table
  std::array<ColumnData, kColumnCount> columns;
};

// Fills `model` (whose columns must be empty) from the blob. False when the
// blob cannot be modelled byte for byte: malformed or non-minimal numbers,
// counts beyond the blob, zero bytes in names, class 255, inconsistent
// duplicates, unknown segment kinds, or bytes left over.
bool Analyze(const u8* data, u64 size, bool has_header, bool component_names, Model* model);

// Rebuilds the blob into `out`, which holds `size` bytes on success and none
// on failure. True only when the columns are consistent with the counts and
// exactly `size` bytes came out.
bool Synthesize(const Model& model, u64 size, std::vector<u8>* out);
// The same straight into the `size` bytes at `dst`, never past them; on
// failure what `dst` holds is unspecified.
bool SynthesizeInto(const Model& model, u8* dst, u64 size);

// A number column as bytes: one token per value (the value below 16, else
// 4c + the two bits below the top bit c) and the remaining c - 2 bits of the
// large values, least significant first. `bits` is empty when no value needs
// extra bits.
void ToTokens(const std::vector<u64>& values, std::vector<u8>* tokens, std::vector<u8>* bits);

// The number of extra bits the tokens call for.
u64 ExtraBits(const std::vector<u8>& tokens);

// The values of a token string and its bit string, which must hold exactly
// ceil(ExtraBits / 8) bytes.
bool FromTokens(const std::vector<u8>& tokens, const std::vector<u8>& bits,
                std::vector<u64>* values);

}  // namespace mkav::tables
