// Numeric slot planning of one class: the working state its model families
// share and the families themselves, run by `plan_class` in a fixed order.
// Every family only adds to the state, the sandbox decoder's columns of the
// class and the plan. Doubles serve only as estimates; what the decoder
// repeats is made by the stages in its own deterministic arithmetic.
#pragma once

#include <array>
#include <map>

#include "coders/mathcodec/model/latents.h"
#include "coders/mathcodec/search/pipeline_search.h"
#include "coders/mathcodec/slots/discovery_state.h"

namespace mc::m2::dtx {

// Facts about a decimal float slot: its width (32 or 64), the decimals that
// print its values back, and whether a tick count's print rounds half to
// even (1) or half up (0).
struct Fl {
  int bits = 64;
  int dec = 0;
  int even = 0;
};

// A float factor reader: its float latent and the type-15 stage reading it.
struct Scaled {
  LatP lat;
  tv::TStage stage;
};

// How a related slot is coded against earlier ones: 0 its own delta, 1
// minus slot `a` in the previous row, 2 minus slot `a` in the same row, 3
// minus the larger of slots `a` and `b`, 4 the smaller of `a` and `b` minus
// itself.
struct RelDesc {
  int kind = 0;
  int a = 0;
  int b = 0;
  bool operator==(const RelDesc&) const = default;
};

// The integer chain group: slots whose 64-row windows are multiples of the
// nested quanta ratios[i] x q (ratios descending, the last 1).
struct ChainGroup {
  mcvec<i64> ratios;
  mcvec<int> slots;
  i64 q = 1;
  bool valid = false;
};

// The working state of one `plan_class` call.
struct NumState {
  NumState(TD& td, int cls, NumPlan& out);

  TD& td;
  int cls;
  NumPlan& out;
  mcvec<int> numeric;  // numeric slots, ascending
  u64 rows = 0;
  CandGen bucket;  // appends mk_bucket(col, rows) to a column of rows values

  // Dates, decimals and window quanta.
  mcvec<int> int_like;
  mcvec<int> floats;
  ChainGroup chain;
  std::map<int, Fl> facts;
  mcvec<int> dec_floats;
  mcvec<int> quantum_floats;
  mcvec<i64> wq;  // pooled quantum per 64-row window, 0 none
  u64 W = 0;

  // Latent units by era.
  mcvec<i64> M;  // multipliers; `M_chain` when they came from the chain
  bool M_chain = false;
  bool f_ok = false;
  bool den_ok = false;
  mcvec<i64> f_unit;  // rows values, all 1 unless F is accepted
  mcvec<i64> den;
  i64 c = 1;  // constant denominator
  mcvec<tv::Key> lat_keys;
  mcvec<i64> key_exps;
  mcvec<i64> unit;
  std::map<int, Pipe> f_generic;  // chain group slot -> generic pipeline
  std::map<int, Pipe> f_with;     // chain group slot -> its F pipeline

  // Exact chains and step factors.
  mcvec<int> chain_slots;
  std::map<int, mcvec<i64>> ticks;
  std::map<int, bool> fits32;
  mcvec<u64> eras;    // 0, every row whose unit changes, rows
  mcvec<i64> steps;   // the current step factor of every row
  u64 z_keys = 0;     // latent keys after the units

  // Slot relations and coding order.
  std::map<int, mcvec<tv::TStage>> base;
  std::map<int, mcvec<i64>> tcols;
  mcvec<int> tcol_order;
  std::map<int, int> groups;
  mcvec<int> related;
  std::map<int, Pipe> generic;
  mcvec<int> order;
  std::map<int, RelDesc> rels;
  std::map<std::array<int, 4>, double> cand_memo;  // (s, kind, a, b) -> bits

  // Float factor readers, in order of creation.
  std::map<int, Scaled> readers;
  mcvec<int> reader_order;

