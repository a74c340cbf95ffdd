// The pipeline search of one integer column in a planning sandbox.
#include "coders/mathcodec/search/pipeline_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "coders/mathcodec/model/stages.h"
#include "coders/mathcodec/numerics/deterministic_math.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/stream/cost_estimates.h"

namespace mc::m2::dtx {

namespace {

// A key-rank stage over identifiers reads its column as first-seen ids (0 a
// new one, else 1 + an earlier one). A search offers it at every step, but
// after any other stage the column is no such list and the stage cannot
// apply there.
bool applies(const tv::TStage& st, const mcvec<i64>& x) {
  // Other stages, and type 28 with the low bit of byte4 clear, are not checked.
  if (st.type != 28 || (st.byte4 & 1) == 0) return true;
  i64 seen = 0;
  for (const i64 v : x) {
    // With `seen` new ids so far, the valid references are 1..seen: 0, 0, 2 passes, while 0, 2
    // fails because only one id exists by then.
    if (v < 0 || v > seen) return false;
    if (v == 0) ++seen;
  }
  return true;
}

}  // namespace

CandGen bucket_cands(u64 n) {
  return [n](const mcvec<i64>& column, mcvec<tv::TStage>& out) {
    if (n > 0 && column.size() == n) out.push_back(mk_bucket(column, n));
  };
}

Pipe search_pipeline_x(Sand& sb, mcvec<i64> col, const mcvec<tv::TStage>& base, const mcvec<tv::TStage>& extra,
                       const CandGen* gen, int depth) {
  // An infinite price keeps an inapplicable stage from ever passing gains_step, and the sandbox
  // never runs it. In `base` such a stage would make the whole cost infinite.
  const StagePrice price = [&sb](const tv::TStage& st, mcvec<i64>& x) {
    return applies(st, x) ? apply_stage(sb, st, x) : std::numeric_limits<double>::infinity();
  };
  // The order matters on ties: greedy_search replaces its winner only on a strictly lower price,
  // so grid stages come before those of `gen`, and `extra` is last. The captured references need
  // only outlive this call.
  const StepCands cands = [&extra, gen](const mcvec<i64>& x, u64 distinct) {
    mcvec<tv::TStage> out = grid_candidates(x, distinct, !g_no_rat);
    if (gen != nullptr) (*gen)(x, out);
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  };
  auto [stages, cost] = greedy_search(std::move(col), base, price, cands, depth);
  return {std::move(stages), cost};
}

double pipe_cost(Sand& sb, const mcvec<tv::TStage>& st, const mcvec<i64>& col, mcvec<i64>* res, mcvec<i64>* lat) {
  mcvec<i64> x = col;
  if (lat != nullptr) lat->clear();
  double sum = 0;
  for (const tv::TStage& s : st) {
    sum += apply_stage(sb, s, x);
    // Each flagged stage overwrites the copy, so the last one stands.
    if (s.flag && lat != nullptr) *lat = x;
  }
  const double bits = sum + scost(x);
  if (res != nullptr) *res = std::move(x);
  return bits;
}

// Nothing here grows the tables, so slot (c, s) must already exist in values, raw and inter.
double publish_slot(Sand& sb, u64 c, u64 s, const mcvec<tv::TStage>& stages) {
  tv::Decoder& model = sb.fwd.model;
  const mcvec<i64>& values = model.values[c][s];
  mcvec<i64> res;
  mcvec<i64> lat;
  const double bits = pipe_cost(sb, stages, values, &res, &lat);
  // Asked of the stages and not of `lat`, which is also empty when a flagged stage leaves an empty
  // column.
  const bool flagged = std::any_of(stages.begin(), stages.end(), [](const tv::TStage& st) { return st.flag; });
  model.raw[c][s] = std::move(res);
  model.inter[c][s] = flagged ? std::move(lat) : values;
  return bits;
}

void publish_tokens(Sand& sb, u64 c, u64 s, mcvec<i64> ids, mcvec<i64> index) {
  tv::Decoder& model = sb.fwd.model;
  model.values[c][s] = ids;
  // The move must follow the copy into values, since it gives up `ids`.
  model.inter[c][s] = std::move(ids);
  model.raw[c][s] = std::move(index);
}

double exp2_det(double x) {
  if (x > 1023) return std::numeric_limits<double>::infinity();
  if (x < -1074) return 0;
  const double i = std::floor(x);
  const double u = x - i;
  const double z = u * dmath::kLn2;
  double term = 1;
  double sum = 1;
  // Each term is z^k / k!, built from the one before. For x = 2.5 the sum approaches 1.41421 and
  // the exponent step multiplies it by 4, giving about 5.65685.
  for (int k = 1; k <= 21; ++k) {
    term = term * z / k;
    sum = sum + term;
  }
  const int e = static_cast<int>(i);
  const auto pow2 = [](int k) { return std::bit_cast<double>(static_cast<u64>(k + 1023) << 52); };
  // Below 2^-1022 the exponent field cannot hold the power, so the result is first formed 2^60
  // times too large, as a normal number, and then scaled down into the subnormal range.
  if (e < -1022) return sum * pow2(e + 60) * pow2(-60);
  return sum * pow2(e);
}

double pipe_cost_ext(Sand& sb, const mcvec<tv::TStage>& st, const mcvec<i64>& col) {
  const double c = pipe_cost(sb, st, col);
  const double s = g_kr_scale;
  if (s <= 1.05 || col.size() <= 127) return c;
  for (const tv::TStage& stage : st) {
    // A context split is taken to grow with the rows, so no exponent is estimated.
    if (stage.type == 7) return c * s;
  }
  const mcvec<i64> half(col.begin(), col.begin() + static_cast<std::ptrdiff_t>(col.size() / 2));
  const double h = pipe_cost(sb, st, half);
  // The floors at 1 keep the ratio positive and avoid dividing by a tiny half cost.
  const double r = h < 1 ? std::max(1.0, c) : std::max(1.0, c) / h;
  double e = dmath::log2(r);
  if (e >= 1) e = 1;
  // Written as a negation so that NaN also becomes 0.25. With s = 16 and c = 1000, a half cost of
  // 500 gives exponent 1 and 16000 bits; a half cost of 1000 gives exponent 1/4 and 2000 bits.
  if (!(e > 0.25)) e = 0.25;
  return c * exp2_det(e * dmath::log2(s));
}

}  // namespace mc::m2::dtx
