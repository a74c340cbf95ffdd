// Compressed foreign files (.tar.gz, .tar.xz, .tar.zst and single .gz, .xz,
// .zst files) are read to the end of their compressed stream, so that its
// own checks run: gzip's CRC-32 and length of every member, xz's check,
// zstd's content checksum. A damaged byte anywhere either fails the reading
// or changes nothing that is read; it never gives other bytes as sound.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/foreign/foreign.h"
#include "tests/foreign/fixtures.h"
#include "tests/foreign/tool_recipes.h"
#include "tests/support/deflate_fixture.h"
#include "tests/support/host.h"
#include "tests/support/memory_writer.h"
#include "tests/support/samples.h"
#include "tests/support/tar_fixture.h"
#include "tests/support/zstd_fixture.h"

namespace mkav {
namespace {

using kavtest::Bytes;
using kavtest::MakeToolFiles;
using kavtest::MemoryWriter;
using kavtest::Recipe;
using kavtest::TempDir;
using kavtest::WriteBytes;
using Files = std::map<std::string, Bytes>;

Bytes Joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Half(const Bytes& data, bool second) {
  const size_t middle = data.size() / 2;
  return second ? Bytes(data.begin() + static_cast<std::ptrdiff_t>(middle), data.end())
                : Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(middle));
}

// One xz stream with a CRC-64 check, as the xz program writes it, or with
// another check.
Bytes Xz(const Bytes& data, lzma_check check = LZMA_CHECK_CRC64) {
  Bytes out(lzma_stream_buffer_bound(data.size()));
  size_t size = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(6, check, nullptr, data.data(), data.size(), out.data(),
                                    &size, out.size()),
            LZMA_OK);
  out.resize(size);
  return out;
}

// A .lzma file (LZMA "alone": a header and the LZMA data, no check).
Bytes LzmaAlone(const Bytes& data) {
  lzma_options_lzma options;
  EXPECT_FALSE(lzma_lzma_preset(&options, 6));
  lzma_stream stream = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_encoder(&stream, &options), LZMA_OK);
  Bytes out(data.size() * 2 + 1024);  // LZMA1 grows what it cannot pack
  stream.next_in = data.data();
  stream.avail_in = data.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  lzma_ret result = LZMA_OK;
  while (result == LZMA_OK) result = lzma_code(&stream, LZMA_FINISH);
  EXPECT_EQ(result, LZMA_STREAM_END);
  out.resize(out.size() - stream.avail_out);
  lzma_end(&stream);
  return out;
}

// A .Z file (compress) of up to 254 bytes, each sent as a 9-bit literal
// code: the table it builds meanwhile stays below 512 codes, so the codes
// never widen.
Bytes CompressLiterals(const Bytes& data) {
  EXPECT_LE(data.size(), 254u);
  Bytes out = {0x1F, 0x9D, 0x90};  // magic; block mode, 16-bit codes at most
  u32 bits = 0;
  int held = 0;
  for (u8 byte : data) {
    bits |= u32{byte} << held;
    for (held += 9; held >= 8; held -= 8, bits >>= 8) out.push_back(static_cast<u8>(bits));
  }
  if (held > 0) out.push_back(static_cast<u8>(bits));
  return out;
}

Bytes Gzip(const Bytes& data) { return kavtest::GzipMember(data); }

