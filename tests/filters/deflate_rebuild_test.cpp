#include "core/filters/deflate_rebuild.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>

#include "tests/support/host.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;

Bytes Cut(const Bytes& bytes, std::size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + std::min(n, bytes.size()));
}

// Inflates a whole stream with zlib; empty with ok false on any failure.
Bytes Inflate(const Bytes& stream, const DeflateParams& params, bool* ok) {
  z_stream z{};
  const int bits = params.zlib ? params.window_bits : -int{params.window_bits};
  *ok = inflateInit2(&z, bits) == Z_OK;
  Bytes out;
  if (!*ok) return out;
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  u8 buffer[16384];
  int result = Z_OK;
  while (result == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
  }
  *ok = result == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

// Runs Deflate and collects its output; `largest` receives the longest chunk.
Bytes Collect(const Bytes& content, const DeflateParams& params, u64 chunk, bool* ok,
              u64* largest = nullptr) {
  Bytes out;
  u64 longest = 0;
  *ok = Deflate(content.data(), content.size(), params,
                [&](const u8* bytes, u64 n) {
                  out.insert(out.end(), bytes, bytes + n);
                  longest = std::max(longest, n);
                  return true;
                },
                chunk);
  if (largest != nullptr) *largest = longest;
  return out;
}

const DeflateParams kSettings[] = {
    {6, 8, 15, false}, {9, 9, 15, false}, {1, 8, 15, false}, {4, 9, 12, true},
    {9, 1, 9, false},  {3, 8, 10, true},  {7, 9, 15, true},
};

TEST(Redeflate, RoundTripsThroughInflateAtSeveralSettings) {
  for (const DeflateParams& params : kSettings) {
    for (const kavtest::Sample& sample : kavtest::AllSamples(300000)) {
      SCOPED_TRACE(sample.name + " level " + std::to_string(params.level) + " mem " +
                   std::to_string(params.mem_level) + " bits " +
                   std::to_string(params.window_bits) + (params.zlib ? " zlib" : " raw"));
      Bytes out;
      u64 largest = 0;
      ASSERT_TRUE(Redeflate(sample.data.data(), sample.data.size(), params,
                            [&](const u8* bytes, u64 n) {
                              out.insert(out.end(), bytes, bytes + n);
                              largest = std::max(largest, n);
                              return true;
                            }));
      EXPECT_LE(largest, 65536u);
      bool ok = false;
      EXPECT_EQ(Inflate(out, params, &ok), sample.data);
      EXPECT_TRUE(ok);
      if (params.zlib) {
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[0] & 0x0F, 8) << "zlib header names deflate";
      }
    }
  }
}

// The search compares in 1 KiB chunks and the replay writes 64 KiB chunks:
// both must see the same bytes, whatever the output space per call.
TEST(Deflate, OutputDoesNotDependOnChunkSize) {
  const Bytes content(kavtest::SampleSource().begin(),
                      kavtest::SampleSource().begin() +
                          std::min<std::size_t>(kavtest::SampleSource().size(), 400000));
  for (const DeflateParams& params : kSettings) {
    bool ok = false;
    u64 largest = 0;
    const Bytes reference = Collect(content, params, 65536, &ok);
    ASSERT_TRUE(ok);
    for (u64 chunk : {u64{1024}, u64{7}, u64{1} << 20}) {
      const Bytes out = Collect(content, params, chunk, &ok, &largest);
      EXPECT_TRUE(ok);
      EXPECT_EQ(out, reference) << "chunk " << chunk;
      EXPECT_LE(largest, chunk);
    }
  }
}

