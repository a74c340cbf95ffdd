#include "core/filters/reflate/preflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/filters/deflate_rebuild.h"
#include "core/filters/reflate/deflate_format.h"
#include "core/filters/reflate/optimal_parse.h"
#include "tests/filters/first_version_data.h"
#include "tests/filters/second_version_data.h"
#include "tests/filters/third_version_data.h"
#include "tests/filters/fourth_version_data.h"
#include "tests/support/raw_inflate.h"
#include "tests/support/host.h"
#include "tests/support/samples.h"
#include "tests/support/temp_folder.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;

// Raw deflate of `content` by the linked zlib, with a flush of `flush` after
// every `every` bytes.
Bytes ZlibDeflate(const Bytes& content, int level, int strategy, int flush = Z_NO_FLUSH,
                  size_t every = 0) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  Bytes out(deflateBound(&z, content.size()) + 64 * (content.size() / (every ? every : 1) + 1));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  size_t at = 0;
  while (at < content.size()) {
    const size_t n = every ? std::min(every, content.size() - at) : content.size() - at;
    z.next_in = const_cast<Bytef*>(content.data() + at);
    z.avail_in = static_cast<uInt>(n);
    at += n;
    deflate(&z, at < content.size() ? flush : Z_NO_FLUSH);
  }
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Where the deflate data of a gzip member or the first zip entry begins.
size_t DeflateStart(const Bytes& file, char wrapper) {
  if (wrapper == 'g') return kavtest::GzipDataStart(file);
  if (wrapper == 'z') {
    if (file.size() < 30) return file.size();
    return 30 + (file[26] | file[27] << 8) + (file[28] | file[29] << 8);
  }
  return 0;
}

// Spells a dynamic header as zlib never does: every literal/length length
// sent, all 19 code-length codes with a complete code of 4 and 5 bits, and
// either one symbol per length or runs of 17 and 16 over the joined lengths.
void Respell(reflate::DynamicHeader* h, bool runs) {
  std::vector<u8> all(h->lens, h->lens + reflate::kLitCodes);
  all.insert(all.end(), h->lens + reflate::kLitCodes, h->lens + reflate::kLitCodes + h->hdist);
  h->hlit = reflate::kLitCodes;
  h->hclen = reflate::kClCodes;
  for (int s = 0; s < reflate::kClCodes; ++s) h->cl_lens[s] = s < 13 ? 4 : 5;
  h->runs.clear();
  for (size_t i = 0; i < all.size();) {
    size_t same = 1;
    while (i + same < all.size() && all[i + same] == all[i]) ++same;
    if (!runs || same < 4) {
      h->runs.push_back({all[i], 0});
      ++i;
    } else if (all[i] == 0) {
      const size_t n = std::min<size_t>(same, 10);
      h->runs.push_back({17, static_cast<u8>(n - 3)});
      i += n;
    } else {
      h->runs.push_back({all[i], 0});
      const size_t n = std::min<size_t>(same - 1, 6);
      if (n >= 3) h->runs.push_back({16, static_cast<u8>(n - 3)});
      i += 1 + (n >= 3 ? n : 0);
    }
  }
}

struct Case {
  std::string name;
  Bytes stored;
  Bytes content;
  double max_percent = 100;  // bound on the data size, percent of the stored stream
};

// Splits and makes one stream and reports the data size.
void CheckCase(const Case& c) {
  SCOPED_TRACE(c.name);
  Bytes data;
  ASSERT_TRUE(PreflateSplit(c.stored.data(), c.stored.size(), c.content, &data));
  Bytes again;
  ASSERT_TRUE(PreflateMake(c.content, data.data(), data.size(), c.stored.size(), &again));
  EXPECT_EQ(again, c.stored);
  const double percent = 100.0 * static_cast<double>(data.size()) / c.stored.size();
  std::cout << "  " << c.name << ": stream " << c.stored.size() << " bytes, data "
            << data.size() << " bytes (" << percent << " %)\n";
  EXPECT_LT(percent, c.max_percent);
}

