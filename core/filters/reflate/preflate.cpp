#include "core/filters/reflate/preflate.h"

#include <algorithm>
#include <cstring>

#include "core/codec/rans.h"
#include "core/common/leb128.h"
#include "core/filters/reflate/adaptive_record.h"
#include "core/filters/reflate/deflate_format.h"
#include "core/filters/reflate/zlib_model.h"

// Data layout of versions 3 and 4: the version byte, the block count times 2
// plus the plan's tie rule (LEB128, 1 for the longer step), then the body of
// EncodeOptimal (adaptive_record.h) up to the end, with planned headers in
// version 4.
// Data layout of versions 1 and 2: the version byte; a byte (strategy << 4) | level; memLevel;
// window bits; the block count (LEB128). Version 2 then holds the body of
// adaptive_record.h up to the end. Version 1 holds four coded streams, each its
// byte count (LEB128), a mode byte (0 as is, 1 rANS order 0, 2 rANS order 1)
// and, when coded, the coded byte count (LEB128) and the coded bytes:
//   blocks: per block its type; stored: the padding bits, LEN and, when LEN
//     is 0, whether the model forgets the history there (a full flush); otherwise
//     the token count and, for a dynamic block, 0 when the model's header is
//     the stream's, else 1 and the header spelled out; then the end padding;
//   misses: per wrongly predicted token, the count of right predictions
//     before it and what it was: 0 a literal, 1 a match whose length is in
//     the lengths stream, 2 a match of the predicted length, 3 a match of
//     258 written as length symbol 284;
//   lengths: a byte (length - 3) per miss of kind 1;
//   distances: per match miss the rank of its distance on the hash chain,
//     or 0 and the distance - 1.
namespace mkav {
namespace {

using reflate::Block;
using reflate::SameHeader;
using reflate::SameToken;
using reflate::DynamicHeader;
using reflate::ModelParams;
using reflate::ParsedStream;
using reflate::Token;
using reflate::TokenModel;

// Largest content either direction takes (the model's positions are 32-bit).
constexpr u64 kMaxContent = u64{1} << 30;
constexpr int kStreams = 4;
enum StreamId { kBlocks = 0, kMisses = 1, kLengths = 2, kDistances = 3 };
// Tokens of the stream's start that the parameter estimation replays.
constexpr u64 kEstimateTokens = 1 << 14;
// Cheapest-parse data (version 4) are tried for streams whose version-2 data
// take more than 1/kOptimalShare of them.
constexpr u64 kOptimalShare = 64;
// Rebuilding from cheapest-parse data costs more per inflated byte than
// from the zlib model's: it is written only where it saves at least one
// byte per kOptimalGain inflated bytes, which highly repetitive contents
// (image data inflating to many times the stream) seldom give.
constexpr u64 kOptimalGain = 512;

struct Streams {
  std::vector<u8> s[kStreams];
};

// A cursor over one decoded stream; running past its end clears `ok`.
struct ByteCursor {
  const std::vector<u8>* bytes = nullptr;
  u64 pos = 0;
  bool ok = true;
  bool AtEnd() const { return pos >= bytes->size(); }
  u8 Byte() {
    if (AtEnd()) {
      ok = false;
      return 0;
    }
    return (*bytes)[pos++];
  }
  u64 Number() {
    u64 v = 0;
    if (!GetLeb128(bytes->data(), bytes->size(), &pos, &v)) ok = false;
    return ok ? v : 0;
  }
};

void PutHeader(const DynamicHeader& h, std::vector<u8>& out) {
  out.push_back(static_cast<u8>(h.hlit - 257));
  out.push_back(static_cast<u8>(h.hdist - 1));
  out.push_back(static_cast<u8>(h.hclen - 4));
  for (int i = 0; i < h.hclen; ++i) out.push_back(h.cl_lens[reflate::kClOrder[i]]);
  PutLeb128(out, h.runs.size());
  for (const reflate::ClSymbol& r : h.runs) {
    out.push_back(r.sym);
    if (r.sym >= 16) out.push_back(r.extra);
  }
}

// Reads a header written by PutHeader and fills its lengths from the runs;
// the writer checks the rest.
bool GetHeader(ByteCursor& in, DynamicHeader* h) {
  h->hlit = static_cast<u16>(in.Byte() + 257);
  h->hdist = static_cast<u8>(std::min(in.Byte() + 1, 255));
  h->hclen = static_cast<u8>(std::min(in.Byte() + 4, 255));
  if (h->hlit > reflate::kLitCodes || h->hdist > reflate::kDistCodes ||
      h->hclen > reflate::kClCodes)
    return false;
  std::memset(h->cl_lens, 0, sizeof h->cl_lens);
  for (int i = 0; i < h->hclen; ++i) h->cl_lens[reflate::kClOrder[i]] = in.Byte() & 7;
  const u64 count = in.Number();
  if (!in.ok || count > reflate::kLitCodes + reflate::kDistCodes) return false;
  h->runs.resize(count);
  u8 all[reflate::kLitCodes + reflate::kDistCodes] = {};
  const int total = h->hlit + h->hdist;
  int n = 0;
  for (reflate::ClSymbol& r : h->runs) {
    r.sym = in.Byte();
    if (r.sym > 18 || n >= total) return false;
    if (r.sym < 16) {
      all[n++] = r.sym;
      continue;
    }
    r.extra = in.Byte();
    const int repeat = (r.sym == 18 ? 11 : 3) + r.extra;
    if (n + repeat > total || (r.sym == 16 && n == 0)) return false;
    std::memset(all + n, r.sym == 16 ? all[n - 1] : 0, repeat);
    n += repeat;
  }
  std::memset(h->lens, 0, sizeof h->lens);
  std::memcpy(h->lens, all, h->hlit);
  std::memcpy(h->lens + reflate::kLitCodes, all + h->hlit, h->hdist);
  return in.ok;
}

// Which empty stored blocks end a full flush: those after which nothing in
// the next window's reach refers back across them.
std::vector<bool> Resets(const ParsedStream& p) {
  std::vector<bool> resets(p.blocks.size(), false);
  std::vector<u64> token_pos(p.tokens.size() + 1);
  std::vector<u64> block_pos(p.blocks.size());
  std::vector<u64> block_tok(p.blocks.size());
  u64 pos = 0, tok = 0;
  for (size_t k = 0; k < p.blocks.size(); ++k) {
    block_pos[k] = pos;
    block_tok[k] = tok;
    if (p.blocks[k].type == reflate::kStored) {
      pos += p.blocks[k].stored_len;
      continue;
    }
    for (u64 i = 0; i < p.blocks[k].token_count; ++i, ++tok) {
      token_pos[tok] = pos;
      pos += p.tokens[tok].len ? p.tokens[tok].len : 1;
    }
  }
  for (size_t k = 0; k + 1 < p.blocks.size(); ++k) {
    if (p.blocks[k].type != reflate::kStored || p.blocks[k].stored_len != 0 || block_pos[k] == 0)
      continue;
    const u64 at = block_pos[k];
    bool crossed = false;
    for (u64 t = block_tok[k]; t < p.tokens.size() && token_pos[t] < at + reflate::kMaxDistance && !crossed; ++t)
      crossed = p.tokens[t].len != 0 && p.tokens[t].dist > token_pos[t] - at;
    resets[k] = !crossed;
  }
  return resets;
}

// Replays the parsed stream through the model and writes what it got wrong;
// stops after `token_limit` tokens. Returns the bytes written to the token
// streams, the estimation's measure; `measure` leaves out the distance
// ranks, the costly part, and counts two bytes for each instead.
u64 EncodeTokens(const ParsedStream& p, const ModelParams& params, u64 token_limit,
                 bool measure, Streams* out) {
  u64 ranks = 0;
  TokenModel model(p.content.data(), p.content.size(), params);
  const std::vector<bool> resets = Resets(p);
  u64 pos = 0, tok = 0, run = 0;
  for (size_t k = 0; k < p.blocks.size(); ++k) {
    const Block& b = p.blocks[k];
    if (tok >= token_limit) break;
    if (b.type == reflate::kStored) {
      if (resets[k]) model.Reset(pos);
      model.Skip(pos, b.stored_len);
      pos += b.stored_len;
      continue;
    }
    for (u64 i = 0; i < b.token_count; ++i) {
      const Token t = p.tokens[tok++];
      const Token pred = model.Predict(pos);
      if (SameToken(t, pred)) {
        ++run;
      } else {
        PutLeb128(out->s[kMisses], run);
        run = 0;
        if (t.len == 0) {
          out->s[kMisses].push_back(0);
        } else {
          if (t.as284) {
            out->s[kMisses].push_back(3);
          } else if (pred.len == t.len) {
            out->s[kMisses].push_back(2);
          } else {
            out->s[kMisses].push_back(1);
            out->s[kLengths].push_back(static_cast<u8>(t.len - reflate::kMinMatch));
          }
          ranks += 2;
          if (!measure) {
            const u32 rank = model.DistanceRank(pos, t.len, t.dist);
            PutLeb128(out->s[kDistances], rank);
            if (rank == 0) PutLeb128(out->s[kDistances], t.dist - 1u);
          }
        }
      }
      model.Advance(pos, t);
      pos += t.len ? t.len : 1;
    }
  }
  return out->s[kMisses].size() + out->s[kLengths].size() + (measure ? ranks : out->s[kDistances].size());
}

void EncodeBlocks(const ParsedStream& p, std::vector<u8>& out) {
  u64 pos = 0, tok = 0;
  const std::vector<bool> resets = Resets(p);
  for (size_t k = 0; k < p.blocks.size(); ++k) {
    const Block& b = p.blocks[k];
    out.push_back(b.type);
    if (b.type == reflate::kStored) {
      out.push_back(b.pad);
      PutLeb128(out, b.stored_len);
      if (b.stored_len == 0) out.push_back(resets[k] ? 1 : 0);
      pos += b.stored_len;
      continue;
    }
    PutLeb128(out, b.token_count);
    const Token* tokens = p.tokens.data() + tok;
    if (b.type == reflate::kDynamic) {
      DynamicHeader predicted;
      reflate::PredictHeader(p.content.data() + pos, tokens, b.token_count, &predicted);
      const bool same = SameHeader(predicted, b.header);
      out.push_back(same ? 0 : 1);
      if (!same) PutHeader(b.header, out);
    }
    for (u64 i = 0; i < b.token_count; ++i) pos += tokens[i].len ? tokens[i].len : 1;
    tok += b.token_count;
  }
  out.push_back(p.end_pad);
}

// The model parameters that predict the start of the stream best.
ModelParams EstimateParams(const ParsedStream& p) {
  u32 max_dist = 0;
  bool any_match = false, only_runs = true;
  for (const Token& t : p.tokens) {
    if (t.len == 0) continue;
    any_match = true;
    only_runs = only_runs && t.dist == 1;
    max_dist = std::max<u32>(max_dist, t.dist);
  }
  ModelParams best;
  if (!any_match) {
    best.strategy = reflate::kHuffmanOnly;
    return best;
  }
  int bits = 9;
  while (bits < 15 && (u32{1} << bits) - (reflate::kMaxMatch + reflate::kMinMatch + 1) < max_dist)
    ++bits;
  best.window_bits = static_cast<u8>(bits);
  u64 best_cost = kAllOnes;
  auto consider = [&](const ModelParams& m) {
    Streams s;
    const u64 cost = EncodeTokens(p, m, kEstimateTokens, true, &s);
    if (cost < best_cost) {
      best_cost = cost;
      best = m;
    }
  };
  if (only_runs) {
    ModelParams rle = best;
    rle.strategy = reflate::kRle;
    consider(rle);
  }
  const ModelParams base = best;
  for (u8 level : {9, 6, 1, 5, 7, 8, 4, 3, 2}) {
    ModelParams m = base;
    m.level = level;
    consider(m);
    if (best_cost == 0) return best;
  }
  if (best.level >= 4) {
    ModelParams m = best;
    m.strategy = reflate::kFiltered;
    consider(m);
  }
  // The hash size only matters to a stream the model nearly predicts already.
  const u64 tried = std::min<u64>(p.tokens.size(), kEstimateTokens);
  if (best_cost == 0 || best_cost * 8 > tried) return best;
  const ModelParams found = best;
  for (u8 mem : {9, 7, 6, 5, 4, 3, 2, 1}) {
    ModelParams m = found;
    m.mem_level = mem;
    consider(m);
  }
  return best;
}

void PutHead(u8 version, const ModelParams& params, u64 blocks, std::vector<u8>& out) {
  out.push_back(version);
  out.push_back(static_cast<u8>(params.strategy << 4 | params.level));
  out.push_back(params.mem_level);
  out.push_back(params.window_bits);
  PutLeb128(out, blocks);
}

void PutStream(const std::vector<u8>& raw, std::vector<u8>& out) {
  PutLeb128(out, raw.size());
  std::vector<u8> o0, o1;
  rans::Encode(raw.data(), raw.size(), 0, o0);
  rans::Encode(raw.data(), raw.size(), 1, o1);
  if (raw.size() <= std::min(o0.size(), o1.size())) {
    out.push_back(0);
    out.insert(out.end(), raw.begin(), raw.end());
    return;
  }
  const bool first = o0.size() <= o1.size();
  const std::vector<u8>& coded = first ? o0 : o1;
  out.push_back(first ? 1 : 2);
  PutLeb128(out, coded.size());
  out.insert(out.end(), coded.begin(), coded.end());
}

bool GetStream(const u8* data, u64 size, u64* pos, u64 max_raw, std::vector<u8>* raw) {
  u64 n = 0, coded = 0;
  if (!GetLeb128(data, size, pos, &n) || n > max_raw || *pos >= size) return false;
  const u8 mode = data[(*pos)++];
  if (mode == 0) {
    if (n > size - *pos) return false;
    raw->assign(data + *pos, data + *pos + n);
    *pos += n;
    return true;
  }
  if (mode > 2 || !GetLeb128(data, size, pos, &coded) || coded > size - *pos) return false;
  raw->resize(n);
  const bool ok = rans::Decode(data + *pos, coded, mode == 1 ? 0 : 1, raw->data(), n);
  *pos += coded;
  return ok;
}

// Makes the next token: the model's guess unless the misses stream says
// this one was missed.
class TokenSource {
 public:
  TokenSource(const Streams& s, TokenModel& model) : model_(model) {
    misses_.bytes = &s.s[kMisses];
    lengths_.bytes = &s.s[kLengths];
    dists_.bytes = &s.s[kDistances];
  }
  bool Next(u64 pos, Token* t) {
    const Token pred = model_.Predict(pos);
    if (!have_count_ && !misses_.AtEnd()) {
      countdown_ = misses_.Number();
      have_count_ = true;
    }
    if (!have_count_ || countdown_ > 0) {
      --countdown_;
      *t = pred;
      return misses_.ok;
    }
    have_count_ = false;
    const u8 kind = misses_.Byte();
    if (kind == 0) {
      *t = Token{};
      return misses_.ok;
    }
    if (kind > 3 || (kind == 2 && pred.len == 0)) return false;
    const u32 len = kind == 3   ? reflate::kMaxMatch
                    : kind == 2 ? pred.len
                                : lengths_.Byte() + u32{reflate::kMinMatch};
    const u64 rank = dists_.Number();
    u64 dist = 0;
    if (rank == 0) {
      dist = dists_.Number() + 1;
    } else if (rank <= kAllOnes >> 32) {
      dist = model_.DistanceOfRank(pos, len, static_cast<u32>(rank));
    }
    if (!misses_.ok || !lengths_.ok || !dists_.ok || dist == 0 || dist > reflate::kMaxDistance)
      return false;
    *t = Token{static_cast<u16>(len), static_cast<u16>(dist), kind == 3};
    return true;
  }
  bool Done() const {
    return misses_.ok && misses_.AtEnd() && lengths_.AtEnd() && dists_.AtEnd();
  }

