#include "coders/mathcodec/stream/stream_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/stream/frequency_tables.h"
#include "tests/mathcodec/stream_builder.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mctest::Container;
using mctest::StreamBuilder;

using mctest::Message;

bool AllBytes(const mcvec<i64>& v) {
  return std::all_of(v.begin(), v.end(), [](i64 x) { return static_cast<u64>(x) <= 255; });
}

// Random streams of every mode, plans reused from the recent list and both
// external blocks in every form: the source returns each stream exactly, in
// both the integer and (where the values allow) the byte form.
TEST(McSrc, RandomStreamsOfEveryModeComeBack) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 40; ++round) {
    StreamBuilder b;
    std::vector<mcvec<i64>> written;
    std::vector<std::pair<int, mcvec<i64>>> recent;  // the writer's list, mirrored
    const auto remember = [&](int mode, const mcvec<i64>& v) {
      recent.insert(recent.begin(), {mode, v});
      if (recent.size() > 16) recent.pop_back();
    };
    const int streams = 1 + static_cast<int>(rng() % 40);
    for (int s = 0; s < streams; ++s) {
      const u64 n = rng() % 3 == 0 ? rng() % 9 : rng() % 3000;
      const int spread = static_cast<int>(rng() % 62);
      mcvec<i64> v(n);
      // Headers hold constants, bases and first values whose zigzag is below
      // 2^63; only the bucket streams below reach the extremes.
      const i64 centre = static_cast<i64>(rng()) >> (2 + rng() % 62);
      for (i64& x : v) x = centre + (static_cast<i64>(rng() >> 2) >> (61 - spread)) / 3;
      const int mode = static_cast<int>(rng() % 7);
      if (mode == 0 || n == 0) {
        b.empty();
        v.clear();
      } else if (mode == 1) {
        std::fill(v.begin(), v.end(), v[0]);
        b.constant(v[0], n);
        remember(1, v);
      } else if (mode == 2) {
        for (i64& x : v) x = centre + static_cast<i64>(rng() % (2 + rng() % 300)) * (1 + spread);
        v.push_back(centre - 1);
        b.dictionary(v, rng() % 2 == 0 ? 0 : 16);
        remember(2, v);
      } else if (mode == 3) {
        if (rng() % 4 == 0) v.push_back(std::numeric_limits<i64>::min());
        b.buckets(v);
        remember(3, v);
      } else if (mode == 4) {
        if (spread > 50) std::fill(v.begin(), v.end(), centre);
        b.base_width(v);
      } else if (mode == 5 && !recent.empty()) {
        const u64 index = rng() % recent.size();
        auto entry = recent[index];
        mcvec<i64> reuse(rng() % 2 == 0 ? entry.second.size() : 1 + rng() % 500);
        for (i64& x : reuse) x = entry.second[rng() % entry.second.size()];
        b.recent(reuse, static_cast<int>(index));
        recent.erase(recent.begin() + static_cast<std::ptrdiff_t>(index));
        recent.insert(recent.begin(), entry);
        v = reuse;
      } else {
        const int form = AllBytes(v) ? static_cast<int>(rng() % 5) : 1 + static_cast<int>(rng() % 4);
        u64 ors = 0;
        for (i64 x : v) ors |= ZigZag(x);
        const int need = std::max(1, (bitlen(ors) + 7) / 8);
        const int width = form < 2 ? 1 : need + static_cast<int>(rng() % (9 - need));
        b.external(v, static_cast<int>(rng() % 2), form, width);
      }
      written.push_back(v);
    }
    Container c = b.finish();
    tv::Src src = c.source(1 << 20);
    for (const mcvec<i64>& v : written) {
      if (AllBytes(v) && rng() % 2 == 0) {
        mcvec<u8> bytes;
        src.get_bytes("b", bytes);
        ASSERT_EQ(mcvec<i64>(bytes.begin(), bytes.end()), v) << round;
      } else {
        ASSERT_EQ(src.get("v"), v) << round;
      }
    }
    EXPECT_FALSE(src.damaged());
    EXPECT_EQ(src.rans_pos, src.rans_end);
    EXPECT_EQ(src.ext_pos[0], src.ext_size[0]);
    EXPECT_EQ(src.ext_pos[1], src.ext_size[1]);
    EXPECT_LE(src.hdr.pos, src.hdr_limit);
    // Beyond the last stream: the header's zero pad bits read as empty
    // streams up to the limit; a request that passes it never returns values
    // (it reads the rANS bytes as header bits and fails one way or another).
    while (src.hdr.pos + 3 <= src.hdr_limit) EXPECT_TRUE(src.get("past").empty());
    EXPECT_NE(Message([&] { src.get("past"); }), "");
  }
}

