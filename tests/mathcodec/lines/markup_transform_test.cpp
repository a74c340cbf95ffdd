/*
 * Exercises the reversible rewriting of line ends in markup and old-style text, then two helpers
 * that prepare tokens for storage. Builders make JSON, XML and CR texts around the transform's
 * limits; Transform runs it and, when it applies, also restores the text and compares. Mode 0
 * joins the lines of a block by a substitute byte, and mode 1 marks line feeds so that lone CRs
 * can end lines. The last tests pin how padding is split off tokens and how repeated tokens become
 * dictionary references.
 */
#include <gtest/gtest.h>

#include <string>

#include "coders/mathcodec/lines/markup_transform.h"
#include "coders/mathcodec/model/class_streams.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

struct Result {
  bool ok = false;
  int subst = -1;
  int mode = -1;
  std::string out;
};

// Runs the transform and, when it applies, checks that undoing it gives the
// region back.
Result Transform(const std::string& text) {
  Result r;
  mcvec<u8> out;
  r.ok = m2::dtx::markup_transform(reinterpret_cast<const u8*>(text.data()), text.size(), out, r.subst,
                                   r.mode);
  // A refused region has no output to undo, so subst and mode mean nothing to the caller.
  if (!r.ok) return r;
  r.out.assign(out.begin(), out.end());
  // nlmap_restore fills a buffer of known length and does not grow it, so the original size has to
  // be passed along.
  std::string back(text.size(), '\0');
  m2::nlmap_restore(out, r.subst, r.mode, reinterpret_cast<u8*>(back.data()), back.size());
  EXPECT_EQ(back, text);
  return r;
}

// A pretty-printed array of `blocks` objects of four long members each.
std::string JsonArray(int blocks, bool one_empty = false) {
  std::string s = "[\n";
  for (int i = 0; i < blocks; ++i) {
    // The first object keeps its braces but has no lines between them, which leaves one block
    // fewer to join.
    if (one_empty && i == 0) {
      s += "  {\n  },\n";
      continue;
    }
    s += "  {\n";
    for (int m = 0; m < 4; ++m) {
      s += "    \"member" + std::to_string(m) + "\": \"" + std::string(60, static_cast<char>('a' + m)) +
           std::to_string(i) + "\"" + (m < 3 ? "," : "") + "\n";
    }
    s += i + 1 < blocks ? "  },\n" : "  }\n";
  }
  return s + "]\n";
}

std::string Xml(int items) {
  std::string s = "<root>\n";
  for (int i = 0; i < items; ++i) {
    s += "  <item id=\"" + std::to_string(i) + "\">\n";
    s += "    <name>entry number " + std::to_string(i) + " of the list</name>\n";
    s += "    <value>" + std::to_string(i * 37) + ".25</value>\n";
    s += "\t<note>tab indented is deeper</note>\n";
    s += "  </item>\n";
  }
  return s + "</root>\n";
}

// `lfs` plain lines and `crs` lone CRs, in one text.
std::string CrText(int lfs, int crs) {
  // All the line feeds come first, so the two counts can be set apart from each other.
  std::string s;
  for (int i = 0; i < lfs; ++i) s += "plain line " + std::to_string(i) + "\n";
  for (int i = 0; i < crs; ++i) s += "old mac line " + std::to_string(i) + "\r";
  return s;
}

TEST(McMarkup, BlockJoinOfJson) {
  const std::string text = JsonArray(16);
  ASSERT_GE(text.size(), 4096u);
  const Result r = Transform(text);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.mode, 0);
  EXPECT_EQ(r.subst, 2);
  EXPECT_EQ(r.out.size(), text.size());
  // Each object became one line: the array's own lines stay, plus 16.
  size_t lines = 0;
  for (char c : r.out) lines += c == '\n' ? 1 : 0;
  // In each object the five line feeds after the brace and the members became \x02, and only the
  // one after the closing brace is left. One byte replaces one byte, so the size stays the same.
  EXPECT_EQ(lines, 2u + 16u);
  EXPECT_EQ(r.out.find("  {\x02    \"member0\""), 2u);

  // Fifteen objects still make over 4,900 bytes, so the number of blocks decides here and not the
  // 4096-byte minimum.
  EXPECT_FALSE(Transform(JsonArray(15)).ok);
  // A block closed right after its opening line does not count.
  EXPECT_FALSE(Transform(JsonArray(16, true)).ok);
  // Seventeen objects less the empty one are sixteen blocks, just enough.
  EXPECT_TRUE(Transform(JsonArray(17, true)).ok);
}

