// The line-wrap layer: plain and wrapped forms, the chosen width, LF and CRLF
// text, candidates that must stay untouched, and malformed layer streams.
#include <gtest/gtest.h>

#include <string>

#include "coders/kavcm/kav_linewrap.h"
#include "tests/support/samples.h"

namespace KAV_TEST_FILE_SCOPE {
namespace {

using Bytes = std::vector<mkav::u8>;
constexpr mkav::u64 kLimit = 33554432;

Bytes Forward(const Bytes& text) {
  kavflow::MemoryInput in(text.data(), text.size());
  LineWrapFilter layer(&in, kLimit);
  Bytes out;
  mkav::u8 buf[777];
  for (;;) {
    const mkav::u64 k = layer.read(buf, sizeof buf);
    if (k == 0) break;
    out.insert(out.end(), buf, buf + k);
  }
  EXPECT_EQ(layer.total_read(), out.size());
  return out;
}

Bytes Reverse(const Bytes& stream, std::size_t piece = 1000) {
  Bytes out;
  kavflow::VectorOutput target(&out);
  LineWrapFilter layer(&target, kLimit);
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    layer.write(stream.data() + at, std::min(piece, stream.size() - at));
  }
  layer.finish();
  layer.finish();
  EXPECT_EQ(layer.total_written(), stream.size());
  return out;
}

// The sample text's words, greedily wrapped at `width` with `eol`.
Bytes Wrapped(std::size_t width, const std::string& eol, std::size_t limit = 200000) {
  const Bytes& src = kavtest::SampleText();
  std::vector<std::string> words;
  std::string w;
  for (std::size_t i = 0; i < src.size() && words.size() < limit / 5; ++i) {
    const char c = static_cast<char>(src[i]);
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  std::string out, line;
  std::size_t n = 0;
  for (const std::string& word : words) {
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + eol;
      line.clear();
      if (++n % 9 == 0) out += eol;  // paragraphs
    }
    line += (line.empty() ? "" : " ") + word;
  }
  out += line + eol;
  return Bytes(out.begin(), out.end());
}

TEST(KavcmLineWrap, OneByteIsPlain) {
  EXPECT_EQ(Forward({'q'}), (Bytes{0, 'q'}));
  EXPECT_EQ(Reverse({0, 'q'}), (Bytes{'q'}));
}

TEST(KavcmLineWrap, WrappedLfAndCrlfText) {
  for (const std::string eol : {"\n", "\r\n"}) {
    for (std::size_t width : {40, 72}) {
      const Bytes text = Wrapped(width, eol);
      const Bytes stream = Forward(text);
      ASSERT_EQ(stream[0], 1) << "wrapped form";
      // Greedy wrapping at W puts spaces at measures up to W and breaks above;
      // the cost is 0 from W - 7 up, and ties take the smaller width.
      EXPECT_EQ(stream[1], width - 7) << eol.size();
      EXPECT_EQ(stream[2], eol.size() == 2 ? 1 : 0);
      EXPECT_LT(stream.size(), text.size() + text.size() / 100) << "a small side stream";
      kavcm::WrapAnalysis a;
      ASSERT_TRUE(kavcm::AnalyzeWrap(text.data(), text.size(), &a));
      EXPECT_EQ(a.width, stream[1]);
      EXPECT_GE(a.breaks, 64u);
      EXPECT_TRUE(Reverse(stream) == text);
      EXPECT_TRUE(Reverse(stream, 1) == text);
    }
  }
}

TEST(KavcmLineWrap, TextThatDoesNotQualifyIsPlain) {
  const std::vector<Bytes> plain = {
      Wrapped(60, "\n", 300),                    // fewer than 64 breaks
      kavtest::SampleRandom(5000, 2),            // not printable
      Bytes(kavtest::SampleSource().begin(), kavtest::SampleSource().begin() + 50000),
  };
  for (const Bytes& text : plain) {
    const Bytes stream = Forward(text);
    ASSERT_EQ(stream.size(), text.size() + 1);
    EXPECT_EQ(stream[0], 0);
    EXPECT_TRUE(Reverse(stream) == text);
  }
}

// Breaks and spaces next to other blanks, at the ends, before CR, and mixed
// line ends are never candidates and come back unchanged.
TEST(KavcmLineWrap, OddBlanksRoundTrip) {
  Bytes text = Wrapped(50, "\n");
  const std::string odd = " lead  double\t\ttab \r\nmixed\r lone\rcr trail \n\n end ";
  for (std::size_t at = 0; at < text.size(); at += 997) {
    text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), odd.begin(), odd.end());
  }
  text.insert(text.begin(), ' ');
  text.push_back(' ');
  const Bytes stream = Forward(text);
  EXPECT_EQ(stream[0], 1);
  EXPECT_TRUE(Reverse(stream) == text);
}

TEST(KavcmLineWrap, TieCountsAsLfMode) {
  Bytes text = Wrapped(64, "\n");
  const Bytes crlf = Wrapped(64, "\r\n");
  // As many CR LF pairs as bare LFs.
  std::size_t pairs = 0, bare = 0;
  for (std::size_t i = 0; i < crlf.size(); ++i) pairs += crlf[i] == '\n';
  for (std::size_t i = 0; i < text.size(); ++i) bare += text[i] == '\n';
  text.insert(text.end(), crlf.begin(), crlf.end());
  for (; bare < pairs; ++bare) text.push_back('\n');
  for (; pairs < bare; ++pairs) text.insert(text.end(), {'\r', '\n'});
  const Bytes stream = Forward(text);
  ASSERT_EQ(stream[0], 1);
  EXPECT_EQ(stream[2], 0) << "a tie is LF mode";
  EXPECT_TRUE(Reverse(stream) == text);
}

TEST(KavcmLineWrap, MalformedStreamsGiveNoOutput) {
  const Bytes good = Forward(Wrapped(72, "\n", 20000));
  ASSERT_EQ(good[0], 1);
  const std::vector<Bytes> bad = {
      {1, 72, 0},
      {1, 72, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 'a'},
      {1, 72, 0, 0x80},
      {1, 72, 0, 0x7F, 'a', ' ', 'b'},
  };
  for (const Bytes& b : bad) EXPECT_TRUE(Reverse(b).empty());
  // A wrapped stream longer than twice the limit cannot be one; it is not
  // buffered and gives nothing.
  Bytes out;
  kavflow::VectorOutput target(&out);
  LineWrapFilter small(&target, 1000);
  small.write(good.data(), 1500);
  small.write(good.data() + 1500, 600);
  small.finish();
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(small.total_written(), 2100u);
  // Damaged side streams and texts decode to something, within bounds.
  for (std::size_t i = 1; i < good.size(); i += 37) {
    Bytes d = good;
    d[i] ^= 0x55;
    (void)Reverse(d);
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
