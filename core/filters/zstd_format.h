// The parts of the zstd frame format that rebuilding a frame needs beyond
// whole-frame decompression: the frame and literals section headers, the
// Huffman tree description and the literal streams coded with it, and the
// sequences section traced for its literal and match lengths without
// executing it. Everything reads untrusted bytes: every count, table and
// bitstream is bounded by the bytes it is given.
#pragma once

#include <array>
#include <vector>

#include "core/common/types.h"

namespace mkav {

// The four bytes that open a regular zstd frame.
inline constexpr u8 kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
// Largest block body, regenerated literals and sequences section.
constexpr u64 kZstdMaxBlock = 131072;
// Longest frame header: magic, descriptor, window, dictionary id, content size.
constexpr u64 kZstdMaxFrameHeader = 18;

struct ZstdFrameHeader {
  u64 header_size = 0;   // 5..18
  u64 window_size = 0;   // the content size for a single-segment frame
  bool content_size_known = false;
  u64 content_size = 0;
  u32 dictionary_id = 0;
  bool checksum = false;  // 4 checksum bytes follow the last block
};

// Reads the header of a regular frame from the n bytes at `bytes`. False
// when they are fewer than the header needs, the magic is not the regular
// one, or the reserved descriptor bit is set.
bool ReadZstdFrameHeader(const u8* bytes, u64 n, ZstdFrameHeader* header);

// A literals section header.
struct LiteralHeader {
  u64 header_size = 0;       // 1..5
  u64 regenerated_size = 0;
  u64 compressed_size = 0;   // bytes after the header: 1 RLE, regenerated for raw
  u32 type = 0;              // 0 raw, 1 RLE, 2 compressed, 3 treeless
  bool single_stream = false;
};

// Decodes the literals section header at `bytes` (n bytes available). False
// when n is below the header size or a size exceeds 131072.
bool ReadLiteralHeader(const u8* bytes, u64 n, LiteralHeader* header);

// Canonical Huffman codes of the literal symbols, from a tree description.
struct HuffmanTable {
  u32 max_symbol = 0;
  std::array<u8, 256> bits{};    // code length, 0 for an absent symbol
  std::array<u16, 256> code{};
};

// Reads the tree description at `bytes` (at most n bytes: direct or
// FSE-compressed weights) into *table and the bytes it takes into *used.
// False for a description that runs past n or describes no valid tree.
bool ReadHuffmanTable(const u8* bytes, u64 n, HuffmanTable* table, u64* used);

// Appends the Huffman-coded `literals` (n bytes) as one stream or as four
// behind their jump table. False when a literal has no code, or four streams
// are asked for fewer than 12 literals or need a stream over 65535 bytes.
bool HuffmanEncode(const HuffmanTable& table, const u8* literals, u64 n, bool single_stream,
                   std::vector<u8>* out);

// One cell of an FSE decoding table.
struct FseCell {
  u8 symbol = 0;
  u8 bits = 0;
  u16 baseline = 0;
};

struct FseTable {
  u32 log = 0;
  std::vector<FseCell> cells;  // 1 << log
};

// The literal-length, offset and match-length tables of the last block of a
// frame that had sequences; a later block may repeat them.
struct SequenceTables {
  std::array<FseTable, 3> tables;
  bool present = false;
};

// Called once per sequence with its literal length and match length;
// returns non-zero to go on.
using SequenceCallback = int (*)(void* user, u64 literal_length, u64 match_length);

// Decodes the sequences section of one compressed block (n bytes) and calls
// `sequence` for each sequence in order, executing nothing. The section's
// tables replace *tables when it holds sequences. False for a damaged
// header or table, a repeated table with none before it, a bitstream that
// is not used up exactly, and a callback that returns 0.
bool TraceSequences(const u8* bytes, u64 n, SequenceTables* tables, SequenceCallback sequence,
                    void* user);

}  // namespace mkav
