/*
 * Chooses coding plans for integer streams, packs the streams into containers and reads them back,
 * checking modes, sizes, header bits and one whole container against fixed values. Plan runs the
 * plan choice alone. The packing tests call pack_vec, then Sections splits the container and hands
 * a tv::Src pointers to its parts. The source yields streams in packing order, so each get moves
 * on to the next one, and Peek looks at the coming header through a copy of the bit reader. The
 * modes met here are 0 for empty, 1 for a constant, 2 for a dictionary, 3 for buckets, 4 for base
 * and width, and 5 for a reused plan.
 */
#include "coders/mathcodec/stream/container_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <random>

#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/stream/frequency_tables.h"
#include "coders/mathcodec/stream/plan_choice.h"
#include "coders/mathcodec/stream/stream_source.h"
#include "tests/mathcodec/payload_builder.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mctest::IdleStates;

struct Planned {
  SPlan plan;
  int width = 0;
};

Planned Plan(const mcvec<i64>& values) {
  Planned p;
  tv::best_plan(values.data(), values.size(), p.plan, p.width);
  return p;
}

// `count` values cycling through `distinct` values a million apart, so that
// only a dictionary codes them cheaply.
mcvec<i64> Spread(u64 count, u64 distinct) {
  mcvec<i64> v(count);
  // The count should be at least `distinct`, or some of the values never occur. With 8000 and
  // 4096, the first 3904 values occur twice and the other 192 once.
  for (u64 i = 0; i < count; ++i) v[i] = static_cast<i64>((i % distinct) * 1000003);
  return v;
}

TEST(McPlan, Modes) {
  EXPECT_EQ(Plan({}).plan.mode, 0);
  const Planned one = Plan({5});
  EXPECT_EQ(one.plan.mode, 1);
  EXPECT_EQ(one.plan.value, 5);
  EXPECT_EQ(Plan({-7, -7, -7}).plan.mode, 1);
  // -2^63 needs a 64-bit zigzag: no constant, no base and width, no
  // dictionary, but bucket 80 with 63 raw bits a value.
  const Planned low = Plan(mcvec<i64>(3, std::numeric_limits<i64>::min()));
  EXPECT_EQ(low.plan.mode, 3);
  EXPECT_EQ(low.plan.lo, 80);
  EXPECT_EQ(low.plan.hi, 80);
  // These globals are left behind by the plan choice just made, so they are read before the next
  // call of Plan. Three values at 63 raw bits give the 189.
  EXPECT_TRUE(tv::g_bp_have);
  EXPECT_EQ(tv::g_bp_bc[80], 3u);
  EXPECT_EQ(tv::g_bp_raw, 189u);
  // 56 bits of range may take a fixed width, 57 may not.
  std::mt19937_64 rng(3);
  mcvec<i64> wide(10000);
  // The shift leaves values below 2^56. With 10000 draws their range needs the full 56 bits, which
  // is the width expected below.
  for (i64& x : wide) x = static_cast<i64>(rng() >> 8);
  const Planned w56 = Plan(wide);
  EXPECT_EQ(w56.plan.mode, 4);
  EXPECT_EQ(w56.width, 56);
  for (i64& x : wide) x = static_cast<i64>(rng() >> 7);
  EXPECT_EQ(Plan(wide).plan.mode, 3);
  // The offsets from the base 1 are 0 to 2, so two bits a value are enough: 14 bits for the seven
  // values, and no table to pay for.
  EXPECT_EQ(Plan({1, 2, 3, 1, 2, 3, 2}).plan.mode, 4);
}

TEST(McPlan, DictionaryLimits) {
  // Each pair sits on both sides of a limit. The cases fit half the count, but at least 4096 and
  // at most 65536: 8000 still gets 4096, 10000 gets 5000, and 131074 gets 65536 although its half
  // is 65537.
  const struct {
    u64 count, distinct;
    bool dictionary;
  } cases[] = {{8000, 4096, true},   {8000, 4097, false},   {10000, 5000, true},
               {10000, 5001, false}, {131074, 65536, true}, {131074, 65537, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Plan(Spread(c.count, c.distinct)).plan.mode == 2, c.dictionary)
        << c.count << " " << c.distinct;
  }
}

