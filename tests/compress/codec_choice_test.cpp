#include "core/compress/codec_choice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/detect.h"
#include "core/common/parallel_for.h"
#include "core/container/byte_adapters.h"
#include "core/container/tiers.h"
#include "core/filters/filter_ids.h"
#include "tests/support/cancel_run.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;

constexpr u64 kMiB = u64{1} << 20;

// Files made of a pattern repeated up to a size, so that large streams need
// no memory. Reads of `fail` fail.
class PatternFiles final : public EntryReader {
 public:
  struct File {
    std::shared_ptr<const Bytes> pattern;
    u64 size;
  };

  bool Read(u64 index, u64 offset, u8* buffer, u64 n) override {
    return ReadAt(index, offset, buffer, n);
  }
  bool ReadAt(u64 index, u64 offset, u8* buffer, u64 n) override {
    if (index == fail || index >= files.size()) return false;
    const File& f = files[index];
    if (offset > f.size || n > f.size - offset) return false;
    const Bytes& p = *f.pattern;
    for (u64 done = 0; done < n;) {
      const u64 at = (offset + done) % p.size();
      const u64 take = std::min<u64>(n - done, p.size() - at);
      std::memcpy(buffer + done, p.data() + at, take);
      done += take;
    }
    ++reads;
    return true;
  }

  std::vector<File> files;
  u64 fail = kAllOnes;
  std::atomic<u64> reads{0};  // successful reads so far
};

// A codec this build lacks (kavcm and the like), for the rules that depend on
// one. A trailing level number in the name costs that many GiB of memory.
class FakeCodec final : public Codec {
 public:
  FakeCodec(std::string name, u8 id, u64 max_block) : name_(std::move(name)), id_(id), max_(max_block) {}
  u8 Id() const override { return id_; }
  const std::string& Name() const override { return name_; }
  bool Encode(const u8*, u64, const BlockHint&, std::vector<u8>&) const override { return false; }
  bool Decode(const u8*, u64, u8*, u64, Progress*) const override { return false; }
  u64 MaxBlock() const override { return max_; }
  u64 EncodeMemory(u64 size) const override {
    const std::size_t digits = name_.find_last_not_of("0123456789") + 1;
    if (digits == name_.size()) return Codec::EncodeMemory(size);
    return std::stoull(name_.substr(digits)) * 1024 * kMiB;
  }

 private:
  std::string name_;
  u8 id_;
  u64 max_;
};

// Makes kavcm names (any level) and "small-N" (MaxBlock N) as fakes, every
// other name as this build does.
std::unique_ptr<Codec> MakeWithFakes(const std::string& name) {
  if (name.rfind("kavcm-", 0) == 0) return std::make_unique<FakeCodec>(name, kCodecKavcm, 1 << 30);
  if (name.rfind("small-", 0) == 0) {
    return std::make_unique<FakeCodec>(name, kCodecLz, std::stoull(name.substr(6)));
  }
  return MakeCodec(name);
}

