// The planning sandbox and the stage prices every planner builds on.
#include "coders/mathcodec/search/sandbox.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "coders/mathcodec/model/stages.h"
#include "coders/mathcodec/regions/raw_record_image.h"
#include "coders/mathcodec/stream/cost_estimates.h"
#include "coders/mathcodec/numerics/thread_state.h"

namespace mc::m2::dtx {

namespace {

// Charged once per applied stage, whatever its type.
constexpr double kStageBits = 16;
// Most distinct values the dictionary trial ranks directly.
constexpr i64 kDictTrialLimit = 0x100000;

}  // namespace

// Parameters only; apply_stage adds the fixed charge. Types 7 and 17 grow with their lists: five
// entries in list_b cost 160 bits. The charges for types 2, 3, 23 and 24 are repeated, with the 16
// added, in stage_apply and must stay equal to it.
double pbits_of(const tv::TStage& st) {
  switch (st.type) {
    case 2: return 64;
    case 3: return 128;
    case 4:
    case 5:
    case 6:
    case 11:
    case 12:
    case 13:
    case 27: return 16;
    case 7: return 32.0 * static_cast<double>(st.list_b.size());
    case 8:
    case 26: return 40;
    case 9:
    case 10:
    case 15:
    case 24:
    case 28: return 24;
    case 14: return 8;
    case 16:
    case 25: return 32;
    case 17: return 24 + 12.0 * static_cast<double>(st.expr.size());
    // The grid offset is compared with 0.0, so -0.0 counts as zero.
    case 23: return std::bit_cast<double>(st.rec.w1) == 0.0 ? 65 : 128;
    default: return 0;
  }
}

double apply_stage(Sand& sb, const tv::TStage& st, mcvec<i64>& col) {
  check_cancel();
  mcvec<mcvec<i64>> side;
  // This path bypasses the forward model. An empty column has no values to rank and takes the
  // general path below.
  if (st.type == 1 && !col.empty()) {
    pool_fwd(col, side, kDictTrialLimit);
    return scost(side.front()) + kStageBits;
  }
  sb.fwd.forward(st, col, side);
  double bits = pbits_of(st) + kStageBits;
  for (const auto& s : side) bits += scost(s);
  return bits;
}

double h0_bits(const mcvec<i64>& col, u64 maxv) {
  if (col.empty()) return 0;
  // Here maxv + 1 would wrap to 0 and leave no counters at all.
  if (maxv == ~u64{0}) throw std::length_error("cannot create std::vector larger than max_size()");
  mcvec<u64> counts(maxv + 1);
  for (const i64 v : col) {
    if (v < 0) mcvec_out_of_range();
    ++counts[static_cast<u64>(v)];
  }
  const u64 n = col.size();
  // Works in units of 1/65536 bit as n log n minus the sum of c log c. Values 0, 0, 1, 1 give 4 x
  // 2 - 2 x 1 - 2 x 1 = 4 bits.
  u64 sum = static_cast<u64>(tv::lgq(n)) * n;
  for (const u64 c : counts) {
    if (c != 0) sum -= c * tv::lgq(c);
  }
  return static_cast<double>(sum) / 65536;
}

tv::TStage mk_bucket(const mcvec<i64>& col, u64 n) {
  tv::TStage st;
  st.type = 16;
  st.num = static_cast<int>(n);
  // Looks at the whole column, so the stage fits only the column it was made from.
  st.byte5 = std::any_of(col.begin(), col.end(), [](i64 v) { return v < 0; }) ? 1 : 0;
  st.word = tv::magnitude_contexts(col);
  return st;
}

}  // namespace mc::m2::dtx
