// Fixed values of the kavcm engine: squash and stretch points, the
// bit-history state table, slot offsets and weight rows, the symbol maps and
// byte classes, the byte contexts' class codes and the arithmetic coder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "coders/kavcm/kav_arith.h"
#include "coders/kavcm/kav_contexts.h"
#include "coders/kavcm/kav_states.h"
#include "coders/kavcm/kav_tables.h"
#include "tests/support/samples.h"

namespace kavcm {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mkav::u32;
using mkav::u64;
using mkav::u8;

// Squash saturates at 1 and 4095, so a squashed value never reaches 0 at the points checked.
// Stretch goes the other way: 2048 maps to 0, and both 0 and 1 map to the floor of -2047.
TEST(KavcmTables, SquashAndStretchPoints) {
  const Tables& t = GetTables();
  EXPECT_EQ(Squash(t, 0), 2048);
  EXPECT_EQ(Squash(t, 1), 2052);
  EXPECT_EQ(Squash(t, 2047), 4095);
  EXPECT_EQ(Squash(t, -2047), 1);
  EXPECT_EQ(Squash(t, 30000), 4095);
  EXPECT_EQ(Squash(t, -30000), 1);
  // 65537 & 0xFFFF is 1, hence the same result as Squash(t, 1). Negative inputs work by the same
  // rule: -2047 becomes index 63489.
  EXPECT_EQ(Squash(t, 65536 + 1), 2052) << "indexed by the low 16 bits";
  EXPECT_EQ(t.stretch[0], -2047);
  EXPECT_EQ(t.stretch[1], -2047);
  EXPECT_EQ(t.stretch[2], -1952);
  EXPECT_EQ(t.stretch[2048], 0);
  EXPECT_EQ(t.stretch[4095], 2047);
  EXPECT_EQ(t.apm_row[0], 0x00243A40u);
  EXPECT_EQ(t.apm_row[15], 0xFFDBC640u);
}

TEST(KavcmTables, StateTableRuns) {
  struct Run {
    int bit;
    std::vector<int> states;
    std::vector<int> stretches;
  };
  // Each run feeds one bit value over and over from state 0. The stretch moves steadily away from
  // -4, down for zeros and up for ones, as the evidence grows.
  const Run runs[] = {
      {0, {0, 1, 3, 7, 15, 24, 35, 47, 61, 73}, {-4, -396, -561, -695, -791, -889, -951, -1022, -1087, -1144}},
      {1, {0, 2, 6, 14, 23, 34, 46, 60, 72, 85}, {-4, 401, 576, 714, 821, 913, 981, 1042, 1109, 1170}},
  };
  for (const Run& run : runs) {
    u8 s = 0;
    for (std::size_t i = 0; i < run.states.size(); ++i) {
      EXPECT_EQ(s, run.states[i]) << "bit " << run.bit << " step " << i;
      EXPECT_EQ(kavstates::kTable[s].stretch, run.stretches[i]);
      // The step comes after the checks, so states[i] is the state after i equal bits and the
      // first entry is the start state.
      s = kavstates::Next(s, run.bit);
    }
  }
  EXPECT_EQ(kavstates::kTable[255].next0, 0);
  EXPECT_EQ(kavstates::kTable[255].stretch, 0);
  EXPECT_EQ(kavstates::kTable[127].next1, 140);
  EXPECT_EQ(kavstates::kTable[128].next1, 141);
  EXPECT_EQ(kavstates::kTable[234].stretch, -2047);
}

TEST(KavcmTables, NodesSymbolsAndClasses) {
  const Tables& t = GetTables();
  EXPECT_EQ(t.slot_offset[1], 0);
  EXPECT_EQ(t.slot_offset[15], 14);
  EXPECT_EQ(t.slot_offset[16], 64);
  // Node numbers are a leading 1 followed by the bits known so far. Nodes 1 to 15 belong to the
  // first nibble and take node - 1. Later nodes take 64 + 15 * first nibble + position within the
  // second. For 255 the first nibble is 15 and the position 14, which gives 303.
  EXPECT_EQ(t.slot_offset[255], 64 + 15 * 15 + 14);
  EXPECT_EQ(t.weight_row[16], 15);
  EXPECT_EQ(t.weight_row[255], 254);
  // From index 256 on, the table is indexed by a byte value. The three sampled offsets, 37, 16 and
  // 42, fall between the first-nibble slots ending at 14 and the second-nibble slots starting at
  // 64.
  EXPECT_EQ(t.slot_offset[256 + 0x00], 37);
  EXPECT_EQ(t.slot_offset[256 + 0x9C], 16);
  EXPECT_EQ(t.slot_offset[256 + 0xFF], 42);
  // 255 nodes must mark 255 rows, so if no row stays unmarked, no two nodes can share one.
  std::vector<bool> rows(255, false);
  for (int n = 1; n < 256; ++n) rows[t.weight_row[n]] = true;
  for (bool seen : rows) EXPECT_TRUE(seen) << "rows 0..254 map one-to-one onto nodes";
  EXPECT_EQ(t.byte_to_rank[0x20], 16);
  EXPECT_EQ(t.byte_to_rank[0x65], 101);
  EXPECT_EQ(t.rank_to_byte[127], 0x0F);
  EXPECT_EQ(t.rank_to_byte[32], '.');
  EXPECT_EQ(t.rank_to_byte[63], '~');
  EXPECT_EQ(t.rank_to_byte[125], 'Z');
  // A round trip over all 256 bytes proves that byte_to_rank is a permutation and rank_to_byte its
  // inverse; the points above fix which one.
  for (int c = 0; c < 256; ++c) EXPECT_EQ(t.rank_to_byte[t.byte_to_rank[c]], c);
  EXPECT_EQ(t.text_class[0x7D], 5);
  EXPECT_EQ(t.text_class[0x7E], 6);
  EXPECT_EQ(t.text_class[0x7F], 7);
  EXPECT_EQ(t.text_class[0x80], 0);
  EXPECT_EQ(t.binary_class[0x8B], 8);
  EXPECT_EQ(t.binary_class[0xE9], 13);
  EXPECT_EQ(t.binary_class[0xFE], 14);
  EXPECT_EQ(t.binary_class[0xFF], 15);
  EXPECT_EQ(KindCode('?'), 14);
  EXPECT_EQ(PunctCode('|'), 10);
  EXPECT_EQ(RangeCode(0xFE), 14);
  EXPECT_EQ(RangeCode(0x0E), 2);
}

// The coder's word format: a bit string coded into memory and into a stream
// gives the same bytes, and decodes back from both.
TEST(KavcmArith, MemoryAndStreamPortsAgreeAndDecode) {
  // The fixed seed makes the same bits and probabilities on each run.
  std::mt19937 rng(5);
  std::vector<int> bits(200000);
  std::vector<u32> probs(bits.size());
  for (std::size_t i = 0; i < bits.size(); ++i) {
    // Skewed probabilities with matching bits make long runs of 0xFFFFFFFF
    // words and carries likely.
    probs[i] = 1 + rng() % 65535;
    // probs[i] is the chance of a 1 in units of 1/65536, from 1 to 65535, so neither bit value is
    // ever impossible.
    bits[i] = (rng() % 65536) < probs[i] ? 1 : 0;
    // Every third bit gets the extreme probability that favours it: 65535 for a 1 and 1 for a 0.
    if (i % 3 == 0) probs[i] = bits[i] ? 65535 : 1;
  }
  std::vector<u8> streamed;
  kavflow::VectorOutput out(&streamed);
  using StreamPort = kavarith::detail::EncPort<kavarith::ArithStreamSink>;
  StreamPort* sp = StreamPort::create({&out});
  kavarith::ArithEncoder<16, kavarith::ArithStreamSink> enc(sp);
  for (std::size_t i = 0; i < bits.size(); ++i) enc.encode(bits[i], probs[i]);
  // Ending the stream must come before the size check and the decoding, because it writes out what
  // the coder still holds.
  enc.end_stream();
  EXPECT_EQ(sp->produced, streamed.size());
  StreamPort::destroy(sp);

  kavflow::MemoryInput in(streamed.data(), streamed.size());
  using InputPort = kavarith::detail::DecPort<kavarith::ArithStreamSource>;
  InputPort* ip = InputPort::create({&in}, 9);
  kavarith::ArithDecoder<16, kavarith::ArithStreamSource> dec(ip);
  // ASSERT rather than EXPECT: after one wrong bit the decoder is out of step and the remaining
  // comparisons mean nothing.
  for (std::size_t i = 0; i < bits.size(); ++i) ASSERT_EQ(dec.decode(probs[i]), bits[i]) << i;
  InputPort::destroy(ip);

  // Memory port at B = 12 with a header already in the sink.
  using BufferPort = kavarith::detail::EncPort<kavarith::BufferSink>;
  kavarith::BufferSink sink;
  sink.reserve(3);
  sink.length = 3;
  BufferPort* bp = BufferPort::create(&sink, 8, false);
  kavarith::ArithEncoder<12, kavarith::BufferSink> enc12(bp);
  // Probabilities are cut from 16 to 12 bits: 65535 >> 4 is 4095, but 1 >> 4 is 0 and is raised to
  // 1, since a zero chance could not code a 1 bit. The decoder below must use the same expression.
  for (std::size_t i = 0; i < bits.size(); ++i) enc12.encode(bits[i], std::max<u32>(probs[i] >> 4, 1));
  enc12.end_stream();
  BufferPort::destroy(bp);
  using MemoryPort = kavarith::detail::DecPort<kavarith::MemorySource>;
  // sink.data is read after encoding because the buffer may have moved while growing. The 3 header
  // bytes are skipped in both the pointer and the length.
  MemoryPort* mp = MemoryPort::create(sink.data + 3, sink.length - 3);
  kavarith::ArithDecoder<12, kavarith::MemorySource> dec12(mp);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    ASSERT_EQ(dec12.decode(std::max<u32>(probs[i] >> 4, 1)), bits[i]) << i;
  }
  MemoryPort::destroy(mp);
  // Destroying the encoder port leaves the buffer alive, which the decoding above relies on, so
  // the test frees it after the decoder port is gone.
  std::free(sink.data);
}

