// The math codec's per-thread scratch objects and their reset.
#include "coders/mathcodec/numerics/thread_state.h"

#include "core/common/cancel_scope.h"

namespace mc {

namespace {

// Holds each thread's two scratch units and its tuning values. Objects register on whichever unit
// is active, and a null `g_active` means the encoder's. `ResetState` drains only the encoder unit,
// while `DecodeUnitScope` drains the decoder unit on entry and exit and switches the active
// pointer in between, so neither clean-up touches the other's list.
thread_local TlsUnit g_encoder;
thread_local TlsUnit g_decoder;
thread_local TlsUnit* g_active = nullptr;

}  // namespace

void check_cancel() {
  if (mkav::Cancelling()) fail(kCancelled);
}

TlsUnit& encoder_unit() { return g_encoder; }
TlsUnit& decoder_unit() { return g_decoder; }
TlsUnit& active_unit() { return g_active != nullptr ? *g_active : g_encoder; }

void detail::tls_register(void (*deleter)(void*), void* slot) {
  TlsUnit& unit = active_unit();
  // The node is allocated before the list head changes, so a failed allocation leaves the list as
  // it was and `mc_tls_obj` can delete its object.
  unit.g_mc_tls_list = new TlsNode{deleter, slot, unit.g_mc_tls_list};
}

void drain(TlsUnit& unit) {
  while (TlsNode* node = unit.g_mc_tls_list) {
    // Unlinked before its deleter runs, so the list never leads to a node that is being freed.
    unit.g_mc_tls_list = node->next;
    node->deleter(node->slot);
    delete node;
  }
}

namespace tv {
thread_local bool g_fixup = false;
thread_local bool g_bp_have = false;

std::array<u64, 4>& prev_spec() { return active_unit().g_prev_spec; }
}  // namespace tv

namespace m2 {
// These initial values are repeated in `ResetState`; change both together, or a fresh thread will
// behave differently from a reset one.
thread_local bool g_int_tolerant = false;
thread_local double g_i2_tb = 7.0;
thread_local u64 g_i2_sample = 80000;
thread_local double g_cost_scale = 1.0;
thread_local u64 g_rat_cap = 200000;
thread_local double g_text_raw_bits = 0.0;
thread_local bool g_table_streams_ready = false;
thread_local tv::Hints* g_hints = nullptr;
thread_local bool g_text_streams_ready = false;
thread_local mcvec<mcvec<i64>>* g_text_streams_p = nullptr;
thread_local mcvec<mcvec<i64>>* g_table_streams_p = nullptr;

namespace dtx {
thread_local u64 g_tok_cap = 0;
thread_local double g_kr_scale = 0.0;
thread_local u64 g_nshared = 0;
thread_local bool g_no_rat = false;
}  // namespace dtx
}  // namespace m2

void ResetState() {
  drain(g_encoder);
  m2::g_int_tolerant = false;
  m2::g_i2_tb = 7.0;
  m2::g_i2_sample = 80000;
  m2::g_cost_scale = 1.0;
  m2::g_rat_cap = 200000;
  m2::dtx::g_tok_cap = 0;
  m2::dtx::g_kr_scale = 0.0;
  m2::dtx::g_nshared = 0;
  m2::dtx::g_no_rat = false;
  m2::g_text_raw_bits = 0.0;
  m2::g_table_streams_ready = false;
  m2::g_hints = nullptr;
  m2::g_text_streams_ready = false;
  tv::g_fixup = false;
  // Names the encoder unit directly because `prev_spec()` would follow the active unit.
  g_encoder.g_prev_spec = kFreshSpec;
  tv::g_bp_have = false;
}

DecodeUnitScope::DecodeUnitScope() : previous_(g_active) {
  drain(g_decoder);
  g_decoder.g_prev_spec = kFreshSpec;
  g_active = &g_decoder;
}

DecodeUnitScope::~DecodeUnitScope() {
  drain(g_decoder);
  g_decoder.g_prev_spec = kFreshSpec;
  // Restoring the saved pointer, not null, lets scopes nest.
  g_active = previous_;
}

}  // namespace mc
