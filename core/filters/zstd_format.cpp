/*
 * Parses zstd headers and entropy tables, re-encodes literals with a parsed Huffman table, and
 * walks a block's sequences for their lengths alone. FSE tables serve both halves: a distribution
 * is read forward, spread into cells, and then drives a bitstream read backward, either for
 * Huffman weights or for sequence codes. On the literals side, ReadHuffmanTable fills the
 * HuffmanTable that HuffmanEncode takes. On the sequences side, SequenceTables carries state from
 * block to block, so the blocks of a frame must go through TraceSequences in order with the same
 * object.
 */
#include "core/filters/zstd_format.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/common/le_bytes.h"

namespace mkav {

namespace {

// Little-endian value of n bytes. n must not exceed 8, since a larger shift is undefined; n = 0
// gives 0, which the frame header relies on for absent fields.
u64 LeBytes(const u8* p, u64 n) {
  u64 v = 0;
  for (u64 i = 0; i < n; ++i) v |= u64{p[i]} << (8 * i);
  return v;
}

// Index of the highest set bit: 1 gives 0, 5 gives 2. v must not be 0, so callers rule that out
// first.
u32 HighBit(u64 v) { return 63 - static_cast<u32>(std::countl_zero(v)); }

// Bits read forward, low bits of each byte first (FSE table descriptions).
// Reads past the end yield zeros and are caught by `overrun`.
struct ForwardBits {
  const u8* src = nullptr;
  u64 size = 0;
  u64 pos = 0;  // bits consumed

  // Looks at n bits without consuming them. The word starts at a byte boundary, so up to 7 of its
  // 64 bits are lost to the shift; the few bits asked for here still fit.
  u32 Peek(u32 n) const {
    u64 word = 0;
    const u64 byte = pos >> 3;
    if (byte < size) word = LeBytes(src + byte, std::min<u64>(8, size - byte));
    return static_cast<u32>((word >> (pos & 7)) & ((u64{1} << n) - 1));
  }
  u32 Read(u32 n) {
    const u32 v = Peek(n);
    pos += n;
    return v;
  }
  bool overrun() const { return pos > size * 8; }
};

// Bits read backward from the end mark of a stream (FSE and Huffman
// bitstreams): each field is taken from just below the bits already read.
// Reading past the first bit yields zeros and sets `over`.
struct BackwardBits {
  const u8* src = nullptr;
  u64 size = 0;
  u64 pos = 0;  // bits left below the read position
  bool over = false;

  // The highest set bit of the last byte is the end mark and not data. With n = 2 and a last byte
  // of 0x05, pos becomes 8 + 2 = 10 bits. A last byte of 0 holds no mark and is refused, which
  // also keeps HighBit away from 0.
  bool Init(const u8* bytes, u64 n) {
    if (n == 0 || bytes[n - 1] == 0) return false;
    src = bytes;
    size = n;
    pos = (n - 1) * 8 + HighBit(bytes[n - 1]);
    return true;
  }
  u64 Extract(u64 start, u32 n) const {
    const u64 byte = start >> 3;
    const u64 word = LeBytes(src + byte, std::min<u64>(8, size - byte));
    return (word >> (start & 7)) & ((u64{1} << n) - 1);
  }
  u64 Read(u32 n) {
    if (n == 0) return 0;
    // The bits that are left become the top of the field and zeros fill the rest: with 2 bits left
    // and n = 5 they are shifted up by 3. Reading down to exactly pos 0 does not set `over`, and
    // both ReadFseWeights and TraceSequences depend on that difference.
    if (n > pos) {
      const u64 v = pos == 0 ? 0 : Extract(0, static_cast<u32>(pos)) << (n - pos);
      pos = 0;
      over = true;
      return v;
    }
    pos -= n;
    return Extract(pos, n);
  }
};

// Bits written forward, low bits first, for Huffman streams.
struct BitWriter {
  std::vector<u8>* out;
  u64 acc = 0;
  u32 count = 0;

