// Per-thread scratch state of the math codec. The codec takes no locks: every
// object it needs while coding a block (hash tables, memo tables, the hints
// and streams discovery hands to the forward transforms) lives in a
// per-thread slot, made on first use by `mc_tls_obj` and registered on the
// thread's clean-up list; `ResetState` frees them and restores every
// per-thread tuning value. The decode-only unit keeps a list and a previous
// rolling specification of its own, so a self-check decode inside an encode
// never frees the encoder's objects.
#pragma once

#include <array>

#include "coders/mathcodec/numerics/basics.h"

namespace mc {

// One registered object: its deleter, the slot it frees, the next node.
struct TlsNode {
  void (*deleter)(void* slot);
  void* slot;
  TlsNode* next;
};

// The reset value of the previous rolling specification.
inline constexpr std::array<u64, 4> kFreshSpec = {0, 1, 0, 1};

// A clean-up list and the previous rolling specification of the stage
// reader: one unit for the encoder, one for the decode-only entries.
struct TlsUnit {
  TlsNode* g_mc_tls_list = nullptr;
  std::array<u64, 4> g_prev_spec = kFreshSpec;
};

// The calling thread's encoder unit and decode-only unit, and the one the
// running code registers its objects with (the encoder's unless a decode
// entry is running).
TlsUnit& encoder_unit();
TlsUnit& decoder_unit();
TlsUnit& active_unit();

// Frees every object on the unit's list, newest first, leaving their slots
// null and the list empty.
void drain(TlsUnit& unit);

namespace detail {
void tls_register(void (*deleter)(void*), void* slot);
}  // namespace detail

// The calling thread's object in `slot`, made (default-constructed) and
// registered on the active unit's list when the slot is null.
template <class T>
T& mc_tls_obj(T*& slot) {
  if (slot != nullptr) return *slot;
  T* object = new T();
  try {
    detail::tls_register(
        [](void* s) {
          T*& p = *static_cast<T**>(s);
          delete p;
          p = nullptr;
        },
        &slot);
  } catch (...) {
    delete object;
    throw;
  }
  slot = object;
  return *object;
}

// Frees the encoder unit's objects and restores every per-thread value.
void ResetState();

// For the duration of a decode entry: the decode-only unit is drained, its
// specification reset and made the active unit; the same again on the way
// out, whatever happens.
class DecodeUnitScope {
 public:
  DecodeUnitScope();
  ~DecodeUnitScope();
  DecodeUnitScope(const DecodeUnitScope&) = delete;
  DecodeUnitScope& operator=(const DecodeUnitScope&) = delete;

 private:
  TlsUnit* previous_;
};

// Long steps of an encode or decode call check_cancel(), which fails the call
// when the calling thread's cancel flag (mkav::CancelScope, set by the codec
// adapter) is set; the general-purpose codecs the math codec runs are given
// the flag with their hint.
void check_cancel();
inline constexpr const char* kCancelled = "cancelled";

namespace tv {
struct Hints;

// The previous rolling specification of the active unit.
std::array<u64, 4>& prev_spec();

extern thread_local bool g_fixup;
extern thread_local bool g_bp_have;
}  // namespace tv

namespace m2 {
extern thread_local bool g_int_tolerant;
extern thread_local double g_i2_tb;
extern thread_local u64 g_i2_sample;
extern thread_local double g_cost_scale;
extern thread_local u64 g_rat_cap;
extern thread_local double g_text_raw_bits;
extern thread_local bool g_table_streams_ready;
extern thread_local tv::Hints* g_hints;
extern thread_local bool g_text_streams_ready;
extern thread_local mcvec<mcvec<i64>>* g_text_streams_p;
extern thread_local mcvec<mcvec<i64>>* g_table_streams_p;

namespace dtx {
extern thread_local u64 g_tok_cap;
extern thread_local double g_kr_scale;
extern thread_local u64 g_nshared;
extern thread_local bool g_no_rat;
}  // namespace dtx
}  // namespace m2
}  // namespace mc
