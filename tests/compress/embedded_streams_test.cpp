/*
 * Tests the phase that takes deflate streams out of compressed files, so that their contents are
 * stored as parts and the file is made again from a recipe. FileMaker builds a file together with
 * the records a finder would give for it, TestFinders hands those out by the file's size and
 * checksum, and RunPhase runs the phase and keeps what it left. A result is then checked in one of
 * two ways: Extract writes a real archive and unpacks it, or Remade replays the recipe here, for
 * records whose data only the test finders understand. TestFinders must be filled before a run and
 * outlive the options made from it. The name rules, the choice of candidates and the options are
 * tested on their own first.
 */
#include "core/compress/embedded_streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <numeric>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/common/crc32c.h"
#include "core/common/leb128.h"
#include "core/container/archive_format.h"
#include "core/container/decompress.h"
#include "core/container/memory_archive.h"
#include "core/container/tiers.h"
#include "core/filters/deflate_rebuild.h"
#include "core/filters/stream_rebuild.h"
#include "tests/support/archive_builder.h"
#include "tests/support/deflate_fixture.h"
#include "tests/support/files_reader.h"
#include "tests/support/host.h"
#include "tests/support/memory_writer.h"
#include "tests/support/samples.h"
#include "tests/support/scoped_env.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;
using Files = std::vector<std::pair<std::string, Bytes>>;

// The fields are level, memory level, window bits and whether the stream has a zlib wrapper.
constexpr DeflateParams kStandard{6, 8, 15, false};
// Git names a loose object's file by its hash without the first two digits, which name the folder:
// 40 - 2 = 38 digits for SHA-1 and 64 - 2 = 62 for SHA-256.
const std::string kHex38 = "0123456789abcdef0123456789abcdef012345";

// `n` bytes of a sample from `from` on, wrapping around at its end.
Bytes Cut(const Bytes& sample, std::size_t from, std::size_t n) {
  Bytes out(n);
  // The sample must not be empty, as its size is the divisor. For a sample of 10 bytes, from = 8
  // and n = 4 give bytes 8, 9, 0 and 1.
  for (std::size_t i = 0; i < n; ++i) out[i] = sample[(from + i) % sample.size()];
  return out;
}
Bytes Text(std::size_t from, std::size_t n) { return Cut(kavtest::SampleText(), from, n); }
Bytes Source(std::size_t from, std::size_t n) { return Cut(kavtest::SampleSource(), from, n); }
Bytes Noise(std::size_t n, u64 seed) { return kavtest::SampleRandom(n, seed); }