Bytes TableContent() {
  Bytes content(kavtest::SampleText().begin(),
                kavtest::SampleText().begin() + std::min<size_t>(kavtest::SampleText().size(), 80000));
  const Bytes& source = kavtest::SampleSource();
  content.insert(content.end(), source.begin(),
                 source.begin() + std::min<size_t>(source.size(), 80000));
  return content;
}

// Writes, for each argument name:strategy:flush:level after the input's
// name, the raw deflate stream python's zlib makes of the input, flushing
// twice on the way when asked.
const char kPythonZlib[] =
    "import sys, zlib\n"
    "data = open(sys.argv[1], 'rb').read()\n"
    "for spec in sys.argv[2:]:\n"
    "    name, strategy, flush, level = spec.split(':')\n"
    "    flush = {'none': None, 'sync': zlib.Z_SYNC_FLUSH, 'full': zlib.Z_FULL_FLUSH}[flush]\n"
    "    c = zlib.compressobj(int(level), zlib.DEFLATED, -15, 8, getattr(zlib, strategy))\n"
    "    step = len(data) // 3 if flush else len(data)\n"
    "    out = b''\n"
    "    for at in range(0, len(data), max(step, 1)):\n"
    "        out += c.compress(data[at:at + step])\n"
    "        if flush and at + step < len(data): out += c.flush(flush)\n"
    "    out += c.flush()\n"
    "    open(name, 'wb').write(out)\n";

// Every maker of the table over one content: the stream each makes is
// rebuilt bit-exactly from a smaller record.
TEST(Preflate, RebuildsStreamsOfEveryMaker) {
  if (!kavtest::ShellToolsRun()) GTEST_SKIP() << "the streams are made by Linux tools";
  kavtest::TempFolder folder("preflate");
  const std::string in = (folder.path() / "input.txt").string();
  const Bytes content = TableContent();
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                            static_cast<std::streamsize>(content.size()));
  const std::string script = (folder.path() / "z.py").string();  // python's zlib
  std::ofstream(script) << kPythonZlib;
  struct Row {
    const char* name;
    const char* tool;
    std::string command;  // writes "out" in the folder from "input.txt"
    char wrapper;         // g gzip, z zip, r raw
    double max_percent;
  };
  const Row rows[] = {
      {"gzip -1", "gzip", "gzip -1 -n -c input.txt > out", 'g', 100},
      {"gzip -6", "gzip", "gzip -6 -n -c input.txt > out", 'g', 100},
      {"gzip -9", "gzip", "gzip -9 -n -c input.txt > out", 'g', 2},
      {"zip -9", "zip", "zip -q -9 -X out.zip input.txt && mv out.zip out", 'z', 100},
      {"7z -tzip -mx9", "7z", "7z a -tzip -mx9 out.zip input.txt > /dev/null && mv out.zip out", 'z', 100},
      {"zopfli", "zopfli", "zopfli --i5 --deflate -c input.txt > out", 'r', 100},
      {"pigz -11", "pigz", "pigz -11 -I 5 -n -c input.txt > out", 'g', 100},
      {"advdef -z4", "advdef", "gzip -1 -n -c input.txt > out.gz && advdef -q -z -4 -i 5 out.gz && mv out.gz out", 'g', 100},
      {"zlib default", "python3", "mv default out", 'r', 1},
      {"zlib level 1", "python3", "mv level1 out", 'r', 1},
      {"zlib level 9", "python3", "mv level9 out", 'r', 1},
      {"zlib filtered", "python3", "mv filtered out", 'r', 1},
      {"zlib huffman only", "python3", "mv huffman out", 'r', 1},
      {"zlib rle", "python3", "mv rle out", 'r', 1},
      {"zlib fixed", "python3", "mv fixed out", 'r', 1},
      {"zlib sync flushes", "python3", "mv sync out", 'r', 1},
      {"zlib full flushes", "python3", "mv full out", 'r', 1},
  };
  // One python run makes every zlib variant (its start is slow on a busy machine).
  if (kavtest::HaveTool("python3")) {
    const std::string command =
        "cd '" + folder.path().string() +
        "' && python3 z.py input.txt default:Z_DEFAULT_STRATEGY:none:6 "
        "level1:Z_DEFAULT_STRATEGY:none:1 level9:Z_DEFAULT_STRATEGY:none:9 "
        "filtered:Z_FILTERED:none:6 huffman:Z_HUFFMAN_ONLY:none:6 rle:Z_RLE:none:6 "
        "fixed:Z_FIXED:none:6 sync:Z_DEFAULT_STRATEGY:sync:6 full:Z_DEFAULT_STRATEGY:full:6";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  for (const Row& row : rows) {
    if (!kavtest::HaveTool(row.tool)) {
      std::cout << "  " << row.name << ": " << row.tool << " is not installed\n";
      continue;
    }
    const std::string command = "cd '" + folder.path().string() + "' && rm -f out && " + row.command;
    ASSERT_EQ(std::system(command.c_str()), 0) << row.name;
    const Bytes file = kavtest::ReadFileBytes((folder.path() / "out").string());
    const size_t at = DeflateStart(file, row.wrapper);
    size_t used = 0;
    Bytes inflated;
    ASSERT_TRUE(kavtest::InflateRaw(file, at, &inflated, &used)) << row.name;
    ASSERT_EQ(inflated, content) << row.name;
    CheckCase({row.name, Bytes(file.begin() + at, file.begin() + at + used), content,
               row.max_percent});
  }
}

