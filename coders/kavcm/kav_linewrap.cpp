/*
 * Turns the line breaks of hard-wrapped text into spaces and recovers them later from a small
 * arithmetic-coded stream of break-or-space decisions. The first read buffers source bytes, tests
 * whether the form pays and prepares the output; later reads drain it and, in plain mode, go on
 * from the source. In reverse, write collects a wrapped stream until finish rebuilds the text,
 * while a plain one goes straight through. Both directions must visit the same candidates in the
 * same order with the same measures and model updates, since nothing else ties a coded decision to
 * its position.
 */
#include "coders/kavcm/kav_linewrap.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "coders/kavcm/kav_arith.h"
#include "core/common/leb128.h"

using mkav::u16;
using mkav::u32;
using mkav::u64;
using mkav::u8;

namespace kavcm {

namespace {

using u128 = unsigned __int128;

constexpr u64 kAnalyzedBytes = u64{1} << 20;
// Both directions clip at this same value, so even an extremely long line yields equal measures.
constexpr u64 kMeasureCap = u64{1} << 30;
constexpr int kMinWidth = 16;
// The chosen width has to fit the single header byte that carries it.
constexpr int kMaxWidth = 255;
constexpr int kBuckets = 17;
constexpr u64 kMinBreaks = 64;

bool IsWordByte(u8 c) { return c != 9 && c != 10 && c != 13 && c != 32; }

// log2(x) for x >= 1 with 30 fraction bits.
u64 Log2Fix(u64 x) {
  // Scales x into m, at least 2^31 and below 2^32, so m * m cannot overflow 64 bits. Each squaring
  // doubles the logarithm and yields one more fraction bit: for x = 3, m stands for 1.5, its
  // square 2.25 passes 2, so the top fraction bit is set and m is halved.
  const int ip = 63 - __builtin_clzll(x);
  u64 m = ip >= 31 ? x >> (ip - 31) : x << (31 - ip);
  u64 r = static_cast<u64>(ip) << 30;
  for (int i = 29; i >= 0; --i) {
    m = (m * m) >> 31;
    if (m >= (u64{1} << 32)) {
      m >>= 1;
      r |= u64{1} << i;
    }
  }
  return r;
}

// Distances from -7 to 7 get their own buckets 1 to 15, the rest share 0 or 16: at width 80, k =
// 80 gives 8, 73 gives 1 and 72 gives 0.
int Bucket(u64 k, int width) {
  const mkav::i64 d = static_cast<mkav::i64>(k) - width;
  if (d < -7) return 0;
  if (d > 7) return 16;
  return static_cast<int>(d + 8);
}

// Break probability of one bucket, adaptive over its counts.
struct BucketModel {
  u32 c0[kBuckets] = {};
  u32 c1[kBuckets] = {};
  u32 p(int b) const {
    // Half a count is added to each side, so the result is 2048 before any data; after three
    // breaks and no space it is 7 * 4096 / 8 = 3584.
    const u64 v = ((2 * u64{c1[b]} + 1) * 4096) / (2 * (u64{c0[b]} + c1[b]) + 2);
    return static_cast<u32>(std::clamp<u64>(v, 1, 4095));
  }
  void update(int b, int bit) {
    (bit ? c1 : c0)[b] += 1;
    // Halving at a total of 1024 lets recent decisions weigh more; rounding up keeps a nonzero
    // count from dropping to 0.
    if (c0[b] + c1[b] > 1023) {
      c0[b] = (c0[b] + 1) / 2;
      c1[b] = (c1[b] + 1) / 2;
    }
  }
};

// Word bytes from `at` on, capped.
u64 WordRun(const u8* data, u64 n, u64 at) {
  u64 k = 0;
  while (at + k < n && IsWordByte(data[at + k]) && k < kMeasureCap) ++k;
  return k;
}

bool CrlfMode(const u8* data, u64 n) {
  u64 pairs = 0, bare = 0;
  for (u64 l = 0; l < n; ++l) {
    if (data[l] != '\n') continue;
    if (l > 0 && data[l - 1] == '\r') ++pairs;
    else ++bare;
  }
  // A tie, or text without line feeds, counts as LF.
  return pairs > bare;
}

// Calls fn(l, measure, is_break) for every candidate in order.
template <class Fn>
void ForEachCandidate(const u8* data, u64 n, bool crlf, Fn&& fn) {
  u64 line_start = 0;
  for (u64 l = 0; l < n; ++l) {
    const u8 c = data[l];
    if (l >= 1 && IsWordByte(data[l - 1])) {
      u64 after = 0;
      bool is_break = false;
      if (c == ' ') {
        after = l + 1;
      } else if (!crlf && c == '\n') {
        after = l + 1;
        is_break = true;
      } else if (crlf && c == '\r' && l + 1 < n && data[l + 1] == '\n') {
        after = l + 2;
        is_break = true;
      }
      // With a word byte required on both sides, the space written for a break passes the same
      // test in reverse. Line breaks that fail it stay in the text unchanged.
      if (after != 0 && after < n && IsWordByte(data[after])) {
        // The measure is the length the line would have with the next word still on it. The
        // separator counts as one byte even for CRLF, because the reverse direction sees one space
        // there. In "ab cd" the space at l = 2 gives 3 + 2 = 5.
        const u64 k = std::min(l + 1 - line_start + WordRun(data, n, after), kMeasureCap);
        fn(l, k, is_break);
      }
    }
    if (c == '\n') line_start = l + 1;
  }
}

int BestWidth(const u64* spaces, const u64* breaks) {
  int best = kMinWidth;
  u128 best_cost = ~u128{0};
  for (int w = kMinWidth; w <= kMaxWidth; ++w) {
    u64 s[kBuckets] = {}, b[kBuckets] = {};
    // Index 1023 also holds all longer measures; nothing is lost, since it is more than 7 above
    // the largest width and lands in bucket 16.
    for (int k = 0; k < 1024; ++k) {
      s[Bucket(k, w)] += spaces[k];
      b[Bucket(k, w)] += breaks[k];
    }
    u128 cost = 0;
    for (int i = 0; i < kBuckets; ++i) {
      const u64 t = s[i] + b[i];
      if (t == 0) continue;
      const u64 lt = Log2Fix(t);
      // Adds the bucket's entropy: three spaces and one break cost 3 * (2 - 1.585) + 1 * 2, about
      // 3.25 bits.
      if (s[i] != 0) cost += static_cast<u128>(s[i]) * (lt - Log2Fix(s[i]));
      if (b[i] != 0) cost += static_cast<u128>(b[i]) * (lt - Log2Fix(b[i]));
    }
    // The strict comparison keeps the narrowest of equally cheap widths.
    if (cost < best_cost) {
      best_cost = cost;
      best = w;
    }
  }
  return best;
}

std::vector<u8> CodeSide(const u8* data, u64 n, bool crlf, int width) {
  using Port = kavarith::detail::EncPort<kavarith::BufferSink>;
  std::unique_ptr<Port, void (*)(Port*)> port(Port::create_owned(), Port::destroy);
  kavarith::ArithEncoder<12, kavarith::BufferSink> enc(port.get());
  BucketModel model;
  ForEachCandidate(data, n, crlf, [&](u64, u64 k, bool is_break) {
    const int b = Bucket(k, width);
    // The probability is taken before the update, because the decoder knows only the earlier
    // decisions at this point.
    enc.encode(is_break ? 1 : 0, model.p(b));
    model.update(b, is_break ? 1 : 0);
  });
  enc.end_stream();
  const kavarith::BufferSink* sink = port->sink;
  return std::vector<u8>(sink->data, sink->data + sink->length);
}

// Bits it costs to code the decisions by the three bytes before each
// candidate, with 30 fraction bits.
u128 ContextCost(const u8* data, u64 n, bool crlf) {
  std::vector<u16> counts(2u << 18, 0);
  u128 cost = 0;
  ForEachCandidate(data, n, crlf, [&](u64 l, u64, bool is_break) {
    const u32 b1 = data[l - 1];
    const u32 b2 = l >= 2 ? data[l - 2] : 0;
    const u32 b3 = l >= 3 ? data[l - 3] : 0;
    const u32 h = (((b1 * 0x1000193u) ^ b2) * 0x1000193u) ^ b3;
    // The top 18 hash bits pick a slot; space counts fill the lower half of the table, break
    // counts the upper.
    const u32 index = (h * 0x9E3779B1u) >> 14;
    u16* n0 = &counts[index];
    u16* n1 = &counts[(u64{1} << 18) + index];
    u16* mine = is_break ? n1 : n0;
    // The estimated probability is (2 * mine + 1) / (2 * (n0 + n1 + 1)), so the first decision in
    // a slot costs log2(2) - log2(1) = 1 bit.
    cost += Log2Fix(2 * (u64{*n0} + *n1 + 1)) - Log2Fix(2 * u64{*mine} + 1);
    // Counting stops at 60000, so the 16-bit value cannot wrap.
    if (*mine <= 59999) ++*mine;
  });
  return cost;
}

}  // namespace

bool AnalyzeWrap(const u8* data, u64 n, WrapAnalysis* out) {
  if (n == 0) return false;
  u64 printable = 0;
  for (u64 i = 0; i < n; ++i) {
    const u8 c = data[i];
    if ((c >= 0x20 && c <= 0x7E) || c == 9 || c == 10 || c == 13) ++printable;
  }
  if (4 * printable < 3 * n) return false;
  const bool crlf = CrlfMode(data, n);
  std::vector<u64> spaces(1024, 0), breaks(1024, 0);
  u64 break_count = 0, candidates = 0;
  ForEachCandidate(data, n, crlf, [&](u64, u64 k, bool is_break) {
    (is_break ? breaks : spaces)[std::min<u64>(k, 1023)] += 1;
    break_count += is_break ? 1 : 0;
    ++candidates;
  });
  if (break_count < kMinBreaks) return false;
  const int width = BestWidth(spaces.data(), breaks.data());
  std::vector<u8> side = CodeSide(data, n, crlf, width);
  // The side stream must stay below 3.5 bits a break: with 128 breaks, 55 bytes pass and 56 do
  // not.
  if (16 * u64{side.size()} >= 7 * break_count) return false;
  const u128 cost = ContextCost(data, n, crlf);
  // Predicted from the preceding bytes, the decisions must cost at least 3 bits a break and at
  // least twice the side stream's bits; otherwise the layer declines. The shift matches the 30
  // fraction bits of cost.
  if (cost < (static_cast<u128>(3 * break_count) << 30)) return false;
  if (cost < (static_cast<u128>(16 * u64{side.size()}) << 30)) return false;
  out->crlf = crlf;
  out->width = width;
  out->side = std::move(side);
  out->breaks = break_count;
  out->candidates = candidates;
  return true;
}

}  // namespace kavcm

