/*
 * Codes a block as a six-byte header, one byte per context kind and an arithmetic-coded stream.
 * When encoding, make_config derives the parameters from the options and environment; when
 * decoding, ReadHeader recovers them from the header. Either way WithKinds turns the kind count
 * into a template argument, and the same Model then runs over the block byte by byte with an
 * encoder or decoder half plugged in. The memory functions apply one size formula to defaults,
 * configurations and received headers, so both sides reckon with the same figures.
 */
#include "coders/kavbin/codec_cm.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "coders/kavbin/cm_model.h"
#include "coders/kavcm/kav_arith.h"

namespace kavbin {

namespace {

// Upper bounds on table size exponents, indexed by level 0..2. Small blocks get smaller tables,
// since kind_table_bits and cm_model_bytes also limit them by block length.
constexpr int kLevelBits[3] = {16, 18, 22};
constexpr int kLevelHt[3] = {20, 22, 22};
constexpr u64 kChunk = 65536;
constexpr u64 kHeaderBytes = 6;

// parse_kinds turns this list into 1, 2, 3, 101, 102, 107. Both default lists hold six kinds,
// which keeps them at 8 lanes in cm_model_bytes.
const char* const kX86Kinds = "1,2,3,x1,x2,m1";
const char* const kWordKinds = "1,2,3,w3,w8,m1";

// The cost dump's file, read once per process.
const std::optional<std::string>& CostPath() {
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    const char* v = std::getenv("KAVBIN_CM_COST");
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }();
  return path;
}

// Bits of information of a decision with the 14-bit probability P of its
// first outcome, for the first outcome (one_cost) and the other (zero_cost).
struct CostTable {
  std::vector<float> zero_cost, one_cost;
  explicit CostTable(bool build) {
    if (!build) return;
    zero_cost.assign(16384, 0.0f);
    one_cost.assign(16384, 0.0f);
    // Starts at 1 because log2(0) is infinite; entry 0 stays zero. For i = 4096 the probability is
    // 1/4, so one_cost is 2 bits and zero_cost about 0.415.
    for (int i = 1; i < 16384; ++i) {
      zero_cost[i] = static_cast<float>(-std::log2(1.0 - i / 16384.0));
      one_cost[i] = static_cast<float>(-std::log2(i / 16384.0));
    }
  }
};

// The per-byte costs of one block, in 1/256 bit, written whole under a lock
// so that blocks coded at once do not interleave.
void WriteCosts(const std::string& path, const std::vector<std::uint16_t>& costs) {
  static std::mutex lock;
  const std::lock_guard<std::mutex> guard(lock);
  // Mode "wb" truncates, so each block's dump replaces the one before it.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  for (std::uint16_t c : costs) {
    // Low byte first, whatever the host's byte order.
    const u8 le[2] = {static_cast<u8>(c), static_cast<u8>(c >> 8)};
    std::fwrite(le, 1, 2, f);
  }
  std::fclose(f);
}

using DecPort = kavarith::detail::DecPort<kavarith::MemorySource>;

// The encoder's coder half, with the optional cost sum of the current byte.
struct EncoderHalf {
  kavarith::ArithEncoder<14, kavarith::BufferSink> arith;
  const CostTable* costs = nullptr;
  float byte_cost = 0.0f;

  // p is the probability of a 1 bit. Returning the bit gives this the same shape as
  // DecoderHalf::code, which ignores its second argument and returns what it decoded.
  int code(u32 p, int bit) {
    if (costs != nullptr) byte_cost += bit ? costs->one_cost[p] : costs->zero_cost[p];
    arith.encode(bit, p);
    return bit;
  }
};

struct DecoderHalf {
  kavarith::ArithDecoder<14, kavarith::MemorySource> arith;
  int code(u32 p, int) { return arith.decode(p); }
};

// Runs body(begin, end) over the block in chunks of 64 KiB, polling the
// cancel callback before and reporting progress after each chunk.
template <class Body>
void ForEachChunk(u64 n, const KavHooks* hooks, Body&& body) {
  for (u64 begin = 0; begin < n; begin += kChunk) {
    kav_hook_check(hooks);
    const u64 end = std::min(n, begin + kChunk);
    body(begin, end);
    // Progress receives the size of this chunk, not a running total: a block of 100000 bytes
    // reports 65536 and then 34464. An empty block makes no calls at all.
    if (hooks != nullptr && hooks->progress != nullptr) hooks->progress(hooks->user, end - begin);
  }
}