TEST(McMarkup, BlockJoinOfXml) {
  const std::string text = Xml(40);
  const Result r = Transform(text);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.mode, 0);
  EXPECT_NE(r.out.find("  <item id=\"3\">\x02    <name>"), std::string::npos);
  // Tag lines that close on the same line are no blocks.
  std::string flat;
  for (int i = 0; i < 200; ++i) flat += "<item>value " + std::to_string(i) + " of a flat list</item>\n";
  EXPECT_FALSE(Transform(flat).ok);
  // A closing line at another indent closes nothing.
  std::string skew = text;
  for (size_t at = skew.find("  </item>"); at != std::string::npos; at = skew.find("  </item>", at + 4)) {
    // The closing tags now have one blank and the opening tags still two, so no pair matches.
    skew.replace(at, 2, " ");
  }
  EXPECT_FALSE(Transform(skew).ok);
}

TEST(McMarkup, SubstituteByte) {
  std::string text = JsonArray(20);
  const size_t value = text.find("aaaa");
  // Overwriting two letters of a value keeps the line structure. With 2 taken, the next choice is
  // 3.
  text[value] = '\x02';
  text[value + 1] = '\x01';
  Result r = Transform(text);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.subst, 3);
  // These bytes use up the choices. The list lacks 0, 9 to 13 and 27, and the refusal shows that
  // those do not serve as substitutes even when the text is free of them.
  for (int c : {1, 2, 3, 4, 5, 6, 7, 8, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 28, 29, 30, 31}) {
    text.push_back(static_cast<char>(c));
  }
  EXPECT_FALSE(Transform(text).ok);
  std::string cr = CrText(100, 250);
  cr.insert(0, "\x02\x01\x03\x04\x05\x06\x07\x08\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1c\x1d\x1e");
  r = Transform(cr);
  ASSERT_TRUE(r.ok);
  // The inserted bytes leave 31 as the last free choice; adding it as well makes the transform
  // refuse.
  EXPECT_EQ(r.subst, 31);
  cr.insert(0, "\x1f");
  EXPECT_FALSE(Transform(cr).ok);
}

TEST(McMarkup, CrLines) {
  const std::string text = CrText(1280, 64);
  ASSERT_GE(text.size(), 4096u);
  const Result r = Transform(text);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.mode, 1);
  // A line feed becomes \x02 and a line feed, and a lone CR becomes CR and a line feed, so each
  // adds one byte.
  EXPECT_EQ(r.out.size(), text.size() + 1280 + 64);
  EXPECT_EQ(r.out.substr(0, 14), "plain line 0\x02\n");
  // 1280 is twenty times 64, so one CR less or one line feed more falls below one lone CR in
  // twenty.
  EXPECT_FALSE(Transform(CrText(1280, 63)).ok);
  EXPECT_FALSE(Transform(CrText(1281, 64)).ok);
  // CR LF is copied; only its line feed is expanded; a final CR is lone.
  std::string mixed = CrText(10, 300) + "dos line\r\nend\r";
  const Result m = Transform(mixed);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.out.substr(m.out.size() - 16), "dos line\r\x02\nend\r\n");
}

TEST(McMarkup, SmallRegionsNeverTransform) {
  std::string text = CrText(0, 400);
  // The cut leaves one byte less than the minimum of 4096, and the CR pushed below makes up for
  // it.
  text.resize(4095);
  EXPECT_FALSE(Transform(text).ok);
  text.push_back('\r');
  EXPECT_TRUE(Transform(text).ok);
  int subst = 99;
  int mode = 99;
  mcvec<u8> out;
  EXPECT_FALSE(m2::dtx::markup_transform(nullptr, 0, out, subst, mode));
  // A refusal leaves subst and mode as they were.
  EXPECT_EQ(subst, 99);
  EXPECT_EQ(mode, 99);
}

