#include "core/filters/reflate/adaptive_record.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "coders/kavcm/kav_arith.h"
#include "core/filters/reflate/optimal_parse.h"

// Body layout, all in one arithmetic-coded stream: per block its type (by
// the previous block's); a stored block's padding bits, LEN and, when LEN is
// 0, whether the model forgets the history there; a compressed block's token
// count, then per token whether the model guessed it and, if not, what it
// was (a literal; a match's length relative to the guess and its distance as
// a rank on the hash chain, or the distance itself), then for a dynamic block
// whether the header is the one zlib would build and, if not, its code
// lengths by the ones zlib would choose, its counts, its runs and its
// code-length code; after the last block the end padding.
// The version-3 body codes the same things in another order: a compressed
// block's span (its content bytes) instead of its token count, then a
// dynamic block's header, its code lengths in the context of the block's
// byte counts and of the header before, then its tokens against the
// cheapest-parse model, their distances as the nearest match of their length
// or else the latest distances or the distance itself. The version-4 body
// is version 3's but for the code lengths of a block that fits one plan,
// coded beside the lengths planned for the block.
namespace mkav::reflate {
namespace {

constexpr int kProbBits = 14;
constexpr int kAllCodes = kLitCodes + kDistCodes;
// Largest rank a distance is coded by (the model looks no further).
constexpr u64 kMaxRank = 4096;

// The probability of a 1 in 16 bits. It learns at the rate 1/(n + 1.5)
// over its first bits, so a context settles within the few dozen bits a
// short stream gives it, and then at 1/32.
struct Prob {
  u16 p = 32768;
  u8 n = 0;
  u32 Coding() const { return std::clamp<u32>(p >> 2, 1, (1u << kProbBits) - 1); }
  void Adapt(int bit) {
    static constexpr u16 kRate[30] = {43691, 26214, 18725, 14564, 11916, 10082, 8738, 7710, 6899,
                                      6242, 5699, 5243, 4855, 4520, 4228, 3972, 3745, 3542, 3361,
                                      3197, 3048, 2913, 2789, 2675, 2570, 2473, 2383, 2300, 2222,
                                      2149};
    const u32 rate = n < 30 ? kRate[n++] : 2048;
    const i32 target = bit ? 65535 : 0;
    p = static_cast<u16>(p + (target - p) * static_cast<i32>(rate) / 65536);
  }
};

// A number below 2^40: its bit count in unary, then the bits below the top.
struct GammaProbs {
  Prob width[41];
  Prob bits[41][3];
};

// A token's context: the class of the guessed match's length; for a
// guessed literal, 8 plus the class of the match the model found there and
// put off (0 when it found none).
constexpr int kTokenClasses = 16;
constexpr int kRecent = 4;

struct Contexts {
  // Tokens.
  Prob hit[kTokenClasses][8];  // and the last two guesses' outcomes, the last token's kind
  Prob literal[kTokenClasses];
  Prob same_len[kTokenClasses];
  Prob shorter[kTokenClasses];
  Prob len_shorter[8][256], len_longer[8][256], len_fresh[256];  // by the guess's class
  Prob as284;
  GammaProbs rank[3];  // after no guessed length, another length, the same length
  Prob recent[2][4];   // by a guessed length; then the index's tree
  Prob slot[32];
  Prob extra[30][4];   // top two extra bits by slot, then the rest
  u32 history = 0;
  u32 was_match = 0;
  u32 last[kRecent] = {};  // the latest match distances, the newest first
  // Blocks.
  Prob type[3][4];
  Prob pad[128];
  GammaProbs stored_len, count;
  Prob reset;
  // Dynamic headers.
  Prob same_header;
  Prob lens[16][16];  // by zlib's length for the symbol
  Prob lens_first[2][17][16][16];
  // Beside the planned lengths: by the symbol's kind (literal, length,
  // distance) and how the symbol before came out (shorter, as planned,
  // longer); as planned, also by the previous header's length against the
  // planned one and whether the plan gives no code; one off, by the planned
  // length; one longer, by where that length lies; else the length itself.
  Prob planned_same[3][3][4][2];
  Prob planned_near[3][3][16];
  Prob planned_longer[3][3][3];
  Prob planned_other[3][16][16];
  Prob lit_trim, dist_trim;
  Prob hlit[32], hdist[32];
  Prob zlib_runs;
  GammaProbs run_count;
  Prob run_kind[4][2][4];  // by the previous run's kind and a zero length due
  Prob run_len[16][16];    // by the length due
  Prob run_extra[3][128];
  Prob zlib_cl;
  Prob cl[8][8];
  Prob hclen[16];
  Prob end_pad[128];
};

class Encoder {
 public:
  static constexpr bool kEncode = true;
  explicit Encoder(u64 room) : sink_(room), arith_(sink_.port()) {}
  int Bit(int bit, Prob& p) {
    arith_.encode(bit, p.Coding());
    p.Adapt(bit);
    return bit;
  }
  void Finish(std::vector<u8>* out) {
    arith_.end_stream();
    out->insert(out->end(), sink_.data(), sink_.data() + sink_.length());
  }