template <int K>
void compress_k(const u8* src, u64 n, const Params& params, const u8* kinds,
                const KindBits& kbits, std::vector<u8>& out, const KavHooks* hooks) {
  // Model is shared with decompress_k, where it works on the output buffer, so it takes a writable
  // pointer and the const has to be cast away here.
  Model<K> model(const_cast<u8*>(src), false, n, params, kinds, kbits);
  kavarith::ReservedSink sink(n / 3 + 128);
  EncoderHalf coder{kavarith::ArithEncoder<14, kavarith::BufferSink>(sink.port())};
  const std::optional<std::string>& cost_path = CostPath();
  std::unique_ptr<CostTable> costs;
  std::vector<std::uint16_t> byte_costs;
  if (cost_path) {
    costs = std::make_unique<CostTable>(true);
    byte_costs.assign(n, 0);
    coder.costs = costs.get();
  }
  ForEachChunk(n, hooks, [&](u64 begin, u64 end) {
    for (u64 i = begin; i < end; ++i) {
      model.code_byte(coder, src[i]);
      if (coder.costs == nullptr) continue;
      // Scales to 1/256 bit and adds one half so that the cast rounds: 2.5 bits become 640.5 and
      // are stored as 640. Costs of about 256 bits or more saturate at 65535. The sum must be
      // cleared afterwards, or it would run on into the next byte.
      const float v = std::fma(coder.byte_cost, 256.0f, 0.5f);
      byte_costs[i] = v >= 65535.0f ? 65535 : static_cast<std::uint16_t>(v);
      coder.byte_cost = 0.0f;
    }
  });
  // The stream has to be ended before the sink is read, as its data and length are final only
  // then.
  coder.arith.end_stream();
  out.insert(out.end(), sink.data(), sink.data() + sink.length());
  if (cost_path) WriteCosts(*cost_path, byte_costs);
}

template <int K>
void decompress_k(const u8* words, u64 m, u8* dst, u64 n, const Params& params, const u8* kinds,
                  const KindBits& kbits, const KavHooks* hooks) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  Model<K> model(dst, true, n, params, kinds, kbits);
  const auto built = Clock::now();
  // Declared before the coder that holds its raw pointer, so it is destroyed after it.
  const std::unique_ptr<DecPort, decltype(&DecPort::destroy)> port(DecPort::create(words, m),
                                                                   &DecPort::destroy);
  DecoderHalf coder{kavarith::ArithDecoder<14, kavarith::MemorySource>(port.get())};
  ForEachChunk(n, hooks, [&](u64 begin, u64 end) {
    // The byte passed is a placeholder; the bits come from the arithmetic decoder.
    for (u64 i = begin; i < end; ++i) model.code_byte(coder, 0);
  });
  if (std::getenv("KAVBIN_CM_TRACE") != nullptr) {
    const auto ms = [](Clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    // Setup covers building the model; coding covers everything after that, including creation of
    // the port.
    std::fprintf(stderr, "cm decode block %zu B: setup %.0f ms, coding %.0f ms\n",
                 static_cast<std::size_t>(n), ms(built - start), ms(Clock::now() - built));
  }
}

// Calls fn with the instance for K = count (1..8).
template <class Fn>
void WithKinds(int count, Fn&& fn) {
  // Each case instantiates the whole coding loop for its own K. The default stands for 8, so
  // callers must have checked the range first, as make_config and ReadHeader do.
  switch (count) {
    case 1: fn(std::integral_constant<int, 1>()); break;
    case 2: fn(std::integral_constant<int, 2>()); break;
    case 3: fn(std::integral_constant<int, 3>()); break;
    case 4: fn(std::integral_constant<int, 4>()); break;
    case 5: fn(std::integral_constant<int, 5>()); break;
    case 6: fn(std::integral_constant<int, 6>()); break;
    case 7: fn(std::integral_constant<int, 7>()); break;
    default: fn(std::integral_constant<int, 8>()); break;
  }
}

