// The image2 region kind.
#include "coders/mathcodec/regions/image2.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "coders/mathcodec/stream/stream_source.h"

namespace mc::m2 {

namespace {

// Splits a raster into residual streams and puts it back together. Forward widens the samples to
// 32 bits behind a run of zeros, predicts every sample from earlier ones, and appends its residual
// to the bucket chosen by the activity of the rows above. Inverse fetches the same streams in the
// same order and rebuilds the samples front to back. No bucket number is stored: activity depends
// on earlier samples alone, so both directions must compute identical activities, table entries
// and predictions. The frame parameters pass through read, whose checks the loops rely on, and
// write, which emits the same layout.
constexpr u64 kMaxBuckets = 256;
// The lookup table has one byte per activity up to the last edge, so this limit caps it at
// 1,048,577 bytes.
constexpr i64 kMaxEdge = 1048576;
// A row wider than this and than its region cannot be meant: the sample
// buffer would be sized by a damaged number.
constexpr u64 kMaxWidth = 8192;
// The decoder's activity runs hold at most this many samples.
constexpr u64 kRun = 4096;

// 32-bit two's complement arithmetic without overflow.
i32 add32(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) + static_cast<u32>(b)); }
i32 sub32(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) - static_cast<u32>(b)); }
// The difference is taken modulo 2^32 and negated when its top bit is set: for 3 and 5, d is
// 0xFFFFFFFE and the result is 2.
u32 absdiff(i32 a, i32 b) {
  const u32 d = static_cast<u32>(a) - static_cast<u32>(b);
  return static_cast<i32>(d) < 0 ? 0 - d : d;
}

// The farthest sample read lies 2w + 1 back, which the 2w + 2 leading zeros cover even for the
// first sample. The nearest lies w - 2 back. At row ends the offsets run on into the adjacent row;
// both directions do the same, so the result still agrees.
u32 activity(const i32* p, u64 w) {
  const i32 n = p[-static_cast<i64>(w)];
  const i32 nw = p[-static_cast<i64>(w) - 1];
  const i32 ne = p[-static_cast<i64>(w) + 1];
  const i32 nww = p[-static_cast<i64>(w) - 2];
  const i32 nee = p[-static_cast<i64>(w) + 2];
  const i32 nn = p[-2 * static_cast<i64>(w)];
  const i32 nnw = p[-2 * static_cast<i64>(w) - 1];
  const i32 nne = p[-2 * static_cast<i64>(w) + 1];
  return absdiff(nw, n) + absdiff(n, ne) + absdiff(ne, nee) + absdiff(nw, nww) + absdiff(n, nn) +
         absdiff(ne, nne) + absdiff(nw, nnw);
}

// Needs left, up and up-left in front of p. The sample at p itself is not read, so inverse can
// call this before that sample exists.
template <int kPredictor>
i32 predict_image2(const i32* p, u64 w) {
  const i32 left = p[-1];
  const i32 up = p[-static_cast<i64>(w)];
  if constexpr (kPredictor == 0) return left;
  if constexpr (kPredictor == 1) return up;
  // The arithmetic shift rounds towards minus infinity: left -3 and up 0 give -2, not -1. Forward
  // and inverse must round alike.
  if constexpr (kPredictor == 2) return add32(left, up) >> 1;
  const i32 upleft = p[-static_cast<i64>(w) - 1];
  if constexpr (kPredictor == 3) return sub32(add32(left, up), upleft);
  // With left 10 and up 20, an up-left of 25 gives 10, an up-left of 5 gives 20, and one of 15
  // gives 10 + 20 - 15 = 15.
  if constexpr (kPredictor == 4) {
    if (upleft >= std::max(left, up)) return std::min(left, up);
    if (upleft <= std::min(left, up)) return std::max(left, up);
    return sub32(add32(left, up), upleft);
  }
}

// An activity equal to an edge stays in the lower bucket. With edges 0 and 10, activity 0 gives
// bucket 0, activity 5 gives 1, and 50 is clamped to 10 and gives 1 as well.
u8 bucket_at(const I2Lut& lut, u32 act) {
  return lut.table[std::min<u64>(act, static_cast<u64>(lut.clamp))];
}

// The cast is unchecked, so the program passed in must really be an FI2, as the one made by read
// is.
const FI2& program_of(const FP& prog) { return static_cast<const FI2&>(prog); }

u64 bucket_count(const FI2& p) { return p.edges.size() + 1; }