 private:
  kavarith::ReservedSink sink_;
  kavarith::ArithEncoder<kProbBits, kavarith::BufferSink> arith_;
};

using DecPort = kavarith::detail::DecPort<kavarith::MemorySource>;

// Reads past the end of the data as zeros; the caller's checks on the
// output catch data that ends too soon.
class Decoder {
 public:
  static constexpr bool kEncode = false;
  Decoder(const u8* data, u64 size)
      : port_(DecPort::create(data, size), &DecPort::destroy), arith_(port_.get()) {}
  int Bit(int, Prob& p) {
    const int bit = arith_.decode(p.Coding());
    p.Adapt(bit);
    return bit;
  }

 private:
  std::unique_ptr<DecPort, decltype(&DecPort::destroy)> port_;
  kavarith::ArithDecoder<kProbBits, kavarith::MemorySource> arith_;
};

// The functions below code a value for the encoder and return it; for the
// decoder they ignore the value passed and return the one decoded.

// The low `bits` bits of value, top first, in a tree of probs[1 << bits].
template <class IO>
u32 Tree(IO& io, Prob* probs, int bits, u32 value) {
  u32 node = 1;
  for (int k = bits - 1; k >= 0; --k) node = node * 2 + io.Bit(value >> k & 1, probs[node]);
  return node - (1u << bits);
}

template <class IO>
u64 Gamma(IO& io, GammaProbs& g, u64 value) {
  const u64 v = value + 1;
  const int width = IO::kEncode ? std::bit_width(v) : 0;
  int n = 1;
  while (n < 40 && io.Bit(n < width, g.width[n])) ++n;
  u64 r = 1;
  for (int k = n - 2; k >= 0; --k) r = r * 2 + io.Bit(v >> k & 1, g.bits[n][std::min(n - 2 - k, 2)]);
  return r - 1;
}

int LengthClass(u32 len) {
  if (len == 0) return 0;
  if (len <= 5) return static_cast<int>(len) - 2;
  return len <= 8 ? 4 : len <= 16 ? 5 : len <= 64 ? 6 : 7;
}

// A distance that is not on the hash chain: its deflate distance symbol and
// extra bits.
template <class IO>
u32 CodeFar(IO& io, Contexts& c, u32 dist) {
  const int symbol = IO::kEncode ? DistSymbol(static_cast<int>(dist)) : 0;
  const u32 slot = Tree(io, c.slot, 5, static_cast<u32>(symbol));
  if (slot < 4) return slot + 1;
  if (slot >= kDistCodes) return 0;
  const int bits = static_cast<int>(slot / 2 - 1);
  const u32 base = ((2 + (slot & 1)) << bits) + 1;
  const u32 rest = dist - base;
  u32 v = 0;
  for (int k = bits - 1; k >= 0; --k)
    v = v * 2 + static_cast<u32>(io.Bit(rest >> k & 1, c.extra[slot][std::min(bits - 1 - k, 2)]));
  return base + v;
}

// A match's distance: its rank on the hash chain, or else one of the latest
// distances, or else the distance itself.
template <class IO, class Model>
u32 CodeDistance(IO& io, Contexts& c, Model& model, u64 pos, u32 len, int guess, u32 dist) {
  const u64 rank = Gamma(io, c.rank[guess == 0 ? 0 : static_cast<int>(len) == guess ? 2 : 1],
                         IO::kEncode ? model.DistanceRank(pos, len, dist) : 0);
  if (rank > kMaxRank) return 0;
  if (rank != 0) return IO::kEncode ? dist : model.DistanceOfRank(pos, len, static_cast<u32>(rank));
  const u32* at = std::find(c.last, c.last + kRecent, dist);
  Prob* recent = c.recent[guess != 0];
  if (io.Bit(at != c.last + kRecent, recent[0]))
    return c.last[Tree(io, recent + 1, 2, static_cast<u32>(at - c.last)) & (kRecent - 1)];
  return CodeFar(io, c, dist);
}

void Remember(Contexts& c, u32 dist) {
  u32* at = std::find(c.last, c.last + kRecent - 1, dist);
  std::copy_backward(c.last, at, at + 1);
  c.last[0] = dist;
}

// One token at content position pos with `left` bytes to go; *t holds the
// stream's token for the encoder and receives it for the decoder.
template <class IO, class Model>
bool CodeToken(IO& io, Contexts& c, Model& model, u64 pos, u64 left, Token pred, Token* t) {
  const u32 found = pred.len != 0 ? 0 : model.FoundLength();
  const int k = pred.len != 0 ? LengthClass(pred.len) : 8 + LengthClass(found);
  const int hit =
      io.Bit(IO::kEncode && SameToken(*t, pred), c.hit[k][c.history | c.was_match << 2]);
  c.history = (c.history * 2 + static_cast<u32>(hit)) & 3;
  if (hit) {
    *t = pred;
    c.was_match = t->len != 0;
    if (t->len != 0) Remember(c, t->dist);
    return true;
  }
  c.was_match = pred.len == 0 || !io.Bit(t->len == 0, c.literal[k]);
  if (!c.was_match) {
    *t = Token{};
    return true;
  }
  // The guess for a missed match's length: the guessed match, or the one
  // the model put off.
  const int guess = pred.len != 0 ? pred.len : static_cast<int>(found);
  const int g = LengthClass(static_cast<u32>(guess));
  int len = 0;
  if (guess == 0)
    len = kMinMatch + static_cast<int>(Tree(io, c.len_fresh, 8, t->len - kMinMatch));
  else if (io.Bit(t->len == guess, c.same_len[k]))
    len = guess;
  else if (io.Bit(t->len < guess, c.shorter[k]))
    len = guess - 1 - static_cast<int>(Tree(io, c.len_shorter[g], 8, guess - 1 - t->len));
  else
    len = guess + 1 + static_cast<int>(Tree(io, c.len_longer[g], 8, t->len - guess - 1));
  if (len < kMinMatch || len > kMaxMatch || static_cast<u64>(len) > left) return false;
  const bool as284 = len == kMaxMatch && io.Bit(t->as284, c.as284);
  const u32 dist = CodeDistance(io, c, model, pos, static_cast<u32>(len), guess, t->dist);
  if (dist == 0 || dist > kMaxDistance || dist > pos) return false;
  *t = Token{static_cast<u16>(len), static_cast<u16>(dist), as284};
  Remember(c, dist);
  return true;
}

// One past the last symbol of lens[0, n) with a code, at least `least`.
int UsedEnd(const u8* lens, int n, int least) {
  while (n > least && lens[n - 1] == 0) --n;
  return n;
}

template <class IO>
bool CodeRuns(IO& io, Contexts& c, DynamicHeader* h) {
  u8 due[kAllCodes] = {};
  std::memcpy(due, h->lens, h->hlit);
  std::memcpy(due + h->hlit, h->lens + kLitCodes, h->hdist);
  const int total = h->hlit + h->hdist;
  const u64 count = Gamma(io, c.run_count, h->runs.size());
  if (count > static_cast<u64>(total)) return false;
  h->runs.resize(count);
  int n = 0;
  u32 prev = 0;
  for (ClSymbol& r : h->runs) {
    if (n >= total) return false;
    const u8 want = due[n];
    const u32 kind = Tree(io, c.run_kind[prev][want == 0], 2, r.sym < 16 ? 0 : r.sym - 15u);
    prev = kind;
    if (kind == 0) {
      r.sym = static_cast<u8>(Tree(io, c.run_len[want], 4, r.sym));
      r.extra = 0;
      ++n;
      continue;
    }
    r.sym = static_cast<u8>(15 + kind);
    const int bits = kind == 1 ? 2 : kind == 2 ? 3 : 7;
    r.extra = static_cast<u8>(Tree(io, c.run_extra[kind - 1], bits, r.extra));
    n += (kind == 3 ? 11 : 3) + r.extra;
  }
  return true;
}

// What follows a dynamic header's code lengths: the counts sent, the runs
// and the code-length code, each beside zlib's choice for those lengths.
template <class IO>
bool CodeHeaderRest(IO& io, Contexts& c, DynamicHeader* h) {
  const int lit_end = UsedEnd(h->lens, kLitCodes, 257);
  const int dist_end = UsedEnd(h->lens + kLitCodes, kDistCodes, 1);
  h->hlit = static_cast<u16>(io.Bit(h->hlit == lit_end, c.lit_trim)
                                 ? lit_end
                                 : 257 + Tree(io, c.hlit, 5, h->hlit - 257u));
  h->hdist = static_cast<u8>(io.Bit(h->hdist == dist_end, c.dist_trim)
                                 ? dist_end
                                 : 1 + Tree(io, c.hdist, 5, h->hdist - 1u));
  // Lengths past the counts would give tokens codes the header never sent.
  if (h->hlit > kLitCodes || h->hdist > kDistCodes || h->hlit < lit_end || h->hdist < dist_end)
    return false;
  DynamicHeader zlib = *h;
  ZlibRuns(&zlib);
  const bool runs = io.Bit(IO::kEncode && h->runs.size() == zlib.runs.size() &&
                               std::equal(h->runs.begin(), h->runs.end(), zlib.runs.begin(),
                                          [](ClSymbol a, ClSymbol b) {
                                            return a.sym == b.sym && a.extra == b.extra;
                                          }),
                           c.zlib_runs);
  if (runs)
    h->runs = zlib.runs;
  else if (!CodeRuns(io, c, h))
    return false;
  zlib.runs = h->runs;
  ZlibClLengths(&zlib);
  for (int s = 0; s < kClCodes; ++s)
    h->cl_lens[s] = static_cast<u8>(Tree(io, c.cl[zlib.cl_lens[s]], 3, h->cl_lens[s]));
  const int cl_end = [&] {
    int last = kClCodes;
    while (last > 4 && h->cl_lens[kClOrder[last - 1]] == 0) --last;
    return last;
  }();
  h->hclen = static_cast<u8>(io.Bit(h->hclen == cl_end, c.zlib_cl)
                                 ? cl_end
                                 : 4 + Tree(io, c.hclen, 4, h->hclen - 4u));
  return true;
}

// A dynamic header beside the one zlib would build for the block's tokens.
template <class IO>
bool CodeHeader(IO& io, Contexts& c, const DynamicHeader& pred, DynamicHeader* h) {
  if (io.Bit(IO::kEncode && SameHeader(pred, *h), c.same_header)) {
    *h = pred;
    return true;
  }
  for (int i = 0; i < kAllCodes; ++i)
    h->lens[i] = static_cast<u8>(Tree(io, c.lens[pred.lens[i]], 4, h->lens[i]));
  return CodeHeaderRest(io, c, h);
}

// A byte's count among `span` bytes as the code length it would get from its
// share alone (1..15).
int ShareLength(u64 count, u64 span) {
  return 1 + std::min(14, static_cast<int>(std::bit_width(span / count)));
}

// A dynamic header before its block's tokens, over the block's content
// content[0, span): a literal's length in the context of how often its byte
// occurs there, the others by the symbol before; all by the length the
// previous dynamic header gave the symbol (`last`, null for none).
template <class IO>
bool CodeHeaderFirst(IO& io, Contexts& c, const u8* content, u64 span, const DynamicHeader* last,
                     DynamicHeader* h) {
  u64 count[256] = {};
  for (u64 i = 0; i < span; ++i) ++count[content[i]];
  const auto share = [&](int b) { return count[b] ? ShareLength(count[b], span) : 0; };
  for (int i = 0; i < kAllCodes; ++i) {
    const int before = last ? last->lens[i] : 16;
    const int near = i < 256 ? share(i) : h->lens[i - 1];
    h->lens[i] = static_cast<u8>(Tree(io, c.lens_first[i < 256][before][near], 4, h->lens[i]));
  }
  return CodeHeaderRest(io, c, h);
}

// A dynamic header before its block's tokens, beside the code lengths
// planned for the block (`planned`, as OptimalParse::PlanLengths gives
// them) and the previous dynamic header (`last`, null for none).
template <class IO>
bool CodeHeaderPlanned(IO& io, Contexts& c, const u8* planned, const DynamicHeader* last,
                       DynamicHeader* h) {
  int came = 1;  // the symbol before: 0 shorter than planned, 1 as planned, 2 longer
  for (int i = 0; i < kAllCodes; ++i) {
    const int kind = i < 256 ? 0 : i < kLitCodes ? 1 : 2;
    const int want = planned[i];
    const int got = h->lens[i];
    const int before = !last ? 3 : last->lens[i] < want ? 0 : last->lens[i] == want ? 1 : 2;
    int len = want;
    if (!io.Bit(got == want, c.planned_same[kind][came][before][want == 0])) {
      if (want != 0 && io.Bit(got == want - 1 || got == want + 1, c.planned_near[kind][came][want]))
        len = io.Bit(got > want, c.planned_longer[kind][came][want == 1 ? 0 : want < 15 ? 1 : 2])
                  ? want + 1
                  : want - 1;
      else
        len = static_cast<int>(Tree(io, c.planned_other[kind][want], 4, static_cast<u32>(got)));
    }
    if (len > 15) return false;  // one longer than 15, from damaged data
    h->lens[i] = static_cast<u8>(len);
    came = len < want ? 0 : len == want ? 1 : 2;
  }
  return CodeHeaderRest(io, c, h);
}

// The code lengths a block's planning starts from: the previous dynamic
// header's, else the bytes' shares for literals and the fixed code's for
// the rest.
void StartingLengths(const u8* content, u64 span, const DynamicHeader* last, u8* lens) {
  if (last) {
    std::memcpy(lens, last->lens, kAllCodes);
    return;
  }
  u64 count[256] = {};
  for (u64 i = 0; i < span; ++i) ++count[content[i]];
  for (int b = 0; b < 256; ++b)
    lens[b] = count[b] ? static_cast<u8>(ShareLength(count[b], span)) : 15;
  u8 fixed[kFixedLengths];
  FixedLengths(fixed);
  std::memcpy(lens + 256, fixed + 256, kLitCodes - 256);
  std::memcpy(lens + kLitCodes, fixed + 288, kDistCodes);
}

// A dynamic header before its block's tokens over content[start, end): beside
// the planned lengths where the block fits one plan, else as version 3 codes
// it.
template <class IO>
bool CodeHeaderBeforeTokens(IO& io, Contexts& c, OptimalParse& model, bool planned_headers,
                            const u8* content, u64 start, u64 end, u64 base,
                            const DynamicHeader* last, DynamicHeader* h) {
  u8 planned[kAllCodes];
  if (planned_headers) {
    StartingLengths(content + start, end - start, last, planned);
    if (model.PlanLengths(start, end, base, planned))
      return CodeHeaderPlanned(io, c, planned, last, h);
  }
  return CodeHeaderFirst(io, c, content + start, end - start, last, h);
}

// A block's head: its type and, for a stored block, its padding, length and
// reset flag; for a compressed block, *count (its token count or its span).
template <class IO>
void CodeBlockHead(IO& io, Contexts& c, u32* prev_type, Block* b, bool* reset, u64* count) {
  const u32 type = Tree(io, c.type[*prev_type], 2, b->type);
  *prev_type = std::min<u32>(type, 2);
  b->type = static_cast<BlockType>(type);
  if (type != kStored) {
    *count = Gamma(io, c.count, *count);
    return;
  }
  b->pad = static_cast<u8>(Tree(io, c.pad, 7, b->pad));
  b->stored_len = static_cast<u32>(std::min<u64>(Gamma(io, c.stored_len, b->stored_len), 0x10000));
  *reset = b->stored_len == 0 && io.Bit(*reset, c.reset);
}

u64 Advance(Token t) { return t.len ? t.len : 1; }

}  // namespace

bool SameToken(Token a, Token b) {
  return a.len == b.len && a.as284 == b.as284 && (a.len == 0 || a.dist == b.dist);
}

bool SameHeader(const DynamicHeader& a, const DynamicHeader& b) {
  if (a.hlit != b.hlit || a.hdist != b.hdist || a.hclen != b.hclen ||
      std::memcmp(a.cl_lens, b.cl_lens, sizeof a.cl_lens) != 0 ||
      std::memcmp(a.lens, b.lens, sizeof a.lens) != 0 || a.runs.size() != b.runs.size())
    return false;
  for (size_t i = 0; i < a.runs.size(); ++i)
    if (a.runs[i].sym != b.runs[i].sym || a.runs[i].extra != b.runs[i].extra) return false;
  return true;
}

void EncodeAdaptive(const ParsedStream& p, const ModelParams& params,
                    const std::vector<bool>& resets, std::vector<u8>* out) {
  Encoder io(p.tokens.size() / 4 + 256);
  const auto c = std::make_unique<Contexts>();
  const u64 n = p.content.size();
  TokenModel model(p.content.data(), n, params);
  u64 pos = 0, tok = 0;
  u32 prev_type = 0;
  for (size_t k = 0; k < p.blocks.size(); ++k) {
    Block b = p.blocks[k];
    bool reset = resets[k];
    CodeBlockHead(io, *c, &prev_type, &b, &reset, &b.token_count);
    if (b.type == kStored) {
      if (reset) model.Reset(pos);
      model.Skip(pos, b.stored_len);
      pos += b.stored_len;
      continue;
    }
    const u64 start = pos;
    const Token* tokens = p.tokens.data() + tok;
    for (u64 i = 0; i < b.token_count; ++i) {
      Token t = tokens[i];
      CodeToken(io, *c, model, pos, n - pos, model.Predict(pos), &t);
      model.Advance(pos, t);
      pos += Advance(t);
    }
    if (b.type == kDynamic) {
      DynamicHeader pred;
      PredictHeader(p.content.data() + start, tokens, b.token_count, &pred);
      CodeHeader(io, *c, pred, &b.header);
    }
    tok += b.token_count;
  }
  Tree(io, c->end_pad, 7, p.end_pad);
  io.Finish(out);
}

bool DecodeAdaptive(const std::vector<u8>& content, const ModelParams& params, u64 blocks,
                    const u8* data, u64 size, u64 limit, std::vector<u8>* stored) {
  Decoder io(data, size);
  const auto c = std::make_unique<Contexts>();
  const u64 n = content.size();
  TokenModel model(content.data(), n, params);
  DeflateWriter writer(content, limit, stored);
  std::vector<Token> tokens;
  u64 at = 0;
  u32 prev_type = 0;
  for (u64 i = 0; i < blocks; ++i) {
    Block b;
    bool reset = false;
    CodeBlockHead(io, *c, &prev_type, &b, &reset, &b.token_count);
    if (b.type > kDynamic) return false;
    if (b.type == kStored) {
      if (b.stored_len > 0xFFFF || b.stored_len > n - at) return false;
      if (reset) model.Reset(at);
      model.Skip(at, b.stored_len);
      if (!writer.Put(b, i + 1 == blocks, nullptr)) return false;
      at += b.stored_len;
      continue;
    }
    if (b.token_count > n - at) return false;
    // Grown token by token: a damaged count stops at the first bad token
    // before it costs memory.
    tokens.clear();
    const u64 start = at;
    for (u64 k = 0; k < b.token_count; ++k) {
      Token t;
      if (at >= n || !CodeToken(io, *c, model, at, n - at, model.Predict(at), &t)) return false;
      model.Advance(at, t);
      at += Advance(t);
      tokens.push_back(t);
    }
    if (b.type == kDynamic) {
      DynamicHeader pred;
      PredictHeader(content.data() + start, tokens.data(), tokens.size(), &pred);
      if (!CodeHeader(io, *c, pred, &b.header)) return false;
    }
    if (!writer.Put(b, i + 1 == blocks, tokens.data())) return false;
  }
  return writer.Finish(static_cast<u8>(Tree(io, c->end_pad, 7, 0)));
}

namespace {

// The code lengths a compressed block's tokens are priced by: the fixed
// code's or the header's.
void BlockCodes(const Block& b, u8* lit, u8* dist) {
  if (b.type == kFixed) {
    u8 fixed[kFixedLengths];
    FixedLengths(fixed);
    std::memcpy(lit, fixed, kLitCodes);
    std::memcpy(dist, fixed + 288, kDistCodes);
    return;
  }
  std::memcpy(lit, b.header.lens, kLitCodes);
  std::memcpy(dist, b.header.lens + kLitCodes, kDistCodes);
}

}  // namespace

void EncodeOptimal(const ParsedStream& p, const std::vector<bool>& resets, bool longer_on_ties,
                   bool planned_headers, std::vector<u8>* out) {
  Encoder io(p.tokens.size() / 4 + 256);
  const auto c = std::make_unique<Contexts>();
  const u64 n = p.content.size();
  OptimalParse model(p.content.data(), n, longer_on_ties);
  const DynamicHeader* last = nullptr;
  u64 pos = 0, tok = 0, base = 0;
  u32 prev_type = 0;
  for (size_t k = 0; k < p.blocks.size(); ++k) {
    Block b = p.blocks[k];
    bool reset = resets[k];
    const Token* tokens = p.tokens.data() + tok;
    u64 span = 0;
    if (b.type != kStored)
      for (u64 i = 0; i < b.token_count; ++i) span += Advance(tokens[i]);
    CodeBlockHead(io, *c, &prev_type, &b, &reset, &span);
    if (b.type == kStored) {
      if (reset) base = pos + b.stored_len;
      pos += b.stored_len;
      continue;
    }
    if (b.type == kDynamic) {
      CodeHeaderBeforeTokens(io, *c, model, planned_headers, p.content.data(), pos, pos + span,
                             base, last, &b.header);
      last = &p.blocks[k].header;
    }
    u8 lit[kLitCodes], dist[kDistCodes];
    BlockCodes(b, lit, dist);
    const u64 end = pos + span;
    model.Block(pos, end, base, lit, dist);
    for (u64 i = 0; i < b.token_count; ++i) {
      Token t = tokens[i];
      CodeToken(io, *c, model, pos, end - pos, model.Predict(pos), &t);
      pos += Advance(t);
    }
    tok += b.token_count;
  }
  Tree(io, c->end_pad, 7, p.end_pad);
  io.Finish(out);
}

bool DecodeOptimal(const std::vector<u8>& content, u64 blocks, bool longer_on_ties,
                   bool planned_headers, const u8* data, u64 size, u64 limit,
                   std::vector<u8>* stored) {
  Decoder io(data, size);
  const auto c = std::make_unique<Contexts>();
  const u64 n = content.size();
  OptimalParse model(content.data(), n, longer_on_ties);
  DeflateWriter writer(content, limit, stored);
  std::vector<Token> tokens;
  DynamicHeader last;
  bool have_last = false;
  u64 at = 0, base = 0;
  u32 prev_type = 0;
  for (u64 i = 0; i < blocks; ++i) {
    Block b;
    bool reset = false;
    u64 span = 0;
    CodeBlockHead(io, *c, &prev_type, &b, &reset, &span);
    if (b.type > kDynamic) return false;
    if (b.type == kStored) {
      if (b.stored_len > 0xFFFF || b.stored_len > n - at) return false;
      if (!writer.Put(b, i + 1 == blocks, nullptr)) return false;
      at += b.stored_len;
      if (reset) base = at;
      continue;
    }
    if (span > n - at) return false;
    if (b.type == kDynamic) {
      if (!CodeHeaderBeforeTokens(io, *c, model, planned_headers, content.data(), at, at + span,
                                  base, have_last ? &last : nullptr, &b.header))
        return false;
      last = b.header;
      have_last = true;
    }
    u8 lit[kLitCodes], dist[kDistCodes];
    BlockCodes(b, lit, dist);
    const u64 end = at + span;
    model.Block(at, end, base, lit, dist);
    tokens.clear();
    while (at < end) {
      Token t;
      if (!CodeToken(io, *c, model, at, end - at, model.Predict(at), &t)) return false;
      at += Advance(t);
      tokens.push_back(t);
    }
    b.token_count = tokens.size();
    if (!writer.Put(b, i + 1 == blocks, tokens.data())) return false;
  }
  return writer.Finish(static_cast<u8>(Tree(io, c->end_pad, 7, 0)));
}

}  // namespace mkav::reflate