std::shared_ptr<const Bytes> Share(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

Bytes Cut(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

Bytes Lines(const std::string& line, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += line + "\n";
  return Bytes(text.begin(), text.end());
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Lines of two commas each whose lengths differ, so that only the separator
// count makes them alike.
Bytes Csv(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += std::to_string(i * 37) + "," + std::string(i % 5 + 1, 'a') + ",x\n";
  }
  return Bytes(text.begin(), text.end());
}

// Text scrambled with a random key stream: only unscrambling (the stand-in
// filter below) makes it codable.
Bytes Scrambled() {
  Bytes b = kavtest::SampleText();
  const Bytes key = kavtest::SampleRandom(b.size(), 11);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] ^= key[i];
  return b;
}

// x86-64 code of `n` bytes: calls to 64 functions and RIP-relative loads of
// 32 globals among common short instructions. Unlike a real executable (the
// test binary, which sanitizers change) it gains from the x64 filter, more
// than from the x86 one, in every build.
Bytes X64Code(std::size_t n) {
  const Bytes filler[] = {{0x48, 0x89, 0xC7}, {0x31, 0xC0},       {0x48, 0x83, 0xEC, 0x28},
                          {0xC3},             {0x55},             {0x5D},
                          {0x48, 0x85, 0xC0}, {0x74, 0x0A},       {0x0F, 0x1F, 0x44, 0x00, 0x00},
                          {0x48, 0x8D, 0x4C, 0x24, 0x20}, {0x89, 0xD8}, {0x41, 0x5C}};
  Bytes code;
  u32 x = 12345;
  const auto next = [&] { return x = x * 1103515245 + 12345, x >> 16; };
  const auto put32 = [&](u32 v) {
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<u8>(v >> (8 * i)));
  };
  while (code.size() < n) {
    const u32 pick = next() % 10;
    const u32 pos = static_cast<u32>(code.size());
    if (pick < 3) {
      code.push_back(0xE8);
      put32(static_cast<u32>(n / 64 * (next() % 64)) - (pos + 5));
    } else if (pick < 5) {
      code.insert(code.end(), {0x48, 0x8B, 0x05});
      put32(static_cast<u32>(n + 4096 * (next() % 32)) - (pos + 7));
    } else {
      const Bytes& f = filler[next() % std::size(filler)];
      code.insert(code.end(), f.begin(), f.end());
    }
  }
  code.resize(n);
  return code;
}

// One stream and everything its choice reads, "fast" unless changed.
struct Pick {
  explicit Pick(u8 file_class, u8 kind = 0) {
    settings.tier = FindTier("fast");
    stream.file_class = file_class;
    stream.kind = kind;
  }

  Pick& Member(Bytes data) {
    const u64 size = data.size();
    return Member(Share(std::move(data)), size);
  }
  Pick& Member(std::shared_ptr<const Bytes> pattern, u64 size) {
    Entry e;
    e.name = std::string("f").append(std::to_string(entries.size()));
    e.size = size;
    e.file_class = stream.file_class;
    entries.push_back(e);
    files.files.push_back({std::move(pattern), size});
    stream.members.push_back(static_cast<u32>(entries.size() - 1));
    stream.size += size;
    return *this;
  }

  bool Run() {
    const CodecChoiceInputs in{files, entries, settings, math, make};
    return ChooseStreamCodec(in, stream, &choice);
  }

  std::string Codec() const { return choice.codec == nullptr ? "" : choice.codec->Name(); }

  std::vector<Entry> entries;
  PatternFiles files;
  Settings settings;
  bool math = false;
  CodecMaker make = MakeCodec;
  StreamReport stream;
  StreamChoice choice;
};