TEST(KavcmArith, EmptyStreamIsOneZeroWord) {
  std::vector<u8> bytes;
  kavflow::VectorOutput out(&bytes);
  using StreamPort = kavarith::detail::EncPort<kavarith::ArithStreamSink>;
  StreamPort* sp = StreamPort::create({&out});
  kavarith::ArithEncoder<16, kavarith::ArithStreamSink> enc(sp);
  // No bit was coded, so the four zero bytes come from ending the stream alone.
  enc.end_stream();
  StreamPort::destroy(sp);
  EXPECT_EQ(bytes, std::vector<u8>(4, 0));
}

// Byte contexts: brackets, stems, indentation and the column context.
TEST(KavcmContexts, BracketsStemsIndentAndColumns) {
  KavContexts c;
  c.Configure(true, true, true);
  // One opener more than the depth can count: it stays at 16.
  for (int i = 0; i < 17; ++i) c.Update('(');
  EXPECT_EQ(c.bracket_depth, 16);
  c.Update('[');
  // The bracket last opened is '[', so ')' does not match. The '[' must be recorded even at full
  // depth, or ')' would find a '(' and close it.
  c.Update(')');
  EXPECT_EQ(c.bracket_depth, 0) << "a mismatched closer empties the stack";

  struct Stem {
    const char* word;
    int kept;
  };
  // The second value is the number of letters left after one suffix (ing, s, ed, er, ly) is cut.
  // "things" loses just its s. "spring" may shrink to three letters, but "sing" and "ally" stay
  // whole because fewer than three would remain.
  const Stem stems[] = {{"running", 4}, {"spring", 3}, {"things", 5}, {"walked", 4},
                        {"bigger", 4},  {"quickly", 5}, {"uses", 3},  {"cats", 3},
                        {"sing", 4},    {"ring", 4},    {"ally", 4},  {"sings", 4}};
  for (const Stem& s : stems) {
    KavContexts w;
    w.Configure(true, true, false);
    KavContexts prefix;
    prefix.Configure(true, true, false);
    for (const char* p = s.word; *p != 0; ++p) w.Update(static_cast<u8>(*p));
    for (int i = 0; i < s.kept; ++i) prefix.Update(static_cast<u8>(s.word[i]));
    // The space ends the word and moves its stem hash to prev_word. The prefix object gets no
    // space, so its word_hash still holds the hash of the kept letters.
    w.Update(' ');
    EXPECT_EQ(w.prev_word, prefix.word_hash) << s.word;
    EXPECT_EQ(w.word_gap, 1) << s.word;
  }

  KavContexts t;
  t.Configure(true, false, false);
  // Each tab adds 8, so 31 tabs give 248 and the next would reach 256.
  for (int i = 0; i < 31; ++i) t.Update('\t');
  EXPECT_EQ(t.indent, 248);
  t.Update('\t');
  EXPECT_EQ(t.indent, 0) << "the tab step wraps";

  KavContexts col;
  col.Configure(true, true, true);
  col.Update('\n');
  col.Update('\n');
  // The last byte sits in the low 8 bits and the byte above starts at bit 12: 0x0A | 0xA000 =
  // 0xA00A. The column part, from bit 8, is zero at the start of a line.
  EXPECT_EQ(col.column_context, u64{'\n'} | (u64{'\n'} << 12)) << "the line feed above column 0";
  KavContexts wide;
  wide.Configure(true, true, true);
  for (int i = 0; i < 24; ++i) wide.Update('x');
  // 0x78 | 0x1900 = 0x1978. No line came before, so no byte from above is mixed in.
  EXPECT_EQ(wide.column_context, u64{'x'} | (u64{25} << 8));
  wide.Update('x');
  EXPECT_EQ(wide.column_context, u64{'x'} | (u64{25} << 8)) << "columns 24 and 25 share bucket 25";
}