// Parses a cm header; false when the decoder refuses it.
bool ReadHeader(const u8* src, u64 n, Params* p) {
  // Six bytes are read before n is tested at the end, so callers must first make sure that n is at
  // least kHeaderBytes.
  const int count = src[0];
  p->bits = src[1];
  p->lr = src[2];
  p->x64 = (src[3] & 1) != 0;
  // Bit 0x10 takes precedence over bit 2. A flag byte of 0x03 means x64 with mixsel 1, and 0x11
  // means x64 with mixsel 2.
  p->mixsel = (src[3] & 0x10) ? 2 : (src[3] >> 1) & 1;
  p->direct = (src[3] & 4) != 0;
  p->ht = src[4];
  p->flag = src[5];
  return p->bits >= 10 && p->bits <= 24 && p->lr >= 1 && p->lr <= 31 && p->ht >= 10 &&
         p->ht <= 26 && count >= 1 && count <= 8 && n >= kHeaderBytes + count;
}

long long NumberOf(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// The default parameters and kinds of a level and context mode.
Params Defaults(int level, u32 context_mode, std::vector<u8>* kinds) {
  // The level indexes the arrays directly and must be 0..2. The environment is not consulted, so
  // the result depends on the arguments alone.
  Params p;
  p.bits = kLevelBits[level];
  p.ht = kLevelHt[level];
  p.mixsel = context_mode == 1 ? 2 : 1;
  *kinds = parse_kinds(context_mode == 1 ? kWordKinds : kX86Kinds);
  return p;
}

}  // namespace

// Splits at commas and skips empty fields. A letter adds a fixed offset to its number: x1 is 101,
// s1 is 105, m1 is 107 and w3 is 111. These codes are written to the header, so changing an offset
// changes the stored format.
std::vector<u8> parse_kinds(const std::string& text) {
  std::vector<u8> kinds;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string token = text.substr(start, end - start);
    start = end + 1;
    if (token.empty()) continue;
    long long value;
    switch (token[0]) {
      case 'x': value = NumberOf(token.substr(1)) + 100; break;
      case 's': value = NumberOf(token.substr(1)) + 104; break;
      case 'm': value = NumberOf(token.substr(1)) + 106; break;
      case 'w': value = NumberOf(token.substr(1)) + 108; break;
      default: value = NumberOf(token); break;
    }
    kinds.push_back(static_cast<u8>(value));
  }
  return kinds;
}

// Position matters here, unlike in parse_kinds: an empty field keeps its slot and reads as 0,
// meaning no override. Thus "0,,18" sets only the third kind. Fields beyond the eighth are
// ignored.
KindBits parse_kind_bits(const std::string& text) {
  KindBits bits{};
  std::size_t start = 0;
  for (int i = 0; i < 8 && start <= text.size(); ++i) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    bits[i] = static_cast<int>(NumberOf(text.substr(start, end - start)));
    start = end + 1;
  }
  return bits;
}

// One more than the exponent of the power of two that holds n, with a minimum of 11 and a maximum
// of 31. 65536 gives 17 and 65537 gives 18.
int block_bits(u64 n) {
  if (n <= 1024) return 11;
  int r = 11;
  while (r < 30 && (u64{1} << r) < n) ++r;
  return r + 1;
}

// The order of the tests matters: the direct sizes ignore both block length and override, and an
// override beats the rule for its kind but stays within 10..h. For a 1 MiB block h is 21, so with
// params.bits 16 kind 1 gets 13 bits and kind 3 gets 16.
int kind_table_bits(u8 code, int h, const Params& params, int override_bits) {
  if (params.direct && code == 1) return 13;
  if (params.direct && code == 107) return 17;
  if (override_bits != 0) return std::max(std::min(h, override_bits), 10);
  switch (code) {
    case 1: return std::min(h, 13);
    case 2: return std::max(std::min({h, params.bits, 18}), 10);
    case 101:
    case 107:
    case 108: return std::min(h, 16);
    default: return std::max(std::min(h, params.bits), 10);
  }
}