// The samples of a region widened to 32 bits behind 2w + 2 zeros.
std::vector<i32> widen_image(const FI2& p, const u8* data, u64 n) {
  const u64 lead = 2 * p.width + 2;
  std::vector<i32> seq(lead + n, 0);
  i32* x = seq.data() + lead;
  const bool sign = p.is_signed == 1;
  for (u64 i = 0; i < n; ++i) {
    if (p.sample_bytes == 1) {
      const u8 v = data[i];
      x[i] = sign ? static_cast<std::int8_t>(v) : v;
    } else {
      const u8* b = data + 2 * i;
      const u16 v = p.big_endian != 0 ? static_cast<u16>(b[0] << 8 | b[1])
                                      : static_cast<u16>(b[1] << 8 | b[0]);
      x[i] = sign ? static_cast<std::int16_t>(v) : v;
    }
  }
  return seq;
}

// Keeps just the low 8 or 16 bits, which are the same for signed and unsigned samples, so the sign
// extension of widen_image needs no undoing.
void narrow(const FI2& p, const i32* x, u64 n, u8* out) {
  for (u64 i = 0; i < n; ++i) {
    const u32 v = static_cast<u32>(x[i]);
    if (p.sample_bytes == 1) {
      out[i] = static_cast<u8>(v);
    } else {
      // The low byte goes second when the high byte comes first: 0x1234 is stored as 12 34 in
      // big-endian order and as 34 12 otherwise.
      out[2 * i + (p.big_endian != 0 ? 1 : 0)] = static_cast<u8>(v);
      out[2 * i + (p.big_endian != 0 ? 0 : 1)] = static_cast<u8>(v >> 8);
    }
  }
}

template <int kPredictor>
void residuals_of(const i32* x, u64 n, u64 w, i32* out) {
  i2_res<kPredictor>(x, 0, n, w, out);
}

// The default case stands for predictor 4, since read refuses larger numbers; rebuild is built the
// same way.
void residuals(int predictor, const i32* x, u64 n, u64 w, i32* out) {
  switch (predictor) {
    case 0: return residuals_of<0>(x, n, w, out);
    case 1: return residuals_of<1>(x, n, w, out);
    case 2: return residuals_of<2>(x, n, w, out);
    case 3: return residuals_of<3>(x, n, w, out);
    default: return residuals_of<4>(x, n, w, out);
  }
}

void rebuild(int predictor, i32* x, u64 n, u64 w, const I2Lut& lut, const i64* biases,
             const Streams& buckets, bool run_mode) {
  switch (predictor) {
    case 0: return i2_inv_t<0>(x, n, w, lut, biases, buckets, run_mode);
    case 1: return i2_inv_t<1>(x, n, w, lut, biases, buckets, run_mode);
    case 2: return i2_inv_t<2>(x, n, w, lut, biases, buckets, run_mode);
    case 3: return i2_inv_t<3>(x, n, w, lut, biases, buckets, run_mode);
    default: return i2_inv_t<4>(x, n, w, lut, biases, buckets, run_mode);
  }
}

// Bucket 0 as run lengths of zeros and the literals between them: run,
// literal, ..., literal, run (the last run may be 0).
mcvec<i64> runs_of(const mcvec<i64>& values) {
  // The values 0 0 5 0 7 become 2 5 1 7 0. A non-empty input gives an odd number of entries,
  // because a closing run is written even when it is 0; an empty bucket stays empty.
  mcvec<i64> out;
  if (values.empty()) return out;
  i64 zeros = 0;
  for (const i64 v : values) {
    if (v == 0) {
      ++zeros;
      continue;
    }
    out.push_back(zeros);
    out.push_back(v);
    zeros = 0;
  }
  out.push_back(zeros);
  return out;
}

[[noreturn]] void past_stream() { fail("image2: bucket past its stream"); }

}  // namespace

I2Lut i2_lut(const std::vector<i64>& edges) {
  I2Lut lut;
  lut.clamp = edges.empty() ? 0 : edges.back();
  lut.table.resize(static_cast<u64>(lut.clamp) + 1);
  // The count of edges moves only forward while j grows, so the table is filled in one pass. That
  // depends on the edges being in increasing order.
  u64 below = 0;
  for (u64 j = 0; j < lut.table.size(); ++j) {
    while (below < edges.size() && edges[below] < static_cast<i64>(j)) ++below;
    lut.table[j] = static_cast<u8>(below);
  }
  return lut;
}

void i2_acts(const i32* x, u64 start, u64 end, u64 width, u32* out) {
  for (u64 i = start; i < end; ++i) out[i - start] = activity(x + i, width);
}