TEST(CodecChoice, FastTierByClassAndContent) {
  struct Case {
    const char* what;
    u8 file_class;
    u8 kind;
    Bytes data;
    bool large_group;
    const char* codec;
    u8 filter;
  };
  const Bytes random = kavtest::SampleRandom(262144, 3);
  const std::vector<Case> cases = {
      {"text", kClassText, 0, kavtest::SampleText(), false, "bsc-e1", kFilterNone},
      {"code", kClassCode, 0, kavtest::SampleSource(), false, "bsc-e1", kFilterNone},
      // The x64 test binary: the trials find the x64 filter best.
      {"executable", kClassExecutable, kCodeUnknown, X64Code(kMiB), false, "lzma-1",
       kFilterX64},
      {"x64 executable", kClassExecutable, kCodeX64, kavtest::SampleElf(), false, "lzma-1",
       kFilterX64},
      {"BMP image", kClassMedia, kMediaBmp, kavtest::SampleImage(), false, "bsc-e1", kFilterBmp},
      {"random media is stored", kClassMedia, kMediaNone, random, false, "store", kFilterNone},
      {"deflate output is stored", kClassCompressed, 0, kavtest::SampleCompressed(), false,
       "store", kFilterNone},
      {"compressible 'compressed' file", kClassCompressed, 0, kavtest::SampleText(), false,
       "bsc-e1", kFilterNone},
      // The JPEG filter recompresses the images itself: stored, no trial.
      {"random JPEG", kClassCompressed, 1, random, false, "store", kFilterJpeg},
      {"compressible JPEG", kClassCompressed, 1, kavtest::SampleText(), false, "store",
       kFilterJpeg},
      {"random binary", kClassBinary, 0, random, false, "store", kFilterNone},
      {"65535 random bytes are never incompressible", kClassBinary, 0,
       kavtest::SampleRandom(65535, 4), false, "bsc-e1", kFilterNone},
      {"large group of compressed files: no trial", kClassCompressed, 0, random, true, "bsc-e1",
       kFilterNone},
      {"large group of binary files: no histogram test", kClassBinary, 0, random, true, "bsc-e1",
       kFilterNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pick p(c.file_class, c.kind);
    p.stream.large_group = c.large_group;
    p.Member(c.data);
    ASSERT_TRUE(p.Run());
    EXPECT_EQ(p.Codec(), c.codec);
    EXPECT_EQ(p.stream.filter, c.filter);
    EXPECT_EQ(p.choice.error, "");
    EXPECT_EQ(p.choice.probe_candidate, 0);
    ASSERT_FALSE(p.choice.candidates.empty());
    if (p.Codec() == "store") {
      EXPECT_EQ(p.choice.codec, &SharedStoreCodec());
    } else {
      EXPECT_EQ(p.choice.codec, p.choice.candidates[0].get());
    }
  }
}

// The streaming filters follow the code kind, the media kind or the explicit
// filter (the unwind filter only as asked for: the driver tests the files
// first); .NET code is flagged for the driver's .NET check; worksheets get
// the spreadsheet filter; ids this build lacks are never set. The whole-file
// filters change a file's length, so they are never applied in place.
TEST(CodecChoice, FilterByKindAndExplicitFilter) {
  for (int id = 0; id <= 255; ++id) {
    const bool whole = id == kFilterXlsx || id == kFilterJpeg;
    const bool available = id == kFilterNone || id == kFilterX86 || id == kFilterX64 ||
                           id == kFilterDotnet || (id >= kFilterArm64 && id <= kFilterRiscv) ||
                           whole || id == kFilterX64Unwind;
    EXPECT_EQ(FilterAvailable(static_cast<u8>(id)), available) << id;
    Bytes call = {0xE8, 0, 0, 0, 0};
    EXPECT_EQ(ApplyAvailableFilter(static_cast<u8>(id), call.data(), call.size()),
              available && !whole)
        << id;
    // Only the x86 filters find the call.
    EXPECT_EQ(call[1], id == kFilterX86 || id == kFilterX64 || id == kFilterX64Unwind ? 5 : 0)
        << id;
  }
  struct Case {
    u8 file_class;
    u8 kind;
    i32 filter;
    Bytes data;
    u8 expected;
  };
  std::vector<Case> cases;
  const u8 by_kind[] = {kFilterX64,      kFilterX86, kFilterX64, kFilterNone, kFilterArm64,
                        kFilterArmThumb, kFilterArm, kFilterRiscv, kFilterNone, kFilterNone};
  for (u8 kind = 0; kind <= 9; ++kind) {
    cases.push_back({kClassExecutable, kind, -1, X64Code(kMiB), by_kind[kind]});
    cases.push_back({kClassBinary, kind, -1, X64Code(kMiB), by_kind[kind]});
  }
  cases.push_back({kClassMedia, kMediaBmp, -1, kavtest::SampleImage(), kFilterBmp});
  cases.push_back({kClassText, 1, -1, kavtest::SampleText(), kFilterXlsx});
  for (i32 filter : {0, 1, 2, 3, 10, 12, 13, 14, 200}) {
    const u8 expected = FilterAvailable(static_cast<u8>(filter)) ? static_cast<u8>(filter) : 0;
    cases.push_back({kClassExecutable, kCodeX86, filter, kavtest::SampleElf(), expected});
    cases.push_back({kClassText, 0, filter, kavtest::SampleText(), expected});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.file_class} << " kind " << int{c.kind} << " filter "
                                    << c.filter);
    for (const char* codec : {"", "zstd-9"}) {
      Pick p(c.file_class, c.kind);
      p.settings.codec = codec;
      p.settings.filter = c.filter;
      p.Member(Cut(c.data, kMiB));
      ASSERT_TRUE(p.Run());
      EXPECT_EQ(p.stream.filter, c.expected);
      EXPECT_EQ(p.choice.dotnet_candidate, c.kind == kCodeDotnet && c.filter < 0 ? 1 : 0);
      EXPECT_NE(p.Codec(), "store");
    }
  }
}