// Whether a and b agree in `last_bytes`, `byte_count` and every member group
// named in `fields`.
::testing::AssertionResult SameGroups(const KavContexts& a, const KavContexts& b, u32 fields) {
  // Compares raw bytes over the whole member, so bracket entries beyond the current depth must
  // agree as well.
  const auto same = [](const auto& x, const auto& y) {
    return std::memcmp(&x, &y, sizeof x) == 0;
  };
  // Checked whatever the mask says; with a mask of 0 this is the entire comparison.
  bool ok = a.last_bytes == b.last_bytes && a.byte_count == b.byte_count;
  if (fields & kBracketField) {
    ok = ok && same(a.brackets, b.brackets) && a.bracket_depth == b.bracket_depth &&
         a.since_bracket == b.since_bracket;
  }
  if (fields & kWordField) {
    ok = ok && a.word_hash == b.word_hash && a.word_gap == b.word_gap &&
         a.word_length == b.word_length && same(a.word_prefix, b.word_prefix) &&
         a.prev_word == b.prev_word && a.prev_word2 == b.prev_word2;
  }
  if (fields & kTokenField) ok = ok && a.token_history == b.token_history;
  if (fields & kKindField) ok = ok && a.kind_history == b.kind_history;
  if (fields & kPunctField) ok = ok && a.punct_history == b.punct_history;
  if (fields & kRangeField) ok = ok && a.range_history == b.range_history;
  if (fields & kLineField) {
    ok = ok && a.indent == b.indent && a.line_first == b.line_first &&
         a.line_start == b.line_start && a.prev_line_start == b.prev_line_start;
  }
  if (fields & kColumnField) ok = ok && a.column_context == b.column_context;
  return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure();
}