u64 LineWrapFilter::read(u8* buffer, u64 n) {
  if (!prepared_) prepare();
  u64 done = 0;
  if (read_pos_ < forward_.size()) {
    done = std::min<u64>(n, forward_.size() - read_pos_);
    std::memcpy(buffer, forward_.data() + read_pos_, done);
    read_pos_ += done;
  }
  while (plain_ && done < n) {
    const u64 got = source_->read(buffer + done, n - done);
    if (got == 0) break;
    done += got;
  }
  total_read_ += done;
  return done;
}

void LineWrapFilter::read_source(u64 wanted) {
  while (forward_.size() < wanted) {
    const u64 old = forward_.size();
    const u64 piece = std::min<u64>(65536, wanted - old);
    forward_.resize(old + piece);
    const u64 got = source_->read(forward_.data() + old, piece);
    // Trims what the source did not fill, so the size again equals the bytes held.
    forward_.resize(old + got);
    if (got == 0) break;
  }
}

void LineWrapFilter::prepare() {
  prepared_ = true;
  forward_.assign(1, 0);
  // The 2 extra bytes are the leading 0 and one byte that shows whether the source goes past the
  // analyzed prefix.
  read_source(kavcm::kAnalyzedBytes + 2);
  kavcm::WrapAnalysis a;
  if (forward_.size() - 1 > kavcm::kAnalyzedBytes) {
    if (!kavcm::AnalyzeWrap(forward_.data() + 1, kavcm::kAnalyzedBytes, &a)) {
      plain_ = true;
      return;
    }
    read_source(limit_ + 2);
    // Over the limit, the bytes already buffered go out behind the 0 and read streams the rest.
    if (forward_.size() - 1 > limit_) {
      plain_ = true;
      return;
    }
  }
  const u8* data = forward_.data() + 1;
  const u64 n = forward_.size() - 1;
  if (!kavcm::AnalyzeWrap(data, n, &a)) return;  // 0 + the data, all buffered
  // The header is 1, the width, the CRLF flag, the side length and the side stream; the text
  // follows. It is built apart from forward_, since data still points into that buffer.
  std::vector<u8> out = {1, static_cast<u8>(a.width), static_cast<u8>(a.crlf ? 1 : 0)};
  mkav::PutLeb128(out, a.side.size());
  out.insert(out.end(), a.side.begin(), a.side.end());
  out.reserve(out.size() + n);
  u64 copied = 0;
  kavcm::ForEachCandidate(data, n, a.crlf, [&](u64 l, u64, bool is_break) {
    if (!is_break) return;
    out.insert(out.end(), data + copied, data + l);
    out.push_back(' ');
    copied = l + (a.crlf ? 2 : 1);
  });
  out.insert(out.end(), data + copied, data + n);
  forward_ = std::move(out);
}

