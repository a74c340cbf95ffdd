/*
 * These tests pin the byte form of a frame: exact bytes for small frames, the message for each
 * kind of malformed input, and a write, read, write loop over generated frames. Body writes a
 * frame and Parse reads it back, also checking that no byte is left over. The text length travels
 * outside the bytes and has to be handed to the parser. Reading also touches the thread's rolling
 * specification, which the last test disturbs on purpose.
 */
#include <gtest/gtest.h>

#include "coders/mathcodec/model/frame.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "tests/mathcodec/program_gen.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using Bytes = std::vector<u8>;

// The writer returns an mcvec; copying it into a std::vector lets the tests compare it with Bytes
// literals.
Bytes Body(const tv::Frame& f) {
  const mcvec<u8> b = m2::dtx::wr_text_body(f);
  return {b.begin(), b.end()};
}

// Rd only points into b, so b has to outlive the read. len is a parameter because the body does
// not store it.
tv::Frame Parse(const Bytes& b, u64 len = 0) {
  Rd rd{b.data(), b.data() + b.size()};
  tv::Frame f = tv::parse_body(rd, len);
  EXPECT_EQ(rd.cur, rd.end);
  return f;
}

// Parse throws before its leftover check when the input is bad, so a case yields either a message
// or a fully checked read.
std::string ParseMessage(const Bytes& b) {
  try {
    Parse(b);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "ok";
}

// The class count is a field of its own beside the vector, and the two have to agree.
tv::Frame OneClass() {
  tv::Frame f;
  f.ncls = 1;
  f.classes.resize(1);
  return f;
}

TEST(McFrame, Bytes) {
  // Five bytes of frame head, three for the unnamed class, four of frame tail. Byte 2 is the class
  // count.
  const Bytes one = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Body(OneClass()), one);
  tv::Frame back = Parse(one, 77);
  EXPECT_EQ(back.len, 77u);
  EXPECT_EQ(back.rec_cls, -1);
  // An unnamed class is given the name "misc" by the parser; the bytes hold no name.
  EXPECT_EQ(back.classes[0].name, "misc");
  EXPECT_EQ(back.classes[0].origin, -1);

  tv::Frame f = OneClass();
  f.rec_cls = 5;
  // rec_cls is stored plus one so that -1, meaning none, fits as 0; 5 is therefore written as 6.
  EXPECT_EQ(Body(f)[1], 6);
  EXPECT_EQ(Parse(Body(f)).rec_cls, 5);

  // The template class "x=" and one plain integer slot.
  tv::Cls c;
  c.named = true;
  tv::Part lit;
  lit.text = "x=";
  tv::Part slot;
  slot.lit = false;
  c.parts = {lit, slot};
  c.steps = {{1, 0}};
  f = OneClass();
  f.classes[0] = c;
  // Three bytes for named, origin + 1 and runs, then the part count 2. A literal is 0, its length
  // and its text; a slot is 1 and its own bytes. The latent count 0 and one step {1, 0} close the
  // class.
  const Bytes cls = {0x01, 0x00, 0x00, 0x02, 0x00, 0x02, 0x78, 0x3D, 0x01,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00};
  Bytes body = Body(f);
  // Cutting off the five head bytes and the four tail bytes leaves the class alone.
  EXPECT_EQ(Bytes(body.begin() + 5, body.end() - 4), cls);
  back = Parse(body);
  EXPECT_EQ(back.classes[0].name, "L0");
  // nslots and slot_parts are not in the bytes: the parser derives them from the parts, and part 1
  // is the slot.
  EXPECT_EQ(back.classes[0].nslots, 1);
  EXPECT_EQ(back.classes[0].slot_parts, mcvec<int>{1});

  // origin 300, an empty literal, a latent of kind 1 in one byte.
  c.origin = 300;
  c.parts = {tv::Part{}};
  c.steps.clear();
  c.lat_kinds = {1};
  c.lat_args = {{0, 0, 0}};
  f.classes[0] = c;
  body = Body(f);
  // 300 + 1 = 301 takes two varint bytes, 0xAD 0x02. After the empty literal come the latent count
  // 1, kind 1 and the step count 0; this kind writes no arguments, and the parser fills in three
  // zeros.
  EXPECT_EQ(Bytes(body.begin() + 5, body.end() - 4), (Bytes{1, 0xAD, 0x02, 0, 1, 0, 0, 1, 1, 0}));
  EXPECT_EQ(Parse(body).classes[0].lat_args, (mcvec<std::array<int, 3>>{{0, 0, 0}}));

  // Flag bytes other than 0 and 1 read as set and write back as 1.
  const Bytes flags = {0, 0, 1, 0, 0, 7, 0, 9, 0, 0, 0, 0, 0, 0, 0};
  back = Parse(flags);
  EXPECT_TRUE(back.classes[0].named);
  EXPECT_TRUE(back.classes[0].runs);
  EXPECT_EQ(Body(back), (Bytes{0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(McFrame, Messages) {
  // A literal that claims 5 bytes with 2 left has a message of its own, while other short reads
  // say "truncated". The last row is a good frame, showing that the table can also report "ok".
  const struct {
    Bytes bytes;
    const char* message;
  } cases[] = {
      {{0, 0, 0, 0, 0}, "text: bad class count"},
      {{0, 0, 4, 0, 0}, "text: bad class count"},
      {{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 5, 'a', 'b'}, "text: literal past the program"},
      {{0, 0, 1, 0, 0, 1}, "truncated"},
      {{0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "truncated"},
      {{0, 0, 1, 0, 0, 0, 0, 0, 5, 0, 0, 0}, "truncated"},
      {{0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
        0, 0, 0},
       "bad varint"},
      {{0, 0, 1, 0, 0, 1, 0, 0, 1, 1, 0, 0x10, 65, 0, 0, 0, 0, 0, 0, 0, 0}, "bad slot format"},
      {{0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0}, "truncated"},
      {{0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseMessage(c.bytes), c.message) << testing::PrintToString(c.bytes);
  }
}

TEST(McFrame, Nlmap) {
  const Bytes one = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // After the bar come two transform bytes; 1 and 36 are accepted, 2 in the first or 37 in the
  // second is refused.
  const struct {
    Bytes head;
    u64 len;
    const char* message;
  } cases[] = {
      {{'|', 1, 36}, 10, "ok"},
      {{'|', 2, 3}, 10, "nlmap: bad transform"},
      {{'|', 0, 37}, 10, "nlmap: bad transform"},
      {{'|'}, 10, "truncated"},
  };
  for (const auto& c : cases) {
    Bytes b = c.head;
    // The lone bar gets no frame behind it, so that it runs out inside the head.
    if (c.head.size() == 3) b.insert(b.end(), one.begin(), one.end());
    Rd rd{b.data(), b.data() + b.size()};
    std::string message = "ok";
    try {
      const auto p = m2::read_nlmap(rd, c.len);
      // The inner frame describes the transformed text, so its length is tlen and not the length
      // passed in.
      EXPECT_EQ(p->frame.len, p->tlen);
      const mcvec<u8> again = m2::write_nlmap(*p);
      EXPECT_EQ(Bytes(again.begin(), again.end()), b);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message);
  }
}

TEST(McFrame, WriteReadWrite) {
  mctest::ProgramGen gen(0x110);
  for (int i = 0; i < 1500; ++i) {
    const tv::Frame f = gen.Frame(1000);
    const Bytes body = Body(f);
    // The parser must start from the fresh specification whatever the thread held before. Without
    // this junk value, a missing reset could pass unnoticed.
    tv::prev_spec() = {9, 9, 9, 9};
    // The length has to match the one given to the generator, since the body does not carry it.
    const tv::Frame back = Parse(body, 1000);
    ASSERT_EQ(back, f) << i;
    ASSERT_EQ(Body(back), body) << i;
    ASSERT_EQ(tv::prev_spec(), kFreshSpec);
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