TEST(CodecChoice, ExplicitCodecSkipsTheStoreTests) {
  struct Case {
    const char* codec;
    u8 file_class;
    u8 kind;
    Bytes data;
  };
  const Bytes random = kavtest::SampleRandom(kMiB, 5);
  const std::vector<Case> cases = {
      {"zstd-9", kClassCompressed, 0, random},
      {"lzma-6", kClassCompressed, 1, random},  // no JPEG store choice either
      {"bsc-e2", kClassBinary, 0, random},
      {"store", kClassText, 0, kavtest::SampleText()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    Pick p(c.file_class, c.kind);
    p.settings.tier = nullptr;
    p.settings.codec = c.codec;
    p.Member(c.data);
    ASSERT_TRUE(p.Run());
    EXPECT_EQ(p.Codec(), c.codec);
    ASSERT_EQ(p.choice.candidates.size(), 1u);
    EXPECT_EQ(p.choice.codec, p.choice.candidates[0].get());
  }
}

TEST(CodecChoice, MediaListsAndBlockLimitsPickTheCandidate) {
  Tier tier = *FindTier("balanced");
  tier.codecs[kClassMedia] = {"lzma-1"};
  tier.codecs[kClassText] = {"small-100", "small-200"};
  const auto text = Share(kavtest::SampleText());
  const u64 limit = tier.media_limit;
  struct Case {
    const char* what;
    u8 file_class;
    u8 kind;
    u64 size;
    const char* codec;
  };
  const std::vector<Case> cases = {
      {"media below the limit: the media list", kClassMedia, kMediaNone, limit - 1, "kavcm-bal"},
      {"media at the limit: its second name", kClassMedia, kMediaNone, limit, "bsc-e2"},
      {"WAV at the limit", kClassMedia, kMediaWav, limit, "bsc-e2"},
      {"BMP: empty media list, the class list", kClassMedia, kMediaBmp, 1000, "lzma-1"},
      {"the first codec whose blocks are large enough", kClassText, 0, 100, "small-100"},
      {"the next one", kClassText, 0, 101, "small-200"},
      {"none large enough: the last", kClassText, 0, 300, "small-200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pick p(c.file_class, c.kind);
    p.settings.tier = &tier;
    p.make = MakeWithFakes;
    p.Member(text, c.size);
    ASSERT_TRUE(p.Run());
    EXPECT_EQ(p.Codec(), c.codec);
  }
}

TEST(CodecChoice, GroupedStreamsTakeALongRangeCodecOrAKavcmLevel) {
  struct Case {
    const char* what;
    const char* tier;
    u8 file_class;
    u64 size;
    u8 level;  // as stream forming left it
    u64 memory;
    const char* codec;
    u8 level_after;
  };
  const u64 gib = 1024 * kMiB;
  const std::vector<Case> cases = {
      {"balanced executable: the long-range codec", "balanced", kClassExecutable, 3 * kMiB, 8, 0,
       "lzma-1", 4},
      {"fast executable: its own lzma list", "fast", kClassExecutable, 3 * kMiB, 7, 0, "lzma-1", 4},
      {"fast binary: bsc is no long-range codec", "fast", kClassBinary, 3 * kMiB, 7, 0, "zstd-9",
       4},
      {"256 KiB is bucket 0", "fast", kClassBinary, 262144, 7, 0, "zstd-9", 0},
      {"one byte more is bucket 1", "fast", kClassBinary, 262145, 7, 0, "zstd-9", 1},
      {"64 MiB is bucket 8", "fast", kClassMedia, 64 * kMiB, 7, 0, "zstd-9", 8},
      {"above 64 MiB is bucket 9", "fast", kClassMedia, 64 * kMiB + 1, 7, 0, "zstd-9", 9},
      {"supermax text, memory for level 9", "supermax", kClassText, kMiB, 9, 10 * gib,
       "kavcm-super9", 9},
      {"supermax text, too little memory", "supermax", kClassText, kMiB, 9, 8 * gib,
       "kavcm-super", 9},
      {"the highest level that fits", "max", kClassText, kMiB, 9, 7 * gib + 2 * kMiB,
       "kavcm-max7", 7},
      {"a level not above the base stays", "max", kClassText, kMiB, 6, 100 * gib, "kavcm-max", 6},
  };
  const auto text = Share(kavtest::SampleText());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pick p(c.file_class);
    p.settings.tier = FindTier(c.tier);
    p.settings.memory = c.memory;
    p.make = MakeWithFakes;
    p.stream.grouped = 1;
    p.stream.level = c.level;
    p.Member(text, c.size);
    ASSERT_TRUE(p.Run());
    EXPECT_EQ(p.Codec(), c.codec);
    EXPECT_EQ(p.stream.level, c.level_after);
    EXPECT_EQ(p.choice.codec, p.choice.candidates.back().get());
  }
  // Only grouped streams are adjusted.
  Pick p(kClassText);
  p.settings.tier = FindTier("supermax");
  p.settings.memory = 100 * gib;
  p.make = MakeWithFakes;
  p.stream.level = 9;
  p.Member(text, kMiB);
  ASSERT_TRUE(p.Run());
  EXPECT_EQ(p.Codec(), "kavcm-super");
  EXPECT_EQ(p.stream.level, 9);
}

TEST(CodecChoice, StoreTrials) {
  const Bytes cycle = [] {
    Bytes b;
    for (int i = 0; i < 1024 * 256; ++i) b.push_back(static_cast<u8>(i));
    return b;
  }();
  struct Case {
    const char* what;
    Bytes sample;
    bool incompressible;
  };
  const std::vector<Case> cases = {
      {"65535 random bytes", kavtest::SampleRandom(65535, 1), false},
      {"65536 random bytes", kavtest::SampleRandom(65536, 1), true},
      {"text: uneven histogram", kavtest::SampleText(), false},
      {"flat histogram, but it codes small", cycle, false},
      {"deflate output", kavtest::SampleCompressed(), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LooksIncompressible(c.sample), c.incompressible) << c.what;
  }
  EXPECT_TRUE(ProbeSaves(Cut(kavtest::SampleText(), kMiB), 95));
  EXPECT_FALSE(ProbeSaves(Cut(kavtest::SampleText(), kMiB), 1));
  EXPECT_FALSE(ProbeSaves(kavtest::SampleRandom(kMiB, 1), 95));
  EXPECT_FALSE(ProbeSaves(kavtest::SampleCompressed(), 95));
}

// A stand-in for the executable filters: `unscramble_id` undoes Scrambled(),
// `touch_id` changes one byte, any other id is refused.
FilterApplier Applier(int unscramble_id, int touch_id) {
  return [=](u8 id, u8* data, u64 n) {
    if (id == unscramble_id) {
      const Bytes key = kavtest::SampleRandom(n, 11);
      for (u64 i = 0; i < n; ++i) data[i] ^= key[i];
      return true;
    }
    if (id == touch_id) {
      data[n / 2] ^= 1;  // changes the coded size by a few bytes at most
      return true;
    }
    return false;
  };
}

TEST(CodecChoice, PickFilterNeedsASavingOfHalfAPercent) {
  const Bytes scrambled = Scrambled();
  struct Case {
    const char* what;
    int unscramble_id, touch_id;
    u8 filter;
  };
  const std::vector<Case> cases = {
      {"x86 saves", kFilterX86, kFilterX64, kFilterX86},
      {"x64 saves", kFilterX64, kFilterX86, kFilterX64},
      {"x86 saves, x64 cannot run", kFilterX86, -1, kFilterX86},
      {"x64 saves, x86 cannot run", kFilterX64, -1, kFilterX64},
      {"a saving under 0.5 % keeps none", -1, kFilterX86, kFilterNone},
      {"neither can run", -1, -1, kFilterNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PickFilter(scrambled, Applier(c.unscramble_id, c.touch_id)), c.filter) << c.what;
  }
  EXPECT_EQ(PickFilter(scrambled, ApplyAvailableFilter), kFilterNone);
}

TEST(CodecChoice, LooksRecordLike) {
  const std::string prose(reinterpret_cast<const char*>(kavtest::SampleText().data()), 65536);
  const auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  struct Case {
    const char* what;
    Bytes data;
    std::vector<u64> cuts;
    bool text, code;  // the verdict for a text and for a code stream
  };
  Bytes csv_members = Lines("12,ab,7,x", 10);
  std::vector<u64> every_line;
  for (u64 i = 0; i < 10; ++i) every_line.push_back(i * 10);
  const std::vector<Case> cases = {
      {"CSV", Csv(20), {}, true, false},
      {"tab-separated", Lines("a\tbb\tccc", 20), {}, true, false},
      {"commas inside double quotes do not count",
       Concat(Concat(Lines("1,\"a,b,c\",2", 4), Lines("1,\"d\",22", 4)), Lines("12,\"x,y\",3", 4)),
       {}, true, false},
      {"tagged log lines", Lines("  <event time=\"1\">started</event>", 12), {}, true, true},
      {"JSON lines", Lines("{\"id\": 1, \"name\": \"x\"}", 12), {}, true, true},
      {"fixed-length lines", Lines("abcdefghij", 8), {}, true, false},
      {"seven lines are too few", Lines("12,ab,7,x", 7), {}, false, false},
      {"a last line without a line feed is not counted",
       Concat(Lines("12,ab,7,x", 7), bytes("12,ab,7,x")), {}, false, false},
      {"prose", bytes(prose), {}, false, false},
      {"one line per member: no segment has two", csv_members, every_line, false, false},
      {"cuts at 0 and beyond the end make no segment", Lines("12,ab,7,x", 10), {0, 500}, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LooksRecordLike(c.data.data(), c.data.size(), c.cuts, true), c.text);
    EXPECT_EQ(LooksRecordLike(c.data.data(), c.data.size(), c.cuts, false), c.code);
  }
}

TEST(CodecChoice, ProbeCandidates) {
  const auto csv = Share(Lines("2024-01-01,ab,7,x", 5000));
  // Pixels without their BMP header: media that gets no filter, which a
  // probe would exclude.
  const Bytes& bmp = kavtest::SampleImage();
  const auto image = Share(Bytes(bmp.begin() + 54, bmp.end()));
  const auto text = Share(kavtest::SampleText());
  const auto random = Share(kavtest::SampleRandom(300000, 1));
  const auto tags = Share(Lines("<row id=\"1\" v=\"2\"/>", 100));
  const auto elf = Share(kavtest::SampleElf());
  const u64 csv_size = csv->size(), image_size = image->size();
  struct Case {
    const char* what;
    u8 file_class;
    std::shared_ptr<const Bytes> content;
    std::vector<u64> sizes;  // one member per size
    bool math;
    u8 grouped, large_group;
    u8 probe;
  };
  const std::vector<Case> cases = {
      {"CSV text", kClassText, csv, {csv_size}, true, 0, 0, 1},
      {"prose", kClassText, text, {text->size()}, true, 0, 0, 0},
      {"probes switched off", kClassText, csv, {csv_size}, false, 0, 0, 0},
      {"grouped", kClassText, csv, {csv_size}, true, 1, 0, 0},
      {"tagged code", kClassCode, tags, {tags->size()}, true, 0, 0, 1},
      {"one large image", kClassMedia, image, {image_size}, true, 0, 0, 1},
      {"a BMP gets its filter instead", kClassMedia, Share(kavtest::SampleImage()),
       {image_size + 54}, true, 0, 0, 0},
      {"a large group", kClassMedia, image, {image_size}, true, 0, 1, 0},
      {"two images", kClassMedia, image, {image_size, image_size}, true, 0, 0, 0},
      {"binary of 262144 bytes", kClassBinary, text, {262144}, true, 0, 0, 1},
      {"binary of 262143 bytes", kClassBinary, text, {262143}, true, 0, 0, 0},
      {"stored binary", kClassBinary, random, {random->size()}, true, 0, 0, 0},
      {"executables use lzma", kClassExecutable, elf, {elf->size()}, true, 0, 0, 0},
      {"compressed files are never probed", kClassCompressed, csv, {csv_size}, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pick p(c.file_class);
    p.math = c.math;
    p.stream.grouped = c.grouped;
    p.stream.large_group = c.large_group;
    for (u64 size : c.sizes) p.Member(c.content, size);
    ASSERT_TRUE(p.Run());
    EXPECT_EQ(p.choice.probe_candidate, c.probe);
    EXPECT_EQ(p.choice.error, "");
  }
}

TEST(CodecChoice, UnreadableMemberIsNamedAndCancelStops) {
  struct Case {
    const char* what;
    u8 file_class;
    bool math;
  };
  // The sample of a binary stream and the record prefix of a text stream.
  for (const Case& c : {Case{"sample", kClassBinary, false}, Case{"prefix", kClassText, true}}) {
    SCOPED_TRACE(c.what);
    Pick p(c.file_class);
    p.math = c.math;
    p.Member(Lines("a,b", 10)).Member(Lines("c,d", 10));
    p.files.fail = 1;
    ASSERT_TRUE(p.Run());
    EXPECT_EQ(p.choice.error, "cannot read f1");
    EXPECT_EQ(p.choice.probe_candidate, 0);
  }
  std::atomic<bool> cancel{true};
  Pick p(kClassText);
  p.settings.cancel = &cancel;
  p.Member(Lines("a,b", 10));
  EXPECT_FALSE(p.Run());
  EXPECT_EQ(p.choice.codec, nullptr);
}

// The trial codings of the store tests see the flag: a cancel from another
// thread during a trial on a 4 MiB sample ends the choice with false. (The
// block-sorting trial coder counts no progress: how soon it stops is not
// measured here.)
TEST(CodecChoice, CancelStopsATrialCoding) {
  const auto noise = Share(kavtest::SampleRandom(8 * kMiB, 4));
  for (u8 file_class : {kClassCompressed, kClassBinary}) {
    SCOPED_TRACE(int(file_class));
    std::atomic<bool> cancel{false};
    Pick p(file_class);
    p.settings.cancel = &cancel;
    p.Member(noise, noise->size());
    // The sample is read first and the trial coding follows: the flag comes
    // a fiftieth of a processor second after the first read.
    std::function<bool()> into_trial;
    const auto ready = [&] {
      if (!into_trial && p.files.reads.load() > 0) into_trial = kavtest::AfterCpuSeconds(0.02);
      return into_trial && into_trial();
    };
    bool ok = true;
    const kavtest::CancelRun run = kavtest::CancelWhen(cancel, ready, [&] { ok = p.Run(); });
    ASSERT_TRUE(run.set_during_call) << "the choice ended before the flag was set";
    EXPECT_FALSE(ok);
  }
  // A trial stopped by the flag shows no saving.
  const std::atomic<bool> set{true};
  EXPECT_FALSE(ProbeSaves(Cut(kavtest::SampleText(), kMiB), 95, &set));
}

TEST(CodecChoice, SampleWindowsSpanTheStream) {
  // Every byte tells its offset's MiB, so the windows show where they were.
  Bytes pattern(12 * kMiB);
  for (u64 i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<u8>(i / kMiB);
  const auto shared = Share(pattern);
  PatternFiles files;
  std::vector<Entry> entries(3);
  StreamReport stream;
  for (u32 i = 0; i < 3; ++i) {
    entries[i].size = 4 * kMiB;
    files.files.push_back({shared, 4 * kMiB});
    stream.members.push_back(i);
  }
  stream.size = 12 * kMiB;
  std::vector<u8> sample;
  u32 failed = kNoMember;
  ASSERT_TRUE(LoadSample(files, entries, stream, 4 * kMiB, &sample, &failed));
  ASSERT_EQ(sample.size(), 4 * kMiB);
  // s = 11 MiB / 3: windows start at 0, 11/3, 22/3 and 11 MiB.
  const u64 s = 11 * kMiB / 3;
  for (u64 w = 0; w < 4; ++w) {
    EXPECT_EQ(sample[w * kMiB], static_cast<u8>((w * s) % (4 * kMiB) / kMiB)) << w;
  }
  EXPECT_EQ(sample.back(), 3);  // the last window ends at the stream's end

  stream.size = 4 * kMiB;  // a stream of at most 4 MiB is taken whole
  stream.members.resize(1);
  ASSERT_TRUE(LoadSample(files, entries, stream, 4 * kMiB, &sample, &failed));
  EXPECT_EQ(sample, Cut(pattern, 4 * kMiB));
}

// Under a limit the planning thread's sample and trial take the largest
// sample that keeps within half of it, the smallest when none does; without
// one, or with room, the sample stays 4 MiB so that the choices do not change.
TEST(CodecChoice, SampleFitsHalfTheLimit) {
  ASSERT_NE(SharedTrialCodec(), nullptr);
  EXPECT_EQ(SampleSize(0), 4 * kMiB);
  EXPECT_EQ(SampleSize(u64{1} << 40), 4 * kMiB);
  const u64 smallest = 256 * u64{1024};
  EXPECT_EQ(SampleSize(kMiB), smallest);
  for (u64 mib : {16, 32, 48, 64, 96, 128}) {
    SCOPED_TRACE(mib);
    const u64 half = mib * kMiB / 2;
    const u64 size = SampleSize(mib * kMiB);
    EXPECT_TRUE(PlanningMemory(size) <= half || size == smallest);
    if (size < 4 * kMiB) EXPECT_GT(PlanningMemory(size * 2), half);
  }
  // At 64 MiB a 4 MiB sample's trial alone passes the half.
  EXPECT_LT(SampleSize(64 * kMiB), 4 * kMiB);
}

// A smaller sample keeps the four windows, each a quarter of it.
TEST(CodecChoice, SmallerSampleKeepsFourWindows) {
  Bytes pattern(8 * kMiB);
  for (u64 i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<u8>(i / kMiB);
  PatternFiles files;
  files.files.push_back({Share(pattern), pattern.size()});
  std::vector<Entry> entries(1);
  entries[0].size = pattern.size();
  StreamReport stream;
  stream.members = {0};
  stream.size = pattern.size();
  std::vector<u8> sample;
  u32 failed = kNoMember;
  ASSERT_TRUE(LoadSample(files, entries, stream, kMiB, &sample, &failed));
  ASSERT_EQ(sample.size(), kMiB);
  const u64 window = kMiB / 4;
  const u64 step = (8 * kMiB - window) / 3;
  for (u64 w = 0; w < 4; ++w) {
    EXPECT_EQ(Bytes(sample.begin() + w * window, sample.begin() + (w + 1) * window),
              Bytes(pattern.begin() + w * step, pattern.begin() + w * step + window))
        << w;
  }
}

TEST(CodecChoice, SameChoicesOnOneAndEightThreads) {
  const std::vector<std::pair<u8, Bytes>> streams = {
      {kClassText, kavtest::SampleText()},
      {kClassText, Lines("1,2,3,4", 100)},
      {kClassExecutable, X64Code(kMiB)},
      {kClassMedia, kavtest::SampleImage()},
      {kClassCompressed, kavtest::SampleCompressed()},
      {kClassBinary, kavtest::SampleRandom(kMiB, 9)},
      {kClassCode, kavtest::SampleSource()},
  };
  std::vector<std::string> results;
  for (int threads : {1, 8}) {
    std::vector<std::unique_ptr<Pick>> picks;
    for (const auto& [file_class, data] : streams) {
      picks.push_back(std::make_unique<Pick>(file_class));
      picks.back()->math = true;
      picks.back()->Member(data);
    }
    ASSERT_TRUE(ParallelFor(picks.size(), threads, [&](u64 i) { return picks[i]->Run(); }));
    std::string summary;
    for (const auto& p : picks) {
      summary += p->Codec() + " " + std::to_string(p->stream.filter) + " " +
                 std::to_string(p->choice.probe_candidate) + "; ";
    }
    results.push_back(summary);
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0],
            "bsc-e1 0 0; bsc-e1 0 1; lzma-1 2 0; bsc-e1 8 0; store 0 0; store 0 0; bsc-e1 0 0; ");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