// Feeds `data` to a full and a partial update side by side.
template <u32 Fields>
void ExpectPartialMatchesFull(const std::vector<u8>& data, bool words, bool stems, bool ring) {
  KavContexts full, part;
  // Both objects get the same configuration, so a difference can come only from the Fields
  // argument of the update.
  full.Configure(words, stems, ring);
  part.Configure(words, stems, ring);
  for (std::size_t i = 0; i < data.size(); ++i) {
    full.Update(data[i]);
    part.Update<Fields>(data[i]);
    // Comparing after every byte reports the first one where the two part. The ASSERT leaves this
    // helper only, so the caller's later combinations still run.
    ASSERT_TRUE(SameGroups(full, part, Fields)) << "fields " << Fields << " byte " << i;
  }
}

// A model shape updates only the member groups its contexts read; those
// groups must come out exactly as a full update leaves them.
TEST(KavcmContexts, PartialUpdatesKeepTheirGroupsExact) {
  std::vector<u8> data;
  for (const kavtest::Bytes* b : {&kavtest::SampleSource(), &kavtest::SampleText()}) {
    data.insert(data.end(), b->begin(), b->begin() + std::min<std::size_t>(b->size(), 30000));
  }
  // Random bytes add values and sequences that source code and prose rarely contain.
  const kavtest::Bytes noise = kavtest::SampleRandom(5000, 7);
  data.insert(data.end(), noise.begin(), noise.end());
  // The groups of the bal text, max binary and max text shapes, and each
  // group of the max text shape alone.
  ExpectPartialMatchesFull<kWordField | kTokenField | kBracketField>(data, true, false, false);
  ExpectPartialMatchesFull<kRangeField>(data, false, false, false);
  // All the groups SameGroups knows except the range group, which the max binary line above
  // covers.
  constexpr u32 kMaxText = kWordField | kTokenField | kBracketField | kKindField | kPunctField |
                           kLineField | kColumnField;
  ExpectPartialMatchesFull<kMaxText>(data, true, true, true);
  ExpectPartialMatchesFull<kWordField>(data, true, true, true);
  ExpectPartialMatchesFull<kLineField | kColumnField>(data, true, true, true);
  ExpectPartialMatchesFull<kBracketField>(data, true, true, true);
  ExpectPartialMatchesFull<kTokenField>(data, true, true, true);
  // With no group selected, last_bytes and byte_count must still follow the input.
  ExpectPartialMatchesFull<0>(data, true, true, true);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavcm
