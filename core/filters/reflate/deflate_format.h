// A raw deflate stream taken apart into everything an encoder chose: block
// boundaries and types, the padding bits, stored lengths, the whole header of
// each dynamic block (down to the runs of the code-length alphabet) and the
// literal/match tokens. Writing a parsed stream back gives its bytes exactly.
#pragma once

#include <bit>
#include <cstring>
#include <vector>

#include "core/common/types.h"

namespace mkav::reflate {

constexpr int kLitCodes = 286;    // literal/length symbols a stream may use
constexpr int kDistCodes = 30;    // distance symbols a stream may use
constexpr int kEndOfBlock = 256;  // the literal/length symbol that ends a block
constexpr int kClCodes = 19;      // code-length alphabet
constexpr int kMaxMatch = 258;
constexpr int kMinMatch = 3;
constexpr u32 kMaxDistance = 32768;

// The order in which a dynamic header lists the code-length code lengths.
extern const u8 kClOrder[kClCodes];

// A literal (len 0) or a match of len 3..258 bytes at distance 1..32768.
struct Token {
  u16 len = 0;
  u16 dist = 0;
  // A 258 written as length symbol 284 with 31 extra bits: inflaters take
  // it, zlib never writes it, so it is kept apart to be written back.
  bool as284 = false;

  bool operator==(const Token&) const = default;
};

// One symbol of a dynamic header's code-length sequence: 0..15 a length,
// 16 repeat the previous 3..6 times, 17 zeros 3..10, 18 zeros 11..138;
// `extra` holds the repeat count minus its minimum.
struct ClSymbol {
  u8 sym = 0;
  u8 extra = 0;
};

// The header of a dynamic block as the stream spells it.
struct DynamicHeader {
  u16 hlit = 0;              // literal/length lengths sent, 257..286
  u8 hdist = 0;              // distance lengths sent, 1..30
  u8 hclen = 0;              // code-length lengths sent, 4..19
  u8 cl_lens[kClCodes] = {}; // by symbol (not by sending order)
  std::vector<ClSymbol> runs;
  u8 lens[kLitCodes + kDistCodes] = {};  // literal/length lengths then distance lengths
};

enum BlockType : u8 { kStored = 0, kFixed = 1, kDynamic = 2 };

struct Block {
  BlockType type = kStored;
  u8 pad = 0;          // stored: the padding bits before LEN, as a value
  u32 stored_len = 0;  // stored: LEN
  u64 token_count = 0; // fixed and dynamic: tokens, end of block not counted
  DynamicHeader header;
};

struct ParsedStream {
  std::vector<Block> blocks;   // the last one is the only final block
  std::vector<Token> tokens;   // of all compressed blocks, in order
  std::vector<u8> content;     // the inflated bytes
  u8 end_pad = 0;              // the bits after the final block up to the byte boundary
};

// Takes apart the raw deflate stream data[0, size). True only when it is
// valid, ends exactly at `size` and inflates to at most `cap` bytes.
bool ParseDeflate(const u8* data, u64 size, u64 cap, ParsedStream* out);

// Writes the stream of `blocks` whose tokens are `tokens` (in block order)
// over `content`, appending to `out`. False when a token has no code in its
// block, a header is not self-consistent, the tokens and stored lengths do
// not cover `content` exactly, or the output would pass `limit` bytes.
bool WriteDeflate(const std::vector<Block>& blocks, const std::vector<Token>& tokens,
                  const std::vector<u8>& content, u8 end_pad, u64 limit, std::vector<u8>* out);

// Incremental form of WriteDeflate for callers that make one block at a time.
class DeflateWriter {
 public:
  DeflateWriter(const std::vector<u8>& content, u64 limit, std::vector<u8>* out)
      : content_(content), limit_(limit), out_(out) {}
  // Writes one block whose tokens are tokens[0, block.token_count).
  bool Put(const Block& block, bool final, const Token* tokens);
  // Writes the end padding; true when the tokens covered the content exactly.
  bool Finish(u8 end_pad);

 private:
  bool Bits(u32 value, int count);
  bool Flush();
  bool PutHeader(const DynamicHeader& h);
  bool PutTokens(const u8* lens, int nlit, const Token* tokens, u64 count);

  const std::vector<u8>& content_;
  u64 limit_;
  std::vector<u8>* out_;
  u64 pos_ = 0;  // content bytes written
  u64 bitbuf_ = 0;
  int bitcnt_ = 0;
};

// Reversed canonical codes of `lens[0, n)` (deflate sends codes from their
// top bit, the bit stream is filled from the low bit).
void CanonicalCodes(const u8* lens, int n, u16* codes);

// The fixed code's lengths: 288 literal/length symbols, then 32 distance
// symbols (the last two of each never occur in a valid stream).
constexpr int kFixedLengths = 288 + 32;
void FixedLengths(u8* lens);

// Extra bits of length symbol 257..285 and of distance symbol 0..29.
int LengthExtraBits(int symbol);
int DistExtraBits(int symbol);

// How many of the first `max` bytes at a and at b agree (inline: the match
// searches call it for every candidate).
inline u32 MatchLength(const u8* a, const u8* b, u32 max) {
  for (u32 n = 0;; n += 8) {
    // The last few bytes before max are compared one by one, out of the
    // way of the common case: a word that differs.
    if (std::endian::native != std::endian::little || n + 8 > max) [[unlikely]] {
      while (n < max && a[n] == b[n]) ++n;
      return n;
    }
    u64 x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) return n + static_cast<u32>(std::countr_zero(x ^ y) >> 3);
  }
}

// Length symbol 257..285 and its extra bits for a match length 3..258;
// distance symbol 0..29 for a distance 1..32768. Values outside those
// ranges give the symbol of the nearest one in range.
int LengthSymbol(int len);
int DistSymbol(int dist);
// The length symbol a match token is written with.
int TokenLengthSymbol(Token t);

}  // namespace mkav::reflate