// A container whose streams are written by `write` (header bits directly).
template <class Write>
std::string Crafted(Write&& write, bool bytes = false, u64 raw_size = 4096, int requests = 1) {
  StreamBuilder b;
  write(b);
  Container c = b.finish();
  tv::Src src = c.source(raw_size);
  return Message([&] {
    for (int i = 0; i < requests; ++i) {
      if (bytes) {
        mcvec<u8> out;
        src.get_bytes("b", out);
      } else {
        src.get("v");
      }
    }
  });
}

TEST(McSrc, EveryMessage) {
  const auto header = [](std::vector<std::pair<u64, int>> fields) {
    return [fields](StreamBuilder& b) {
      for (const auto& [v, n] : fields) b.header().put64(v, n);
    };
  };
  // mode 1, count 2^62 as a count code (length 63, then 62 zero bits).
  EXPECT_EQ(Crafted(header({{1, 3}, {63, 6}, {0, 62}, {0, 6}})),
            "stream longer than the block allows");
  EXPECT_EQ(Crafted(header({{3, 3}, {0, 6}, {0, 7}, {81, 7}})), "bad bucket header");
  EXPECT_EQ(Crafted(header({{3, 3}, {0, 6}, {5, 7}, {4, 7}})), "bad bucket header");
  EXPECT_EQ(Crafted(header({{2, 3}, {0, 6}, {0, 3}, {1, 6}})), "bad sym header");
  EXPECT_EQ(Crafted(header({{2, 3}, {0, 6}, {7, 3}})), "bad sym header");
  // n = 2^scale + 1 at scale 10.
  EXPECT_EQ(Crafted(header({{2, 3}, {0, 6}, {0, 3}, {11, 6}, {1, 10}})), "bad sym header");
  EXPECT_EQ(Crafted(header({{7, 3}, {0, 6}})), "bad stream mode");
  EXPECT_EQ(Crafted(header({{5, 3}, {1, 1}, {1, 1}})), "bad shared plan");
  EXPECT_EQ(Crafted(header({{6, 3}, {0, 1}, {5, 3}})), "bad external form");
  EXPECT_EQ(Crafted(header({{6, 3}, {0, 1}, {0, 3}, {1, 6}})), "external block too short");
  EXPECT_EQ(Crafted(
                [](StreamBuilder& b) {
                  b.external({1, 2, 3}, 1, 2, 2);
                  b.header().put(6, 3);
                  b.header().put(1, 1);
                  b.header().put(3, 3);
                  b.header().put(1, 3);
                  b.header().put(1, 6);  // one more value of width 2: no bytes left
                },
                false, 4096, 2),
            "external block too short");
  // A byte stream's constant, external and bucket values above 255.
  EXPECT_EQ(Crafted([](StreamBuilder& b) { b.constant(256, 1); }, true),
            "byte stream value out of range");
  EXPECT_EQ(Crafted([](StreamBuilder& b) { b.external({1, 256}, 0, 2, 2); }, true),
            "byte stream value out of range");
  EXPECT_EQ(Crafted([](StreamBuilder& b) { b.buckets({1, 2, 300}); }, true),
            "byte stream value out of range");
  EXPECT_EQ(Crafted([](StreamBuilder& b) { b.dictionary({1, 2, 300}); }, true),
            "byte stream value out of range");
  EXPECT_EQ(Crafted([](StreamBuilder& b) { b.constant(-1, 0); }, true), "");
  EXPECT_EQ(Crafted([](StreamBuilder& b) { b.constant(255, 3); }, true), "");
  EXPECT_EQ(Crafted([](StreamBuilder& b) { b.constant(-1, 3); }, true),
            "byte stream value out of range");
}

TEST(McSrc, ByteStreamOfADictionaryHolding300) {
  StreamBuilder b;
  b.dictionary({1, 2, 300});
  b.recent({1, 2, 2, 1}, 0);
  Container c = b.finish();
  tv::Src src = c.source(64);
  EXPECT_EQ(src.get("v"), (mcvec<i64>{1, 2, 300}));
  mcvec<u8> bytes;
  src.get_bytes("b", bytes);
  EXPECT_EQ(bytes, (mcvec<u8>{1, 2, 2, 1}));
}

