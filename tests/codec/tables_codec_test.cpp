#include "core/codec/codec_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/codec/tables/model.h"
#include "core/common/leb128.h"
#include "core/filters/filter_ids.h"
#include "core/filters/whole_filter.h"
#include "tests/codec/tables_fixture.h"
#include "tests/support/cancel_run.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;

Bytes Encoded(const Bytes& blob, bool with_header, bool penalise_bsc = false,
              std::vector<tables::StreamStat>* stats = nullptr) {
  Bytes out;
  EXPECT_TRUE(tables::Encode(blob.data(), blob.size(), with_header, penalise_bsc, out, stats));
  return out;
}

bool DecodesTo(const Bytes& payload, const Bytes& blob) {
  Bytes out(blob.size());
  return tables::Decode(payload.data(), payload.size(), out.data(), out.size()) && out == blob;
}

// Front tables of entries only (no recipes, no streams), times 0, class 4.
Bytes FilesBlob(int files, u64 size) {
  std::vector<Entry> entries(files);
  for (int i = 0; i < files; ++i) {
    entries[i].name = "f" + std::to_string(i);
    entries[i].size = size;
  }
  const Bytes image = WriteTables(entries, {}, {}, 0);
  return Bytes(image.begin() + 7, image.end() - 4);
}

// The tables model keeps its own list of the filters whose streams carry
// stored sizes; it must be exactly the filters that have a whole-file form,
// or the tables of such a stream (or of any other) would not pack.
TEST(TablesModel, StoredSizesGoWithTheWholeFileFilters) {
  for (int id = 0; id <= kLastFilterId; ++id) {
    SCOPED_TRACE(id);
    std::vector<Entry> entries(2);
    StreamReport s;
    s.filter = static_cast<u8>(id);
    for (u32 i = 0; i < 2; ++i) {
      entries[i].name = "xl/worksheets/sheet" + std::to_string(i) + ".xml";
      entries[i].size = 5000 + i;
      s.members.push_back(i);
      if (WholeFilter(s.filter) != nullptr) s.filtered_sizes.push_back(1200 + 7 * i);
    }
    const Bytes image = WriteTables(entries, {}, {s}, 0);
    const Bytes blob(image.begin() + 7, image.end() - 4);
    Bytes packed;
    ASSERT_TRUE(tables::Encode(blob.data(), blob.size(), false, false, packed, nullptr));
    EXPECT_TRUE(DecodesTo(packed, blob));
  }
}

TEST(TablesCodec, EmptyFrontGivesTheSixtyTwoBytePayload) {
  const Bytes blob = {0, 0, 0};
  Bytes expected = {0x01, 0x02, 0x00, 0x00, 0x00, 0x01};
  expected.resize(62, 0x00);  // 28 empty raw items
  const Bytes payload = Encoded(blob, false);
  EXPECT_EQ(payload, expected);
  EXPECT_TRUE(DecodesTo(payload, blob));
  Bytes no_step = payload;
  no_step[5] = 0;
  EXPECT_FALSE(DecodesTo(no_step, blob));
}

TEST(TablesCodec, RunsAndSingleBytesAreStoredDirectly) {
  // Ten "flags" bytes of 0 are a run; one is stored raw.
  const Bytes ten = Encoded(FilesBlob(10, 0), false);
  EXPECT_EQ(Bytes(ten.begin() + 2, ten.begin() + 9), (Bytes{10, 0, 0, 1, 0x04, 0x0A, 0x00}));
  const Bytes one = Encoded(FilesBlob(1, 0), false);
  EXPECT_EQ(Bytes(one.begin() + 2, one.begin() + 9), (Bytes{1, 0, 0, 1, 0x00, 0x01, 0x00}));
}

TEST(TablesCodec, FrontAndIndexBodiesRoundTrip) {
  for (int folders : {1, 20, 400}) {
    const kavtest::TablesFixture t = kavtest::MakeTablesFixture(folders, 25);
    const Bytes front = kavtest::FrontBody(t);
    const Bytes index = kavtest::IndexBody(t);
    for (bool penalise : {false, true}) {
      std::vector<tables::StreamStat> stats;
      const Bytes packed_front = Encoded(front, false, penalise, &stats);
      EXPECT_GE(stats.size(), 28u);
      EXPECT_TRUE(DecodesTo(packed_front, front)) << folders;
      EXPECT_EQ(packed_front[1], 2) << "component names";
      u64 stored = 6;  // mode, flags and the four one-byte counts at least
      for (const tables::StreamStat& s : stats) stored += s.stored_size;
      EXPECT_LE(stored, packed_front.size());
      const Bytes packed_index = Encoded(index, true, penalise);
      EXPECT_TRUE(DecodesTo(packed_index, index)) << folders;
      EXPECT_EQ(packed_index[1], 3);
      if (folders == 400) {
        EXPECT_LT(packed_front.size() * 2, front.size());
        EXPECT_LT(packed_index.size() * 2, index.size());
      }
    }
  }
}

