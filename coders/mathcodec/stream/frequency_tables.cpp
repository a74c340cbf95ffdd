// Frequency tables of the rANS-coded plans, the plan header writer and the 8-state rANS encoder.
#include "coders/mathcodec/stream/frequency_tables.h"

#include <algorithm>
#include <bit>

#include "coders/mathcodec/numerics/thread_state.h"

namespace mc {

// Holds both ends of the table format and the encoder that uses the tables. Values are counted
// into buckets, frequencies are written into plan headers by `hp_table` and read back by
// `hg_table`, and `rans_encode` codes symbols with the frequencies, their prefix sums and
// reciprocals. Writer and reader must agree bit for bit, and `table_cost` repeats the writer's
// choices. The bucket histogram cache is shared per thread with the plan chooser.
void BucketHist::add(i64 v, u64 times) {
  const u64 z = ZigZag(v);
  if (z < 16) {
    counts[z] += times;
    return;
  }
  const int length = bitlen(z);
  // The value 100 has zigzag 200 and bit length 8, so it lands in bucket 24 with 7 raw bits.
  counts[16 + length] += times;
  raw_bits += times * static_cast<u64>(length - 1);
}

namespace tv {

thread_local std::array<u64, kBuckets> g_bp_bc{};
thread_local u64 g_bp_raw = 0;

void bucket_hist(const i64* values, u64 n, const SPlan& plan, BucketHist& hist) {
  hist = BucketHist();
  // The cache is not checked against `values`, so this must be called before another stream is
  // planned on the same thread.
  if (plan.mode == 3 && g_bp_have) {
    hist.counts = g_bp_bc;
    hist.raw_bits = g_bp_raw;
  } else if (plan.mode == 2) {
    for (u64 i = 0; i < plan.dict.values.size(); ++i) {
      // One step per distinct value gives the same histogram as scanning the whole stream.
      hist.add(plan.dict.values[i], plan.dict.counts[i]);
    }
  } else {
    for (u64 i = 0; i < n; ++i) hist.add(values[i]);
  }
}

}  // namespace tv

void build_dtab(const mcvec<u32>& freq, int scale, mcvec<u64>& dtab) {
  dtab.resize(u64{1} << scale);
  u64* out = dtab.data();
  u64 at = 0;
  for (u64 i = 0; i < freq.size(); ++i) {
    const u64 f = freq.data()[i];
    // Checked before writing, so a table summing to more than 2^scale cannot write past the end.
    if (at + f > dtab.size()) mcvec_out_of_range();
    // Frequencies {3, 1} at scale 2 give slots 0 to 2 to symbol 0 with j = 0, 1, 2, and slot 3 to
    // symbol 1 with j = 0.
    for (u64 j = 0; j < f; ++j) out[at + j] = i << 32 | f << 16 | j;
    at += f;
  }
}

void make_cum(const mcvec<u32>& freq, mcvec<u32>& cum) {
  cum.resize(freq.size());
  u32 sum = 0;
  for (u64 i = 0; i < freq.size(); ++i) {
    // Stored before adding, so {3, 1, 4} gives {0, 3, 4}.
    cum.data()[i] = sum;
    sum += freq.data()[i];
  }
}

namespace tv {

namespace {

// Significant bits of f below its top bit.
int span(u32 f) { return f < 2 ? 0 : bitlen(f) - 1 - std::countr_zero(f); }

// The symbol whose frequency is implied: greatest span, then greatest
// frequency, then lowest index.
u64 implied_symbol(const mcvec<u32>& freq) {
  // Leaving out the widest frequency keeps u small, and u caps the mantissa bits of all the
  // others.
  u64 o = 0;
  for (u64 i = 1; i < freq.size(); ++i) {
    const int a = span(freq.data()[i]), b = span(freq.data()[o]);
    if (a > b || (a == b && freq.data()[i] > freq.data()[o])) o = i;
  }
  return o;
}

}  // namespace

void hp_table(BW& bw, const mcvec<u32>& freq, int base) {
  const u64 o = implied_symbol(freq);
  int u = 0;
  int w = 0;
  u64 order_cost[4] = {0, 0, 0, 0};
  u64 others = 0;
  for (u64 i = 0; i < freq.size(); ++i) {
    if (i == o) continue;
    const u32 f = freq.data()[i];
    // Dictionary values all occur, so base 1 saves coding a length of 0; a zero frequency is not
    // allowed there.
    const u64 jp = static_cast<u64>(bitlen(f) - base);
    u = std::max(u, span(f));
    w = std::max(w, bitlen(jp));
    for (int k = 0; k < 4; ++k) order_cost[k] += eg_bits(jp, k);
    ++others;
  }
  int code = 0;
  for (int k = 1; k < 4; ++k) {
    if (order_cost[k] < order_cost[code]) code = k;
  }
  // Code 4 means fixed w-bit lengths, codes 0 to 3 the order of the variable code; a tie keeps the
  // variable one.
  if (static_cast<u64>(w) * others < order_cost[code]) code = 4;
  hp_vb(bw, o);
  bw.put(static_cast<u64>(u), 4);
  bw.put(static_cast<u64>(code), 3);
  if (code == 4) bw.put(static_cast<u64>(w), 4);
  for (u64 i = 0; i < freq.size(); ++i) {
    if (i == o) continue;
    const u32 f = freq.data()[i];
    const int length = bitlen(f);
    const u64 jp = static_cast<u64>(length - base);
    if (code == 4) {
      bw.put(jp, w);
    } else {
      hp_eg(bw, jp, code);
    }
    // Lengths 0 and 1 already say that the frequency is 0 or 1.
    if (length < 2) continue;
    const int j = length - 1;
    if (j <= u) {
      bw.put(f & ((u32{1} << j) - 1), j);
    } else {
      // The dropped low bits are zero because no written span exceeds u. With u = 2, f = 14 (1110)
      // writes 3, and the reader restores 8 | 3 << 1 = 14.
      bw.put((f >> (j - u)) & ((u32{1} << u) - 1), u);
    }
  }
}

void hg_table(BR& br, u64 n, mcvec<u32>& freq, int scale, int base) {
  const u64 o = hg_vb(br);
  const int u = static_cast<int>(br.get(4));
  const int code = static_cast<int>(br.get(3));
  const int w = code == 4 ? static_cast<int>(br.get(4)) : 0;
  // Checked before the index is used; it also rejects n = 0.
  if (o >= n) fail("bad frequency table");
  freq.assign(n, 0);
  const u64 total = u64{1} << scale;
  u64 sum = 0;
  for (u64 i = 0; i < n; ++i) {
    if (i == o) continue;
    const u64 jp = code < 4 ? hg_eg(br, code) : code == 4 ? br.get(w) : 0;
    // A frequency of 2^scale or more can never fit beside the implied one.
    if (jp > 64) fail("bad frequency table");
    const u64 length = jp + static_cast<u64>(base);
    u64 f = length;
    if (length >= 2) {
      const u64 j = length - 1;
      // Keeps the shifts below in range and each frequency under 2^scale.
      if (j >= static_cast<u64>(scale)) fail("bad frequency table");
      const int jj = static_cast<int>(j);
      f = jj <= u ? (u64{1} << jj) | br.get(jj) : (u64{1} << jj) | br.get(u) << (jj - u);
    }
    sum += f;
    // Tested after each addition, so the implied symbol is left with at least 1.
    if (sum >= total) fail("bad frequency table");
    freq.data()[i] = static_cast<u32>(f);
  }
  freq.data()[o] = static_cast<u32>(total - sum);
}

void hp_plan(BW& bw, const SPlan& plan, int width, bool no_table) {
  bw.put(static_cast<u64>(plan.mode), 3);
  if (plan.mode == 0) return;
  // This mode has its own short header: the count is replaced by one flag bit when it is marked
  // the same.
  if (plan.mode == 5) {
    bw.put(plan.same_count ? 1 : 0, 1);
    if (!plan.same_count) hp_vb(bw, plan.count);
    hp_eg(bw, static_cast<u64>(plan.recent), 0);
    return;
  }
  hp_vb(bw, plan.count);
  if (plan.mode == 1) {
    hp_vb(bw, ZigZag(plan.value));
  } else if (plan.mode == 4) {
    hp_vb(bw, ZigZag(plan.min));
    bw.put(static_cast<u64>(width), 6);
  } else if (plan.mode == 3) {
    bw.put(static_cast<u64>(plan.lo), 7);
    bw.put(static_cast<u64>(plan.hi), 7);
    if (!no_table) hp_table(bw, plan.freq, 0);
  } else if (plan.mode == 2) {
    const mcvec<i64>& v = plan.dict.values;
    // Three bits hold scales 10 to 17; the plan chooser uses 12 to 16.
    bw.put(static_cast<u64>(plan.scale - 10), 3);
    hp_vb(bw, v.size());
    hp_vb(bw, ZigZag(v[0]));
    const int k = gap_order(v.data(), v.size());
    bw.put(static_cast<u64>(k), 4);
    if (k != 15) {
      for (u64 i = 1; i < v.size(); ++i) {
        // Values must be ascending and distinct, so each gap is at least 1 and is stored less one:
        // 10 then 14 writes 3. Unsigned subtraction keeps wide gaps from overflowing.
        hp_eg(bw, static_cast<u64>(v.data()[i]) - static_cast<u64>(v.data()[i - 1]) - 1, k);
      }
    }
    if (!no_table) hp_table(bw, plan.freq, 1);
  }
}

// Runs the real writer on a scratch buffer, so the price follows any change to the header format.
double hdr_bits(const SPlan& plan, int width, bool no_table) {
  std::vector<u8> scratch;
  BW bw(scratch);
  hp_plan(bw, plan, width, no_table);
  return static_cast<double>(bw.bits());
}

}  // namespace tv

void rans_recip(const mcvec<u32>& freq, mcvec<u64>& recip) {
  recip.resize(freq.size());
  for (u64 i = 0; i < freq.size(); ++i) {
    const u32 f = freq.data()[i];
    // For f = 1 the formula would wrap to 0, which is why the encoder handles 1 by itself. For f =
    // 4096 it gives 2^52, an exact shift.
    recip.data()[i] = f < 2 ? 0 : ~u64{0} / f + 1;
  }
}

void rans_encode(const std::vector<RansStream>& streams, std::vector<u8>& out) {
  u64 symbols = 0;
  for (const RansStream& s : streams) symbols += s.count;
  std::vector<u8> emitted;
  emitted.reserve(2 * symbols + 32);
  u32 state[kRansStates];
  std::fill(state, state + kRansStates, kRansLow);
  // rANS decodes in the opposite order to encoding, so streams and symbols are taken backwards and
  // the bytes reversed at the end.
  for (u64 m = streams.size(); m-- > 0;) {
    const RansStream& s = streams[m];
    for (u64 i = s.count; i-- > 0;) {
      // The index restarts with each stream, but the states carry over from one stream to the
      // next.
      u32& x = state[i % kRansStates];
      const u16 sym = s.symbols[i];
      const u32 f = s.freq[sym];
      // Renormalising below this bound keeps the new state under 2^31: f = 1024 at scale 12 gives
      // 2^29. The frequency must not be 0, or the loop below would not end.
      const u64 bound = u64{f} << (31 - s.scale);
      while (x >= bound) {
        emitted.push_back(static_cast<u8>(x));
        x >>= 8;
      }
      const u32 q = f == 1 ? x
                           : static_cast<u32>((static_cast<unsigned __int128>(x) * s.recip[sym]) >> 64);
      // This is (x / f) << scale plus x mod f plus the symbol's start. With x = 2^23, f = 1024,
      // scale 12 and start 100, q is 8192 and the state becomes 2^25 + 100.
      x = (q << s.scale) + (x - q * f) + s.cum[sym];
    }
  }
  // Pushed last state first and low byte first, so that the reversal puts state 0 in front in
  // big-endian order.
  for (int k = kRansStates - 1; k >= 0; --k) {
    for (int b = 0; b < 4; ++b) emitted.push_back(static_cast<u8>(state[k] >> (8 * b)));
  }
  out.insert(out.end(), emitted.rbegin(), emitted.rend());
}

}  // namespace mc