// One bzip2 stream, as the bzip2 program writes it.
Bytes Bzip2(const Bytes& data) {
  Bytes out(data.size() + data.size() / 100 + 600);
  unsigned size = static_cast<unsigned>(out.size());
  Bytes in = data;  // the library takes it as not const
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                     reinterpret_cast<char*>(in.data()),
                                     static_cast<unsigned>(in.size()), 9, 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

Bytes Flipped(Bytes bytes, size_t at) {
  bytes[at] ^= 0x01;
  return bytes;
}

Bytes Prefix(const Bytes& bytes, size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}
Bytes Zstd(const Bytes& data) { return kavtest::ZstdFrame(data); }

// Random bytes (stored as they are by every compressor, so that each byte of
// the stream stands for one byte read) and some text.
const Files& TarFiles() {
  static const Files files = {{"d/r.bin", kavtest::SampleRandom(150000, 80)},
                              {"d/t.txt", kavtest::Text(20000)}};
  return files;
}

// The tar of TarFiles, padded after its end marker as GNU tar pads to its
// 10240-byte records: the compressed stream goes on after the tar's end.
const Bytes& TarImage() {
  static const Bytes image = [] {
    kavtest::Tar tar;
    for (const auto& [name, data] : TarFiles()) tar.File(name, data);
    Bytes bytes = tar.End();
    bytes.resize((bytes.size() / 10240 + 1) * 10240, 0);
    return bytes;
  }();
  return image;
}

struct StreamCase {
  const char* file;
  Bytes bytes;
  Files files;          // what reading it gives
  size_t checked_tail;  // the last bytes are checks: damage there must fail
};

std::vector<StreamCase> StreamCases() {
  const Bytes& tar = TarImage();
  const Bytes& single = TarFiles().at("d/r.bin");
  const Files one = {{"r.bin", single}};
  return {
      {"x.tar.gz", Gzip(tar), TarFiles(), 8},
      {"two-members.tar.gz", Joined({Gzip(Half(tar, false)), Gzip(Half(tar, true))}), TarFiles(), 8},
      {"x.tar.xz", Xz(tar), TarFiles(), 12},
      {"two-streams.tar.xz", Joined({Xz(Half(tar, false)), Xz(Half(tar, true))}), TarFiles(), 12},
      {"x.tar.zst", Zstd(tar), TarFiles(), 4},
      {"two-frames.tar.zst", Joined({Zstd(Half(tar, false)), Zstd(Half(tar, true))}), TarFiles(),
       4},
      {"r.bin.gz", Gzip(single), one, 8},
      {"r.bin.xz", Xz(single), one, 12},
      {"r.bin.zst", Zstd(single), one, 4},
      // A compressed empty file (gzip makes one of an empty log) is one
      // empty file.
      {"e.log.gz", Gzip({}), {{"e.log", {}}}, 8},
      {"e.log.xz", Xz({}), {{"e.log", {}}}, 12},
      {"e.log.zst", Zstd({}), {{"e.log", {}}}, 4},
  };
}

struct Outcome {
  bool foreign = false;  // else the file is no longer one of ours to read
  bool read = false;
  bool listed = false;
  Files files;
  std::map<std::string, u64> sizes;  // as listed
  std::string error;
  std::string unchecked;  // as the reading says
};

Outcome Read(const std::string& path) {
  Outcome o;
  o.foreign = IsForeignArchive(path);
  MemoryWriter writer;
  std::vector<Entry> entries;
  ForeignReport report;
  o.read = ReadForeign(path, writer, &entries, &report, &o.error, nullptr, "");
  o.files = writer.files;
  o.unchecked = report.unchecked;
  std::string ignored;
  o.listed = ListForeign(path, &entries, &report, &ignored, nullptr, "");
  for (const Entry& e : entries)
    if (!e.is_dir) o.sizes[e.name] = e.size;
  return o;
}

std::map<std::string, u64> SizesOf(const Files& files) {
  std::map<std::string, u64> sizes;
  for (const auto& [name, data] : files) sizes[name] = data.size();
  return sizes;
}

// Sound streams read whole, also of several members, streams or frames, and
// a listing gives a single compressed file's real size (gzip states only
// the last member's, modulo 2^32), as reading it does.
TEST(CompressedStreams, SoundStreamsReadWhole) {
  TempDir dir;
  for (const StreamCase& c : StreamCases()) {
    SCOPED_TRACE(c.file);
    WriteBytes(dir / c.file, c.bytes);
    EXPECT_TRUE(IsForeignArchive(dir / c.file));
    const Outcome o = Read(dir / c.file);
    ASSERT_TRUE(o.read) << o.error;
    EXPECT_EQ(o.files, c.files);
    EXPECT_TRUE(o.listed);
    EXPECT_EQ(o.sizes, SizesOf(c.files));
  }
}

// Every byte damaged in turn, at a spread of places and in the checks at the
// end: the file is no longer taken for a compressed one (its magic), the
// reading fails, or it gives exactly the sound bytes (a gzip header's time,
// a bit that deflate or zstd never reads). The listing
// reaches the same checks, and a cut stream fails as a whole.
TEST(CompressedStreams, DamageNeverReadsAsSound) {
  TempDir dir;
  // The variants keep the file's name, which names a single compressed
  // file's entry.
  std::filesystem::create_directories(dir.path() / "v");
  for (const StreamCase& c : StreamCases()) {
    const size_t n = c.bytes.size();
    std::vector<size_t> places;
    for (size_t i = 0; i < 32; ++i) places.push_back(i * (n - 1) / 31);
    for (size_t i = n - c.checked_tail; i < n; ++i) places.push_back(i);
    size_t failed = 0;
    for (size_t at : places) {
      SCOPED_TRACE(std::string(c.file) + " damaged at " + std::to_string(at));
      Bytes damaged = c.bytes;
      damaged[at] ^= 0x20;
      const std::string path = dir / (std::string("v/") + c.file);
      WriteBytes(path, damaged);
      const Outcome o = Read(path);
      EXPECT_EQ(o.listed, o.read);
      if (!o.foreign || !o.read) {
        ++failed;
      } else {
        EXPECT_EQ(o.files, c.files);
        EXPECT_LT(at, n - c.checked_tail) << "a damaged check passed";
      }
    }
    EXPECT_GT(failed, places.size() / 2) << c.file;
    for (size_t keep : {n / 2, n - c.checked_tail, n - 1}) {
      SCOPED_TRACE(std::string(c.file) + " cut to " + std::to_string(keep));
      const std::string path = dir / (std::string("cut-") + c.file);
      WriteBytes(path, Bytes(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(keep)));
      const Outcome o = Read(path);
      EXPECT_FALSE(o.read);
      EXPECT_FALSE(o.listed);
    }
  }
}

// What follows a gzip member must be another, sound member, or zero padding
// (which gzip -t passes over); anything else is trailing garbage, which
// gzip -t calls damage and which may be a member whose header is damaged.
// xz's stream padding is part of its format.
TEST(CompressedStreams, WhatFollowsAStream) {
  TempDir dir;
  const Bytes gz = Gzip(TarImage());
  const Bytes garbage = {'t', 'r', 'a', 'i', 'l', 'i', 'n', 'g'};
  struct Case {
    const char* file;
    Bytes bytes;
    bool sound;
  } cases[] = {
      {"zeros.tar.gz", Joined({gz, Bytes(512, 0)}), true},
      {"garbage.tar.gz", Joined({gz, garbage}), false},
      {"padded.tar.xz", Joined({Xz(TarImage()), Bytes(8, 0)}), true},
      {"cut-member.tar.gz", Joined({gz, Bytes(gz.begin(), gz.begin() + 100)}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteBytes(dir / c.file, c.bytes);
    const Outcome o = Read(dir / c.file);
    EXPECT_EQ(o.read, c.sound) << o.error;
    EXPECT_EQ(o.listed, c.sound);
    if (c.sound) {
      EXPECT_EQ(o.files, TarFiles());
    }
  }
}

// A zstd frame without a content checksum has no check of its data: what is
// checked then is its structure (frame and block headers, the bounds of
// every block) and the content size its header states. A size that does not
// match fails; so does a cut frame.
TEST(CompressedStreams, ZstdWithoutChecksumChecksItsStructureAndSize) {
  TempDir dir;
  kavtest::ZstdSettings unchecked;
  unchecked.checksum = false;
  const Bytes& data = TarFiles().at("d/r.bin");
  const Bytes frame = kavtest::ZstdFrame(data, unchecked);
  WriteBytes(dir / "r.bin.zst", frame);
  const Outcome sound = Read(dir / "r.bin.zst");
  ASSERT_TRUE(sound.read) << sound.error;
  EXPECT_EQ(sound.files, (Files{{"r.bin", data}}));

  // The frame header: magic (4), descriptor (1: a 4-byte content size, one
  // segment, no checksum), then the size.
  ASSERT_EQ(frame[4], 0xA0);
  Bytes resized = frame;
  resized[5] ^= 0x01;
  WriteBytes(dir / "resized.zst", resized);
  EXPECT_FALSE(Read(dir / "resized.zst").read);
  WriteBytes(dir / "cut.zst", Bytes(frame.begin(), frame.end() - 100));
  EXPECT_FALSE(Read(dir / "cut.zst").read);

  // Random bytes are stored as they are: a byte damaged in the middle
  // decodes to another byte, and the reading says nothing checked it.
  Bytes flipped = frame;
  flipped[frame.size() / 2] ^= 0x20;
  WriteBytes(dir / "flipped.bin.zst", flipped);
  const Outcome o = Read(dir / "flipped.bin.zst");
  ASSERT_TRUE(o.read) << o.error;
  EXPECT_NE(o.files.at("flipped.bin"), data);
  EXPECT_EQ(o.unchecked, "the zstd stream carries no checksum");
}

// A reading says what checked the files' data: nothing when a checksum of a
// compression or of the format covered all of them, else why none did. Of
// the streams, gzip, bzip2 and lzip always carry one; lzma and compress
// never; xz and zstd as each stream or frame says, every one of them looked
// at. tar keeps none of its own. A stream inside another is decoded and
// checked as the file's own would be: its check covers the data too.
TEST(CompressedStreams, SaysWhatNoChecksumCovered) {
  TempDir dir;
  kavtest::ZstdSettings no_checksum;
  no_checksum.checksum = false;
  const Bytes& single = TarFiles().at("d/r.bin");
  const Bytes small = kavtest::Text(200);
  const Bytes& tar = TarImage();
  const Bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 'a', 'b', 'c'};
  constexpr char kNoneInZstd[] = "the zstd stream carries no checksum";
  constexpr char kTar[] = "tar keeps no checksum of its files";
  // The same headers as "SVR4 with CRC" (070702) name them; libarchive
  // does not compare the sums they hold.
  const Bytes newc = kavtest::BuildCpio({{"r.bin", small}});
  Bytes newc_crc = newc;
  const std::string magic = "070701";
  for (auto at = newc_crc.begin();
       (at = std::search(at, newc_crc.end(), magic.begin(), magic.end())) != newc_crc.end();)
    *(at += 5) = '2';
  struct Case {
    const char* file;
    Bytes bytes;
    std::string unchecked;
  } cases[] = {
      {"r.bin.zst", Zstd(single), ""},
      {"r.bin.gz", Gzip(single), ""},
      {"r.bin.xz", Xz(single), ""},
      {"crc32.bin.xz", Xz(single, LZMA_CHECK_CRC32), ""},
      {"skippable.bin.zst", Joined({skippable, Zstd(single)}), ""},
      {"none.bin.zst", kavtest::ZstdFrame(single, no_checksum), kNoneInZstd},
      {"second-none.bin.zst",
       Joined({Zstd(Half(single, false)), kavtest::ZstdFrame(Half(single, true), no_checksum)}),
       kNoneInZstd},
      {"none.bin.xz", Xz(single, LZMA_CHECK_NONE), "the xz stream carries no checksum"},
      {"second-none.bin.xz",
       Joined({Xz(Half(single, false)), Xz(Half(single, true), LZMA_CHECK_NONE)}),
       "the xz stream carries no checksum"},
      {"r.bin.lzma", LzmaAlone(single), "the lzma stream carries no checksum"},
      {"t.txt.Z", CompressLiterals(small), "the compress (.Z) stream carries no checksum"},
      // No data: perhaps all that is left of a longer file.
      {"e.txt.Z", CompressLiterals({}), "the compress (.Z) stream carries no checksum"},
      {"x.tar", tar, kTar},
      {"x.tar.gz", Gzip(tar), ""},
      {"x.tar.xz", Xz(tar), ""},
      {"x.tar.zst", kavtest::ZstdFrame(tar, no_checksum),
       std::string(kTar) + ", and " + kNoneInZstd},
      {"empty-files.tar", kavtest::Tar().File("e", {}).End(), ""},
      {"newc.cpio", newc, "cpio keeps no checksum of its files"},
      {"crc.cpio", newc_crc, "this cpio's checksums of its files are not verified by its reader"},
      {"r.bin.gz.xz", Xz(Gzip(single), LZMA_CHECK_NONE), ""},
      {"r.bin.gz.lzma", LzmaAlone(Gzip(single)), ""},
      {"r.bin.gz.gz", Gzip(Gzip(single)), ""},
      {"t.txt.zst.Z", CompressLiterals(Zstd(kavtest::Text(150))), ""},
      {"t.txt.zst.lzma", LzmaAlone(kavtest::ZstdFrame(kavtest::Text(150), no_checksum)),
       std::string("the lzma stream carries no checksum, and ") + kNoneInZstd},
      {"t.tar.xz.Z", CompressLiterals(Xz(kavtest::Tar().File("t", {'x'}).End(), LZMA_CHECK_NONE)),
       std::string(kTar) +
           ", and the compress (.Z) stream carries no checksum, and the xz stream carries no "
           "checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteBytes(dir / c.file, c.bytes);
    const Outcome o = Read(dir / c.file);
    ASSERT_TRUE(o.read) << o.error;
    EXPECT_EQ(o.unchecked, c.unchecked);
  }
}

// A compressed file that fails as soon as it is opened is not taken for
// another kind of file: it is named as damaged, as it is when the damage
// shows later, with its one entry when it is named as a single file, and
// the library's reason worded as this system's. One of no data is not
// damaged, and holds no archive.
TEST(CompressedStreams, DamageAtTheStartIsNamed) {
  TempDir dir;
  const Bytes text = kavtest::Text(3000);
  const auto flipped = [](Bytes bytes, size_t from_end) {
    bytes[bytes.size() - from_end] ^= 0x01;
    return bytes;
  };
  const Bytes xz = Xz(text);
  const struct {
    const char* file;
    Bytes bytes;
    const char* damage;
  } cases[] = {
      // The CRC-32, read with the first data.
      {"small.txt.gz", flipped(Gzip(text), 6),
       "small.txt: the gzip stream is damaged: incorrect data check"},
      {"small.tar.gz", flipped(Gzip(kavtest::Tar().File("a", text).End()), 6),
       "the gzip stream is damaged: incorrect data check"},
      {"small.txt.xz", flipped(xz, 6),
       "small.txt: the xz stream is damaged: lzma library error: corrupted input data"},
      // liblzma's "No progress is possible" follows two spaces.
      {"cut.txt.xz", Bytes(xz.begin(), xz.begin() + 100),
       "cut.txt: the xz stream is damaged: lzma library error: no progress is possible"},
      // The content checksum, the frame's last 4 bytes.
      {"small.txt.zst", flipped(Zstd(text), 1),
       "small.txt: the zstd stream is damaged: zstd decompression failed: restored data doesn't "
       "match checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    WriteBytes(dir / c.file, c.bytes);
    EXPECT_FALSE(IsForeignArchive(dir / c.file));
    EXPECT_EQ(ForeignArchiveDamage(dir / c.file), c.damage);
  }
}


// A compressed file read for a table of cases: whether it reads, what it
// holds, and how its damage is told.
struct Verdict {
  bool sound;
  Files files;            // when sound
  std::string damaged;    // when not: the compression named as damaged
};

void ExpectVerdict(const std::string& path, const Verdict& v) {
  const Outcome o = Read(path);
  EXPECT_EQ(o.read, v.sound) << o.error;
  EXPECT_EQ(o.listed, v.sound);
  if (v.sound) {
    EXPECT_EQ(o.files, v.files);
    return;
  }
  EXPECT_NE(o.error.find("the " + v.damaged + " stream is damaged: "), std::string::npos)
      << o.error;
  // Damage that shows as the file is opened is told as damage, never as a
  // file of another kind.
  if (!o.foreign) {
    EXPECT_NE(ForeignArchiveDamage(path).find("the " + v.damaged + " stream is damaged: "),
              std::string::npos);
  }
}

// One compression whose members (or streams, or frames) follow one another
// in a file: how the table makes one, and what its own tool takes as sound
// after the last (gzip and lzip pass over zero bytes; xz takes zeros in
// fours, its stream padding; bzip2 warns of them as garbage; zstd takes
// nothing).
struct Compression {
  const char* name;
  const char* extension;
  std::function<Bytes(const Bytes&)> member;
  bool zeros_sound;     // 512 zero bytes after the last member
  bool odd_zeros_sound; // 3 zero bytes
};

// The members of a file: a short text and random bytes (stored as they are,
// so that a byte damaged in them is a byte of the data).
const Bytes& ShortMember() {
  static const Bytes text = {'f', 'i', 'r', 's', 't', '\n'};
  return text;
}
const Bytes& LongMember() {
  static const Bytes random = kavtest::SampleRandom(20000, 7);
  return random;
}

// A file of two members, the second damaged, or followed by what is no
// member, is damaged: the second member is no longer read (gzip -t and lzip
// -t call it so, bzip2 -t passes over it with a warning, xz -t and zstd -t
// fail). The damage names the compression. A second member whose header
// reads as no member, or data after the last, never reads as a shorter
// file.
void ExpectMembersChecked(const TempDir& dir, const Compression& c) {
  const Bytes first = c.member(ShortMember());
  const Bytes second = c.member(LongMember());
  const Files whole = {{"v.bin", Joined({ShortMember(), LongMember()})}};
  const Verdict sound = {true, whole, ""}, damaged = {false, {}, c.name};
  const struct {
    const char* label;
    Bytes bytes;
    Verdict verdict;
  } cases[] = {
      {"sound", Joined({first, second}), sound},
      {"second header", Joined({first, Flipped(second, 1)}), damaged},
      {"second data", Joined({first, Flipped(second, second.size() / 2)}), damaged},
      {"garbage after", Joined({first, second, {'g', 'a', 'r', 'b', 'a', 'g', 'e', '\n'}}), damaged},
      {"zeros after", Joined({first, second, Bytes(512, 0)}), c.zeros_sound ? sound : damaged},
      {"3 zeros after", Joined({first, second, Bytes(3, 0)}), c.odd_zeros_sound ? sound : damaged},
      {"cut 1 byte into a third", Joined({first, second, Prefix(second, 1)}), damaged},
      {"cut 2 bytes into a third", Joined({first, second, Prefix(second, 2)}), damaged},
      {"cut 3 bytes into a third", Joined({first, second, Prefix(second, 3)}), damaged},
      {"first cut", Prefix(first, first.size() - 1), damaged},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + k.label);
    const std::string path = dir / (std::string("v.bin.") + c.extension);
    WriteBytes(path, k.bytes);
    ExpectVerdict(path, k.verdict);
  }
}

TEST(CompressedStreams, EveryMemberAndWhatFollowsIsChecked) {
  TempDir dir;
  const Compression compressions[] = {
      {"gzip", "gz", Gzip, true, true},
      {"bzip2", "bz2", Bzip2, false, false},
      {"xz", "xz", [](const Bytes& data) { return Xz(data); }, true, false},
      {"zstd", "zst", Zstd, false, false},
  };
  for (const Compression& c : compressions) ExpectMembersChecked(dir, c);
}

// lzip members are made by the lzip program (liblzma writes none).
TEST(CompressedStreams, EveryLzipMemberAndWhatFollowsIsChecked) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << "lzip runs on Linux only";
  TempDir dir;
  const kavtest::ToolRecipe& recipe = Recipe("lzip-layers");
  ASSERT_TRUE(MakeToolFiles(dir.path(), recipe));
  ASSERT_EQ(recipe.inputs.at("a"), ShortMember());
  ASSERT_EQ(recipe.inputs.at("b"), LongMember());
  const std::map<Bytes, Bytes> made = {{ShortMember(), kavtest::ReadFileBytes(dir / "a.lz")},
                                       {LongMember(), kavtest::ReadFileBytes(dir / "b.lz")}};
  ExpectMembersChecked(dir, {"lzip", "lz", [&](const Bytes& data) { return made.at(data); },
                             true, true});
}

// A compression inside another is decoded here as the file's own is, every
// member of it read and checked: libarchive's lzip reader inside another
// compression stopped at an empty member (a tar cut at an entry's end there
// read as a shorter tar), and no reader checked what followed it. The
// single file inside is named without every compression's extension.
TEST(CompressedStreams, LayersInsideLayersAreReadWhole) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << "lzip runs on Linux only";
  TempDir dir;
  const kavtest::ToolRecipe& recipe = Recipe("lzip-layers");
  ASSERT_TRUE(MakeToolFiles(dir.path(), recipe));
  const auto lz = [&](const char* name) { return kavtest::ReadFileBytes(dir / name); };
  const Bytes a = lz("a.lz"), empty = lz("empty.lz"), one = lz("one.lz"), two = lz("two.lz");
  const Bytes& text = ShortMember();
  const Files tar_files = {{"d/one.txt", kavtest::Text(3000)},
                           {"d/two.txt", kavtest::SampleRandom(5000, 8)}};
  const Bytes gz = Gzip(text);
  const struct {
    const char* file;
    Bytes bytes;
    Verdict verdict;
  } cases[] = {
      {"x.lz.gz", Gzip(Joined({a, empty, a})), {true, {{"x", Joined({text, text})}}, ""}},
      {"t.tar.lz.xz", Xz(Joined({empty, one, two})), {true, tar_files, ""}},
      {"split.tar.lz.gz", Gzip(Joined({one, empty, two})), {true, tar_files, ""}},
      {"x.txt.xz.gz", Gzip(Xz(text)), {true, {{"x.txt", text}}, ""}},
      {"x.txt.gz.gz.gz", Gzip(Gzip(Gzip(text))), {true, {{"x.txt", text}}, ""}},
      {"garbage.lz.gz", Gzip(Joined({a, {'g', 'a', 'r', 'b', 'a', 'g', 'e'}})), {false, {}, "lzip"}},
      {"cut.tar.lz.xz", Xz(Joined({one, Prefix(two, 2)})), {false, {}, "lzip"}},
      {"second.tar.lz.gz", Gzip(Joined({one, Flipped(two, 1)})), {false, {}, "lzip"}},
      {"damaged.gz.xz", Xz(Joined({gz, Flipped(gz, gz.size() - 6)})), {false, {}, "gzip"}},
      {"outer.lz.gz", Flipped(Gzip(Joined({a, a})), 20), {false, {}, "gzip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    WriteBytes(dir / c.file, c.bytes);
    ExpectVerdict(dir / c.file, c.verdict);
  }
}

// The compress (.Z) reader decodes what the compress program writes: codes
// that widen from 9 bits to 16, groups passed over at each widening, and a
// table that fills and, in block mode, is cleared.
TEST(CompressedStreams, CompressFilesOfTheToolDecode) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << "compress runs on Linux only";
  TempDir dir;
  const kavtest::ToolRecipe& recipe = Recipe("compress-widths");
  ASSERT_TRUE(MakeToolFiles(dir.path(), recipe));
  const Bytes& text = recipe.inputs.at("t");
  const Bytes& random = recipe.inputs.at("r");
  for (const auto& [file, data] : std::map<std::string, Bytes>{
           {"t.Z", text}, {"t12.Z", text}, {"r.Z", random}, {"tc.Z", text}}) {
    SCOPED_TRACE(file);
    const Outcome o = Read(dir / file);
    ASSERT_TRUE(o.read) << o.error;
    ASSERT_EQ(o.files.size(), 1u);
    EXPECT_TRUE(o.files.begin()->second == data);
  }
}

}  // namespace
}  // namespace mkav
