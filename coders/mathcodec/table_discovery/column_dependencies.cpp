// Functional-dependency estimates and candidate generators of table columns.
#include "coders/mathcodec/table_discovery/column_dependencies.h"

#include <algorithm>
#include <utility>

#include "coders/mathcodec/numerics/thread_state.h"

namespace mc::m2::dtx {

// Estimates how well one or two columns predict another, numbers a column's values densely, and
// builds the stage offers for a numeric column's search. The estimate counts hashed keys in two
// thread-local counters, reset on each call, and compares their masses. An `IdMap` needs `reset`
// before the first `id` of a column. The candidate generator shares only the `calls` counter with
// its caller.
thread_local FDHash* g_fdk_p = nullptr;
thread_local FDHash* g_fdp_p = nullptr;
thread_local IdMap* g_idm_p = nullptr;

namespace {

constexpr u64 kKeyMul1 = 0x9E3779B97F4A7C15;
constexpr u64 kKeyMul2 = 0xC2B2AE3D27D4EB4F;
// The low bits of a joint key hold the predicted value's identity.
constexpr u64 kValueMask = 0xFFFFF;
constexpr double kLgqOne = 65536.0;

// Sum of m x lgq(m) over the counts m of the slots used in this generation.
u64 mass(const FDHash& h) {
  u64 sum = 0;
  for (const u64 s : h.used) {
    const u32 m = h.counts.data()[s];
    sum += static_cast<u64>(m) * tv::lgq(m);
  }
  return sum;
}

}  // namespace

void IdMap::reset(u64 n) {
  u64 size = 64;
  while (size < 2 * n + 2) size *= 2;
  next = 0;
  if (size == mask + 1 && !stamps.empty()) {
    // When the generation wraps to 0, old stamps could match again, so they are cleared and
    // counting restarts at 1.
    if (++gen != 0) return;
    std::fill(stamps.begin(), stamps.end(), 0);
    gen = 1;
    return;
  }
  keys.assign(size, 0);
  ids.assign(size, 0);
  stamps.assign(size, 0);
  mask = size - 1;
  gen = 1;
}

u32 IdMap::id(u64 v) {
  u64 s = ((v * kKeyMul1) >> 32) & mask;
  // Linear probing ends because at most n distinct values fill under half the slots: n = 100 gives
  // 256.
  while (stamps.data()[s] == gen) {
    if (keys.data()[s] == v) return ids.data()[s];
    s = (s + 1) & mask;
  }
  stamps.data()[s] = gen;
  keys.data()[s] = v;
  ids.data()[s] = next;
  return next++;
}

double fd_est(const FDSlot& a, const FDSlot* b, const FDSlot* c) {
  const u64 n = a.vals.size();
  if (n == 0) return 0;
  FDHash& pred = mc_tls_obj(g_fdk_p);
  FDHash& joint = mc_tls_obj(g_fdp_p);
  pred.reset(n);
  joint.reset(n);
  for (u64 i = 0; i < n; ++i) {
    const u32 r = a.rows[i];
    u64 k = b->keys[r] * kKeyMul1;
    if (c != nullptr) k += c->keys[r] * kKeyMul2;
    // Dropping the low 20 bits leaves exactly the predictor part of the joint key, so joint groups
    // always subdivide predictor groups and the mass difference stays meaningful.
    pred.insert(static_cast<i64>(k >> 20));
    joint.insert(static_cast<i64>((a.vals.data()[i] & kValueMask) | (k & ~kValueMask)));
  }
  // A predictor count of 4 split into joint counts 2 and 2 gives 4 x 2 - 2 x (2 x 1) = 4 bits.
  const double given = static_cast<double>(mass(pred)) - static_cast<double>(mass(joint));
  const double per_combination = static_cast<double>(tv::lgq(a.nvals + 1)) + kLgqOne;
  return (given + static_cast<double>(joint.used.size()) * per_combination) / kLgqOne;
}

CandGen num_cands(u64 n, const mcvec<tv::Key>& keys, CandGen linpred, int& calls) {
  return [bucket = bucket_cands(n), keys, linpred = std::move(linpred), &calls](const mcvec<i64>& column,
                                                                               mcvec<tv::TStage>& out) {
    bucket(column, out);
    // The counter is held by reference, so copies of the generator share one allowance.
    if (calls++ >= 2) return;
    for (const tv::Key& key : keys) {
      tv::TStage minus;
      minus.type = 4;
      minus.keys.push_back(key);
      out.push_back(std::move(minus));
    }
    if (linpred) linpred(column, out);
  };
}

}  // namespace mc::m2::dtx