// A very uneven dictionary of a long stream is priced at larger scales too.
TEST(McPlan, DictionaryScales) {
  // A symbol that occurs needs at least one slot. At scale 12 the two rare values take 2 of 4096
  // slots, which costs the zeros about 85 bits over the stream. At scale 16 they take 2 of 65536,
  // about 5 bits, for 4 bits more on each rare value.
  mcvec<i64> v(120000, 0);
  v[5] = 1000003;
  v[70000] = 2000006;
  const Planned p = Plan(v);
  ASSERT_EQ(p.plan.mode, 2);
  EXPECT_EQ(p.plan.scale, 16);
}

// Reads the container's sections.
struct Sections {
  mcvec<u8> bytes;
  // A padded copy of the container. The three pointers below point into it, so they hold only as
  // long as this vector is neither resized nor destroyed.
  std::vector<u8> buffer;
  u64 header = 0, rans = 0;
  const u8* header_at = nullptr;
  const u8* rans_at = nullptr;
  const u8* end = nullptr;

  explicit Sections(mcvec<u8> container) : bytes(std::move(container)) {
    buffer.assign(bytes.begin(), bytes.end());
    // The padding is added before any pointer is taken, because growing the vector may move its
    // storage. source() passes the end of these 64 zero bytes as the reader's outer bound.
    buffer.resize(buffer.size() + 64, 0);
    Rd rd{buffer.data() + 4, buffer.data() + bytes.size()};
    rd.uv();
    // The right side of += is evaluated first, so uv() has already moved past the length when the
    // skip is added to cur.
    rd.cur += rd.uv();
    header = rd.uv();
    rans = rd.uv();
    header_at = rd.cur;
    rans_at = rd.cur + header;
    end = buffer.data() + bytes.size();
  }
  // The source gets raw pointers into this object's buffer and into ext, so both must stay alive
  // while it is being read. Without routed streams the two blocks are empty.
  tv::Src source(const tv::ExtBlocks& ext = {}) const {
    return tv::Src(header_at, header, rans_at, rans, end, end + 64, 1 << 20,
                   {ext[0].data(), ext[0].size()}, {ext[1].data(), ext[1].size()});
  }
};

// Packs with an empty program, so that the streams alone shape the result. The sizes are in
// 1/65536 of a bit: an empty stream, which has just its 3-bit mode, counts 3 x 65536 = 196608.
mcvec<u8> Pack(const m2::Streams& streams, mcvec<u64>* sizes = nullptr) {
  return tv::pack_vec(m2::write_prog({}), streams, 0, nullptr, nullptr, sizes);
}

TEST(McPack, ContainerWithoutSymbols) {
  mcvec<u64> sizes;
  const Sections s(Pack({{}, {9, 9, 9}, {1, 2, 3}}, &sizes));
  // None of these streams codes a symbol, so the region holds just the eight starting states of
  // four bytes each.
  EXPECT_EQ(s.rans, 32u);
  EXPECT_TRUE(std::equal(s.rans_at, s.rans_at + 32, IdleStates().begin()));
  EXPECT_EQ(sizes[0], 3u * 65536);
  tv::Src src = s.source();
  EXPECT_TRUE(src.get("a").empty());
  EXPECT_EQ(src.get("b"), (mcvec<i64>{9, 9, 9}));
  EXPECT_EQ(src.get("c"), (mcvec<i64>{1, 2, 3}));
  EXPECT_FALSE(src.damaged());
}

// The next plan header's mode, and for mode 5 its flag and index.
struct Header {
  int mode;
  int same;
  u64 index;
};

// Works on a copy of the bit reader, so the source itself does not move and the following get
// still finds the header. It must be called before that get. For modes other than 5 the flag and
// index stay 0.
Header Peek(const tv::Src& src) {
  BR bits = src.hdr;
  Header h{static_cast<int>(bits.get(3)), 0, 0};
  if (h.mode == 5) {
    h.same = static_cast<int>(bits.get(1));
    // A clear flag means that the stream's own count comes next. It has to be read past, or the
    // index would be taken from the wrong bits.
    if (h.same == 0) tv::hg_vb(bits);
    h.index = tv::hg_eg(bits, 0);
  }
  return h;
}