// The subtraction wraps modulo 2^32, and the matching add32 in i2_inv_t undoes it exactly, so no
// residual needs a 33rd bit.
template <int kPredictor>
void i2_res(const i32* x, u64 start, u64 end, u64 width, i32* out) {
  for (u64 i = start; i < end; ++i) out[i - start] = sub32(x[i], predict_image2<kPredictor>(x + i, width));
}

template <int kPredictor>
void i2_inv_t(i32* x, u64 n, u64 width, const I2Lut& lut, const i64* biases,
              const Streams& buckets, bool run_mode) {
  // One read position per bucket, because consecutive samples may draw from different streams.
  std::vector<u64> pos(buckets.size(), 0);
  const mcvec<i64>& zero = buckets[0];
  i64 pending = 0;
  if (run_mode && !zero.empty()) {
    // Run mode streams open with a run length, so it is loaded before the first sample and reading
    // goes on at entry 1.
    pending = zero.data()[0];
    pos[0] = 1;
  }
  // Activities read only the two rows above: a run of width - 2 samples
  // never reads one of its own.
  const u64 run = std::min<u64>(width - 2, kRun);
  u32 acts[kRun];
  // Activities are computed a run ahead of the samples. With width 10 a run is 8 samples, and the
  // last, start + 7, reads no further than start + 7 - 8 = start - 1, which is already rebuilt.
  for (u64 start = 0; start < n; start += run) {
    const u64 end = std::min(n, start + run);
    i2_acts(x, start, end, width, acts);
    for (u64 i = start; i < end; ++i) {
      const u8 b = bucket_at(lut, acts[i - start]);
      const mcvec<i64>& s = buckets[b];
      i64 r;
      if (run_mode && b == 0) {
        // Inside a run the residual is 0: nothing is read from the stream and no bias is added.
        if (pending > 0) {
          --pending;
          x[i] = predict_image2<kPredictor>(x + i, width);
          continue;
        }
        // Once a run is used up, the next bucket 0 sample takes a literal together with the run
        // that follows it, so two entries must remain. In 2 5 1, two exact predictions come first,
        // then residual 5, then one more exact prediction.
        if (s.size() - pos[0] < 2) past_stream();
        r = s.data()[pos[0]];
        pending = s.data()[pos[0] + 1];
        pos[0] += 2;
      } else {
        if (pos[b] >= s.size()) past_stream();
        r = s.data()[pos[b]++];
      }
      // Adds back what forward subtracted with wrap_sub, before the value is cut to 32 bits.
      if (biases != nullptr) r = wrap_add(r, biases[b]);
      x[i] = add32(predict_image2<kPredictor>(x + i, width), static_cast<i32>(static_cast<u32>(r)));
    }
  }
}

// The header only declares this template, so other source files can link against it just for the
// predictors instantiated here.
template void i2_res<0>(const i32*, u64, u64, u64, i32*);
template void i2_res<1>(const i32*, u64, u64, u64, i32*);
template void i2_res<2>(const i32*, u64, u64, u64, i32*);
template void i2_res<3>(const i32*, u64, u64, u64, i32*);
template void i2_res<4>(const i32*, u64, u64, u64, i32*);

std::shared_ptr<FP> KindImage2::read(Rd& rd, u64) const {
  auto p = std::make_shared<FI2>();
  p->width = rd.uv();
  p->sample_bytes = rd.b();
  p->is_signed = rd.b();
  p->big_endian = rd.b();
  p->predictor = rd.b();
  p->flags = rd.b();
  // A width of at least 3 keeps the run length width - 2 in i2_inv_t above zero; with 0 its loop
  // would never advance.
  if (p->width <= 2 || (p->sample_bytes != 1 && p->sample_bytes != 2) || p->predictor > 4 ||
      p->flags > 3) {
    fail("bad image2 frame");
  }
  const u64 buckets = rd.uv();
  // At most 256 buckets, so that a bucket number fits the u8 table entries.
  if (buckets == 0 || buckets > kMaxBuckets) fail("bad image2 bucket count");
  for (u64 j = 0; j + 1 < buckets; ++j) {
    const u64 e = rd.uv();
    // Strictly increasing edges are what the single pass in i2_lut and the use of the last edge as
    // clamp rely on.
    if (e > static_cast<u64>(kMaxEdge) || (j > 0 && static_cast<i64>(e) <= p->edges.back())) {
      fail("bad image2 edge");
    }
    p->edges.push_back(static_cast<i64>(e));
  }
  const bool run_mode = (p->flags & kImage2Runs) != 0;
  if (run_mode && (p->edges.empty() || p->edges[0] != 0)) {
    fail("image2 run mode needs a zero-activity bucket");
  }
  if ((p->flags & kImage2Biases) != 0) {
    for (u64 j = 0; j < buckets; ++j) p->biases.push_back(UnZigZag(rd.uv()));
    // A run sample decodes to residual 0 whatever bias[0] is: such a
    // program never decodes to what its forward coded.
    if (run_mode && p->biases[0] != 0) fail("bad image2 frame");
  }
  return p;
}

