// Image2 planning: predictor, activity edges and run mode.
#include "coders/mathcodec/discovery/image2_plan.h"

#include <algorithm>
#include <array>

#include "coders/mathcodec/numerics/deterministic_math.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/regions/image2.h"

// Compiled with -ffp-contract=off: the costs are fixed binary64 sequences.

namespace mc::m2 {

namespace {

// Measures three windows of rows, sorting each sample by its activity and by its residual class
// under each of five predictors. Activity quantiles become the candidate edges and cut the samples
// into cells; prefix sums over the cells then let a dynamic programme price any run of cells as
// one bucket. A predictor replaces the plan only when it beats plan.cost, so the cost passed in is
// the bar to clear. The run flag is decided last, from the chosen edges and predictor.
constexpr int kClasses = 81;  // residual classes 0..80; entry 81 the extra bits
constexpr int kCells = kClasses + 1;
constexpr u32 kActCap = 65535;
constexpr int kPredictors = 5;

using Hist = std::array<double, kCells>;

// Residual class: z for z <= 15, else 16 + bit length of z.
u8 image2_class_of(i32 e) {
  // Zigzag folding keeps small magnitudes small: 0, -1, 1, -2 become 0, 1, 2, 3. A residual of 8
  // gives z = 16, five bits long, hence class 21, so classes 16 to 20 stay empty.
  const u32 z = e >= 0 ? 2 * static_cast<u32>(e) : 2 * (0 - static_cast<u32>(e)) - 1;
  return static_cast<u8>(z <= 15 ? z : 16 + static_cast<u32>(bitlen(z)));
}

void residual_classes(int p, const i32* x, u64 start, u64 end, u64 w, i32* tmp, u8* out) {
  switch (p) {
    case 0: i2_res<0>(x, start, end, w, tmp); break;
    case 1: i2_res<1>(x, start, end, w, tmp); break;
    case 2: i2_res<2>(x, start, end, w, tmp); break;
    case 3: i2_res<3>(x, start, end, w, tmp); break;
    default: i2_res<4>(x, start, end, w, tmp); break;
  }
  for (u64 i = 0; i < end - start; ++i) out[i] = image2_class_of(tmp[i]);
}

// Bits of a bucket made of the class counts d (and extra bits d[81]).
double bucket_cost(const Hist& d, double scale) {
  int nz = 0;
  double tot = 0;
  for (int c = 0; c < kClasses; ++c) {
    if (d[c] > 0) {
      ++nz;
      tot = tot + d[c];
    }
  }
  // An empty bucket must leave here, since the formula below would divide by zero and count nz - 1
  // as -1.
  if (tot == 0) return 0;
  double s = 0;
  for (int c = 0; c < kClasses; ++c) {
    if (d[c] > 0) s = s + -d[c] * dmath::log2(d[c] / tot);
  }
  // Entropy, extra bits and 0.72 per further class grow with the region, while g_i2_tb is charged
  // once per class present whatever the region's size.
  return scale * (d[kClasses] + s + 0.72 * static_cast<double>(nz - 1)) +
         static_cast<double>(nz) * g_i2_tb;
}

}  // namespace

void image2_plan(const u8* data, u64 len, int big_endian, u64 width, I2Plan& plan) {
  const u64 w = width;
  if (w == 0) return;
  const u64 rows = len / 2 / w;
  u64 o = std::max<u64>(2, g_i2_sample / w);
  // Short rasters shrink the windows: 100 rows with o = 40 fall below 123, so o becomes 33.
  if (rows < 3 * o + 3) o = rows / 3;
  // These limits also keep `per` positive: the smallest case, o = 4 and w = 8, leaves 32 - 18 = 14
  // samples.
  if (o <= 3 || w <= 7) return;

  const u64 lead = 2 * w + 2;
  const u64 per = o * w - lead;  // measured samples per window
  const u64 cnt = 3 * per;
  if (cnt < 1000) return;
  std::vector<u16> acts(cnt);
  std::vector<u8> classes(cnt * kPredictors);
  std::vector<u64> act_hist(kActCap + 1, 0);
  {
    std::vector<i32> seq(lead + o * w);
    std::vector<u32> a(per);
    std::vector<i32> tmp(per);
    std::vector<u8> cls(per);
    for (u64 k = 1; k <= 3; ++k) {
      const u64 row0 = k * (rows - o) / 4;
      const u8* src = data + 2 * row0 * w;
      // The window starts `lead` entries into seq, so indexes down to -lead read zeros and stay
      // inside the vector.
      i32* x = seq.data() + lead;
      for (u64 i = 0; i < o * w; ++i) {
        const u8* b = src + 2 * i;
        x[i] = big_endian != 0 ? (b[0] << 8 | b[1]) : (b[1] << 8 | b[0]);
      }
      const u64 base = (k - 1) * per;
      i2_acts(x, lead, o * w, w, a.data());
      for (u64 i = 0; i < per; ++i) {
        const u16 act = static_cast<u16>(std::min(a[i], kActCap));
        acts[base + i] = act;
        ++act_hist[act];
      }
      for (int p = 0; p < kPredictors; ++p) {
        residual_classes(p, x, lead, o * w, w, tmp.data(), cls.data());
        for (u64 i = 0; i < per; ++i) classes[(base + i) * kPredictors + p] = cls[i];
      }
    }
  }

  std::vector<i64> cand;
  {
    u64 running = 0;
    u64 j = 1;
    for (u64 m = 0; m < kActCap && j <= 31; ++m) {
      running += act_hist[m];
      // Adds a candidate edge each time another 1/32 of the samples is passed. One common activity
      // can pass several at once and is stored once: with 1900 of 3200 samples at 0, j runs to 20
      // but only one edge 0 is added.
      while (j <= 31 && running > 0 && running >= cnt * j / 32) {
        if (cand.empty() || cand.back() != static_cast<i64>(m)) cand.push_back(static_cast<i64>(m));
        ++j;
      }
    }
  }
  if (cand.empty()) return;
  const u64 q = cand.size();
  std::vector<u8> cell_of(kActCap + 1);
  {
    u64 c = 0;
    // Cell c holds activities above cand[c - 1] up to and including cand[c]; cell q takes
    // everything above the last candidate.
    for (u64 m = 0; m <= kActCap; ++m) {
      while (c < q && static_cast<i64>(m) > cand[c]) ++c;
      cell_of[m] = static_cast<u8>(c);
    }
  }
  const double scale = static_cast<double>(len / 2) / static_cast<double>(cnt);

  std::vector<u64> parent(q + 2);
  for (int p = 0; p < kPredictors; ++p) {
    std::vector<Hist> cells(q + 1, Hist{});
    for (u64 i = 0; i < cnt; ++i) {
      const u8 c = classes[i * kPredictors + p];
      Hist& h = cells[cell_of[acts[i]]];
      h[c] = h[c] + 1;
      // From class 21 on, z has c - 16 bits and its leading one is implied by the class, so c - 17
      // bits remain: 4 for z = 16.
      if (c >= 21) h[kClasses] = h[kClasses] + (c - 17);
    }
    std::vector<Hist> prefix(q + 2, Hist{});
    for (u64 u = 1; u <= q + 1; ++u) {
      for (int c = 0; c < kCells; ++c) prefix[u][c] = prefix[u - 1][c] + cells[u - 1][c];
    }
    std::vector<double> best(q + 2, 1e300);
    best[0] = 0;
    // best[u] is the lowest price of the first u cells and parent[u] the cell where their last
    // bucket starts.
    for (u64 u = 1; u <= q + 1; ++u) {
      for (u64 g = 0; g < u; ++g) {
        Hist d;
        for (int c = 0; c < kCells; ++c) d[c] = prefix[u][c] - prefix[g][c];
        const double total = best[g] + bucket_cost(d, scale);
        if (total < best[u]) {
          best[u] = total;
          parent[u] = g;
        }
      }
    }
    if (best[q + 1] < plan.cost) {
      plan.cost = best[q + 1];
      plan.predictor = p;
      plan.edges.clear();
      // A bucket starting at cell g has cand[g - 1] as its lower edge. With q = 3, parent[4] = 2
      // and parent[2] = 0, the single edge is cand[1].
      for (u64 u = q + 1; parent[u] != 0; u = parent[u]) plan.edges.push_back(cand[parent[u] - 1]);
      std::reverse(plan.edges.begin(), plan.edges.end());
    }
  }

  plan.flags = 0;
  if (!plan.edges.empty() && plan.edges.front() == 0) {
    u64 z = 0, zz = 0;
    for (u64 i = 0; i < cnt; ++i) {
      if (acts[i] != 0) continue;
      ++z;
      if (classes[i * kPredictors + plan.predictor] == 0) ++zz;
    }
    // Run mode needs at least a twentieth of the samples flat and nearly all of those with zero
    // residual: of 640 flat samples, at least 630.
    if (z >= cnt / 20 && zz >= z - z / 64) plan.flags = kImage2Runs;
  }
}

}  // namespace mc::m2