// Streams no common maker writes, built by taking a zlib stream apart and
// changing the choices it made, or written bit by bit.
TEST(Preflate, RebuildsHandBuiltStreams) {
  const Bytes text(kavtest::SampleText().begin(), kavtest::SampleText().begin() + 20000);
  std::vector<Case> cases;
  auto add = [&](const std::string& name, const reflate::ParsedStream& p) {
    Bytes stored;
    ASSERT_TRUE(reflate::WriteDeflate(p.blocks, p.tokens, p.content, p.end_pad, 1 << 24, &stored))
        << name;
    size_t used = 0;
    Bytes inflated;
    ASSERT_TRUE(kavtest::InflateRaw(stored, 0, &inflated, &used)) << name;
    ASSERT_TRUE(inflated == p.content && used == stored.size()) << name;
    cases.push_back({name, stored, p.content});
  };
  auto parse = [](const Bytes& stored) {
    reflate::ParsedStream p;
    EXPECT_TRUE(reflate::ParseDeflate(stored.data(), stored.size(), 1 << 24, &p));
    return p;
  };

  // Non-zero padding before the stored blocks of sync flushes and after the
  // final block.
  {
    reflate::ParsedStream p = parse(ZlibDeflate(text, 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, 7000));
    for (reflate::Block& b : p.blocks)
      if (b.type == reflate::kStored) b.pad = 1;
    Bytes probe;
    p.end_pad = 1;
    if (!reflate::WriteDeflate(p.blocks, p.tokens, p.content, p.end_pad, 1 << 24, &probe))
      p.end_pad = 0;
    add("padding bits", p);
  }
  // Matches of 258 written as length symbol 284 with 31 extra bits, which
  // inflaters take and zlib never writes.
  {
    Bytes repeats;
    for (int i = 0; i < 400; ++i) repeats.insert(repeats.end(), text.begin(), text.begin() + 55);
    reflate::ParsedStream p = parse(ZlibDeflate(repeats, 6, Z_FIXED));
    int marked = 0;
    for (reflate::Token& t : p.tokens)
      if (t.len == reflate::kMaxMatch && ++marked % 2 == 0) t.as284 = true;
    ASSERT_GT(marked, 4);
    add("258 as symbol 284", p);
    EXPECT_TRUE(parse(cases.back().stored).tokens == p.tokens);
  }
  // All 19 code-length codes and all 286 literal/length lengths sent, each
  // length as its own symbol.
  {
    reflate::ParsedStream p = parse(ZlibDeflate(text, 9, Z_DEFAULT_STRATEGY));
    for (reflate::Block& b : p.blocks)
      if (b.type == reflate::kDynamic) Respell(&b.header, false);
    add("extra code-length codes", p);
  }
  // Zero runs spelled with 17 only, repeats with 16 running on from the
  // literal/length lengths into the distance lengths.
  {
    reflate::ParsedStream p = parse(ZlibDeflate(text, 6, Z_DEFAULT_STRATEGY));
    for (reflate::Block& b : p.blocks)
      if (b.type == reflate::kDynamic) Respell(&b.header, true);
    add("unusual runs", p);
  }
  // Stored blocks only, the empty stream, one byte.
  add("stored blocks only", parse(ZlibDeflate(text, 0, Z_DEFAULT_STRATEGY)));
  add("empty stream", parse(ZlibDeflate({}, 6, Z_DEFAULT_STRATEGY)));
  add("one byte", parse(ZlibDeflate({'x'}, 6, Z_DEFAULT_STRATEGY)));
  // Bytes of 144 and above take 9-bit fixed codes, placed after all 8-bit ones.
  Bytes mixed = text;
  const Bytes noise = kavtest::SampleRandom(3000, 7);
  mixed.insert(mixed.begin() + 5000, noise.begin(), noise.end());
  add("fixed codes", parse(ZlibDeflate(mixed, 6, Z_FIXED)));

  for (const Case& c : cases) {
    if (c.stored.size() >= 64) {
      CheckCase(c);
      continue;
    }
    // No data beats a stream of a few bytes: Split declines it, yet the data
    // still makes it again.
    Bytes data;
    EXPECT_FALSE(PreflateSplit(c.stored.data(), c.stored.size(), c.content, &data)) << c.name;
    EXPECT_TRUE(data.empty());
    ASSERT_TRUE(ReconstructionData(c.stored.data(), c.stored.size(), c.content, &data));
    Bytes again;
    ASSERT_TRUE(PreflateMake(c.content, data.data(), data.size(), c.stored.size(), &again));
    EXPECT_EQ(again, c.stored) << c.name;
    std::cout << "  " << c.name << ": stream " << c.stored.size() << " bytes, data "
              << data.size() << " bytes (declined)\n";
  }
}