void LineWrapFilter::write(const u8* data, u64 n) {
  total_written_ += n;
  if (n == 0) return;
  if (plain_) {
    target_->write(data, n);
    return;
  }
  // The damaged_ test is needed because a damaged stream has an empty buffer too, and a later
  // piece starting with 0 would otherwise pass for the start of a plain stream.
  if (reverse_.empty() && !damaged_ && data[0] == 0) {
    plain_ = true;
    if (n > 1) target_->write(data + 1, n - 1);
    return;
  }
  // The wrapped form is made of at most `limit` bytes of text, so its stream
  // stays below twice that; a longer one is damage and is not buffered.
  if (damaged_ || reverse_.size() + n > 2 * limit_) {
    damaged_ = true;
    std::vector<u8>().swap(reverse_);
    return;
  }
  reverse_.insert(reverse_.end(), data, data + n);
}

void LineWrapFilter::finish() {
  if (finished_) return;
  finished_ = true;
  if (!plain_ && !damaged_) restore();
}

void LineWrapFilter::restore() {
  const std::vector<u8>& in = reverse_;
  if (in.size() <= 3) return;
  u64 pos = 3;
  u64 side_len;
  if (!mkav::ReadLeb128(
          [&](u8* b) {
            if (pos >= in.size()) return false;
            *b = in[pos++];
            return true;
          },
          &side_len, {.max_tenth = 1})) {
    return;
  }
  // Comparing with the remaining size avoids a sum that a huge length could wrap.
  if (side_len > in.size() - pos) return;
  const int width = in[1];
  const bool crlf = in[2] != 0;
  using Port = kavarith::detail::DecPort<kavarith::MemorySource>;
  std::unique_ptr<Port, void (*)(Port*)> port(Port::create(in.data() + pos, side_len),
                                              Port::destroy);
  kavarith::ArithDecoder<12, kavarith::MemorySource> dec(port.get());
  kavcm::BucketModel model;
  const u8* text = in.data() + pos + side_len;
  const u64 n = in.size() - pos - side_len;
  std::vector<u8> out;
  out.reserve(std::min<u64>(n + n / 8, u64{1} << 21));
  u64 count = 0;
  for (u64 i = 0; i < n; ++i) {
    const u8 c = text[i];
    // Equals l + 1 - line_start of the forward pass: it includes the current byte and restarts
    // after each line feed.
    ++count;
    if (c == ' ' && i > 0 && kavcm::IsWordByte(text[i - 1]) && i + 1 < n &&
        kavcm::IsWordByte(text[i + 1])) {
      const u64 k = std::min(count + kavcm::WordRun(text, n, i + 1), kavcm::kMeasureCap);
      const int b = kavcm::Bucket(k, width);
      const int bit = dec.decode(model.p(b));
      model.update(b, bit);
      if (bit) {
        if (crlf) out.push_back('\r');
        out.push_back('\n');
        count = 0;
      } else {
        out.push_back(' ');
      }
    } else {
      out.push_back(c);
      if (c == '\n') count = 0;
    }
    // Flushing at 1 MiB keeps the output buffer small however long the text is.
    if (out.size() > 1048575) {
      target_->write(out.data(), out.size());
      out.clear();
    }
  }
  if (!out.empty()) target_->write(out.data(), out.size());
}