TEST(McPack, RepeatedDictionaryStreamReusesItsPlan) {
  mcvec<i64> v;
  // 7 leaves 1 when divided by 3, so the values cycle through 1000000, 2000000 and 3000000, each
  // 30 times.
  for (int i = 0; i < 90; ++i) v.push_back((i * 7 % 3 + 1) * 1000000);
  const Planned fresh = Plan(v);
  ASSERT_EQ(fresh.plan.mode, 2);
  const double header = tv::hdr_bits(fresh.plan, 0, false);
  mcvec<u64> sizes;
  const Sections s(Pack({v, v}, &sizes));
  tv::Src src = s.source();
  EXPECT_EQ(Peek(src).mode, 2);
  EXPECT_EQ(src.get("a"), v);
  const Header h = Peek(src);
  EXPECT_EQ(h.mode, 5);
  // The count equals that of the first stream, so the flag is set and no count follows. With a
  // 3-bit mode and one bit for index 0 that makes 5 header bits.
  EXPECT_EQ(h.same, 1);
  EXPECT_EQ(h.index, 0u);
  EXPECT_EQ(src.get("b"), v);
  // The second stream pays 5 header bits instead of the whole header.
  EXPECT_EQ(sizes[0] - sizes[1], (static_cast<u64>(header) - 5) * 65536);
}

TEST(McPack, RecentListHoldsSixteenPlans) {
  m2::Streams streams;
  // Seventeen different constants, 100 to 116, are one more than the list holds, so adding 116
  // pushes out 100.
  for (int c = 0; c < 17; ++c) streams.push_back(mcvec<i64>(3, 100 + c));
  streams.push_back(mcvec<i64>(3, 100));  // dropped: coded afresh
  streams.push_back(mcvec<i64>(3, 116));  // the latest: index 0
  streams.push_back({5, 9, 13, 6});        // base and width: never remembered
  streams.push_back(mcvec<i64>(4, 116));
  const Sections s(Pack(streams));
  tv::Src src = s.source();
  for (int c = 0; c < 17; ++c) {
    EXPECT_EQ(Peek(src).mode, 1);
    src.get("c");
  }
  EXPECT_EQ(Peek(src).mode, 1);
  EXPECT_EQ(src.get("dropped"), mcvec<i64>(3, 100));
  Header h = Peek(src);
  EXPECT_EQ(h.mode, 5);
  EXPECT_EQ(h.index, 1u);  // behind the fresh 100
  EXPECT_EQ(src.get("again"), mcvec<i64>(3, 116));
  EXPECT_EQ(Peek(src).mode, 4);
  src.get("width");
  // Reusing plan 116 brought it to the front, and the base and width stream in between did not
  // enter the list, so it is now at index 0. The flag is clear because this stream has four values
  // instead of three.
  h = Peek(src);
  EXPECT_EQ(h.mode, 5);
  EXPECT_EQ(h.same, 0);
  EXPECT_EQ(h.index, 0u);
  EXPECT_EQ(src.get("longer"), mcvec<i64>(4, 116));
  EXPECT_EQ(src.recent_list.size(), 16u);
}

TEST(McPack, RoutedStreamsWriteOnlyTheirHeader) {
  const m2::Streams streams = {{1, 2, 3}, {300, -5}, {7, 7}};
  // Coder, form and byte width for each stream; coder -1 leaves a stream in the container.
  const mcvec<tv::ExtRoute> routes = {{0, 0, 1}, {1, 4, 2}, {-1, 0, 1}};
  tv::ExtBlocks ext;
  mcvec<u64> sizes;
  const Sections s(tv::pack_vec(m2::write_prog({}), streams, 0, &routes, &ext, &sizes));
  EXPECT_EQ(ext[0], (std::vector<u8>{1, 2, 3}));
  // Form 4 writes zigzag values with the high byte first: 300 becomes 600 = 0x0258 and -5 becomes
  // 9 = 0x0009.
  EXPECT_EQ(ext[1], (std::vector<u8>{0x02, 0x58, 0x00, 0x09}));
  EXPECT_EQ(sizes[0], 0u);
  EXPECT_EQ(sizes[1], 0u);
  EXPECT_GT(sizes[2], 0u);
  // Mode, coder, form, (width,) the count in 6 + 1 bits.
  tv::Src src = s.source(ext);
  EXPECT_EQ(src.get("a"), streams[0]);
  EXPECT_EQ(src.hdr.pos, 3u + 1 + 3 + 7);
  EXPECT_EQ(src.get("b"), streams[1]);
  EXPECT_EQ(src.hdr.pos, 14u + 3 + 1 + 3 + 3 + 7);
  EXPECT_EQ(src.get("c"), streams[2]);
}

