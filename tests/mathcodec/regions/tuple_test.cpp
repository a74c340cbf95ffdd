#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/regions/tuple.h"
#include "coders/mathcodec/search/token_modes.h"
#include "tests/mathcodec/payload_builder.h"
#include "tests/mathcodec/stream_builder.h"
#include "tests/mathcodec/tuple_builder.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using Bytes = std::vector<u8>;

std::string DecodeMessage(const Bytes& payload, u64 n, Bytes* out = nullptr) {
  Bytes buffer(n);
  std::string error;
  const bool ok = mkav::mathcodec::detail::DecodeChecked(payload.data(), payload.size(), buffer.data(), n,
                                                           nullptr, &error);
  if (out != nullptr) *out = buffer;
  return ok ? "ok" : error;
}

class McTuple : public ::testing::Test {
 protected:
  void TearDown() override { ResetState(); }
};

TEST_F(McTuple, RecordChains) {
  const m2::FTu tu = mctest::TupleLayout{}.framing();
  mcvec<m2::KindTuple::Rec> recs;
  u64 end = 99;
  const Bytes region = mctest::TupleSample();
  m2::KindTuple::records(tu, region.data(), region.size(), recs, end);
  EXPECT_EQ(recs.size(), 26u);
  EXPECT_EQ(end, region.size());
  // A record ending at 13 with alignment 4 ends at 16.
  Bytes one;
  mctest::TupleRecord(one, 7, Bytes(9, 1), 0x77);
  m2::KindTuple::records(tu, one.data(), one.size(), recs, end);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].end, 16u);
  EXPECT_EQ(recs[0].extra, 2);
  const Bytes zero = {1, 0, 0, 0};
  m2::KindTuple::records(tu, zero.data(), zero.size(), recs, end);
  EXPECT_TRUE(recs.empty());
  EXPECT_EQ(end, 0u);
  m2::KindTuple::records(tu, zero.data(), 1, recs, end);
  EXPECT_EQ(end, 0u);
  // A chain that stops early is refused.
  const mcvec<u8> body = mctest::TupleLayout{}.body();
  Bytes cut = region;
  cut.push_back(1);
  const m2::Prog prog = m2::make_tuple_prog(body, 0, cut.size(), cut.size());
  EXPECT_EQ(mctest::Message([&] { m2::forward_all(prog, cut.data(), cut.size()); }),
            "tuple region must be exactly the record chain");
}

// The hand-built region goes through forward, the container writer and
// the decoder byte for byte for every program of the table.
TEST_F(McTuple, RoundTripsThroughDecode) {
  const Bytes region = mctest::TupleSample();
  for (const auto& [what, layout] : mctest::TuplePrograms()) {
    const m2::Prog prog = layout.prog(region.size());
    const Bytes payload = mctest::EncodeRegions(prog, region);
    Bytes out;
    EXPECT_EQ(DecodeMessage(payload, region.size(), &out), "ok") << what;
    EXPECT_EQ(out, region) << what;
  }
  // Only raw records, and an empty region of none.
  Bytes raw;
  mctest::TupleRecord(raw, 1, Bytes{1, 2}, 3);
  mctest::TupleRecord(raw, 2, Bytes{4}, 5);
  const m2::Prog prog = mctest::TupleLayout{}.prog(raw.size());
  Bytes out;
  EXPECT_EQ(DecodeMessage(mctest::EncodeRegions(prog, raw), raw.size(), &out), "ok");
  EXPECT_EQ(out, raw);
}

// A key resolves to the column it names: the float field predicted from
// the template's decimal slot leaves a residual only on the three rows
// whose float differs from the printed decimal (a negative zero, a value
// kept as an exception, a text that does not parse).
TEST_F(McTuple, KeyedFloatPredictsTheDecimal) {
  const Bytes region = mctest::TupleSample();
  mctest::TupleLayout decimal;
  decimal.f_stages = {mctest::FloatFromKey(32, 2, tv::Key{0, 2, 1, 0, 0})};
  const m2::Streams streams = m2::forward_all(decimal.prog(region.size()), region.data(), region.size());
  // The float field's stream comes just before the name's bytes.
  const mcvec<i64>& residual = streams[streams.size() - 2];
  ASSERT_EQ(residual.size(), 24u);
  EXPECT_EQ(std::count(residual.begin(), residual.end(), 0), 21);
  EXPECT_NE(residual[5], 0);
  EXPECT_NE(residual[6], 0);
  EXPECT_NE(residual[9], 0);
}

