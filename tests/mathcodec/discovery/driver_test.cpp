/*
 * Runs the region splitter over generated buffers and compares the kinds it returns, then tests
 * the last choice among priced candidates with a table of costs. The buffer tests go through
 * Discover(), which resets the coder state on both sides of the call, so that no run sways the
 * next, and checks that the region lengths add up to the input length. Kinds() joins the kinds
 * into a string such as "0+1" for the table to compare.
 */
#include "coders/mathcodec/discovery/driver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "coders/mathcodec/numerics/thread_state.h"
#include "tests/mathcodec/binary_samples.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace m2 = mc::m2;
using mc::mcvec;
using mc::u64;
using mc::u8;

std::string Kinds(const m2::Prog& prog) {
  std::string s;
  for (const m2::Region& r : prog) s += (s.empty() ? "" : "+") + std::to_string(r.kind);
  return s;
}

u64 Total(const m2::Prog& prog) {
  u64 n = 0;
  for (const m2::Region& r : prog) n += r.len;
  return n;
}

m2::Prog Discover(const std::vector<u8>& data, u64 len) {
  mc::ResetState();
  m2::Prog prog = m2::discover(data.data(), len);
  mc::ResetState();
  EXPECT_EQ(Total(prog), len);
  return prog;
}

// Fixed-width lines of digits ending in `end`.
std::vector<u8> DigitLines(u64 count, char end) {
  std::vector<u8> out;
  for (u64 k = 0; k < count; ++k) {
    char line[16];
    // Seven digits and the terminating zero fit in the 16 bytes. Only the digits are copied, so a
    // line takes 8 bytes with its end byte.
    std::snprintf(line, sizeof line, "%07llu", static_cast<unsigned long long>(k * 37 % 10000000));
    out.insert(out.end(), line, line + 7);
    out.push_back(static_cast<u8>(end));
  }
  return out;
}

TEST(McDiscover, TrialsAndGuards) {
  const std::vector<u8> records = SensorRecords(2000);
  const std::vector<u8> text_lines = DigitLines(4000, '\n');
  const std::vector<u8> binary_lines = DigitLines(4000, '\x01');
  std::vector<u8> noise(40000);
  unsigned x = 1;
  // Unsigned arithmetic wraps, so the bytes are the same on each run. The top byte is used because
  // the low bits of such a generator repeat after short periods.
  for (u8& b : noise) b = static_cast<u8>((x = x * 1103515245 + 12345) >> 24);
  const struct {
    const char* name;
    const std::vector<u8>* data;
    u64 len;
    const char* kinds;
  } cases[] = {
      {"16383 bytes, no trial", &records, 16383, "0"},
      {"16384 bytes", &records, 16384, "1"},
      {"records", &records, records.size(), "1"},
      {"printable lines are one text region", &text_lines, text_lines.size(), "8"},
      {"the same lines with a control byte", &binary_lines, binary_lines.size(), nullptr},
      {"noise", &noise, noise.size(), "0"},
      {"empty", &noise, 0, "0"},
  };
  // nullptr: some record region, wherever its head falls.
  for (const auto& c : cases) {
    // The length may be shorter than the buffer. The empty case passes a valid pointer with length
    // 0 and still expects one region of kind 0.
    const std::string kinds = Kinds(Discover(*c.data, c.len));
    if (c.kinds == nullptr) {
      EXPECT_NE(kinds.find('1'), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(kinds, c.kinds) << c.name;
    }
  }
}

TEST(McDiscover, Images) {
  const std::vector<u8> little = SmoothRaster(640, 400, false);
  const std::vector<u8> big = SmoothRaster(640, 400, true);
  for (const std::vector<u8>* data : {&little, &big}) {
    const m2::Prog prog = Discover(*data, data->size());
    ASSERT_EQ(prog.size(), 1u);
    EXPECT_TRUE(prog[0].kind == 2 || prog[0].kind == 3) << prog[0].kind;
  }
  // One byte short of 393216: never an image.
  const m2::Prog short_prog = Discover(little, 393215);
  for (const m2::Region& r : short_prog) EXPECT_TRUE(r.kind != 2 && r.kind != 3) << r.kind;
}

TEST(McDiscover, FinalChoice) {
  const double base = 1000;
  const struct {
    const char* name;
    mcvec<double> costs;
    mcvec<u8> record;
    bool passes;
    u64 pick;
    int checks;
  } cases[] = {
      {"record at half the base, unchecked", {500}, {1}, false, 0, 0},
      {"record above half the base, checked", {500.001}, {1}, true, 0, 1},
      {"record failing the check", {600}, {1}, false, 1, 1},
      {"next cheapest after a dropped record", {600, 700}, {1, 0}, false, 1, 1},
      {"both records checked in turn", {600, 700}, {1, 1}, false, 2, 2},
      {"at 0.995 of the base: refused", {995}, {0}, true, 1, 0},
      {"just below 0.995", {994.99}, {0}, true, 0, 0},
      {"equal costs: the earlier", {800, 800}, {0, 1}, true, 0, 0},
      {"nothing", {}, {}, true, 0, 0},
  };
  for (const auto& c : cases) {
    int checks = 0;
    // The pick is an index into costs, and an index equal to costs.size() means that nothing was
    // chosen: {995} gives 1, since 995 is not below 0.995 * 1000. For {600, 700} with only the
    // first a record, the failed check drops index 0 and index 1 is taken without a check, hence
    // one check in all.
    const u64 pick = m2::final_choice(c.costs, c.record, base, [&](u64) {
      ++checks;
      return c.passes;
    });
    EXPECT_EQ(pick, c.pick) << c.name;
    EXPECT_EQ(checks, c.checks) << c.name;
  }
  EXPECT_EQ(m2::kPackingWins, 12);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