u64 cm_model_bytes(const Params& params, const u8* kinds, int count, u64 n,
                   const KindBits& kbits) {
  const int h = block_bits(n);
  u64 bytes = 0;
  for (int k = 0; k < count; ++k) {
    bytes += u64{kRowBytes} << kind_table_bits(kinds[k], h, params, kbits[k]);
  }
  // Four bytes per entry, with the exponent limited by the block: ht 20 and a 64 KiB block give h
  // = 17, b = 16 and 256 KiB.
  const int b = std::min(params.ht, h - 1);
  bytes += kavrecall::MemoryFor(b <= 10 ? 4096 : u64{4} << b);
  // More than six kinds double the lanes. With mixsel 1 or 2, six kinds take 256 * 256 * 8 * 2
  // bytes = 1 MiB and seven take 2 MiB.
  const u64 lanes = count <= 6 ? 8 : 16;
  const u64 sets = params.mixsel == 0 ? 4 : 256;
  return bytes + sets * 256 * lanes * 2;
}

// The larger need of the two context modes at this level, which must be 0..2.
u64 kavbin_cm_default_memory(int level, u64 n) {
  u64 most = 0;
  for (u32 mode = 0; mode < 2; ++mode) {
    std::vector<u8> kinds;
    const Params p = Defaults(level, mode, &kinds);
    most = std::max(most, cm_model_bytes(p, kinds.data(), static_cast<int>(kinds.size()), n, {}));
  }
  return most;
}

// Depends on n alone, so encoder and decoder arrive at the same ceiling without exchanging it.
u64 kavbin_cm_limit(u64 n) {
  u64 most = 0;
  for (int level = 0; level < 3; ++level) most = std::max(most, kavbin_cm_default_memory(level, n));
  return most;
}

// Zero means that the header was refused, not that the model needs no memory.
u64 kavbin_cm_model_memory(const u8* payload, u64 len, u64 n) {
  Params p;
  if (len < kHeaderBytes || !ReadHeader(payload, len, &p)) return 0;
  return cm_model_bytes(p, payload + kHeaderBytes, payload[0], n, {});
}

// Goes through make_config, so unlike kavbin_cm_default_memory it follows the environment
// overrides and clamps the level.
u64 kavbin_cm_encode_memory(int level, u64 n) {
  u64 most = 0;
  for (u32 mode = 0; mode < 2; ++mode) {
    KavCodecOptions options;
    options.level = level;
    options.context_mode = mode;
    std::vector<u8> kinds;
    const Params p = make_config(options, n, {}, &kinds);
    most = std::max(most, cm_model_bytes(p, kinds.data(), static_cast<int>(kinds.size()), n, {}));
  }
  return most;
}

// An environment value beats the matching option and is clamped to the range ReadHeader accepts.
// The kinds may be shortened at the end, so callers must build the header and the model from the
// returned list.
Params make_config(const KavCodecOptions& options, u64 n, const KindBits& kbits,
                   std::vector<u8>* kinds) {
  const char* ctx = std::getenv("KAVBIN_CM_CTX");
  *kinds = parse_kinds(ctx != nullptr ? ctx : options.context_mode == 1 ? kWordKinds : kX86Kinds);
  if (kinds->empty() || kinds->size() > 8) {
    throw std::runtime_error("kavbin: KAVBIN_CM_CTX needs 1..8 kinds");
  }
  const int level = std::clamp(options.level, 0, 2);
  Params p;
  long long v = 0;
  p.bits = static_cast<int>(std::clamp<long long>(
      EnvNumber("KAVBIN_CM_BITS", &v) ? v : kLevelBits[level], 10, 24));
  if (EnvNumber("KAVBIN_CM_LR", &v)) p.lr = static_cast<int>(std::clamp<long long>(v, 1, 31));
  p.x64 = options.code_kind != 1;
  if (EnvNumber("KAVBIN_CM_X64", &v)) p.x64 = v != 0;
  p.mixsel = options.context_mode == 1 ? 2 : 1;
  if (EnvNumber("KAVBIN_CM_MIXSEL", &v)) p.mixsel = v < 1 ? 0 : v == 1 ? 1 : 2;
  if (EnvNumber("KAVBIN_CM_DIRECT", &v)) p.direct = v != 0;
  p.ht = static_cast<int>(std::clamp<long long>(
      EnvNumber("KAVBIN_CM_HT", &v) ? v : kLevelHt[level], 10, 26));
  if (EnvNumber("KAVBIN_CM_FLAG", &v)) p.flag = static_cast<int>(std::clamp<long long>(v, 0, 255));
  // Overrides never make a model that a decoder would refuse as too large.
  const u64 limit = kavbin_cm_limit(n);
  // Captures by reference, so every test below sees the reduced values. Table bits shrink first,
  // then ht, and kinds go last. Dropping them from the end keeps the remaining ones paired with
  // their kbits entries, which are matched by position.
  const auto bytes = [&] {
    return cm_model_bytes(p, kinds->data(), static_cast<int>(kinds->size()), n, kbits);
  };
  while (bytes() > limit && p.bits > 10) --p.bits;
  while (bytes() > limit && p.ht > 10) --p.ht;
  while (bytes() > limit && kinds->size() > 1) kinds->pop_back();
  return p;
}

