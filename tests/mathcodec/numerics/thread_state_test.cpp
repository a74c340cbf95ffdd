/*
 * Checks that per-thread objects and settings are created on demand, returned to their starting
 * values by ResetState, and kept apart between threads and between encoding and decoding.
 * mc_tls_obj builds an object behind a thread-local pointer on first use and registers it with the
 * current unit; draining that unit destroys the object and clears the pointer. The tests share the
 * same two pointers, so each starts and ends with a reset.
 */
#include "coders/mathcodec/numerics/thread_state.h"

#include <gtest/gtest.h>

#include <thread>

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

struct Probe {
  int value = 0;
  // One plain counter for all threads. The only other thread that destroys a Probe is joined
  // before the test goes on, so the increments never overlap.
  static inline int destroyed = 0;
  ~Probe() { ++destroyed; }
};

thread_local Probe* probe_p = nullptr;
thread_local Probe* other_p = nullptr;

TEST(McTls, SameObjectUntilDrained) {
  ResetState();
  Probe& a = mc_tls_obj(probe_p);
  a.value = 5;
  EXPECT_EQ(&mc_tls_obj(probe_p), &a);
  mc_tls_obj(other_p);
  const int before = Probe::destroyed;
  ResetState();
  // Two objects, not three: asking for the first one again did not register it a second time.
  EXPECT_EQ(Probe::destroyed, before + 2);
  EXPECT_EQ(probe_p, nullptr);
  EXPECT_EQ(other_p, nullptr);
  EXPECT_EQ(mc_tls_obj(probe_p).value, 0);
  ResetState();
}

TEST(McTls, ResetRestoresEveryValue) {
  m2::g_int_tolerant = true;
  m2::g_i2_tb = 1.5;
  m2::g_i2_sample = 5;
  m2::g_rat_cap = 4096;
  m2::dtx::g_tok_cap = 1024;
  m2::dtx::g_kr_scale = 0.5;
  m2::dtx::g_nshared = 3;
  m2::dtx::g_no_rat = true;
  m2::g_text_raw_bits = 9.0;
  m2::g_table_streams_ready = true;
  // Any non-null address will do, as the test only looks at whether the reset clears the pointer.
  m2::g_hints = reinterpret_cast<tv::Hints*>(&m2::g_hints);
  m2::g_text_streams_ready = true;
  tv::g_fixup = true;
  tv::prev_spec() = {7, 8, 9, 10};
  tv::g_bp_have = true;
  ResetState();
  EXPECT_FALSE(m2::g_int_tolerant);
  EXPECT_EQ(m2::g_i2_tb, 7.0);
  EXPECT_EQ(m2::g_i2_sample, 80000u);
  EXPECT_EQ(m2::g_rat_cap, 200000u);
  EXPECT_EQ(m2::dtx::g_tok_cap, 0u);
  EXPECT_EQ(m2::dtx::g_kr_scale, 0.0);
  EXPECT_EQ(m2::dtx::g_nshared, 0u);
  EXPECT_FALSE(m2::dtx::g_no_rat);
  EXPECT_EQ(m2::g_text_raw_bits, 0.0);
  EXPECT_FALSE(m2::g_table_streams_ready);
  EXPECT_EQ(m2::g_hints, nullptr);
  EXPECT_FALSE(m2::g_text_streams_ready);
  EXPECT_FALSE(tv::g_fixup);
  EXPECT_EQ(tv::prev_spec(), kFreshSpec);
  EXPECT_FALSE(tv::g_bp_have);
}

TEST(McTls, ThreadsNeverShare) {
  ResetState();
  Probe* mine = &mc_tls_obj(probe_p);
  m2::g_rat_cap = 4096;
  Probe* theirs = nullptr;
  u64 their_cap = 0;
  std::thread([&] {
    theirs = &mc_tls_obj(probe_p);
    their_cap = m2::g_rat_cap;
    // The thread drains its own objects before it ends; the main thread's Probe must outlive this,
    // as the last check on mine shows.
    ResetState();
  }).join();
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(their_cap, 200000u);
  EXPECT_EQ(m2::g_rat_cap, 4096u);
  EXPECT_EQ(&mc_tls_obj(probe_p), mine);
  ResetState();
}

// A decode entry registers with and drains its own unit only, also when the
// decode throws; the encoder's objects and specification survive it.
TEST(McTls, DecodeUnitIsSeparate) {
  ResetState();
  Probe* encoder_probe = &mc_tls_obj(probe_p);
  encoder_unit().g_prev_spec = {1, 2, 3, 4};
  try {
    // From here until the scope ends, prev_spec and new objects belong to the decoder's unit.
    DecodeUnitScope scope;
    EXPECT_EQ(tv::prev_spec(), kFreshSpec);
    mc_tls_obj(other_p);
    tv::prev_spec() = std::array<u64, 4>{5, 6, 7, 8};
    // Throws, so the scope is unwound and its unit drained before the handler is entered.
    fail("text: bad class count");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(other_p, nullptr);
  EXPECT_EQ(decoder_unit().g_mc_tls_list, nullptr);
  EXPECT_EQ(decoder_unit().g_prev_spec, kFreshSpec);
  EXPECT_EQ(probe_p, encoder_probe);
  EXPECT_EQ(tv::prev_spec(), (std::array<u64, 4>{1, 2, 3, 4}));
  ResetState();
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
