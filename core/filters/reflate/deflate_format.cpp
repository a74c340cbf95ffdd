/*
 * Takes a raw deflate stream apart into blocks, tokens and content, and writes such a parse back
 * bit for bit. ParseDeflate reads block after block through BitReader; a compressed block's code
 * lengths become two Decoder tables, with which ParseTokens grows the content and the token list
 * together. DeflateWriter goes the other way: it holds a position in the content, takes literals
 * from there and moves on by each match or stored length, so blocks must be put in stream order
 * and Finish called last. Both directions take their codes from CanonicalCodes and share the base
 * and extra-bit tables, so a change to either affects reading and writing alike.
 */
#include "core/filters/reflate/deflate_format.h"

#include <algorithm>
#include <cstring>

namespace mkav::reflate {

const u8 kClOrder[kClCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

namespace {

// Indexed by symbol - 257; a length is the base plus the value of the extra bits. Symbol 265
// (index 8) has base 11 and one extra bit, so it covers 11 and 12. Index 27 (symbol 284) reaches
// 227 + 31 = 258, which index 28 also spells, without extra bits.
constexpr u16 kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                              31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const u8 kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr u16 kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                               33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const u8 kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                           6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// This table and the next are indexed by symbol - 16, for the three repeat symbols.
const u8 kClExtraBits[3] = {2, 3, 7};
const u8 kClMinRepeat[3] = {3, 3, 11};


// Bits of a byte span, low bit first. Past the end it supplies zero bytes but
// counts them, so that a caller can refuse a stream that needed them.
class BitReader {
 public:
  BitReader(const u8* data, u64 size) : data_(data), size_(size) {}
  void Fill() {
    // A byte is added only while it still fits: shifted by at most 56, it ends at bit 64. A fill
    // therefore leaves 57 to 64 bits, more than any single read here asks for.
    while (cnt_ <= 56) {
      u64 byte = 0;
      if (pos_ < size_) byte = data_[pos_];
      ++pos_;
      buf_ |= byte << cnt_;
      cnt_ += 8;
    }
  }
  u32 Peek(int n) {
    if (cnt_ < n) Fill();
    return static_cast<u32>(buf_ & ((u64{1} << n) - 1));
  }
  void Drop(int n) {
    buf_ >>= n;
    cnt_ -= n;
  }
  u32 Get(int n) {
    if (n == 0) return 0;
    const u32 v = Peek(n);
    Drop(n);
    return v;
  }
  // Bits consumed so far.
  u64 Used() const { return pos_ * 8 - static_cast<u64>(cnt_); }
  // Reading ahead is no overrun, as only dropped bits count. After the first Fill of a 3-byte
  // stream pos_ is 8 and cnt_ is 64, so Used() is 0.
  bool Overrun() const { return Used() > size_ * 8; }

 private:
  const u8* data_;
  u64 size_;
  u64 pos_ = 0;
  u64 buf_ = 0;
  int cnt_ = 0;
};

// A lookup table over the next `bits` stream bits: entry (length << 9) | symbol,
// 0 where no code starts.
struct Decoder {
  std::vector<u16> table;
  int bits = 0;
};

// False for an over-subscribed set; an incomplete set decodes until a
// missing code is met.
bool BuildDecoder(const u8* lens, int n, Decoder* d) {
  int count[16] = {};
  int max = 0;
  for (int i = 0; i < n; ++i) {
    ++count[lens[i]];
    max = std::max<int>(max, lens[i]);
  }
  count[0] = 0;
  // `left` is the number of codes of the current length still free. Lengths 1, 2, 2 give 1, then
  // 0: a complete set. Three codes of length 1 give 2 - 3 = -1 and are refused.
  int left = 1;
  for (int len = 1; len <= 15; ++len) {
    left = (left << 1) - count[len];
    if (left < 0) return false;
  }
  // At least one bit, so that a set without codes still gets a table, whose entries all mean "no
  // code". A block of literals alone may thus have no distance code at all.
  d->bits = std::max(max, 1);
  d->table.assign(size_t{1} << d->bits, 0);
  std::vector<u16> codes(n);
  CanonicalCodes(lens, n, codes.data());
  for (int s = 0; s < n; ++s) {
    const int len = lens[s];
    if (len == 0) continue;
    // The symbol takes the low 9 bits and the length the bits above. As the length is at least 1,
    // even symbol 0 gives a nonzero entry, which keeps 0 free to mean "no code".
    const u16 entry = static_cast<u16>((len << 9) | s);
    // The reversed code sits in the low bits and whatever follows it in the stream lies above, so
    // every index with those low bits gets the entry. With a 3-bit table, a 2-bit code of value 1
    // fills entries 1 and 5.
    for (u32 k = codes[s]; k < d->table.size(); k += u32{1} << len) d->table[k] = entry;
  }
  return true;
}

// The next symbol, or -1 where no code starts.
int Decode(BitReader& in, const Decoder& d) {
  const u16 e = d.table[in.Peek(d.bits)];
  if (e == 0) return -1;
  in.Drop(e >> 9);
  return e & 0x1FF;
}

bool ParseHeader(BitReader& in, DynamicHeader* h) {
  h->hlit = static_cast<u16>(in.Get(5) + 257);
  h->hdist = static_cast<u8>(in.Get(5) + 1);
  h->hclen = static_cast<u8>(in.Get(4) + 4);
  // The 5-bit fields can reach 288 and 32, more than the arrays below hold.
  if (h->hlit > kLitCodes || h->hdist > kDistCodes) return false;
  std::memset(h->cl_lens, 0, sizeof h->cl_lens);
  for (int i = 0; i < h->hclen; ++i) h->cl_lens[kClOrder[i]] = static_cast<u8>(in.Get(3));
  Decoder cl;
  if (!BuildDecoder(h->cl_lens, kClCodes, &cl)) return false;
  const int total = h->hlit + h->hdist;
  std::memset(h->lens, 0, sizeof h->lens);
  // Both sets of lengths are read as one sequence, because a repeat may run from the
  // literal/length part into the distance part. They are split only once complete.
  u8 all[kLitCodes + kDistCodes] = {};
  h->runs.clear();
  for (int n = 0; n < total;) {
    const int sym = Decode(in, cl);
    if (sym < 0 || in.Overrun()) return false;
    ClSymbol run{static_cast<u8>(sym), 0};
    if (sym < 16) {
      all[n++] = static_cast<u8>(sym);
    } else {
      if (sym == 16 && n == 0) return false;
      run.extra = static_cast<u8>(in.Get(kClExtraBits[sym - 16]));
      // Symbol 18 with extra 5 stands for 11 + 5 = 16 zeros.
      const int repeat = kClMinRepeat[sym - 16] + run.extra;
      if (n + repeat > total) return false;
      const u8 value = sym == 16 ? all[n - 1] : 0;
      std::memset(all + n, value, repeat);
      n += repeat;
    }
    // The same lengths can be spelled by different runs, so the runs themselves are kept for
    // PutHeader to replay.
    h->runs.push_back(run);
  }
  if (all[kEndOfBlock] == 0) return false;
  std::memcpy(h->lens, all, h->hlit);
  // Distance lengths start at kLitCodes whatever hlit was, with zeros in the gap, so users of
  // `lens` can pass kLitCodes as the literal/length count.
  std::memcpy(h->lens + kLitCodes, all + h->hlit, h->hdist);
  return true;
}

// `lens` holds `nlit` literal/length lengths, then the distance lengths
// (the fixed code needs all 288 literal/length symbols for its canonical
// codes, though 286 and 287 never occur).
bool ParseTokens(BitReader& in, const u8* lens, int nlit, u64 cap, ParsedStream* out, Block* b) {
  Decoder lit, dist;
  if (!BuildDecoder(lens, nlit, &lit) || !BuildDecoder(lens + nlit, kDistCodes, &dist))
    return false;
  std::vector<u8>& content = out->content;
  for (;;) {
    const int sym = Decode(in, lit);
    // Past the end the reader goes on supplying zeros, which may decode as symbols for ever; the
    // overrun test is what ends the loop on a truncated stream.
    if (sym < 0 || in.Overrun()) return false;
    if (sym > 285) return false;
    if (sym < 256) {
      if (content.size() >= cap) return false;
      content.push_back(static_cast<u8>(sym));
      out->tokens.push_back(Token{});
    } else if (sym == kEndOfBlock) {
      return true;
    } else {
      const int ls = sym - 257;
      const int len = kLenBase[ls] + static_cast<int>(in.Get(kLenExtra[ls]));
      const int ds = Decode(in, dist);
      // Only kDistCodes lengths go into the table, so the fixed code's distance symbols 30 and 31
      // end up here and `ds` stays within kDistBase.
      if (ds < 0) return false;
      const u32 d = kDistBase[ds] + in.Get(kDistExtra[ds]);
      // Content never grows past `cap`, so the subtraction cannot wrap.
      if (d > content.size() || cap - content.size() < static_cast<u64>(len)) return false;
      const size_t from = content.size() - d;
      // Copied byte by byte because a match may overlap its own output: distance 1 and length 5
      // repeat the last byte five times. An index stays valid when the vector reallocates.
      for (int i = 0; i < len; ++i) content.push_back(content[from + i]);
      out->tokens.push_back(Token{static_cast<u16>(len), static_cast<u16>(d), sym == 284 && len == kMaxMatch});
    }
    ++b->token_count;
  }
}

}  // namespace

void FixedLengths(u8* lens) {
  std::memset(lens, 8, 144);
  std::memset(lens + 144, 9, 112);
  std::memset(lens + 256, 7, 24);
  std::memset(lens + 280, 8, 8);
  std::memset(lens + 288, 5, 32);
}

int LengthExtraBits(int symbol) { return kLenExtra[symbol - 257]; }
int DistExtraBits(int symbol) { return kDistExtra[symbol]; }

namespace {

// Symbols by value, as zlib finds them: a length's by the length, a
// distance's by the distance up to 256 and above by its 128s (every base
// past 256 is one more than a multiple of 128).
struct SymbolTables {
  u8 len[kMaxMatch + 1] = {};
  u8 near[256] = {}, far[256] = {};
  constexpr SymbolTables() {
    for (int l = kMinMatch, s = 0; l <= kMaxMatch; ++l) {
      while (s < 28 && kLenBase[s + 1] <= l) ++s;
      len[l] = static_cast<u8>(s);
    }
    // This loop needs no bound on `s`: the base 257 at index 16 stops it for every `d` up to 256.
    for (int d = 1, s = 0; d <= 256; ++d) {
      while (kDistBase[s + 1] <= d) ++s;
      near[d - 1] = static_cast<u8>(s);
    }
    // Entry k stands for distances k * 128 + 1 to k * 128 + 128. Distance 400 gives (400 - 1) >> 7
    // = 3, whose first distance 385 is the base of symbol 17.
    for (int k = 0, s = 0; k < 256; ++k) {
      while (s < 29 && kDistBase[s + 1] <= k * 128 + 1) ++s;
      far[k] = static_cast<u8>(s);
    }
  }
};
constexpr SymbolTables kSymbols;

}  // namespace

int LengthSymbol(int len) { return 257 + kSymbols.len[std::clamp(len, kMinMatch, kMaxMatch)]; }

// LengthSymbol gives 285 for 258, so the flag is the only way to 284; PutTokens then sends 258 -
// 227 = 31 in its five extra bits.
int TokenLengthSymbol(Token t) { return t.as284 ? 284 : LengthSymbol(t.len); }

int DistSymbol(int dist) {
  dist = std::clamp(dist, 1, static_cast<int>(kMaxDistance));
  return dist <= 256 ? kSymbols.near[dist - 1] : kSymbols.far[(dist - 1) >> 7];
}

void CanonicalCodes(const u8* lens, int n, u16* codes) {
  u32 count[16] = {};
  for (int i = 0; i < n; ++i) ++count[lens[i]];
  count[0] = 0;
  u32 next[16] = {};
  u32 code = 0;
  for (int len = 1; len <= 15; ++len) {
    // The first code of each length follows the last one of the length before, with a zero bit
    // appended. Lengths {2, 1, 3, 3} give first codes 0, 10 and 110, so the symbols get 10, 0, 110
    // and 111, stored reversed as 1, 0, 3 and 7.
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  for (int s = 0; s < n; ++s) {
    const int len = lens[s];
    if (len == 0) {
      codes[s] = 0;
      continue;
    }
    u32 c = next[len]++;
    u32 r = 0;
    for (int i = 0; i < len; ++i, c >>= 1) r = (r << 1) | (c & 1);
    codes[s] = static_cast<u16>(r);
  }
}

bool ParseDeflate(const u8* data, u64 size, u64 cap, ParsedStream* out) {
  *out = ParsedStream{};
  BitReader in(data, size);
  for (bool final = false; !final;) {
    final = in.Get(1) != 0;
    Block b;
    const u32 type = in.Get(2);
    if (type == 0) {
      // The bits left in the current byte: a stored block that opens the stream has used 3, so 5
      // follow. They are kept because they need not be zero.
      const int pad_bits = static_cast<int>((8 - in.Used() % 8) % 8);
      b.pad = static_cast<u8>(in.Get(pad_bits));
      const u32 len = in.Get(16);
      const u32 nlen = in.Get(16);
      if (in.Overrun() || (len ^ 0xFFFF) != nlen) return false;
      if (len > cap - out->content.size() || in.Used() / 8 + len > size) return false;
      // The reader has buffered bytes ahead, so the place in `data` comes from the bits consumed,
      // not from its own position.
      const u64 at = in.Used() / 8;
      out->content.insert(out->content.end(), data + at, data + at + len);
      // The bytes were copied straight from `data`; the reader must still pass over them to stand
      // at the next block.
      for (u32 i = 0; i < len; ++i) in.Get(8);
      b.stored_len = len;
    } else if (type == 1) {
      b.type = kFixed;
      u8 lens[kFixedLengths];
      FixedLengths(lens);
      if (!ParseTokens(in, lens, 288, cap, out, &b)) return false;
    } else if (type == 2) {
      b.type = kDynamic;
      if (!ParseHeader(in, &b.header) || !ParseTokens(in, b.header.lens, kLitCodes, cap, out, &b))
        return false;
    } else {
      return false;
    }
    if (in.Overrun()) return false;
    out->blocks.push_back(std::move(b));
  }
  const int pad_bits = static_cast<int>((8 - in.Used() % 8) % 8);
  out->end_pad = static_cast<u8>(in.Get(pad_bits));
  // Bytes left over after the final block make the parse fail, since the result has no place to
  // keep them.
  return !in.Overrun() && in.Used() == size * 8;
}

// Moves out whole bytes and keeps the last 0 to 7 bits waiting. The limit applies to the whole
// size of `out_`, including what it held before this writer.
bool DeflateWriter::Flush() {
  while (bitcnt_ >= 8) {
    if (out_->size() >= limit_) return false;
    out_->push_back(static_cast<u8>(bitbuf_));
    bitbuf_ >>= 8;
    bitcnt_ -= 8;
  }
  return true;
}

bool DeflateWriter::Bits(u32 value, int count) {
  // A flush that met the limit leaves its bits behind; the writer stays
  // failed rather than shifting past the buffer.
  if (bitcnt_ >= 32) return false;
  bitbuf_ |= static_cast<u64>(value & ((u32{1} << count) - 1)) << bitcnt_;
  bitcnt_ += count;
  // At most 31 bits wait between calls, so a count of up to 31 more fits the 64-bit buffer.
  return bitcnt_ < 32 || Flush();
}

bool DeflateWriter::PutHeader(const DynamicHeader& h) {
  if (h.hlit < 257 || h.hlit > kLitCodes || h.hdist < 1 || h.hdist > kDistCodes ||
      h.hclen < 4 || h.hclen > kClCodes)
    return false;
  // A length outside the first `hclen` places is not sent, so a reader would take it as 0 and
  // build other codes.
  for (int i = h.hclen; i < kClCodes; ++i)
    if (h.cl_lens[kClOrder[i]] != 0) return false;
  // These results can go unchecked: when the limit is met the bits stay in the buffer, and a later
  // Flush, in Finish at the latest, fails on it again.
  Bits(h.hlit - 257u, 5);
  Bits(h.hdist - 1u, 5);
  Bits(h.hclen - 4u, 4);
  for (int i = 0; i < h.hclen; ++i) Bits(h.cl_lens[kClOrder[i]], 3);
  u16 codes[kClCodes];
  CanonicalCodes(h.cl_lens, kClCodes, codes);
  // The runs must spell exactly the lengths the header claims.
  u8 all[kLitCodes + kDistCodes] = {};
  const int total = h.hlit + h.hdist;
  int n = 0;
  for (const ClSymbol& r : h.runs) {
    if (r.sym > 18 || h.cl_lens[r.sym] == 0 || n >= total) return false;
    if (!Bits(codes[r.sym], h.cl_lens[r.sym])) return false;
    if (r.sym < 16) {
      all[n++] = r.sym;
      continue;
    }
    const int k = r.sym - 16;
    if (r.extra >= (1u << kClExtraBits[k]) || (r.sym == 16 && n == 0)) return false;
    const int repeat = kClMinRepeat[k] + r.extra;
    if (n + repeat > total) return false;
    std::memset(all + n, r.sym == 16 ? all[n - 1] : 0, repeat);
    n += repeat;
    if (!Bits(r.extra, kClExtraBits[k])) return false;
  }
  // PutTokens codes with `lens`, while a reader rebuilds the lengths from the runs, so the two
  // must agree.
  return n == total && std::memcmp(all, h.lens, h.hlit) == 0 &&
         std::memcmp(all + h.hlit, h.lens + kLitCodes, h.hdist) == 0;
}

bool DeflateWriter::PutTokens(const u8* lens, int nlit, const Token* tokens, u64 count) {
  u16 codes[kFixedLengths];
  CanonicalCodes(lens, nlit, codes);
  CanonicalCodes(lens + nlit, kDistCodes, codes + nlit);
  const u8* dlens = lens + nlit;
  const u16* dcodes = codes + nlit;
  for (u64 i = 0; i < count; ++i) {
    const Token t = tokens[i];
    if (t.len == 0) {
      if (pos_ >= content_.size()) return false;
      const u8 c = content_[pos_++];
      if (lens[c] == 0 || !Bits(codes[c], lens[c])) return false;
      continue;
    }
    // Only the ranges are tested; that the content really repeats at this distance is up to the
    // caller.
    if (t.len < kMinMatch || t.len > kMaxMatch || t.dist == 0 || t.dist > pos_ ||
        content_.size() - pos_ < t.len)
      return false;
    const int ls = TokenLengthSymbol(t);
    const int ds = DistSymbol(t.dist);
    if (lens[ls] == 0 || dlens[ds] == 0) return false;
    Bits(codes[ls], lens[ls]);
    // Length 20 goes out as symbol 269 (base 19) with 1 in two extra bits, distance 400 as symbol
    // 17 with 15 in seven.
    Bits(t.len - kLenBase[ls - 257], kLenExtra[ls - 257]);
    Bits(dcodes[ds], dlens[ds]);
    if (!Bits(t.dist - kDistBase[ds], kDistExtra[ds])) return false;
    pos_ += t.len;
  }
  return lens[kEndOfBlock] != 0 && Bits(codes[kEndOfBlock], lens[kEndOfBlock]);
}

bool DeflateWriter::Put(const Block& b, bool final, const Token* tokens) {
  Bits(final ? 1 : 0, 1);
  Bits(b.type, 2);
  if (b.type == kStored) {
    const int pad_bits = (8 - bitcnt_ % 8) % 8;
    if (b.pad >= (1u << pad_bits) || b.stored_len > content_.size() - pos_) return false;
    Bits(b.pad, pad_bits);
    Bits(b.stored_len, 16);
    // After the padding the bits end on a byte boundary, so this Flush empties the buffer and the
    // content can be appended directly behind it.
    if (!Bits(b.stored_len ^ 0xFFFFu, 16) || !Flush()) return false;
    if (limit_ - out_->size() < b.stored_len) return false;
    out_->insert(out_->end(), content_.begin() + pos_, content_.begin() + pos_ + b.stored_len);
    pos_ += b.stored_len;
    return true;
  }
  if (b.type == kFixed) {
    u8 lens[kFixedLengths];
    FixedLengths(lens);
    return PutTokens(lens, 288, tokens, b.token_count);
  }
  if (b.type != kDynamic) return false;
  return PutHeader(b.header) && PutTokens(b.header.lens, kLitCodes, tokens, b.token_count);
}

bool DeflateWriter::Finish(u8 end_pad) {
  const int pad_bits = (8 - bitcnt_ % 8) % 8;
  if (end_pad >= (1u << pad_bits)) return false;
  return Bits(end_pad, pad_bits) && Flush() && pos_ == content_.size();
}

bool WriteDeflate(const std::vector<Block>& blocks, const std::vector<Token>& tokens,
                  const std::vector<u8>& content, u8 end_pad, u64 limit, std::vector<u8>* out) {
  DeflateWriter w(content, limit, out);
  u64 t = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Stored blocks count no tokens, so `t` moves only over compressed ones; it never passes
    // tokens.size(), which keeps the subtraction from wrapping.
    if (blocks[i].token_count > tokens.size() - t) return false;
    if (!w.Put(blocks[i], i + 1 == blocks.size(), tokens.data() + t)) return false;
    t += blocks[i].token_count;
  }
  // On failure `out` may already hold part of the stream.
  return !blocks.empty() && t == tokens.size() && w.Finish(end_pad);
}

}  // namespace mkav::reflate
