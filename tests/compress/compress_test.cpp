#include "core/compress/compress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/common/crc32c.h"
#include "core/common/le_bytes.h"
#include "core/compress/parts_reader.h"
#include "core/compress/write_stage.h"
#include "core/container/archive_format.h"
#include "core/container/archive_reader.h"
#include "core/container/decompress.h"
#include "core/container/memory_archive.h"
#include "core/container/tiers.h"
#include "core/filters/deflate_rebuild.h"
#include "core/filters/reflate/preflate.h"
#include "tests/support/sheet_sample.h"
#include "tests/support/cab_fixture.h"
#include "tests/support/cancel_run.h"
#include "tests/support/compound_fixture.h"
#include "tests/support/deflate_fixture.h"
#include "tests/support/files_reader.h"
#include "tests/support/host.h"
#include "tests/support/memory_writer.h"
#include "tests/support/samples.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tar_fixture.h"
#include "tests/support/zstd_fixture.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;
using kavtest::ScopedEnv;

constexpr std::size_t kSampleLimit = 65536;

// `n` bytes of a sample from `from` on, wrapping around at its end.
Bytes Cut(const Bytes& sample, std::size_t from, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = sample[(from + i) % sample.size()];
  return out;
}
Bytes Head(const Bytes& sample) { return Cut(sample, 0, std::min(sample.size(), kSampleLimit)); }

// An entry list with one file's bytes per entry (empty for folders and links).
struct Input {
  std::vector<Entry> entries;
  std::vector<Bytes> files;

  Input& File(std::string name, Bytes data, i32 permissions = 0644) {
    Entry e;
    e.name = std::move(name);
    e.size = data.size();
    e.mtime = 1700000000000000000 + static_cast<i64>(entries.size()) * 1000000007;
    e.permissions = permissions;
    return Add(std::move(e), std::move(data));
  }
  Input& Folder(std::string name) {
    Entry e;
    e.name = std::move(name);
    e.is_dir = true;
    e.permissions = 0755;
    return Add(std::move(e), {});
  }
  Input& Link(std::string name, std::string target) {
    Entry e;
    e.name = std::move(name);
    e.link = std::move(target);
    return Add(std::move(e), {});
  }
  Input& Add(Entry e, Bytes data) {
    entries.push_back(std::move(e));
    files.push_back(std::move(data));
    return *this;
  }
  u64 Index(const std::string& name) const {
    for (u64 i = 0; i < entries.size(); ++i) {
      if (entries[i].name == name) return i;
    }
    ADD_FAILURE() << "no entry " << name;
    return 0;
  }
};

// Text, source, an executable and its copy, an image, compressed and random
// bytes, an empty file, a folder, a link and a duplicate.
// A grey PNG of `width` × `height` pixels whose rows are text.
Bytes GreyPng(u32 width, u32 height) {
  const Bytes pixels = Cut(kavtest::SampleText(), 0, 65536);
  return kavtest::Png(kavtest::Deflated(kavtest::GreyRows(width, height, pixels), {6, 8, 15, true}),
                      1, {width, height});
}

Input Mixed() {
  Input in;
  in.File("bin/tool", Head(kavtest::SampleElf()), 0755)
      .File("bin/tool-copy", Head(kavtest::SampleElf()), 0755)
      .File("data/noise.bin", kavtest::SampleRandom(150000, 5))
      .File("data/packed.dfl", Head(kavtest::SampleCompressed()))
      .Folder("docs")
      .File("docs/copy.txt", Head(kavtest::SampleText()))
      .File("docs/empty.txt", {})
      .File("docs/notes.txt", Head(kavtest::SampleText()))
      .Folder("docs/sub")
      .File("img/photo.bmp", Head(kavtest::SampleImage()))
      .Link("link", "docs/notes.txt")
      .File("one", {42})
      .File("src/main.cc", Head(kavtest::SampleSource()));
  return in;
}

Settings TierSettings(const char* tier, int threads = 4) {
  Settings s;
  s.tier = FindTier(tier);
  s.threads = threads;
  return s;
}
Settings CodecSettings(const std::string& codec, int threads = 4) {
  Settings s;
  s.codec = codec;
  s.threads = threads;
  return s;
}

// What one compression left. `prefix` bytes were in the sink beforehand.
struct Outcome {
  bool ok = false;
  std::string error;
  Bytes bytes;  // the sink's whole contents
  ArchiveInfo info;
  std::vector<Entry> entries;  // the list after the call
};

Outcome CompressInput(const Input& in, const Settings& settings, const Bytes& prefix = {},
                  const StreamFinders* finders = nullptr) {
  kavtest::FilesReader reader(in.files);
  MemoryArchive sink;
  EXPECT_TRUE(prefix.empty() || sink.Write(prefix.data(), prefix.size()));
  Outcome run;
  run.entries = in.entries;
  run.info.tier = "untouched";
  run.ok = finders != nullptr
               ? CompressWithFinders(run.entries, reader, settings, sink, &run.info, &run.error,
                                     *finders)
               : Compress(run.entries, reader, settings, sink, &run.info, &run.error);
  run.bytes = sink.bytes();
  return run;
}

u64 Fixed(const Bytes& b, u64 at, int n) {
  u64 v = 0;
  for (int i = 0; i < n; ++i) v |= u64{b[at + i]} << (8 * i);
  return v;
}

// Header, end marker, index (a copy of the front and the block list) and
// trailer.
void ExpectLayout(const Bytes& a, u8 tier_byte) {
  ASSERT_GE(a.size(), kHeaderSize + 1 + kTrailerSize);
  EXPECT_EQ(std::memcmp(a.data(), "MKAV", 4), 0);
  EXPECT_EQ(a[4], kFormatVersion);
  EXPECT_TRUE(a[5] == 0 || a[5] == kPackedTablesFlag) << int{a[5]};
  EXPECT_EQ(a[6], tier_byte);
  EXPECT_EQ(std::memcmp(a.data() + a.size() - 4, "MKAT", 4), 0);
  const u64 trailer = a.size() - kTrailerSize;
  const u64 index = Fixed(a, trailer, 8);
  ASSERT_GT(index, kHeaderSize);
  ASSERT_LT(index, trailer);
  EXPECT_EQ(a[index - 1], kEndMarker);
  EXPECT_EQ(Fixed(a, trailer + 8, 4), Crc32c(a.data() + index, trailer - index));
  // A stored index: after the codec byte and the body's LEB128 length, the
  // body opens with the header bytes of the front.
  if (a[index] != kCodecStore) return;
  u64 body = index + 1;
  while (body < trailer && (a[body] & 0x80) != 0) ++body;
  ++body;
  ASSERT_LE(body + kHeaderSize, trailer);
  EXPECT_EQ(std::memcmp(a.data() + body, a.data(), kHeaderSize), 0);
}

kavtest::MemoryWriter Extract(const Bytes& archive, ArchiveInfo* info = nullptr) {
  MemoryArchive source(archive);
  kavtest::MemoryWriter writer;
  std::string error;
  EXPECT_TRUE(Decompress(source, 3, writer, info, &error, nullptr, nullptr, 0)) << error;
  EXPECT_TRUE(writer.faults.empty());
  return writer;
}