Bytes Join(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Deflated(const Bytes& content, const DeflateParams& params) {
  Bytes out;
  // The output arrives in pieces through the callback, whose true result asks for more. A failure
  // marks the test as failed but still returns what was gathered.
  EXPECT_TRUE(Redeflate(content.data(), content.size(), params, [&](const u8* bytes, u64 n) {
    out.insert(out.end(), bytes, bytes + n);
    return true;
  }));
  return out;
}

// A file made of literal bytes and deflate streams, with the records a finder
// reports for it.
struct FileMaker {
  FileMaker& Literal(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  // A stream deflated with `made`, reported with `label` and window bits
  // `reported` (0: those it was made with).
  FileMaker& Stream(const Bytes& content, DeflateParams made, std::string label = "",
                    u8 reported = 0) {
    const Bytes stored = Deflated(content, made);
    DeflateStream s;
    // Taken before the stored bytes are appended below, so it is where the stream will start.
    s.offset = bytes.size();
    s.length = stored.size();
    s.zlib = made.zlib;
    // Only the record carries the reported window bits; the stored bytes were made with `made`. A
    // test can thus have a finder report a window the stream was not made with.
    s.window_bits = reported != 0 ? reported : made.window_bits;
    s.label = std::move(label);
    s.content = content;
    streams.push_back(std::move(s));
    return Literal(stored);
  }

  Bytes bytes;
  std::vector<DeflateStream> streams;
};


// Finders over a table of files: each reports the streams registered for a
// file's exact bytes. Reconstruction data is the stored stream itself. Calls
// are counted; a chosen match or reconstruction call can set a cancel flag.
struct TestFinders {
  // Files are told apart by size and CRC-32C.
  using Key = std::pair<u64, u32>;
  static Key KeyOf(const u8* bytes, u64 size) { return {size, Crc32c(bytes, size)}; }
  static Key KeyOf(const Bytes& file) { return KeyOf(file.data(), file.size()); }

  // The streams FindDeflateStreams, or FindRebuildStreams, reports for `file`.
  void Report(const Bytes& file, std::vector<DeflateStream> streams) {
    // Assigning replaces an earlier list for the same bytes, so a file can be reported anew
    // between two runs.
    deflate[KeyOf(file)] = std::move(streams);
  }
  void ReportRebuild(const Bytes& file, std::vector<DeflateStream> streams) {
    rebuild[KeyOf(file)] = std::move(streams);
  }

  std::map<Key, std::vector<DeflateStream>> deflate;
  std::map<Key, std::vector<DeflateStream>> rebuild;
  std::atomic<int> find_calls{0};
  std::atomic<int> rebuild_calls{0};
  std::atomic<int> match_calls{0};
  std::atomic<int> preflate_calls{0};
  std::atomic<bool> png_seen{false};
  // Must be set when one of the two cancel triggers below is in use, since it is then written
  // through without a check.
  std::atomic<bool>* cancel = nullptr;
  int cancel_at_match = 0;     // the match call (from 1) that sets *cancel
  bool cancel_at_preflate = false;

  // A file that was never registered and one registered with an empty list both give false and an
  // empty `out`.
  static bool Lookup(const std::map<Key, std::vector<DeflateStream>>& table, const u8* bytes,
                     u64 size, std::vector<DeflateStream>* out) {
    out->clear();
    const auto it = table.find(KeyOf(bytes, size));
    if (it != table.end()) *out = it->second;
    return !out->empty();
  }

  StreamFinders Make() {
    StreamFinders f;
    f.find_deflate_streams = [this](const u8* bytes, u64 size, u64 minimum,
                                    std::vector<DeflateStream>* out, bool png,
                                    const std::atomic<bool>*) {
      ++find_calls;
      // The smallest content size the phase asks for is part of what these tests pin down.
      EXPECT_EQ(minimum, 1024u);
      if (png) png_seen = true;
      return Lookup(deflate, bytes, size, out);
    };
    f.find_rebuild_streams = [this](const u8* bytes, u64 size, u64 minimum,
                                    std::vector<DeflateStream>* out, const std::atomic<bool>*) {
      ++rebuild_calls;
      EXPECT_EQ(minimum, 1024u);
      return Lookup(rebuild, bytes, size, out);
    };
    f.match_params = [this](const u8* content, u64 content_size, const u8* stored,
                            u64 stored_size, bool zlib, const DeflateParams& hint,
                            DeflateParams* found, u8 window_bits) {
      // The flag goes up before the search is done, so the match itself may still succeed and the
      // phase has to notice the flag on its own. A cancel_at_match of 0 never equals the count,
      // which starts at 1.
      if (++match_calls == cancel_at_match) cancel->store(true);
      // The real search runs here, so the settings in the recipes are found and not scripted.
      return MatchParams(content, content_size, stored, stored_size, zlib, hint, found,
                         window_bits);
    };
    // Succeeds for whatever stream it is given and ignores the contents. As the data is the stored
    // stream, a segment's base_length can be compared directly with the stream's length.
    f.preflate_split = [this](const u8* stored, u64 stored_size, const std::vector<u8>&,
                              std::vector<u8>* data) {
      ++preflate_calls;
      if (cancel_at_preflate) cancel->store(true);
      data->assign(stored, stored + stored_size);
      return true;
    };
    f.deflate_rebuild_record = DeflateRebuildRecord;
    return f;
  }
};

// Takes the finders by reference because the options keep pointing at them; a temporary would be
// gone before the run.
EmbeddedOptions OptionsWith(TestFinders& finders, int workers = 3) {
  EmbeddedOptions options;
  options.finders = finders.Make();
  options.workers = workers;
  return options;
}

// What one run of the phase left.
struct PhaseRun {
  Files files;  // the caller's
  std::vector<Entry> before;
  std::vector<Entry> entries;
  std::vector<Recipe> recipes;
  ContainerMembers members;
  std::vector<Bytes> parts;
  bool ok = false;
  std::string error;

  const Bytes& Data(u64 index) const {
    // Entry indices run on from the caller's files into the parts: with 4 files, index 4 is
    // parts[0] and 6 is parts[2]. An index past the parts throws.
    return index < files.size() ? files[index].second : parts.at(index - files.size());
  }
};

PhaseRun RunPhase(const Files& files, const EmbeddedOptions& options,
                  u64 fail_index = kAllOnes) {
  PhaseRun run;
  run.files = files;
  std::vector<Bytes> contents;
  for (u64 i = 0; i < files.size(); ++i) {
    Entry e;
    e.name = files[i].first;
    e.size = files[i].second.size();
    // The times differ per file, so that a part's time shows which file it came from.
    e.mtime = 1700000000000000000 + static_cast<i64>(i);
    e.permissions = 0644;
    // Parts are expected to be binary by scan, so values taken over from the source file would
    // show.
    e.file_class = kClassCompressed;
    e.class_source = kClassByExtension;
    run.entries.push_back(e);
    contents.push_back(files[i].second);
  }
  run.before = run.entries;
  kavtest::FilesReader inner(contents);
  // The default, kAllOnes, matches no file.
  inner.fail_index = fail_index;
  PartsReader reader(&inner);
  reader.entry_count = files.size();
  run.ok = EmbeddedStreamPhase(&run.entries, reader, options, &run.recipes, &run.members,
                               &run.error);
  // Taken after a failed run as well, so that tests can check that no parts were left behind.
  run.parts = std::move(reader.parts);
  return run;
}

// In order, the kinds are: 0 literal bytes of the base part, 1 contents deflated again with found
// settings, 2 reconstruction data, 3 the continuation of the stream before, 4 a rebuild record. A
// file with one matched stream between literal bytes gives 0, 1, 0.
std::vector<int> Kinds(const Recipe& recipe) {
  std::vector<int> kinds;
  for (const RecipeSegment& s : recipe.segments) kinds.push_back(SegmentKind(s));
  return kinds;
}

// Writes the phase's entries, recipes and parts as an archive (every stored
// file in one stream) and extracts it; the files by name.
std::map<std::string, Bytes> Extract(const PhaseRun& run, std::string* error) {
  kavtest::ArchivePlan plan;
  plan.entries = run.entries;
  plan.recipes = run.recipes;
  StreamReport stream;
  Bytes joined;
  for (u32 i = 0; i < run.entries.size(); ++i) {
    const Entry& e = run.entries[i];
    // Rebuilt files are made from their recipes and duplicates from their target, so neither has
    // bytes of its own in the stream. Folders and empty entries, such as an empty base part, have
    // none to give.
    if (e.is_dir || e.size == 0 || e.rebuilt || e.duplicate_of != kNotDuplicate) continue;
    // The order of the members must be that in which their bytes are joined, since the stream
    // itself marks no borders.
    stream.members.push_back(i);
    stream.size += e.size;
    const Bytes& data = run.Data(i);
    joined.insert(joined.end(), data.begin(), data.end());
  }
  if (!stream.members.empty()) plan.streams.push_back(stream);
  const u64 block = 1 << 20;
  // Blocks hold 1 MiB and the last one what is left: 2.5 MiB of joined bytes give blocks of 1, 1
  // and 0.5 MiB.
  for (u64 offset = 0; offset < joined.size(); offset += block) {
    kavtest::BlockPlan b;
    b.raw.assign(joined.begin() + static_cast<std::ptrdiff_t>(offset),
                 joined.begin() + static_cast<std::ptrdiff_t>(std::min(offset + block, joined.size())));
    plan.blocks.push_back(std::move(b));
  }
  MemoryArchive archive(kavtest::BuildArchive(plan).bytes);
  kavtest::MemoryWriter writer;
  const bool ok = Decompress(archive, 2, writer, nullptr, error, nullptr, nullptr, 0);
  EXPECT_TRUE(writer.faults.empty());
  return ok ? writer.files : std::map<std::string, Bytes>{};
}

// Every caller's file comes out of the archive exactly as it went in.
void ExpectExtractsExactly(const PhaseRun& run) {
  std::string error;
  const std::map<std::string, Bytes> out = Extract(run, &error);
  // ASSERT leaves this helper only; the calling test goes on, already marked as failed.
  ASSERT_EQ(error, "");
  // Equal counts show that the parts do not come out of the archive as files of their own.
  EXPECT_EQ(out.size(), run.files.size());
  for (const auto& [name, bytes] : run.files) {
    const auto it = out.find(name);
    ASSERT_NE(it, out.end()) << name;
    EXPECT_TRUE(it->second == bytes) << name;
  }
}

// `n` bytes of `b` from `from`, or a failure when they are not all there.
Bytes Take(const Bytes& b, u64 from, u64 n) {
  // Comparing `n` with what is left, instead of adding it to `from`, keeps huge values from
  // wrapping around. For 100 bytes, from = 90 and n = 20 fails because 20 > 10.
  if (from > b.size() || n > b.size() - from) {
    ADD_FAILURE() << "range " << from << "+" << n << " leaves " << b.size() << " bytes";
    return {};
  }
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// The stream a kind-4 record of DeflateRebuildRecord() makes from `content`,
// where mode 1's data is the stored stream itself.
Bytes RunRecord(const Bytes& record, const Bytes& content) {
  u64 at = 2;
  u64 header_length = 0;
  // The record opens with the bytes 4 and 1, then the header's length as LEB128, the header and a
  // mode byte. What follows depends on the mode.
  if (record.size() < 2 || record[0] != 4 || record[1] != 1 ||
      !GetLeb128(record.data(), record.size(), &at, &header_length)) {
    ADD_FAILURE() << "not a kind-4 record";
    return {};
  }
  const Bytes header = Take(record, at, header_length);
  at += header_length;
  // If the record ends here, Take returns nothing and at(0) throws, which ends the test instead of
  // reading past the end.
  const u8 mode = Take(record, at, 1).at(0);
  ++at;
  if (mode == 0) {
    const Bytes settings = Take(record, at, 2);
    EXPECT_EQ(at + 2, record.size());
    // The first byte holds the level in its low four bits and the memory level in its high four:
    // 0x86 gives 134 & 15 = 6 and 134 >> 4 = 8. The second byte is the window bits. There is no
    // place for a zlib wrapper.
    const DeflateParams params{static_cast<u8>(settings.at(0) & 15),
                               static_cast<u8>(settings.at(0) >> 4), settings.at(1), false};
    // The header was cut from the front of the contents, so it has to go back before deflating;
    // the stream covers both as one.
    return Deflated(Join({header, content}), params);
  }
  // The other mode carries its data behind a LEB128 length. The data is the finished stream, so
  // neither `content` nor the header goes into the result.
  u64 length = 0;
  EXPECT_TRUE(GetLeb128(record.data(), record.size(), &at, &length));
  EXPECT_EQ(at + length, record.size());
  return Take(record, at, length);
}

// Makes a rebuilt file again from its parts as extraction does, also for the
// reconstruction data and rebuild records that this build's extraction does
// not run (they come from the test services above).
Bytes Remade(const PhaseRun& run, const Recipe& recipe) {
  // Two positions move independently: `at` through the base part, for literal bytes and records,
  // and `used` through the stream made last, for its continuations. For a stream split into 5000,
  // 4000 and the rest, `used` goes from 5000 to 9000 and on to the end.
  const Bytes& base = run.Data(recipe.base);
  Bytes out;
  Bytes group;
  u64 at = 0;    // in the base part
  u64 used = 0;  // of the group's output
  for (const RecipeSegment& s : recipe.segments) {
    const int kind = SegmentKind(s);
    Bytes piece;
    if (kind == 0) {
      piece = Take(base, at, s.length);
      at += s.length;
    } else if (kind == 3) {
      // A continuation makes no stream of its own, so a segment of kind 1, 2 or 4 must have come
      // before it.
      piece = Take(group, used, s.length);
      used += s.length;
    } else {
      const Bytes& content = run.Data(s.part);
      // The record lies in the base part at the place where the stream stood, between the literal
      // bytes around it, so `at` has to move past it.
      const Bytes record = Take(base, at, s.base_length);
      at += s.base_length;
      group = kind == 1 ? Deflated(content, s.params) : kind == 2 ? record : RunRecord(record, content);
      // The first segment may be shorter than the stream; the rest of `group` is left for
      // continuations.
      piece = Take(group, 0, s.length);
      used = s.length;
    }
    out.insert(out.end(), piece.begin(), piece.end());
  }
  // Bytes left over would mean that the base part holds something no segment accounts for.
  EXPECT_EQ(at, base.size()) << "the base part is used up";
  return out;
}

void ExpectRemadeExactly(const PhaseRun& run) {
  for (const Recipe& r : run.recipes) {
    // A recipe must name one of the caller's files, never a part; an index beyond them throws.
    const Bytes& original = run.files.at(r.entry).second;
    EXPECT_EQ(r.crc, Crc32c(original.data(), original.size()));
    EXPECT_TRUE(Remade(run, r) == original) << run.files[r.entry].first;
  }
}

// The caller's entries are as they were, but for the rebuilt flag of `rebuilt`.
void ExpectCallerEntriesKept(const PhaseRun& run, const std::vector<u32>& rebuilt) {
  // The phase may append parts but must not drop entries, and the caller's keep their indices.
  ASSERT_GE(run.entries.size(), run.before.size());
  for (u32 i = 0; i < run.before.size(); ++i) {
    const Entry& a = run.before[i];
    const Entry& b = run.entries[i];
    const bool made = std::find(rebuilt.begin(), rebuilt.end(), i) != rebuilt.end();
    EXPECT_EQ(b.rebuilt, made) << a.name;
    EXPECT_EQ(b.name, a.name);
    EXPECT_EQ(b.size, a.size);
    EXPECT_EQ(b.part, a.part);
    EXPECT_EQ(b.file_class, a.file_class);
    EXPECT_EQ(b.duplicate_of, a.duplicate_of);
  }
}

// ---- Names ----

TEST(EmbeddedNames, ExtensionAndBaseName) {
  // Only a forward slash ends a folder here, so a backslash stays in the extension. The text after
  // the last dot counts, in lower case: "a.tar.GZ" gives "gz" and "x." gives nothing.
  const std::pair<std::string, std::string> extensions[] = {
      {"a/b.TXT", "txt"}, {"a.b/c", ""},   {"a.b\\c", "b\\c"},  {"noext", ""},
      {"x.", ""},         {"dir/.gz", "gz"}, {"a.tar.GZ", "gz"}, {"", ""},
  };
  for (const auto& [name, expected] : extensions) EXPECT_EQ(Extension(name), expected) << name;
  const std::pair<std::string, std::string> bases[] = {
      {"a/b/c.gz", "c.gz"}, {"c.gz", "c.gz"}, {"a/", ""}, {"a\\b", "a\\b"},
  };
  for (const auto& [name, expected] : bases) EXPECT_EQ(BaseName(name), expected) << name;
}

TEST(EmbeddedNames, GzipAndLooseGitObjectNames) {
  // The last extension of the base name decides, in either case. "x.gz.txt" fails for its last
  // extension, and "a.gz/b" because the dot belongs to the folder.
  const std::pair<std::string, bool> gzip[] = {
      {"a.gz", true},     {"a.tgz", true}, {"a.gzip", true}, {"icon.SVGZ", true},
      {"x.gz.txt", false}, {"gz", false},  {"a.gz/b", false}, {"a.z", false},
  };
  for (const auto& [name, expected] : gzip) EXPECT_EQ(GzipName(name), expected) << name;
  const std::string hex62 = kHex38 + "0123456789abcdef01234567";
  // A bare name of 38 or 62 hex digits is enough. If there is a folder, the nearest one must be
  // exactly two hex digits, with either slash before the name; what stands above it does not
  // matter. One digit more, one less or a letter such as g rules the name out.
  const std::pair<std::string, bool> git[] = {
      {kHex38, true},
      {hex62, true},
      {"ab/" + kHex38, true},
      {".git/objects/AB/" + kHex38, true},
      {"objects\\ab\\" + kHex38, true},
      {"x\\0f/" + hex62, true},
      {"abc/" + kHex38, false},
      {"a/" + kHex38, false},
      {"zz/" + kHex38, false},
      {"/" + kHex38, false},
      {"ab/" + kHex38 + "0", false},
      {"ab/" + kHex38.substr(0, 37) + "g", false},
      {"ab/" + kHex38.substr(1), false},
  };
  for (const auto& [name, expected] : git) EXPECT_EQ(LooseGitObjectName(name), expected) << name;
}

TEST(EmbeddedNames, MayHoldDeflate) {
  for (const char* extension :
       {"zip", "nupkg", "snupkg", "jar", "war", "ear", "aar", "apk", "docx", "xlsx", "pptx", "odt",
        "ods", "odp", "epub", "xpi", "vsix", "whl", "pack", "pdf", "cab", "msi", "zst", "zstd",
        "tzst", "dump"}) {
    EXPECT_TRUE(MayHoldDeflate(std::string("dir/file.") + extension, false)) << extension;
  }
  // Besides the extensions above, gzip and loose object names count as well. "zip" has no dot and
  // so no extension, and the flag decides for PNG names alone.
  const std::tuple<std::string, bool, bool> cases[] = {
      // name, without the PNG flag, with it
      {"Report.DOCX", true, true}, {"logs.tar.gz", true, true}, {"objects/ab/" + kHex38, true, true},
      {"a.png", false, true},      {"a.PNG", false, true},      {"x.rar", false, false},
      {"zip", false, false},       {"a.zip/readme", false, false}, {"notes.txt", false, false},
  };
  for (const auto& [name, plain, png] : cases) {
    EXPECT_EQ(MayHoldDeflate(name, false), plain) << name;
    EXPECT_EQ(MayHoldDeflate(name, true), png) << name;
  }
}

TEST(EmbeddedNames, PartName) {
  // Backslashes become slashes, empty, "." and ".." segments are dropped, and a colon turns into
  // an underscore. "a\b//./c/" splits into a, b, an empty one, a dot, c and an empty one, which
  // leaves a/b/c. If nothing is left, the name is "object".
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/c", "a/b/c"},
      {"../../etc/passwd", "etc/passwd"},
      {":", "_"},
      {"/", "object"},
      {"", "object"},
      {"..", "object"},
      {"a\\b//./c/", "a/b/c"},
      {"C:\\Users\\x.txt", "C_/Users/x.txt"},
      {"gzip content", "gzip content"},
      {"word/document.xml", "word/document.xml"},
  };
  for (const auto& [label, expected] : cases) EXPECT_EQ(PartName(label), expected) << label;
}

// ---- Candidates and options ----

TEST(EmbeddedCandidates, FollowNamesAndSizes) {
  struct Case {
    std::string name;
    u64 size;
    bool plain;  // a candidate without the PNG flag
    bool png;    // with it
    bool is_dir = false;
    u32 duplicate_of = kNotDuplicate;
  };
  // Gzip and loose object names count from 18 bytes, the others from 1024, and both ends of the
  // range are included: 1 GiB passes and one byte more does not. Folders and duplicates are left
  // out whatever their name.
  const Case cases[] = {
      {"x.gz", 17, false, false},
      {"x.gz", 18, true, true},
      {"a.tgz", 18, true, true},
      {"ab/" + kHex38, 18, true, true},
      {kHex38, 17, false, false},
      {"x.zip", 1023, false, false},
      {"x.zip", 1024, true, true},
      {"max.zip", u64{1} << 30, true, true},
      {"big.zip", (u64{1} << 30) + 1, false, false},
      {"a.png", 5000, false, true},
      {"X.DOCX", 2000, true, true},
      {"notes.txt", 5000, false, false},
      {"dir.zip", 4096, false, false, true},
      {"copy.zip", 5000, false, false, false, 0},
  };
  std::vector<Entry> entries;
  std::vector<u32> plain;
  std::vector<u32> png;
  for (const Case& c : cases) {
    Entry e;
    e.name = c.name;
    e.size = c.size;
    e.is_dir = c.is_dir;
    e.duplicate_of = c.duplicate_of;
    // The size before push_back is the index this entry is about to get, so both lists must be
    // filled first.
    if (c.plain) plain.push_back(static_cast<u32>(entries.size()));
    if (c.png) png.push_back(static_cast<u32>(entries.size()));
    entries.push_back(e);
  }
  EXPECT_EQ(EmbeddedCandidates(entries, false), plain);
  EXPECT_EQ(EmbeddedCandidates(entries, true), png);
}

// An environment variable set for one scope, whatever its value: empty
// where the system keeps empty values.
class ScopedVariable {
 public:
  explicit ScopedVariable(const char* name)
      : env_(name, kavtest::PresentValue()) {}

 private:
  kavtest::ScopedEnv env_;
};

TEST(EmbeddedOptions, ComeFromTheEnvironmentAndTheSettings) {
  // Variables inherited from the surrounding environment would switch features off and fail the
  // defaults checked next.
  kavtest::PutEnv("MKAV_NO_DEFLATE", nullptr);
  kavtest::PutEnv("MKAV_NO_PREFLATE", nullptr);
  kavtest::PutEnv("MKAV_NO_STREAM_REBUILD", nullptr);
  std::atomic<bool> cancel{false};
  Settings settings;
  settings.threads = 0;
  settings.cancel = &cancel;
  EmbeddedOptions o = EmbeddedOptionsFor(settings);
  EXPECT_TRUE(o.enabled && o.preflate && o.stream_rebuild);
  EXPECT_TRUE(o.png) << "no tier counts as the PNG flag set";
  // A thread count of 0 still gives one worker.
  EXPECT_EQ(o.workers, 1);
  EXPECT_EQ(o.cancel, &cancel);
  EXPECT_EQ(o.part_limit, u64{1} << 30);

  Tier tier;
  // The settings hold a pointer, so the changes to `tier` below are seen by the next call without
  // setting it again.
  settings.tier = &tier;
  settings.threads = 6;
  tier.png_deflate = 0;
  EXPECT_FALSE(EmbeddedOptionsFor(settings).png);
  tier.png_deflate = 1;
  EXPECT_TRUE(EmbeddedOptionsFor(settings).png);
  EXPECT_EQ(EmbeddedOptionsFor(settings).workers, 6);
  {
    // The object needs a name: an unnamed temporary would be destroyed before the options are read
    // on the next line.
    ScopedVariable no_deflate("MKAV_NO_DEFLATE");
    o = EmbeddedOptionsFor(settings);
    EXPECT_TRUE(!o.enabled && o.preflate && o.stream_rebuild);
  }
  {
    ScopedVariable no_preflate("MKAV_NO_PREFLATE");
    o = EmbeddedOptionsFor(settings);
    EXPECT_TRUE(o.enabled && !o.preflate && o.stream_rebuild);
  }
  {
    ScopedVariable no_rebuild("MKAV_NO_STREAM_REBUILD");
    o = EmbeddedOptionsFor(settings);
    EXPECT_TRUE(o.enabled && o.preflate && !o.stream_rebuild);
  }
}

// ---- The phase ----

TEST(EmbeddedStreamPhase, TwoStreamsWithLiteralBytesBetween) {
  const Bytes first = Text(0, 60000);
  const Bytes second = Source(0, 40000);
  const Bytes lead = Noise(30, 1), middle = Noise(46, 2), tail = Noise(22, 3);
  FileMaker bundle;
  bundle.Literal(lead)
      .Stream(first, {9, 8, 15, false}, "docs/a.txt")
      .Literal(middle)
      .Stream(second, {1, 8, 15, true})
      .Literal(tail);
  // The file to be rebuilt is neither the first nor the last, so an index that is off by one
  // shows. notes.txt fails by its name, the other two by their size: 0 and 1023 are below 1024.
  const Files files = {{"notes.txt", Text(100000, 5000)},
                       {"bundle.zip", bundle.bytes},
                       {"empty.zip", {}},
                       {"small.zip", Noise(1023, 4)}};
  TestFinders finders;
  finders.Report(bundle.bytes, bundle.streams);
  const PhaseRun run = RunPhase(files, OptionsWith(finders));
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(finders.find_calls, 1) << "only bundle.zip is a candidate";

  ASSERT_EQ(run.recipes.size(), 1u);
  const Recipe& r = run.recipes[0];
  EXPECT_EQ(r.entry, 1u);
  // The four files take indices 0 to 3. The base part comes first after them, at 4, followed by
  // the contents in stream order, at 5 and 6.
  EXPECT_EQ(r.base, 4u);
  EXPECT_EQ(Kinds(r), (std::vector<int>{0, 1, 0, 1, 0}));
  EXPECT_EQ(r.segments[1].part, 5u);
  EXPECT_EQ(r.segments[3].part, 6u);
  const DeflateParams& p1 = r.segments[1].params;
  const DeflateParams& p3 = r.segments[3].params;
  EXPECT_TRUE(p1.level == 9 && p1.mem_level == 8 && p1.window_bits == 15 && !p1.zlib);
  EXPECT_TRUE(p3.level == 1 && p3.mem_level == 8 && p3.window_bits == 15 && p3.zlib);
  EXPECT_EQ(r.segments[1].length, bundle.streams[0].length);
  EXPECT_EQ(r.segments[3].length, bundle.streams[1].length);

  ASSERT_EQ(run.entries.size(), 7u);
  ExpectCallerEntriesKept(run, {1});
  // The base part keeps the file's name and holds the 30 + 46 + 22 = 98 literal bytes. The second
  // stream has no label, so its part is called "object".
  const std::pair<std::string, Bytes> parts[] = {
      {"bundle.zip", Join({lead, middle, tail})}, {"docs/a.txt", first}, {"object", second}};
  for (u32 i = 0; i < 3; ++i) {
    const Entry& e = run.entries[4 + i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.name, parts[i].first);
    EXPECT_TRUE(run.Data(4 + i) == parts[i].second);
    EXPECT_EQ(e.size, parts[i].second.size());
    EXPECT_TRUE(e.part && !e.rebuilt && !e.is_dir && e.link.empty());
    EXPECT_EQ(e.permissions, -1);
    EXPECT_EQ(e.file_class, kClassBinary);
    EXPECT_EQ(e.class_source, kClassByScan);
    EXPECT_EQ(e.duplicate_of, kNotDuplicate);
    // Parts take the time of the file they came from, here entry 1.
    EXPECT_EQ(e.mtime, run.entries[1].mtime);
  }
  EXPECT_TRUE(run.members.empty());
  ExpectExtractsExactly(run);

  // The same entries, recipes and parts on one thread and on eight.
  for (int workers : {1, 8}) {
    TestFinders again;
    again.Report(bundle.bytes, bundle.streams);
    const PhaseRun other = RunPhase(files, OptionsWith(again, workers));
    // Comparing the written tables covers names, order and recipes at once: the result must not
    // depend on which worker finishes first.
    EXPECT_EQ(WriteTables(other.entries, other.recipes, {}, kExplicitCodecTier),
              WriteTables(run.entries, run.recipes, {}, kExplicitCodecTier));
    EXPECT_EQ(other.parts, run.parts);
  }
}

TEST(EmbeddedStreamPhase, StreamsOfSeveralLevelsAndWrappersExtractExactly) {
  const DeflateParams settings[] = {
      {1, 8, 15, false}, {3, 9, 15, true}, {4, 8, 15, false}, {5, 9, 15, true}, {6, 9, 15, false},
      {7, 8, 15, true},  {8, 9, 15, false}, {9, 9, 15, true}, {6, 8, 11, false},
  };
  Files files;
  TestFinders finders;
  // The lead, the text and its length change with i, so the files differ and are found under
  // separate keys.
  for (std::size_t i = 0; i < std::size(settings); ++i) {
    FileMaker f;
    f.Literal(Noise(10 + i, i)).Stream(Text(i * 7000, 20000 + i * 1000), settings[i]).Literal(Noise(5, 99));
    finders.Report(f.bytes, f.streams);
    files.emplace_back("f" + std::to_string(i) + ".zip", f.bytes);
  }
  FileMaker level2;  // no setting of the search reproduces level 2
  level2.Stream(Source(0, 30000), {2, 8, 15, false});
  finders.Report(level2.bytes, level2.streams);
  files.emplace_back("level2.zip", level2.bytes);
  EmbeddedOptions options = OptionsWith(finders, 4);
  // Without reconstruction data, a stream whose settings are not found has nothing to keep it, so
  // level2.zip must stay whole.
  options.preflate = false;
  const PhaseRun run = RunPhase(files, options);
  ASSERT_TRUE(run.ok) << run.error;
  // level2.zip is the last file and gets no recipe, so recipe i belongs to file i.
  ASSERT_EQ(run.recipes.size(), std::size(settings));
  for (u32 i = 0; i < run.recipes.size(); ++i) {
    const Recipe& r = run.recipes[i];
    EXPECT_EQ(r.entry, i);
    EXPECT_EQ(Kinds(r), (std::vector<int>{0, 1, 0})) << files[i].first;
    EXPECT_EQ(r.segments[1].params.zlib, settings[i].zlib);
  }
  std::vector<u32> rebuilt(std::size(settings));
  std::iota(rebuilt.begin(), rebuilt.end(), 0u);
  ExpectCallerEntriesKept(run, rebuilt);
  EXPECT_EQ(finders.preflate_calls, 0);
  ExpectExtractsExactly(run);
}

// The second stream's settings (window bits 12) become the file's hint, and
// the third stream, which its finder reports at window bits 15, is
// reproduced only by that hint. The first stream stays in the literal bytes.
TEST(EmbeddedStreamPhase, AStreamMatchedOnlyBySettingsFoundOnTheSecondStream) {
  const DeflateParams narrow{7, 9, 12, false};
  const Bytes third = Source(5000, 30000);
  FileMaker file;
  file.Literal(Noise(12, 1))
      .Stream(Text(0, 30000), {2, 8, 15, false})
      .Literal(Noise(7, 2))
      .Stream(Text(40000, 30000), narrow, "second", 12)
      .Literal(Noise(9, 3))
      .Stream(third, narrow, "third", 15)
      .Literal(Noise(3, 4));
  const Bytes stored = Deflated(third, narrow);
  DeflateParams unused;
  // The same bytes as in the file, since equal settings give equal output. This shows that the
  // recipe checked below can only come from the hint.
  ASSERT_FALSE(MatchParams(third.data(), third.size(), stored.data(), stored.size(), false,
                           kStandard, &unused, 15))
      << "without the hint no setting reproduces the third stream";

  TestFinders finders;
  finders.Report(file.bytes, file.streams);
  EmbeddedOptions options = OptionsWith(finders);
  options.preflate = false;
  const PhaseRun run = RunPhase({{"hinted.zip", file.bytes}}, options);
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_EQ(run.recipes.size(), 1u);
  const Recipe& r = run.recipes[0];
  EXPECT_EQ(Kinds(r), (std::vector<int>{0, 1, 0, 1, 0}));
  const DeflateParams& found = r.segments[1].params;
  const DeflateParams& hinted = r.segments[3].params;
  EXPECT_EQ(found.window_bits, 12);
  EXPECT_TRUE(hinted.level == found.level && hinted.mem_level == found.mem_level &&
              hinted.window_bits == 12)
      << "the third stream is reproduced by the second's settings";
  EXPECT_EQ(run.entries[r.segments[1].part].name, "second");
  EXPECT_EQ(run.entries[r.segments[3].part].name, "third");
  // The unmatched first stream joins the literal bytes on both sides of it into one segment: 12
  // bytes, the stream, then 7.
  EXPECT_EQ(r.segments[0].length, 12 + file.streams[0].length + 7);
  ExpectExtractsExactly(run);
}

// The search goes on past the first two streams only when one of them
// matched; unmatched streams are kept only through reconstruction data, which
// only raw streams get.
TEST(EmbeddedStreamPhase, FilesWhoseFirstTwoStreamsMatchNothing) {
  const Bytes lead = Noise(20, 1), gap = Noise(30, 2), tail = Noise(10, 3);
  struct Case {
    bool first_raw;
    bool preflate;
    std::vector<int> kinds;  // empty: left whole
    int preflate_calls;
  };
  // The second stream is zlib-wrapped in each case, so it never gets reconstruction data. The
  // third was made with settings the search could find, which shows that it is not tried.
  const Case cases[] = {
      {false, true, {}, 0},  // all zlib-wrapped: nothing to keep
      {true, false, {}, 0},  // no reconstruction data allowed
      // The raw first and third streams get reconstruction data; the third is
      // never searched for settings.
      {true, true, {0, 2, 0, 2, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first_raw ? "raw" : "zlib") + (c.preflate ? " preflate" : ""));
    FileMaker file;
    file.Literal(lead)
        .Stream(Text(0, 20000), {2, 8, 15, !c.first_raw})
        .Stream(Source(0, 20000), {2, 9, 15, true})
        .Literal(gap)
        .Stream(Text(30000, 20000), {6, 8, 15, !c.first_raw})
        .Literal(tail);
    TestFinders finders;
    finders.Report(file.bytes, file.streams);
    EmbeddedOptions options = OptionsWith(finders);
    options.preflate = c.preflate;
    const PhaseRun run = RunPhase({{"x.zip", file.bytes}}, options);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(finders.match_calls, 2) << "only the first two streams are searched";
    EXPECT_EQ(finders.preflate_calls, c.preflate_calls);
    if (c.kinds.empty()) {
      EXPECT_TRUE(run.recipes.empty());
      EXPECT_EQ(run.entries.size(), 1u);
      EXPECT_TRUE(run.parts.empty());
      ExpectCallerEntriesKept(run, {});
      continue;
    }
    ASSERT_EQ(run.recipes.size(), 1u);
    const Recipe& r = run.recipes[0];
    EXPECT_EQ(Kinds(r), c.kinds);
    // The test's reconstruction data is the stored stream, so both have the same length.
    EXPECT_EQ(r.segments[1].base_length, file.streams[0].length);
    // The second stream stays behind and merges with the 30 bytes of the gap into one literal
    // segment.
    EXPECT_EQ(r.segments[2].length, file.streams[1].length + gap.size());
    // The data comes from the test's finder, so the recipe is replayed here instead of being
    // extracted.
    ExpectRemadeExactly(run);
  }
}

// PNG image data split over chunks: the first piece is the stream's segment,
// each further piece a continuation after the chunk bytes between them.
TEST(EmbeddedStreamPhase, PiecesBecomeContinuations) {
  const Bytes content = Text(10000, 50000);
  const Bytes stored = Deflated(content, kStandard);
  // These are cut points within the stored stream, which must be longer than `b` for the third
  // piece to exist.
  const u64 a = 5000, b = 9000;
  // 12 bytes lie between two pieces: the checksum that ends one PNG chunk and the length and type
  // that open the next, of 4 bytes each.
  const Bytes head = Noise(33, 1), chunk1 = Noise(12, 2), chunk2 = Noise(12, 3), end = Noise(12, 4);
  const Bytes image = Join({head, Take(stored, 0, a), chunk1, Take(stored, a, b - a), chunk2,
                            Take(stored, b, stored.size() - b), end});
  DeflateStream s;
  s.offset = head.size();
  s.length = stored.size();
  s.window_bits = 15;
  // Offsets count in the file and so include the chunk bytes passed on the way: the second piece
  // starts at 33 + 5000 + 12 = 5045, the third at 33 + 9000 + 24 = 9057.
  s.pieces = {{head.size(), a},
              {head.size() + a + 12, b - a},
              {head.size() + b + 24, stored.size() - b}};
  s.stored = stored;
  s.label = "png image data";
  s.content = content;
  TestFinders finders;
  finders.Report(image, {s});
  const Files files = {{"img.png", image}};

  EmbeddedOptions options = OptionsWith(finders);
  options.png = false;
  PhaseRun run = RunPhase(files, options);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(run.recipes.empty()) << "a PNG file is no candidate without the PNG flag";
  EXPECT_EQ(finders.find_calls, 0);

  options.png = true;
  run = RunPhase(files, options);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(finders.png_seen) << "the PNG flag reaches the finder";
  ASSERT_EQ(run.recipes.size(), 1u);
  const Recipe& r = run.recipes[0];
  EXPECT_EQ(Kinds(r), (std::vector<int>{0, 1, 0, 3, 0, 3, 0}));
  const u64 lengths[] = {head.size(), a, 12, b - a, 12, stored.size() - b, 12};
  for (std::size_t i = 0; i < r.segments.size(); ++i) EXPECT_EQ(r.segments[i].length, lengths[i]) << i;
  EXPECT_EQ(run.entries[r.segments[1].part].name, "png image data");
  // The base part holds the bytes around the pieces, without a gap where the image data stood.
  EXPECT_TRUE(run.Data(r.base) == Join({head, chunk1, chunk2, end}));
  ExpectExtractsExactly(run);
}

// A greyscale PNG of `width` x `rows` pixels of text whose header says
// `shape`.
Bytes GreyPng(u32 width, u32 rows, const kavtest::PngShape& shape) {
  // The rows follow `width` and `rows`, so `shape` can claim a size that the data does not have.
  // Each row takes width + 1 bytes, as PNG puts a filter byte in front: 100 rows of 100 pixels
  // give 10100.
  const Bytes data = kavtest::GreyRows(width, rows, Text(0, 65536));
  return kavtest::Png(Deflated(data, {6, 8, 15, true}), 2, shape);
}

// Under a bound on PNG image data, the sizes the headers give are added in
// entry order: an image that would pass the bound stays packed while a later,
// smaller one is still expanded, and image data that inflates past its
// header's size is not taken. Without the bound every image is expanded.
TEST(EmbeddedStreamPhase, PngImageDataIsKeyedToItsInflatedSize) {
  const Files files = {
      {"a.png", GreyPng(100, 100, {100, 100})},  // 10100 bytes inflated
      {"b.png", GreyPng(200, 100, {200, 100})},  // 20100
      {"c.png", GreyPng(50, 100, {50, 100})},    // 5100
      {"d.png", GreyPng(50, 100, {10, 10})},     // says 110, inflates to 5100
      {"e.gz", kavtest::GzipMember(Text(0, 30000))},
  };
  const auto rebuilt = [&](const PhaseRun& run) {
    std::vector<std::string> names;
    for (const Recipe& r : run.recipes) names.push_back(run.entries[r.entry].name);
    return names;
  };
  // No test finders here: the options' own have to read real PNG and gzip files.
  EmbeddedOptions options;
  options.workers = 3;
  PhaseRun run = RunPhase(files, options);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(rebuilt(run), (std::vector<std::string>{"a.png", "b.png", "c.png", "d.png", "e.gz"}));
  // a.png takes 10100 of the 16000. b.png would bring that to 30200 and is passed over; c.png
  // makes it 15200. d.png fits by its header's 110 bytes but inflates to 5100, so it is dropped.
  // e.gz is no PNG and is not held to the bound.
  options.png_limit = 16000;
  run = RunPhase(files, options);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(rebuilt(run), (std::vector<std::string>{"a.png", "c.png", "e.gz"}));
  ExpectExtractsExactly(run);
}

TEST(EmbeddedStreamPhase, AFileThatIsOneStreamLeavesAnEmptyBasePart) {
  FileMaker file;
  file.Stream(Source(0, 70000), {8, 9, 15, false}, "payload.bin");
  TestFinders finders;
  finders.Report(file.bytes, file.streams);
  const PhaseRun run = RunPhase({{"whole.zip", file.bytes}, {"after.txt", Text(0, 100)}},
                                OptionsWith(finders));
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_EQ(run.recipes.size(), 1u);
  EXPECT_EQ(Kinds(run.recipes[0]), (std::vector<int>{1}));
  // An empty base part is still an entry of its own, because the recipe has to point to one.
  EXPECT_EQ(run.entries[run.recipes[0].base].size, 0u);
  EXPECT_TRUE(run.Data(run.recipes[0].base).empty());
  ExpectExtractsExactly(run);
}

// Streams that carry their own rebuild record (kind 4), and container
// members, which are handed on under the content part's index.
TEST(EmbeddedStreamPhase, StreamsWithTheirOwnRebuildRecord) {
  const Bytes content = Text(3000, 40000);
  // Any bytes would do as the stored frame, since the record made from them returns them
  // unchanged.
  const Bytes frame = Deflated(content, {5, 8, 15, false});
  const Bytes lead = Noise(20, 1), tail = Noise(20, 2);
  const Bytes file = Join({lead, frame, tail});
  DeflateStream s;
  s.offset = lead.size();
  s.length = frame.size();
  s.label = "zstd content";
  s.content = content;
  s.rebuilt = true;
  // With no settings given, the record carries the stored bytes as its data, the case RunRecord
  // returns as it is.
  s.record = DeflateRebuildRecord(nullptr, frame, nullptr, 0);
  s.members = {{0, 100, "m1"}, {100, 200, "m2"}};
  for (bool stream_rebuild : {false, true}) {
    SCOPED_TRACE(stream_rebuild);
    TestFinders finders;
    finders.ReportRebuild(file, {s});
    EmbeddedOptions options = OptionsWith(finders);
    options.stream_rebuild = stream_rebuild;
    const PhaseRun run = RunPhase({{"frames.zst", file}}, options);
    ASSERT_TRUE(run.ok) << run.error;
    // The search for deflate streams runs either way; the option governs the second finder alone.
    EXPECT_EQ(finders.find_calls, 1);
    EXPECT_EQ(finders.rebuild_calls, stream_rebuild ? 1 : 0);
    if (!stream_rebuild) {
      EXPECT_TRUE(run.recipes.empty());
      continue;
    }
    EXPECT_EQ(finders.match_calls, 0) << "a stream with its own record needs no settings";
    ASSERT_EQ(run.recipes.size(), 1u);
    const Recipe& r = run.recipes[0];
    EXPECT_EQ(Kinds(r), (std::vector<int>{0, 4, 0}));
    EXPECT_EQ(r.segments[1].base_length, s.record.size());
    // The record takes the place of the stream in the base part, between the literal bytes.
    EXPECT_TRUE(run.Data(r.base) == Join({lead, s.record, tail}));
    EXPECT_TRUE(run.Data(r.segments[1].part) == content);
    ASSERT_EQ(run.members.size(), 1u);
    // The members are keyed by the index of the contents' entry, not by that of the file or of the
    // base part.
    ASSERT_EQ(run.members.begin()->first, r.segments[1].part);
    ASSERT_EQ(run.members.begin()->second.size(), 2u);
    EXPECT_EQ(run.members.begin()->second[1].name, "m2");
    ExpectRemadeExactly(run);
  }
}

// A stream whose contents open with an object header, or that lists
// container members, is kept through a rebuild record that holds the header.
TEST(EmbeddedStreamPhase, HeadersMoveIntoRebuildRecords) {
  struct Case {
    std::string what;
    std::string name;
    u64 header_length;
    DeflateParams made;
    bool members;
    bool kept;
  };
  // A header of up to 64 bytes moves into the record, while one of 65 leaves the file whole. In
  // the last two cases there is no header, and it is the listed members that call for a record.
  const Case cases[] = {
      {"loose object", "objects/ab/" + kHex38, 10, {6, 8, 15, true}, false, true},
      {"header of 64 bytes", kHex38, 64, {6, 8, 15, true}, false, true},
      {"header of 65 bytes", kHex38, 65, {6, 8, 15, true}, false, false},
      {"members, matched", "logs.tar.gz", 0, kStandard, true, true},
      {"members, reconstruction data", "logs.tar.gz", 0, {2, 8, 15, false}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes body = Text(500, 5000);
    Bytes content(c.header_length, 'h');
    content.insert(content.end(), body.begin(), body.end());
    FileMaker maker;
    Bytes file;
    if (c.made.zlib) {  // a loose object: one zlib stream, reported without its wrapper
      file = Deflated(content, c.made);
      DeflateStream s;
      // A zlib stream has 2 bytes in front and a 4-byte checksum behind. Reporting only what lies
      // between leaves those 6 as literal bytes, which is why the kinds are 0, 4, 0 here too.
      s.offset = 2;
      s.length = file.size() - 6;
      s.content = content;
      s.header_length = c.header_length;
      maker.streams = {s};
    } else {
      maker.Literal(Noise(10, 1)).Stream(content, c.made, kGzipStreamName).Literal(Noise(8, 2));
      maker.streams[0].members = {{512, 1000, "a.txt"}};
      file = maker.bytes;
    }
    TestFinders finders;
    finders.Report(file, maker.streams);
    const PhaseRun run = RunPhase({{c.name, file}}, OptionsWith(finders));
    ASSERT_TRUE(run.ok) << run.error;
    if (!c.kept) {
      EXPECT_TRUE(run.recipes.empty());
      EXPECT_EQ(run.entries.size(), 1u);
      continue;
    }
    ASSERT_EQ(run.recipes.size(), 1u);
    const Recipe& r = run.recipes[0];
    EXPECT_EQ(Kinds(r), (std::vector<int>{0, 4, 0}));
    const u32 part = r.segments[1].part;
    EXPECT_TRUE(run.Data(part) == body) << "the header left the contents";
    EXPECT_EQ(run.entries[part].size, body.size());
    // The gzip name loses its last extension, while a stream without a label gives "object".
    EXPECT_EQ(run.entries[part].name, c.members ? "logs.tar" : "object");
    EXPECT_EQ(run.members.count(part), c.members ? 1u : 0u);
    ExpectRemadeExactly(run);
  }
}

// A zlib-wrapped stream cannot be described by a settings record, so one
// that lists members is not kept at all.
TEST(EmbeddedStreamPhase, AZlibStreamWithMembersStaysInTheFile) {
  FileMaker maker;
  maker.Literal(Noise(10, 1)).Stream(Text(0, 8000), {6, 8, 15, true}).Literal(Noise(8, 2));
  // FileMaker has no parameter for members, so they are added to its record before it is reported.
  maker.streams[0].members = {{0, 100, "a"}};
  TestFinders finders;
  finders.Report(maker.bytes, maker.streams);
  const PhaseRun run = RunPhase({{"x.zip", maker.bytes}}, OptionsWith(finders));
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(run.recipes.empty());
  EXPECT_TRUE(run.members.empty());
  EXPECT_EQ(run.entries.size(), 1u);
}

TEST(EmbeddedStreamPhase, PartNamesFromLabels) {
  // The default label of a gzip stream is replaced by the file's own name without its gzip ending,
  // so .tgz becomes .tar and .svgz becomes .svg. That needs a gzip name: e.zip keeps the label. A
  // real label goes through the rules of PartName.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // file, label, content part
      {"logs.tar.gz", kGzipStreamName, "logs.tar"},
      {"site.tgz", kGzipStreamName, "site.tar"},
      {"icon.svgz", kGzipStreamName, "icon.svg"},
      {"a/b/c.gz", kGzipStreamName, "a/b/c"},
      {"a/b/d.gz", "inner.txt", "inner.txt"},
      {"e.zip", kGzipStreamName, "gzip content"},
      {"f.zip", "../../etc/passwd", "etc/passwd"},
      {"g.zip", "C:\\dir\\f", "C_/dir/f"},
      {"h.zip", "/", "object"},
  };
  Files files;
  TestFinders finders;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    FileMaker f;
    // 1100 literal bytes alone put the files above the 1024 that .zip names need.
    f.Literal(Noise(1100, i)).Stream(Text(i * 1000, 3000), kStandard, std::get<1>(cases[i]));
    finders.Report(f.bytes, f.streams);
    files.emplace_back(std::get<0>(cases[i]), f.bytes);
  }
  const PhaseRun run = RunPhase(files, OptionsWith(finders));
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_EQ(run.recipes.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Recipe& r = run.recipes[i];
    // The base part keeps the full name of the file, folders included.
    EXPECT_EQ(run.entries[r.base].name, std::get<0>(cases[i]));
    EXPECT_EQ(run.entries[r.segments[1].part].name, std::get<2>(cases[i])) << std::get<0>(cases[i]);
  }
  ExpectExtractsExactly(run);
}

// The contents of ThreeZipFiles' streams.
constexpr std::size_t kThreeContents[] = {30000, 40000, 5000};

// a.zip, b.zip and c.zip: one stream each of kThreeContents bytes between 100
// and 50 literal bytes, reported to `finders`.
Files ThreeZipFiles(TestFinders& finders) {
  Files files;
  for (std::size_t i = 0; i < 3; ++i) {
    FileMaker f;
    // The seed and the place in the text change with i, so the files have different bytes and
    // separate keys.
    f.Literal(Noise(100, i))
        .Stream(Text(i * 50000, kThreeContents[i]), kStandard)
        .Literal(Noise(50, i));
    finders.Report(f.bytes, f.streams);
    files.emplace_back(std::string(1, static_cast<char>('a' + i)) + ".zip", f.bytes);
  }
  return files;
}

// Part bytes (literal bytes, records and contents) of all rebuilt files stay
// within the limit: a file that would pass it stays whole, a later smaller
// one may still fit.
TEST(EmbeddedStreamPhase, RunningTotalOfPartBytes) {
  TestFinders finders;
  const Files files = ThreeZipFiles(finders);
  std::vector<u64> part_bytes;
  // 100 + 50 literal bytes go into the base part, and a stream matched by settings adds no record
  // to it, so the files need 30150, 40150 and 5150.
  for (std::size_t size : kThreeContents) part_bytes.push_back(150 + size);
  struct Case {
    u64 limit;
    std::vector<u32> rebuilt;
  };
  // With 35300, a.zip leaves 5150: b.zip does not fit, c.zip does so exactly. One byte less shuts
  // c.zip out too. 5149 is too little even for the smallest.
  const Case cases[] = {
      {part_bytes[0] + part_bytes[2], {0, 2}},
      {part_bytes[0] + part_bytes[2] - 1, {0}},
      {part_bytes[0] + part_bytes[1] + part_bytes[2], {0, 1, 2}},
      {part_bytes[2] - 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EmbeddedOptions options = OptionsWith(finders);
    options.part_limit = c.limit;
    const PhaseRun run = RunPhase(files, options);
    ASSERT_TRUE(run.ok) << run.error;
    ExpectCallerEntriesKept(run, c.rebuilt);
    u64 total = 0;
    for (u64 i = files.size(); i < run.entries.size(); ++i) total += run.entries[i].size;
    EXPECT_LE(total, c.limit);
    ExpectExtractsExactly(run);
  }
}

// Under a bound on what the search holds, kept files count against it in
// entry order whatever the number of workers: one that would pass what is left
// is let go, and one whose size alone passes it is not even searched.
TEST(EmbeddedStreamPhase, SearchHoldsWithinItsBound) {
  TestFinders finders;
  const Files files = ThreeZipFiles(finders);
  std::vector<u64> held;
  // While it is kept, a file holds both its stored bytes and the contents taken out of it.
  for (std::size_t i = 0; i < 3; ++i) held.push_back(files[i].second.size() + kThreeContents[i]);
  struct Case {
    u64 limit;
    int workers;
    std::vector<u32> rebuilt;
    int searched;
  };
  const Case cases[] = {
      // b's own size passes what a leaves, so only a and c are searched.
      {held[0] + held[2], 1, {0, 2}, 2},
      {held[0] + held[2], 3, {0, 2}, 3},  // one batch: b is searched, then let go
      {held[0] + held[1] + held[2], 3, {0, 1, 2}, 3},
      {held[0] - 1, 1, {2}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    SCOPED_TRACE(c.workers);
    // The finders serve several runs, so their counters start anew for each case.
    finders.find_calls = 0;
    finders.rebuild_calls = 0;
    EmbeddedOptions options = OptionsWith(finders, c.workers);
    options.held_limit = c.limit;
    const PhaseRun run = RunPhase(files, options);
    ASSERT_TRUE(run.ok) << run.error;
    ExpectCallerEntriesKept(run, c.rebuilt);
    EXPECT_EQ(finders.find_calls, c.searched);
    ExpectExtractsExactly(run);
  }
}

// Records a finder gets wrong stay in the literal bytes; the file's other
// streams are still kept. The broken records carry their own rebuild record,
// so that one taken for sound would be kept without any search.
TEST(EmbeddedStreamPhase, StreamsTheFindersCannotDescribeStayInTheFile) {
  FileMaker good;
  good.Literal(Noise(40, 1)).Stream(Text(0, 20000), kStandard, "good").Literal(Noise(600, 2));
  const DeflateStream valid = good.streams[0];
  const u64 size = good.bytes.size();
  const auto bad = [&](auto change) {
    // Starts as a copy of the good stream, moved to 100 bytes inside the 600 literal bytes at the
    // end. `change` runs last and so overrides what was set before it.
    DeflateStream s = valid;
    s.offset = size - 500;
    s.length = 100;
    s.label = "bad";
    s.rebuilt = true;
    s.record = DeflateRebuildRecord(nullptr, Take(good.bytes, size - 500, 100), nullptr, 0);
    change(s);
    return s;
  };
  struct Case {
    std::string what;
    DeflateStream stream;
    bool sound_alone;  // only its place after the good stream is wrong
  };
  const Case cases[] = {
      {"past the end", bad([&](DeflateStream& s) { s.offset = size + 1; }), false},
      {"longer than the file", bad([&](DeflateStream& s) { s.length = 501; }), false},
      {"overlapping the stream before", bad([&](DeflateStream& s) {
         // The good stream starts at 40, so this one begins inside it. The record is made anew for
         // the new place, which leaves the stream sound when it is reported alone.
         s.offset = 41;
         s.record = DeflateRebuildRecord(nullptr, Take(good.bytes, 41, 100), nullptr, 0);
       }), true},
      {"empty", bad([&](DeflateStream& s) { s.length = 0; }), false},
      {"header beyond the contents",
       bad([&](DeflateStream& s) { s.header_length = s.content.size() + 1; }), false},
      {"own record of one byte", bad([&](DeflateStream& s) { s.record = {4}; }), false},
      {"pieces that do not add up", bad([&](DeflateStream& s) {
         // The pieces give 90 bytes for a length of 100. `stored` is filled up to 100, so that the
         // sum of the pieces is what fails.
         s.pieces = {{size - 500, 40}, {size - 400, 50}};
         s.stored = Join({Take(good.bytes, size - 500, 40), Take(good.bytes, size - 400, 50),
                          Bytes(10, 0)});
       }), false},
      {"stored bytes unlike the file", bad([&](DeflateStream& s) {
         // The second piece points to size - 400, but the second half of `stored` was taken from
         // size - 450.
         s.pieces = {{size - 500, 50}, {size - 400, 50}};
         s.stored = Take(good.bytes, size - 500, 100);
       }), false},
      {"pieces out of order", bad([&](DeflateStream& s) {
         // The stored bytes agree with both pieces; the fault is that the second lies before the
         // first.
         s.pieces = {{size - 500, 50}, {size - 520, 50}};
         s.stored = Join({Take(good.bytes, size - 500, 50), Take(good.bytes, size - 520, 50)});
       }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestFinders finders;
    finders.Report(good.bytes, {valid, c.stream});
    PhaseRun run = RunPhase({{"x.zip", good.bytes}}, OptionsWith(finders));
    ASSERT_TRUE(run.ok) << run.error;
    ASSERT_EQ(run.recipes.size(), 1u);
    EXPECT_EQ(Kinds(run.recipes[0]), (std::vector<int>{0, 1, 0}));
    ExpectExtractsExactly(run);

    // Replaces the list reported above. Without the good stream, the file is left whole unless the
    // record was wrong only by its neighbour.
    finders.Report(good.bytes, {c.stream});
    run = RunPhase({{"x.zip", good.bytes}}, OptionsWith(finders));
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.recipes.size(), c.sound_alone ? 1u : 0u);
    if (c.sound_alone) ExpectRemadeExactly(run);
  }
}

TEST(EmbeddedStreamPhase, CancellationAndUnreadableFiles) {
  FileMaker three;
  three.Stream(Text(0, 9000), kStandard).Stream(Text(10000, 9000), kStandard).Stream(Text(20000, 9000), kStandard);
  FileMaker raw;
  // No settings reproduce level 2, so b.zip is the file that reaches the reconstruction and its
  // cancel flag.
  raw.Stream(Text(0, 9000), {2, 8, 15, false});
  const Files files = {{"a.zip", three.bytes}, {"b.zip", raw.bytes}, {"c.txt", Text(0, 3000)}};
  struct Case {
    std::string what;
    bool cancel_first = false;
    int cancel_at_match = 0;
    bool cancel_at_preflate = false;
    u64 unreadable = kAllOnes;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"cancelled before", true, 0, false, kAllOnes, "cancelled"},
      {"cancelled in the search of later streams", false, 4, false, kAllOnes, "cancelled"},
      {"cancelled in the reconstruction", false, 0, true, kAllOnes, "cancelled"},
      {"unreadable candidate", false, 0, false, 1, "cannot read b.zip"},
      {"unreadable other file", false, 0, false, 2, ""},
      {"cancelled with an unreadable candidate", true, 0, false, 1, "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> cancel{c.cancel_first};
    TestFinders finders;
    finders.Report(three.bytes, three.streams);
    finders.Report(raw.bytes, raw.streams);
    finders.cancel = &cancel;
    finders.cancel_at_match = c.cancel_at_match;
    finders.cancel_at_preflate = c.cancel_at_preflate;
    // One worker keeps the match calls in a fixed order, on which the number 4 above depends.
    EmbeddedOptions options = OptionsWith(finders, 1);
    options.cancel = &cancel;
    const PhaseRun run = RunPhase(files, options, c.unreadable);
    if (c.error.empty()) {
      ASSERT_TRUE(run.ok) << run.error;
      EXPECT_EQ(run.recipes.size(), 2u);
      continue;
    }
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, c.error);
    // A failed run leaves no recipes, parts or flags behind, even when it had matched streams
    // before it stopped.
    EXPECT_TRUE(run.recipes.empty());
    EXPECT_TRUE(run.parts.empty());
    ExpectCallerEntriesKept(run, {});
    if (c.cancel_first) {
      EXPECT_EQ(finders.find_calls, 0);
    }
  }
}

TEST(EmbeddedStreamPhase, SwitchedOffOrWithThisBuildsFinders) {
  FileMaker file;
  file.Literal(Noise(10, 1)).Stream(Text(0, 9000), kStandard);
  TestFinders finders;
  finders.Report(file.bytes, file.streams);
  EmbeddedOptions options = OptionsWith(finders);
  options.enabled = false;  // MKAV_NO_DEFLATE
  PhaseRun run = RunPhase({{"x.zip", file.bytes}}, options);
  // A phase that is switched off succeeds and leaves the files whole; it is not an error.
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(finders.find_calls, 0);
  EXPECT_TRUE(run.recipes.empty());
  EXPECT_EQ(run.entries.size(), 1u);

  // The default options bring their own finders. This file has a zip name but no zip structure,
  // just 10 bytes of noise and a bare stream, so they report nothing.
  run = RunPhase({{"x.zip", file.bytes}}, EmbeddedOptions{});
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(run.recipes.empty());
  EXPECT_EQ(run.entries.size(), 1u);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