TEST(Deflate, EmptyContentGivesAnEmptyStream) {
  bool ok = false;
  const Bytes raw = Collect({}, {6, 8, 15, false}, 1024, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(raw, (Bytes{0x03, 0x00}));
  const Bytes wrapped = Collect({}, {6, 8, 15, true}, 1024, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(Inflate(wrapped, {6, 8, 15, true}, &ok), Bytes{});
  EXPECT_TRUE(ok);
}

TEST(Deflate, RefusesSettingsZlibRefusesAndAZeroChunk) {
  const Bytes content = kavtest::SampleRandom(5000, 7);
  const DeflateParams bad[] = {
      {10, 8, 15, false}, {6, 0, 15, false}, {6, 10, 15, false}, {6, 8, 16, false},
      {6, 8, 7, true},
  };
  for (const DeflateParams& params : bad) {
    bool ok = true;
    Collect(content, params, 1024, &ok);
    EXPECT_FALSE(ok) << int{params.level} << " " << int{params.mem_level} << " "
                     << int{params.window_bits};
  }
  bool ok = true;
  Collect(content, {}, 0, &ok);
  EXPECT_FALSE(ok) << "a zero output space would never make progress";
}

TEST(Redeflate, StopsAsSoonAsTheSinkRefuses) {
  const Bytes content = kavtest::SampleRandom(400000, 3);  // several 64 KiB chunks
  int calls = 0;
  EXPECT_FALSE(Redeflate(content.data(), content.size(), {},
                         [&](const u8*, u64) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

// A 1 GiB + 1 mapping that is never touched unless the size check fails: the
// pages are the shared zero page, so even a faulty check costs no memory.
TEST(Redeflate, RefusesContentOverOneGiB) {
  const u64 size = kMaxDeflateContent + 1;
  const kavtest::ZeroPages map(size);
  const u8* zeros = map.data();
  ASSERT_NE(zeros, nullptr);
  int calls = 0;
  const auto first_chunk_only = [&](const u8*, u64) { return ++calls > 1; };
  EXPECT_FALSE(Redeflate(zeros, size, {1, 8, 15, false}, first_chunk_only));
  EXPECT_EQ(calls, 0) << "refused before deflating";
  EXPECT_FALSE(Redeflate(zeros, size - 1, {1, 8, 15, false}, first_chunk_only));
  EXPECT_EQ(calls, 1) << "exactly 1 GiB is accepted (stopped by the sink)";
}


// The order of the setting search: the hint, then the fixed table of levels
// with memLevel 8 and 9, never twice the same setting, never level 2.
TEST(MatchCandidates, FollowsTheFixedOrderAfterTheHint) {
  struct Case {
    DeflateParams hint;
    bool zlib;
    u8 window_bits;
    std::vector<std::pair<int, int>> order;  // level, memLevel
  };
  const std::vector<std::pair<int, int>> table = {
      {6, 8}, {6, 9}, {9, 8}, {9, 9}, {1, 8}, {1, 9}, {5, 8}, {5, 9},
      {7, 8}, {7, 9}, {8, 8}, {8, 9}, {4, 8}, {4, 9}, {3, 8}, {3, 9}};
  const auto without = [&](std::pair<int, int> left_out) {
    std::vector<std::pair<int, int>> rest;
    for (const auto& c : table) {
      if (c != left_out) rest.push_back(c);
    }
    return rest;
  };
  const auto after = [](std::pair<int, int> first, std::vector<std::pair<int, int>> rest) {
    rest.insert(rest.begin(), first);
    return rest;
  };
  const Case cases[] = {
      {{6, 8, 15, false}, false, 15, table},
      {{9, 9, 15, true}, false, 15, after({9, 9}, without({9, 9}))},
      {{2, 5, 12, false}, true, 12, after({2, 5}, table)},
      {{6, 8, 12, false}, false, 15, after({6, 8}, table)},
  };
  for (const Case& c : cases) {
    const std::vector<DeflateParams> got = MatchCandidates(c.hint, c.zlib, c.window_bits);
    ASSERT_EQ(got.size(), c.order.size()) << int{c.hint.level} << "/" << int{c.hint.mem_level};
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("candidate " + std::to_string(i));
      EXPECT_EQ(got[i].level, c.order[i].first);
      EXPECT_EQ(got[i].mem_level, c.order[i].second);
      EXPECT_EQ(got[i].window_bits, i == 0 ? c.hint.window_bits : c.window_bits);
      EXPECT_EQ(got[i].zlib, c.zlib);
    }
  }
}

Bytes Deflated(const Bytes& content, const DeflateParams& params) {
  bool ok = false;
  Bytes out = Collect(content, params, 65536, &ok);
  EXPECT_TRUE(ok);
  return out;
}

TEST(MatchParams, FindsTheSettingsThatReproduceAStream) {
  const Bytes content(kavtest::SampleText().begin(),
                      kavtest::SampleText().begin() +
                          std::min<std::size_t>(kavtest::SampleText().size(), 200000));
  struct Case {
    DeflateParams made_with;
    DeflateParams hint;
    u8 window_bits;  // as the finder reports it
    bool matches;
  };
  const DeflateParams standard;  // level 6, memLevel 8, window 15, raw
  const Case cases[] = {
      {{9, 8, 15, false}, standard, 15, true},  // the third candidate
      {{6, 8, 15, false}, standard, 15, true},
      {{3, 9, 15, false}, standard, 15, true},  // the last candidate
      {{4, 9, 15, true}, standard, 15, true},
      {{1, 8, 10, true}, standard, 10, true},
      {{2, 8, 15, false}, standard, 15, false},  // level 2 is never searched
      {{6, 7, 15, false}, standard, 15, false},  // nor memLevel 7
      {{6, 7, 15, false}, {6, 7, 15, true}, 15, true},  // unless the hint has it
      // A stream the finder reports at window 15 that was made at 12 is found
      // only through a hint carried over from another stream.
      {{7, 9, 12, false}, standard, 15, false},
      {{7, 9, 12, false}, {7, 9, 12, false}, 15, true},
  };
  for (const Case& c : cases) {
    const DeflateParams& m = c.made_with;
    SCOPED_TRACE("level " + std::to_string(m.level) + " mem " + std::to_string(m.mem_level) +
                 " bits " + std::to_string(m.window_bits) + (m.zlib ? " zlib" : " raw"));
    const Bytes stored = Deflated(content, m);
    DeflateParams found{1, 1, 8, true};  // untouched unless something matches
    EXPECT_EQ(MatchParams(content.data(), content.size(), stored.data(), stored.size(), m.zlib,
                          c.hint, &found, c.window_bits),
              c.matches);
    if (!c.matches) {
      EXPECT_EQ(found.level, 1);
      EXPECT_EQ(found.mem_level, 1);
      EXPECT_EQ(found.window_bits, 8);
      EXPECT_TRUE(found.zlib);
      continue;
    }
    EXPECT_EQ(found.level, m.level);
    EXPECT_EQ(found.mem_level, m.mem_level);
    EXPECT_EQ(found.window_bits, m.window_bits);
    EXPECT_EQ(found.zlib, m.zlib);
  }
}

// Only the exact stored bytes match: one byte more or less, or one changed
// byte near the end, and no setting reproduces them.
TEST(MatchParams, RefusesStoredBytesThatDifferFromTheStream) {
  const Bytes content(kavtest::SampleSource().begin(),
                      kavtest::SampleSource().begin() +
                          std::min<std::size_t>(kavtest::SampleSource().size(), 100000));
  const DeflateParams made{6, 8, 15, false};
  const Bytes stored = Deflated(content, made);
  Bytes longer = stored;
  longer.push_back(0);
  const Bytes shorter(stored.begin(), stored.end() - 1);
  Bytes changed = stored;
  changed[changed.size() - 3] ^= 0x40;
  const Bytes* const wrong[] = {&longer, &shorter, &changed};
  for (const Bytes* bytes : wrong) {
    DeflateParams found;
    EXPECT_FALSE(MatchParams(content.data(), content.size(), bytes->data(), bytes->size(), false,
                             made, &found, 15))
        << bytes->size();
  }
  DeflateParams found;
  EXPECT_FALSE(MatchParams(content.data(), content.size(), stored.data(), stored.size(), true,
                           made, &found, 15))
      << "a raw stream is not taken for a zlib stream";
}

// Archives hold only the settings of a matched stream: the linked zlib must
// deflate exactly as the one they were matched with. The pin holds its
// output for every setting the search can choose.
TEST(ZlibPin, TheLinkedZlibReproducesEveryPinnedSetting) {
  const std::vector<ZlibPinRow>& table = ZlibPinTable();
  ASSERT_EQ(table.size(), 224u);
  // The fixed input is part of the pin.
  const std::vector<u8>& input = ZlibPinInput();
  EXPECT_EQ(input.size(), 35487u);
  EXPECT_EQ(crc32(0, input.data(), static_cast<uInt>(input.size())), 0xD71BD76Cu);
  // Every candidate of the search, at every window size, raw and wrapped.
  for (bool zlib : {false, true}) {
    for (u8 bits = 9; bits <= 15; ++bits) {
      const DeflateParams hints[] = {{6, 8, bits, zlib}, {3, 9, bits, zlib}};
      for (const DeflateParams& hint : hints) {
        for (const DeflateParams& c : MatchCandidates(hint, zlib, bits)) {
          EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const ZlibPinRow& row) {
            return row.params.level == c.level && row.params.mem_level == c.mem_level &&
                   row.params.window_bits == c.window_bits && row.params.zlib == c.zlib;
          })) << int{c.level} << "/" << int{c.mem_level} << "/" << int{bits} << " " << zlib;
        }
      }
    }
  }
  for (const ZlibPinRow& row : table) {
    const DeflateParams& p = row.params;
    uLong crc = crc32(0, nullptr, 0);
    ASSERT_TRUE(Deflate(input.data(), input.size(), p,
                        [&](const u8* bytes, u64 n) {
                          crc = crc32(crc, bytes, static_cast<uInt>(n));
                          return true;
                        },
                        1024));
    EXPECT_EQ(crc, row.crc) << "level " << int{p.level} << " memLevel " << int{p.mem_level}
                            << " window bits " << int{p.window_bits}
                            << (p.zlib ? " wrapped" : " raw");
  }
  EXPECT_TRUE(ZlibPinHolds());
}

// With a zlib that deflates differently nothing is matched: streams fall to
// reconstruction data instead of settings that would not replay.
TEST(ZlibPin, AMismatchMatchesNothing) {
  const Bytes content = Cut(kavtest::SampleText(), 20000);
  const DeflateParams made{6, 8, 15, false};
  const Bytes stored = Deflated(content, made);
  DeflateParams found;
  OverrideZlibPin(false);
  EXPECT_FALSE(ZlibPinHolds());
  EXPECT_FALSE(MatchParams(content.data(), content.size(), stored.data(), stored.size(), false,
                           made, &found, 15));
  OverrideZlibPin(std::nullopt);
  EXPECT_TRUE(MatchParams(content.data(), content.size(), stored.data(), stored.size(), false,
                          made, &found, 15));
}

TEST(Inflate, StreamsWrapperAndCap) {
  const Bytes content = Cut(kavtest::SampleSource(), 100000);
  const Bytes raw = Deflated(content, {6, 8, 15, false});
  const Bytes wrapped = Deflated(content, {6, 8, 15, true});
  Bytes out;
  u64 consumed = 0;
  const auto inflate = [&](const Bytes& stream, bool zlib, u64 hint, u64 cap) {
    return mkav::Inflate(stream.data(), stream.size(), zlib, hint, &out, &consumed, cap, nullptr);
  };
  EXPECT_TRUE(inflate(raw, false, 0, 1 << 30));
  EXPECT_EQ(out, content);
  EXPECT_EQ(consumed, raw.size());
  EXPECT_TRUE(inflate(wrapped, true, content.size(), content.size()));
  EXPECT_EQ(out, content) << "exactly the cap, with room from the start";
  EXPECT_EQ(consumed, wrapped.size());
  EXPECT_FALSE(inflate(raw, true, 0, 1 << 30)) << "a raw stream is no zlib stream";
  EXPECT_FALSE(inflate(wrapped, false, 0, 1 << 30)) << "nor the other way";
  EXPECT_FALSE(inflate(raw, false, 0, content.size() - 1)) << "one byte more than the cap";
  EXPECT_EQ(out.size(), content.size() - 1);
  // Refusals before zlib starts leave the outputs alone.
  out.assign(3, 7);
  consumed = 99;
  EXPECT_FALSE(inflate(raw, false, 0, 0));
  EXPECT_FALSE(inflate(raw, false, 0, (u64{1} << 30) + 1));
  EXPECT_FALSE(inflate(raw, false, 5000, 4999));
  std::atomic<bool> cancel{true};
  EXPECT_FALSE(mkav::Inflate(raw.data(), raw.size(), false, 0, &out, &consumed, 1 << 30, &cancel));
  EXPECT_EQ(out, Bytes(3, 7));
  EXPECT_EQ(consumed, 99u);
  // Truncated: what was done is reported.
  const Bytes half(raw.begin(), raw.begin() + raw.size() / 2);
  EXPECT_FALSE(inflate(half, false, 0, 1 << 30));
  EXPECT_EQ(consumed, half.size());
  EXPECT_GT(out.size(), 0u);
  // The bytes after the stream's end are not read.
  Bytes longer = raw;
  longer.insert(longer.end(), 100, 0xEE);
  EXPECT_TRUE(inflate(longer, false, 0, 1 << 30));
  EXPECT_EQ(consumed, raw.size());
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