// Keys the tuple kind cannot serve: a fixed field's values (the forward
// fills values for template slots only) and latents (tuple classes have
// none). The forward refuses both; a payload that names a latent anyway
// fails in the decoder.
TEST_F(McTuple, KeysWithoutColumnsFail) {
  const Bytes region = mctest::TupleSample();
  const u64 n = region.size();
  const m2::Streams plain = m2::forward_all(mctest::TupleLayout{}.prog(n), region.data(), n);
  mctest::TupleLayout field_value;
  field_value.f_stages = {mctest::FloatFromKey(32, 0, tv::Key{0, 0, 0, 0, 0})};
  EXPECT_EQ(mctest::Message([&] { m2::forward_all(field_value.prog(n), region.data(), n); }),
            "index out of range");
  mctest::TupleLayout latent;
  latent.f_stages = {mctest::FloatFromKey(32, 0, tv::Key{4, 0, 0, 0, 0})};
  const m2::Prog prog = latent.prog(n);
  EXPECT_EQ(mctest::Message([&] { m2::forward_all(prog, region.data(), n); }), "index out of range");
  EXPECT_EQ(DecodeMessage(mctest::BuildPayload(prog, plain), n), "check: index out of range");
}

TEST_F(McTuple, DamagedStreamsFail) {
  const Bytes region = mctest::TupleSample();
  const u64 n = region.size();
  const m2::Prog prog = mctest::TupleLayout{}.prog(n);
  const m2::Streams good = m2::forward_all(prog, region.data(), n);
  // Stream positions: 0 nrec, 1-3 xrec, 4 hdr0, 5 pad, 6 ext, 7 lenfix,
  // then the template's slots (int: 1, two decimals: 5, words: 2) and its
  // row exceptions (exc.len at 17).
  struct Case {
    u64 stream;
    mcvec<i64> values;
    const char* message;
  };
  const Case cases[] = {
      {0, {static_cast<i64>(n) + 1}, "tuple: more records than bytes"},
      {0, {}, "index out of range"},
      {0, {25}, "tuple region length mismatch"},
      {1, {0, 0}, "tuple: bad raw record positions"},
      {1, {14, -1}, "tuple: bad raw record positions"},
      {1, {26}, "tuple: bad raw records"},
      {2, {1000000}, "tuple region overrun"},
      {17, {-1}, "tuple: bad exception length"},
      {17, {static_cast<i64>(n) + 1}, "tuple: bad exception length"},
  };
  for (const Case& c : cases) {
    m2::Streams streams = good;
    streams[c.stream] = c.values;
    EXPECT_EQ(DecodeMessage(mctest::BuildPayload(prog, streams), n), std::string("check: ") + c.message)
        << c.stream;
  }
  // A character field whose slot codes tokens of another width.
  mctest::TupleLayout narrow;
  narrow.char_fmt = mctest::Token(3, 2);
  const m2::Prog bad = narrow.prog(n);
  EXPECT_EQ(DecodeMessage(mctest::EncodeRegions(bad, region), n), "check: character field width");
  // Tuple programs are never written by the kind.
  mcvec<u8> bytes;
  EXPECT_EQ(mctest::Message([&] { m2::kind_of(9).write(*prog[0].prog, bytes); }),
            "tuple: programs are written by discovery");
}

TEST_F(McTuple, FixedFieldsLongerThanTheRegion) {
  // One record of a 3-byte numeric segment; the streams claim 40 rows.
  m2::FTu tu;
  tu.nhdr = 0;
  m2::DSeg numbers;
  numbers.kind = 0;
  numbers.len = 3;
  numbers.bflds = {{0, 0, 2}};
  numbers.bstages = {{}};
  const Bytes region = {3, 1, 2, 3};
  const m2::Prog prog = m2::make_tuple_prog(m2::write_tuple_body(tu, {numbers}), 0, 4, 4);
  m2::Streams streams = m2::forward_all(prog, region.data(), 4);
  EXPECT_EQ(DecodeMessage(mctest::BuildPayload(prog, streams), 4), "ok");
  streams[0] = {2};
  EXPECT_EQ(DecodeMessage(mctest::BuildPayload(prog, streams), 4),
            "check: tuple: fixed fields longer than the region");
}

TEST_F(McTuple, TokenModeChoice) {
  EXPECT_EQ(m2::choose_token_mode({}, 0), 2);
  EXPECT_EQ(m2::choose_token_mode({}, 4), 0);
  mcvec<std::string> repeated;
  for (int i = 0; i < 400; ++i) repeated.push_back(i % 2 == 0 ? "alpha-beta-gamma" : "delta-epsilon");
  EXPECT_EQ(m2::choose_token_mode(repeated, 0), 1);
  repeated.push_back("with\nnewline");
  EXPECT_NE(m2::choose_token_mode(repeated, 0), 2);
  // Equal costs: the lower mode.
  EXPECT_EQ(m2::choose_token_mode({""}, 0), 0);
}

TEST_F(McTuple, InternFindsEqualTexts) {
  m2::KindTuple::Intern intern;
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back("text number " + std::to_string(i % 1500));
  for (u64 i = 0; i < texts.size(); ++i) {
    const auto* p = reinterpret_cast<const u8*>(texts[i].data());
    EXPECT_EQ(intern.add(p, static_cast<u32>(texts[i].size())), i % 1500);
  }
  EXPECT_EQ(intern.size(), 1500u);
  EXPECT_GE(intern.slots.size(), 3000u);
  EXPECT_EQ(m2::KindTuple::Intern::hash(nullptr, 0), 0x9E3779B97F4A7C15ull * 0x9E3779B97F4A7C15ull);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
