#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "coders/mathcodec/discovery/record_chains.h"
#include "coders/mathcodec/discovery/field_tiling.h"
#include "coders/mathcodec/numerics/thread_state.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using Bytes = std::vector<u8>;

// `count` records of one header byte (when `headers` > 0, cycling through
// that many values), a one-byte length and `len` payload bytes: 0xF0, then
// zeros, so that a walk that is out of step soon meets a zero length or
// jumps too far; then `tail` zero bytes.
Bytes Records(u64 count, u8 len, int headers, u64 tail) {
  Bytes out;
  for (u64 k = 0; k < count; ++k) {
    if (headers > 0) out.push_back(static_cast<u8>(0xE0 + k % static_cast<u64>(headers)));
    out.push_back(len);
    out.push_back(0xF0);
    out.insert(out.end(), len - 1, 0);
  }
  out.insert(out.end(), tail, 0);
  return out;
}

TEST(McChain, FindChainTable) {
  struct Case {
    const char* name;
    Bytes data;
    bool found;
    i32 hdr_width;  // -1: any layout but no header and a 1-byte length
    u64 align;
  };
  // Length 9 then a header byte 7 and 7 payload bytes: the same 10-byte
  // records read as no header or as a 2-byte header.
  Bytes two_views;
  for (int k = 0; k < 60; ++k) {
    const Bytes rec = {9, 0xF0, 7, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0};
    two_views.insert(two_views.end(), rec.begin(), rec.end());
  }
  const Case cases[] = {
      {"47 records are too few", Records(47, 120, 0, 0), false, 0, 1},
      {"48 records are enough", Records(48, 120, 0, 0), true, 0, 1},
      // Every 4-byte record boundary qualifies as a start: 128 starts are
      // followed; with 129 the layout is given up although it describes
      // the data, and the 8-byte reading (a 4-byte header) wins.
      {"128 starts followed", Records(175, 3, 0, 0), true, 0, 1},
      {"129 starts give up", Records(176, 3, 0, 0), true, -1, 1},
      {"6 header values pass", Records(60, 7, 6, 0), true, 1, 1},
      {"7 header values fail", Records(60, 7, 7, 0), false, 0, 1},
      // 900 records of 10 bytes: 9000 of 10000 bytes, then of 10001.
      {"90 % of the window", Records(900, 9, 0, 1000), true, 0, 1},
      {"just under 90 %", Records(900, 9, 0, 1001), false, 0, 1},
      {"h 0 over h 2, alignment 1 over 2", two_views, true, 0, 1},
  };
  for (const Case& c : cases) {
    m2::ChainInfo info;
    EXPECT_EQ(m2::find_chain(c.data.data(), c.data.size(), info), c.found) << c.name;
    if (!c.found) continue;
    if (c.hdr_width < 0) {
      EXPECT_FALSE(info.hdr_width == 0 && info.len_width == 1) << c.name;
      continue;
    }
    EXPECT_EQ(info.hdr_width, c.hdr_width) << c.name;
    EXPECT_EQ(info.align, c.align) << c.name;
    EXPECT_EQ(info.len_width, 1) << c.name;
  }
}

TEST(McChain, ChainBoundsAndStops) {
  // A zero length ends the chain; a length above 4096 after the first 48
  // records does not.
  Bytes data;
  const auto rec = [&](u64 len) {
    data.push_back(static_cast<u8>(len >> 8));
    data.push_back(static_cast<u8>(len));
    data.insert(data.end(), len, 0xF0);
  };
  for (int k = 0; k < 60; ++k) rec(30);
  rec(5000);
  for (int k = 0; k < 10; ++k) rec(30);
  const u64 chain_end = data.size();
  data.push_back(0);
  data.push_back(0);
  m2::ChainInfo info;
  ASSERT_TRUE(m2::find_chain(data.data(), data.size(), info));
  EXPECT_EQ(info.start, 0u);
  EXPECT_EQ(info.end, chain_end);
  EXPECT_EQ(info.count, 71u);
  EXPECT_EQ(info.len_width, 2);
  EXPECT_EQ(info.big_endian, 1);
  // An empty window and one of a single byte hold no chain.
  EXPECT_FALSE(m2::find_chain(data.data(), 0, info));
  EXPECT_FALSE(m2::find_chain(data.data(), 1, info));
}

mcvec<i64> FloatColumn(u64 rows, u64 bad, u64 exponents, u64 spread) {
  mcvec<i64> col(rows);
  for (u64 i = 0; i < rows; ++i) {
    const u32 e = 100 + static_cast<u32>(i < spread ? i % exponents : 0);
    const u32 bits = i < bad ? 0x7FC00000u : (e << 23) | static_cast<u32>(i * 7919 % 8388608);
    col[i] = static_cast<i32>(bits);
  }
  return col;
}