 private:
  TokenModel& model_;
  ByteCursor misses_, lengths_, dists_;
  bool have_count_ = false;
  u64 countdown_ = 0;
};

}  // namespace

bool ReconstructionData(const u8* stored, u64 stored_size, const std::vector<u8>& content,
                        std::vector<u8>* data) {
  data->clear();
  if (content.size() > kMaxContent) return false;
  ParsedStream p;
  if (!reflate::ParseDeflate(stored, stored_size, content.size(), &p) || p.content != content)
    return false;
  const ModelParams params = EstimateParams(p);
  Streams s;
  EncodeTokens(p, params, kAllOnes, false, &s);
  EncodeBlocks(p, s.s[kBlocks]);
  std::vector<u8> lists, adaptive;
  PutHead(kPreflateLists, params, p.blocks.size(), lists);
  for (const std::vector<u8>& raw : s.s) PutStream(raw, lists);
  const std::vector<bool> resets = Resets(p);
  PutHead(kPreflateVersion, params, p.blocks.size(), adaptive);
  reflate::EncodeAdaptive(p, params, resets, &adaptive);
  *data = std::move(adaptive.size() <= lists.size() ? adaptive : lists);
  // The zlib model all but predicts what zlib made; the cheapest-parse
  // model is only worth its time for streams it missed more of.
  if (data->size() * kOptimalShare <= stored_size) return true;
  std::vector<u8> best;
  for (const bool longer : {false, true}) {
    std::vector<u8> optimal{kPreflatePlanned};
    PutLeb128(optimal, p.blocks.size() * 2 + longer);
    reflate::EncodeOptimal(p, resets, longer, true, &optimal);
    if (best.empty() || optimal.size() < best.size()) best = std::move(optimal);
  }
  if (best.size() + content.size() / kOptimalGain < data->size()) *data = std::move(best);
  return true;
}

bool PreflateSplit(const u8* stored, u64 stored_size, const std::vector<u8>& content,
                   std::vector<u8>* data) {
  std::vector<u8> again;
  if (!ReconstructionData(stored, stored_size, content, data) || data->size() >= stored_size ||
      !PreflateMake(content, data->data(), data->size(), stored_size, &again) ||
      again.size() != stored_size || std::memcmp(again.data(), stored, stored_size) != 0) {
    data->clear();
    return false;
  }
  return true;
}

bool PreflateMake(const std::vector<u8>& content, const u8* data, u64 data_size, u64 limit,
                  std::vector<u8>* stored) {
  stored->clear();
  if (data_size < 2 || content.size() > kMaxContent) return false;
  // Every block takes at least 3 bits of the output.
  const u64 max_blocks = std::min<u64>(limit, u64{1} << 40) * 8 / 3 + 1;
  u64 pos = 1, blocks = 0;
  if (data[0] == kPreflateOptimal || data[0] == kPreflatePlanned)
    return GetLeb128(data, data_size, &pos, &blocks) && blocks / 2 != 0 &&
           blocks / 2 <= max_blocks &&
           reflate::DecodeOptimal(content, blocks / 2, blocks & 1, data[0] == kPreflatePlanned,
                                  data + pos, data_size - pos, limit, stored);
  if (data_size < 5 || (data[0] != kPreflateVersion && data[0] != kPreflateLists)) return false;
  ModelParams params;
  params.level = data[1] & 15;
  params.strategy = static_cast<reflate::Strategy>(data[1] >> 4);
  params.mem_level = data[2];
  params.window_bits = data[3];
  if (params.level < 1 || params.level > 9 || params.strategy > reflate::kRle ||
      params.mem_level < 1 || params.mem_level > 9 || params.window_bits < 9 ||
      params.window_bits > 15)
    return false;
  pos = 4;
  if (!GetLeb128(data, data_size, &pos, &blocks) || blocks == 0 || blocks > max_blocks)
    return false;
  if (data[0] == kPreflateVersion)
    return reflate::DecodeAdaptive(content, params, blocks, data + pos, data_size - pos, limit,
                                   stored);
  // Bound on any stream's size: a few bytes per content byte and output bit.
  const u64 max_raw = std::min<u64>(24 * (content.size() + limit) + 4096, u64{1} << 31);
  Streams s;
  for (std::vector<u8>& raw : s.s)
    if (!GetStream(data, data_size, &pos, max_raw, &raw)) return false;
  if (pos != data_size) return false;

  TokenModel model(content.data(), content.size(), params);
  TokenSource source(s, model);
  ByteCursor in;
  in.bytes = &s.s[kBlocks];
  reflate::DeflateWriter writer(content, limit, stored);
  const u64 n = content.size();
  u64 at = 0;
  std::vector<Token> tokens;
  for (u64 i = 0; i < blocks; ++i) {
    Block b;
    const u8 type = in.Byte();
    if (!in.ok || type > reflate::kDynamic) return false;
    b.type = static_cast<reflate::BlockType>(type);
    if (b.type == reflate::kStored) {
      b.pad = in.Byte();
      const u64 len = in.Number();
      if (!in.ok || len > 0xFFFF || len > n - at) return false;
      b.stored_len = static_cast<u32>(len);
      if (len == 0) {
        const u8 reset = in.Byte();
        if (!in.ok || reset > 1) return false;
        if (reset) model.Reset(at);
      }
      model.Skip(at, len);
      if (!writer.Put(b, i + 1 == blocks, nullptr)) return false;
      at += len;
      continue;
    }
    b.token_count = in.Number();
    if (!in.ok || b.token_count > n - at) return false;
    tokens.resize(b.token_count);
    const u64 start = at;
    for (Token& t : tokens) {
      if (at >= n || !source.Next(at, &t)) return false;
      if (t.len != 0 && (t.len > n - at || t.dist > at)) return false;
      model.Advance(at, t);
      at += t.len ? t.len : 1;
    }
    if (b.type == reflate::kDynamic) {
      const u8 spelled = in.Byte();
      if (!in.ok || spelled > 1) return false;
      if (spelled == 0) {
        reflate::PredictHeader(content.data() + start, tokens.data(), tokens.size(), &b.header);
      } else if (!GetHeader(in, &b.header)) {
        return false;
      }
    }
    if (!writer.Put(b, i + 1 == blocks, tokens.data())) return false;
  }
  const u8 end_pad = in.Byte();
  return in.ok && in.AtEnd() && source.Done() && writer.Finish(end_pad);
}

}  // namespace mkav