void KindImage2::write(const FP& prog, mcvec<u8>& out) const {
  const FI2& p = program_of(prog);
  put_uv(out, p.width);
  for (const i32 v : {p.sample_bytes, p.is_signed, p.big_endian, p.predictor, p.flags}) {
    out.push_back(static_cast<u8>(v));
  }
  put_uv(out, p.edges.size() + 1);
  for (const i64 e : p.edges) put_uv(out, static_cast<u64>(e));
  // Biases are written only under their flag, as read looks for them only then; otherwise it would
  // leave their bytes for whatever is read next.
  if ((p.flags & kImage2Biases) != 0) {
    for (const i64 b : p.biases) put_uv(out, ZigZag(b));
  }
}

void KindImage2::forward(const FP& prog, const u8* data, u64 len, Streams& streams) const {
  const FI2& p = program_of(prog);
  const u64 sb = static_cast<u64>(p.sample_bytes);
  const u64 n = len / sb;
  const u64 w = p.width;
  const std::vector<i32> seq = widen_image(p, data, n);
  const i32* x = seq.data() + 2 * w + 2;
  const I2Lut lut = i2_lut(p.edges);
  std::vector<u32> acts(n);
  i2_acts(x, 0, n, w, acts.data());
  std::vector<i32> res(n);
  residuals(p.predictor, x, n, w, res.data());
  std::vector<u64> counts(bucket_count(p), 0);
  // Counting first lets every bucket reserve its final size before the values are pushed.
  for (u64 i = 0; i < n; ++i) ++counts[bucket_at(lut, acts[i])];
  Streams buckets(bucket_count(p));
  for (u64 b = 0; b < buckets.size(); ++b) buckets[b].reserve(counts[b]);
  const bool biased = (p.flags & kImage2Biases) != 0;
  for (u64 i = 0; i < n; ++i) {
    const u8 b = bucket_at(lut, acts[i]);
    const i64 v = res[i];
    buckets[b].push_back(biased ? wrap_sub(v, p.biases[b]) : v);
  }
  // Run lengths need the finished bucket, so this follows the loop. Biases have been subtracted by
  // then, which is why read demands a zero bias for bucket 0 in run mode.
  if ((p.flags & kImage2Runs) != 0) buckets[0] = runs_of(buckets[0]);
  for (mcvec<i64>& s : buckets) streams.push_back(std::move(s));
  // The odd byte of a 16-bit raster, if there is one. The stream is appended even when empty,
  // because inverse fetches it regardless.
  streams.push_back(mcvec<i64>(data + n * sb, data + len));
}

void KindImage2::inverse(const FP& prog, tv::Src& src, u8* out, u64 len) const {
  const FI2& p = program_of(prog);
  if (p.width > std::max(len, kMaxWidth)) fail("bad image2 frame");
  const u64 sb = static_cast<u64>(p.sample_bytes);
  const u64 n = len / sb;
  const bool run_mode = (p.flags & kImage2Runs) != 0;
  Streams buckets;
  u64 total = 0;
  for (u64 b = 0; b < bucket_count(p); ++b) {
    buckets.push_back(src.get("s"));
    total += buckets.back().size();
  }
  // Without runs there is one entry per sample. Together with the per-bucket check during
  // rebuilding, this means every stream is used up exactly. In run mode the sizes do not add up to
  // n, so the test is left out.
  if (!run_mode && total != n) fail("image2 length");
  const I2Lut lut = i2_lut(p.edges);
  std::vector<i32> seq(2 * p.width + 2 + n, 0);
  i32* x = seq.data() + 2 * p.width + 2;
  const i64* biases = (p.flags & kImage2Biases) != 0 ? p.biases.data() : nullptr;
  rebuild(p.predictor, x, n, p.width, lut, biases, buckets, run_mode);
  narrow(p, x, n, out);
  const mcvec<i64> tail = src.get("s");
  if (tail.size() != len % sb) fail("tail length");
  for (u64 i = 0; i < tail.size(); ++i) out[n * sb + i] = static_cast<u8>(tail.data()[i]);
}

}  // namespace mc::m2