// Every folder, link and file comes back under its name, byte-exactly.
void ExpectExtractsExactly(const Input& in, const Bytes& archive) {
  ArchiveInfo info;
  const kavtest::MemoryWriter out = Extract(archive, &info);
  std::size_t files = 0;
  for (std::size_t i = 0; i < in.entries.size(); ++i) {
    const Entry& e = in.entries[i];
    SCOPED_TRACE(e.name);
    if (e.is_dir) {
      EXPECT_EQ(out.folders.count(e.name), 1u);
    } else if (!e.link.empty()) {
      ASSERT_EQ(out.links.count(e.name), 1u);
      EXPECT_EQ(out.links.at(e.name), e.link);
    } else {
      ++files;
      ASSERT_EQ(out.files.count(e.name), 1u);
      EXPECT_TRUE(out.files.at(e.name) == in.files[i]);
    }
  }
  EXPECT_EQ(out.files.size(), files);
  // Sizes, times and permissions as given.
  std::size_t visible = 0;
  for (const Entry& e : info.entries) {
    if (e.part) continue;
    ASSERT_LT(visible, in.entries.size());
    const Entry& given = in.entries[visible++];
    EXPECT_EQ(e.name, given.name);
    EXPECT_EQ(e.size, given.size) << e.name;
    EXPECT_EQ(e.is_dir, given.is_dir) << e.name;
    EXPECT_EQ(e.link, given.link) << e.name;
    EXPECT_EQ(e.mtime, given.mtime) << e.name;
    EXPECT_EQ(e.permissions, given.permissions) << e.name;
  }
  EXPECT_EQ(visible, in.entries.size());
}

// A listing names a block as compression did where the block records its
// codec's settings (the block-sorting coder's stage), else by its codec id.
std::string ListedCodec(const BlockReport& block) {
  return block.codec_id == kCodecBsc ? block.codec : CodecIdName(block.codec_id);
}

// The listing shows the streams and blocks the compression reported.
void ExpectListsAsReported(const Outcome& run) {
  MemoryArchive source(run.bytes);
  ArchiveInfo listed;
  std::string error;
  ASSERT_TRUE(List(source, &listed, &error)) << error;
  EXPECT_EQ(listed.tier, run.info.tier);
  EXPECT_EQ(listed.total_size, run.info.total_size);
  ASSERT_EQ(listed.entries.size(), run.info.entries.size());
  ASSERT_EQ(listed.streams.size(), run.info.streams.size());
  for (std::size_t s = 0; s < listed.streams.size(); ++s) {
    const StreamReport& a = listed.streams[s];
    const StreamReport& b = run.info.streams[s];
    EXPECT_EQ(a.members, b.members) << s;
    EXPECT_EQ(a.size, b.size) << s;
    EXPECT_EQ(a.file_class, b.file_class) << s;
    EXPECT_EQ(a.filter, b.filter) << s;
    const auto first = std::find_if(run.info.blocks.begin(), run.info.blocks.end(),
                                    [&](const BlockReport& r) { return r.stream == s; });
    ASSERT_NE(first, run.info.blocks.end());
    EXPECT_EQ(b.codec, first->codec) << s;
    EXPECT_EQ(a.codec, ListedCodec(*first)) << s;
  }
  ASSERT_EQ(listed.blocks.size(), run.info.blocks.size());
  for (std::size_t i = 0; i < listed.blocks.size(); ++i) {
    EXPECT_EQ(listed.blocks[i].stream, run.info.blocks[i].stream) << i;
    EXPECT_EQ(listed.blocks[i].size, run.info.blocks[i].size) << i;
    EXPECT_EQ(listed.blocks[i].stored, run.info.blocks[i].stored) << i;
    EXPECT_EQ(listed.blocks[i].codec, ListedCodec(run.info.blocks[i])) << i;
  }
  EXPECT_EQ(listed.recipes.size(), run.info.recipes.size());
}

TEST(Compress, MixedFilesRoundTripWithTheFastTierAndEveryBuiltCodec) {
  const Input in = Mixed();
  u64 total = 0;
  for (const Entry& e : in.entries) total += e.size;
  struct Case {
    Settings settings;
    u8 tier_byte;
    std::string tier;
  };
  const Case cases[] = {
      {TierSettings("fast"), 0, "fast"},
      {CodecSettings("zstd-9"), kExplicitCodecTier, "explicit codec"},
      {CodecSettings("lzma-6"), kExplicitCodecTier, "explicit codec"},
      {CodecSettings("bsc-e2"), kExplicitCodecTier, "explicit codec"},
      {CodecSettings("store"), kExplicitCodecTier, "explicit codec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.codec.empty() ? c.tier : c.settings.codec);
    const Outcome run = CompressInput(in, c.settings);
    ASSERT_TRUE(run.ok) << run.error;
    ExpectLayout(run.bytes, c.tier_byte);
    ExpectListsAsReported(run);
    ExpectExtractsExactly(in, run.bytes);

    EXPECT_EQ(run.info.tier, c.tier);
    EXPECT_EQ(run.info.total_size, total);
    EXPECT_EQ(run.info.entries.size(), in.entries.size()) << "no part entries here";
    EXPECT_GT(run.info.seconds[0], 0.0) << "planning";
    EXPECT_GT(run.info.seconds[1], 0.0) << "reading blocks";
    for (double t : run.info.seconds) EXPECT_GE(t, 0.0);
    ASSERT_EQ(run.entries.size(), in.entries.size());
    // The later equal file points at the earlier one; a copy of an executable
    // takes its target's class and class source.
    EXPECT_EQ(run.entries[in.Index("docs/notes.txt")].duplicate_of, in.Index("docs/copy.txt"));
    const Entry& tool = run.entries[in.Index("bin/tool")];
    const Entry& copy = run.entries[in.Index("bin/tool-copy")];
    EXPECT_EQ(copy.duplicate_of, in.Index("bin/tool"));
    EXPECT_EQ(tool.file_class, kClassExecutable);
    EXPECT_EQ(copy.file_class, tool.file_class);
    EXPECT_EQ(copy.class_source, tool.class_source);

    // Every stored file is in exactly one stream; duplicates, folders, links
    // and empty files are in none.
    std::vector<int> seen(in.entries.size(), 0);
    for (const StreamReport& s : run.info.streams) {
      for (u32 m : s.members) ++seen[m];
    }
    for (std::size_t i = 0; i < in.entries.size(); ++i) {
      const Entry& e = run.entries[i];
      const bool stored = !e.is_dir && e.link.empty() && e.size > 0 && e.duplicate_of == kNotDuplicate;
      EXPECT_EQ(seen[i], stored ? 1 : 0) << e.name;
    }
    if (!c.settings.codec.empty()) {
      bool named = false;
      for (const StreamReport& s : run.info.streams) {
        EXPECT_TRUE(s.codec == c.settings.codec || s.codec == "store") << s.codec;
        named = named || s.codec == c.settings.codec;
      }
      EXPECT_TRUE(named) << "text and source shrink with every codec";
    }
  }
}

// An archive made under a limit the user gives extracts under the same
// limit, which extraction holds strictly, on one thread and on several.
TEST(Compress, AnArchiveMadeUnderALimitExtractsUnderIt) {
  const Input in = Mixed();
  const std::pair<const char*, u64> cases[] = {
      {"fast", 64}, {"balanced", 64}, {"balanced", 256}, {"max", 256}, {"supermax", 1100}};
  for (const auto& [tier, mib] : cases) {
    SCOPED_TRACE(std::string(tier) + " -M" + std::to_string(mib));
    Settings settings = TierSettings(tier);
    settings.memory = mib << 20;
    const Outcome run = CompressInput(in, settings);
    ASSERT_TRUE(run.ok) << run.error;
    for (int threads : {1, 4}) {
      MemoryArchive source(run.bytes);
      kavtest::MemoryWriter writer;
      std::string error;
      ASSERT_TRUE(Decompress(source, threads, writer, nullptr, &error, nullptr, nullptr,
                             settings.memory, MemoryLimit::kHeld))
          << error;
    }
    ExpectExtractsExactly(in, run.bytes);
  }
}

// Under a limit the tier's own coders cannot fit, a stream takes the codec a
// lower tier gives it before it is stored: the archive is never larger than
// the same input at "fast" under the same limit, where "fast" fits.
TEST(Compress, ATierUnderALimitIsNeverLargerThanFastUnderIt) {
  std::string csv = "id,name,class,score,date\n";
  for (int i = 0; i < 6000; ++i) {
    csv += std::to_string(1000 + i) + ",pupil " + std::to_string(i * 7919 % 5000) + ",class " +
           std::to_string(i % 12) + "," + std::to_string(20 + i * 37 % 80) + ".5,2026-" +
           std::to_string(i % 12 + 1) + "-" + std::to_string(i % 28 + 1) + "\n";
  }
  Input text, executable, table, images;
  text.File("notes.txt", Cut(kavtest::SampleText(), 0, 250000));
  // Image data the upper tiers expand, beside text: the expanded parts must
  // not crowd the text out of its codec.
  images.File("notes.txt", Cut(kavtest::SampleText(), 0, 480000));
  for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png"}) {
    images.File(name, GreyPng(2048, 550));
  }
  executable.File("tool", Cut(kavtest::SampleElf(), 0, 200000), 0755);
  table.File("marks.csv", Bytes(csv.begin(), csv.end()));
  const std::pair<const char*, Input> inputs[] = {
      {"text", text}, {"executable", executable}, {"table", table}, {"mixed", Mixed()},
      {"images", images}};
  for (const auto& [what, in] : inputs) {
    const Outcome unlimited = CompressInput(in, TierSettings("fast"));
    for (u64 mib : {24, 32, 64}) {
      Settings fast = TierSettings("fast");
      fast.memory = mib << 20;
      const Outcome floor = CompressInput(in, fast);
      ASSERT_TRUE(floor.ok) << floor.error;
      ASSERT_EQ(floor.info.streams.size(), unlimited.info.streams.size());
      for (std::size_t s = 0; s < floor.info.streams.size(); ++s) {
        const bool stored = floor.info.streams[s].codec == "store";
        ASSERT_EQ(stored, unlimited.info.streams[s].codec == "store") << "fast fits";
      }
      for (const char* tier : {"balanced", "max", "supermax"}) {
        SCOPED_TRACE(std::string(what) + " " + tier + " -M" + std::to_string(mib));
        Settings settings = TierSettings(tier);
        settings.memory = mib << 20;
        const Outcome run = CompressInput(in, settings);
        ASSERT_TRUE(run.ok) << run.error;
        EXPECT_LE(run.bytes.size(), floor.bytes.size());
        MemoryArchive source(run.bytes);
        kavtest::MemoryWriter writer;
        std::string error;
        EXPECT_TRUE(Decompress(source, 4, writer, nullptr, &error, nullptr, nullptr,
                               settings.memory, MemoryLimit::kHeld))
            << error;
      }
    }
  }
}