TEST(McMarkup, RestoreChecksTheLength) {
  const mcvec<u8> text = {'a', 2, 'b', '\n'};
  std::string out(3, '\0');
  // Mode 1 turns the substitute into a line feed and drops the real ones: a, 2, b, line feed gives
  // "a\nb", three bytes. Mode 0 keeps the real ones, so the same input gives four.
  m2::nlmap_restore(text, 2, 1, reinterpret_cast<u8*>(out.data()), 3);
  EXPECT_EQ(out, "a\nb");
  const auto message = [&](int mode, u64 n) {
    // The buffer is larger than each n used, so the errors come from comparing with n and not from
    // the buffer's real size.
    std::string buf(8, '\0');
    try {
      m2::nlmap_restore(text, 2, mode, reinterpret_cast<u8*>(buf.data()), n);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(message(0, 3), "nlmap: output overrun");
  EXPECT_EQ(message(0, 5), "nlmap: output length mismatch");
  EXPECT_EQ(message(1, 2), "nlmap: output overrun");
  EXPECT_EQ(message(0, 4), "");
}

// A pad is leading blanks times 8 plus trailing blanks, each capped at 7, and blanks over the cap
// stay in the text. "   a  " gives 3 * 8 + 2 = 26; ten blanks give 7 * 8 + 3 = 59. The texts are
// appended to rest, while pads is replaced.
TEST(McEmit, SplitPads) {
  const mcvec<std::string> tokens = {"   a  ", std::string(10, ' '), "    ", "", "x", "        yy         "};
  mcvec<std::string> rest = {"kept"};
  mcvec<i64> pads = {5};
  tv::split_pads(tokens, rest, pads);
  EXPECT_EQ(rest, (mcvec<std::string>{"kept", "a", "", "", "", "x", " yy  "}));
  EXPECT_EQ(pads, (mcvec<i64>{26, 59, 32, 0, 0, 63}));
}

TEST(McEmit, FirstSeenDictionary) {
  tv::Slot slot;
  slot.tok_byte = 0;
  slot.tok_ctx = 2;
  slot.ctx_map.assign(257, 0);
  slot.ctx_map['a'] = 1;  // bytes after an 'a' go to the second sub-stream
  mcvec<mcvec<i64>> out = {{42}};
  mcvec<i64> ids;
  tv::dict1_forward(slot, {"ab", "ab", "ab", "", "ba", "", "ab"}, out, &ids);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], (mcvec<i64>{42}));
  // 0 announces a new token and n + 1 repeats entry n: the second "" is entry 1 and is written as
  // 2.
  EXPECT_EQ(out[1], (mcvec<i64>{0, 1, 1, 0, 0, 2, 1}));
  // A new token's bytes, closed by a 0, are routed by the byte before them. In "ab" the 'b'
  // follows an 'a' and goes to out[3], while its closing 0 follows the 'b' and lands here.
  EXPECT_EQ(out[2], (mcvec<i64>{'a', 0, 0, 'b', 'a'}));
  EXPECT_EQ(out[3], (mcvec<i64>{'b', 0}));
  EXPECT_EQ(ids, (mcvec<i64>{0, 0, 0, 1, 2, 1, 0}));
  // Without ids, and with a routing entry that names no sub-stream.
  mcvec<mcvec<i64>> plain;
  tv::dict1_forward(slot, {"q"}, plain, nullptr);
  EXPECT_EQ(plain[1], (mcvec<i64>{'q', 0}));
  slot.ctx_map['q'] = 2;
  // tok_ctx is 2, so sub-streams 0 and 1 exist; the closing 0 after 'q' is now sent to 2.
  EXPECT_THROW(tv::dict1_forward(slot, {"q"}, plain, nullptr), std::runtime_error);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