// The front tables of `files` empty files in one folder, named in `depth`
// folders of `length` bytes each.
Bytes DeepNamesBlob(int depth, int length, int files) {
  std::string folder;
  for (int level = 0; level < depth; ++level) {
    folder += std::string(length, static_cast<char>('a' + level)) + "/";
  }
  std::vector<Entry> entries(files);
  for (int i = 0; i < files; ++i) entries[i].name = folder + "f" + std::to_string(i);
  const Bytes image = WriteTables(entries, {}, {}, 0);
  return Bytes(image.begin() + 7, image.end() - 4);
}

// Asked for a payload of at least some length, the codec stores some items
// less tightly: the payload reaches that length, far short of every item
// stored raw, and decodes to the same tables. What is already
// that long is the payload made without asking, and a length no way of
// storing the items reaches is refused.
TEST(TablesEncode, PayloadOfAtLeastALength) {
  const Bytes blob = DeepNamesBlob(4, 250, 5000);
  const Bytes free = Encoded(blob, false, true);
  for (u64 least : {free.size() + 1, u64{4033}, u64{20000}}) {
    SCOPED_TRACE(least);
    Bytes out;
    ASSERT_TRUE(tables::Encode(blob.data(), blob.size(), false, true, out, nullptr, 0, least));
    EXPECT_GE(out.size(), least);
    EXPECT_LT(out.size(), 2 * least);
    EXPECT_TRUE(DecodesTo(out, blob));
  }
  Bytes same;
  ASSERT_TRUE(tables::Encode(blob.data(), blob.size(), false, true, same, nullptr, 0, free.size()));
  EXPECT_EQ(same, free);
  Bytes none;
  EXPECT_FALSE(
      tables::Encode(blob.data(), blob.size(), false, true, none, nullptr, 0, blob.size()));
  EXPECT_TRUE(none.empty());
}