TEST(Compress, AnEmptyListGivesACompleteArchive) {
  for (const Settings& settings : {TierSettings("fast"), CodecSettings("zstd-9")}) {
    const bool tier = settings.tier != nullptr;
    SCOPED_TRACE(tier ? "fast" : "zstd-9");
    const Outcome run = CompressInput(Input{}, settings);
    ASSERT_TRUE(run.ok) << run.error;
    const u8 tier_byte = tier ? 0 : kExplicitCodecTier;
    ExpectLayout(run.bytes, tier_byte);
    // Front, end marker, an index of the front and no block, trailer.
    const Bytes front = WriteTables({}, {}, {}, tier_byte);
    ASSERT_GT(run.bytes.size(), front.size());
    EXPECT_TRUE(std::equal(front.begin(), front.end(), run.bytes.begin()));
    EXPECT_EQ(run.bytes[front.size()], kEndMarker);
    EXPECT_EQ(run.bytes.size(), front.size() + 1 + 1 + 1 + front.size() + 1 + kTrailerSize);
    EXPECT_EQ(run.bytes[run.bytes.size() - kTrailerSize - 1], 0) << "no blocks";
    EXPECT_TRUE(run.info.streams.empty());
    EXPECT_TRUE(run.info.blocks.empty());
    EXPECT_EQ(run.info.total_size, 0u);
    ExpectListsAsReported(run);
    const kavtest::MemoryWriter out = Extract(run.bytes);
    EXPECT_TRUE(out.files.empty() && out.folders.empty() && out.links.empty());
    EXPECT_EQ(out.finish_calls, 1);
  }
}

// The facts of an entry a listing shows, in one line.
std::string Facts(const Entry& e) {
  return e.name + " " + std::to_string(e.size) + " " + std::to_string(e.mtime) + " " +
         std::to_string(e.is_dir) + e.link + " " + std::to_string(e.file_class) + " " +
         std::to_string(e.duplicate_of) + " " + std::to_string(e.part) +
         std::to_string(e.rebuilt) + std::to_string(e.class_source);
}