TEST(McPack, RandomStreamsComeBack) {
  std::mt19937_64 rng(8);
  for (int round = 0; round < 30; ++round) {
    m2::Streams streams;
    mcvec<tv::ExtRoute> routes;
    const int count = 1 + static_cast<int>(rng() % 30);
    for (int m = 0; m < count; ++m) {
      const u64 n = rng() % 4 == 0 ? rng() % 5 : rng() % 5000;
      const int shape = static_cast<int>(rng() % 5);
      mcvec<i64> v(n);
      for (u64 i = 0; i < n; ++i) {
        switch (shape) {
          case 0: v[i] = static_cast<i64>(rng() % 4); break;
          case 1: v[i] = static_cast<i64>(rng() % 300) * 1000 - 5000; break;
          // The arithmetic shift by 0 to 63 bits gives values of both signs and of widely varying
          // size.
          case 2: v[i] = static_cast<i64>(rng()) >> (rng() % 64); break;
          case 3: v[i] = 77; break;
          // Draws from the previous stream's values, so neighbouring streams can share an
          // alphabet; 3 stands in when there is nothing to draw from.
          default: v[i] = streams.empty() || streams.back().empty()
                              ? 3
                              : streams.back()[rng() % streams.back().size()];
        }
      }
      if (rng() % 8 == 0) v.push_back(std::numeric_limits<i64>::min());
      streams.push_back(v);
      const int coder = rng() % 6 == 0 ? static_cast<int>(rng() % 2) : -1;
      // Eight bytes hold any zigzag value, the one of -2^63 included. Form 0 is left out because
      // it has a single byte for each value.
      routes.push_back({coder, 1 + static_cast<int>(rng() % 4), 8});
    }
    const bool routed = round % 2 == 1;
    tv::ExtBlocks ext;
    const Sections s(tv::pack_vec(m2::write_prog({}), streams, 0, routed ? &routes : nullptr,
                                  routed ? &ext : nullptr, nullptr));
    tv::Src src = s.source(ext);
    for (const mcvec<i64>& v : streams) ASSERT_EQ(src.get("v"), v) << round;
    EXPECT_FALSE(src.damaged());
    // Equal values alone would not show leftover bytes, so the source must also have used up the
    // rANS region and both external blocks.
    EXPECT_EQ(src.rans_pos, src.rans_end);
    EXPECT_EQ(src.ext_pos[0], ext[0].size());
    EXPECT_EQ(src.ext_pos[1], ext[1].size());
  }
}

std::string Hex(const mcvec<u8>& bytes) {
  std::string out;
  char two[3];
  for (const u8 b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// The container of a fixed program and streams of every plan mode: the
// same bytes from every compiler (floating-point costs decide plans).
TEST(McPack, GoldenContainer) {
  // The regions cover 12 + 9 = 21 bytes, the length of the data.
  const m2::Prog prog = {mctest::RawRegion(12),
                         mctest::ImageRegion(9, 3, 1, 4)};
  const std::vector<u8> data = {5, 5, 6, 5, 5, 6, 200, 201, 5, 5, 6, 5, 10, 12, 14, 11, 13, 15,
                                12, 14, 16};
  m2::Streams streams = m2::forward_all(prog, data.data(), data.size());
  mcvec<i64> skewed(300);
  for (u64 i = 0; i < skewed.size(); ++i) skewed[i] = (i * i % 17 == 3) ? 1000000 + i : i % 3;
  // The extra streams go behind those from forward_all, so the regions' own streams keep their
  // positions.
  streams.push_back(skewed);
  streams.push_back({-9, 100000, 77777777, 3, -123456789});
  streams.push_back({40, 41, 43, 47});
  streams.push_back(streams[0]);
  const mcvec<u8> container = m2::pack2(prog, streams, nullptr, nullptr, nullptr);
  // A different plan choice could still decode to the right data, so the bytes are compared as
  // well as the decoded output.
  EXPECT_EQ(Hex(container),
            "4d433200150e4d435032020c0009020301000004265e23a8c8008218fe1f1d890c1158c202200804"
            "18c7b42103cb3001f4ff1ffdffd1ff73e080863601b4766d01b4c0a31bebeb4401b4766d18be0950"
            "3d0fbce900823f50009c6e58af43f239f29a762bf209161d16eb4fa2d71c4e154e23713aee44236a"
            "2316694dc57668bb68eb1c716a2b8cf18c234439bbf3726a50f7808000000000000090925d054443"
            "14400dc52d8b92a2796b64879404");
  // The regions read their own streams; the others are left unread.
  const std::vector<u8> payload = mctest::Payload({}, {container.begin(), container.end()});
  std::vector<u8> out(data.size());
  ASSERT_TRUE(mkav::mathcodec::Decode(payload.data(), payload.size(), out.data(), out.size()));
  EXPECT_EQ(out, data);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
