// Field tiling of a fixed binary run in tuple records.
#include "coders/mathcodec/discovery/field_tiling.h"

#include <algorithm>
#include <array>
#include <functional>

#include "coders/mathcodec/stream/cost_estimates.h"

namespace mc::m2 {

namespace {

// Prices the possible numeric fields at the byte offsets of a run, then takes the cheapest
// gap-free chain of them from 0 to n. tile_binary hands the candidates of tile_candidates straight
// to tile_path, which sweeps them once with one cursor and so needs them in rising offset order.
// These (type, width) pairs are tried in this order at an offset; the 1-byte integer fits
// everywhere, which keeps a full cover possible.
constexpr std::array<std::pair<int, int>, 6> kShapes{{{0, 1}, {0, 2}, {0, 4}, {0, 8}, {2, 4}, {2, 8}}};

// The field's column: its bytes as an unsigned little-endian number, the
// pattern of a 4-byte float sign-extended.
void tiling_column_of(const mcvec<const u8*>& rows, u64 off, int type, int width, mcvec<i64>& col) {
  col.resize(rows.size());
  for (u64 k = 0; k < rows.size(); ++k) {
    const u8* p = rows.data()[k] + off;
    u64 v = 0;
    for (int i = 0; i < width; ++i) v |= u64{p[i]} << (8 * i);
    col.data()[k] = type == 2 && width == 4 ? static_cast<i64>(static_cast<i32>(static_cast<u32>(v)))
                                            : static_cast<i64>(v);
  }
}

}  // namespace

bool tile_float_ok(const mcvec<i64>& col, int width) {
  const int shift = width == 4 ? 23 : 52;
  const u64 exp_mask = width == 4 ? 0xFF : 0x7FF;
  const u64 pattern_mask = width == 4 ? 0xFFFFFFFFu : ~u64{0};
  // One slot per sign-and-exponent pattern: 512 for binary32, 4096 for binary64. The mask is
  // needed because 4-byte columns arrive sign-extended; without it a negative float would index
  // far past the table.
  std::vector<u64> counts(2 * (exp_mask + 1), 0);
  u64 finite = 0;
  for (const i64 v : col) {
    const u64 e = (static_cast<u64>(v) & pattern_mask) >> shift;
    if ((e & exp_mask) != exp_mask) ++finite;
    ++counts[e];
  }
  const double rows = static_cast<double>(col.size());
  if (static_cast<double>(finite) < 0.99 * rows) return false;
  std::sort(counts.begin(), counts.end(), std::greater<u64>());
  if (counts.size() > 24 && counts[24] != 0) {
    u64 top = 0;
    for (int i = 0; i < 24; ++i) top += counts[static_cast<size_t>(i)];
    if (static_cast<double>(top) < 0.9 * rows) return false;
  }
  return true;
}

namespace {

// The first value, then the wrapping differences of neighbours.
mcvec<i64> deltas(const mcvec<i64>& x) {
  mcvec<i64> d(x.size());
  for (u64 i = 0; i < x.size(); ++i) d.data()[i] = i == 0 ? x.data()[0] : wrap_sub(x.data()[i], x.data()[i - 1]);
  return d;
}

// The cheapest of plain, delta and (for few distinct values) dictionary
// coding of the column.
double column_cost(const mcvec<i64>& col) {
  double q = scost(col);
  if (col.size() >= 2) q = std::min(q, scost(deltas(col)));
  Counter& c = counter();
  c.reset(col.size());
  for (const i64 v : col) c.insert(v);
  // The limit is an integer division: a column of 100 rows tries a dictionary with up to 24
  // distinct values, and one under 4 rows does not try it.
  if (c.used.size() < col.size() / 4) {
    mcvec<i64> dict(c.used.size());
    for (u64 i = 0; i < c.used.size(); ++i) dict.data()[i] = c.keys.data()[c.used.data()[i]];
    std::sort(dict.begin(), dict.end());
    mcvec<i64> index(col.size());
    for (u64 i = 0; i < col.size(); ++i) {
      index.data()[i] = std::lower_bound(dict.begin(), dict.end(), col.data()[i]) - dict.begin();
    }
    q = std::min(q, scost(index) + scost(deltas(dict)));
  }
  return q;
}

}  // namespace

mcvec<TileCand> tile_candidates(const mcvec<const u8*>& rows, u64 n) {
  mcvec<TileCand> cands;
  mcvec<i64> col;
  for (u64 o = 0; o < n; ++o) {
    for (const auto& [type, width] : kShapes) {
      if (static_cast<u64>(width) > n - o) continue;
      tiling_column_of(rows, o, type, width, col);
      if (type == 2 && !tile_float_ok(col, width)) continue;
      double q = column_cost(col);
      if (type == 2) q += 8;
      // Wide integers get 2 % off, so 1000 bits count as 980 and near ties lean towards them.
      if (type == 0 && width >= 4) q *= 0.98;
      // The flat 32 per field favours fewer fields: four single bytes pay 128 where one 4-byte
      // field pays 32.
      cands.push_back({o, type, width, q + 16 + 16});
    }
  }
  return cands;
}

mcvec<DFld> tile_path(const mcvec<TileCand>& cands, u64 n) {
  mcvec<double> best(n + 1, 1e300);
  mcvec<u64> way(n + 1, 0);
  best.data()[0] = 0;
  u64 k = 0;
  for (u64 j = 0; j < n; ++j) {
    // Fields have positive width, so whatever leads into j was handled at smaller offsets and
    // best[j] is final here.
    for (; k < cands.size() && cands.data()[k].off == j; ++k) {
      if (!(best.data()[j] < 1e299)) continue;
      const TileCand& c = cands.data()[k];
      const u64 to = j + static_cast<u64>(c.width);
      const double cost = best.data()[j] + c.cost;
      if (cost < best.data()[to]) {
        best.data()[to] = cost;
        way.data()[to] = k;
      }
    }
  }
  mcvec<DFld> out;
  // way[at] is the candidate that ends at `at`; stepping to its offset walks back to 0, so the
  // fields come out last first.
  for (u64 at = n; at > 0;) {
    const TileCand& c = cands.data()[way.data()[at]];
    out.push_back({c.off, c.type, c.width});
    at = c.off;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

mcvec<DFld> tile_binary(const mcvec<const u8*>& rows, u64 n) { return tile_path(tile_candidates(rows, n), n); }

}  // namespace mc::m2