TEST(McSrc, BadVarintAndDamage) {
  StreamBuilder b;
  b.external({0}, 0, 1, 1);
  Container c = b.finish();
  c.ext[0] = std::vector<u8>(9, 0x80);
  c.ext[0].push_back(0x81);
  EXPECT_EQ(Message([&] { c.source(64).get("v"); }), "bad external varint");
  c.ext[0].back() = 0x7F;  // of a tenth byte only its lowest bit counts, as bit 63
  EXPECT_EQ(c.source(64).get("v"), (mcvec<i64>{i64{1} << 62}));
  c.ext[0] = {0x80};
  EXPECT_EQ(Message([&] { c.source(64).get("v"); }), "external block too short");

  // A header cut short: its last stream's bits lie past the limit.
  StreamBuilder cut;
  cut.constant(5, 3);
  Container short_header = cut.finish();
  short_header.header.pop_back();
  short_header.pad();
  EXPECT_EQ(Message([&] { short_header.source(64).get("v"); }), "damaged streams");

  // An external stream whose count runs past the readable header bits is
  // refused before its block is touched.
  StreamBuilder ext;
  ext.external({7, 7, 7, 7, 7}, 0, 0, 1);
  Container ext_cut = ext.finish();
  tv::Src src = ext_cut.source(64);
  src.hdr.size = 8;
  EXPECT_EQ(Message([&] { src.get("v"); }), "damaged streams");
  EXPECT_EQ(src.ext_pos[0], 0u);
}

TEST(McSrc, RansOverrunAtTheRegionEnd) {
  std::mt19937_64 rng(3);
  mcvec<i64> v(800);
  for (i64& x : v) x = static_cast<i64>(rng() % 1000);
  StreamBuilder b;
  b.dictionary(v);
  Container c = b.finish();
  ASSERT_GT(c.rans.size(), 32u);
  EXPECT_EQ(c.source(64).get("v"), v);
  c.rans.pop_back();
  c.pad();
  EXPECT_EQ(Message([&] { c.source(64).get("v"); }), "rANS overrun");
}

// Long bucket streams run in parts of 4096 values; the part whose raw bits
// reach the container's end is read with checks, the others without: both
// give every width of 0 to 63 raw bits exactly, in the integer and byte forms.
TEST(McSrc, LongBucketStreamsAcrossParts) {
  std::mt19937_64 rng(5);
  for (const u64 n : {u64{4096}, u64{8197}, u64{20000}}) {
    mcvec<i64> wide(n), small(n);
    for (u64 i = 0; i < n; ++i) {
      const int width = static_cast<int>(rng() % 65);
      const u64 z = width == 0 ? 0 : width == 64 ? rng() : rng() >> (64 - width);
      wide[i] = UnZigZag(z);
      small[i] = static_cast<i64>(rng() % 256);
    }
    wide[n / 2] = std::numeric_limits<i64>::min();
    StreamBuilder b;
    b.buckets(wide);
    b.buckets(small);
    b.buckets(wide);
    Container c = b.finish();
    tv::Src src = c.source(u64{1} << 24);
    EXPECT_EQ(src.get("v"), wide) << n;
    mcvec<u8> bytes;
    src.get_bytes("b", bytes);
    EXPECT_EQ(mcvec<i64>(bytes.begin(), bytes.end()), small) << n;
    EXPECT_EQ(src.get("v"), wide) << n;
    EXPECT_FALSE(src.damaged());
    EXPECT_EQ(src.rans_pos, src.rans_end);
  }
}

// Bucket 16 means nothing; 17 to 20 decode by the rule (values 1..15 from
// zigzags 2^(B-17) plus raw bits).
TEST(McSrc, BucketSixteenIsDamage) {
  const auto bucket_stream = [](int bucket, u64 raw_bits) {
    StreamBuilder b;
    BW& h = b.header();
    h.put(3, 3);
    tv::hp_vb(h, 1);
    h.put(static_cast<u64>(bucket), 7);
    h.put(static_cast<u64>(bucket), 7);
    tv::hp_table(h, {4096}, 0);
    Container c = b.finish();
    c.raw = {static_cast<u8>(raw_bits)};
    c.pad();
    return c;
  };
  EXPECT_EQ(Message([&] { bucket_stream(16, 0).source(64).get("v"); }), "damaged streams");
  EXPECT_EQ(bucket_stream(17, 0).source(64).get("v"), (mcvec<i64>{UnZigZag(1)}));
  EXPECT_EQ(bucket_stream(19, 3).source(64).get("v"), (mcvec<i64>{UnZigZag(7)}));
  EXPECT_EQ(bucket_stream(20, 7).source(64).get("v"), (mcvec<i64>{UnZigZag(15)}));
}