// The writer stops at every limit, also one met inside a dynamic header that
// sends all 19 code-length lengths, and never writes past it.
TEST(Preflate, WriterStopsAtEveryLimit) {
  const Bytes text(kavtest::SampleText().begin(), kavtest::SampleText().begin() + 3000);
  reflate::ParsedStream p;
  const Bytes zipped = ZlibDeflate(text, 9, Z_DEFAULT_STRATEGY);
  ASSERT_TRUE(reflate::ParseDeflate(zipped.data(), zipped.size(), 1 << 24, &p));
  for (reflate::Block& b : p.blocks)
    if (b.type == reflate::kDynamic) Respell(&b.header, false);
  Bytes whole;
  ASSERT_TRUE(reflate::WriteDeflate(p.blocks, p.tokens, p.content, p.end_pad, 1 << 24, &whole));
  for (u64 limit = 0; limit < whole.size(); ++limit) {
    Bytes out;
    EXPECT_FALSE(reflate::WriteDeflate(p.blocks, p.tokens, p.content, p.end_pad, limit, &out))
        << limit;
    EXPECT_LE(out.size(), limit);
  }
}

// A 32773-byte stored dictionary block followed by a block whose matches
// reach back into it, as a cabinet folder's block is rebuilt.
TEST(Preflate, RebuildsBlockReferringIntoDictionaryBlock) {
  const Bytes& text = kavtest::SampleText();
  ASSERT_GT(text.size(), 60000u);
  const Bytes window(text.begin(), text.begin() + 32768);
  const Bytes block(text.begin() + 32768, text.begin() + 50000);
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  ASSERT_EQ(deflateSetDictionary(&z, window.data(), static_cast<uInt>(window.size())), Z_OK);
  Bytes tail(deflateBound(&z, block.size()));
  z.next_in = const_cast<Bytef*>(block.data());
  z.avail_in = static_cast<uInt>(block.size());
  z.next_out = tail.data();
  z.avail_out = static_cast<uInt>(tail.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  tail.resize(z.total_out);
  deflateEnd(&z);
  Bytes stored = {0x00, 0x00, 0x80, 0xFF, 0x7F};
  stored.insert(stored.end(), window.begin(), window.end());
  stored.insert(stored.end(), tail.begin(), tail.end());
  Bytes content = window;
  content.insert(content.end(), block.begin(), block.end());
  reflate::ParsedStream p;
  ASSERT_TRUE(reflate::ParseDeflate(stored.data(), stored.size(), content.size(), &p));
  bool reaches_back = false;
  u64 pos = 32768;
  for (const reflate::Token& t : p.tokens) {
    reaches_back = reaches_back || (t.len != 0 && t.dist > pos - 32768);
    pos += t.len ? t.len : 1;
  }
  ASSERT_TRUE(reaches_back);
  Bytes data;
  ASSERT_TRUE(PreflateSplit(stored.data(), stored.size(), content, &data));
  std::cout << "  dictionary block: stream " << stored.size() << " bytes, data " << data.size()
            << " bytes\n";
  EXPECT_LT(data.size(), tail.size() / 20);
  Bytes again;
  ASSERT_TRUE(PreflateMake(content, data.data(), data.size(), stored.size(), &again));
  EXPECT_EQ(again, stored);
}

// The round trip over the usual sample kinds at the common levels.
TEST(Preflate, RoundTripsSamples) {
  for (const kavtest::Sample& s : kavtest::AllSamples(1 << 16)) {
    for (int level : {1, 6, 9}) {
      const Bytes stored = ZlibDeflate(s.data, level, Z_DEFAULT_STRATEGY);
      Bytes data;
      if (!PreflateSplit(stored.data(), stored.size(), s.data, &data)) {
        // Only a stream that the data cannot beat may be declined.
        EXPECT_LT(stored.size(), 64u) << s.name << " level " << level;
        continue;
      }
      Bytes again;
      ASSERT_TRUE(PreflateMake(s.data, data.data(), data.size(), stored.size(), &again));
      EXPECT_EQ(again, stored) << s.name << " level " << level;
    }
  }
}

// Split refuses a content that is not the stream's, a stream with bytes after
// its end and a damaged stream.
TEST(Preflate, SplitRefusesMismatches) {
  const Bytes text(kavtest::SampleText().begin(), kavtest::SampleText().begin() + 10000);
  const Bytes stored = ZlibDeflate(text, 6, Z_DEFAULT_STRATEGY);
  Bytes data;
  Bytes other = text;
  other[5000] ^= 1;
  EXPECT_FALSE(PreflateSplit(stored.data(), stored.size(), other, &data));
  Bytes longer = stored;
  longer.push_back(0);
  EXPECT_FALSE(PreflateSplit(longer.data(), longer.size(), text, &data));
  EXPECT_FALSE(PreflateSplit(stored.data(), stored.size() - 1, text, &data));
  Bytes damaged = stored;
  damaged[0] |= 6;  // block type 3
  EXPECT_FALSE(PreflateSplit(damaged.data(), damaged.size(), text, &data));
  EXPECT_TRUE(data.empty());
}

// Symbols by value at the edges of their ranges, and values out of range
// taking the nearest symbol.
TEST(DeflateFormat, LengthAndDistanceSymbols) {
  const struct {
    int len, symbol;
  } lengths[] = {{3, 257},   {10, 264},  {11, 265},  {12, 265},  {18, 268},  {19, 269},
                 {130, 280}, {131, 281}, {227, 284}, {257, 284}, {258, 285}, {2, 257},
                 {300, 285}};
  for (const auto& [len, symbol] : lengths) EXPECT_EQ(reflate::LengthSymbol(len), symbol) << len;
  const struct {
    int dist, symbol;
  } distances[] = {{1, 0},      {4, 3},      {5, 4},      {6, 4},      {7, 5},
                   {128, 13},   {129, 14},   {256, 15},   {257, 16},   {384, 16},
                   {385, 17},   {24576, 28}, {24577, 29}, {32768, 29}, {0, 0},
                   {40000, 29}};
  for (const auto& [dist, symbol] : distances) EXPECT_EQ(reflate::DistSymbol(dist), symbol) << dist;
}

// Data of every version, as the builds that wrote them at most made them for
// a zopfli stream, still make that stream exactly; the data written now for
// it are the fourth version's, which code the block's code lengths beside
// the planned ones: equal to what the build that introduced it wrote, and
// smaller than each earlier version's.
TEST(Preflate, ReadsTheDataOfEveryVersion) {
  const Bytes content = kavtest::FixtureLines();
  const Bytes stored(std::begin(kavtest::kFirstVersionStream),
                     std::end(kavtest::kFirstVersionStream));
  const Bytes latest(std::begin(kavtest::kFourthVersionData),
                     std::end(kavtest::kFourthVersionData));
  const struct {
    Bytes old;
    u8 version;
  } cases[] = {
      {Bytes(std::begin(kavtest::kFirstVersionData), std::end(kavtest::kFirstVersionData)),
       kPreflateLists},
      {Bytes(std::begin(kavtest::kSecondVersionData), std::end(kavtest::kSecondVersionData)),
       kPreflateVersion},
      {Bytes(std::begin(kavtest::kThirdVersionData), std::end(kavtest::kThirdVersionData)),
       kPreflateOptimal},
      {latest, kPreflatePlanned},
  };
  Bytes data, again;
  ASSERT_TRUE(PreflateSplit(stored.data(), stored.size(), content, &data));
  EXPECT_EQ(data, latest);
  for (const auto& [old, version] : cases) {
    ASSERT_EQ(old[0], version);
    ASSERT_TRUE(PreflateMake(content, old.data(), old.size(), stored.size(), &again)) << +version;
    EXPECT_EQ(again, stored) << +version;
    if (version != kPreflatePlanned) {
      EXPECT_LT(latest.size(), old.size()) << +version;
    }
  }
}

// Every guess of one block planned over the plan's first n bytes: code
// lengths from the plan's own header prediction, so that it prices real
// codes.
std::vector<reflate::Token> PlannedGuesses(reflate::OptimalParse& plan, u64 n) {
  u8 lens[reflate::kLitCodes + reflate::kDistCodes];
  std::fill(std::begin(lens), std::end(lens), u8{8});
  EXPECT_TRUE(plan.PlanLengths(0, n, 0, lens));
  plan.Block(0, n, 0, lens, lens + reflate::kLitCodes);
  std::vector<reflate::Token> guesses;
  for (u64 pos = 0; pos < n; ++pos) guesses.push_back(plan.Predict(pos));
  return guesses;
}

// A thread keeps its plan arrays from one stream to the next, and a second
// plan alive beside the first takes arrays of its own: what a plan guesses
// must not depend on either. Guesses of a short text alone on a fresh thread
// are compared with those made after a longer text on the same thread, and
// again after a plan of other content alive beside it.
TEST(OptimalParse, GuessesAlikeWhateverTheThreadPlannedBefore) {
  const Bytes& text = kavtest::SampleText();
  const u64 small = std::min<u64>(text.size(), 20000), large = std::min<u64>(text.size(), 120000);
  ASSERT_LT(small, large);
  std::vector<reflate::Token> alone;
  std::thread([&] {
    reflate::OptimalParse plan(text.data(), small, false);
    alone = PlannedGuesses(plan, small);
  }).join();
  std::thread([&] {
    {
      reflate::OptimalParse first(text.data(), large, true);
      PlannedGuesses(first, large);
    }
    reflate::OptimalParse after(text.data(), small, false);
    EXPECT_TRUE(PlannedGuesses(after, small) == alone);
    const Bytes& other = kavtest::SampleSource();
    reflate::OptimalParse beside(other.data(), std::min<u64>(other.size(), small), false);
    PlannedGuesses(beside, std::min<u64>(other.size(), small));
    EXPECT_TRUE(PlannedGuesses(after, small) == alone);
  }).join();
}

// The cheapest-parse data rebuilds slower per inflated byte, so it is kept
// only where it saves enough for the bytes it rebuilds: the zopfli stream
// followed by a long run of zeros (one fixed block of distance-1 matches,
// predicted alike by both models) gains what the stream alone gains, over
// many more inflated bytes, and keeps version 2. The stream alone takes
// version 4 (ReadsTheDataOfEveryVersion).
TEST(Preflate, CheapestParseDataIsKeptOnlyWhereItPaysForItsBytes) {
  const Bytes zopfli(std::begin(kavtest::kFirstVersionStream),
                     std::end(kavtest::kFirstVersionStream));
  reflate::ParsedStream p;
  ASSERT_TRUE(reflate::ParseDeflate(zopfli.data(), zopfli.size(), u64{1} << 30, &p));
  constexpr u64 kRun = u64{64} << 10;
  reflate::Block run;
  run.type = reflate::kFixed;
  p.tokens.push_back({});
  for (u64 left = kRun - 1; left > 0;) {
    const u16 len = static_cast<u16>(std::min<u64>(left, 258));
    if (len < 3) {
      p.tokens.insert(p.tokens.end(), len, reflate::Token{});
    } else {
      p.tokens.push_back({len, 1});
    }
    left -= len;
    run.token_count += len < 3 ? len : 1;
  }
  ++run.token_count;
  p.blocks.push_back(run);
  p.content.resize(p.content.size() + kRun, 0);
  Bytes stored;
  ASSERT_TRUE(reflate::WriteDeflate(p.blocks, p.tokens, p.content, 0, u64{1} << 30, &stored));
  Bytes data, again;
  ASSERT_TRUE(PreflateSplit(stored.data(), stored.size(), p.content, &data));
  EXPECT_EQ(data[0], kPreflateVersion);
  ASSERT_TRUE(PreflateMake(p.content, data.data(), data.size(), stored.size(), &again));
  EXPECT_EQ(again, stored);
}

// Make refuses an unknown version, damaged or cut data and an output over
// its limit, never writing past the limit: for the data of a zlib stream,
// the cheapest-parse data of a zopfli stream with planned headers (version
// 4), and the same stream's data of versions 3 and 2 as the builds before
// wrote them.
TEST(Preflate, MakeRefusesBadDataAndLimits) {
  const Bytes text(kavtest::SampleText().begin(), kavtest::SampleText().begin() + 30000);
  const Bytes zopfli(std::begin(kavtest::kFirstVersionStream),
                     std::end(kavtest::kFirstVersionStream));
  const struct {
    Bytes content, stored;
    u8 version;   // 0 for any
    Bytes given;  // the data to damage, else PreflateSplit's
  } cases[] = {
      {text, ZlibDeflate(text, 9, Z_DEFAULT_STRATEGY), 0, {}},
      {kavtest::FixtureLines(), zopfli, kPreflatePlanned, {}},
      {kavtest::FixtureLines(), zopfli, kPreflateOptimal,
       Bytes(std::begin(kavtest::kThirdVersionData), std::end(kavtest::kThirdVersionData))},
      {kavtest::FixtureLines(), zopfli, kPreflateVersion,
       Bytes(std::begin(kavtest::kSecondVersionData), std::end(kavtest::kSecondVersionData))},
  };
  for (const auto& [content, stored, version, given] : cases) {
    Bytes data = given;
    if (data.empty()) {
      ASSERT_TRUE(PreflateSplit(stored.data(), stored.size(), content, &data));
    }
    if (version != 0) {
      ASSERT_EQ(data[0], version);
    }
    Bytes out;
    Bytes bad = data;
    bad[0] = kPreflatePlanned + 1;
    EXPECT_FALSE(PreflateMake(content, bad.data(), bad.size(), stored.size(), &out));
    for (size_t cut = 0; cut < data.size(); ++cut)
      EXPECT_FALSE(PreflateMake(content, data.data(), cut, stored.size(), &out)) << cut;
    EXPECT_FALSE(PreflateMake(content, data.data(), data.size(), stored.size() - 1, &out));
    EXPECT_LE(out.size(), stored.size() - 1);
    Bytes shorter(content.begin(), content.end() - 1);
    EXPECT_FALSE(PreflateMake(shorter, data.data(), data.size(), stored.size(), &out));
    for (size_t i = 1; i < data.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        Bytes flipped = data;
        flipped[i] ^= static_cast<u8>(1 << bit);
        PreflateMake(content, flipped.data(), flipped.size(), stored.size(), &out);
        EXPECT_LE(out.size(), stored.size());
      }
    }
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
