/*
 * Checks the byte form of tuple programs in both directions: write_tuple_body turns a header and
 * its segments into bytes, and read_tuple turns bytes into a frame with one class per segment.
 * Hand-written byte strings fix the layout and the limits of each field, with ReadMessage reducing
 * a read to one comparable string. The last test feeds generated programs through write, read and
 * write again and requires identical bytes.
 */
#include <gtest/gtest.h>

#include "coders/mathcodec/regions/tuple_program.h"
#include "tests/mathcodec/program_gen.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using Bytes = std::vector<u8>;

// Gives "ok" only if the reader consumed every byte; a read that stops early gives "bytes left".
// len is the region length that segments are checked against, which is why a segment length of 101
// fails with the default of 100.
std::string ReadMessage(const Bytes& b, u64 len = 100) {
  Rd rd{b.data(), b.data() + b.size()};
  try {
    m2::read_tuple(rd, len);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return rd.cur == rd.end ? "ok" : "bytes left";
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(McTupleProg, Bytes) {
  m2::FTu tu;
  tu.lenw = 2;
  tu.be = 1;
  m2::DSeg seg;
  seg.kind = 2;
  tv::Part ab;
  ab.text = "ab";
  seg.parts = {ab};
  const mcvec<u8> body = m2::write_tuple_body(tu, {seg});
  // The first four bytes are nhdr 0, lenw 2, be 1 and align 1, then three zeros for the empty
  // maps. One segment follows: kind 2 with 1 part, a literal (0) of length 2 and its two
  // characters.
  const Bytes want = {0x00, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0x00, 0x02, 0x61, 0x62};
  EXPECT_EQ(Bytes(body.begin(), body.end()), want);
  Rd rd{body.data(), body.data() + body.size()};
  auto back = m2::read_tuple(rd, 50);
  ASSERT_EQ(back->frame.classes.size(), 1u);
  EXPECT_EQ(back->frame.classes[0].name, "seg0");
  EXPECT_EQ(back->frame.classes[0].parts.size(), 1u);
  EXPECT_EQ(back->frame.classes[0].parts[0].text, "ab");
  EXPECT_EQ(back->frame.classes[0].nslots, 0);
  EXPECT_EQ(back->frame.len, 50u);

  // The candidate's regions around it.
  const m2::Prog prog = m2::make_tuple_prog(body, 10, 50, 100);
  ASSERT_EQ(prog.size(), 3u);
  EXPECT_EQ(prog[0].len, 10u);
  EXPECT_EQ(prog[1].kind, 9);
  EXPECT_EQ(prog[1].body, body);
  EXPECT_EQ(prog[2].len, 40u);
  EXPECT_EQ(m2::make_tuple_prog(body, 0, 100, 100).size(), 1u);
}

TEST(McTupleProg, SlotsAndTables) {
  // Three binary fields: slot parts 0, 1, 2; a template literal, slot,
  // literal, slot: slot parts 1 and 3.
  const Bytes head = {0, 1, 0, 1, 0, 2, 1, 5, 7, 1, 5, 9, 0};
  // A binary field is written as offset, width, flag and stage count, so 4, 4, 0, 0 is the third
  // field with width 4. Template parts start with 0 for a literal and 1 for a slot; slot_parts
  // then maps each slot to its part index, skipping the literals.
  const Bytes segs = {2, 0, 8, 3, 0, 1, 0, 0, 2, 2, 0, 0, 4, 4, 0, 0,
                      2, 4, 0, 1, 'x', 1, 0, 0, 0, 0, 0, 1, 'y', 1, 2, 0, 0};
  const Bytes b = Concat(head, segs);
  Rd rd{b.data(), b.data() + b.size()};
  auto tu = m2::read_tuple(rd, 100);
  EXPECT_EQ(rd.cur, rd.end);
  EXPECT_EQ(tu->frame.classes[0].slot_parts, (mcvec<int>{0, 1, 2}));
  EXPECT_EQ(tu->frame.classes[1].slot_parts, (mcvec<int>{1, 3}));
  EXPECT_EQ(tu->frame.classes[1].nslots, 2);
  EXPECT_EQ(tu->segs[0].tflds[2].width, 4u);
  // The repeated (1, 5) entry keeps the later value.
  EXPECT_EQ(tu->hdr_adj.size(), 1u);
  EXPECT_EQ((tu->hdr_adj.at({1, 5})), 9);
}

TEST(McTupleProg, Messages) {
  const Bytes tail = {0, 0, 0, 1, 2, 0};  // empty maps, one empty template
  // The four leading bytes are nhdr, lenw, be and align. Values just past a limit are refused:
  // nhdr 9, lenw 0 and 3, be 2, align 0 and 65. Field ends are checked against the segment: offset
  // 4 with width 4 ends at 8 and passes, offset 5 ends at 9 and fails. Width 3 is refused although
  // it fits.
  const struct {
    Bytes bytes;
    const char* message;
  } cases[] = {
      {Concat({0, 1, 0, 64}, tail), "ok"},
      {Concat({0, 1, 0, 65}, tail), "tuple: bad layout"},
      {Concat({0, 1, 0, 0}, tail), "tuple: bad layout"},
      {Concat({0, 0, 0, 1}, tail), "tuple: bad layout"},
      {Concat({0, 3, 0, 1}, tail), "tuple: bad layout"},
      {Concat({9, 1, 0, 1}, tail), "tuple: bad layout"},
      {Concat({0, 1, 2, 1}, tail), "tuple: bad layout"},
      {{0, 1, 0, 1, 0, 0, 0, 0}, "tuple: bad segment count"},
      {{0, 1, 0, 1, 0, 0, 0, 9, 2, 0}, "tuple: bad segment count"},
      {{0, 1, 0, 1, 0, 0, 0, 1, 3}, "bad tuple segment kind"},
      // A field ending at its segment's end, then one byte past it.
      {{0, 1, 0, 1, 0, 0, 0, 1, 0, 8, 1, 4, 4, 0, 0}, "ok"},
      {{0, 1, 0, 1, 0, 0, 0, 1, 0, 8, 1, 5, 4, 0, 0}, "tuple: bad field"},
      {{0, 1, 0, 1, 0, 0, 0, 1, 0, 8, 1, 0, 3, 0, 0}, "tuple: bad field"},
      {{0, 1, 0, 1, 0, 0, 0, 1, 0, 101, 1, 0, 1, 0, 0}, "tuple: bad field"},
      {{0, 1, 0, 1, 0, 0, 0, 1, 1, 8, 1, 2, 7, 2, 0, 0}, "tuple: bad character field"},
      {{0, 1, 0, 1, 0, 0, 0, 1, 1, 101, 1, 0, 1, 2, 0, 0}, "tuple: bad character field"},
      {{0, 1, 0, 1, 0, 0, 0, 1, 1, 8, 1, 2, 6, 2, 0, 0}, "ok"},
      {{0, 1, 0, 1, 0, 0, 0, 1, 2, 1, 0, 5, 'a'}, "tuple: literal past the program"},
      {{0, 1, 0, 1, 0, 0, 0, 1, 2, 1, 1, 0, 0x10, 65, 0, 0}, "bad slot format"},
      {{0, 1, 0, 1, 0, 0, 0, 1, 0, 8, 1, 0, 1, 0, 1, 0x1D}, "bad stage tag"},
      {{0, 1, 0, 1, 0, 0, 0, 1, 0, 8, 9, 0, 1, 0, 0}, "truncated"},
      {{0, 1, 0, 1, 5}, "truncated"},
      {{0, 1, 0}, "truncated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadMessage(c.bytes), c.message) << testing::PrintToString(c.bytes);
  }
  // The writer refuses what the tuple form cannot carry.
  m2::DSeg seg;
  seg.kind = 0;
  // In memory the order is offset, flag, width, unlike the bytes, where the width comes before the
  // flag.
  seg.bflds = {{0, 0, 4}};
  tv::TStage conveq;
  conveq.type = 24;
  conveq.keys = {tv::Key{8, 1, 2, 3, 0}};
  seg.bstages = {{conveq}};
  try {
    m2::write_tuple_body(m2::FTu{}, {seg});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "discovery: cannot write stage 24");
  }
}

TEST(McTupleProg, WriteReadWrite) {
  // The fixed seed makes every run draw the same programs, so the index printed on a failure can
  // be reproduced. Adding or moving a draw changes all later ones.
  mctest::ProgramGen gen(0x113);
  for (int i = 0; i < 500; ++i) {
    m2::FTu tu;
    tu.nhdr = static_cast<int>(gen.Pick(9));
    tu.lenw = 1 + static_cast<int>(gen.Pick(2));
    tu.be = static_cast<int>(gen.Pick(2));
    tu.align = 1 + gen.Pick(64);
    for (u64 k = gen.Pick(3); k > 0; --k) {
      std::string key;
      // A key has exactly nhdr bytes. With nhdr 0 every key is empty, so repeated draws collapse
      // into one entry.
      for (int j = 0; j < tu.nhdr; ++j) key.push_back(static_cast<char>(gen.Byte()));
      tu.ext_of[key] = gen.Byte();
    }
    for (u64 k = gen.Pick(3); k > 0; --k) tu.hdr_adj[{gen.Byte(), gen.Int()}] = gen.Byte();
    for (u64 k = gen.Pick(3); k > 0; --k) tu.ext_adj[{gen.Byte(), gen.Int()}] = gen.Byte();
    mcvec<m2::DSeg> segs(1 + gen.Pick(3));
    for (m2::DSeg& s : segs) {
      s.kind = static_cast<int>(gen.Pick(3));
      // The length is drawn before the fields because their offsets depend on it. At least 16
      // bytes leave room for the widest field of 8, so the subtractions below cannot wrap: length
      // 16 and width 8 allow offsets 0 to 8.
      s.len = 16 + gen.Pick(40);
      for (u64 k = gen.Pick(4); k > 0; --k) {
        if (s.kind == 0) {
          const int width = 1 << gen.Pick(4);
          s.bflds.push_back({gen.Pick(s.len - static_cast<u64>(width) + 1), gen.Byte(), width});
          s.bstages.push_back(gen.Stages(true));
        } else if (s.kind == 1) {
          const u64 size = gen.Pick(9);
          s.cflds.emplace_back(gen.Pick(s.len - size + 1), size);
          s.cslots.push_back(gen.Slot(true));
        } else {
          tv::Part p;
          p.lit = gen.Pick(2) != 0;
          if (p.lit) p.text = std::string(gen.Pick(4), 'q');
          else p.slot = gen.Slot(true);
          s.parts.push_back(p);
        }
      }
    }
    const mcvec<u8> body = m2::write_tuple_body(tu, segs);
    Rd rd{body.data(), body.data() + body.size()};
    const auto back = m2::read_tuple(rd, 1000);
    ASSERT_EQ(rd.cur, rd.end) << i;
    EXPECT_EQ(back->ext_of, tu.ext_of);
    EXPECT_EQ(back->hdr_adj, tu.hdr_adj);
    // Write the read program again, from its own segments.
    mcvec<m2::DSeg> again(back->segs.size());
    // The reader splits a segment between segs, which holds positions, and the frame's classes,
    // which hold slots and stages. The loop joins them again, using slot_parts to find the part
    // that belongs to field f.
    for (size_t s = 0; s < again.size(); ++s) {
      const m2::TSeg& t = back->segs[s];
      const tv::Cls& cls = back->frame.classes[s];
      again[s].kind = t.kind;
      again[s].len = t.len;
      for (size_t f = 0; f < t.tflds.size(); ++f) {
        again[s].bflds.push_back({t.tflds[f].off, t.tflds[f].flag, static_cast<int>(t.tflds[f].width)});
        again[s].bstages.push_back(cls.parts[static_cast<size_t>(cls.slot_parts[f])].slot.stages);
      }
      for (size_t f = 0; f < t.chars.size(); ++f) {
        again[s].cflds.push_back(t.chars[f]);
        again[s].cslots.push_back(cls.parts[static_cast<size_t>(cls.slot_parts[f])].slot);
      }
      if (t.kind == 2) again[s].parts = cls.parts;
    }
    // Comparing whole bodies also covers what is not compared above, such as ext_adj, the layout
    // values, stages and slots.
    ASSERT_EQ(m2::write_tuple_body(*back, again), body) << i;
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
