/*
 * Turns texts into integer columns with forward_frame and rebuilds them with decode_frame,
 * checking both the round trip and the errors. SourceOf packs a list of columns into a container;
 * Decoded and DecodeMessage build on it and return the rebuilt text or the error message. Many
 * tests write the columns by hand, so the position in a list matters: records first, then escape
 * columns if a record needs them, run counts, the classes' own columns and finally the tail. Later
 * tests run whole payloads and the region kinds, where hints and cached streams are shared state
 * that ResetState clears.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "coders/mathcodec/lines/markup_transform.h"
#include "coders/mathcodec/lines/templates.h"
#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/regions/text.h"
#include "tests/mathcodec/payload_builder.h"
#include "tests/mathcodec/stream_builder.h"
#include "tests/mathcodec/text_builder.h"
#include "tests/mathcodec/text_bytes.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mc::tv::Fmt;
using mc::tv::Frame;
using mc::tv::Hints;
using Streams = mcvec<mcvec<i64>>;

// Each stream becomes one plain column, in list order, which is the order the decoder takes them
// in. The container is filled in the caller's variable, so it lives as long as the source taken
// from it. The value budget of the decoder grows with raw.
mc::tv::Src SourceOf(const Streams& streams, Container& c, u64 raw) {
  StreamBuilder b;
  for (const auto& s : streams) b.plain(s);
  c = b.finish();
  return c.source(raw);
}

// The 64 extra bytes keep the raw size above zero even for a frame of length 0. The output length
// is not compared with frame.len: the token test decodes the 5 bytes of "t=ab" and its line feed
// from a frame of length 8.
std::string Decoded(const Frame& frame, const Streams& streams) {
  Container c;
  mc::tv::Src src = SourceOf(streams, c, frame.len + 64);
  mcvec<u8> out;
  mc::tv::decode_frame(frame, src, out);
  return std::string(out.begin(), out.end());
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
      // Lengths 3, 1 and 1 divide the five entries of the next three columns among the three
      // escaped records. Those columns are read side by side: entry 1 is class 1 with kind 2, so
      // its count comes from a run column, while the kind 1 entries carry their count in esc.k.
      EXPECT_EQ(streams[1], (mcvec<i64>{3, 1, 1})) << mode;        // esc.len
      EXPECT_EQ(streams[2], (mcvec<i64>{0, 1, 2, 2, 2})) << mode;  // esc.cls
      EXPECT_EQ(streams[3], (mcvec<i64>{1, 2, 1, 1, 1})) << mode;  // esc.kind
      EXPECT_EQ(streams[4], (mcvec<i64>{1, 0, 1, 1, 1})) << mode;  // esc.k
      EXPECT_EQ(streams[5], (mcvec<i64>{1})) << mode;              // runs of L1
      EXPECT_TRUE(streams[6].empty()) << mode;                     // runs of L2
      EXPECT_EQ(streams[7], (mcvec<i64>{1})) << mode;              // runs of misc
      // The tail holds the bytes after the last line feed, so it is empty exactly when the text
      // ends with one.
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
    // 0 puts the padding before the token, 1 puts it after, and with 2 the token fills the width
    // exactly. At width 6, "ab" is stored as "    ab" or "ab    ".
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
    // The slot is part 1, between the two literals, which is why the token settings below go to
    // parts[1]. An empty token still makes a line, "[]".
    mc::tv::Cls cls = Class({{"[", nullptr}, {"", &tok}, {"]", nullptr}});
    mc::tv::Slot& s = cls.parts[1].slot;
    s.tok_mode = c.mode;
    s.tok_flags = c.pad_flag ? 1 : 0;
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
    // There is one list per class: the bracketed class has a single constant count, the number of
    // tokens, and the catch-all has none. This count, line_cls and len all have to describe the
    // same generated text.
    h.const_counts = {{static_cast<i64>(c.tokens.size())}, {}};
    h.latents = {{}, {}};
    h.len = text.size();
    const Frame frame = Reparse(f, text.size());
    const Streams streams = mc::tv::forward_frame(frame, h, U(text), text.size());
    EXPECT_EQ(Decoded(frame, streams), text) << "mode " << c.mode << " width " << c.width << " align " << c.align;
  }
}

// Without a line feed there are no records, so the skeleton column stays empty and all 19 bytes go
// to the tail, one value per byte.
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
  ASSERT_EQ(streams.size(), 4u);  // skel, runs, bytes, tail
  EXPECT_TRUE(streams[0].empty());
  EXPECT_EQ(streams[3].size(), text.size());
  EXPECT_EQ(Decoded(frame, streams), text);
  // An empty region may pass a null text pointer with length 0. The decoding side gets a frame
  // parsed for length 0.
  EXPECT_EQ(Decoded(Reparse(f, 0), mc::tv::forward_frame(frame, h, nullptr, 0)), "");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

// A class "v=" and an integer with runs, and a catch-all class with runs;
// one record template per class.
Frame Small(u64 len, int nsrc = 0, Fmt slot = Int()) {
  Frame f;
  mc::tv::Cls c = Class({{"v=", nullptr}, {"", &slot}});
  c.runs = true;
  f.classes = {c, Misc()};
  // An entry is class, kind and k. Kind 2 draws the line count from the run column of its class,
  // so record value 0 stands for a run of "v=" lines and 1 for a run of catch-all lines.
  f.skels = {{{0, 2, 0}}, {{1, 2, 0}}};
  f.order = {0, 1};
  // With nsrc set, the frame reads one more column, placed between the catch-all bytes and the
  // tail.
  f.nsrc = nsrc;
  return Reparse(f, len);
}

// Returns the error text, or an empty string if decoding succeeds; the latent column test relies
// on that to tell the two apart. The decoded bytes are dropped.
std::string DecodeMessage(const Frame& f, const Streams& streams, u64 raw = 1 << 16) {
  return Message([&] {
    Container c;
    mc::tv::Src src = SourceOf(streams, c, raw);
    mcvec<u8> out;
    mc::tv::decode_frame(f, src, out);
  });
}

// Widens each char to one value. Where char is signed, bytes from 0x80 up would become negative,
// so this fits the ASCII literals used here.
mcvec<i64> Bytes(const std::string& s) { return mcvec<i64>(s.begin(), s.end()); }

// The columns for Small are records, runs of "v=", runs of the catch-all, integers, catch-all
// bytes and tail. So {0}, {2}, {}, {5, 7} is one record with a run of two lines that print 5 and
// 7. A record value past the two templates, such as 7, is an escape and puts four columns after
// the records: length, class, kind and k.
TEST(McText, DecoderFailures) {
  const Frame f8 = Small(8);
  // The undamaged set, then one damage per row.
  EXPECT_EQ(Decoded(f8, {{0}, {2}, {}, {5, 7}, {}, {}}), "v=5\nv=7\n");
  Frame many = Small(8);
  // With 1100 records this template would expand to 1100000 entries for a region of 8 bytes.
  many.skels[0].assign(1000, {1, 1, 0});
  // A hexadecimal slot is followed by three columns of its own after the values: exception rows,
  // exception lengths and exception text. The rows below break the length (4 against 2 bytes of
  // text) and the row (1 where only row 0 exists).
  const Fmt hex = Hex8();
  const Frame with_src = Small(8, 1);
  // Line counts are checked singly and in sum: 10 fails alone in a region of 8 bytes, while 5 and
  // 5 pass singly and fail together. Literals and printed lines have separate checks. Three "v="
  // lines hold at least 6 literal bytes against 3. The values 123456 and 7 leave 6 fixed bytes
  // that fit in 8, but their lines print as 9 and 4 bytes.
  struct Case {
    const char* what;
    Frame frame;
    Streams streams;
    std::string message;
  } cases[] = {
      {"negative count", f8, {{0}, {-1}, {}, {}, {}, {}}, "text: bad line count"},
      {"count past the region", f8, {{0}, {10}, {}, {}, {}, {}}, "text: bad line count"},
      {"lines past the region", f8, {{0, 0}, {5, 5}, {}, {}, {}, {}}, "text: more lines than bytes"},
      {"all classes' lines past the region", f8, {{0, 1}, {9}, {1}, mcvec<i64>(9, 1), {}, {}},
       "text: more lines than bytes"},
      {"literals", Small(3), {{0}, {3}, {}, {1, 2, 3}, {}, {}}, "text: literals longer than the region"},
      {"printed lines", f8, {{0}, {2}, {}, {123456, 7}, {}, {}}, "text: lines longer than the region"},
      {"catch-all lines", f8, {{1}, {}, {2}, {}, Bytes("x\n"), {}}, "line count mismatch"},
      {"skeleton", many, {mcvec<i64>(1100, 0)}, "text: skeleton larger than the region"},
      {"escape without records", f8, {{7}, {}, {}, {}, {}}, "index out of range"},
      {"escape past the records", f8, {{7, 7}, {1}, {0}, {2}, {0}, {1}, {}, {5}, {}, {}}, "index out of range"},
      {"escaped entry kind", f8, {{7}, {1}, {0}, {3}, {0}}, "text: bad entry kind"},
      {"escaped entry class", f8, {{7}, {1}, {2}, {1}, {0}}, "index out of range"},
      {"keyed count without a link", f8, {{7}, {1}, {0}, {0}, {0}, {}, {}}, "index out of range"},
      {"runs ran out", f8, {{0, 0}, {1}, {}, {}, {}, {}}, "index out of range"},
      {"short value column", f8, {{0}, {2}, {}, {5}, {}, {}}, "index out of range"},
      {"exception text", Small(8, 0, hex), {{0}, {1}, {}, {0}, {0}, {4}, Bytes("ab"), {}, {}},
       "text: bad exception length"},
      {"exception row past the rows", Small(8, 0, hex), {{0}, {1}, {}, {0}, {1}, {1}, Bytes("a"), {}, {}},
       "index out of range"},
      {"empty src", with_src, {{1}, {}, {1}, {}, Bytes("x\n"), {}, {}}, "empty src stream"},
      {"source file", with_src, {{1}, {}, {1}, {}, Bytes("x\n"), {1}, {}}, "source file missing"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeMessage(c.frame, c.streams), c.message) << c.what;
  // With a source list of none, a first value of 0 reads the bytes alone.
  EXPECT_EQ(Decoded(with_src, {{1}, {}, {1}, {}, Bytes("x\n"), {0}, Bytes("t")}), "x\nt");
}

// A latent column takes its rows from the class, not from its streams
// (rows after the last run stay 0), so it is charged to the block's value
// budget: a program cannot multiply the region's rows by a latent count
// of its own choosing.
TEST(McText, LatentColumnsAreChargedToTheBudget) {
  constexpr u64 kLines = 1024;
  const u64 len = 4 * kLines;
  std::string text;
  for (u64 l = 0; l < kLines; ++l) text += "v=0\n";
  // 8 values per byte of the block and 1 MiB besides: about 1055 columns
  // of 1024 rows.
  const u64 raw = len + 64;
  const Fmt i = Int();
  for (int kind : {0, 1}) {
    for (const u64 latents : {u64{2}, u64{1000}, u64{1100}}) {
      Frame f;
      mc::tv::Cls c = Class({{"v=", nullptr}, {"", &i}});
      c.runs = true;
      c.lat_kinds.assign(latents, kind);
      c.lat_args.assign(latents, {0, 0, 0});
      // The steps become one per latent and then the integer slot. The streams built below have to
      // follow the same order: two for each latent, then the value column.
      c.steps.clear();
      for (u64 l = 0; l < latents; ++l) c.steps.emplace_back(0, static_cast<int>(l));
      c.steps.emplace_back(1, 0);
      f.classes = {c, Misc()};
      f.skels = {{{0, 2, 0}}, {{1, 2, 0}}};
      f.order = {0, 1};
      const Frame frame = Reparse(f, len);
      Streams streams = {{0}, {static_cast<i64>(kLines)}, {}};
      for (u64 l = 0; l < latents; ++l) {
        // Both streams of a latent are empty, yet the decoder makes 1024 rows for it, so the size
        // of the streams says nothing about the cost.
        streams.push_back({});  // len
        streams.push_back({});  // val or q
      }
      streams.push_back(mcvec<i64>(kLines, 0));
      streams.push_back({});
      streams.push_back({});
      const std::string message = DecodeMessage(frame, streams, raw);
      // The raw size is 4160, so the budget is 8 * 4160 + 1048576 = 1081856 values. 1000 latent
      // columns of 1024 rows take 1024000 and fit, while 1100 would take 1126400 and are refused.
      EXPECT_EQ(message, latents < 1055 ? "" : "index out of range") << kind << " " << latents;
      if (message.empty()) {
        EXPECT_EQ(Decoded(frame, streams), text);
      }
    }
  }
}

TEST(McText, TokenFailures) {
  const Fmt tok = Token();
  Frame f;
  mc::tv::Cls c = Class({{"t=", nullptr}, {"", &tok}});
  c.runs = true;
  f.classes = {c};
  f.skels = {{{0, 2, 0}}};
  f.order = {0};
  const Frame frame = Reparse(f, 8);
  // The token bytes come before the token lengths, so the length 2 takes both bytes of "ab".
  EXPECT_EQ(Decoded(frame, {{0}, {1}, Bytes("ab"), {2}, {}}), "t=ab\n");
  // A token running past the token bytes is refused where it is read.
  EXPECT_EQ(DecodeMessage(frame, {{0}, {1}, Bytes("ab"), {9}, {}}), "index out of range");
  // One more than the two bytes present is the smallest length that must fail.
  EXPECT_EQ(DecodeMessage(frame, {{0}, {1}, Bytes("ab"), {3}, {}}), "index out of range");
}

// Rows of line-ended or fixed-width tokens must have their bytes before
// anything is sized by the row count.
TEST(McText, TokenRowsNeedTheirBytes) {
  // Neither form has a length column, so the row count can only be checked against the bytes.
  // Three line-ended tokens need two line feeds, because the last token ends with the column;
  // three tokens of exact width 2 need 3 * 2 = 6 bytes, and 5 are refused.
  struct Case {
    int mode;
    int width;
    int align;
    std::string bytes;
    std::string text;  // empty: the decode fails
  } cases[] = {
      {2, 0, 1, "a\n\nb", "t=a\nt=\nt=b\n"},
      {2, 0, 1, "a\n", ""},
      {0, 2, 2, "abcdef", "t=ab\nt=cd\nt=ef\n"},
      {0, 2, 2, "abcde", ""},
  };
  for (const Case& c : cases) {
    const Fmt tok = Token(c.width, c.align);
    Frame f;
    mc::tv::Cls cls = Class({{"t=", nullptr}, {"", &tok}});
    cls.parts[1].slot.tok_mode = c.mode;
    cls.runs = true;
    f.classes = {cls};
    f.skels = {{{0, 2, 0}}};
    f.order = {0};
    const Frame frame = Reparse(f, 64);
    const Streams streams = {{0}, {3}, Bytes(c.bytes), {}};
    if (c.text.empty()) {
      EXPECT_EQ(DecodeMessage(frame, streams), "index out of range") << c.bytes;
    } else {
      EXPECT_EQ(Decoded(frame, streams), c.text) << c.bytes;
    }
  }
}

// Hexadecimal values keep their exceptions like every other number.
TEST(McText, HexExceptionsPrintTheirText) {
  const Fmt hex = Hex8();
  const Frame f = Small(64, 0, hex);
  // The exception sits at row 1 with length 3, so "zz!" is printed in place of the value 9. The
  // rows around it keep their own values, padded to eight digits.
  EXPECT_EQ(Decoded(f, {{0}, {3}, {}, {0x1234, 9, 0xe}, {1}, {3}, Bytes("zz!"), {}, {}}),
            "v=00001234\nv=zz!\nv=0000000e\n");
}

TEST(McText, ForwardRefusesWhatCannotDecode) {
  LogCase lc = Log(0, true);
  Frame f = lc.frame;
  f.nsrc = 1;
  EXPECT_EQ(Message([&] { mc::tv::forward_frame(f, lc.hints, U(lc.text), lc.text.size()); }),
            "text: the frame reads source files");
  f = lc.frame;
  f.classes[1].runs = false;
  EXPECT_EQ(Message([&] { mc::tv::forward_frame(f, lc.hints, U(lc.text), lc.text.size()); }),
            "text: run counts for a class without runs");
  Hints h = lc.hints;
  h.line_cls.pop_back();
  EXPECT_EQ(Message([&] { mc::tv::forward_frame(lc.frame, h, U(lc.text), lc.text.size()); }),
            "hint line count differs");
  h = lc.hints;
  h.line_cls[1] = 2;
  EXPECT_EQ(Message([&] { mc::tv::forward_frame(lc.frame, h, U(lc.text), lc.text.size()); }),
            "line 1 does not parse as class 2");
  h.line_cls[1] = 7;
  EXPECT_EQ(Message([&] { mc::tv::forward_frame(lc.frame, h, U(lc.text), lc.text.size()); }),
            "index out of range");
}

// The region kinds through the program reader and the payload decoder.
bool DecodesTo(const mc::m2::Prog& prog, const Streams& streams, const std::string& text) {
  const std::vector<u8> payload = BuildPayload(prog, streams);
  std::string out(text.size(), '\0');
  const bool ok = mkav::mathcodec::Decode(payload.data(), payload.size(), reinterpret_cast<u8*>(out.data()),
                                          out.size());
  return ok && out == text;
}

TEST(McText, TextRegionsDecodeThroughThePayload) {
  for (int mode = 0; mode <= 3; ++mode) {
    const LogCase lc = Log(mode, mode % 2 == 0);
    const TextRegionSet r = TextRegion(lc);
    EXPECT_TRUE(DecodesTo({r.region}, r.streams, lc.text)) << mode;
    // A region length that the frame does not rebuild.
    mc::m2::Region longer = r.region;
    // The output buffer grows by a byte as well, so the region and output sizes still agree. What
    // fails is the frame, which rebuilds one byte fewer than the region declares.
    longer.len += 1;
    EXPECT_FALSE(DecodesTo({longer}, r.streams, lc.text + "x")) << mode;
  }
  const LogCase lc = Log(0, false);
  const TextRegionSet r = TextRegion(lc);
  mc::m2::Region tail = mctest::RawRegion(5);
  Streams both = r.streams;
  // The raw region's forward appends to the list it is given, so its columns follow those of the
  // text region. That has to match the order of the regions in the program.
  mc::m2::kind_of(0).forward(*tail.prog, U("12345"), 5, both);
  EXPECT_TRUE(DecodesTo({r.region, tail}, both, lc.text + "12345"));
}

// Pretty-printed and lone-CR regions: the transform, a frame of the
// transformed lines, the nlmap kind's forward, then the payload decoder.
std::string Pretty(int kind) {
  std::string s;
  if (kind == 0) {
    s = "[\n";
    for (int i = 0; i < 60; ++i) {
      s += "  {\n    \"id\": " + std::to_string(i) + ",\n    \"name\": \"entry " + std::to_string(i * 7) +
           "\",\n    \"tags\": [\"a\", \"b\"]\n  }" + (i < 59 ? ",\n" : "\n");
    }
    return s + "]\n";
  }
  if (kind == 1) {
    s = "<?xml version=\"1.0\"?>\n<list>\n";
    for (int i = 0; i < 80; ++i) {
      s += "  <row n=\"" + std::to_string(i) + "\">\n    <a>" + std::to_string(i * 3) +
           "</a>\n    <b>text of row " + std::to_string(i) + "</b>\n  </row>\n";
    }
    return s + "</list>\n";
  }
  // Lines where i % 50 is 7 end in CR LF, which is eight of the 400; the others end in a lone CR.
  // The closing word has no line end at all.
  for (int i = 0; i < 400; ++i) s += "classic line " + std::to_string(i) + (i % 50 == 7 ? "\r\n" : "\r");
  return s + "last";
}

TEST(McText, NlmapRegionsDecodeThroughThePayload) {
  for (int kind = 0; kind < 3; ++kind) {
    const std::string text = Pretty(kind);
    const TextRegionSet set = NlmapRegion(text);
    // The reference points into set, so set has to stay alive while prog is used.
    const auto& prog = static_cast<const mc::m2::FN&>(*set.region.prog);
    EXPECT_EQ(prog.mode, kind == 2 ? 1 : 0);
    const Streams& streams = set.streams;
    const mc::m2::Region& r = set.region;
    const u64 tlen = prog.tlen;
    EXPECT_TRUE(DecodesTo({r}, streams, text)) << kind;

    // The kind's inverse checks the decoded and the restored lengths.
    const auto inverse_message = [&](const mc::m2::FN& p, u64 len) {
      return Message([&] {
        Container c;
        mc::tv::Src src = SourceOf(streams, c, len + 64);
        // The 8 spare bytes lie past the length given to inverse, so the length checks depend on
        // len and not on the size of this buffer.
        std::string out(len + 8, '\0');
        mc::m2::kind_of(10).inverse(p, src, reinterpret_cast<u8*>(out.data()), len);
      });
    };
    EXPECT_EQ(inverse_message(prog, text.size()), "");
    EXPECT_EQ(inverse_message(prog, text.size() - 1), "nlmap: output overrun");
    EXPECT_EQ(inverse_message(prog, text.size() + 1), "nlmap: output length mismatch");
    mc::m2::FN shorter = prog;
    // tlen is the length of the transformed text and is checked apart from the restored length.
    // One less is reported as a mismatch even though the region length is right.
    shorter.tlen -= 1;
    EXPECT_EQ(inverse_message(shorter, text.size()),
              "nlmap region decoded to " + std::to_string(tlen) + " bytes, expected " + std::to_string(tlen - 1));
  }
}

TEST(McText, KindMessages) {
  const LogCase lc = Log(1, true);
  auto ft = std::make_shared<mc::m2::FT>();
  ft->frame = lc.frame;
  const mc::m2::Kind& text = mc::m2::kind_of(8);
  const mc::m2::Kind& nlmap = mc::m2::kind_of(10);
  // Clears hints and cached streams that an earlier test may have left, so both kinds must report
  // that the hints are absent.
  mc::ResetState();
  Streams out;
  EXPECT_EQ(Message([&] { text.forward(*ft, U(lc.text), lc.text.size(), out); }),
            "text forward needs the discovery's hints");
  mc::m2::FN fn;
  fn.frame = lc.frame;
  fn.tlen = lc.text.size();
  EXPECT_EQ(Message([&] { nlmap.forward(fn, U(lc.text), lc.text.size(), out); }),
            "nlmap forward needs the discovery's hints");
  // This is a bare pointer into lc, so it has to be reset before lc goes out of scope.
  mc::m2::g_hints = const_cast<Hints*>(&lc.hints);
  EXPECT_EQ(Message([&] { nlmap.forward(fn, U(lc.text), lc.text.size(), out); }),
            "nlmap: the transform does not reproduce");
  // Hints made for another region are refused, not used.
  EXPECT_EQ(Message([&] { text.forward(*ft, U(lc.text), lc.text.size() - 1, out); }),
            "text: hints belong to another region");
  EXPECT_TRUE(out.empty());

  // The cached streams are taken once, without hints; a cache made for
  // another region fails.
  Streams cached = mc::tv::forward_frame(lc.frame, lc.hints, U(lc.text), lc.text.size());
  const Streams expect = cached;
  // Dropping the hints here means that the next forward can succeed only by taking the cache.
  mc::ResetState();
  mc::m2::cache_text_streams(std::move(cached), U(lc.text), lc.text.size());
  text.forward(*ft, U(lc.text), lc.text.size(), out);
  EXPECT_EQ(out, expect);
  // Taking the streams clears the flag and empties the list, so the second call below falls back
  // to asking for hints.
  EXPECT_FALSE(mc::m2::g_text_streams_ready);
  EXPECT_TRUE(mc::mc_tls_obj(mc::m2::g_text_streams_p).empty());
  out.clear();
  EXPECT_EQ(Message([&] { text.forward(*ft, U(lc.text), lc.text.size(), out); }),
            "text forward needs the discovery's hints");
  Streams again = expect;
  mc::m2::cache_text_streams(std::move(again), U(lc.text), lc.text.size());
  std::string other = lc.text;
  // The length stays the same and one byte changes, so the cache has to be matched on content and
  // not on size alone. The refusal also uses the cache up, as the cleared flag shows.
  other[3] = '\n';
  EXPECT_EQ(Message([&] { text.forward(*ft, U(other), other.size(), out); }),
            "text: cached streams belong to another region");
  EXPECT_FALSE(mc::m2::g_text_streams_ready);
  EXPECT_TRUE(out.empty());
  mc::ResetState();

  // Decoded length against the region length.
  const auto inverse_message = [&](u64 len) {
    return Message([&] {
      Container c;
      mc::tv::Src src = SourceOf(expect, c, len + 64);
      std::string buf(len + 8, '\0');
      text.inverse(*ft, src, reinterpret_cast<u8*>(buf.data()), len);
    });
  };
  EXPECT_EQ(inverse_message(lc.text.size()), "");
  // The frame rebuilds the same number of bytes whatever region length is passed; the kind
  // compares the two and names both in its message.
  EXPECT_EQ(inverse_message(lc.text.size() + 2),
            "text region decoded to " + std::to_string(lc.text.size()) + " bytes, expected " +
                std::to_string(lc.text.size() + 2));
  mcvec<u8> bytes;
  EXPECT_EQ(Message([&] { text.write(*ft, bytes); }), "text: programs are written by discovery");
  EXPECT_EQ(Message([&] { nlmap.write(fn, bytes); }), "nlmap: programs are written by discovery");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