TEST(McTile, FloatAcceptance) {
  struct Case {
    const char* name;
    mcvec<i64> col;
    int width;
    bool ok;
  };
  const mcvec<i64> f64 = {std::bit_cast<i64>(1.5), std::bit_cast<i64>(2.5), std::bit_cast<i64>(-3.0)};
  const Case cases[] = {
      {"1 % not finite", FloatColumn(10000, 100, 1, 0), 4, true},
      {"1.01 % not finite", FloatColumn(10000, 101, 1, 0), 4, false},
      {"24 exponents", FloatColumn(1000, 0, 24, 1000), 4, true},
      // 25 exponents over all rows: the 24 commonest always hold 96 %.
      {"25 exponents", FloatColumn(1000, 0, 25, 1000), 4, true},
      {"30 exponents, 81.6 % in 24", FloatColumn(1000, 0, 30, 1000), 4, false},
      {"binary64 values", f64, 8, true},
      {"binary64 infinity", {0x7FF0000000000000, std::bit_cast<i64>(1.0)}, 8, false},
  };
  for (const Case& c : cases) EXPECT_EQ(m2::tile_float_ok(c.col, c.width), c.ok) << c.name;
  // 29 exponents, 89 % of the rows in the 24 commonest.
  mcvec<i64> spread(1000);
  for (u64 i = 0; i < 1000; ++i) {
    const u32 e = i < 890 ? 100 + static_cast<u32>(i % 24) : 130 + static_cast<u32>(i % 5);
    spread[i] = static_cast<i32>((e << 23) | 5);
  }
  EXPECT_FALSE(m2::tile_float_ok(spread, 4));
}

TEST(McTile, PathTable) {
  using C = m2::TileCand;
  struct Case {
    const char* name;
    mcvec<C> cands;
    u64 n;
    std::vector<std::pair<u64, int>> want;  // offset, width
  };
  const Case cases[] = {
      // Exactly the same total: the 4-byte way into position 4 is found
      // from position 0, before the second 2-byte field's from position 2.
      {"4-byte integer wins the tie",
       {{0, 0, 1, 99}, {0, 0, 2, 50}, {0, 0, 4, 100}, {1, 0, 1, 99}, {2, 0, 1, 99}, {2, 0, 2, 50}, {3, 0, 1, 99}},
       4,
       {{0, 4}}},
      {"two 2-byte integers when cheaper",
       {{0, 0, 1, 99}, {0, 0, 2, 50}, {0, 0, 4, 101}, {1, 0, 1, 99}, {2, 0, 1, 99}, {2, 0, 2, 50}, {3, 0, 1, 99}},
       4,
       {{0, 2}, {2, 2}}},
      {"earlier shape wins at one offset", {{0, 0, 2, 10}, {0, 2, 2, 10}, {0, 0, 1, 9}, {1, 0, 1, 9}}, 2, {{0, 2}}},
  };
  for (const Case& c : cases) {
    const mcvec<m2::DFld> got = m2::tile_path(c.cands, c.n);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (u64 i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].off, c.want[i].first) << c.name;
      EXPECT_EQ(got[i].width, c.want[i].second) << c.name;
    }
  }
  EXPECT_EQ(m2::tile_path(cases[2].cands, 2)[0].flag, 0);
}

TEST(McTile, BinaryRuns) {
  // Rows of a 3-byte run and of a 12-byte run holding a counter, a
  // constant and a float.
  std::vector<Bytes> rows(300);
  mcvec<const u8*> short_rows;
  mcvec<const u8*> long_rows;
  for (u64 i = 0; i < rows.size(); ++i) {
    const u32 counter = static_cast<u32>(1000 + 3 * i);
    const float f = -1.0f - static_cast<float>(i) / 64.0f;
    rows[i].resize(12);
    std::memcpy(rows[i].data(), &counter, 4);
    rows[i][4] = 0x55;
    rows[i][5] = 0x66;
    rows[i][6] = 0x77;
    rows[i][7] = 0x88;
    std::memcpy(rows[i].data() + 8, &f, 4);
    short_rows.push_back(rows[i].data() + 4);
    long_rows.push_back(rows[i].data());
  }
  const mcvec<m2::DFld> three = m2::tile_binary(short_rows, 3);
  u64 covered = 0;
  for (const m2::DFld& f : three) {
    EXPECT_EQ(f.off, covered);
    EXPECT_LE(f.width, 2);
    covered += static_cast<u64>(f.width);
  }
  EXPECT_EQ(covered, 3u);
  const mcvec<m2::DFld> twelve = m2::tile_binary(long_rows, 12);
  covered = 0;
  for (const m2::DFld& f : twelve) {
    EXPECT_EQ(f.off, covered);
    covered += static_cast<u64>(f.width);
  }
  EXPECT_EQ(covered, 12u);
  ASSERT_FALSE(twelve.empty());
  EXPECT_EQ(twelve[0].width, 4);  // the counter as one field
  // No rows at all still give a cover of 1-byte fields or wider.
  EXPECT_FALSE(m2::tile_binary({}, 5).empty());
  ResetState();
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