  // At most 7 bits are pending between calls, so a value of up to 57 bits fits. value must have no
  // bits set at or above n, or they would corrupt the next field.
  void Add(u64 value, u32 n) {
    acc |= value << count;
    count += n;
    while (count >= 8) {
      out->push_back(static_cast<u8>(acc));
      acc >>= 8;
      count -= 8;
    }
  }
  void Flush() {
    if (count > 0) out->push_back(static_cast<u8>(acc));
    acc = 0;
    count = 0;
  }
};

// Reads a normalised distribution (at most max_symbol + 1 counts, -1 for a
// "less than one" probability) and its accuracy log; *used is the bytes it
// takes, rounded up.
bool ReadFseDescription(const u8* src, u64 n, u32 max_symbol, u32 max_log, std::vector<i32>* norm,
                        u32* log, u64* used) {
  if (n == 0) return false;
  ForwardBits in{src, n};
  const u32 accuracy = in.Read(4) + 5;
  if (accuracy > max_log) return false;
  norm->clear();
  // Holds one more than the probability still to be given out, so the loop ends at 1. A field can
  // be at most `remaining`, which makes the count at most remaining - 1 and keeps this from
  // falling below 1.
  i32 remaining = (1 << accuracy) + 1;
  i32 threshold = 1 << accuracy;
  u32 nbits = accuracy + 1;
  while (remaining > 1) {
    if (norm->size() > max_symbol || in.overrun()) return false;
    // Fields take nbits - 1 or nbits bits, because the possible values rarely fill a power of two.
    // With accuracy 5, remaining is 33, threshold 32 and max 30: low five bits of 0 to 29 are a
    // complete field, while 30 and 31 need a sixth bit. Six-bit values 62 and 63 then drop by 30
    // to 32 and 33, so 0 to 33 are all covered.
    const i32 max = 2 * threshold - 1 - remaining;
    i32 value = static_cast<i32>(in.Peek(nbits - 1));
    if (value < max) {
      in.pos += nbits - 1;
    } else {
      value = static_cast<i32>(in.Read(nbits));
      if (value >= threshold) value -= max;
    }
    const i32 count = value - 1;
    norm->push_back(count);
    // A count of -1 still occupies one cell, so it costs 1 like a count of 1.
    remaining -= count < 0 ? -count : count;
    if (count == 0) {
      // After a zero count, 2-bit fields give further zeros, and a 3 means another field follows:
      // 3, 3, 1 adds seven zeros. The size is checked before each insertion, so a long run cannot
      // grow the vector past max_symbol + 1.
      for (u32 repeat = 3; repeat == 3;) {
        repeat = in.Read(2);
        if (norm->size() + repeat > max_symbol + 1u || in.overrun()) return false;
        norm->insert(norm->end(), repeat, 0);
      }
    }
    while (remaining < threshold) {
      --nbits;
      threshold >>= 1;
    }
  }
  if (remaining != 1 || in.overrun()) return false;
  *log = accuracy;
  *used = (in.pos + 7) / 8;
  return true;
}

// Builds the decoding table of a distribution whose counts fill 1 << log.
void BuildFse(const i32* norm, u32 symbols, u32 log, FseTable* table) {
  const u32 size = 1u << log;
  table->log = log;
  table->cells.assign(size, {});
  std::vector<u32> next(symbols);
  u32 high = size - 1;
  for (u32 s = 0; s < symbols; ++s) {
    // Symbols of probability "less than one" take single cells from the top of the table downward.
    // `high` ends at the last cell left for the others. Starting at state 1 gives them bits = log
    // and baseline 0, so the next state is read in full.
    if (norm[s] == -1) {
      table->cells[high--].symbol = static_cast<u8>(s);
      next[s] = 1;
    } else {
      next[s] = static_cast<u32>(norm[s]);
    }
  }
  // The step is odd for the sizes used here (log is at least 5), so it shares no factor with the
  // table size and visits each cell once before returning to 0; for 32 cells it is 23. The inner
  // loop steps over the cells reserved above `high`.
  const u32 step = (size >> 1) + (size >> 3) + 3;
  u32 position = 0;
  for (u32 s = 0; s < symbols; ++s) {
    for (i32 i = 0; i < norm[s]; ++i) {
      table->cells[position].symbol = static_cast<u8>(s);
      do position = (position + step) & (size - 1); while (position > high);
    }
  }
  for (FseCell& cell : table->cells) {
    // A symbol with count c numbers its cells c to 2c - 1, and together their ranges cover every
    // next state once. With log 5 and count 3, state 3 gets 4 bits and baseline 16 (16 to 31),
    // state 4 gets 3 bits and baseline 0 (0 to 7), and state 5 gets 3 bits and baseline 8 (8 to
    // 15). Baseline plus the bits read therefore stays inside the table.
    const u32 state = next[cell.symbol]++;
    cell.bits = static_cast<u8>(log - HighBit(state));
    cell.baseline = static_cast<u16>((state << cell.bits) - size);
  }
}

// Reads a distribution and builds its table; *used as ReadFseDescription.
bool ReadFseTable(const u8* src, u64 n, u32 max_symbol, u32 max_log, FseTable* table, u64* used) {
  std::vector<i32> norm;
  u32 log = 0;
  if (!ReadFseDescription(src, n, max_symbol, max_log, &norm, &log, used)) return false;
  BuildFse(norm.data(), static_cast<u32>(norm.size()), log, table);
  return true;
}

constexpr u32 kMaxWeights = 255;
constexpr u32 kMaxHuffmanBits = 11;

// The weights of the FSE-compressed description whose n bytes follow the
// header byte: two states over one table, taking turns until the
// bitstream is read past its start.
bool ReadFseWeights(const u8* src, u64 n, std::vector<u8>* weights) {
  FseTable table;
  u64 used = 0;
  if (!ReadFseTable(src, n, 12, 6, &table, &used)) return false;
  BackwardBits bits;
  if (!bits.Init(src + used, n - used)) return false;
  // A braced initialiser is evaluated left to right, so the first state takes the bits nearest the
  // end mark.
  u64 states[2] = {bits.Read(table.log), bits.Read(table.log)};
  for (int turn = 0;; turn ^= 1) {
    // Each turn may append two weights, so room for both is checked. The cap of 255 leaves space
    // for the implied last weight within 256 symbols.
    if (weights->size() + 2 > kMaxWeights) return false;
    FseCell& cell = table.cells[states[turn]];
    weights->push_back(cell.symbol);
    states[turn] = cell.baseline + bits.Read(cell.bits);
    // The overrun is the normal end of this stream: the state just updated is meaningless, but the
    // other one still holds a valid last symbol.
    if (bits.over) {
      weights->push_back(table.cells[states[turn ^ 1]].symbol);
      return true;
    }
  }
}

// Assigns canonical codes: longest codes first, symbols in natural order
// within one length, each length starting where the longer ones ended.
void AssignCodes(u32 max_bits, HuffmanTable* table) {
  u32 per_length[kMaxHuffmanBits + 2] = {};
  for (u32 s = 0; s <= table->max_symbol; ++s) ++per_length[table->bits[s]];
  u32 start[kMaxHuffmanBits + 2] = {};
  u32 next = 0;
  // Halving turns a position among codes of length n into one among codes of length n - 1. Lengths
  // 1, 2, 2 start length 2 at 0 and length 1 at (0 + 2) >> 1 = 1, giving the codes 1, 00 and 01.
  // per_length[0] counts absent symbols and is left out.
  for (u32 n = max_bits; n >= 1; --n) {
    start[n] = next;
    next = (next + per_length[n]) >> 1;
  }
  for (u32 s = 0; s <= table->max_symbol; ++s) {
    if (table->bits[s] != 0) table->code[s] = static_cast<u16>(start[table->bits[s]]++);
  }
}

}  // namespace

bool ReadZstdFrameHeader(const u8* bytes, u64 n, ZstdFrameHeader* h) {
  if (n < 5 || std::memcmp(bytes, kZstdMagic, 4) != 0) return false;
  const u8 descriptor = bytes[4];
  if ((descriptor & 0x08) != 0) return false;
  const bool single = (descriptor & 0x20) != 0;
  static constexpr u64 kDictionaryBytes[4] = {0, 1, 2, 4};
  static constexpr u64 kContentBytes[4] = {0, 2, 4, 8};
  const u64 dictionary = kDictionaryBytes[descriptor & 3];
  // A content size flag of 0 means no field, except in a single-segment frame, where it means one
  // byte.
  const u64 content = (descriptor >> 6) == 0 ? (single ? 1 : 0) : kContentBytes[descriptor >> 6];
  const u64 size = 5 + (single ? 0 : 1) + dictionary + content;
  if (n < size) return false;
  u64 p = 5;
  if (!single) {
    const u32 exponent = bytes[5] >> 3;
    // The upper five bits choose a power of two from 1 KiB and the lower three add eighths of it:
    // 0x59 gives exponent 11 and one eighth, 2 MiB + 256 KiB.
    const u64 base = u64{1} << (10 + exponent);
    h->window_size = base + (base / 8) * (bytes[5] & 7);
    p = 6;
  }
  h->dictionary_id = static_cast<u32>(LeBytes(bytes + p, dictionary));
  p += dictionary;
  h->content_size_known = content > 0;
  // The two-byte form is stored less 256, so a stored 0 means 256.
  h->content_size = LeBytes(bytes + p, content) + (content == 2 ? 256 : 0);
  if (single) h->window_size = h->content_size;
  h->checksum = (descriptor & 0x04) != 0;
  h->header_size = size;
  return true;
}

bool ReadLiteralHeader(const u8* b, u64 n, LiteralHeader* h) {
  if (n == 0) return false;
  h->type = b[0] & 3;
  const u32 format = (b[0] >> 2) & 3;
  if (h->type <= 1) {
    // Formats 0 and 2 are the same one-byte header: bit 3 already belongs to the 5-bit size, hence
    // the shift by 3. The longer forms shift by 4 and leave 12 or 20 bits of size.
    h->header_size = format == 1 ? 2 : format == 3 ? 3 : 1;
    if (n < h->header_size) return false;
    h->regenerated_size = h->header_size == 1 ? b[0] >> 3 : LeBytes(b, h->header_size) >> 4;
    h->compressed_size = h->type == 1 ? 1 : h->regenerated_size;
    h->single_stream = false;
  } else {
    h->header_size = format <= 1 ? 3 : format == 2 ? 4 : 5;
    if (n < h->header_size) return false;
    const u64 bits = LeBytes(b, h->header_size);
    // Both sizes share one width, and 4 + 2 * width fills the header exactly: 24, 32 or 40 bits.
    const u32 width = format <= 1 ? 10 : format == 2 ? 14 : 18;
    const u64 mask = (u64{1} << width) - 1;
    h->regenerated_size = (bits >> 4) & mask;
    h->compressed_size = (bits >> (4 + width)) & mask;
    h->single_stream = format == 0;
  }
  return h->regenerated_size <= kZstdMaxBlock && h->compressed_size <= kZstdMaxBlock;
}

bool ReadHuffmanTable(const u8* bytes, u64 n, HuffmanTable* table, u64* used) {
  if (n == 0) return false;
  std::vector<u8> weights;
  const u8 header = bytes[0];
  if (header >= 128) {
    // Direct weights are packed two to a byte, high half first; a header of 130 means 3 weights in
    // 2 bytes.
    const u64 count = header - 127u;
    *used = 1 + (count + 1) / 2;
    if (*used > n) return false;
    for (u64 i = 0; i < count; ++i) {
      const u8 byte = bytes[1 + i / 2];
      weights.push_back(i % 2 == 0 ? byte >> 4 : byte & 15);
    }
  } else {
    *used = 1 + u64{header};
    if (*used > n || !ReadFseWeights(bytes + 1, header, &weights)) return false;
  }
  u64 total = 0;
  for (u8 w : weights) {
    if (w > kMaxHuffmanBits + 1) return false;
    // Weight w counts as 2^(w-1) and weight 0 as nothing. The limit on w above keeps the shift in
    // range.
    total += (u64{1} << w) >> 1;
  }
  if (total == 0) return false;
  const u32 max_bits = HighBit(total) + 1;
  if (max_bits > kMaxHuffmanBits) return false;
  // The last symbol's weight is not stored; it must bring the total up to the next power of two.
  // Weights 2 and 1 total 3, so max_bits is 2, the rest is 1 and the implied weight is 1, giving
  // lengths 1, 2, 2. A rest that is not a power of two fits no weight.
  const u64 rest = (u64{1} << max_bits) - total;
  if (!std::has_single_bit(rest)) return false;
  weights.push_back(static_cast<u8>(HighBit(rest) + 1));
  u32 ones = 0;
  for (u8 w : weights) ones += w == 1;
  if (ones < 2 || ones % 2 != 0) return false;
  *table = HuffmanTable{};
  table->max_symbol = static_cast<u32>(weights.size() - 1);
  for (u32 s = 0; s < weights.size(); ++s) {
    table->bits[s] = weights[s] == 0 ? 0 : static_cast<u8>(max_bits + 1 - weights[s]);
  }
  AssignCodes(max_bits, table);
  return true;
}

namespace {

// One stream: the symbols from last to first, then the end mark.
bool EncodeStream(const HuffmanTable& table, const u8* literals, u64 n, std::vector<u8>* out) {
  BitWriter w{out};
  // A decoder reads the stream backward from its end mark, so writing the last literal first makes
  // it recover them in order.
  for (u64 i = n; i-- > 0;) {
    const u8 s = literals[i];
    if (table.bits[s] == 0) return false;
    w.Add(table.code[s], table.bits[s]);
  }
  w.Add(1, 1);
  w.Flush();
  return true;
}

}  // namespace

// On false, whatever was already appended to *out stays there, the jump table included, so the
// caller must discard it.
bool HuffmanEncode(const HuffmanTable& table, const u8* literals, u64 n, bool single_stream,
                   std::vector<u8>* out) {
  if (single_stream) return EncodeStream(table, literals, n, out);
  // The limit also keeps the last segment's count from wrapping: 5 literals would make segments of
  // 2, and three of those already exceed 5.
  if (n < 12) return false;
  const u64 segment = (n + 3) / 4;
  const u64 jump = out->size();
  out->resize(jump + 6);
  for (u64 k = 0; k < 4; ++k) {
    const u64 start = out->size();
    const u64 from = k * segment;
    const u64 count = k < 3 ? segment : n - from;
    if (!EncodeStream(table, literals + from, count, out)) return false;
    const u64 length = out->size() - start;
    // Only the first three lengths are stored; the fourth follows from the size of the whole.
    if (k < 3) {
      if (length > 0xFFFF) return false;
      (*out)[jump + 2 * k] = static_cast<u8>(length);
      (*out)[jump + 2 * k + 1] = static_cast<u8>(length >> 8);
    }
  }
  return true;
}

namespace {

enum SequenceKind { kLiteralLengths = 0, kOffsets = 1, kMatchLengths = 2 };

// Highest code of each kind. These bounds keep every table symbol inside the baseline and
// extra-bit arrays below, and an offset code, which is also its number of extra bits, at 31 or
// less.
constexpr u32 kMaxSymbol[3] = {35, 31, 52};
constexpr u32 kMaxLog[3] = {9, 8, 9};

// Predefined distributions of the literal-length, offset and match-length codes.
constexpr i32 kLiteralLengthDefault[36] = {4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2, 2,
                                           2, 2, 2, 2, 2, 2, 2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
// Counting each -1 as one cell, the entries add up to 32, matching the log of 5 passed by
// DefaultTable; the other two distributions add up to 64 for log 6.
constexpr i32 kOffsetDefault[29] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1,
                                    1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};
constexpr i32 kMatchLengthDefault[53] = {1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                         1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                         1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};

// Baselines and extra bits of the literal-length and match-length codes.
constexpr u32 kLiteralLengthBase[36] = {0,    1,    2,     3,     4,     5,    6,    7,    8,
                                        9,    10,   11,    12,    13,    14,   15,   16,   18,
                                        20,   22,   24,    28,    32,    40,   48,   64,   128,
                                        256,  512,  1024,  2048,  4096,  8192, 16384, 32768, 65536};
// Code 25 has baseline 64 and 6 extra bits, so it covers 64 to 127, and code 26 carries on at 128.
constexpr u8 kLiteralLengthBits[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  1,  1,
                                       1, 1, 2, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr u32 kMatchLengthBase[53] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  12,  13,  14,   15,   16,   17,   18,    19,    20,
    21, 22, 23, 24, 25, 26, 27, 28, 29,  30,  31,  32,   33,   34,   35,   37,    39,    41,
    43, 47, 51, 59, 67, 83, 99, 131, 259, 515, 1027, 2051, 4099, 8195, 16387, 32771, 65539};
constexpr u8 kMatchLengthBits[53] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1,
                                     2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void DefaultTable(int kind, FseTable* table) {
  switch (kind) {
    case kLiteralLengths: BuildFse(kLiteralLengthDefault, 36, 6, table); break;
    case kOffsets: BuildFse(kOffsetDefault, 29, 5, table); break;
    default: BuildFse(kMatchLengthDefault, 53, 6, table); break;
  }
}

}  // namespace

// The callback runs while the bitstream is still being decoded, so it may already have seen
// sequences when the result turns out false. Callers must not rely on what it gathered until this
// returns true.
bool TraceSequences(const u8* src, u64 n, SequenceTables* tables, SequenceCallback sequence,
                    void* user) {
  if (n == 0) return false;
  u64 count = src[0];
  u64 p = 1;
  // A section without sequences is the single count byte and leaves *tables as they were for a
  // later block to repeat.
  if (count == 0) return n == 1;
  if (count == 255) {
    if (n < 3) return false;
    // The three-byte form starts at 32512, one above the largest two-byte count, ((254 - 128) <<
    // 8) + 255 = 32511.
    count = Le16(src + 1) + 0x7F00u;
    p = 3;
  } else if (count >= 128) {
    if (n < 2) return false;
    count = ((count - 128) << 8) + src[1];
    p = 2;
  }
  if (p >= n) return false;
  const u8 modes = src[p++];
  if ((modes & 3) != 0) return false;
  // The new tables are built apart from *tables, so repeat mode can still copy the old ones and a
  // failure leaves them unchanged.
  std::array<FseTable, 3> next;
  for (int kind = 0; kind < 3; ++kind) {
    const u32 mode = (modes >> (6 - 2 * kind)) & 3;
    if (mode == 0) {
      DefaultTable(kind, &next[kind]);
    } else if (mode == 1) {
      if (p >= n || src[p] > kMaxSymbol[kind]) return false;
      // A single cell with no bits and baseline 0 keeps its state at 0 and gives the same code for
      // each sequence without using the bitstream.
      next[kind].log = 0;
      next[kind].cells.assign(1, FseCell{src[p++], 0, 0});
    } else if (mode == 2) {
      u64 used = 0;
      if (!ReadFseTable(src + p, n - p, kMaxSymbol[kind], kMaxLog[kind], &next[kind], &used)) {
        return false;
      }
      p += used;
    } else {
      if (!tables->present) return false;
      next[kind] = tables->tables[kind];
    }
  }
  if (p > n) return false;
  BackwardBits bits;
  if (!bits.Init(src + p, n - p)) return false;
  const FseTable& ll = next[kLiteralLengths];
  const FseTable& of = next[kOffsets];
  const FseTable& ml = next[kMatchLengths];
  u64 ll_state = bits.Read(ll.log);
  u64 of_state = bits.Read(of.log);
  u64 ml_state = bits.Read(ml.log);
  for (u64 i = 0; i < count; ++i) {
    const FseCell& l = ll.cells[ll_state];
    const FseCell& o = of.cells[of_state];
    const FseCell& m = ml.cells[ml_state];
    // The read order is fixed: offset, match length, literal length, and then the states in the
    // order literal length, match length, offset. Even the unused offset bits must be consumed, or
    // each later field would be misplaced.
    bits.Read(o.symbol);  // the offset's extra bits: the trace needs no offsets
    const u64 match = kMatchLengthBase[m.symbol] + bits.Read(kMatchLengthBits[m.symbol]);
    const u64 literals = kLiteralLengthBase[l.symbol] + bits.Read(kLiteralLengthBits[l.symbol]);
    // No state update follows the last sequence; reading one would take bits that are not there
    // and fail the exact-end check.
    if (i + 1 < count) {
      ll_state = l.baseline + bits.Read(l.bits);
      ml_state = m.baseline + bits.Read(m.bits);
      of_state = o.baseline + bits.Read(o.bits);
    }
    if (sequence(user, literals, match) == 0) return false;
  }
  // `over` catches a stream that is too short, and a non-zero pos one with bits left over.
  if (bits.over || bits.pos != 0) return false;
  tables->tables = std::move(next);
  tables->present = true;
  return true;
}

}  // namespace mkav
