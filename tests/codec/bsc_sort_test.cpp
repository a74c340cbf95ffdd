// The forward transform (induced sorting) against a reference read off
// libdivsufsort's suffix array: the column and every chain start must match
// byte for byte, since the stored format depends on them.
#include <divsufsort.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/bsc/bwt.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;

struct Transform {
  Bytes column;
  std::vector<u32> starts;
};

Transform Reference(const Bytes& data) {
  const u32 n = static_cast<u32>(data.size());
  std::vector<saidx_t> sa(n);
  EXPECT_EQ(divsufsort(data.data(), sa.data(), static_cast<saidx_t>(n)), 0);
  const u32 chains = bsc::ChainCount(n);
  const u32 stretch = (n + chains - 1) / chains;
  Transform t{{data[n - 1]}, std::vector<u32>(chains)};
  for (u32 row = 1; row <= n; ++row) {
    const u32 suffix = static_cast<u32>(sa[row - 1]);
    if (suffix % stretch == 0) t.starts[suffix / stretch] = row;
    if (suffix != 0) t.column.push_back(data[suffix - 1]);
  }
  return t;
}

Transform Ours(const Bytes& data) {
  Transform t{data, std::vector<u32>(bsc::kMaxChains)};
  EXPECT_TRUE(bsc::ForwardBwt(t.column.data(), static_cast<u32>(data.size()), t.starts.data()));
  t.starts.resize(bsc::ChainCount(static_cast<u32>(data.size())));
  return t;
}

void ExpectMatch(const std::string& name, const Bytes& data) {
  SCOPED_TRACE(name + " (" + std::to_string(data.size()) + " bytes)");
  const Transform expected = Reference(data), got = Ours(data);
  EXPECT_TRUE(got.column == expected.column);
  EXPECT_EQ(got.starts, expected.starts);
}

Bytes FromText(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Fibonacci word: every level of the reduction repeats, so the sort recurses
// deeply.
Bytes Fibonacci(std::size_t n) {
  std::string a = "a", b = "ab";
  while (b.size() < n) {
    std::string next = b + a;
    a = std::move(b);
    b = std::move(next);
  }
  return FromText(b.substr(0, n));
}

// The smallest byte between random ones: nearly every other position starts
// an LMS substring, which leaves the reduced level no room for its buckets.
Bytes Interleaved(std::size_t n) {
  Bytes out = kavtest::SampleRandom(n, 5);
  for (std::size_t i = 0; i < n; ++i) out[i] = i % 2 ? static_cast<u8>(1 + out[i] % 255) : 0;
  return out;
}

// Text-like bytes over 1 MiB: sixteen chains and a reduction of several levels.
Bytes LongText() {
  Bytes out;
  const Bytes& text = kavtest::SampleText();
  for (std::size_t k = 0; out.size() < (1u << 20) + 4321; ++k) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(static_cast<u8>('0' + k % 10));
  }
  out.resize((1u << 20) + 4321);
  return out;
}

TEST(BscSort, MatchesTheSuffixArrayReference) {
  std::vector<kavtest::Sample> cases = kavtest::AllSamples(1 << 18);
  Bytes two = kavtest::SampleRandom(200000, 3);
  for (u8& b : two) b = (b & 1) ? 'a' : 'b';
  Bytes runs;
  for (int c = 0; runs.size() < 150000; c = (c * 7 + 3) % 256) runs.insert(runs.end(), 1 + c % 97, u8(c));
  Bytes periodic;
  for (int i = 0; i < 120000; ++i) periodic.push_back(i % 1000 == 999 ? 'x' : "abcab"[i % 5]);
  cases.push_back({"random", kavtest::SampleRandom(300000, 17)});
  cases.push_back({"two_symbols", two});
  cases.push_back({"runs", runs});
  cases.push_back({"one_run", Bytes(100000, 'z')});
  cases.push_back({"periodic", periodic});
  cases.push_back({"fibonacci", Fibonacci(100000)});
  cases.push_back({"interleaved", Interleaved(100001)});
  cases.push_back({"long_text", LongText()});
  for (const char* s : {"a", "\xff", "ab", "ba", "aa", "aba", "abc", "cba", "aab", "bba"}) {
    cases.push_back({std::string("short ") + s, FromText(s)});
  }
  for (const auto& c : cases) {
    if (!c.data.empty()) ExpectMatch(c.name, c.data);
  }
}

// Every string over {a, b} of up to 11 bytes: all the small shapes of types
// and LMS substrings at once.
TEST(BscSort, MatchesOnEveryShortBinaryString) {
  for (u32 n = 1; n <= 11; ++n) {
    for (u32 bits = 0; bits < (1u << n); ++bits) {
      Bytes data(n);
      for (u32 i = 0; i < n; ++i) data[i] = (bits >> i) & 1 ? 'b' : 'a';
      const Transform expected = Reference(data), got = Ours(data);
      ASSERT_TRUE(got.column == expected.column && got.starts == expected.starts)
          << std::string(data.begin(), data.end());
    }
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