// A caller that reads the entries back from the result record has them moved
// there, not copied: the same archive and record as Compress gives, with the
// caller's list left empty; a failure leaves the list as it was.
TEST(Compress, EntriesHandedOverMoveIntoTheRecord) {
  const Input in = Mixed();
  Settings limited = TierSettings("fast");
  limited.memory = u64{64} << 20;
  for (const Settings& settings : {TierSettings("fast"), limited, CodecSettings("zstd-9")}) {
    SCOPED_TRACE(settings.memory != 0 ? "-M64" : settings.codec);
    const Outcome copied = CompressInput(in, settings);
    ASSERT_TRUE(copied.ok) << copied.error;
    kavtest::FilesReader reader(in.files);
    MemoryArchive sink;
    std::vector<Entry> entries = in.entries;
    ArchiveInfo info;
    std::string error;
    ASSERT_TRUE(CompressHandingOver(entries, reader, settings, sink, info, &error)) << error;
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(sink.bytes() == copied.bytes);
    ASSERT_EQ(info.entries.size(), copied.info.entries.size());
    for (std::size_t i = 0; i < info.entries.size(); ++i) {
      EXPECT_EQ(Facts(info.entries[i]), Facts(copied.info.entries[i]));
    }
    EXPECT_EQ(info.total_size, copied.info.total_size);
  }
  kavtest::FilesReader reader(in.files);
  MemoryArchive sink;
  std::vector<Entry> entries = in.entries;
  ArchiveInfo info;
  std::string error;
  EXPECT_FALSE(CompressHandingOver(entries, reader, Settings{}, sink, info, &error));
  EXPECT_EQ(error, "no tier or codec given");
  ASSERT_EQ(entries.size(), in.entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(Facts(entries[i]), Facts(in.entries[i]));
  EXPECT_TRUE(info.entries.empty());
}

// A sink that refuses every write that would take it past `limit` bytes.
class LimitedSink : public MemoryArchive {
 public:
  explicit LimitedSink(u64 limit) : limit_(limit) {}
  bool Write(const u8* data, u64 n) override {
    return Tell() + n <= limit_ && MemoryArchive::Write(data, n);
  }

 private:
  u64 limit_;
};

TEST(Compress, EveryFailureHasItsMessageAndLeavesNothing) {
  const Input mixed = Mixed();
  const Outcome good = CompressInput(mixed, TierSettings("fast"));
  ASSERT_TRUE(good.ok) << good.error;
  const u64 front = WriteTables(good.info.entries, good.info.recipes, good.info.streams, 0).size();
  Tier custom = *FindTier("fast");
  custom.name = "custom";
  Tier lacking = *FindTier("fast");
  lacking.codecs[kClassCode] = {"nosuch-1"};
  struct Case {
    const char* what;
    std::function<void(Input&, Settings&)> change;
    std::string message;
    u64 sink_limit = kAllOnes;  // bytes of archive the sink accepts
    u64 unreadable = kAllOnes;  // an entry the reader fails
  };
  const auto rename = [](std::string name) {
    return [name](Input& in, Settings&) { in.entries[2].name = name; };
  };
  std::atomic<bool> cancelled{true};
  const Case cases[] = {
      {"no tier and no codec, before any name is checked",
       [](Input& in, Settings& s) {
         s.tier = nullptr;
         in.entries[0].name = "a/../b";
       },
       "no tier or codec given"},
      {"an unknown codec, before any name is checked",
       [](Input& in, Settings& s) {
         s.tier = nullptr;
         s.codec = "zstd-20";
         in.entries[0].name = "a/../b";
       },
       "unknown codec zstd-20"},
      {"a named codec beside a tier", [](Input&, Settings& s) { s.codec = "bsc-e9"; },
       "unknown codec bsc-e9"},
      {"a tier naming a codec this build lacks", [&](Input&, Settings& s) { s.tier = &lacking; },
       "unknown codec nosuch-1"},
      {"a tier the header cannot name", [&](Input&, Settings& s) { s.tier = &custom; },
       "unknown tier custom"},
      {"a name that climbs", rename("a/../b"), "cannot store the name a/../b"},
      {"an absolute name", rename("/etc/passwd"), "cannot store the name /etc/passwd"},
      {"an empty component", rename("a//b"), "cannot store the name a//b"},
      {"a dot component", rename("./a"), "cannot store the name ./a"},
      {"a name holding NUL", rename(std::string("a\0b", 3)),
       "cannot store the name " + std::string("a\0b", 3)},
      {"an empty name", rename(""), "cannot store the name "},
      {"a file with an equal-sized twin that cannot be read", nullptr,
       "cannot read docs/notes.txt", kAllOnes, mixed.Index("docs/notes.txt")},
      {"an executable that cannot be read", nullptr, "cannot read bin/tool", kAllOnes,
       mixed.Index("bin/tool")},
      {"a file read only by its block that cannot be read", nullptr, "cannot read one", kAllOnes,
       mixed.Index("one")},
      {"the cancel flag set", [&](Input&, Settings& s) { s.cancel = &cancelled; }, "cancelled"},
      {"the front cannot be written", nullptr, "cannot write the archive", front - 1},
      {"a block cannot be written", nullptr, "cannot write the archive", front + 100},
      {"the index cannot be written", nullptr, "cannot write the archive",
       good.bytes.size() - 1},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // The tiers whose codecs are not all built yet refuse to write a weaker
  // archive.
  for (const char* name : {"balanced", "max", "supermax"}) {
    Settings s = TierSettings(name);
    const std::string missing = UnknownCodec(s);
    if (missing.empty()) continue;
    all.push_back({name, [name](Input&, Settings& t) { t.tier = FindTier(name); },
                   "unknown codec " + missing});
  }
  const Bytes prefix = {'o', 'l', 'd'};
  for (const Case& c : all) {
    SCOPED_TRACE(c.what);
    Input in = mixed;
    Settings settings = TierSettings("fast");
    if (c.change) c.change(in, settings);
    kavtest::FilesReader reader(in.files);
    reader.fail_index = c.unreadable;
    LimitedSink sink(c.sink_limit == kAllOnes ? kAllOnes : prefix.size() + c.sink_limit);
    ASSERT_TRUE(sink.Write(prefix.data(), prefix.size()));
    std::vector<Entry> entries = in.entries;
    ArchiveInfo info;
    info.tier = "untouched";
    std::string error;
    EXPECT_FALSE(Compress(entries, reader, settings, sink, &info, &error));
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(sink.bytes(), prefix) << "the sink holds nothing of the failed archive";
    ASSERT_EQ(entries.size(), in.entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].name, in.entries[i].name);
    EXPECT_EQ(info.tier, "untouched");
    EXPECT_TRUE(info.entries.empty());
  }
}

// A sink that says why it refused a write, as an archive file does.
class FullSink : public LimitedSink {
 public:
  using LimitedSink::LimitedSink;
  bool Write(const u8* data, u64 n) override {
    refused_ = refused_ || !LimitedSink::Write(data, n);
    return !refused_;
  }
  std::string Failure() const override {
    return refused_ ? "cannot write /x.kav: No space left on device" : "";
  }

 private:
  bool refused_ = false;
};

// A write the sink refuses is reported in the sink's own words, wherever in
// the archive it falls.
TEST(Compress, AWriteFailureIsReportedInTheSinksWords) {
  const Input mixed = Mixed();
  const Outcome good = CompressInput(mixed, TierSettings("fast"));
  ASSERT_TRUE(good.ok) << good.error;
  const u64 front = WriteTables(good.info.entries, good.info.recipes, good.info.streams, 0).size();
  for (const u64 limit : {front - 1, front + 100, good.bytes.size() - 1}) {
    SCOPED_TRACE(limit);
    kavtest::FilesReader reader(mixed.files);
    FullSink sink(limit);
    std::vector<Entry> entries = mixed.entries;
    std::string error;
    EXPECT_FALSE(Compress(entries, reader, TierSettings("fast"), sink, nullptr, &error));
    EXPECT_EQ(error, "cannot write /x.kav: No space left on device");
  }
}

// A reader whose reads of one entry throw: sequential reads (the block jobs')
// or reads at an offset (the planning steps').
class ThrowingReader : public kavtest::FilesReader {
 public:
  ThrowingReader(std::vector<Bytes> files, u64 index, bool sequential, std::function<void()> raise)
      : FilesReader(std::move(files)), index_(index), sequential_(sequential),
        raise_(std::move(raise)) {}
  bool Read(u64 index, u64 offset, u8* buffer, u64 n) override {
    if (sequential_ && index == index_) raise_();
    return FilesReader::Read(index, offset, buffer, n);
  }
  bool ReadAt(u64 index, u64 offset, u8* buffer, u64 n) override {
    if (!sequential_ && index == index_) raise_();
    return FilesReader::ReadAt(index, offset, buffer, n);
  }

 private:
  u64 index_;
  bool sequential_;
  std::function<void()> raise_;
};

TEST(Compress, NoExceptionEscapes) {
  const Input in = Mixed();
  const auto out_of_memory = [] { throw std::bad_alloc(); };
  const auto other = [] { throw std::runtime_error("boom"); };
  struct Case {
    const char* what;
    bool sequential;
    std::function<void()> raise;
    std::string message;  // the start of it
  };
  const Case cases[] = {
      {"memory runs out while planning", false, out_of_memory, "not enough memory to compress"},
      {"memory runs out in a block job", true, out_of_memory, "not enough memory to compress"},
      {"anything else while planning", false, other, "unexpected error: boom"},
  };
  const Bytes prefix = {'o', 'l', 'd'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ThrowingReader reader(in.files, in.Index("src/main.cc"), c.sequential, c.raise);
    MemoryArchive sink;
    ASSERT_TRUE(sink.Write(prefix.data(), prefix.size()));
    std::vector<Entry> entries = in.entries;
    std::string error;
    bool ok = true;
    EXPECT_NO_THROW(ok = Compress(entries, reader, TierSettings("fast"), sink, nullptr, &error));
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    EXPECT_EQ(sink.bytes(), prefix);
    EXPECT_EQ(entries.size(), in.entries.size());
  }
}

TEST(Compress, ArchivesAreTheSameOnOneThreadAndOnEight) {
  Input in = Mixed();
  // A larger text so that some streams take several blocks.
  in.File("z/long.txt", Cut(kavtest::SampleText(), 1000, 700000));
  for (const char* codec : {"", "zstd-9", "bsc-e2"}) {
    SCOPED_TRACE(codec);
    const auto settings = [&](int threads) {
      Settings s = *codec != 0 ? CodecSettings(codec, threads) : TierSettings("fast", threads);
      s.block_size = 250000;
      return s;
    };
    const Outcome one = CompressInput(in, settings(1));
    const Outcome eight = CompressInput(in, settings(8));
    ASSERT_TRUE(one.ok) << one.error;
    ASSERT_TRUE(eight.ok) << eight.error;
    EXPECT_GT(one.info.blocks.size(), one.info.streams.size());
    EXPECT_TRUE(one.bytes == eight.bytes);
  }
  // And without a block size of its own.
  const Outcome one = CompressInput(in, TierSettings("fast", 1));
  const Outcome eight = CompressInput(in, TierSettings("fast", 8));
  ASSERT_TRUE(one.ok && eight.ok);
  EXPECT_TRUE(one.bytes == eight.bytes);
  ExpectExtractsExactly(in, eight.bytes);
}

// Files of text enough that coding them with "lzma-6" takes seconds. Its
// test keeps the blocks short, so that the flag is met between blocks too.
Input SlowInput() {
  Input in;
  const Bytes& text = kavtest::SampleText();
  for (int i = 0; i < 24; ++i) {
    Bytes data = Cut(text, static_cast<std::size_t>(i) * 7919, 1048576 + i);
    // Noise in every eighth byte keeps the coder busy; no file is a duplicate.
    const Bytes noise = kavtest::SampleRandom(data.size() / 8, i);
    for (std::size_t j = 0; j < noise.size(); ++j) data[j * 8] = noise[j];
    in.File(std::to_string(100 + i) + ".txt", std::move(data));
  }
  return in;
}

// Runs the compression and, from another thread, sets the cancel flag once
// each condition holds (the conditions get the progress counter): the call
// must end with "cancelled", reporting at most `in_flight` more bytes done
// after the flag (the blocks being coded when it came), the sink holding
// only what it held before.
using CancelPoint = std::function<std::function<bool()>(const std::atomic<u64>& progress)>;
void ExpectCancelStops(const Input& in, Settings settings, const std::vector<CancelPoint>& points, u64 in_flight) {
  const Bytes prefix = {'o', 'l', 'd'};
  for (size_t p = 0; p < points.size(); ++p) {
    SCOPED_TRACE(p);
    std::atomic<bool> cancel{false};
    std::atomic<u64> progress{0};
    settings.cancel = &cancel;
    settings.progress = &progress;
    Outcome run;
    const kavtest::CancelRun c = kavtest::CancelWhen(
        cancel, points[p](progress), [&] { run = CompressInput(in, settings, prefix); }, &progress);
    ASSERT_TRUE(c.set_during_call) << "the compression ended before the flag was set";
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, "cancelled");
    EXPECT_LE(progress.load() - c.counter_at_flag, in_flight) << "done after the flag";
    EXPECT_TRUE(run.bytes == prefix) << "nothing of the archive stays in the sink";
    EXPECT_EQ(run.entries.size(), in.entries.size());
  }
}

