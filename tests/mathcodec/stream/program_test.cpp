/*
 * Pins the byte form of an MC2 program and the exact failure text of its readers and writers. The
 * bytes are the magic MCP2, a region count, then for each region a varint length, a kind byte and
 * the kind's own program. Reading tests build such bytes by hand, while the writing and
 * forward_all tests fill in the regions themselves.
 */
#include "coders/mathcodec/stream/program.h"

#include <gtest/gtest.h>

#include "coders/mathcodec/stream/cost_estimates.h"
#include "tests/mathcodec/stream_builder.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mctest::Message;

// Runs read_prog over the whole vector; an empty result means it succeeded. The region lengths
// must add up to `block`.
std::string ReadMessage(const std::vector<u8>& bytes, u64 block) {
  return Message([&] {
    Rd rd{bytes.data(), bytes.data() + bytes.size()};
    m2::read_prog(rd, block);
  });
}

TEST(McProg, KindTable) {
  const struct {
    int id;
    const char* name;
  } kinds[] = {{0, "raw"},  {1, "record"}, {2, "image"},  {3, "image2"}, {8, "text"},
               {9, "tuple"}, {10, "nlmap"}, {11, "fields"}, {12, "table"}};
  for (const auto& k : kinds) {
    EXPECT_EQ(m2::kind_of(k.id).id, k.id);
    EXPECT_STREQ(m2::kind_of(k.id).name, k.name);
  }
  EXPECT_EQ(&m2::kind_of(1), &m2::kind_of(1));
  // Ids 4 to 7 are a gap inside the table, -1 and 13 lie just outside its ends, and 255 is the
  // largest value a kind byte can hold.
  for (int id : {-1, 4, 5, 6, 7, 13, 255}) {
    EXPECT_EQ(Message([&] { m2::kind_of(id); }), "unknown frame kind " + std::to_string(id));
  }
}

TEST(McProg, EmptyProgram) {
  const m2::Prog none;
  const mcvec<u8> bytes = m2::write_prog(none);
  EXPECT_EQ(bytes, (mcvec<u8>{'M', 'C', 'P', '2', 0}));
  Rd rd{bytes.data(), bytes.data() + bytes.size()};
  EXPECT_TRUE(m2::read_prog(rd, 0).empty());
  EXPECT_EQ(ReadMessage(bytes, 1), "program length mismatch");
  EXPECT_EQ(m2::est_prog(none, nullptr, 0), 40.0);
}

TEST(McProg, ReadingMessages) {
  const auto prog = [](std::vector<u8> tail) {
    std::vector<u8> bytes = {'M', 'C', 'P', '2'};
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  };
  EXPECT_EQ(ReadMessage({'M', 'C', 'P'}, 0), "bad MC2 program magic");
  EXPECT_EQ(ReadMessage({'M', 'C', 'P', '3', 0}, 0), "bad MC2 program magic");
  EXPECT_EQ(ReadMessage(prog({}), 0), "truncated");
  // C8 alone still has its continuation bit set, so the length is cut short. With 01 after it the
  // length is complete (0x48 + 128 = 200) and the kind byte is what is lacking.
  EXPECT_EQ(ReadMessage(prog({1, 0xC8}), 200), "truncated");
  EXPECT_EQ(ReadMessage(prog({1, 0xC8, 0x01}), 200), "truncated");
  EXPECT_EQ(ReadMessage(prog({1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}), 1),
            "bad varint");
  EXPECT_EQ(ReadMessage(prog({1, 5, 4}), 5), "unknown frame kind 4");
  EXPECT_EQ(ReadMessage(prog({1, 5, 255}), 5), "unknown frame kind 255");
  // Lengths are checked against the uncovered block bytes before a kind
  // reads its program, so neither of these reaches the kind.
  EXPECT_EQ(ReadMessage(prog({1, 6, 0}), 5), "program longer than the block");
  // This length is 2^64 - 1. Added to a running total it would wrap, so it has to be compared with
  // the bytes still uncovered.
  EXPECT_EQ(ReadMessage(prog({2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0}),
                        5),
            "program longer than the block");
  EXPECT_EQ(ReadMessage(prog({1, 5, 9}), 5), "truncated");
  EXPECT_EQ(ReadMessage(prog({1, 5, 8}), 5), "truncated");
  EXPECT_EQ(ReadMessage(prog({1, 5, 0}), 5), "");
}

// A region of 200 bytes stores its length as C8 01; a stored body is copied
// unchanged, so kinds that exist only as bytes never write.
TEST(McProg, WriteUsesTheStoredBody) {
  struct Empty : m2::FP {};
  m2::Prog prog(1);
  prog[0].len = 200;
  prog[0].kind = 8;
  prog[0].prog = std::make_shared<Empty>();
  prog[0].body = {0xAB, 0xCD};
  EXPECT_EQ(m2::write_prog(prog),
            (mcvec<u8>{'M', 'C', 'P', '2', 1, 0xC8, 0x01, 8, 0xAB, 0xCD}));
  prog[0].body.clear();
  EXPECT_EQ(Message([&] { m2::write_prog(prog); }), "text: programs are written by discovery");
}

TEST(McProg, ForwardAllMessages) {
  struct Empty : m2::FP {};
  const u8 data[4] = {1, 2, 3, 4};
  EXPECT_EQ(Message([&] { m2::forward_all(m2::Prog(), data, 4); }),
            "program does not cover the input");
  m2::Prog one(1);
  one[0].len = 5;
  one[0].prog = std::make_shared<Empty>();
  EXPECT_EQ(Message([&] { m2::forward_all(one, data, 4); }), "program longer than the input");
  // Length 4 now fits the input, so the kind lookup is reached; with length 5 the length check
  // came first.
  one[0].kind = 6;
  one[0].len = 4;
  EXPECT_EQ(Message([&] { m2::forward_all(one, data, 4); }), "unknown frame kind 6");
  EXPECT_TRUE(m2::forward_all(m2::Prog(), data, 0).empty());
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
