// The discovery driver that cuts one segment into regions.
#include "coders/mathcodec/discovery/driver.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <string>

#include "coders/mathcodec/discovery/image2_plan.h"
#include "coders/mathcodec/discovery/record_layouts.h"
#include "coders/mathcodec/discovery/tuples.h"
#include "coders/mathcodec/numerics/deterministic_math.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/regions/image2.h"
#include "coders/mathcodec/regions/raw_record_image.h"
#include "coders/mathcodec/regions/text.h"
#include "coders/mathcodec/stream/container_writer.h"
#include "coders/mathcodec/stream/cost_estimates.h"
#include "coders/mathcodec/table_discovery/fields.h"
#include "coders/mathcodec/table_discovery/tables.h"
#include "coders/mathcodec/text_discovery/entry.h"

// Compiled with -ffp-contract=off; every comparison of costs is strict and
// candidates keep the order they were made in, so ties go to the earlier.

namespace mc::m2 {

// Held per thread, so segments handled on different threads do not disturb each other. `discover`
// clears it first, so a value left by the previous segment cannot carry over.
thread_local bool g_tm = false;

namespace {

constexpr u64 kSmall = 16383;
constexpr u64 kBaseWindow = 163840;
constexpr u64 kPrintWindow = 65536;
// `image_trial` depends on this floor: it subtracts 24578 from the sample count, which would wrap
// for a short segment.
constexpr u64 kImageMin = 393216;

Region raw_region(u64 len) {
  auto p = std::make_shared<F0>();
  p->f.kind = 0;
  return {len, 0, p, {}};
}

Region image_region(u64 len, u64 width, int big_endian, int predictor) {
  auto p = std::make_shared<F0>();
  p->f.kind = 2;
  p->f.width = width;
  p->f.sample_bytes = 2;
  p->f.big_endian = big_endian;
  p->f.predictor = predictor;
  return {len, 2, p, {}};
}

Prog one(Region r) { return Prog{std::move(r)}; }

// A raw head of plan.head bytes, then one record region.
Prog record_prog(const RecPlan& plan, u64 n) {
  // The region lengths add up to n, which requires plan.head <= n; otherwise the unsigned
  // subtraction below wraps. An empty head gets no region.
  Prog prog;
  if (plan.head > 0) prog.push_back(raw_region(plan.head));
  auto p = std::make_shared<F0>();
  p->f.kind = 1;
  p->f.width = plan.width;
  p->f.slots = plan.slots;
  prog.push_back({n - plan.head, 1, p, {}});
  return prog;
}

// `cost` is on the scale of the raw estimate for the base window, so image and record candidates
// can be compared directly. `width` and `plan` are filled in by `record_trial` alone and are
// needed by `packing_wins`.
struct C {
  double cost = 0;
  Prog prog;
  std::string label;
  u64 width = 0;
  RecPlan plan;
};

// A text-like trial: a std::exception counts as "not found".
template <class F>
bool shielded(F trial) {
  try {
    return trial();
  } catch (const std::exception&) {
    return false;
  }
}

// Tries fields, then a table, then text, and the first success wins. `out` is cleared before each
// trial because a failed one may leave regions behind, and it is empty when the result is false.
bool text_like(const u8* data, u64 len, Prog& out) {
  out.clear();
  if (shielded([&] { return dtx::discover_fields_impl(data, len, out, false); })) return true;
  out.clear();
  const bool table = shielded([&] {
    try {
      return dtx::discover_table_impl(data, len, out, false);
    } catch (const std::exception&) {
      // The flag lives outside the trial, so a throw would leave it set for later work. The
      // rethrow lets `shielded` count the trial as not found.
      tv::g_fixup = false;
      throw;
    }
  });
  if (table) return true;
  out.clear();
  if (shielded([&] { return dtx::discover_text_impl(data, len, out, false); })) {
    cache_text_streams(forward_all(out, data, len), data, len);
    return true;
  }
  out.clear();
  return false;
}

bool mostly_printable(const u8* data, u64 len) {
  const u64 n = std::min(len, kPrintWindow);
  u64 count = 0;
  for (u64 i = 0; i < n; ++i) {
    const u8 b = data[i];
    if ((b >= 0x20 && b <= 0x7E) || b == 0x09 || b == 0x0A || b == 0x0D) ++count;
  }
  // Exactly 97 % is not enough: a full window of 65536 bytes needs 63570 matches. An empty input
  // gives false.
  return static_cast<double>(count) > 0.97 * static_cast<double>(n);
}

// Unsigned 16-bit samples in one byte order.
struct Samples {
  const u8* data;
  int big_endian;
  i64 operator[](u64 i) const {
    const u8* b = data + 2 * i;
    return big_endian != 0 ? (b[0] << 8 | b[1]) : (b[1] << 8 | b[0]);
  }
};

// Averages the absolute difference between samples w apart, at `count` positions spread evenly
// over q. Needs a non-empty q, a positive count, and w more samples after each position.
double mean_step(const Samples& x, const std::vector<u64>& q, u64 w, u64 count) {
  const u64 t = q.size();
  i64 sum = 0;
  for (u64 k = 0; k < count; ++k) {
    const u64 j = k * t / count;
    const i64 d = x[q[j] + w] - x[q[j]];
    sum += d < 0 ? -d : d;
  }
  return static_cast<double>(sum) / static_cast<double>(count);
}

// Bits of the residuals of one predictor on three chunks of rows.
double predictor_bits(const Samples& x, u64 h, u64 w, int predictor) {
  const u64 rows = h / w;
  u64 r = std::max<u64>(2, 60000 / w);
  // A chunk aims at about 60000 samples. When three of them do not fit, each becomes a third of
  // the rows; with five rows or fewer the huge cost rules the predictor out.
  if (rows < 3 * r + 3) {
    if (rows <= 5) return 1e300;
    r = rows / 3;
  }
  std::array<u64, 81> counts{};
  double extra = 0;
  u64 total = 0;
  mcvec<i64> samples(r * w), res(r * w);
  for (u64 k = 1; k <= 3; ++k) {
    // Chunks start at a quarter, half and three quarters of the free range: 196 rows with r = 60
    // give rows 34, 68 and 102.
    const u64 row0 = k * (rows - r) / 4;
    for (u64 i = 0; i < r * w; ++i) samples.data()[i] = x[row0 * w + i];
    img_fwd(predictor, samples.data(), res.data(), r * w, w);
    // Skips the first row and the first sample of the second, whose left or upper neighbours are
    // not in the chunk.
    for (u64 i = w + 1; i < r * w; ++i) {
      const u64 z = ZigZag(res.data()[i]);
      if (z <= 15) {
        ++counts[z];
      } else {
        // Large residuals share a bucket per bit length, and the bits below the leading one are
        // charged as raw: z = 20 is five bits long, so it counts in bucket 21 and adds 4 bits.
        ++counts[16 + static_cast<u64>(bitlen(z))];
        extra = extra + static_cast<double>(bitlen(z) - 1);
      }
      ++total;
    }
  }
  double cost = 0;
  const double n = static_cast<double>(total);
  for (const u64 c : counts) {
    if (c > 0) cost = cost + -static_cast<double>(c) * dmath::log2(static_cast<double>(c) / n);
  }
  return cost + extra;
}

// Image candidates: byte orders whose samples are smooth, with the row
// stride that makes vertical neighbours closest.
void image_trial(const u8* data, u64 len, mcvec<C>& cands) {
  const u64 h = len / 2;
  // Leaves room after each start for the 16384 positions scanned below plus the widest stride of
  // 8191, so every sample read stays inside the segment.
  const u64 p = h - 24578;
  u64 starts[8];
  for (u64 k = 0; k < 8; ++k) starts[k] = p * (2 * k + 1) / 16;
  double smooth[2], mean_a[2];
  for (int o = 0; o < 2; ++o) {
    const Samples x{data, o};
    double s1 = 0, s2 = 0, d = 0;
    for (const u64 s : starts) {
      for (u64 i = 0; i < 4096; ++i) {
        const double a = static_cast<double>(x[s + i]);
        const double b = static_cast<double>(x[s + i + 1]);
        s1 = s1 + a;
        s2 = s2 + a * a;
        d = d + std::fabs(a - b);
      }
    }
    const double n = 32768;
    mean_a[o] = d / n;
    const double v = s2 / n - (s1 / n) * (s1 / n);
    const double sd = v > 0 ? std::sqrt(v) : 0;
    // Mean neighbour step over standard deviation, so low means smooth. Constant data gets 9.0,
    // which fails the 0.3 limit.
    smooth[o] = v <= 0 || sd <= 0 ? 9.0 : mean_a[o] / sd;
  }
  std::vector<u64> busy;
  {
    // Collects positions where the signal changes, since flat areas match at every stride.
    // Equality does not depend on byte order, so one list serves both.
    const Samples x{data, 0};
    for (const u64 s : starts) {
      u64 taken = 0;
      for (u64 q = s; q < s + 16384 && taken < 512; q += 4) {
        if (x[q] != x[q + 1]) {
          busy.push_back(q);
          ++taken;
        }
      }
    }
  }
  const u64 t = busy.size();
  for (int o = 0; o < 2; ++o) {
    if (!(smooth[o] <= 0.3 && smooth[o] <= 2 * smooth[1 - o])) continue;
    if (t <= 255) continue;
    const Samples x{data, o};
    std::vector<std::pair<double, u64>> scan;
    // A cheap scan with 160 positions ranks all strides; the best twelve are then measured again
    // with up to 2048. Equal steps favour the smaller stride.
    for (u64 w = 2; w <= 8191; ++w) scan.push_back({mean_step(x, busy, w, 160), w});
    std::partial_sort(scan.begin(), scan.begin() + 12, scan.end());
    const u64 k_all = t <= 2047 ? t : 2048;
    double best = 0;
    u64 stride = 0;
    for (u64 i = 0; i < 12; ++i) {
      const double m = mean_step(x, busy, scan[i].second, k_all);
      if (stride == 0 || m < best) {
        best = m;
        stride = scan[i].second;
      }
    }
    // Rows must be nearly as close as horizontal neighbours, otherwise the stride is not credible.
    if (!(best < 2 * mean_a[o])) continue;

    I2Plan plan;
    image2_plan(data, len, o, stride, plan);
    int predictor = plan.predictor;
    if (plan.edges.empty()) {
      double cheapest = 0;
      for (int pr = 0; pr < 5; ++pr) {
        const double bits = predictor_bits(x, h, stride, pr);
        if (pr == 0 || bits < cheapest) {
          cheapest = bits;
          predictor = pr;
        }
      }
    }
    const u64 window = std::min(len, kBaseWindow);
    C c;
    // Priced as a plain image region over the base window even when the plan has edges, so the
    // cost stays comparable with `base`.
    c.cost = est_prog(one(image_region(window, stride, o, predictor)), data, window);
    if (plan.edges.empty()) {
      c.prog = one(image_region(len, stride, o, predictor));
    } else {
      auto fi = std::make_shared<FI2>();
      fi->width = stride;
      fi->sample_bytes = 2;
      fi->big_endian = o;
      fi->predictor = plan.predictor;
      fi->flags = plan.flags;
      fi->edges = plan.edges;
      c.prog = one({len, 3, fi, {}});
    }
    c.label = "image";
    cands.push_back(std::move(c));
  }
}

// Record candidates: widths at which bytes repeat, each planned on a sample.
void record_trial(const u8* data, u64 len, double base, mcvec<C>& cands) {
  const u64 m = std::min(len, kImageMin);
  double score[513] = {};
  u64 pos[4096];
  // Positions stay below m - 512, so p + w is inside the data up to the widest w. The size test in
  // `discover` ensures that m exceeds 512.
  for (u64 i = 0; i < 4096; ++i) pos[i] = i * (m - 512) / 4096;
  for (u64 w = 1; w <= 512; ++w) {
    u64 same = 0;
    for (const u64 p : pos) same += data[p] == data[p + w] ? 1 : 0;
    score[w] = static_cast<double>(same) / 4096;
  }
  double top = 0;
  for (u64 w = 2; w <= 512; ++w) top = std::max(top, score[w]);
  if (top < 0.12) return;
  std::vector<double> sorted(score + 2, score + 513);
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[255];

  std::vector<u64> widths;
  for (u64 w = 2; w <= 512; ++w) {
    // Multiples of a record width score about as well as the width itself, so the smallest one
    // near the top is taken: with 0.40 at 24 and 0.41 at 48, the limit is 0.3977 and 24 wins.
    if (score[w] >= 0.97 * top) {
      widths.push_back(w);
      break;
    }
  }
  std::vector<u64> order;
  for (u64 w = 2; w <= 512; ++w) order.push_back(w);
  std::stable_sort(order.begin(), order.end(), [&](u64 a, u64 b) { return score[a] > score[b]; });
  for (const u64 w : order) {
    if (widths.size() >= 3) break;
    if (!(score[w] > 1.5 * median)) continue;
    bool related = false;
    // A multiple or divisor of a width already chosen would mostly test the same structure again.
    for (const u64 l : widths) related = related || w % l == 0 || l % w == 0;
    if (!related) widths.push_back(w);
  }

  for (const u64 w : widths) {
    const u64 records = len / w;
    mcvec<u8> sample;
    if (records <= 520) {
      sample.assign(data, data + std::min(513 * w, len));
    } else {
      for (u64 k = 0; k < 8; ++k) {
        // The division comes before the multiplication by w, which keeps each start on a record
        // boundary. With 1000 records, k = 1 starts at record 133, and k = 7 ends at the last
        // whole record.
        const u64 start = k * (records - 64) / 7 * w;
        sample.insert(sample.end(), data + start, data + start + 64 * w);
      }
    }
    RecPlan plan;
    if (!record_plan(data, len, sample.data(), sample.size(), w, plan)) continue;
    const u64 sl = sample.size();
    const double rec = est_prog(record_prog(plan, sl), sample.data(), sl);
    const double raw = est_prog(one(raw_region(sl)), sample.data(), sl);
    C c;
    // Scales the sample's gain to the base window: 600 against 1000 with a base of 50000 gives
    // 30000. That is under 0.85 of the base, so no further width is tried.
    c.cost = rec / raw * base;
    c.prog = record_prog(plan, len);
    c.label = "record";
    c.width = w;
    c.plan = std::move(plan);
    const bool good = c.cost < 0.85 * base;
    cands.push_back(std::move(c));
    if (good) break;
  }
}

// In how many of 16 chunks a record candidate packs below 98 % of the raw
// bytes; all 16 when the segment holds no more than 16 chunks.
int packing_wins(const u8* data, u64 len, const C& c) {
  const u64 w = c.width;
  const u64 n = std::max<u64>(64, 32768 / w);
  const u64 records = len / w;
  if (16 * n >= records) return 16;
  int wins = 0;
  const u64 bytes = n * w;
  for (u64 k = 0; k < 16; ++k) {
    // Every chunk starts at a multiple of w, so the plan's head falls at the same phase as at the
    // segment's start. The last chunk ends at the last whole record.
    const u8* chunk = data + w * (k * (records - n) / 15);
    const Prog rec = record_prog(c.plan, bytes);
    const Prog raw = one(raw_region(bytes));
    const u64 a = pack2(rec, forward_all(rec, chunk, bytes), nullptr, nullptr, nullptr).size();
    const u64 b = pack2(raw, forward_all(raw, chunk, bytes), nullptr, nullptr, nullptr).size();
    if (static_cast<double>(a) < 0.98 * static_cast<double>(b)) ++wins;
  }
  return wins;
}

}  // namespace

Prog discover(const u8* data, u64 len) {
  g_tm = false;
  Prog fallback = one(raw_region(len));
  if (len <= kSmall) return fallback;

  Prog found;
  if (text_like(data, len, found)) return found;
  // Text whose structure was not recognised stays raw, and the binary trials below are skipped.
  if (mostly_printable(data, len)) return fallback;

  double ratio = 1.0;
  found.clear();
  check_cancel();
  if (discover_tuple(data, len, found, ratio, false) && tuple_ratio_ok(ratio)) return found;

  check_cancel();
  const u64 window = std::min(len, kBaseWindow);
  const double base = est_prog(one(raw_region(window)), data, window);

  mcvec<C> cands;
  if (len >= kImageMin) image_trial(data, len, cands);
  bool image_good = false;
  // An image candidate below 80 % of the raw estimate makes the record trial unnecessary.
  for (const C& c : cands) image_good = image_good || c.cost < 0.8 * base;
  check_cancel();
  if (!image_good) record_trial(data, len, base, cands);
  check_cancel();

  // Both lists run parallel to `cands`, so the index that `final_choice` returns, or passes to the
  // check, is valid there too.
  mcvec<double> costs;
  mcvec<u8> record;
  for (const C& c : cands) {
    costs.push_back(c.cost);
    record.push_back(c.label == "record" ? 1 : 0);
  }
  const u64 pick = final_choice(costs, record, base, [&](u64 i) {
    return packing_wins(data, len, cands[i]) >= kPackingWins;
  });
  return pick < cands.size() ? cands[pick].prog : fallback;
}

// Returns the index of the cheapest acceptable candidate, or n for none. A record costing more
// than half the base must also pass `check`. With base 100, a record at 60 and an image at 70, the
// record is checked first; if it fails it is dropped and the image is returned unchecked.
u64 final_choice(const mcvec<double>& costs, const mcvec<u8>& record, double base,
                 const std::function<bool(u64)>& check) {
  const u64 n = costs.size();
  std::vector<bool> dropped(n, false);
  for (;;) {
    u64 pick = n;
    for (u64 i = 0; i < n; ++i) {
      if (dropped[i] || !(costs[i] < 0.995 * base)) continue;
      if (pick == n || costs[i] < costs[pick]) pick = i;
    }
    if (pick == n || record[pick] == 0 || !(costs[pick] > 0.5 * base) || check(pick)) return pick;
    // Each failed check removes one candidate, so the loop ends after at most n + 1 rounds.
    dropped[pick] = true;
  }
}

}  // namespace mc::m2
