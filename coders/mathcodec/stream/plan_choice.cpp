// The cheapest coding plan of one integer stream.
#include "coders/mathcodec/stream/plan_choice.h"

#include <algorithm>

#include "coders/mathcodec/numerics/deterministic_math.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/stream/frequency_scaling.h"
#include "coders/mathcodec/stream/frequency_tables.h"

namespace mc::tv {

namespace {

// Prices the ways to code a stream and leaves the cheapest in the caller's plan. `best_plan`
// settles empty and most constant streams at once, then sets fixed-width coding against a
// dictionary and a bucket plan, with short cuts that avoid building tables unlikely to win. A
// dictionary's counts also supply the bucket histogram, which saves a second pass over the values.
// That histogram is left in the thread's cache for `bucket_hist`.
constexpr double kUnusable = 1e300;
// Streams up to this many values may have up to 4096 distinct ones.
constexpr u64 kSmallStream = 8193;
// Streams above this many values may skip the bucket plan on a sample.
constexpr u64 kSampledStream = 8191;
constexpr u64 kSampleStep = 8;

void hist_of_dict(const Dict& dict, BucketHist& hist) {
  hist = BucketHist();
  for (u64 i = 0; i < dict.values.size(); ++i) hist.add(dict.values[i], dict.counts[i]);
}

// -sum c x log2(c / total) over the non-zero counts.
template <class Counts>
double entropy(const Counts& counts, u64 total) {
  const double t = static_cast<double>(total);
  double e = 0;
  for (const u64 c : counts) {
    // Counts 1, 1 and 2 with total 4 give 2 + 2 + 2 = 6 bits. The total must be the sum of the
    // counts.
    if (c != 0) e -= static_cast<double>(c) * dmath::log2(static_cast<double>(c) / t);
  }
  return e;
}

// Bits the gaps between the ascending dictionary values take in a mode-2
// header (0 when they are consecutive).
double gap_bits(const mcvec<i64>& values) {
  const int k = gap_order(values.data(), values.size());
  if (k == 15) return 0;
  u64 bits = 0;
  for (u64 i = 1; i < values.size(); ++i) {
    bits += eg_bits(static_cast<u64>(values.data()[i]) - static_cast<u64>(values.data()[i - 1]) - 1,
                    k);
  }
  return static_cast<double>(bits);
}

// The scales a dictionary of `distinct` values is priced at, in order.
void dict_scales(u64 distinct, u64 n, int out[3], int* count) {
  static constexpr struct {
    u64 up_to;
    int scales[3];
  } kTriples[] = {{2048, {12, 14, 16}},
                  {4096, {13, 15, 16}},
                  {8192, {14, 16, 16}},
                  {16384, {15, 16, 16}},
                  {~u64{0}, {16, 16, 16}}};
  // The last row accepts any size, so a triple is always found.
  const int* triple = nullptr;
  for (const auto& t : kTriples) {
    if (distinct <= t.up_to) {
      triple = t.scales;
      break;
    }
  }
  *count = 0;
  for (int j = 0; j < 3; ++j) {
    const int v = triple[j];
    // The first scale is tried for streams of any length, the finer ones from 12 values per
    // distinct value up. With 1000 distinct, 20,000 values try 12, 14 and 16, but 5000 values just
    // 12. With 6000 distinct, 16 is barred because the first scale is 14.
    const bool admitted =
        j == 0 || (n >= 12 * distinct && (v < 16 || triple[0] <= 13));
    // Every distinct value needs at least one unit of the table.
    if (admitted && (u64{1} << v) >= distinct) out[(*count)++] = v;
  }
}

// Completes `candidate` (mode 2, its dictionary built) with the scale and
// table of its cheapest admitted scale; returns that cost.
double price_dict(SPlan& candidate, u64 n) {
  int scales[3];
  int count = 0;
  dict_scales(candidate.dict.values.size(), n, scales, &count);
  double cost = kUnusable;
  int best_scale = 0;
  mcvec<u32> best_table;
  for (int j = 0; j < count; ++j) {
    mcvec<u32> table;
    const double c = dict_scale_cost(candidate, scales[j], table);
    if (c < cost) {
      cost = c;
      best_scale = scales[j];
      best_table = std::move(table);
    }
  }
  // Pricing leaves the last tried scale in the candidate, so the winner has to be put back.
  candidate.scale = best_scale;
  candidate.freq = std::move(best_table);
  make_cum(candidate.freq, candidate.cum);
  return cost;
}

}  // namespace

double dict_scale_cost(SPlan& plan, int scale, mcvec<u32>& table) {
  const Dict& dict = plan.dict;
  mcvec<u32> normal;
  normalize(dict.counts.data(), dict.counts.size(), scale, normal);
  // Set before the header is priced, since the header contains the scale.
  plan.scale = scale;
  const double header = hdr_bits(plan, 0, true);
  double cost = kUnusable;
  mcvec<u32> q;
  for (const int p : kQuantPrecisions) {
    if (!quant_freq(normal, p, scale, q)) continue;
    const double c = header + table_cost(q, 1) + ent_bits_t(dict.counts.data(), q, scale);
    if (c < cost) {
      cost = c;
      table = q;
    }
  }
  // When no table is usable the cost stays at its limit and `table` is left as it was.
  return cost;
}

void best_plan(const i64* values, u64 n, SPlan& plan, int& width) {
  // Cleared first, so an early return cannot leave the previous stream's histogram looking valid.
  g_bp_have = false;
  plan = SPlan();
  plan.count = n;
  width = 0;
  if (n == 0) return;
  const auto [lo, hi] = std::minmax_element(values, values + n);
  plan.min = *lo;
  plan.max = *hi;
  // A minimum below -2^62, or of 2^62 and above, has a 64-bit zigzag. Such streams skip modes 1, 2
  // and 4, whose headers write a value's zigzag, and get the bucket plan.
  const int zb = bitlen(ZigZag(plan.min));
  if (plan.min == plan.max && zb < 64) {
    plan.mode = 1;
    plan.value = plan.min;
    return;
  }
  double cost = kUnusable;
  // The unsigned difference stays correct where a signed one could overflow.
  const int w = bitlen(static_cast<u64>(plan.max) - static_cast<u64>(plan.min));
  if (w <= 56 && zb < 64) {
    plan.mode = 4;
    width = w;
    cost = static_cast<double>(n) * w + hdr_bits(plan, w, false);
  }

  // The dictionary counts the bucket histogram whether or not its plan wins.
  SPlan candidate = plan;
  candidate.mode = 2;
  bool have_dict = false;
  BucketHist hist;
  bool have_hist = false;
  SPlan bucket;
  double bucket_cost = kUnusable;
  if (zb < 64) {
    // A stream of 100,000 values may have up to 50,000 distinct ones; from 131,072 values on the
    // limit stays at 65536, the most that scale 16 can hold.
    candidate.dict.limit =
        static_cast<i64>(n <= kSmallStream ? 4096 : std::min<u64>(n / 2, 65536));
    have_dict = candidate.dict.build(values, n, plan.min, plan.max);
    bool keep = have_dict;
    if (have_dict && candidate.dict.values.size() >= 64) {
      hist_of_dict(candidate.dict, hist);
      have_hist = true;
      bucket_plan_cost(hist, bucket, bucket_cost, n, plan.min, plan.max);
      // Entropy and gaps leave out the frequency table, so this is an optimistic price. If even
      // that exceeds the bucket plan, pricing the scales is skipped.
      const double e = entropy(candidate.dict.counts, n) + gap_bits(candidate.dict.values);
      keep = !(e > bucket_cost);
    }
    if (keep) {
      const double c = price_dict(candidate, n);
      if (c < cost) {
        cost = c;
        plan = std::move(candidate);
        width = 0;
      }
    }
  }
  // A winning dictionary was moved into `plan`, so the counts must be read from wherever they now
  // are.
  const Dict* dict = !have_dict ? nullptr : plan.mode == 2 ? &plan.dict : &candidate.dict;

  if (plan.mode == 2 && n > kSampledStream) {
    BucketHist sample;
    u64 taken = 0;
    for (u64 i = 0; i < n; i += kSampleStep, ++taken) sample.add(values[i]);
    const double r = static_cast<double>(sample.raw_bits);
    const double h = entropy(sample.counts, taken);
    // The sample's bits are scaled by 8 and cut by a tenth as a margin: 5000 bits become 36,000,
    // which ends the search if the dictionary costs 30,000. The cache then stays invalid, and
    // `bucket_hist` uses the dictionary's counts.
    if (0.9 * 8 * (r + h) > cost) return;
  }

  if (!have_hist) {
    if (dict != nullptr) {
      hist_of_dict(*dict, hist);
    } else {
      hist = BucketHist();
      for (u64 i = 0; i < n; ++i) hist.add(values[i]);
    }
    bucket_plan_cost(hist, bucket, bucket_cost, n, plan.min, plan.max);
  }
  // Kept even when the bucket plan loses, though `bucket_hist` reads it just for mode 3.
  g_bp_bc = hist.counts;
  g_bp_raw = hist.raw_bits;
  g_bp_have = true;
  // A tie keeps the earlier plan. The width belongs to mode 4, so it is reset.
  if (bucket_cost < cost) {
    plan = std::move(bucket);
    make_cum(plan.freq, plan.cum);
    width = 0;
  }
}

}  // namespace mc::tv
