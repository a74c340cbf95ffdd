// Keyed stream contexts of the super shapes: the opcode property, byte class
// and view tables, worked keys, successors, the x86 tracker and the text
// state (words, tokens, lines, anchors, brackets).
#include "coders/kavcm/kav_streams.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kavstreams {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using Text = Streams<true>;
using Binary = Streams<false>;

// Checks the state that turns a byte stream into context keys, in the text and the binary form of
// Streams. Fresh makes a reset object, Feed and FeedText push bytes through Update one at a time,
// and the tests then compare fields, components and keys with expected values. Those values depend
// on the bytes fed since the last Reset, so the order of feeds within a test matters, and later
// feeds go on from the state the earlier ones left.
template <typename S>
std::unique_ptr<S> Fresh() {
  auto s = std::make_unique<S>();
  s->Reset();
  return s;
}

template <typename S>
void Feed(S& s, const std::vector<u8>& bytes) {
  for (u8 b : bytes) s.Update(b);
}

void FeedText(Text& s, const std::string& text) {
  for (char c : text) s.Update(static_cast<u8>(c));
}

// Opcode ranges as written in the format description, one row per value.
struct Row {
  u8 value;
  const char* one_byte;
  // Opcodes that follow a 0F byte, held in the second half of the 512-entry table at 256 + opcode.
  const char* escape;
};

const Row kRows[] = {
    {0x00,
     "06-07 0E-0F 16-17 1E-1F 27 2F 37 3F 50-61 6C-6F 90-9F A4-A7 AA-AF C3-C5 C9 CB-CC CE-CF "
     "D6-D7 EA EC-EF F1 F4-F5 F8-FD",
     "05-09 0B 0E 30-37 77 A0-A2 A8-AA C8-CF"},
    {0x01,
     "00-03 08-0B 10-13 18-1B 20-23 28-2B 30-33 38-3B 62-63 84-8F D0-D3 D8-DF F6-F7 FE-FF",
     "00-04 0A 0C-0D 0F-2F 38-6F 74-76 78-7F 90-9F A3 A5-A7 AB AD-B9 BB-C1 C3 C7 D0-FF"},
    {0x02, "26 2E 36 3E 40-4F 64-67 F0 F2-F3", ""},
    {0x04, "04 0C 14 1C 24 2C 34 3C 6A 70-7F A8 B0-B7 CD D4-D5 E0-E7 EB", ""},
    {0x05, "6B 80 82-83 C0-C1 C6", "70-73 A4 AC BA C2 C4-C6"},
    {0x08, "05 0D 15 1D 25 2D 35 3D 68 A9", ""},
    {0x09, "69 81 C7", ""},
    {0x10, "E8-E9", "80-8F"},
    {0x20, "C2 CA", ""},
    {0x24, "C8", ""},
    {0x40, "B8-BF", ""},
    {0x80, "A0-A3", ""},
};

// Both ends of a range are included: "06-07 27" gives 6, 7 and 39. In a range the last opcode
// starts at offset 3, past the dash. An empty string gives an empty list, which rows without
// escape opcodes rely on.
std::vector<int> Expand(const char* ranges) {
  std::vector<int> out;
  std::istringstream in(ranges);
  std::string word;
  while (in >> word) {
    const int first = std::stoi(word.substr(0, 2), nullptr, 16);
    const int last = word.size() > 2 ? std::stoi(word.substr(3, 2), nullptr, 16) : first;
    for (int op = first; op <= last; ++op) out.push_back(op);
  }
  return out;
}

TEST(KavStreams, OpcodePropertiesCoverEveryOpcodeOnce) {
  const u8* t = X86Tracker::tables();
  int seen[512] = {};
  for (const Row& row : kRows) {
    for (int map = 0; map < 2; ++map) {
      for (int op : Expand(map == 0 ? row.one_byte : row.escape)) {
        ++seen[map * 256 + op];
        EXPECT_EQ(t[map * 256 + op], row.value) << "map " << map << " opcode " << op;
      }
    }
  }
  // A count of 0 means no row names the opcode, and 2 or more means rows overlap; the value check
  // above sees neither gap nor repeat.
  for (int op = 0; op < 512; ++op) EXPECT_EQ(seen[op], 1) << "map " << op / 256 << " opcode " << op % 256;
}

