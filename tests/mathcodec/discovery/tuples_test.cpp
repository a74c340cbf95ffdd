/*
 * Checks that tuple discovery finds chains of length-prefixed records, and that the encoder uses
 * them without depending on them. Small builders assemble synthetic streams record by record; the
 * tests hand these to the discovery functions, parse the resulting program bytes with read_tuple
 * and compare the layout with what the builders wrote. The last test goes through the full Encode
 * and Decode, first normally and then with a hook that throws inside the trial. The hook is a
 * global, so the fixture clears it after each test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "coders/mathcodec/discovery/tuples.h"
#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/search/grid_detection.h"
#include "coders/mathcodec/search/stage_search.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace mm = mkav::mathcodec;
using Bytes = std::vector<u8>;

class McTupleFind : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ended the test early. Without it, a hook left set by one test would
  // make the tuple trials of later tests throw.
  void TearDown() override {
    m2::g_tuple_trial_hook = nullptr;
    ResetState();
  }
};

void Put(Bytes& out, const void* p, u64 n) {
  const auto* b = static_cast<const u8*>(p);
  out.insert(out.end(), b, b + n);
}

// One record: `header` bytes, a one-byte length, the payload.
void Record(Bytes& out, const Bytes& header, const Bytes& payload) {
  out.insert(out.end(), header.begin(), header.end());
  // One byte holds the length, so a payload must stay within 255 bytes. The longest one Clean
  // builds here has 22 bytes (k = 3999 gives "id=28993").
  out.push_back(static_cast<u8>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

// A clean payload: a kind byte 0, "id=<k>" behind its length, a 4-byte
// counter and a binary64 reading.
Bytes Clean(u64 k) {
  Bytes p{0};
  // The number grows from four to five digits at k = 1286 (10002), so in long streams the records
  // differ in length and the fields after the string have no fixed offset.
  const std::string text = "id=" + std::to_string(1000 + 7 * k);
  p.push_back(static_cast<u8>(text.size()));
  Put(p, text.data(), text.size());
  const u32 counter = static_cast<u32>(3 * k);
  Put(p, &counter, 4);
  const double reading = 20.0 + static_cast<double>(k % 50) * 0.25;
  Put(p, &reading, 8);
  return p;
}

// `total` records of which those at every `total / bad`-th place hold only
// the kind byte.
Bytes Stream(u64 total, u64 bad) {
  Bytes out;
  for (u64 k = 0; k < total; ++k) {
    // With bad = 51 of 1000 the spacing is 1000 / 51 = 19, whose multiples run up to 988; the last
    // condition stops at k = 950, so 51 records are broken and not 53. The first condition keeps
    // bad = 0 from dividing by zero, and bad must not exceed total, or the spacing would be 0.
    const bool broken = bad > 0 && k % (total / bad) == 0 && k / (total / bad) < bad;
    Record(out, {}, broken ? Bytes{0} : Clean(k));
  }
  return out;
}

bool Body(const Bytes& data, m2::TupleFound& found) {
  return m2::discover_tuple_body(data.data(), data.size(), found, false);
}

TEST_F(McTupleFind, BodyTable) {
  // Records of fixed binary structures only: no string anywhere.
  Bytes binary;
  for (u32 k = 0; k < 1000; ++k) {
    // The last four bytes stay zero. The chain of lengths is intact, yet the case expects no
    // tuple, because no payload holds a string.
    Bytes p(12);
    std::memcpy(p.data(), &k, 4);
    const u32 sq = k * k;
    std::memcpy(p.data() + 4, &sq, 4);
    Record(binary, {}, p);
  }
  struct Case {
    const char* name;
    Bytes data;
    bool found;
  };
  const Case cases[] = {
      {"950 of 1000 records cut cleanly", Stream(1000, 50), true},
      {"949 of 1000", Stream(1000, 51), false},
      {"every record clean", Stream(1000, 0), true},
      {"fixed binary records", binary, false},
      {"too few records", Stream(40, 0), false},
  };
  for (const Case& c : cases) {
    m2::TupleFound found;
    EXPECT_EQ(Body(c.data, found), c.found) << c.name;
    if (!c.found) continue;
    EXPECT_EQ(found.start, 0u) << c.name;
    EXPECT_EQ(found.end, c.data.size()) << c.name;
    // The layout is read back from the serialized body, so these checks also cover how the body
    // was written.
    Rd rd{found.body.data(), found.body.data() + found.body.size()};
    const auto tu = m2::read_tuple(rd, found.end - found.start);
    EXPECT_EQ(tu->nhdr, 0) << c.name;
    EXPECT_EQ(tu->lenw, 1) << c.name;
    // A kind byte, the string, then the counter and the reading.
    ASSERT_EQ(tu->segs.size(), 3u) << c.name;
    EXPECT_EQ(tu->segs[0].len, 1u) << c.name;
    EXPECT_EQ(tu->segs[1].kind, 2) << c.name;
    EXPECT_EQ(tu->segs[2].len, 12u) << c.name;
    EXPECT_EQ(tu->segs[2].kind, 0) << c.name;
  }
}

TEST_F(McTupleFind, HeaderGroups) {
  // Header 1 records carry the string at payload offset 0; the last `late`
  // records (header 2) carry two more bytes before it.
  const auto make = [](u64 late) {
    Bytes out;
    for (u64 k = 0; k < 1000; ++k) Record(out, {1}, Clean(k));
    // The two cases sit on either side of a limit: with 20 records header 2 gets its own entry,
    // with 19 it gets none. Discovery succeeds both times, since 1000 of 1019 records is already
    // more than the 95 % that BodyTable needs.
    for (u64 k = 0; k < late; ++k) {
      Bytes p = Clean(k);
      p.insert(p.begin(), {0x55, 0x66});
      Record(out, {2}, p);
    }
    return out;
  };
  struct Case {
    u64 late;
    bool extra;
  };
  for (const Case c : {Case{19, false}, Case{20, true}}) {
    const Bytes data = make(c.late);
    m2::TupleFound found;
    ASSERT_TRUE(Body(data, found)) << c.late;
    Rd rd{found.body.data(), found.body.data() + found.body.size()};
    const auto tu = m2::read_tuple(rd, found.end - found.start);
    EXPECT_EQ(tu->nhdr, 1);
    EXPECT_EQ(tu->ext_of.count(std::string("\x02")), c.extra ? 1u : 0u) << c.late;
    if (c.extra) {
      // The entry's value is how far the string moved: the two bytes 0x55 and 0x66 put before it.
      EXPECT_EQ(tu->ext_of.at(std::string("\x02")), 2);
    }
    EXPECT_EQ(tu->hdr_adj.at({0, 0}), 1);  // the common header value
  }
}

TEST_F(McTupleFind, PrefixAndRatio) {
  using Rec = m2::KindTuple::Rec;
  struct Case {
    const char* name;
    mcvec<Rec> recs;
    u64 want;
  };
  const Case cases[] = {
      {"first record ends at 128 KiB", {{0, 131072, 1, 0}}, 131072},
      {"first record ends past 128 KiB", {{0, 131073, 1, 0}}, 0},
      {"stops at the first later record", {{0, 100, 1, 0}, {100, 200, 1, 0}, {200, 131073, 1, 0}}, 200},
      {"no records", {}, 0},
  };
  // The result is the end of the last record that still fits in 131072 bytes: with ends at 100,
  // 200 and 131073 it is 200, and it is 0 when not even the first record fits.
  for (const Case& c : cases) EXPECT_EQ(m2::trial_prefix(c.recs), c.want) << c.name;
  EXPECT_FALSE(m2::tuple_ratio_ok(0.9));
  // nextafter gives the largest double below 0.9, so the two checks together pin a strict
  // comparison.
  EXPECT_TRUE(m2::tuple_ratio_ok(std::nextafter(0.9, 0.0)));
}

TEST_F(McTupleFind, TrialChecksAndRegions) {
  Bytes data(100, 0);  // a raw front before the chain
  const Bytes chain = Stream(4000, 0);
  data.insert(data.end(), chain.begin(), chain.end());
  m2::Prog prog;
  // An accepted trial has a ratio below 0.9, so a 7 that is still there afterwards shows that the
  // output was not written.
  double ratio = 7;
  ASSERT_TRUE(m2::discover_tuple(data.data(), data.size(), prog, ratio, false));
  EXPECT_LT(ratio, 0.9);
  u64 total = 0;
  bool tuple = false;
  for (const m2::Region& r : prog) {
    total += r.len;
    tuple = tuple || r.kind == 9;
  }
  EXPECT_TRUE(tuple);
  // The regions must cover the whole input, the 100 raw bytes in front included.
  EXPECT_EQ(total, data.size());
  // Nothing of a chain: false, both outputs untouched.
  const Bytes noise(70000, 0);
  m2::Prog none;
  ratio = 7;
  EXPECT_FALSE(m2::discover_tuple(noise.data(), noise.size(), none, ratio, false));
  EXPECT_EQ(ratio, 7);
  EXPECT_TRUE(none.empty());
}

struct Encoded {
  bool ok = false;
  Bytes payload;
  mm::EncodeReport report;
};

Encoded Encode(const Bytes& data) {
  Encoded e;
  e.ok = mm::Encode(data.data(), data.size(), {}, e.payload, &e.report, {});
  return e;
}

void ExpectDecodes(const Encoded& e, const Bytes& data) {
  ASSERT_TRUE(e.ok) << e.report.error;
  // Filled with 0xEE so that bytes Decode leaves unwritten show up in the comparison.
  Bytes out(data.size(), 0xEE);
  ASSERT_TRUE(mm::Decode(e.payload.data(), e.payload.size(), out.data(), out.size()));
  EXPECT_EQ(out, data);
}

[[noreturn]] void Throw() { throw std::runtime_error("forced"); }

TEST_F(McTupleFind, EncodeUsesTuplesAndSurvivesTrialFaults) {
  const Bytes data = Stream(4000, 0);
  const Encoded e = Encode(data);
  ExpectDecodes(e, data);
  EXPECT_NE(e.report.kinds.find("tuple"), std::string::npos) << e.report.kinds;

  // A failure inside the trial: the block is coded without a tuple region,
  // never refused, and the trial's per-thread state is gone.
  m2::g_tuple_trial_hook = &Throw;
  const Encoded f = Encode(data);
  ExpectDecodes(f, data);
  EXPECT_EQ(f.report.kinds.find("tuple"), std::string::npos) << f.report.kinds;
  m2::Prog prog;
  double ratio = 7;
  // Called directly while the hook is still set: the exception has to become a false return
  // instead of reaching the caller.
  EXPECT_FALSE(m2::discover_tuple(data.data(), data.size(), prog, ratio, false));
  EXPECT_TRUE(m2::sandbox().fwd.model.values.empty());
  EXPECT_FALSE(m2::g_int_tolerant);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