CancelPoint AtOnce() {
  return [](const std::atomic<u64>&) { return [] { return true; }; };
}
CancelPoint WhenDone(u64 bytes) {
  return [bytes](const std::atomic<u64>& progress) { return [&progress, bytes] { return progress.load() >= bytes; }; };
}
CancelPoint AfterCpu(double seconds) {
  return [seconds](const std::atomic<u64>&) { return kavtest::AfterCpuSeconds(seconds); };
}

// The flag is met at once, and between and inside blocks of a slow coder
// (4 threads, blocks of 256 KiB: at most four blocks are coded on after it).
TEST(Compress, CancelledFromAnotherThreadStopsWithinTheBlocksInFlight) {
  Settings settings = CodecSettings("lzma-6", 4);
  settings.block_size = 262144;
  const Input in = SlowInput();
  u64 total = 0;
  for (const Entry& e : in.entries) total += e.size;
  ExpectCancelStops(in, settings, {AtOnce(), WhenDone(total / 8), WhenDone(total / 2)}, 4 * 262144);
}

// Random files and text of several MiB each in blocks of the tier's size: a
// flag that comes while the streams' codecs are chosen and tried (a third and
// a whole processor second in, of several the whole compression takes) ends
// the compression "cancelled" with nothing in the sink. The block-sorting
// coder the tier takes for the text counts no progress, so what is done
// after the flag is not bounded here.
TEST(Compress, CancelStopsInsideCodecChoiceAndLargeBlocks) {
  Input in;
  in.File("noise-1.bin", kavtest::SampleRandom(6000000, 1))
      .File("noise-2.bin", kavtest::SampleRandom(6000000, 2));
  Bytes text = Cut(kavtest::SampleText(), 0, 16 * 1048576);
  const Bytes noise = kavtest::SampleRandom(text.size() / 8, 3);
  for (std::size_t j = 0; j < noise.size(); ++j) text[j * 8] = noise[j];
  in.File("notes.txt", std::move(text));
  ExpectCancelStops(in, TierSettings("fast", 4), {AfterCpu(0.3), AfterCpu(1.0)}, kAllOnes);
}

// Files whose bytes hold one deflate stream each, and finders that report them.
struct DeflateFixture {
  Input in;
  StreamFinders finders = BuiltInStreamFinders();
  std::vector<std::pair<Bytes, DeflateStream>> reported;

  DeflateFixture() {
    const Bytes content = Cut(kavtest::SampleText(), 5000, 60000);
    Bytes stored;
    EXPECT_TRUE(Redeflate(content.data(), content.size(), DeflateParams{6, 8, 15, false},
                          [&](const u8* b, u64 n) {
                            stored.insert(stored.end(), b, b + n);
                            return true;
                          }));
    Bytes bundle = kavtest::SampleRandom(300, 1);
    DeflateStream s;
    s.offset = bundle.size();
    s.length = stored.size();
    s.window_bits = 15;
    s.label = "inner/notes.txt";
    s.content = content;
    bundle.insert(bundle.end(), stored.begin(), stored.end());
    const Bytes tail = kavtest::SampleRandom(200, 2);
    bundle.insert(bundle.end(), tail.begin(), tail.end());
    in.File("bundle.zip", bundle).File("notes.txt", Head(kavtest::SampleText()));
    reported.emplace_back(bundle, s);
    finders.find_deflate_streams = [this](const u8* bytes, u64 size, u64,
                                          std::vector<DeflateStream>* out, bool,
                                          const std::atomic<bool>*) {
      out->clear();
      for (const auto& [file, stream] : reported) {
        if (file.size() == size && std::memcmp(file.data(), bytes, size) == 0) {
          out->push_back(stream);
        }
      }
      return !out->empty();
    };
  }
};

TEST(Compress, EmbeddedStreamsBecomePartsUnlessSwitchedOff) {
  DeflateFixture f;
  for (bool off : {false, true}) {
    SCOPED_TRACE(off ? "MKAV_NO_DEFLATE" : "searched");
    ScopedEnv env("MKAV_NO_DEFLATE", off ? kavtest::PresentValue() : nullptr);
    const Outcome run = CompressInput(f.in, TierSettings("fast"), {}, &f.finders);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.entries.size(), f.in.entries.size()) << "part entries are gone again";
    if (off) {
      EXPECT_EQ(run.info.entries.size(), f.in.entries.size());
      EXPECT_TRUE(run.info.recipes.empty());
      EXPECT_FALSE(run.entries[0].rebuilt);
    } else {
      EXPECT_GT(run.info.entries.size(), f.in.entries.size());
      for (std::size_t i = f.in.entries.size(); i < run.info.entries.size(); ++i) {
        EXPECT_TRUE(run.info.entries[i].part);
      }
      ASSERT_EQ(run.info.recipes.size(), 1u);
      EXPECT_EQ(run.info.recipes[0].entry, 0u);
      EXPECT_TRUE(run.entries[0].rebuilt);
      EXPECT_EQ(run.info.total_size, f.in.entries[0].size + f.in.entries[1].size);
    }
    ExpectListsAsReported(run);
    ExpectExtractsExactly(f.in, run.bytes);
  }
}

