/*
 * Drives whole text frames through forward_frame and decode_frame and expects the text back byte
 * for byte. Small builders make the formats and classes, Reparse writes a frame and reads it back
 * so that its derived fields are filled, and Decoded packs the streams into a container and
 * decodes them. The hints carry what forward needs besides the frame: the class of each line, the
 * constant counts and the latent values. The log test also fixes the first eight streams by hand,
 * which pins down when a record uses a template and when it escapes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/mathcodec_markup.h"
#include "coders/mathcodec/mathcodec_text.h"
#include "coders/mathcodec/mathcodec_tls.h"
#include "coders/mathcodec/mathcodec_tpl.h"
#include "tests/mathcodec/payload_builder.h"
#include "tests/mathcodec/stream_builder.h"

namespace mctest {
namespace {

using mc::tv::Fmt;
using mc::tv::Frame;
using mc::tv::Hints;
using Streams = mcvec<mcvec<i64>>;

Fmt Int() { return Fmt{}; }

// The cases below show the alignments: 0 pads on the left ("    ab"), 1 pads on the right ("ab
// ") and 2 takes tokens of exactly the given width. Width 0 leaves the length free.
Fmt Token(int width = 0, int align = 1) {
  Fmt f;
  f.type = 2;
  f.width = width;
  f.align = align;
  return f;
}

Fmt Fixed2() {
  Fmt f;
  f.type = 1;
  f.decimals = 2;
  f.lead_zero = 1;
  f.neg_zero = 1;
  // Lets the log keep "v=1.5" in this class although it has one decimal instead of two.
  f.exceptions = 1;
  return f;
}

Fmt Hex8() {
  Fmt f;
  f.type = 3;
  f.width = 8;
  f.zero_pad = 1;
  // Needed for "h=123" in the log, which is shorter than the eight padded digits.
  f.exceptions = 1;
  return f;
}

Fmt Date() {
  Fmt f;
  f.type = 6;
  return f;
}

// A templated class: literals and slots alternating as given, every slot
// decoded in order.
mc::tv::Cls Class(const std::vector<std::pair<std::string, const Fmt*>>& parts) {
  // A null format marks a literal; with a format the text of the pair is ignored.
  mcvec<mc::tv::Part> t;
  for (const auto& [text, fmt] : parts) {
    if (fmt == nullptr) {
      mc::m2::tpl_lit(t, text);
    } else {
      mc::m2::tpl_slot(t, *fmt);
    }
  }
  mc::tv::Cls c = mc::m2::tpl_cls(t);
  // The leading 1 marks a slot step. Log replaces this list for its data class, where a leading 0
  // marks a latent.
  for (int s = 0; s < c.nslots; ++s) c.steps.emplace_back(1, s);
  return c;
}

mc::tv::Cls Misc() {
  mc::tv::Cls c;
  c.runs = true;
  return c;
}

// The frame as a reader sees it: written and read back for `len` bytes,
// which derives class names and slot counts.
Frame Reparse(Frame f, u64 len) {
  // Set before writing, since the classes were only appended to the vector. The frame is a copy,
  // so a caller can reuse its own with another length.
  f.ncls = static_cast<int>(f.classes.size());
  const mcvec<u8> body = mc::m2::dtx::wr_text_body(f);
  mc::Rd rd{body.data(), body.data() + body.size()};
  return mc::tv::parse_body(rd, len);
}

// The container is returned through c, so the caller keeps it alive while it reads from the
// source.
mc::tv::Src SourceOf(const Streams& streams, Container& c, u64 raw) {
  StreamBuilder b;
  for (const auto& s : streams) b.plain(s);
  c = b.finish();
  return c.source(raw);
}

std::string Decoded(const Frame& frame, const Streams& streams) {
  Container c;
  mc::tv::Src src = SourceOf(streams, c, frame.len + 64);
  mcvec<u8> out;
  mc::tv::decode_frame(frame, src, out);
  return std::string(out.begin(), out.end());
}

const u8* U(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }

// A log with a header, data lines and a closing line per record, a catch-
// all line, an escaped record, and a tail without line feed.
struct LogCase {
  Frame frame;
  Hints hints;
  std::string text;
};

LogCase Log(int token_mode, bool final_lf) {
  LogCase lc;
  const Fmt i = Int(), tok = Token(), fx = Fixed2(), hx = Hex8(), dt = Date();
  Frame f;
  f.classes.push_back(Class({{"== run ", nullptr}, {"", &i}, {" has ", nullptr}, {"", &i}, {" ==", nullptr}}));
  mc::tv::Cls data = Class({{"", &dt}, {" ", nullptr}, {"", &tok}, {" v=", nullptr}, {"", &fx}, {" h=", nullptr},
                            {"", &hx}});
  // slot_parts maps a slot number to its place among the parts, where literals count too: slot 1,
  // the token, is part 2.
  data.parts[data.slot_parts[1]].slot.tok_mode = token_mode;
  if (token_mode == 3) {
    mc::tv::Slot& s = data.parts[data.slot_parts[1]].slot;
    s.tok_byte = 0;
    s.tok_ctx = 2;
    s.ctx_map.assign(257, 0);
    // Index 256 lies past the byte values and gets the second of the two contexts; all bytes share
    // the first.
    s.ctx_map[256] = 1;
  }
  data.runs = true;
  data.lat_kinds = {0, 1};
  data.lat_args = {{0, 0, 0}, {0, 0, 0}};
  // Decodes latent 0 before the first two slots and latent 1 before the last two.
  data.steps = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {1, 2}, {1, 3}};
  f.classes.push_back(data);
  mc::tv::Cls end = Class({{"end ", nullptr}, {"", &i}});
  end.runs = true;
  f.classes.push_back(end);
  f.classes.push_back(Misc());
  // Each line of class 2 ends a record, so the text below holds five records.
  f.rec_cls = 2;
  // An entry is class, kind and constant. Kind 1 repeats the class a constant number of times,
  // kind 0 takes the count from a link and kind 2 reads it from the run stream.
  f.skels = {{{0, 1, 1}, {1, 0, 0}, {2, 1, 1}}, {{3, 2, 0}, {0, 1, 1}, {1, 0, 0}, {2, 1, 1}}};
  // The number of data lines comes from slot 1 of the header: "has 2" is followed by two. "run 3
  // has 5" is followed by one, so that record cannot use the link and escapes.
  f.links = {{1, 0, 1}};
  f.order = {0, 1, 2, 3};
  lc.text =
      "== run 1 has 2 ==\n"
      "2024-01-31 alpha v=1.25 h=12345678\n"
      "2024-02-01 beta v=-0.00 h=0000e00e\n"
      "end 7\n"
      "some misc line\n"
      "== run 2 has 1 ==\n"
      "2024-02-02 alpha v=1.5 h=123\n"
      "end 8\n"
      "== run 3 has 5 ==\n"
      "2024-02-03 gamma v=-3.10 h=00000001\n"
      "end 9\n"
      "end 10\n"
      "end 11\n";
  // One entry for each line that ends in a line feed; the tail gets none.
  lc.hints.line_cls = {0, 1, 1, 2, 3, 0, 1, 2, 0, 1, 2, 2, 2};
  if (!final_lf) {
    lc.text += "tail without line feed";
  }
  lc.hints.const_counts = {{1}, {}, {1}, {}};
  lc.hints.latents = {{}, {{{1, 2}, {5, -6}}, {{4}, {3}}}, {}, {}};
  // Read only after the optional tail is in place, because the length must cover it.
  lc.hints.len = lc.text.size();
  lc.frame = Reparse(f, lc.text.size());
  return lc;
}

TEST(McText, LogRegionsRoundTrip) {
  for (int mode = 0; mode <= 3; ++mode) {
    for (bool final_lf : {true, false}) {
      const LogCase lc = Log(mode, final_lf);
      const Streams streams = mc::tv::forward_frame(lc.frame, lc.hints, U(lc.text), lc.text.size());
      EXPECT_EQ(Decoded(lc.frame, streams), lc.text) << "token mode " << mode;
      // Records 0 and 1 use templates, 2 to 4 escape; the closing class
      // has runs but every count of it was a constant.
      EXPECT_EQ(streams[0], (mcvec<i64>{0, 1, 2, 2, 2})) << mode;
      // Record 2 needs three entries for header, data and end; records 3 and 4 are a lone end line
      // each.
      EXPECT_EQ(streams[1], (mcvec<i64>{3, 1, 1})) << mode;        // esc.len
      EXPECT_EQ(streams[2], (mcvec<i64>{0, 1, 2, 2, 2})) << mode;  // esc.cls
      // The 2 belongs to the data line of record 2, whose count is coded; the other entries are
      // constants of 1.
      EXPECT_EQ(streams[3], (mcvec<i64>{1, 2, 1, 1, 1})) << mode;  // esc.kind
      EXPECT_EQ(streams[4], (mcvec<i64>{1, 0, 1, 1, 1})) << mode;  // esc.k
      // Only record 2 codes a count here. Records 0 and 1 get theirs from the link.
      EXPECT_EQ(streams[5], (mcvec<i64>{1})) << mode;              // runs of L1
      EXPECT_TRUE(streams[6].empty()) << mode;                     // runs of L2
      // The single misc line that opens record 1.
      EXPECT_EQ(streams[7], (mcvec<i64>{1})) << mode;              // runs of misc
      EXPECT_EQ(streams.back().empty(), final_lf) << mode;
    }
  }
}

// One class of a token between brackets: every token mode, widths with
// either padding, the exact width, and token mode 3's pad values.
TEST(McText, TokenModesAndPadsRoundTrip) {
  struct Case {
    int mode;
    int width;
    int align;
    bool pad_flag;
    std::vector<std::string> tokens;
  } cases[] = {
      {0, 0, 1, false, {"ab", "", "ab", "xyz"}},   {1, 0, 1, false, {"ab", "", "ab", "xyz"}},
      {2, 0, 1, false, {"ab", "", "ab", "xyz"}},   {3, 0, 1, false, {"ab", "", "ab", "xyz"}},
      {0, 6, 0, false, {"    ab", "   xyz", "    ab"}}, {1, 6, 1, false, {"ab    ", "xyz   ", "ab    "}},
      {0, 3, 2, false, {"abc", "x y", "   "}},     {1, 3, 2, false, {"abc", "x y", "abc"}},
      {3, 6, 0, false, {"    ab", "   xyz"}},     {3, 0, 1, true, {"  a  ", " b", "a", "        c   "}},
  };
  for (const Case& c : cases) {
    const Fmt tok = Token(c.width, c.align);
    mc::tv::Cls cls = Class({{"[", nullptr}, {"", &tok}, {"]", nullptr}});
    mc::tv::Slot& s = cls.parts[1].slot;
    s.tok_mode = c.mode;
    s.tok_flags = c.pad_flag ? 1 : 0;
    // None of the tokens contains this byte.
    s.tok_byte = '|';
    s.tok_ctx = 1;
    s.ctx_map.assign(257, 0);
    Frame f;
    f.classes = {cls, Misc()};
    f.order = {0, 1};
    Hints h;
    std::string text;
    for (const std::string& t : c.tokens) {
      text += "[" + t + "]\n";
      h.line_cls.push_back(0);
    }
    // There are no skeletons, so one constant covers all lines of the class, 4 in the first case.
    h.const_counts = {{static_cast<i64>(c.tokens.size())}, {}};
    h.latents = {{}, {}};
    h.len = text.size();
    const Frame frame = Reparse(f, text.size());
    const Streams streams = mc::tv::forward_frame(frame, h, U(text), text.size());
    EXPECT_EQ(Decoded(frame, streams), text) << "mode " << c.mode << " width " << c.width << " align " << c.align;
  }
}

TEST(McText, RegionsWithoutLineFeeds) {
  Frame f;
  f.classes = {Misc()};
  f.order = {0};
  Hints h;
  h.const_counts = {{}};
  h.latents = {{}};
  const std::string text = "no line feed at all";
  const Frame frame = Reparse(f, text.size());
  const Streams streams = mc::tv::forward_frame(frame, h, U(text), text.size());
  // The text has no complete line: no record is coded, and all 19 bytes land in the tail.
  ASSERT_EQ(streams.size(), 4u);  // skel, runs, bytes, tail
  EXPECT_TRUE(streams[0].empty());
  EXPECT_EQ(streams[3].size(), text.size());
  EXPECT_EQ(Decoded(frame, streams), text);
  // A null input is used with length 0, and the frame is read back for that length before
  // decoding.
  EXPECT_EQ(Decoded(Reparse(f, 0), mc::tv::forward_frame(frame, h, nullptr, 0)), "");
}

}  // namespace
}  // namespace mctest
