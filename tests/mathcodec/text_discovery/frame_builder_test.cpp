#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unordered_map>

#include "coders/mathcodec/lines/lexer.h"
#include "coders/mathcodec/text_discovery/entry.h"
#include "coders/mathcodec/text_discovery/frame_builder.h"
#include "coders/mathcodec/text_discovery/group_templates.h"
#include "tests/mathcodec/text_builder.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using m2::dtx::TD;

// A state over `text` in token mode, keyed as discovery keys it: the token
// key from the kinds and offsets of the tokens (blank runs left out), the
// shape key from `dkey`. `same_shape` gives every line one shape instead.
struct Keyed {
  std::string text;
  TD td;
  Keyed(std::string t, int delim, bool same_shape = false) : text(std::move(t)) {
    td.lines = m2::dtx::cut_lines(reinterpret_cast<const u8*>(text.data()), text.size());
    const m2::dtx::Lines& l = td.lines;
    td.data = l.data;
    td.size = l.size;
    td.n_lines = l.count;
    td.delim = delim;
    td.min_support = 2;
    std::unordered_map<std::string, int> tok_ids, shape_ids;
    for (u64 i = 0; i < l.count; ++i) {
      const std::string_view line = m2::dtx::line_view(l, i);
      mcvec<m2::DTok> toks;
      m2::dtx::tokens_x(l.data + l.starts[i], line.size(), delim, toks);
      std::string tk;
      m2::dtx::token_key(line, toks, tk);
      std::string sk;
      m2::dkey(line, toks, sk);
      if (same_shape) sk = "one";
      td.keys.tok_id.push_back(Id(tok_ids, td.keys.tok_keys, tk));
      td.keys.shape_id.push_back(Id(shape_ids, td.keys.shape_keys, sk));
    }
  }
  static int Id(std::unordered_map<std::string, int>& ids, mcvec<std::string>& keys, const std::string& k) {
    const auto [it, fresh] = ids.emplace(k, static_cast<int>(keys.size()));
    if (fresh) keys.push_back(k);
    return it->second;
  }
};

u64 Next(u64& s) {
  s = s * 6364136223846793005ULL + 1442695040888963407ULL;
  return s >> 33;
}

// An application log: ISO date-times, level words, ids, durations and a few
// message templates.
std::string AppLog(u64 lines) {
  static const char* users[] = {"alice", "bob", "carol", "dave"};
  std::string out;
  u64 s = 7;
  for (u64 i = 0; i < lines; ++i) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2026-03-%02d %02d:%02d:%02d", static_cast<int>(1 + i / 3000),
                  static_cast<int>(i / 120 % 24), static_cast<int>(i / 2 % 60), static_cast<int>(i % 60));
    const u64 r = Next(s) % 10;
    char line[160];
    if (r < 6) {
      std::snprintf(line, sizeof line, "%s INFO request %llu served in %llu ms for %s", ts,
                    static_cast<unsigned long long>(100000 + i), static_cast<unsigned long long>(Next(s) % 900),
                    users[Next(s) % 4]);
    } else if (r < 9) {
      std::snprintf(line, sizeof line, "%s WARN slow query id=%llu rows=%llu", ts,
                    static_cast<unsigned long long>(Next(s) % 100000), static_cast<unsigned long long>(Next(s) % 5000));
    } else {
      std::snprintf(line, sizeof line, "%s ERROR connection reset by 10.0.%llu.%llu", ts,
                    static_cast<unsigned long long>(Next(s) % 256), static_cast<unsigned long long>(Next(s) % 256));
    }
    out += line;
    out += '\n';
  }
  return out;
}

// The frame must be one the program reader takes, with its classes named
// by index and the catch-all class last.
void ExpectSoundFrame(const TD& td) {
  ASSERT_NE(td.sand, nullptr);
  const tv::Frame& f = td.sand->frame;
  ASSERT_GE(f.ncls, 1);
  EXPECT_EQ(f.nnamed, f.ncls - 1);
  for (int c = 0; c < f.ncls; ++c) {
    const tv::Cls& cls = f.classes[static_cast<size_t>(c)];
    EXPECT_EQ(cls.name, c == f.nnamed ? "misc" : "L" + std::to_string(c));
    EXPECT_TRUE(tv::slot_formats_in_range(cls)) << c;
  }
  const tv::Frame back = mctest::Reparse(f, td.size);
  EXPECT_EQ(back.ncls, f.ncls);
}

TEST(McTextRun, GeneratedLogIsAccepted) {
  Keyed k(AppLog(4000), -1);
  int r = m2::dtx::run(k.td, true);
  if (r == 2) {
    Keyed again(AppLog(4000), -1);
    r = m2::dtx::run(again.td, false);
    ASSERT_EQ(r, 0);
    ExpectSoundFrame(again.td);
    return;
  }
  ASSERT_EQ(r, 0);
  ExpectSoundFrame(k.td);
  const TD& td = k.td;
  EXPECT_GE(td.sand->frame.nnamed, 3);  // one class per message template at least
  EXPECT_LE(td.misc_bytes * 10, td.size);
  EXPECT_EQ(td.cls_of_line.size(), td.n_lines);
  for (u64 i = 0; i < td.n_lines; ++i) ASSERT_LE(td.cls_of_line[i], td.sand->frame.nnamed);
}

// A delimited group of 1300 lines whose sampled lines all print their
// number plainly; line 1250 alone has a leading zero.
std::string MissedBySample() {
  std::string out;
  for (int i = 0; i < 1300; ++i) out += "ab," + (i == 1250 ? std::string("0077") : std::to_string(i + 1)) + ",cd\n";
  return out;
}

TEST(McTextRun, SampleThatMissesALineIsRetried) {
  Keyed first(MissedBySample(), ',');
  EXPECT_EQ(m2::dtx::run(first.td, true), 2);  // though one short line is all misc holds
  Keyed again(MissedBySample(), ',');
  EXPECT_NE(m2::dtx::run(again.td, false), 2);
}

TEST(McTextRun, RaggedDelimitedGroupEndsTheAttempt) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "a," + std::to_string(i) + (i == 17 ? ",x" : "") + "\n";
  Keyed k(text, ',', true);
  try {
    m2::dtx::run(k.td, true);
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ragged delimited group");
  }
}

TEST(McTextRun, TooMuchMiscIsRejected) {
  // One line in five is noise of its own; the rest one template.
  std::string text;
  u64 s = 3;
  for (int i = 0; i < 500; ++i) {
    if (i % 5 == 4) {
      for (int b = 0; b < 30; ++b) text.push_back(static_cast<char>('!' + Next(s) % 90));
    } else {
      text += "value " + std::to_string(i) + " ok";
    }
    text += '\n';
  }
  Keyed k(text, -1);
  EXPECT_EQ(m2::dtx::run(k.td, true), 1);
}

TEST(McTextRun, NoSlotWiderThanTheReaderTakes) {
  // Fixed-width columns wider than 64 bytes.
  std::string text;
  for (int i = 0; i < 300; ++i) {
    std::string name = "item" + std::to_string(i * 7919 % 1000);
    name.resize(90, ' ');
    text += std::to_string(i) + " " + name + " " + std::to_string(i * 31 % 977) + "\n";
  }
  Keyed k(text, -1);
  const int r = m2::dtx::run(k.td, true);
  if (k.td.sand != nullptr) {
    for (const tv::Cls& c : k.td.sand->frame.classes) EXPECT_TRUE(tv::slot_formats_in_range(c));
  }
  if (r == 0) ExpectSoundFrame(k.td);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