TEST(McSrc, RecentPlanList) {
  StreamBuilder b;
  for (int i = 0; i < 17; ++i) b.constant(i, 2);
  b.recent({13, 13, 13}, 3);  // the plan of constant 13 moves to the front
  b.recent({13}, 0);
  b.recent({16, 16}, 1);
  Container c = b.finish();
  tv::Src src = c.source(64);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(src.get("c"), mcvec<i64>(2, i));
  ASSERT_EQ(src.recent_list.size(), 16u);
  EXPECT_EQ(src.recent_list.back().value, 1);  // constant 0 fell off
  EXPECT_EQ(src.get("r"), mcvec<i64>(3, 13));
  EXPECT_EQ(src.recent_list.size(), 16u);
  const i64 order[] = {13, 16, 15, 14, 12};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(src.recent_list[i].value, order[i]);
  EXPECT_EQ(src.recent_list[0].count, 3u);
  EXPECT_EQ(src.get("r"), mcvec<i64>(1, 13));
  EXPECT_EQ(src.recent_list[0].count, 1u);
  EXPECT_EQ(src.get("r"), mcvec<i64>(2, 16));
  EXPECT_FALSE(src.damaged());

  // Index 16 does not exist any more, whatever was written before.
  StreamBuilder seventeen;
  for (int i = 0; i < 17; ++i) seventeen.constant(i, 1);
  BW& h = seventeen.header();
  h.put(5, 3);
  h.put(1, 1);
  tv::hp_eg(h, 16, 0);
  Container d = seventeen.finish();
  tv::Src s2 = d.source(64);
  for (int i = 0; i < 17; ++i) s2.get("c");
  EXPECT_EQ(Message([&] { s2.get("r"); }), "bad shared plan");
}

TEST(McSrc, EmptyAndBaseWidthStreams) {
  StreamBuilder b;
  b.empty();
  b.base_width({9, 9, 9});
  Container c = b.finish();
  tv::Src src = c.source(64);
  EXPECT_TRUE(src.get("e").empty());
  EXPECT_EQ(src.hdr.pos, 3u);
  EXPECT_EQ(src.used, 0u);
  EXPECT_TRUE(src.recent_list.empty());
  EXPECT_EQ(src.get("w"), mcvec<i64>(3, 9));
  EXPECT_EQ(src.raw.pos, 0u);
  EXPECT_TRUE(src.recent_list.empty());
}

TEST(McSrc, ExternalFormsFromTheirBytes) {
  StreamBuilder b;
  b.external({1, -1, 300}, 0, 3, 2);
  b.external({-65}, 1, 1, 1);
  Container c = b.finish();
  EXPECT_EQ(c.ext[0], (std::vector<u8>{0x02, 0x01, 0x58, 0x00, 0x00, 0x02}));
  EXPECT_EQ(c.ext[1], (std::vector<u8>{0x81, 0x01}));
  tv::Src src = c.source(64);
  EXPECT_EQ(src.get("p"), (mcvec<i64>{1, -1, 300}));
  EXPECT_EQ(src.ext_pos[0], 6u);
  EXPECT_EQ(src.get("v"), (mcvec<i64>{-65}));
  EXPECT_EQ(src.ext_pos[1], 2u);
}

// A stream may hold no more values than the budget (8 per block byte plus
// 2^20) allows, nor more bytes than the decoder's memory bound leaves beside
// the block.
TEST(McSrc, StreamSizeLimits) {
  const u64 raw = u64{1} << 20;
  const u64 over_memory = (mkav::mathcodec::DecodeMemory(raw) - raw) / 8 + 1;
  ASSERT_LT(over_memory, 8 * raw + 1048576);
  EXPECT_EQ(Crafted([&](StreamBuilder& b) { b.constant(1, over_memory); }, false, raw),
            "stream longer than the block allows");
  EXPECT_EQ(Crafted([&](StreamBuilder& b) { b.constant(1, over_memory); }, true, raw), "");
  EXPECT_EQ(Crafted([&](StreamBuilder& b) { b.constant(1, 8 * 64 + 1048576 + 1); }, true, 64),
            "stream longer than the block allows");
  EXPECT_EQ(Crafted(
                [&](StreamBuilder& b) {
                  b.constant(1, 1048576);
                  b.constant(1, 8 * 64 + 1);
                },
                true, 64, 2),
            "stream longer than the block allows");
}

TEST(McSrc, PlaceholderReadsNothing) {
  const u8 one = 0x2A;
  tv::Src src = tv::Src::placeholder(&one);
  EXPECT_EQ(src.rans_end, nullptr);
  for (u32 s : src.st) EXPECT_EQ(s, kRansLow);
  EXPECT_EQ(Message([&] { src.get("v"); }), "damaged streams");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