TEST(KavStreams, ByteClassTables) {
  auto s = Fresh<Text>();
  struct Case {
    u8 c, a, b, cc;
  };
  const Case cases[] = {
      {0x09, 0, 0, 1}, {0x0A, 0, 0, 8}, {0x0D, 0, 0, 8}, {0x20, 0, 0, 1}, {0x00, 3, 7, 0},
      {0x1F, 3, 7, 0}, {0x7F, 3, 7, 0}, {'a', 1, 1, 2},  {'z', 1, 1, 2},  {'A', 1, 2, 3},
      {'Z', 1, 2, 3},  {'0', 2, 3, 4},  {'9', 2, 3, 4},  {'(', 3, 4, 5},  {'<', 3, 4, 6},
      {'[', 3, 4, 5},  {'{', 3, 4, 5},  {')', 3, 5, 5},  {'>', 3, 5, 7},  {']', 3, 5, 5},
      {'}', 3, 5, 5},  {'!', 3, 6, 5},  {'"', 3, 6, 5},  {'\'', 3, 6, 5}, {',', 3, 6, 5},
      {'-', 3, 6, 5},  {'.', 3, 6, 5},  {':', 3, 6, 5},  {';', 3, 6, 5},  {'?', 3, 6, 5},
      {'#', 3, 7, 5},  {'~', 3, 7, 5},  {0x80, 1, 7, 9}, {0xFF, 1, 7, 9},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(s->class_a[k.c], k.a) << int{k.c};
    EXPECT_EQ(s->class_b[k.c], k.b) << int{k.c};
    EXPECT_EQ(s->class_c[k.c], k.cc) << int{k.c};
  }
  int count_a[4] = {}, count_b[8] = {}, count_c[10] = {};
  for (int c = 0; c < 256; ++c) {
    ++count_a[s->class_a[c]];
    ++count_b[s->class_b[c]];
    ++count_c[s->class_c[c]];
  }
  // Each row adds up to 256. For class_a, 4 is tab, line feed, carriage return and space, 180 is
  // 52 letters plus the 128 bytes from 0x80 up, 10 is the digits, and 62 is the 30 other control
  // bytes plus 32 punctuation marks.
  const int want_a[4] = {4, 180, 10, 62};
  const int want_b[8] = {4, 26, 26, 10, 4, 4, 9, 173};
  const int want_c[10] = {30, 2, 26, 26, 10, 30, 1, 1, 2, 128};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(count_a[k], want_a[k]) << k;
  for (int k = 0; k < 8; ++k) EXPECT_EQ(count_b[k], want_b[k]) << k;
  for (int k = 0; k < 10; ++k) EXPECT_EQ(count_c[k], want_c[k]) << k;
}

TEST(KavStreams, ViewTables) {
  const std::vector<std::vector<int>> binary = {
      {30}, {31},     {28, 29, 0}, {11},     {29, 9},    {13, 31},   {32},         {2, 15},
      {16, 0}, {28, 0, 1}, {0, 14}, {33}, {34, 37, 38, 39}, {7, 3, 4}, {34, 35, 36}, {8, 4, 6}};
  const std::vector<std::vector<int>> text = {
      {24, 12}, {25, 12}, {28, 23}, {13, 31},   {18, 25}, {27, 26}, {28, 17}, {25, 0, 1},
      {17, 19}, {19, 26}, {20, 9},  {22, 19},   {1, 21},  {12, 31}, {12, 30}, {27, 12}};
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_EQ(kBinaryViews[i].count, static_cast<i32>(binary[i].size())) << i;
    ASSERT_EQ(kTextViews[i].count, static_cast<i32>(text[i].size())) << i;
    for (size_t j = 0; j < binary[i].size(); ++j) EXPECT_EQ(kBinaryViews[i].components[j], binary[i][j]);
    for (size_t j = 0; j < text[i].size(); ++j) EXPECT_EQ(kTextViews[i].components[j], text[i][j]);
  }
}