// What the decoder holds on its way stays within what it is allowed:
// tables of every shape decode within DecodeHeld, and fail when they are
// allowed less than their columns take.
TEST(TablesDecode, HoldsWithinWhatItIsAllowed) {
  const struct {
    const char* shape;
    Bytes blob;
    bool with_header;
  } cases[] = {
      {"tree", kavtest::FrontBody(kavtest::MakeTablesFixture(400, 25)), false},
      {"index", kavtest::IndexBody(kavtest::MakeTablesFixture(400, 25)), true},
      {"empty files", FilesBlob(30000, 0), false},
      {"files of a size", FilesBlob(30000, 12345), false},
      {"long names", DeepNamesBlob(4, 250, 2000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    const Bytes payload = Encoded(c.blob, c.with_header);
    Bytes out(c.blob.size());
    const auto decodes = [&](u64 held_most) {
      return tables::Decode(payload.data(), payload.size(), out.data(), out.size(), held_most);
    };
    ASSERT_TRUE(decodes(tables::DecodeHeld(c.blob.size())));
    EXPECT_EQ(out, c.blob);
    EXPECT_FALSE(decodes(1024));
  }
}

// The cache and the worker threads change nothing in the payload.
TEST(TablesCodec, EncodingIsRepeatable) {
  const Bytes index = kavtest::IndexBody(kavtest::MakeTablesFixture(400, 25));
  const Bytes first = Encoded(index, true);
  EXPECT_EQ(Encoded(index, true), first);
}

TEST(TablesCodec, CodecObjectAndSharedDecoder) {
  const std::unique_ptr<Codec> codec = tables::MakeTablesCodec();
  EXPECT_EQ(codec->Id(), kCodecTables);
  EXPECT_EQ(codec->Name(), "tables");
  EXPECT_EQ(codec->EncodeMemory(1000), 8000u + 16777216u);
  EXPECT_EQ(codec->Speed(false), 100.0);
  EXPECT_EQ(codec->Speed(true), 100.0);
  EXPECT_EQ(codec->MaxBlock(), 1073741824u);
  const Bytes front = kavtest::FrontBody(kavtest::MakeTablesFixture());
  Bytes payload = {9};
  ASSERT_TRUE(codec->Encode(front.data(), front.size(), {}, payload));
  EXPECT_EQ(payload[0], 9);
  payload.erase(payload.begin());
  const Codec* shared = DecoderFor(kCodecTables);
  ASSERT_NE(shared, nullptr);
  Bytes out(front.size());
  ASSERT_TRUE(shared->Decode(payload.data(), payload.size(), out.data(), out.size(), nullptr));
  EXPECT_EQ(out, front);
}

TEST(TablesCodec, BlobsTheModelCannotReproduceAreRefused) {
  const Bytes sound = FilesBlob(2, 5);  // 02 | 00 02 'f' '0' 00 05 04 | 00 02 'f' '1' 00 05 04 | 00 00
  ASSERT_EQ(sound, (Bytes{2, 0, 2, 'f', '0', 0, 5, 4, 0, 2, 'f', '1', 0, 5, 4, 0, 0}));
  auto changed = [&](std::size_t at, Bytes with, std::size_t drop = 1) {
    Bytes b = sound;
    b.erase(b.begin() + at, b.begin() + at + drop);
    b.insert(b.begin() + at, with.begin(), with.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes blob;
  } cases[] = {
      {"empty", {}},
      {"non-minimal size", changed(6, {0x85, 0x00})},
      {"non-minimal count", changed(0, {0x82, 0x00})},
      {"class 255", changed(7, {255})},
      {"flags above 63", changed(1, {64})},
      {"zero byte in a name", changed(3, {0})},
      {"duplicate of another size", {2, 0, 2, 'f', '0', 0, 5, 4, 2, 2, 'f', '1', 0, 6, 4, 0, 0, 0}},
      {"byte left over", changed(16, {0, 0})},
      {"cut", Bytes(sound.begin(), sound.end() - 1)},
  };
  for (const Case& c : cases) {
    Bytes out = {1, 2};
    EXPECT_FALSE(tables::Encode(c.blob.data(), c.blob.size(), false, false, out, nullptr))
        << c.name;
    EXPECT_EQ(out, (Bytes{1, 2})) << c.name;
  }
  const Bytes duplicate = {2, 0, 2, 'f', '0', 0, 5, 4, 2, 2, 'f', '1', 0, 5, 4, 0, 0, 0};
  EXPECT_TRUE(DecodesTo(Encoded(duplicate, false), duplicate));
  const Bytes of_folder = {2, 1, 2, 'f', '0', 0, 2, 2, 'f', '1', 0, 5, 4, 0, 0, 0};
  Bytes out;
  EXPECT_FALSE(tables::Encode(of_folder.data(), of_folder.size(), false, false, out, nullptr));
}

TEST(TablesCodec, IndexBodyNeedsItsHeader) {
  Bytes index = kavtest::IndexBody(kavtest::MakeTablesFixture(2, 3));
  Bytes out;
  index[0] = 'N';
  EXPECT_FALSE(tables::Encode(index.data(), index.size(), true, false, out, nullptr));
  const Bytes short_header = {'M', 'K', 'A', 'V', 1, 0};
  EXPECT_FALSE(tables::Encode(short_header.data(), 6, true, false, out, nullptr));
  EXPECT_TRUE(out.empty());
}

TEST(TablesCodec, CopyBodyEndFindsTheEndOfTheTables) {
  const kavtest::TablesFixture t = kavtest::MakeTablesFixture(3, 4);
  const Bytes image = WriteTables(t.entries, t.recipes, t.streams, 1);
  const Bytes index = kavtest::IndexBody(t);
  u64 end = 0;
  ASSERT_TRUE(tables::CopyBodyEnd(index.data(), index.size(), &end));
  EXPECT_EQ(end, image.size() - 4);
  EXPECT_FALSE(tables::CopyBodyEnd(index.data(), index.size() - 1, &end));
}

// ---- Decoding damaged payloads ----

// One file "a" of size 5 and class `file_class` (255: as before), time 0:
// 28 items written by hand.
Bytes HandPayload(u8 file_class) {
  Bytes p = {0x01, 0x02, 1, 0, 0, 1};
  const Bytes items[] = {
      {0, 1, 0},           // flags
      {0, 1, 1},           // name prefix: the suffix alone
      {0, 2, 'a', 0},      // name suffix
      {0, 1, 64},          // mtime token: a new time
      {0, 1, 0},           // mtime new
      {0, 0},              // mtime far
      {0, 0},              // mode
      {0, 0},              // link
      {0, 1, 5},           // size
      {0, 0},              // dup
      {0, 1, file_class},  // class
  };
  for (const Bytes& item : items) p.insert(p.end(), item.begin(), item.end());
  for (int i = 11; i < 28; ++i) p.insert(p.end(), {0, 0});
  return p;
}

TEST(TablesDecode, HandWrittenPayload) {
  const Bytes blob = {1, 0, 1, 'a', 0, 5, 4, 0, 0};
  EXPECT_TRUE(DecodesTo(HandPayload(4), blob));
  // 255 means the bucket's last class, and this bucket has none yet.
  EXPECT_FALSE(DecodesTo(HandPayload(255), {1, 0, 1, 'a', 0, 5, 255, 0, 0}));
  // A raw size beyond the blob size + 8 fails before anything is made.
  Bytes big = {0x01, 0x02, 0, 0, 0, 1, 0, 12};
  big.resize(big.size() + 12, 0);
  EXPECT_FALSE(DecodesTo(big, {0, 0, 0}));
}

// Under a limit, a trial that does not fit is not made and its method is not
// weighed; what comes out still decodes to the blob. A limit that holds every
// trial gives the form of no limit, byte for byte.
TEST(TablesEncode, TrialsKeepToTheMemoryGiven) {
  const Bytes front = kavtest::FrontBody(kavtest::MakeTablesFixture(300, 20));
  const Bytes free_form = Encoded(front, false, true);
  const struct {
    u64 memory;
    std::vector<int> methods;  // the methods an item may take
  } cases[] = {
      {u64{1} << 30, {0, 1, 2, 3, 4, 5}},
      {u64{2} << 20, {0, 1, 2, 4}},  // the rANS trials of these items, not zstd's or bsc's
      {1, {0, 4}},                   // no trial: raw, or a run of one byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memory);
    Bytes out;
    std::vector<tables::StreamStat> stats;
    ASSERT_TRUE(
        tables::Encode(front.data(), front.size(), false, true, out, &stats, c.memory));
    EXPECT_TRUE(DecodesTo(out, front));
    for (const tables::StreamStat& item : stats) {
      EXPECT_NE(std::find(c.methods.begin(), c.methods.end(), item.method), c.methods.end())
          << item.name << " took method " << item.method;
    }
    if (c.memory == u64{1} << 30) EXPECT_EQ(out, free_form);
  }
}

TEST(TablesDecode, DamagedPayloadsFail) {
  const Bytes front = kavtest::FrontBody(kavtest::MakeTablesFixture());
  const Bytes payload = Encoded(front, false);
  auto with = [&](std::size_t at, u8 value) {
    Bytes b = payload;
    b[at] = value;
    return b;
  };
  Bytes longer = payload;
  longer.push_back(0);
  const Bytes shorter(payload.begin(), payload.end() - 1);
  EXPECT_FALSE(DecodesTo(with(0, 2), front));
  EXPECT_FALSE(DecodesTo(with(1, 4), front));
  EXPECT_FALSE(DecodesTo(longer, front));
  EXPECT_FALSE(DecodesTo(shorter, front));
  for (u64 size : {front.size() - 1, front.size() + 1, u64{0}}) {
    Bytes dst(size + 1, 0xEE);
    EXPECT_FALSE(tables::Decode(payload.data(), payload.size(), dst.data(), size)) << size;
    EXPECT_EQ(dst[size], 0xEE) << "nothing written past dst_size";
  }
  EXPECT_FALSE(DecodesTo(Bytes{1}, {0, 0, 0}));
}

// Names of 2 MiB, each the whole previous one, cost 19 bits apiece: a small
// payload claims far more name bytes than the blob may hold. Decoding stops
// at the first write past the blob size instead of copying them all.
TEST(TablesDecode, WorkStopsAtTheOutputLimit) {
  const u64 entries = 1600000;
  const u64 name = u64{1} << 21;
  auto item = [](Bytes& p, const Bytes& raw) {
    if (raw.size() < 2) {
      p.push_back(0);
      PutLeb128(p, raw.size());
      p.insert(p.end(), raw.begin(), raw.end());
      return;
    }
    Bytes coded;
    ASSERT_TRUE(MakeCodec("zstd-3")->Encode(raw.data(), raw.size(), {}, coded));
    p.push_back(5);
    PutLeb128(p, raw.size());
    PutLeb128(p, coded.size());
    p.insert(p.end(), coded.begin(), coded.end());
  };
  Bytes p = {0x01, 0x00};
  for (u64 count : {entries, u64{0}, u64{0}, u64{1}}) PutLeb128(p, count);
  item(p, Bytes(entries, 0x01));  // folders
  Bytes prefixes(entries, 84);    // 2^21: token 84 and 19 zero bits
  prefixes[0] = 0;
  item(p, prefixes);
  item(p, Bytes((19 * (entries - 1) + 7) / 8, 0));
  Bytes suffixes(name + entries, 0);
  std::fill(suffixes.begin(), suffixes.begin() + name, 'a');
  item(p, suffixes);
  Bytes tokens(entries, 0);
  tokens[0] = 64;
  item(p, tokens);
  item(p, {0});  // mtime new
  for (int i = 5; i < 28; ++i) item(p, {});
  ASSERT_LT(p.size(), 100000u);
  Bytes out(4000000);
  // Copying every claimed name would take hours of processor time; two
  // minutes of it only guard against that, whatever the machine's speed.
  const double start = kavtest::ProcessCpuSeconds();
  EXPECT_FALSE(tables::Decode(p.data(), p.size(), out.data(), out.size()));
  EXPECT_LT(kavtest::ProcessCpuSeconds() - start, 120.0);
}

// Every cut fails; every flipped byte fails or rebuilds some blob of the
// asked size, never reading or writing out of bounds (checked under the
// sanitizers).
TEST(TablesDecode, CorruptionSweep) {
  for (bool header : {false, true}) {
    const kavtest::TablesFixture t = kavtest::MakeTablesFixture(6, 10);
    const Bytes blob = header ? kavtest::IndexBody(t) : kavtest::FrontBody(t);
    const Bytes payload = Encoded(blob, header);
    Bytes out(blob.size());
    for (std::size_t cut = 0; cut < payload.size(); ++cut) {
      ASSERT_FALSE(tables::Decode(payload.data(), cut, out.data(), out.size())) << cut;
    }
    for (std::size_t i = 0; i < payload.size(); ++i) {
      for (u8 flip : {0x01, 0x80, 0xFF}) {
        Bytes bad = payload;
        bad[i] ^= flip;
        (void)tables::Decode(bad.data(), bad.size(), out.data(), out.size());
      }
    }
  }
}

// ---- The column model ----

tables::Model Modelled(const Bytes& blob, bool header, bool components) {
  tables::Model m;
  EXPECT_TRUE(tables::Analyze(blob.data(), blob.size(), header, components, &m));
  return m;
}

Bytes NamesBlob(const std::vector<std::string>& names) {
  std::vector<Entry> entries;
  for (const std::string& n : names) {
    Entry e;
    e.name = n;
    e.is_dir = true;
    entries.push_back(e);
  }
  const Bytes image = WriteTables(entries, {}, {}, 0);
  return Bytes(image.begin() + 7, image.end() - 4);
}

TEST(TablesModel, ComponentAndBytePrefixNames) {
  const Bytes blob = NamesBlob({"a/b/c", "a/x", "a", "a", "a/xy"});
  const tables::Model c = Modelled(blob, false, true);
  // The name before the first is one empty component: the first name is the
  // suffix alone, p - m = 1 - 0.
  EXPECT_EQ(c.columns[tables::kNamePrefix].numbers, (std::vector<u64>{1, 2, 4, 2, 0}));
  const std::string suffix("a/b/c\0x\0xy\0", 11);
  EXPECT_EQ(c.columns[tables::kNameSuffix].bytes, Bytes(suffix.begin(), suffix.end()));
  const tables::Model b = Modelled(blob, false, false);
  EXPECT_EQ(b.columns[tables::kNamePrefix].numbers, (std::vector<u64>{0, 2, 1, 1, 1}));
  for (const tables::Model* m : {&c, &b}) {
    Bytes out;
    EXPECT_TRUE(tables::Synthesize(*m, blob.size(), &out));
    EXPECT_EQ(out, blob);
    EXPECT_FALSE(tables::Synthesize(*m, blob.size() - 1, &out));
    EXPECT_FALSE(tables::Synthesize(*m, blob.size() + 1, &out));
  }
  tables::Model bad = c;
  bad.columns[tables::kNamePrefix].numbers[2] = 5;  // above twice 2 components
  Bytes out;
  EXPECT_FALSE(tables::Synthesize(bad, blob.size(), &out));
}

// Times t, u, t, seventy others, t: the last t has left the recent list.
TEST(TablesModel, RecentAndOlderTimes) {
  std::vector<Entry> entries;
  auto add = [&](i64 seconds) {
    Entry e;
    e.name = "d" + std::to_string(entries.size());
    e.is_dir = true;
    e.mtime = seconds * 1000000000;
    entries.push_back(e);
  };
  add(1000);
  add(2000);
  add(1000);
  for (int i = 0; i < 70; ++i) add(3000 + i);
  add(1000);
  const Bytes image = WriteTables(entries, {}, {}, 0);
  const Bytes blob(image.begin() + 7, image.end() - 4);
  const tables::Model m = Modelled(blob, false, true);
  Bytes tokens = {64, 64, 1};
  tokens.insert(tokens.end(), 70, 64);
  tokens.push_back(65);
  EXPECT_EQ(m.columns[tables::kMtimeToken].bytes, tokens);
  EXPECT_EQ(m.columns[tables::kMtimeFar].numbers, (std::vector<u64>{71}));
  // Whole seconds: the step is a multiple of 2 x 10^9 (zigzag of nanoseconds).
  EXPECT_EQ(m.mtime_step % 2000000000, 0u);
  EXPECT_EQ(m.columns[tables::kMtimeNew].numbers[0], 2000u);  // zigzag(1000 s / 1 s)
  Bytes out;
  EXPECT_TRUE(tables::Synthesize(m, blob.size(), &out));
  EXPECT_EQ(out, blob);
}

// "txt" and "gab" share bucket 2741, "TXT" lies in 1872, names without an
// extension share 3084; a class equal to its bucket's last is stored as 255.
TEST(TablesModel, ClassesByExtensionBucket) {
  std::vector<Entry> entries;
  for (const char* name : {"a.txt", "b.gab", "c.TXT", "readme", "dir.d/readme", ".profile",
                           "x.profile"}) {
    Entry e;
    e.name = name;
    e.file_class = 3;
    entries.push_back(e);
  }
  const Bytes image = WriteTables(entries, {}, {}, 0);
  const Bytes blob(image.begin() + 7, image.end() - 4);
  const tables::Model m = Modelled(blob, false, true);
  EXPECT_EQ(m.columns[tables::kClass].bytes, (Bytes{3, 255, 3, 3, 255, 3, 255}));
}

TEST(TablesModel, NumberTokens) {
  struct Case {
    u64 value;
    Bytes tokens;
    Bytes bits;
  } cases[] = {
      {15, {15}, {}},
      {16, {16}, {0x00}},
      {23, {17}, {0x03}},  // 0b10111: top bit 4, next two 01, low bits 11
      {u64{1} << 63, {252}, Bytes(8, 0x00)},
      {~u64{0}, {255}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}},
  };
  for (const Case& c : cases) {
    Bytes tokens, bits;
    tables::ToTokens({c.value}, &tokens, &bits);
    EXPECT_EQ(tokens, c.tokens) << c.value;
    EXPECT_EQ(bits, c.bits) << c.value;
    std::vector<u64> back;
    ASSERT_TRUE(tables::FromTokens(tokens, bits, &back));
    EXPECT_EQ(back, std::vector<u64>{c.value});
  }
  std::vector<u64> many;
  u64 v = 1;
  for (int i = 0; i < 60; ++i, v *= 3) many.push_back(v ^ (v >> 5));
  Bytes tokens, bits;
  tables::ToTokens(many, &tokens, &bits);
  std::vector<u64> back;
  ASSERT_TRUE(tables::FromTokens(tokens, bits, &back));
  EXPECT_EQ(back, many);
  ASSERT_FALSE(bits.empty());
  Bytes longer = bits;
  longer.push_back(0);
  EXPECT_FALSE(tables::FromTokens(tokens, longer, &back));
  const Bytes shorter(bits.begin(), bits.end() - 1);
  EXPECT_FALSE(tables::FromTokens(tokens, shorter, &back));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