  tv::Decoder& model();
  tv::Cls& klass();
  const tv::Fmt& fmt(int s);
  // The decoder's value column of slot s of the class.
  const mcvec<i64>& col(int s);
  // search_pipeline_x on a copy of `c` with depth 6 and no extra stages.
  Pipe search(const mcvec<i64>& c, const mcvec<tv::TStage>& base_stages, const CandGen* gen = nullptr);
  // The decoder's integer latent column k of the class.
  mcvec<i64>& lat_col(int k);
  // The decoder's key-value column of slot s of the class.
  mcvec<i64>& kv_col(int s);
};

// The numeric plan of class `cls` (latent columns and per-slot pipelines)
// when structure beyond the generic search pays; false leaves `out`
// untouched.
bool plan_class(TD& td, int cls, NumPlan& out, bool debug);

// Dates: every date slot gets its pipeline, with the weekday stage when
// its weekday classes are few and that is strictly cheaper.
void plan_dates(NumState& st);

// Screening: integer-like and float slots, the integer window quanta and
// the chain group, the float facts, the quantum floats and the pooled
// window quanta.
void screen_slots(NumState& st);

// The smallest d in 0..12 whose print reproduces at least 97 % of the
// smallest 400 non-zero values of a float column (IEEE bits, 32-bit floats
// in the low half when `bits` is 32); -1 when none does.
int fit_decimals(const mcvec<i64>& col, int bits);

// Gcd of each whole 64-row window of `col` over its non-zero magnitudes
// (0 for an all-zero window).
mcvec<i64> window_gcds(const mcvec<i64>& col);

// The nested chain of the window gcds counted at least `threshold` times,
// largest first, each kept gcd dividing the one kept before.
mcvec<i64> gcd_chain(const mcvec<i64>& gcds, u64 threshold);

// The F latent of the chain group, accepted when its slots gain more than
// its side cost; rejection empties and invalidates the group.
void plan_f_latent(NumState& st);

// The per-row denominator of the quantum floats, then the latent keys and
// the per-row unit.
void plan_den(NumState& st);

// Chain slots: quantum floats whose ticks at the unit print back in at
// least 90 % of the rows, with the rounding the vote picks.
void plan_exact_chains(NumState& st);

// First step factors per era, installed with apply_grid.
void plan_step_factors(NumState& st);

// Installs step factors `g`: the "g" latent when some factor exceeds 1,
// every chain slot's chain stages and transformed column.
void apply_grid(NumState& st, const mcvec<i64>& g);

// Step factors refined by the chain slots' relations, when every chain
// slot has one; a change reinstalls them.
void refine_step_factors(NumState& st);

// Transformed column of slot s; s joins the insertion order on first use.
void put_col(NumState& st, int s, const mcvec<i64>& col);

// Base pipelines and transformed columns of the chain group (F accepted)
// and of the scaled-decimal slots.
void plan_bases(NumState& st);

// Relation candidates of slot s given the earlier slots `done`; `rels`,
// when given, receives each candidate's relation in the same order.
void rel_cands(NumState& st, int s, const mcvec<int>& done, mcvec<tv::TStage>& out, mcvec<RelDesc>* rels);

// Related slots, their generic pipelines, the coding order by a subset
// search over 2..7 of them, and their relations.
void plan_order(NumState& st);

// Final pipelines of the related slots, in coding order.
void plan_related(NumState& st);

// A chain group slot takes its F pipeline when strictly cheaper.
void plan_group_slots(NumState& st);

// Candidate readers of the decimal floats that are not chain slots.
void make_readers(NumState& st);

// Accepts each reader that beats the generic pipeline by more than its
// side cost.
void accept_readers(NumState& st);

// Test-only: with `on`, plan_class and plan_derived_lite find no plan, as
// before either existed, so that a test or a benchmark can weigh what they
// gain. `plan_stubs` reads the switch.
void set_plan_stubs(bool on);
bool plan_stubs();

}  // namespace mc::m2::dtx