// Must stay the exact inverse of ReadHeader. The default x86 kinds at level 2 give 12 bytes: 6,
// 22, lr, 3, 22, flag, then the six kind codes.
std::vector<u8> cm_header(const Params& p, const std::vector<u8>& kinds) {
  std::vector<u8> h(kHeaderBytes + kinds.size());
  h[0] = static_cast<u8>(kinds.size());
  h[1] = static_cast<u8>(p.bits);
  h[2] = static_cast<u8>(p.lr);
  h[3] = static_cast<u8>((p.x64 ? 1 : 0) | (p.mixsel == 1 ? 2 : 0) | (p.direct ? 4 : 0) |
                         (p.mixsel == 2 ? 0x10 : 0));
  h[4] = static_cast<u8>(p.ht);
  h[5] = static_cast<u8>(p.flag);
  std::copy(kinds.begin(), kinds.end(), h.begin() + kHeaderBytes);
  return h;
}

// Appends to out and keeps what is there. Neither n nor kbits is stored in the header, so the
// caller has to hand both to the decoder again.
void kavbin_cm_compress_with(const u8* src, u64 n, const KavCodecOptions& options,
                             const KindBits& kbits, std::vector<u8>& out) {
  std::vector<u8> kinds;
  const Params p = make_config(options, n, kbits, &kinds);
  const std::vector<u8> header = cm_header(p, kinds);
  out.insert(out.end(), header.begin(), header.end());
  WithKinds(static_cast<int>(kinds.size()), [&](auto k) {
    compress_k<decltype(k)::value>(src, n, p, kinds.data(), kbits, out, options.hooks);
  });
}

// size must be the original block length and kbits the values used for encoding.
void kavbin_cm_decompress_with(const u8* src, u64 n, u8* dst, u64 size, const KavHooks* hooks,
                               const KindBits& kbits) {
  if (n < kHeaderBytes) throw std::runtime_error("kavbin: cm stream too short");
  Params p;
  if (!ReadHeader(src, n, &p)) throw std::runtime_error("kavbin: bad cm header");
  const int count = src[0];
  const u8* words = src + kHeaderBytes + count;
  // Cannot wrap below zero, because ReadHeader has checked that n covers the header and all kinds.
  const u64 m = n - kHeaderBytes - count;
  WithKinds(count, [&](auto k) {
    decompress_k<decltype(k)::value>(words, m, dst, size, p, src + kHeaderBytes, kbits, hooks);
  });
}

void kavbin_cm_compress(const u8* src, u64 n, const KavCodecOptions& options,
                        std::vector<u8>& out) {
  // Empty kind bits are all zero, so every table takes its regular size, and kavbin_cm_decompress
  // passes the same.
  kavbin_cm_compress_with(src, n, options, {}, out);
}

void kavbin_cm_decompress(const u8* src, u64 n, u8* dst, u64 size, const KavHooks* hooks) {
  kavbin_cm_decompress_with(src, n, dst, size, hooks, {});
}

}  // namespace kavbin