// This build's own finders and records: a zip, a tar.gz (its members make it
// a rebuild record), a loose git object (its header goes into the record),
// a PDF and a zip member that no setting reproduces (level 2, kept through
// reconstruction data).
TEST(Compress, BuiltInFindersRebuildFilesExactly) {
  const Bytes text = Cut(kavtest::SampleText(), 0, 200000);
  const Bytes source = Cut(kavtest::SampleSource(), 0, 150000);
  kavtest::Tar tar;
  tar.File("a.txt", Cut(text, 0, 60000)).File("b.cc", Cut(source, 0, 40000));
  Input in;
  in.File("a.zip", kavtest::Zip({{"t.txt", Cut(text, 0, 80000)},
                                 {"s.cc", Cut(source, 0, 90000), false, false, true, 9}}))
      .File("b.tar.gz", kavtest::GzipMember(tar.End(), "b.tar"))
      .File("objects/ab/" + std::string(38, 'c'),
            kavtest::LooseObject("blob", Cut(text, 1000, 9000)))
      .File("c.pdf",
            kavtest::Pdf({kavtest::Deflated(Cut(source, 5000, 30000), {6, 8, 15, true})}))
      .File("level2.zip", kavtest::Zip({{"t.txt", Cut(text, 0, 30000), false, false, false, 2}}));
  const Outcome run = CompressInput(in, TierSettings("fast"));
  ASSERT_TRUE(run.ok) << run.error;
  std::map<u32, std::vector<int>> kinds;  // per rebuilt entry, its segments' kinds
  for (const Recipe& r : run.info.recipes) {
    for (const RecipeSegment& s : r.segments) kinds[r.entry].push_back(SegmentKind(s));
  }
  EXPECT_EQ(kinds[0], (std::vector<int>{0, 1, 0, 1, 0})) << "headers and descriptor stay literal";
  EXPECT_EQ(kinds[1], (std::vector<int>{0, 4, 0}));
  EXPECT_EQ(kinds[2], (std::vector<int>{0, 4, 0}));
  EXPECT_EQ(kinds[3], (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(kinds[4], (std::vector<int>{0, 2})) << "level 2: reconstruction data";
  ExpectExtractsExactly(in, run.bytes);
}

// Under a limit the user gives, PNG image data is expanded while its size
// inflated, as the header gives it, fits the share of the limit that the
// restores hold, and not at all where every stream would be stored: the
// archive extracts under the same limit.
TEST(Compress, PngImageDataUnderALimitIsKeyedToItsInflatedSize) {
  const auto png = GreyPng;
  Input in;
  in.File("big.png", png(4096, 2200))  // 8.6 MiB inflated, past a quarter of 32
      .File("small.png", png(300, 200));
  Settings settings = TierSettings("max");
  settings.memory = 32 << 20;
  const Outcome run = CompressInput(in, settings);
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_EQ(run.info.recipes.size(), 1u);
  EXPECT_EQ(run.info.recipes[0].entry, in.Index("small.png"));
  // Below what the lowest tier's text codec needs every stream is stored,
  // and expanded image data only larger: none is expanded.
  settings.memory = 16 << 20;
  const Outcome tight = CompressInput(in, settings);
  ASSERT_TRUE(tight.ok) << tight.error;
  EXPECT_TRUE(tight.info.recipes.empty());
  u64 total = 0;
  for (const Bytes& f : in.files) total += f.size();
  EXPECT_LE(tight.bytes.size(), total + 4096);
  ExpectExtractsExactly(in, tight.bytes);
  settings.memory = 32 << 20;
  MemoryArchive source(run.bytes);
  kavtest::MemoryWriter writer;
  std::string error;
  EXPECT_TRUE(Decompress(source, 4, writer, nullptr, &error, nullptr, nullptr, settings.memory,
                         MemoryLimit::kHeld))
      << error;
  ExpectExtractsExactly(in, run.bytes);
}

// Cabinet folders found by their signature and inside a compound document
// (scattered over its sectors) are kept through their own records.
TEST(Compress, BuiltInFindersRebuildCabinetsExactly) {
  const Bytes text = Cut(kavtest::SampleText(), 0, 120000);
  const Bytes source = Cut(kavtest::SampleSource(), 0, 60000);
  const Bytes cab = kavtest::Cabinet({{text}, {source}});
  const Bytes msi =
      kavtest::Compound({Cut(text, 0, 6000), cab}, {3, kavtest::SectorOrder::kReversed});
  // Damaged ones stay as they are: a block without "CK", a FAT sector listed twice.
  Bytes bad_cab = cab;
  bad_cab[Le32(cab.data() + 36) + 9] = 'J';
  Bytes bad_msi = msi;
  bad_msi[44] = 2;
  std::fill(bad_msi.begin() + 80, bad_msi.begin() + 84, 0);
  Input in;
  in.File("a.cab", cab).File("b.msi", msi).File("c.cab", bad_cab).File("d.msi", bad_msi);
  const Outcome run = CompressInput(in, TierSettings("fast"));
  ASSERT_TRUE(run.ok) << run.error;
  std::map<u32, std::vector<int>> kinds;  // per rebuilt entry, its segments' kinds
  for (const Recipe& r : run.info.recipes) {
    for (const RecipeSegment& s : r.segments) kinds[r.entry].push_back(SegmentKind(s));
  }
  // A record's first piece, then the further pieces of its stored bytes: the
  // first folder has four blocks, the second two.
  EXPECT_EQ(kinds[0], (std::vector<int>{0, 4, 0, 3, 0, 3, 0, 3, 0, 4, 0, 3}));
  ASSERT_FALSE(kinds[1].empty());
  EXPECT_EQ(std::count(kinds[1].begin(), kinds[1].end(), 4), 1)
      << "the folders share a sector, so only the first in the file is kept";
  EXPECT_EQ(kinds.count(2), 0u);
  EXPECT_EQ(kinds.count(3), 0u);
  ExpectListsAsReported(run);
  ExpectExtractsExactly(in, run.bytes);
}

// zstd frames whose record is at most half the frame are kept through their
// records, one or several to a file; a frame of text, whose sequences are
// most of it, stays as it is.
TEST(Compress, BuiltInFindersRebuildZstdFramesExactly) {
  const Bytes a = kavtest::ZstdFrame(kavtest::Skewed(150000, 1), {19});
  const Bytes b = kavtest::ZstdFrame(kavtest::Skewed(20000, 2), {3, false, 0, true});
  const Bytes text = kavtest::ZstdFrame(Cut(kavtest::SampleText(), 0, 100000), {3});
  Bytes two = a;
  two.insert(two.end(), b.begin(), b.end());
  Bytes inside(700, 'h');
  inside.insert(inside.end(), b.begin(), b.end());
  inside.insert(inside.end(), 300, 't');
  Input in;
  in.File("a.tar.zst", a).File("b.zst", two).File("c.zst", text).File("d.dump", inside);
  const Outcome run = CompressInput(in, TierSettings("balanced"));
  ASSERT_TRUE(run.ok) << run.error;
  std::map<std::string, std::vector<int>> kinds;  // per rebuilt file, its segments' kinds
  for (const Recipe& r : run.info.recipes) {
    for (const RecipeSegment& s : r.segments) {
      kinds[run.entries[r.entry].name].push_back(SegmentKind(s));
    }
  }
  EXPECT_EQ(kinds["a.tar.zst"], (std::vector<int>{4}));
  EXPECT_EQ(kinds["b.zst"], (std::vector<int>{4, 4}));
  EXPECT_EQ(kinds.count("c.zst"), 0u);
  EXPECT_EQ(kinds["d.dump"], (std::vector<int>{0, 4, 0}));
  ExpectListsAsReported(run);
  ExpectExtractsExactly(in, run.bytes);
}

// Reconstruction data that does not make its stream again fails the
// extraction by the rebuilt file's name; MKAV_NO_PREFLATE keeps such a
// stream whole.
TEST(Compress, ReconstructionDataFailsByNameOrIsSwitchedOff) {
  Input in;
  in.File("level2.zip", kavtest::Zip({{"t.txt", Cut(kavtest::SampleText(), 0, 30000), false,
                                       false, false, 2}}));
  StreamFinders damaging = BuiltInStreamFinders();
  damaging.preflate_split = [](const u8* stored, u64 size, const std::vector<u8>& content,
                               std::vector<u8>* data) {
    if (!PreflateSplit(stored, size, content, data)) return false;
    (*data)[0] ^= 0xFF;  // a version this build does not know
    return true;
  };
  const Outcome run = CompressInput(in, TierSettings("fast"), {}, &damaging);
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_EQ(run.info.recipes.size(), 1u);
  MemoryArchive source(run.bytes);
  kavtest::MemoryWriter writer;
  std::string error;
  EXPECT_FALSE(Decompress(source, 1, writer, nullptr, &error, nullptr, nullptr, 0));
  EXPECT_EQ(error, "cannot make level2.zip again from its parts");

  ScopedEnv env("MKAV_NO_PREFLATE", "1");
  const Outcome whole = CompressInput(in, TierSettings("fast"));
  ASSERT_TRUE(whole.ok) << whole.error;
  EXPECT_TRUE(whole.info.recipes.empty());
  ExpectExtractsExactly(in, whole.bytes);
}

TEST(Compress, LargeSimilarFilesShareAStreamUnlessGroupingIsOff) {
  // Two similar large texts.
  Bytes a = Cut(kavtest::SampleText(), 0, 4300000);
  const Bytes noise = kavtest::SampleRandom(a.size() / 64, 3);
  for (std::size_t j = 0; j < noise.size(); ++j) a[j * 64] = noise[j];
  Bytes b = a;
  for (std::size_t i = 0; i < b.size(); i += 500000) b[i] ^= 0x5A;
  Input in;
  in.File("a.txt", a).File("b.txt", b);
  for (bool off : {false, true}) {
    SCOPED_TRACE(off ? "MKAV_NO_GROUP" : "grouped");
    ScopedEnv env("MKAV_NO_GROUP", off ? "1" : nullptr);
    // Stored, to keep the test quick: grouping does not depend on the codec.
    const Outcome run = CompressInput(in, CodecSettings("store"));
    ASSERT_TRUE(run.ok) << run.error;
    std::vector<std::vector<u32>> members;
    for (const StreamReport& s : run.info.streams) {
      members.push_back(s.members);
      EXPECT_EQ(s.large_group, s.members.size() > 1 ? 1 : 0);
    }
    const std::vector<std::vector<u32>> grouped = {{0, 1}};
    const std::vector<std::vector<u32>> alone = {{0}, {1}};
    EXPECT_EQ(members, off ? alone : grouped);
    ExpectExtractsExactly(in, run.bytes);
  }
}

// A word of letters only: the similarity order counts runs of letters.
std::string Word(u64 n) {
  std::string w = "wq";
  for (int i = 0; i < 5; ++i, n /= 26) w.push_back(static_cast<char>('a' + n % 26));
  return w;
}

TEST(Compress, SimilarityOrderRunsUnlessSwitchedOff) {
  // Only tiers whose codec for the class is kavcm order by similarity; the
  // tier "balanced" codes source code with it.
  const Settings balanced = TierSettings("balanced");
  const std::string missing = UnknownCodec(balanced);
  if (!missing.empty()) GTEST_SKIP() << "no similarity order without " << missing;
  // Twelve sources; file i shares its vocabulary with file i + 6 only, so the
  // similarity order brings them together and the name order does not.
  Input in;
  for (u64 i = 0; i < 12; ++i) {
    std::string text;
    for (u64 j = 0; j < 300; ++j) {
      text += Word(1000 * (i % 6) + j) + " " + Word(100000 + 1000 * i + j) + (j % 8 == 7 ? "\n" : " ");
    }
    in.File("t" + std::to_string(10 + i) + ".c", Bytes(text.begin(), text.end()));
  }
  std::vector<u32> by_name(12);
  for (u32 i = 0; i < 12; ++i) by_name[i] = i;
  for (bool off : {false, true}) {
    SCOPED_TRACE(off ? "MKAV_NO_ORDER" : "ordered");
    ScopedEnv env("MKAV_NO_ORDER", off ? kavtest::PresentValue() : nullptr);
    const Outcome run = CompressInput(in, balanced);
    ASSERT_TRUE(run.ok) << run.error;
    ASSERT_EQ(run.info.streams.size(), 1u);
    const std::vector<u32>& members = run.info.streams[0].members;
    if (off) {
      EXPECT_EQ(members, by_name);
      EXPECT_EQ(run.info.seconds[8], 0.0) << "no ordering time";
    } else {
      EXPECT_NE(members, by_name);
      // Partners end up on the same side of the first cut.
      std::vector<int> first_half(6, 0);
      for (std::size_t k = 0; k < 6; ++k) ++first_half[members[k] % 6];
      for (int n : first_half) EXPECT_NE(n, 1) << testing::PrintToString(members);
      EXPECT_GT(run.info.seconds[8], 0.0);
    }
    ExpectExtractsExactly(in, run.bytes);
  }
}

// An unbounded codec with the default memory estimate, as kavcm is.
class UnboundedCodec : public Codec {
 public:
  u8 Id() const override { return 7; }
  const std::string& Name() const override { return name_; }
  bool Encode(const u8*, u64, const BlockHint&, std::vector<u8>&) const override { return false; }
  bool Decode(const u8*, u64, u8*, u64, Progress*) const override { return false; }
  u64 MaxBlock() const override { return kAllOnes; }

 private:
  std::string name_ = "unbounded";
};

// Worksheets get the worksheet filter: their stream is stored as the files'
// filtered forms, the archive is the same on one thread and on eight, and
// everything comes back. A worksheet stream in which nothing can be filtered
// keeps no filter and its plain size.
TEST(Compress, WorksheetsAreStoredFilteredAndComeBack) {
  Input in = Mixed();
  in.File("book/xl/worksheets/sheet1.xml", kavtest::SheetSample(2000, 1))
      .File("book/xl/worksheets/sheet2.xml", kavtest::SheetSample(900, 3))
      .File("book/xl/worksheets/sheet3.xml", kavtest::SheetSample(5, 2));
  const Outcome one = CompressInput(in, TierSettings("fast", 1));
  const Outcome eight = CompressInput(in, TierSettings("fast", 8));
  ASSERT_TRUE(one.ok) << one.error;
  ASSERT_TRUE(eight.ok) << eight.error;
  EXPECT_TRUE(one.bytes == eight.bytes);
  int sheets = 0;
  for (const StreamReport& s : eight.info.streams) {
    if (s.filter != 12) continue;
    ++sheets;
    u64 plain = 0, stored = 0;
    for (std::size_t m = 0; m < s.members.size(); ++m) {
      plain += in.files[s.members[m]].size();
      stored += s.filtered_sizes[m];
    }
    EXPECT_EQ(s.size, stored);
    EXPECT_LT(stored, plain);
    EXPECT_TRUE(s.filtered_data.empty()) << "released once written";
  }
  EXPECT_EQ(sheets, 1);
  ExpectExtractsExactly(in, eight.bytes);

  // Mark bytes after the head: classified as a worksheet, never filtered.
  Bytes marked = kavtest::SheetSample(100, 1);
  marked[marked.size() - 40] = 0x01;
  Input alone;
  alone.File("xl/worksheets/sheet1.xml", marked);
  const Outcome plain = CompressInput(alone, TierSettings("fast", 2));
  ASSERT_TRUE(plain.ok) << plain.error;
  ASSERT_EQ(plain.info.streams.size(), 1u);
  EXPECT_EQ(plain.info.streams[0].filter, 0);
  EXPECT_EQ(plain.info.streams[0].size, marked.size());
  EXPECT_TRUE(plain.info.streams[0].filtered_sizes.empty());
  ExpectExtractsExactly(alone, plain.bytes);
}

// The tables name every stream's filter, so a plan with a stream that could
// not be read back (a filter this build lacks, a whole-file stream without
// its stored sizes) is refused before a byte is written.
TEST(WriteArchive, StreamsThatCouldNotBeReadBackAreRefused) {
  struct Case {
    u8 filter;
    std::vector<u64> filtered_sizes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {15, {}, "the unknown filter is not supported by this build"},
      {12, {}, "the xlsx stream has no stored size for each of its files"},
      {13, {9}, "the jpeg stream has no stored size for each of its files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    kavtest::FilesReader files({Bytes(5, 'a'), Bytes(3, 'b')});
    PartsReader reader(&files);
    const std::vector<Entry> entries = files.Entries();
    std::vector<StreamReport> streams(1);
    streams[0].filter = c.filter;
    streams[0].members = {0, 1};
    streams[0].size = 8;
    streams[0].filtered_sizes = c.filtered_sizes;
    const std::unique_ptr<Codec> store = MakeCodec("store");
    std::vector<StreamCoding> coding(1);
    coding[0].codec = store.get();
    const Settings settings = CodecSettings("store", 1);
    const std::vector<Recipe> recipes;
    const WritePlan plan{settings, kExplicitCodecTier, 1, u64{1} << 30, reader, entries, recipes,
                         streams, coding};
    MemoryArchive sink;
    WriteResults results;
    std::string error;
    EXPECT_FALSE(WriteArchive(plan, sink, &results, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(sink.bytes().empty());
    EXPECT_EQ(files.reads.load() + files.read_ats.load(), 0u);
  }
}

TEST(PlanBlocks, BigBlocksOfUnboundedCodecsUseTheirThreadsOrTheWritingThread) {
  constexpr u64 kMiB = 1048576;
  const UnboundedCodec unbounded;
  const std::unique_ptr<Codec> store = MakeCodec("store");
  struct Case {
    const Codec* codec;
    u64 size;
    i32 workers;
    u64 memory;
    i32 kind;
    u64 cost;
  };
  const u64 estimate40 = 4 * 40 * kMiB + 64 * kMiB + 2 * 40 * kMiB;  // 304 MiB
  const Case cases[] = {
      {&unbounded, 40 * kMiB, 1, 8192 * kMiB, kBlockStreamed, 4 * 40 * kMiB + 64 * kMiB},
      {&unbounded, 40 * kMiB, 4, 8192 * kMiB, kBlockEncodeStream, estimate40},
      {&unbounded, 40 * kMiB, 4, 4 * estimate40, kBlockEncodeStream, estimate40},
      {&unbounded, 40 * kMiB, 4, 4 * estimate40 - 4, kBlockStreamed, 4 * 40 * kMiB + 64 * kMiB},
      {&unbounded, 32 * kMiB, 1, 8192 * kMiB, kBlockEncode, 6 * 32 * kMiB + 64 * kMiB},
      {store.get(), 40 * kMiB, 4, 8192 * kMiB, kBlockStreamed, store->EncodeMemory(40 * kMiB)},
      {store.get(), 32 * kMiB + 1, 1, 8192 * kMiB, kBlockStreamed,
       store->EncodeMemory(32 * kMiB + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec->Name() + " " + std::to_string(c.size) + " on " +
                 std::to_string(c.workers) + " in " + std::to_string(c.memory));
    Settings settings = CodecSettings(c.codec->Name(), c.workers);
    StreamReport stream;
    stream.size = c.size;
    std::vector<StreamCoding> coding(1);
    coding[0].codec = c.codec;
    const BlockPlan plan = PlanBlocks(settings, c.workers, c.memory, {stream}, coding, nullptr);
    ASSERT_EQ(plan.blocks.size(), 1u);
    EXPECT_EQ(plan.blocks[0].size, c.size);
    EXPECT_EQ(plan.blocks[0].kind, c.kind);
    EXPECT_EQ(plan.costs[0].memory, c.cost);
  }
}

TEST(PlanBlocks, StreamsAreCutAtTheirBlockSizeAndChargedForTheAlternativeCodec) {
  constexpr u64 kMiB = 1048576;
  const std::unique_ptr<Codec> bsc = MakeCodec("bsc-e1");
  const std::unique_ptr<Codec> zstd = MakeCodec("zstd-9");
  Settings settings = TierSettings("fast");
  settings.block_size = 5 * kMiB;
  std::vector<StreamReport> streams(3);
  streams[0].size = 12 * kMiB;  // binary: blocks of 4 MiB and more try zstd too
  streams[1].size = 0;          // no block
  streams[2].size = 7 * kMiB;
  streams[2].file_class = kClassText;
  std::vector<StreamCoding> coding(3);
  for (StreamCoding& c : coding) c.codec = bsc.get();
  // The alternative codec's estimate is the larger one here.
  ASSERT_GT(zstd->EncodeMemory(5 * kMiB) + 15 * kMiB, bsc->EncodeMemory(5 * kMiB) + 10 * kMiB);
  const BlockPlan plan = PlanBlocks(settings, 4, 8192 * kMiB, streams, coding, zstd.get());
  struct Expected {
    u64 stream, offset, size;
    bool alternative;
  };
  const Expected expected[] = {{0, 0, 5 * kMiB, true},
                               {0, 5 * kMiB, 5 * kMiB, true},
                               {0, 10 * kMiB, 2 * kMiB, false},
                               {2, 0, 5 * kMiB, false},
                               {2, 5 * kMiB, 2 * kMiB, false}};
  ASSERT_EQ(plan.blocks.size(), std::size(expected));
  for (std::size_t i = 0; i < plan.blocks.size(); ++i) {
    SCOPED_TRACE(i);
    const Expected& e = expected[i];
    EXPECT_EQ(plan.blocks[i].stream, e.stream);
    EXPECT_EQ(plan.blocks[i].offset, e.offset);
    EXPECT_EQ(plan.blocks[i].size, e.size);
    EXPECT_EQ(plan.blocks[i].kind, kBlockEncode);
    const u64 n = e.size;
    u64 memory = bsc->EncodeMemory(n) + 2 * n;
    if (e.alternative) memory = std::max(memory, zstd->EncodeMemory(n) + 3 * n);
    EXPECT_EQ(plan.costs[i].memory, memory);
  }
}

TEST(Compress, SurveyLinesNameEachBlockAndLeaveTheArchiveAlone) {
  EXPECT_EQ(SurveyCodecs("zstd-3,,no-such-codec").size(), 1u);
  EXPECT_TRUE(SurveyCodecs("").empty());
  const Input in = Mixed();
  const Outcome plain = CompressInput(in, CodecSettings("zstd-9"));
  ASSERT_TRUE(plain.ok) << plain.error;
  for (const char* list : {"zstd-3,,no-such-codec", "no-such-codec"}) {
    SCOPED_TRACE(list);
    ScopedEnv env("MKAV_SURVEY", list);
    testing::internal::CaptureStderr();
    const Outcome run = CompressInput(in, CodecSettings("zstd-9"));
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_TRUE(run.bytes == plain.bytes);
    std::size_t lines = 0;
    std::size_t start = 0;
    while (start < printed.size()) {
      const std::size_t end = printed.find('\n', start);
      ASSERT_NE(end, std::string::npos) << "every line ends with a line feed";
      const std::string line = printed.substr(start, end - start);
      EXPECT_EQ(line.rfind("survey," + std::to_string(lines) + ",", 0), 0u) << line;
      EXPECT_NE(line.find(",zstd-3,"), std::string::npos) << line;
      EXPECT_EQ(line.find("no-such-codec"), std::string::npos) << line;
      ++lines;
      start = end + 1;
    }
    const bool any = std::strcmp(list, "no-such-codec") != 0;
    EXPECT_EQ(lines, any ? run.info.blocks.size() : 0u);
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
