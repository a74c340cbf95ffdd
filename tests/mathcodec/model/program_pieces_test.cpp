/*
 * These tests pin the byte form of the parts a program is built from: varints, keys, expressions,
 * stages, slots and strings. Small values are written and compared with literal bytes, then read
 * back; malformed bytes go through Message, which turns a reader's exception into text. Some stage
 * tags take their fields from the rolling specification that the thread keeps between reads, so
 * those tests set it explicitly. The last test sends generated slots through both slot writers and
 * the one reader.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "coders/mathcodec/model/program_pieces.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "tests/mathcodec/program_gen.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using Bytes = std::vector<u8>;

// The reader points into b and does not own it, so the bytes have to stay alive while it is used.
Rd Reader(const Bytes& b) { return Rd{b.data(), b.data() + b.size()}; }

// The message a reader fails with, or "ok" when it reads all the bytes.
template <class Read>
std::string Message(const Bytes& bytes, Read read) {
  Rd rd = Reader(bytes);
  try {
    read(rd);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return rd.cur == rd.end ? "ok" : "left " + std::to_string(rd.end - rd.cur);
}

std::string StagesMessage(const Bytes& bytes) {
  return Message(bytes, [](Rd& rd) {
    mcvec<tv::TStage> stages;
    tv::rd_stages(rd, stages);
  });
}

std::string SlotMessage(const Bytes& bytes) {
  return Message(bytes, [](Rd& rd) { tv::rd_slot(rd); });
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(McPieces, Numbers) {
  Bytes out;
  // A varint holds seven bits a byte, lowest first, with the high bit set while more follow: 127
  // fits in one byte, 128 needs 0x80 0x01.
  put_uv(out, 127);
  EXPECT_EQ(out, (Bytes{0x7F}));
  out.clear();
  put_uv(out, 128);
  EXPECT_EQ(out, (Bytes{0x80, 0x01}));
  out.clear();
  // A negative number is written as its 64-bit two's complement, so -1 takes ten bytes.
  m2::put_int(out, -1);
  EXPECT_EQ(out, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  Rd rd = Reader(out);
  EXPECT_EQ(tv::rd_int(rd), -1);
  // Nine bytes carry 63 bits, and the tenth carries the top one, giving 2^63.
  const Bytes top = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  rd = Reader(top);
  EXPECT_EQ(rd.uv(), u64{1} << 63);
  Bytes eleven = top;
  // Setting the high bit of the tenth byte announces an eleventh, which no 64-bit value needs.
  eleven[9] = 0x81;
  eleven.push_back(0);
  EXPECT_EQ(Message(eleven, [](Rd& r) { r.uv(); }), "bad varint");
  out.clear();
  // Signs are folded into the lowest bit, so small negatives stay short: -3 becomes 2 * 3 - 1 = 5.
  m2::put_zz(out, -3);
  EXPECT_EQ(out, (Bytes{5}));
}

TEST(McPieces, Keys) {
  Bytes out;
  // The first field decides how many others are written: one for 5, so the nines are lost.
  m2::dtx::wr_key2(out, tv::Key{5, 3, 9, 9, 9});
  EXPECT_EQ(out, (Bytes{5, 3}));
  out.clear();
  m2::dtx::wr_keys2(out, {});
  EXPECT_EQ(out, (Bytes{0}));
  out.clear();
  // Kind 7 writes four more fields, 8 writes three and 0 writes two. The 0 that ends the first
  // byte list below is therefore the kind of the third key, not a field of the second. Fields that
  // are not written read back as 0.
  m2::dtx::wr_keys2(out, {tv::Key{7, 1, 2, 3, 4}, tv::Key{8, 5, 6, 7, 0}, tv::Key{0, -1, 2, 0, 0}});
  EXPECT_EQ(out, Concat({3, 7, 1, 2, 3, 4, 8, 5, 6, 7, 0},
                        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 2}));
  Rd rd = Reader(out);
  mcvec<tv::Key> keys;
  tv::rd_keys(rd, keys);
  EXPECT_EQ(keys, (mcvec<tv::Key>{{7, 1, 2, 3, 4}, {8, 5, 6, 7, 0}, {0, -1, 2, 0, 0}}));
  EXPECT_EQ(rd.cur, rd.end);
  EXPECT_EQ(Message({9, 1, 1}, [](Rd& r) { tv::rd_key(r); }), "bad key");
  EXPECT_EQ(Message({}, [](Rd& r) { tv::rd_key(r); }), "truncated");
  // A count no bytes could hold is refused before anything is made.
  EXPECT_EQ(Message({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0}, [](Rd& r) {
              mcvec<tv::Key> k;
              tv::rd_keys(r, k);
            }),
            "truncated");
}

TEST(McPieces, Expressions) {
  // op 5 over two leaves.
  const mcvec<tv::ExNode> tree = {{0, -1, -1, 0, 4, 0, 0}, {0, -1, -1, 0, 7, 0, 0}, {5, 0, 1, 0, 0, 0, 0}};
  Bytes out;
  m2::dtx::wr_expr_pre(out, tree, 2);
  // The bytes run parent first, then left and right, while the node list holds children before
  // parents. The reader returns the index of the root, which is the last node.
  EXPECT_EQ(out, (Bytes{5, 0, 4, 0, 7}));
  Rd rd = Reader(out);
  mcvec<tv::ExNode> back;
  EXPECT_EQ(tv::rd_expr(rd, back), 2);
  EXPECT_EQ(back, tree);

  // Every op with its fields.
  const mcvec<tv::ExNode> all = {{0, -1, -1, 0, 1, 0, 0},    {1, 0, -1, 0, 0, 300, 0},
                                 {2, 1, -1, 0, 0, 0, 0},     {3, 2, -1, 0, 0, 0, 0},
                                 {4, 3, -1, 200, 0, 9, 0},   {6, 4, -1, 0, 0, 5, -77},
                                 {0, -1, -1, 0, 2, 0, 0},    {5, 5, 6, 0, 0, 0, 0}};
  out.clear();
  m2::dtx::wr_expr_pre(out, all, 7);
  // arg is one raw byte, so 200 needs no second one, while num is a varint: 300 is 0xAC 0x02. snum
  // is sign-folded first: -77 becomes 153, written as 153, 1.
  EXPECT_EQ(out, (Bytes{5, 6, 5, 153, 1, 4, 200, 9, 3, 2, 1, 0xAC, 0x02, 0, 1, 0, 2}));
  rd = Reader(out);
  back.clear();
  tv::rd_expr(rd, back);
  EXPECT_EQ(back, all);

  EXPECT_EQ(Message({7}, [](Rd& r) {
              mcvec<tv::ExNode> n;
              tv::rd_expr(r, n);
            }),
            "bad expression node");
  // A long chain of one-child nodes fails cleanly instead of exhausting
  // the stack.
  const Bytes chain(1 << 20, 0x02);
  EXPECT_EQ(Message(chain, [](Rd& r) {
              mcvec<tv::ExNode> n;
              tv::rd_expr(r, n);
            }),
            "expression too deep");
  out.clear();
  // Root 3 is one past the last of the three nodes.
  EXPECT_THROW(m2::dtx::wr_expr_pre(out, tree, 3), std::runtime_error);
}

TEST(McPieces, StageBytes) {
  tv::prev_spec() = kFreshSpec;
  // Tag 27 accepts the pair 20 and 6 but refuses 20 with 20 and 0 with 0.
  const Bytes radix_ok = {1, 27, 20, 6};
  const Bytes keyrank3 = {1, 28, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Each list begins with the stage count, followed by a tag and its fields. Tag 28 is followed by
  // three checked bytes: 2 is refused for the first, 0 for the second, 0 and 3 for the third. The
  // list {200} promises 200 stages and holds none.
  const struct {
    Bytes bytes;
    const char* message;
  } cases[] = {
      {{1, 0x80}, "ok"},
      {{1, 0x1D}, "bad stage tag"},
      {{1}, "truncated"},
      {{1, 27, 20, 20}, "bad radix"},
      {radix_ok, "ok"},
      {{1, 27, 0, 0}, "bad radix"},
      {keyrank3, "bad keyrank"},
      {{1, 28, 0, 0, 1, 0, 0, 0}, "bad keyrank"},
      {{1, 28, 2, 1, 1, 0, 0, 0}, "bad keyrank"},
      {{1, 28, 1, 255, 1, 2, 0, 0, 0, 0, 0, 0}, "ok"},
      {{1, 28, 1, 1, 0}, "bad keyrank"},
      {{1, 25, 2, 0, 0, 0, 0}, "bad linpred"},
      {{1, 25, 2, 2, 0, 0, 0}, "ok"},
      {{1, 23, 1, 0, 0, 0, 0, 0, 0, 0}, "truncated"},
      {{1, 14, 3, 1, 2}, "truncated"},
      {{1, 7, 0, 0, 0, 100, 0}, "truncated"},
      {{1, 17, 0, 0, 9, 0}, "truncated"},
      {{1, 17, 0, 0, 1, 3, 1, 1, 1, 1}, "truncated"},
      {{200}, "truncated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StagesMessage(c.bytes), c.message) << testing::PrintToString(c.bytes);
  }
  mcvec<tv::TStage> s;
  const Bytes tag = {1, 0x80};
  Rd rd = Reader(tag);
  tv::rd_stages(rd, s);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].type, 0);
  // The high bit of the tag byte is the flag and the other seven are the type, so 0x80 is type 0
  // with the flag set.
  EXPECT_TRUE(s[0].flag);

  Bytes out;
  tv::TStage wide;
  wide.type = 4;
  EXPECT_THROW(m2::dtx::wr_tstage(out, wide), std::runtime_error);  // no key
  // Message gets no bytes here and only serves to catch the text. This writer refuses types 4 and
  // 24 outright, and the second one even has a key.
  EXPECT_EQ(Message({}, [&](Rd&) { m2::wr_stage(out, wide); }), "discovery: cannot write stage 4");
  tv::TStage conveq;
  conveq.type = 24;
  conveq.keys = {tv::Key{7, 1, 2, 3, 4}};
  EXPECT_EQ(Message({}, [&](Rd&) { m2::wr_stage(out, conveq); }), "discovery: cannot write stage 24");
}

TEST(McPieces, RollingSpecification) {
  // 19 with {5, 7, -3, 9}, then 21: both read as type 19 with that spec.
  const Bytes list = {2, 19, 5, 7, 5, 9, 21};
  tv::prev_spec() = kFreshSpec;
  Rd rd = Reader(list);
  mcvec<tv::TStage> s;
  tv::rd_stages(rd, s);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], s[1]);
  EXPECT_EQ(s[1].type, 19);
  EXPECT_EQ(s[1].spec_a, 5);
  EXPECT_EQ(s[1].spec_b, 7u);
  EXPECT_EQ(s[1].spec_c, -3);
  EXPECT_EQ(s[1].spec_d, 9u);
  // 20 takes it as well, with its own roll fields.
  const Bytes roll = {1, 20, 0, 4, 9, 6};
  rd = Reader(roll);
  s.clear();
  tv::rd_stages(rd, s);
  EXPECT_EQ(s[0].type, 18);
  EXPECT_EQ(s[0].spec_c, -3);
  EXPECT_EQ(s[0].roll_num, 4);
  EXPECT_EQ(s[0].roll_byte, 9);
  EXPECT_EQ(s[0].tail_num, 6);
  // A fresh program starts from {0, 1, 0, 1}; a negative spec_a is kept
  // sign-extended.
  tv::prev_spec() = kFreshSpec;
  const Bytes first = {1, 21};
  rd = Reader(first);
  s.clear();
  tv::rd_stages(rd, s);
  EXPECT_EQ(s[0].spec_a, 0);
  EXPECT_EQ(s[0].spec_b, 1u);
  EXPECT_EQ(s[0].spec_c, 0);
  EXPECT_EQ(s[0].spec_d, 1u);
  Bytes neg = {1, 18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 1, 0, 1, 0, 0, 0, 0};
  rd = Reader(neg);
  s.clear();
  tv::rd_stages(rd, s);
  // The thread keeps the value unsigned, so -1 is held as all ones and turns back into -1 in the
  // stage.
  EXPECT_EQ(tv::prev_spec()[0], ~u64{0});
  EXPECT_EQ(s[0].spec_a, -1);
  // Later reads on this thread would otherwise inherit the -1.
  tv::prev_spec() = kFreshSpec;
}

TEST(McPieces, SlotBytes) {
  tv::Slot token;
  token.fmt.type = 2;
  token.tok_mode = 1;
  Bytes out;
  // Both slot writers give the same bytes for a token slot.
  m2::dtx::wr_tslot(out, token);
  EXPECT_EQ(out, (Bytes{2, 0, 1}));
  out.clear();
  m2::wr_slot(out, token);
  EXPECT_EQ(out, (Bytes{2, 0, 1}));

  tv::Slot modes;
  modes.fmt.type = 5;
  modes.fmt.decimals = 3;
  modes.fmt.ext = 1;
  modes.fmt.mode_count = 1;
  modes.fmt.mode_kind[0] = 4;
  modes.fmt.mode_prec[0] = 17;
  modes.fmt.mode_extra[0] = 2;
  modes.fmt.mode_ulp[0] = -4;
  out.clear();
  m2::dtx::wr_tslot(out, modes);
  // 0x80 in the second byte announces the extended part and 0x20 the decimals. The ulp of -4 is
  // one two's complement byte, 0xFC.
  EXPECT_EQ(out, (Bytes{5, 0xA0, 3, 1, 1, 4, 17, 2, 0xFC, 0, 0, 0}));
  Rd rd = Reader(out);
  EXPECT_EQ(tv::rd_slot(rd), modes);

  // Byte A and B with every optional field.
  tv::Slot full;
  full.fmt.type = 1;
  full.fmt.align = 3;
  full.fmt.zero_pad = 1;
  full.fmt.plus = 1;
  full.fmt.lead_zero = 1;
  full.fmt.neg_zero = 1;
  full.fmt.exceptions = 1;
  full.fmt.float_bits = 64;
  full.fmt.style = 200;
  full.fmt.width = 64;
  full.fmt.decimals = 18;
  full.fmt.min_decimals = 20;
  full.stages.resize(1);
  out.clear();
  m2::wr_slot(out, full);
  EXPECT_EQ(out, (Bytes{0xF9, 0x7F, 200, 64, 18, 20, 0, 1, 0}));
  rd = Reader(out);
  EXPECT_EQ(tv::rd_slot(rd), full);

  // The extended part needs type 5 and the value 1, and takes neither 0 nor 65 modes. An ulp of 5
  // or 0xFB, which is -5, is too far. In the token rows 0x80 0x02 is 256, which the context map
  // accepts, and 0x81 0x02 is 257, one too many; with two contexts, context 2 does not exist.
  const struct {
    Bytes bytes;
    const char* message;
  } cases[] = {
      {{0, 0x10, 65, 0, 0}, "bad slot format"},
      {{0, 0x20, 19, 0, 0}, "bad slot format"},
      {{0, 0x40, 21, 0, 0}, "bad slot format"},
      {{0, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0}, "bad slot format"},
      {{4, 0x80, 1, 1, 0, 0, 0, 0, 0, 0, 0}, "bad extended format"},
      {{5, 0x80, 2, 1, 0, 0, 0, 0, 0, 0, 0}, "bad extended format"},
      {{5, 0x80, 1, 0, 0, 0, 0}, "bad float print modes"},
      {{5, 0x80, 1, 65, 0, 0, 0}, "bad float print modes"},
      {{5, 0x80, 1, 1, 6, 0, 0, 0, 0, 0, 0}, "bad float print mode"},
      {{5, 0x80, 1, 1, 0, 18, 0, 0, 0, 0, 0}, "bad float print mode"},
      {{5, 0x80, 1, 1, 0, 0, 16, 0, 0, 0, 0}, "bad float print mode"},
      {{5, 0x80, 1, 1, 0, 0, 0, 5, 0, 0, 0}, "bad float print mode"},
      {{5, 0x80, 1, 1, 0, 0, 0, 0xFB, 0, 0, 0}, "bad float print mode"},
      {{5, 0xA0, 16, 1, 1, 0, 0, 0, 0, 0, 0, 0}, "bad float print decimals"},
      {{5, 0xA0, 15, 1, 1, 0, 0, 0, 0, 0, 0, 0}, "ok"},
      {{2, 0, 4}, "bad token mode"},
      {{2, 0, 3, 0, 2, 1, 0, 0}, "bad token flags"},
      {{2, 0, 3, 0, 0, 0, 0, 0}, "bad token contexts"},
      {{2, 0, 3, 0, 0, 0x82, 0x02, 0, 0}, "bad token contexts"},
      {{2, 0, 3, 0, 0, 2, 1, 0x81, 0x02, 1, 0}, "bad token context map"},
      {{2, 0, 3, 0, 0, 2, 1, 0x80, 0x02, 2, 0}, "bad token context map"},
      {{2, 0, 3, 0, 1, 2, 1, 0x80, 0x02, 1, 0, 0}, "ok"},
      {{2, 0, 3, 0, 0, 2, 100, 0, 1}, "truncated"},
      {{3, 0}, "truncated"},
      {{3}, "truncated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SlotMessage(c.bytes), c.message) << testing::PrintToString(c.bytes);
  }
  // Formats that can hold no value still read.
  EXPECT_EQ(SlotMessage({1, 0, 0, 0}), "ok");
  EXPECT_EQ(SlotMessage({7, 0x08, 5, 0, 0}), "ok");
}

TEST(McPieces, Strings) {
  const Bytes b = {3, 2, 5};
  const Bytes s = {'a', 'b', 'c', 'd', 'e'};
  Rd rb = Reader(b), rs = Reader(s);
  // Lengths come from the first reader and characters from the second, so one call moves both.
  m2::R2 r{rb, rs};
  EXPECT_EQ(m2::rd_str(r), "abc");
  EXPECT_EQ(m2::rd_str(r), "de");
  EXPECT_EQ(r.s.cur, r.s.end);
  try {
    m2::rd_str(r);
    // Reached only if the read does not throw; the third length asks for 5 characters and none are
    // left.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "truncated string");
  }
}

TEST(McPieces, WriteReadWrite) {
  mctest::ProgramGen gen(0x36);
  for (int i = 0; i < 3000; ++i) {
    // A third of the slots go through wr_slot and the others through wr_tslot, and the generator
    // is told which it will be.
    const bool tuple = i % 3 == 0;
    const tv::Slot slot = gen.Slot(tuple);
    Bytes out;
    if (tuple) {
      m2::wr_slot(out, slot);
    } else {
      m2::dtx::wr_tslot(out, slot);
    }
    Rd rd = Reader(out);
    // One reader serves both writers, so their formats have to stay compatible.
    const tv::Slot back = tv::rd_slot(rd);
    ASSERT_EQ(rd.cur, rd.end) << i;
    ASSERT_EQ(back, slot) << i;
    Bytes again;
    if (tuple) {
      m2::wr_slot(again, back);
    } else {
      m2::dtx::wr_tslot(again, back);
    }
    // Writing the slot just read must give the same bytes again, so a value has one encoding per
    // writer.
    ASSERT_EQ(again, out) << i;
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