TEST(KavStreams, WorkedKeys) {
  auto t = Fresh<Text>();
  EXPECT_EQ(t->Key(0), 0x88aae8a2dce3794bull) << "zero components";
  auto b = Fresh<Binary>();
  EXPECT_EQ(b->Key(2), 0x9281e35e73c37663ull) << "expected_symbol 256 at the start";
  EXPECT_EQ(b->Key(6), 0xe8f8b465d0195080ull);

  Feed(*b, {0x90, 0x90});
  EXPECT_EQ(b->successor1, 0x19000000090ull);
  EXPECT_EQ(b->successor2, 0x190900090ull);
  EXPECT_EQ(b->Key(0), 0x6bbf8aefac7d6bdeull);

  auto c = Fresh<Binary>();
  Feed(*c, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'});
  EXPECT_EQ(c->Key(6), 0x56e8baff357618a4ull) << "c1..c8, c1 in the low byte";
  EXPECT_EQ(c->Component(40), 0u);
}

// The direct checks at the end look at the storage itself: the fed text contains spaces and its
// fourth byte is '(', so entries left over from it would show there.
TEST(KavStreams, ResetClearsReusedStorage) {
  auto s = Fresh<Text>();
  FeedText(*s, "if (a[i] == b) {\n  x = 1;\n}\n");
  s->expected_symbol = 7;
  s->Reset();
  auto fresh = Fresh<Text>();
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(s->Key(i), fresh->Key(i)) << i;
  EXPECT_EQ(s->after1[0x20], 0u);
  EXPECT_EQ(s->ring[3], 0);
}

// successor1 holds the latest byte in its low bits, then the two bytes that followed its previous
// occurrence, from bit 32 and bit 44. Each follower has 0x100 added, so a follower of zero differs
// from none.
TEST(KavStreams, Successors) {
  auto s = Fresh<Binary>();
  s->Update(0x61);
  EXPECT_EQ(s->successor1, 0x61u) << "never seen before";
  s->Update(0x61);
  EXPECT_EQ(s->successor1, 0x61u | u64{0x161} << 32) << "follower only, no byte after it";
  s->Update(0x62);
  s->Update(0x61);
  // 0x61 last followed by 0x62 (position 2), then 0x61 at position 3.
  EXPECT_EQ(s->successor1, 0x61u | u64{0x162} << 32 | u64{0x161} << 44);
  // Pair (0x62, 0x61) never seen before: the pair itself only.
  EXPECT_EQ(s->successor2, 0x61u | u64{0x16261} << 16);

  // An occurrence further back than the ring holds is forgotten.
  auto far = Fresh<Binary>();
  far->Update(0x41);
  far->Update(0x42);
  // The last 0x41 lands at position kRingBytes + 2, so the first one at position 0 and its
  // follower 0x42 at position 1 have both left the ring.
  for (u32 i = 0; i < kRingBytes; ++i) far->Update(0);
  far->Update(0x41);
  EXPECT_EQ(far->successor1, 0x41u);
}

struct TrackerCase {
  const char* name;
  std::vector<u8> code;
  u8 state, remaining, imm_size;
  u16 last_op, older_op;
};

TEST(KavStreams, X86Tracker) {
  // State 0 lies between instructions, 3 waits for ModRM, 5 counts down displacement bytes and 6
  // immediate bytes. last_op changes when an instruction ends and carries the opcode map above the
  // low byte: 0F 84 gives 0x184, 0F 3A 0F gives 0x30F. F7 C8 has 1 in the ModRM reg field, a test
  // with four immediate bytes; F7 D0 has 2, a not with none. imm_size stays after the end until a
  // later instruction replaces it.
  const TrackerCase cases[] = {
      {"nop ends at once", {0x90, 0x90}, 0, 0, 0, 0x90, 0x90},
      {"0F 38 expects ModRM", {0x0F, 0x38, 0x00}, 3, 0, 0, 0, 0},
      {"0F 3A expects ModRM then imm8", {0x0F, 0x3A, 0x0F, 0xC0}, 6, 1, 1, 0, 0},
      {"0F 3A instruction ends", {0x0F, 0x3A, 0x0F, 0xC0, 0x08}, 0, 0, 1, 0x30F, 0},
      {"test r/m8, imm8", {0xF6, 0xC0}, 6, 1, 1, 0, 0},
      {"test r/m32, imm32", {0xF7, 0xC8}, 6, 4, 4, 0, 0},
      {"test r/m16, imm16", {0x66, 0xF7, 0xC0}, 6, 2, 2, 0, 0},
      {"not r/m32 has no immediate", {0xF7, 0xD0}, 0, 0, 0, 0xF7, 0},
      {"mov r64, imm64", {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7}, 6, 1, 8, 0, 0},
      {"mov r64, imm64 ends", {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 0, 8, 0xB8, 0},
      {"mov r32, imm32", {0xB8, 1, 2, 3, 4}, 0, 0, 4, 0xB8, 0},
      {"moffs", {0xA1, 1, 2, 3, 4, 5, 6, 7}, 6, 1, 8, 0, 0},
      {"SIB with disp8", {0x8B, 0x44, 0x24}, 5, 1, 0, 0, 0},
      {"rip-relative disp32", {0x8B, 0x05, 1, 2, 3}, 5, 1, 0, 0, 0},
      {"call rel32 then ret", {0xE8, 1, 2, 3, 4, 0xC3}, 0, 0, 0, 0xC3, 0xE8},
      {"jcc rel32", {0x0F, 0x84, 1, 2, 3, 4}, 0, 0, 4, 0x184, 0},
      {"enter", {0xC8, 1, 2, 3}, 0, 0, 3, 0xC8, 0},
  };
  for (const TrackerCase& k : cases) {
    X86Tracker t;
    for (u8 b : k.code) t.Step(b);
    EXPECT_EQ(t.state, k.state) << k.name;
    EXPECT_EQ(t.remaining, k.remaining) << k.name;
    EXPECT_EQ(t.imm_size, k.imm_size) << k.name;
    EXPECT_EQ(t.last_op, k.last_op) << k.name;
    EXPECT_EQ(t.older_op, k.older_op) << k.name;
  }
}

TEST(KavStreams, PrefixesChangeNoField) {
  // 0x66 is not in this list because it sets opsize, which the second half checks together with a
  // REX byte.
  for (u8 p : {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x67, 0xF0, 0xF2, 0xF3}) {
    X86Tracker t;
    t.Step(p);
    EXPECT_EQ(t.state, 0) << int{p};
    EXPECT_EQ(t.rex, 0) << int{p};
    EXPECT_EQ(t.opsize, 0) << int{p};
    EXPECT_EQ(t.last_op, 0) << int{p};
  }
  X86Tracker t;
  t.Step(0x66);
  t.Step(0x41);
  EXPECT_EQ(t.opsize, 1);
  EXPECT_EQ(t.rex, 0x41);
  t.Step(0x90);
  EXPECT_EQ(t.opsize, 0) << "cleared when the instruction ends";
  EXPECT_EQ(t.rex, 0);
}

TEST(KavStreams, TrackerComponents) {
  auto s = Fresh<Binary>();
  Feed(*s, {0x48, 0x8B, 0x44, 0x24});
  // ModRM 0x44 asks for a SIB byte and one displacement byte, which is still due: remaining 1 sits
  // above state 5, giving 13.
  EXPECT_EQ(s->Component(34), u64{1} << 3 | 5);
  EXPECT_EQ(s->Component(35), 0x800u | 0x8B);
  EXPECT_EQ(s->Component(36), 0x44u);
  EXPECT_EQ(s->Component(39), 0x8Bu);
  // The displacement byte ends the instruction: the opcode moves from component 39, the one in
  // progress, to component 37, and the ModRM byte in 36 is dropped.
  s->Update(0x08);
  EXPECT_EQ(s->Component(37), 0x8Bu);
  EXPECT_EQ(s->Component(36), 0u);
  EXPECT_EQ(s->Component(39), 0u);
}

TEST(KavStreams, WordsTokensAndLines) {
  auto s = Fresh<Text>();
  FeedText(*s, "Ab");
  const u64 h1 = (0 + 'a' + 1) * 789527405ull;
  EXPECT_EQ(s->word_hash, (h1 + 'b' + 1) * 789527405ull) << "case-folded";
  // Three bits per byte, holding its class_b value: 'A' is 2 and 'b' is 1, so the shape is 17.
  EXPECT_EQ(s->token_shape, u64{2} << 3 | 1);
  EXPECT_EQ(s->line_first, 'A');
  EXPECT_EQ(s->letter_run, 2u);
  FeedText(*s, " \r");
  EXPECT_EQ(s->word_hash, 0u);
  // The space moved the finished word here; the carriage return after it must not replace it with
  // the empty word.
  EXPECT_EQ(s->previous_word_hash, (h1 + 'b' + 1) * 789527405ull);
  EXPECT_EQ(s->previous_token_shape, u64{2} << 3 | 1);
  EXPECT_EQ(s->token_shape, 0u);
  EXPECT_EQ(s->space_run, 2u) << "a carriage return counts as whitespace";
  EXPECT_EQ(s->column, 4u) << "but does not end the line";
  EXPECT_EQ(s->line_first, 'A');
  FeedText(*s, "\n");
  EXPECT_EQ(s->column, 0u);
  EXPECT_EQ(s->line_first, 0);
  EXPECT_EQ(s->line_start, 5u);
  EXPECT_EQ(s->above, u32{'A'}) << "first byte of the line just ended";
  // The previous line is read at the column the next byte will take: index 1 after one byte, index
  // 3 after three.
  FeedText(*s, "x");
  EXPECT_EQ(s->above, u32{'b'}) << "the byte above the next one";
  FeedText(*s, "yz");
  EXPECT_EQ(s->above, u32{'\r'});
  FeedText(*s, "wv");
  EXPECT_EQ(s->above, 0u) << "past the end of the previous line";
}

TEST(KavStreams, AnchorsAndDistance) {
  auto s = Fresh<Text>();
  FeedText(*s, "a = bcdef");
  EXPECT_EQ(s->anchor, u32{'='});
  EXPECT_EQ(s->since_anchor, 6u);
  EXPECT_EQ(s->Component(25), u64{'='} << 8 | 3);
  for (int i = 0; i < 1200; ++i) s->Update('x');
  // The distance would be 1206 but stops at 1000. The component holds a coarse step instead of the
  // distance: 6 gives 3 and 1000 gives 6.
  EXPECT_EQ(s->since_anchor, 1000u);
  EXPECT_EQ(s->Component(25), u64{'='} << 8 | 6);
}

TEST(KavStreams, Brackets) {
  auto s = Fresh<Text>();
  FeedText(*s, "f(xy");
  EXPECT_EQ(s->bracket_depth, 1u);
  EXPECT_EQ(s->Component(23), u64{'('} | 1 << 8);
  // The opener from bit 12, the number of bytes since it from bit 8, and the first byte after it
  // in the low bits.
  EXPECT_EQ(s->Component(24), u64{'('} << 12 | 2 << 8 | 'x');
  FeedText(*s, "]");
  EXPECT_EQ(s->bracket_depth, 1u) << "a closer that does not match leaves the stack";
  EXPECT_EQ(s->bracket_count[0], 3u);
  FeedText(*s, ")");
  EXPECT_EQ(s->bracket_depth, 0u);
  EXPECT_EQ(s->Component(24), 0u);

  FeedText(*s, "{");
  // The stack holds 32 levels, so with 33 openers the '{' at the bottom falls out and the rest
  // move down one.
  for (int i = 0; i < 32; ++i) FeedText(*s, "[");
  EXPECT_EQ(s->bracket_depth, 32u);
  EXPECT_EQ(s->bracket_open[0], '[') << "the outermost level is forgotten";
  // A level counts bytes while it is the innermost: the lowest '[' got the '[' right after it and
  // none of the later 30.
  EXPECT_EQ(s->bracket_count[0], 1u);
  EXPECT_EQ(s->Component(23), u64{'['} | 3 << 8);
  for (int i = 0; i < 32; ++i) FeedText(*s, "]");
  EXPECT_EQ(s->bracket_depth, 0u);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavstreams
