// Record layout planning for fixed-width binary records.
#include "coders/mathcodec/discovery/record_layouts.h"

#include <algorithm>
#include <array>
#include <functional>
#include <bit>
#include <cmath>
#include <cstring>

#include "coders/mathcodec/search/grid_detection.h"
#include "coders/mathcodec/stream/cost_estimates.h"

// Compiled with -ffp-contract=off; every comparison of costs is strict, so
// the candidate examined first wins a tie.

namespace mc::m2 {

namespace {

// Plans the layout of records of one given width. record_plan prices every byte column alone, then
// fields of 1, 2, 4 and 8 bytes at each position, where choose_field picks the cheapest chain of
// transform stages by chain_cost. A shortest path over each rotation of the record combines these
// prices into slots, with uncovered bytes left free. Pricing reads the sample; refine_grid
// afterwards goes back to the full segment to sharpen the steps of the chosen grid slots.
constexpr double kNone = 1e300;
constexpr u64 kRows = 512;
// Chains are compared on the first 256 rows at most, while the distinct counts and the grid
// detection see the whole column.
constexpr u64 kPriced = 256;

double stage_charge(const Stage& s) {
  return s.type == Stage::kGrid ? 144 : s.type == Stage::kIntGrid ? 80 : 16;
}

Stage bits_stage(int f) {
  Stage s;
  s.type = Stage::kBits;
  s.width = static_cast<u32>(f);
  return s;
}

Stage simple_stage(u32 type) {
  Stage s;
  s.type = type;
  return s;
}

// Reads `f` bytes at p in the given order as an unsigned number.
u64 load(const u8* p, int f, bool big_endian) {
  u64 v = 0;
  // Index b counts from the least significant byte, so big-endian input is read from its end:
  // bytes 01 02 give 258 big-endian and 513 little-endian.
  for (int b = 0; b < f; ++b) v |= static_cast<u64>(p[big_endian ? f - 1 - b : b]) << (8 * b);
  return v;
}

double as_double(u64 bits, int f) {
  return f == 4 ? static_cast<double>(std::bit_cast<float>(static_cast<u32>(bits)))
                : std::bit_cast<double>(bits);
}

// Whether float values look like numbers: at most 1 % not finite, and their
// sign-and-exponent keys few or concentrated.
bool plausible_floats(const mcvec<i64>& column, int f) {
  const int shift = f == 4 ? 23 : 52;
  const u64 all_ones = f == 4 ? 0xFF : 0x7FF;
  Counter& keys = counter();
  keys.reset(column.size());
  u64 finite = 0;
  for (const i64 v : column) {
    // load() leaves the high half of a 4-byte pattern zero, so the shift alone yields the 9 bits
    // of sign and exponent and no mask is needed.
    const u64 key = static_cast<u64>(v) >> shift;
    if ((key & all_ones) != all_ones) ++finite;
    keys.insert(static_cast<i64>(key));
  }
  const double n = static_cast<double>(column.size());
  if (static_cast<double>(finite) < 0.99 * n) return false;
  // This return also guarantees the loop below at least 25 counts to read from.
  if (keys.used.size() <= 24) return true;
  mcvec<u32> counts;
  for (const u64 slot : keys.used) counts.push_back(keys.counts.data()[slot]);
  std::sort(counts.begin(), counts.end(), std::greater<u32>());
  u64 top = 0;
  for (u64 i = 0; i < 24; ++i) top += counts.data()[i];
  return static_cast<double>(top) >= 0.9 * n;
}

// The best field starting at one byte position with one width.
struct Field {
  double cost = kNone;
  int type = 0;
  int big_endian = 0;
  std::vector<Stage> stages;
  bool valid = false;
};

int width_index(int f) { return f == 1 ? 0 : f == 2 ? 1 : f == 4 ? 2 : 3; }

// Reads the column of rows [0, rows) at byte (offset) of `stride`-byte rows.
mcvec<i64> read_column(const u8* rows, u64 stride, u64 count, u64 offset, int f, bool big_endian) {
  mcvec<i64> column(count);
  for (u64 k = 0; k < count; ++k) {
    column.data()[k] = static_cast<i64>(load(rows + k * stride + offset, f, big_endian));
  }
  return column;
}

// The wider sample of the grid refinement.
mcvec<u8> wide_sample(const u8* data, u64 len, u64 w) {
  const u64 records = len / w;
  // Short segments give one prefix of up to 3073 records. Longer ones give 16 slices of 192 spread
  // from first to last record: 3192 records start them at 0, 200, 400 and so on to 3000. Dividing
  // before multiplying by w keeps each start on a record boundary.
  if (records < 3089) {
    const u64 take = std::min(len, 3073 * w);
    return mcvec<u8>(data, data + take);
  }
  mcvec<u8> out;
  for (u64 k = 0; k < 16; ++k) {
    const u64 start = k * (records - 192) / 15 * w;
    out.insert(out.end(), data + start, data + start + 192 * w);
  }
  return out;
}

// Refines the step of a slot whose chain starts with a grid stage on a wider
// sample of the segment, keeping the new step only when it prices cheaper.
void refine_grid(const u8* data, u64 len, u64 w, u64 head, Slot& slot) {
  Stage& grid = slot.stages.front();
  const mcvec<u8> wide = wide_sample(data, len, w);
  const u64 records = wide.size() / w;
  if (records < 2) return;
  // The last record is given up because a field near the end of a row may run on into the next
  // one.
  const u64 rows = records - 1;
  // The slot's offset counts from the rotated record start, so the head is added back to find the
  // byte in the raw row.
  const mcvec<i64> raw = read_column(wide.data(), w, rows, (slot.offset + head) % w, slot.width,
                                     slot.big_endian != 0);
  mcvec<double> finite;
  for (const i64 v : raw) {
    const double x = as_double(static_cast<u64>(v), slot.width);
    if (std::isfinite(x)) finite.push_back(x);
  }
  if (finite.size() <= 63) return;
  const double step0 = std::bit_cast<double>(grid.step);
  const double phase = std::bit_cast<double>(grid.phase);
  mcvec<double> sorted = finite;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.data()[sorted.size() / 2];
  mcvec<double> dev(finite.size());
  for (u64 i = 0; i < finite.size(); ++i) dev.data()[i] = finite.data()[i] - median;
  // Puts the values nearest the median first for refine_prog; the stable sort keeps equal
  // magnitudes in row order, so the result is repeatable.
  std::stable_sort(dev.begin(), dev.end(),
                   [](double a, double b) { return std::fabs(a) < std::fabs(b); });
  double s = step0;
  double offset = 0;
  refine_prog(dev.data(), dev.size(), s, offset);
  // When the refined step barely moved and no divisor is set, the step is estimated again from the
  // values themselves. Each value gives a ratio (x - phase) / k, in which its rounding error is
  // divided by k: an error of 0.01 at k = 1000 shifts the ratio by just 0.00001.
  if (std::fabs(s / step0 - 1) < 1e-6 && std::bit_cast<double>(grid.divisor) == 0) {
    mcvec<std::pair<double, double>> pairs;  // (|k|, ratio)
    for (const double x : finite) {
      const double k = std::rint((x - phase) / s);
      if (k != 0) pairs.push_back({std::fabs(k), (x - phase) / k});
    }
    if (pairs.size() > 63) {
      std::sort(pairs.begin(), pairs.end());
      mcvec<double> ratios;
      // Takes the quarter with the largest |k|, where the ratios are most exact; 64 pairs leave
      // the last 16, and their median becomes the step.
      for (u64 i = 3 * pairs.size() / 4; i < pairs.size(); ++i) {
        ratios.push_back(pairs.data()[i].second);
      }
      const auto mid = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
      std::nth_element(ratios.begin(), mid, ratios.end());
      s = *mid;
    }
  }
  // Rejects zero, negative, infinite and NaN steps, since a comparison with NaN is false.
  if (!(s > 0 && std::isfinite(s))) return;
  std::vector<Stage> trial = slot.stages;
  trial.front().step = std::bit_cast<u64>(s);
  // Both chains are priced on the same wide column, so the two costs compare directly.
  if (chain_cost(trial, raw) < chain_cost(slot.stages, raw)) slot.stages = std::move(trial);
}

}  // namespace

// Runs the stages in order on a copy of the column, then prices what is left of it together with
// the side streams the stages filled. The flat charge per stage means a longer chain must save
// more than it adds; an empty chain gives the plain price.
double chain_cost(const std::vector<Stage>& chain, const mcvec<i64>& column) {
  mcvec<i64> x = column;
  Streams side;
  double charge = 0;
  for (const Stage& s : chain) {
    stage_fwd(s, x, side);
    charge = charge + stage_charge(s);
  }
  double cost = scost(x.data(), x.size(), false);
  for (const mcvec<i64>& st : side) cost = cost + scost(st.data(), st.size(), false);
  return cost + charge;
}

bool choose_field(const mcvec<i64>& column, int f, bool is_float, const mcvec<double>& doubles,
                  FieldPlan& fp) {
  const u64 n = column.size();
  const u64 used = std::min(n, kPriced);
  const mcvec<i64> head(column.begin(), column.begin() + static_cast<std::ptrdiff_t>(used));
  std::vector<std::vector<Stage>> chains;
  if (is_float) {
    chains.push_back({bits_stage(f)});
    chains.push_back({bits_stage(f), simple_stage(Stage::kDelta)});
    const double scale = static_cast<double>(n) / static_cast<double>(used);
    const double c0 = std::min(chain_cost(chains[0], head) * scale,
                               chain_cost(chains[1], head) * scale);
    // Grid detection runs only for floats that stay expensive and varied: with 512 rows, above
    // 7168 bits and with at least 64 distinct values.
    if (c0 > 14 * static_cast<double>(n) && distinct_count(column) >= n / 8) {
      const GridFit fit = detect(doubles, false, f == 4);
      if (fit.found && fit.score >= 0.99) {
        const double g = fit.step;
        struct Triple {
          double step, phase, divisor;
        };
        std::vector<Triple> triples = {{g, fit.phase, 0}, {g, 0, 0}};
        const double inv = 1 / g;
        // Steps that are the reciprocal of a whole number also get a divisor form: 0.01 gives 100,
        // while 0.03 gives 33.33 and is passed over.
        if (std::fabs(inv - std::rint(inv)) < 1e-6 * inv) triples.push_back({g, 0, std::rint(inv)});
        for (const Triple& t : triples) {
          Stage grid;
          grid.type = Stage::kGrid;
          grid.width = static_cast<u32>(f);
          // With a divisor, the step is computed again as its reciprocal, so the two fields agree.
          grid.step = std::bit_cast<u64>(t.divisor != 0 ? 1 / t.divisor : t.step);
          grid.phase = std::bit_cast<u64>(t.phase);
          grid.divisor = std::bit_cast<u64>(t.divisor);
          chains.push_back({grid});
          chains.push_back({grid, simple_stage(Stage::kDelta)});
          chains.push_back({grid, simple_stage(Stage::kPool)});
        }
      }
    }
  } else {
    chains.push_back({});
    chains.push_back({simple_stage(Stage::kDelta)});
    const u64 distinct = distinct_count(column);
    if (distinct < n / 2) chains.push_back({simple_stage(Stage::kPool)});
    // Asks for more than nine tenths distinct values: of 512 rows, at least 461.
    if (f == 4 && 9 * n < 10 * distinct) {
      const GridFit fit = detect(doubles, true, false);
      // The integer grid stage stores a whole step, so a fractional fit cannot be used, and a step
      // of 1 would change nothing in scale.
      if (fit.found && fit.score >= 0.99 && fit.step > 1 &&
          std::fabs(fit.step - std::rint(fit.step)) < 1e-9) {
        Stage grid;
        grid.type = Stage::kIntGrid;
        grid.int_step = std::llround(fit.step);
        grid.int_offset = std::llround(fit.phase);
        chains.push_back({grid});
        chains.push_back({grid, simple_stage(Stage::kDelta)});
      }
    }
  }
  fp.cost = kNone;
  fp.stages.clear();
  for (const std::vector<Stage>& chain : chains) {
    const double c = chain_cost(chain, head);
    if (c < fp.cost) {
      fp.cost = c;
      fp.stages = chain;
    }
  }
  return fp.cost < 1e299;
}

bool record_plan(const u8* data, u64 len, const u8* sample, u64 sample_len, u64 w,
                 RecPlan& plan) {
  // One row is held back so that a field starting late in a row can run on into the next without
  // leaving the sample. The 64 rows required therefore take 65 * w bytes.
  const u64 r = sample_len < w ? 0 : (sample_len - w) / w;
  if (r < 64) return false;
  const u64 n = std::min(r, kRows);
  const double dn = static_cast<double>(n);

  std::vector<double> byte_cost(w);
  for (u64 p = 0; p < w; ++p) {
    const mcvec<i64> col = read_column(sample, w, n, p, 1, false);
    byte_cost[p] = scost(col.data(), n, true);
  }

  // table[p] is indexed by the byte position in the raw row, and its fields may wrap into the next
  // row; that lets each rotation below reuse the same entries.
  std::vector<std::array<Field, 4>> table(w);
  const double plain = 2.5 * dn + 300;
  for (u64 p = 0; p < w; ++p) {
    for (const int f : {1, 2, 4, 8}) {
      if (static_cast<u64>(f) > w) continue;
      Field& best = table[p][width_index(f)];
      for (int variant = 0; variant < 4; ++variant) {
        const bool is_float = variant >= 2;
        const bool big_endian = variant == 1 || variant == 3;
        if (variant == 1 && f == 1) continue;
        if (is_float && f != 4 && f != 8) continue;
        // The byte tested holds the sign and the upper exponent bits: the last one in
        // little-endian order, the first in big-endian. Unless it is cheap, at most 1580 for 512
        // rows, the float reading is skipped before the costly trials.
        if (variant == 2 && !(byte_cost[(p + static_cast<u64>(f) - 1) % w] <= plain)) continue;
        if (variant == 3 && !(byte_cost[p] <= plain)) continue;
        const mcvec<i64> column = read_column(sample, w, n, p, f, big_endian);
        if (is_float && !plausible_floats(column, f)) continue;
        mcvec<double> doubles(n);
        for (u64 k = 0; k < n; ++k) {
          const u64 v = static_cast<u64>(column.data()[k]);
          doubles.data()[k] = is_float ? as_double(v, f) : static_cast<double>(v);
        }
        FieldPlan fp;
        if (!choose_field(column, f, is_float, doubles, fp)) continue;
        // The flat 16 per field counts against cutting a record into many small fields.
        const double cost = 16 + fp.cost;
        if (cost < best.cost) {
          best.cost = cost;
          best.type = is_float ? 2 : 0;
          best.big_endian = big_endian ? 1 : 0;
          best.stages = fp.stages;
          best.valid = true;
        }
      }
    }
  }

  // Shortest path over each rotation; `from` and `via` (0 a free byte,
  // else the field width) describe the step that reached a position.
  double chosen = kNone;
  std::vector<double> best(w + 1);
  std::vector<u64> from(w + 1);
  std::vector<int> via(w + 1);
  // The sample need not begin at a record boundary, so each start m is tried. With w = 8, a 4-byte
  // field at bytes 6 to 9 is split by rotation 0 but lies at offset 0 in rotation 6.
  for (u64 m = 0; m < w; ++m) {
    std::fill(best.begin(), best.end(), kNone);
    best[0] = 0;
    for (u64 i = 0; i < w; ++i) {
      if (!(best[i] < 1e299)) continue;
      const u64 p = (m + i) % w;
      const auto relax = [&](u64 target, double cost, int width) {
        if (cost < best[target]) {
          best[target] = cost;
          from[target] = i;
          via[target] = width;
        }
      };
      // The free byte step is offered at each position, so the end stays reachable even where no
      // field is valid.
      relax(i + 1, best[i] + byte_cost[p], 0);
      for (const int f : {1, 2, 4, 8}) {
        if (i + static_cast<u64>(f) > w) continue;
        const Field& field = table[p][width_index(f)];
        if (!field.valid) continue;
        // A field off its natural alignment within the rotation pays 3 % and 32 more: 1000 becomes
        // 1062 for a 4-byte field at offset 2. This steers towards rotations that align the
        // fields.
        const double c = f == 1 || i % static_cast<u64>(f) == 0 ? field.cost
                                                                 : field.cost * 1.03 + 32;
        relax(i + static_cast<u64>(f), best[i] + c, f);
      }
    }
    // Being strict, this keeps the smallest rotation among equal costs.
    if (!(best[w] < chosen)) continue;
    chosen = best[w];
    plan.cost = best[w];
    plan.width = w;
    plan.head = m;
    plan.slots.clear();
    // Walks back from the end through `from`; free bytes produce no slot, and the reversal
    // afterwards restores increasing offsets.
    for (u64 at = w; at > 0; at = from[at]) {
      if (via[at] == 0) continue;
      const u64 i = from[at];
      const Field& field = table[(m + i) % w][width_index(via[at])];
      Slot slot;
      slot.offset = i;
      slot.width = via[at];
      slot.type = field.type;
      slot.big_endian = field.big_endian;
      slot.stages = field.stages;
      plan.slots.push_back(std::move(slot));
    }
    std::reverse(plan.slots.begin(), plan.slots.end());
  }

  // Refinement waits until the path is settled, so the wide sample is built just for grid slots
  // that made it into the plan.
  for (Slot& slot : plan.slots) {
    if (!slot.stages.empty() && slot.stages.front().type == Stage::kGrid) {
      refine_grid(data, len, w, plan.head, slot);
    }
  }
  return true;
}

}  // namespace mc::m2
