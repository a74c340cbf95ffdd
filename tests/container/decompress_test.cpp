#include "core/container/decompress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <mutex>
#include <set>

#include "core/common/crc32c.h"
#include "core/container/archive_format.h"
#include "core/container/memory_archive.h"
#include "core/filters/filter_ids.h"
#include "core/filters/filter_stream.h"
#include "core/filters/sheets_filter.h"
#include "core/filters/whole_filter.h"
#include "tests/support/archive_builder.h"
#include "tests/support/memory_writer.h"
#include "tests/support/samples.h"
#include "tests/support/sheet_sample.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::ArchivePlan;
using kavtest::BlockPlan;
using kavtest::Bytes;
using kavtest::MemoryWriter;

Bytes Cut(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

Entry File(const std::string& name, u64 size, u8 file_class = kClassBinary) {
  Entry e;
  e.name = name;
  e.size = size;
  e.file_class = file_class;
  return e;
}

BlockPlan Block(const std::string& codec, u64 stream, Bytes raw) {
  BlockPlan b;
  b.codec = codec;
  b.stream = stream;
  b.raw = std::move(raw);
  return b;
}

struct Extracted {
  bool ok = false;
  std::string error;
  ArchiveInfo info;
  MemoryWriter writer;
};

std::unique_ptr<Extracted> Extract(const Bytes& archive, int threads, u64 memory = 0,
                               std::atomic<u64>* progress = nullptr,
                               const std::atomic<bool>* cancel = nullptr,
                               MemoryLimit limit = MemoryLimit::kHeld) {
  auto out = std::make_unique<Extracted>();
  MemoryArchive source(archive);
  out->ok = Decompress(source, threads, out->writer, &out->info, &out->error, progress, cancel,
                       memory, limit);
  return out;
}

// Folders, a link, empty files, one file over several blocks, several files in
// one block, a duplicate, and a second stream; blocks in every codec.
ArchivePlan Mixed() {
  const Bytes text = Cut(kavtest::SampleText(), 70000);
  const Bytes elf = Cut(kavtest::SampleElf(), 50000);
  const Bytes small1 = Cut(kavtest::SampleSource(), 300);
  const Bytes small2 = kavtest::SampleRandom(200, 3);
  ArchivePlan p;
  Entry dir;
  dir.name = "docs";
  dir.is_dir = true;
  p.entries.push_back(dir);                                    // 0
  p.entries.push_back(File("docs/text.txt", text.size(), 0));  // 1
  p.entries.push_back(File("empty", 0));                       // 2
  Entry link = File("docs/link", 0);
  link.link = "text.txt";
  p.entries.push_back(link);                                   // 3
  p.entries.push_back(File("a.src", small1.size(), 5));        // 4
  p.entries.push_back(File("b.bin", small2.size()));           // 5
  Entry copy = File("docs/copy.txt", text.size(), 0);
  copy.duplicate_of = 1;
  p.entries.push_back(copy);                                   // 6
  p.entries.push_back(File("prog", elf.size(), 1));            // 7
  StreamReport s0;
  s0.file_class = 0;
  s0.members = {1, 4, 5};
  s0.size = text.size() + small1.size() + small2.size();
  StreamReport s1;
  s1.file_class = 1;
  s1.members = {7};
  s1.size = elf.size();
  p.streams = {s0, s1};
  Bytes run0 = text;
  run0.insert(run0.end(), small1.begin(), small1.end());
  run0.insert(run0.end(), small2.begin(), small2.end());
  // Stream 0: text split over three blocks, the last also holding both small files.
  p.blocks.push_back(Block("zstd-3", 0, Bytes(run0.begin(), run0.begin() + 30000)));
  p.blocks.push_back(Block("lzma-1", 0, Bytes(run0.begin() + 30000, run0.begin() + 60000)));
  p.blocks.push_back(Block("bsc-e2", 0, Bytes(run0.begin() + 60000, run0.end())));
  p.blocks.push_back(Block("store", 1, Bytes(elf.begin(), elf.begin() + 20000)));
  p.blocks.push_back(Block("bsc-e0", 1, Bytes(elf.begin() + 20000, elf.end())));
  return p;
}

void ExpectMixedExtracted(const Extracted& x) {
  ASSERT_TRUE(x.ok) << x.error;
  EXPECT_TRUE(x.writer.faults.empty()) << x.writer.faults.front();
  EXPECT_EQ(x.writer.finish_calls, 1);
  EXPECT_EQ(x.writer.folders, std::set<std::string>{"docs"});
  EXPECT_EQ(x.writer.links.at("docs/link"), "text.txt");
  EXPECT_EQ(x.writer.files.at("docs/text.txt"), Cut(kavtest::SampleText(), 70000));
  EXPECT_EQ(x.writer.files.at("docs/copy.txt"), Cut(kavtest::SampleText(), 70000));
  EXPECT_EQ(x.writer.files.at("a.src"), Cut(kavtest::SampleSource(), 300));
  EXPECT_EQ(x.writer.files.at("b.bin"), kavtest::SampleRandom(200, 3));
  EXPECT_EQ(x.writer.files.at("prog"), Cut(kavtest::SampleElf(), 50000));
  EXPECT_TRUE(x.writer.files.at("empty").empty());
  EXPECT_EQ(x.writer.files.size(), 6u);
}

TEST(Decompress, ExtractsEveryKindOfEntryOnOneAndEightThreads) {
  const kavtest::BuiltArchive built = kavtest::BuildArchive(Mixed());
  const Bytes& archive = built.bytes;
  for (int threads : {0, 1, 8}) {
    SCOPED_TRACE(threads);
    std::atomic<u64> progress{0};
    auto x = Extract(archive, threads, 0, &progress);
    ExpectMixedExtracted(*x);
    // Decoded blocks plus the duplicate's bytes.
    EXPECT_EQ(progress.load(), 70000u + 300 + 200 + 50000 + 70000);
    EXPECT_EQ(x->info.tier, "explicit codec");
    ASSERT_EQ(x->info.blocks.size(), 5u);
    // What t -v lists: each block's place in the archive and its codec as
    // far as the block tells it, and each stream named after its first block.
    const char* codecs[] = {"zstd", "lzma", "bsc-e2", "store", "bsc-e0"};
    for (std::size_t k = 0; k < 5; ++k) {
      EXPECT_EQ(x->info.blocks[k].codec, codecs[k]) << k;
      EXPECT_EQ(x->info.blocks[k].file_offset, built.stored_offsets[k]) << k;
    }
    EXPECT_EQ(x->info.blocks[2].offset, 60000u);
    ASSERT_EQ(x->info.streams.size(), 2u);
    EXPECT_EQ(x->info.streams[0].codec, "zstd");
    EXPECT_EQ(x->info.streams[1].codec, "store");
    EXPECT_EQ(x->info.entries.size(), 8u);
  }
}

// A writer that places its files later than they are committed, as the disk
// writer does, and says so: it takes the progress counter, and holds every
// file back until Finish.
class HoldingWriter : public MemoryWriter {
 public:
  HoldingWriter(std::atomic<u64>* counter, std::atomic<u64>* decoded) : counter_(counter), decoded_(decoded) {}
  bool CountPlaced(std::atomic<u64>* counter) override {
    asked = counter == counter_;
    return true;
  }
  bool Open(u64 id, const Entry& entry, std::string* error) override {
    sizes_[id] = entry.size;
    return MemoryWriter::Open(id, entry, error);
  }
  bool Commit(u64 id, std::string* error) override {
    held_.push_back(id);
    return MemoryWriter::Commit(id, error);
  }
  bool Finish(std::string* error) override {
    at_finish = counter_->load();
    decoded_at_finish = decoded_->load();
    for (u64 id : held_) counter_->fetch_add(sizes_[id]);
    return MemoryWriter::Finish(error);
  }
  bool asked = false;
  u64 at_finish = 0;
  u64 decoded_at_finish = 0;

 private:
  std::atomic<u64>* counter_;
  std::atomic<u64>* decoded_;
  std::map<u64, u64> sizes_;
  std::vector<u64> held_;
};

// Progress counts what a writer that places its files says it placed: with
// every block decoded and every file committed, the count stays where the
// writer left it until the writer places them. The decoded bytes are
// counted apart meanwhile, all of them before the first file is placed.
TEST(Decompress, ProgressIsTheWritersWhenItCountsPlacedFiles) {
  const Bytes archive = kavtest::BuildArchive(Mixed()).bytes;
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    std::atomic<u64> progress{0}, decoded{0};
    HoldingWriter writer(&progress, &decoded);
    MemoryArchive source(archive);
    ArchiveInfo info;
    std::string error;
    ASSERT_TRUE(Decompress(source, threads, writer, &info, &error, &progress, nullptr, 0, MemoryLimit::kHeld,
                           &decoded))
        << error;
    EXPECT_TRUE(writer.asked);
    EXPECT_EQ(writer.at_finish, 0u);
    EXPECT_EQ(writer.decoded_at_finish, 70000u + 300 + 200 + 50000 + 70000);  // blocks and the duplicate
    EXPECT_EQ(progress.load(), info.total_size);
    EXPECT_EQ(info.total_size, 70000u + 300 + 200 + 50000 + 70000);
  }
}

TEST(Decompress, WritesFoldersThenLinksAndEmptyFilesThenStreams) {
  auto x = Extract(kavtest::BuildArchive(Mixed()).bytes, 1);
  ASSERT_TRUE(x->ok) << x->error;
  const std::vector<std::string>& log = x->writer.log;
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(log[0], "dir docs");
  EXPECT_EQ(log[1], "open 2");
  EXPECT_EQ(log[2], "close 2");
  EXPECT_EQ(log[3], "commit 2");
  EXPECT_EQ(log[4], "link docs/link");
  EXPECT_EQ(log[5], "open 1");
  EXPECT_EQ(log[6], "open 6") << "a duplicate opens with its original";
  EXPECT_EQ(log.back(), "finish");
  // The text file spans blocks 0 to 2, each checked before it is written: it
  // is committed as soon as its last byte, in block 2, closes it, before the
  // next file opens, so that the writer never holds a block's files at once.
  const auto close1 = std::find(log.begin(), log.end(), "close 1");
  const auto commit1 = std::find(log.begin(), log.end(), "commit 1");
  const auto open4 = std::find(log.begin(), log.end(), "open 4");
  EXPECT_LT(close1, commit1);
  EXPECT_LT(commit1, open4);
}

// A file rebuilt from a deflated part by its zlib settings: "HEAD", the zlib
// stream of `content`, "TAIL". Its base part holds the literals, its part
// the inflated content; the recipe names them by the ids given.
struct RebuiltPage {
  Bytes file, base;
  Recipe recipe;

  RebuiltPage(const Bytes& content, u32 entry, u32 base_id, u32 part_id) {
    Bytes deflated(compressBound(content.size()));
    uLongf n = deflated.size();
    EXPECT_EQ(compress2(deflated.data(), &n, content.data(), content.size(), 9), Z_OK);
    deflated.resize(n);
    const Bytes head = {'H', 'E', 'A', 'D'}, tail = {'T', 'A', 'I', 'L'};
    file = head;
    file.insert(file.end(), deflated.begin(), deflated.end());
    file.insert(file.end(), tail.begin(), tail.end());
    base = head;
    base.insert(base.end(), tail.begin(), tail.end());
    recipe.entry = entry;
    recipe.base = base_id;
    recipe.crc = Crc32c(file.data(), file.size());
    RecipeSegment literal;
    literal.length = 4;
    RecipeSegment z;
    z.from_part = true;
    z.part = part_id;
    z.params = DeflateParams{9, 8, 15, true};
    z.length = deflated.size();
    recipe.segments = {literal, z, literal};
  }
};

TEST(Decompress, RebuildsAFileFromItsParts) {
  const Bytes content = Cut(kavtest::SampleSource(), 40000);
  const RebuiltPage page(content, 0, 2, 3);
  ArchivePlan p;
  Entry rebuilt = File("page.bin", page.file.size());
  rebuilt.rebuilt = true;
  p.entries.push_back(rebuilt);
  Entry copy = File("copy.bin", page.file.size());
  copy.duplicate_of = 0;
  Entry base_part = File("", page.base.size());
  base_part.part = true;
  base_part.name = "page.bin.base";
  Entry part = File("page.bin.part", content.size());
  part.part = true;
  p.entries.push_back(copy);
  p.entries.push_back(base_part);
  p.entries.push_back(part);
  p.recipes = {page.recipe};
  StreamReport s;
  s.members = {2, 3};
  s.size = page.base.size() + content.size();
  p.streams = {s};
  Bytes run = page.base;
  run.insert(run.end(), content.begin(), content.end());
  p.blocks.push_back(Block("zstd-5", 0, run));
  for (int threads : {1, 4}) {
    auto x = Extract(kavtest::BuildArchive(p).bytes, threads);
    ASSERT_TRUE(x->ok) << x->error;
    EXPECT_EQ(x->writer.files.at("page.bin"), page.file);
    EXPECT_EQ(x->writer.files.at("copy.bin"), page.file);
    EXPECT_EQ(x->writer.files.size(), 2u) << "part entries never reach the caller";
  }
}

// A source whose reads of the 16 bytes from `from` on fail.
class FailingSource : public MemoryArchive {
 public:
  FailingSource(Bytes bytes, u64 from) : MemoryArchive(std::move(bytes)), from_(from) {}
  bool ReadAt(u64 offset, u8* buffer, u64 n) override {
    if (offset < from_ + 16 && offset + n > from_) return false;
    return MemoryArchive::ReadAt(offset, buffer, n);
  }

 private:
  u64 from_;
};

// Text over four blocks holding also the part of a rebuilt file (its base
// part in a stream of its own), executables under the x64 filter over two
// blocks, duplicates of a text file and of the rebuilt file, a link, an
// empty file and a folder.
struct Varied {
  ArchivePlan plan;
  std::map<std::string, Bytes> files;  // every file's bytes by name
  Varied() {
    const Bytes text = Cut(kavtest::SampleText(), 70000);
    const Bytes a = Cut(kavtest::SampleSource(), 300), b = kavtest::SampleRandom(200, 3);
    const Bytes elf = Cut(kavtest::SampleElf(), 50000);
    const Bytes content = Cut(kavtest::SampleSource(), 40000);
    const RebuiltPage rebuilt_page(content, 8, 12, 11);
    const Bytes& page = rebuilt_page.file;
    const Bytes& base = rebuilt_page.base;
    files = {{"docs/text.txt", text}, {"a.src", a},          {"b.bin", b},
             {"docs/copy.txt", text}, {"prog1", Cut(elf, 15000)},
             {"prog2", Bytes(elf.begin() + 15000, elf.end())}, {"page.gz", page},
             {"copy.gz", page},       {"empty", {}}};
    Entry dir;
    dir.name = "docs";
    dir.is_dir = true;
    Entry link = File("docs/link", 0);
    link.link = "text.txt";
    Entry copy = File("docs/copy.txt", text.size(), 0);
    copy.duplicate_of = 1;
    Entry rebuilt = File("page.gz", page.size());
    rebuilt.rebuilt = true;
    Entry page_copy = File("copy.gz", page.size());
    page_copy.duplicate_of = 8;
    Entry part = File("page.gz.part", content.size());
    part.part = true;
    Entry base_part = File("page.gz.base", base.size());
    base_part.part = true;
    plan.entries = {dir,                                    // 0
                    File("docs/text.txt", text.size(), 0),  // 1
                    File("empty", 0),                       // 2
                    link,                                   // 3
                    File("a.src", a.size(), 5),             // 4
                    File("b.bin", b.size()),                // 5
                    copy,                                   // 6
                    File("prog1", 15000, 1),                // 7
                    rebuilt,                                // 8
                    File("prog2", 35000, 1),                // 9
                    page_copy,                              // 10
                    part,                                   // 11
                    base_part};                             // 12
    plan.recipes = {rebuilt_page.recipe};
    StreamReport s0, s1, s2;
    s0.file_class = 0;
    s0.members = {1, 4, 5, 11};
    s1.file_class = 1;
    s1.filter = kFilterX64;
    s1.members = {7, 9};
    s2.members = {12};
    Bytes run0 = text;
    for (const Bytes* more : {&a, &b, &content}) run0.insert(run0.end(), more->begin(), more->end());
    Bytes run1 = elf;
    FilterEncode(kFilterX64, run1.data(), run1.size());
    s0.size = run0.size();
    s1.size = run1.size();
    s2.size = base.size();
    plan.streams = {s0, s1, s2};
    const auto piece = [](const Bytes& run, std::size_t from, std::size_t to) {
      return Bytes(run.begin() + static_cast<std::ptrdiff_t>(from),
                   run.begin() + static_cast<std::ptrdiff_t>(std::min(to, run.size())));
    };
    plan.blocks = {Block("zstd-3", 0, piece(run0, 0, 30000)),
                   Block("lzma-1", 0, piece(run0, 30000, 60000)),
                   Block("bsc-e2", 0, piece(run0, 60000, 100000)),
                   Block("store", 0, piece(run0, 100000, run0.size())),
                   Block("store", 1, piece(run1, 0, 20000)),
                   Block("bsc-e0", 1, piece(run1, 20000, run1.size())),
                   Block("store", 2, base)};
  }
};

// Damage in any one block loses only the files whose bytes lie in it (and,
// under the x64 filter, the later files of its stream), the rebuilt file
// whose part lies in it, and their duplicates; every other file, the link,
// the folder and the empty file are written, and the writer is finished.
TEST(Decompress, ADamagedBlockLosesOnlyTheFilesInIt) {
  const Varied v;
  const std::set<std::string> text = {"docs/text.txt", "docs/copy.txt"};
  const std::set<std::string> page = {"page.gz", "copy.gz"};
  const struct Case {
    std::vector<std::size_t> damaged;
    std::set<std::string> lost;
    std::string error;
  } cases[] = {
      {{0}, text, "block 0 (zstd) checksum mismatch"},
      {{1}, text, "block 1 (lzma) checksum mismatch"},
      {{2}, {"docs/text.txt", "docs/copy.txt", "a.src", "b.bin", "page.gz", "copy.gz"},
       "block 2 (bsc) checksum mismatch"},
      {{3}, page, "block 3 (store) checksum mismatch"},
      {{4}, {"prog1", "prog2"}, "block 4 (store) checksum mismatch"},
      {{5}, {"prog2"}, "block 5 (bsc) checksum mismatch"},
      {{6}, page, "block 6 (store) checksum mismatch"},
      {{0, 5}, {"docs/text.txt", "docs/copy.txt", "prog2"}, "block 0 (zstd) checksum mismatch"},
  };
  for (const Case& c : cases) {
    ArchivePlan plan = v.plan;
    for (std::size_t k : c.damaged) plan.blocks[k].crc = 1234;
    const Bytes archive = kavtest::BuildArchive(plan).bytes;
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << c.error << ", " << threads << " threads");
      auto x = Extract(archive, threads);
      EXPECT_FALSE(x->ok);
      EXPECT_EQ(x->error, c.error);
      ASSERT_EQ(x->info.failed_blocks.size(), c.damaged.size());
      for (std::size_t i = 0; i < c.damaged.size(); ++i) {
        EXPECT_EQ(x->info.failed_blocks[i].block, c.damaged[i]);
      }
      std::set<std::string> lost;
      for (u32 id : x->info.lost) lost.insert(plan.entries[id].name);
      EXPECT_EQ(lost, c.lost);
      for (const auto& [name, bytes] : v.files) {
        if (c.lost.count(name) > 0) {
          EXPECT_EQ(x->writer.files.count(name), 0u) << name;
        } else {
          EXPECT_EQ(x->writer.files.at(name), bytes) << name;
        }
      }
      EXPECT_EQ(x->writer.links.at("docs/link"), "text.txt");
      EXPECT_EQ(x->writer.folders, std::set<std::string>{"docs"});
      EXPECT_EQ(x->writer.finish_calls, 1);
      EXPECT_TRUE(x->writer.faults.empty()) << x->writer.faults.front();
      EXPECT_EQ(x->info.entries.size(), plan.entries.size()) << "info is filled";
    }
  }
}

// A block decoded on the writing thread passes its files on before its
// check: when it fails, on its way or at its check, the files it opened or
// closed are aborted, never committed, and the next block is still written.
TEST(Decompress, ADamagedStreamedBlockLosesTheFilesItPassedOn) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (int i = 0; i < 9; ++i) files.push_back({"f" + std::to_string(i), Bytes(4u << 20, u8(i))});
  files.push_back({"last", kavtest::SampleRandom(3000, 9)});
  ArchivePlan p = kavtest::SimpleArchive(files, "store", 9u << 22);  // f0 to f8 in block 0
  ASSERT_EQ(p.blocks.size(), 2u);
  ArchivePlan damaged = p;
  damaged.blocks[0].crc = 1234;
  const kavtest::BuiltArchive sound = kavtest::BuildArchive(p);
  const struct Case {
    const char* what;
    Bytes archive;
    u64 unreadable;  // where reading fails; 0: nowhere
    std::string error;
  } cases[] = {
      {"at its check", kavtest::BuildArchive(damaged).bytes, 0,
       "block 0 (store) checksum mismatch"},
      {"on its way", sound.bytes, sound.stored_offsets[0] + (21u << 20),
       "block 0 (store) cannot be read"},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 2}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << threads << " threads");
      FailingSource source(c.archive, c.unreadable == 0 ? c.archive.size() : c.unreadable);
      MemoryWriter writer;
      ArchiveInfo info;
      std::string error;
      EXPECT_FALSE(Decompress(source, threads, writer, &info, &error, nullptr, nullptr, 1 << 20));
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(info.lost, (std::vector<u32>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
      EXPECT_EQ(writer.files.size(), 1u);
      EXPECT_EQ(writer.files.at("last"), files.back().second);
      EXPECT_GE(writer.aborted.size(), 1u) << "files were passed on before the check";
      EXPECT_TRUE(writer.faults.empty()) << writer.faults.front();
    }
  }
}

// Messages of the extraction itself, each from a small damaged archive.
TEST(Decompress, Messages) {
  const Bytes text = Cut(kavtest::SampleText(), 5000);
  struct Case {
    const char* name;
    std::function<void(ArchivePlan&)> damage;
    std::string message;
  } cases[] = {
      {"checksum", [](ArchivePlan& p) { p.blocks[1].crc = 1234; },
       "block 1 (store) checksum mismatch"},
      {"undecodable", [](ArchivePlan& p) { p.blocks[0].stored = Bytes(40, 0x5A); },
       "block 0 (zstd) failed to decode"},
      {"wrong length", [](ArchivePlan& p) {
         Bytes raw = p.blocks[0].raw;
         raw.pop_back();
         std::vector<u8> coded;
         MakeCodec("zstd-1")->Encode(raw.data(), raw.size(), BlockHint{}, coded);
         p.blocks[0].stored = coded;
       },
       "block 0 (zstd) failed to decode"},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + " threads " + std::to_string(threads));
      ArchivePlan p;
      p.entries = {File("a", 2500), File("b", 2500)};
      StreamReport s;
      s.members = {0, 1};
      s.size = 5000;
      p.streams = {s};
      p.blocks.push_back(Block("zstd-1", 0, Cut(text, 3000)));
      p.blocks.push_back(Block("store", 0, Bytes(text.begin() + 3000, text.end())));
      c.damage(p);
      auto x = Extract(kavtest::BuildArchive(p).bytes, threads);
      EXPECT_FALSE(x->ok);
      EXPECT_EQ(x->error, c.message);
      EXPECT_EQ(x->writer.finish_calls, 1) << "the run goes on past a failed block";
      EXPECT_TRUE(x->writer.faults.empty());
      ASSERT_EQ(x->info.failed_blocks.size(), 1u);
      EXPECT_EQ(x->info.failed_blocks[0].message, c.message);
      if (std::string(c.name) == "checksum") {
        EXPECT_EQ(x->writer.files.count("a"), 1u) << "a file done by earlier blocks stays";
        EXPECT_EQ(x->writer.aborted.count(1), 1u);
        EXPECT_EQ(x->info.lost, (std::vector<u32>{1}));
      } else {
        EXPECT_EQ(x->info.lost, (std::vector<u32>{0, 1}));
      }
      EXPECT_TRUE(x->writer.files.count("b") == 0) << "a lost file is never committed";
    }
  }
}

TEST(Decompress, ReportsTheWritersOwnFailure) {
  ArchivePlan p = kavtest::SimpleArchive({{"x", Cut(kavtest::SampleText(), 9000)}}, "zstd-3", 4000);
  MemoryArchive source(kavtest::BuildArchive(p).bytes);
  MemoryWriter writer;
  writer.fail_write_of = "x";
  std::string error;
  EXPECT_FALSE(Decompress(source, 2, writer, nullptr, &error, nullptr, nullptr, 0));
  EXPECT_EQ(error, "cannot write x");
  EXPECT_TRUE(writer.failed);
  EXPECT_EQ(writer.aborted.count(0), 1u);
}

TEST(Decompress, CancelledBeforeAnyBlock) {
  std::atomic<bool> cancel{true};
  auto x = Extract(kavtest::BuildArchive(Mixed()).bytes, 4, 0, nullptr, &cancel);
  EXPECT_FALSE(x->ok);
  EXPECT_EQ(x->error, "cancelled");
  // An archive of empty files only has no blocks and needs no decoding.
  auto empty = Extract(kavtest::BuildArchive(kavtest::SimpleArchive({{"e", {}}})).bytes, 4, 0,
                   nullptr, &cancel);
  EXPECT_TRUE(empty->ok) << empty->error;
  EXPECT_EQ(empty->writer.files.count("e"), 1u);
}

// Sets the cancel flag at its `at`-th call of Open (or of Write) and counts
// the calls of that kind that come after it: files begun, or blocks of one
// file written.
class CancellingWriter : public MemoryWriter {
 public:
  CancellingWriter(std::atomic<bool>* cancel, bool on_write, int at)
      : cancel_(cancel), on_write_(on_write), at_(at) {}
  bool Open(u64 id, const Entry& entry, std::string* error) override {
    Count(!on_write_);
    return MemoryWriter::Open(id, entry, error);
  }
  bool Write(u64 id, const u8* data, u64 n, std::string* error) override {
    Count(on_write_);
    return MemoryWriter::Write(id, data, n, error);
  }
  int calls_after_cancel = 0;

 private:
  void Count(bool trigger) {
    if (!trigger) return;
    if (cancel_->load()) {
      ++calls_after_cancel;
    } else if (++seen_ == at_) {
      cancel_->store(true);
    }
  }
  std::atomic<bool>* cancel_;
  bool on_write_;
  int at_;
  int seen_ = 0;
};

// A cancel while blocks are written stops at the next file or block, also
// when every block was admitted and decoded before it: nothing more reaches
// the writer and the run says "cancelled".
TEST(Decompress, CancelStopsTheWritingOfDecodedBlocks) {
  std::vector<std::pair<std::string, Bytes>> small, large;
  for (int i = 0; i < 300; ++i) small.push_back({"f" + std::to_string(i), kavtest::SampleRandom(500, i)});
  // Over 32 MiB in one store block: decoded on the writing thread as it goes.
  for (int i = 0; i < 70; ++i) large.push_back({"g" + std::to_string(i), Bytes(512 * 1024, u8(i))});
  struct Case {
    const char* what;
    ArchivePlan plan;
    bool on_write;
    int at;
  };
  const Case cases[] = {
      {"many files in one block", kavtest::SimpleArchive(small, "zstd-3", 1 << 20), false, 5},
      {"many files in one streamed block", kavtest::SimpleArchive(large, "store", 70 * 512 * 1024), false, 5},
      {"one file over many blocks",
       kavtest::SimpleArchive({{"big", kavtest::SampleRandom(64 * 4096, 7)}}, "zstd-3", 4096), true, 2},
  };
  for (const Case& c : cases) {
    const Bytes archive = kavtest::BuildArchive(c.plan).bytes;
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      std::atomic<bool> cancel{false};
      CancellingWriter writer(&cancel, c.on_write, c.at);
      MemoryArchive source(archive);
      std::string error;
      EXPECT_FALSE(Decompress(source, threads, writer, nullptr, &error, nullptr, &cancel, 0));
      EXPECT_EQ(error, "cancelled");
      EXPECT_EQ(writer.calls_after_cancel, 0);
      EXPECT_EQ(writer.finish_calls, 0);
    }
  }
}


// A block whose payload cannot be read is lost like a damaged one: the
// blocks after it are still read and written. Kavcm blocks read their first
// bytes while the extraction is planned, every block when its turn comes, or
// on the writing thread when it is streamed.
TEST(Decompress, ABlockThatCannotBeReadLosesOnlyItsFiles) {
  const Bytes text = Cut(kavtest::SampleText(), 9000);
  const Bytes big = kavtest::SampleRandom((32u << 20) + 5, 8);
  const struct Case {
    const char* what;
    std::string codec;
    Bytes first;
    const char* message;
  } cases[] = {
      {"read when its turn comes", "zstd-3", Cut(text, 4000), "block 0 (zstd) cannot be read"},
      {"its first bytes read while planning", "kavcm-bal", Cut(text, 4000),
       "block 0 (kavcm) cannot be read"},
      {"streamed", "store", big, "block 0 (store) cannot be read"},
  };
  int tried = 0;
  for (const Case& c : cases) {
    if (MakeCodec(c.codec) == nullptr) continue;  // a codec this build leaves out
    ++tried;
    ArchivePlan p = kavtest::SimpleArchive({{"x", c.first}, {"y", Cut(text, 5000)}});
    p.blocks = {Block(c.codec, 0, c.first), Block("store", 0, Cut(text, 5000))};
    const kavtest::BuiltArchive built = kavtest::BuildArchive(p);
    for (int threads : {1, 3}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << threads << " threads");
      FailingSource source(built.bytes, built.stored_offsets[0]);
      MemoryWriter writer;
      ArchiveInfo info;
      std::string error;
      EXPECT_FALSE(Decompress(source, threads, writer, &info, &error, nullptr, nullptr, 0));
      EXPECT_EQ(error, c.message);
      EXPECT_EQ(info.lost, (std::vector<u32>{0}));
      EXPECT_EQ(writer.files.count("x"), 0u);
      EXPECT_EQ(writer.files.at("y"), Cut(text, 5000));
      EXPECT_TRUE(writer.faults.empty());
    }
  }
  EXPECT_GT(tried, 0) << "no codec of the table is built";
}

// Store blocks over 32 MiB stream straight through, whatever the memory limit.
TEST(Decompress, LargeStoreBlocksAreStreamed) {
  const u64 size = (40u << 20) + 7;
  Bytes big = kavtest::SampleRandom(size, 21);
  ArchivePlan p = kavtest::SimpleArchive({{"big", big}}, "store", size);
  const Bytes archive = kavtest::BuildArchive(p).bytes;
  for (int threads : {1, 2}) {
    auto x = Extract(archive, threads, 1 << 20);
    ASSERT_TRUE(x->ok) << x->error;
    EXPECT_EQ(x->writer.files.at("big"), big);
    EXPECT_GT(x->writer.write_calls, 40) << "written in chunks, never held whole";
  }
}

// Every single-byte change and every truncation of a small archive either
// extracts the original files or fails with a message; none crashes.
TEST(Decompress, CorruptionSweep) {
  ArchivePlan p;
  p.entries = {File("a", 700), File("b", 500)};
  StreamReport s;
  s.members = {0, 1};
  s.size = 1200;
  p.streams = {s};
  const Bytes text = Cut(kavtest::SampleText(), 1200);
  p.blocks.push_back(Block("zstd-1", 0, Cut(text, 400)));
  p.blocks.push_back(Block("bsc-e1", 0, Bytes(text.begin() + 400, text.begin() + 900)));
  p.blocks.push_back(Block("lzma-0", 0, Bytes(text.begin() + 900, text.end())));
  const Bytes good = kavtest::BuildArchive(p).bytes;
  const Bytes a = Cut(text, 700), b(text.begin() + 700, text.end());
  auto check = [&](const Bytes& archive, const std::string& what) {
    auto x = Extract(archive, 1);
    if (x->ok) {
      EXPECT_EQ(x->writer.files.at("a"), a) << what;
      EXPECT_EQ(x->writer.files.at("b"), b) << what;
    } else if (!x->info.failed_blocks.empty()) {
      // Damage in blocks: what was not lost came out whole.
      EXPECT_EQ(x->error, x->info.failed_blocks.front().message) << what;
      EXPECT_EQ(x->writer.finish_calls, 1) << what;
      for (u32 id : {0u, 1u}) {
        const bool lost = std::count(x->info.lost.begin(), x->info.lost.end(), id) > 0;
        const std::string name = id == 0 ? "a" : "b";
        if (lost) {
          EXPECT_EQ(x->writer.files.count(name), 0u) << what;
        } else {
          EXPECT_EQ(x->writer.files.at(name), id == 0 ? a : b) << what;
        }
      }
    } else {
      EXPECT_FALSE(x->error.empty()) << what;
      EXPECT_EQ(x->writer.finish_calls, 0) << what;
    }
    EXPECT_TRUE(x->writer.faults.empty()) << what;
  };
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (u8 flip : {0x01, 0x80, 0xFF}) {
      Bytes bad = good;
      bad[i] ^= flip;
      check(bad, "byte " + std::to_string(i) + " ^ " + std::to_string(flip));
    }
  }
  for (std::size_t n = 0; n < good.size(); ++n) check(Cut(good, n), "cut " + std::to_string(n));
  // Records moved whole, each still sound on its own.
  for (std::size_t i = 0; i < p.blocks.size(); ++i) {
    for (std::size_t j = i + 1; j < p.blocks.size(); ++j) {
      check(kavtest::SwapBlockRecords(good, i, j),
            "blocks " + std::to_string(i) + " and " + std::to_string(j) + " exchanged");
    }
  }
}

// A limit the caller gives is held: a block that alone needs more is refused
// with the out-of-memory message before anything is written, unless its
// codec can stream it within the limit; the default budget still admits it,
// and so does a limit given as compression holds it.
TEST(Decompress, HoldsAGivenMemoryLimit) {
  const Bytes text = Cut(kavtest::SampleText(), 60000);
  struct Case {
    const char* codec;
    u64 memory;
    MemoryLimit limit;
    bool refused;
  } cases[] = {
      {"zstd-3", 1 << 20, MemoryLimit::kHeld, true},  // zstd's decoder alone is charged 16 MiB
      {"zstd-3", 1 << 20, MemoryLimit::kAdmitAlone, false},
      {"zstd-3", 0, MemoryLimit::kHeld, false},
      {"zstd-3", 64 << 20, MemoryLimit::kHeld, false},
      // Streamed, a stored block costs nothing: a limit that holds the
      // archive's two entries holds it.
      {"store", 1 << 20, MemoryLimit::kHeld, false},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.codec) + " within " + std::to_string(c.memory) + " on " +
                   std::to_string(threads));
      ArchivePlan p = kavtest::SimpleArchive({{"d/x", text}}, c.codec, 20000);
      Entry folder;
      folder.name = "d";
      folder.is_dir = true;
      p.entries.push_back(folder);
      auto x =
          Extract(kavtest::BuildArchive(p).bytes, threads, c.memory, nullptr, nullptr, c.limit);
      if (!c.refused) {
        ASSERT_TRUE(x->ok) << x->error;
        EXPECT_EQ(x->writer.files.at("d/x"), text);
      } else {
        EXPECT_FALSE(x->ok);
        EXPECT_EQ(x->error,
                  "not enough memory to extract under -M1: a block needs about 17 MiB; give -M17 "
                  "or more");
        EXPECT_TRUE(x->writer.log.empty()) << "nothing written, not even the folder";
      }
    }
  }
}

// Under a limit the caller gives, the restores have only what the archive's
// own need beside the blocks: a block that fits the limit is extracted, with
// or without a whole-file form to restore, and one that does not is refused
// with a need above the limit, as the -M that holds it.
TEST(Decompress, AGivenLimitHoldsEveryBlockThatFitsIt) {
  const Bytes text = Cut(kavtest::SampleText(), 60000);  // zstd's block: just over 16 MiB
  const Bytes sheet = kavtest::SheetSample(60, 2);
  struct Case {
    bool filtered;  // the worksheet stored as its filtered form, not as it is
    u64 mib;
    const char* refusal;
  } cases[] = {
      {true, 20, nullptr},  // a quarter aside for the form would leave the block 15 MiB
      {false, 17, nullptr},
      {true, 16, "not enough memory to extract under -M16: a block needs about 17 MiB; give -M17 or more"},
      {false, 16, "not enough memory to extract under -M16: a block needs about 17 MiB; give -M17 or more"},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::to_string(c.mib) + " MiB, " + (c.filtered ? "filtered" : "kept") + ", " +
                   std::to_string(threads) + " threads");
      ArchivePlan p = kavtest::SimpleArchive({{"a.txt", text}}, "zstd-3", text.size());
      p.entries.push_back(File("b.xml", sheet.size(), kClassText));
      Bytes stored;
      if (c.filtered) {
        XlsxFilterFile(sheet.data(), sheet.size(), &stored);
        ASSERT_EQ(stored[0], 1);
      } else {
        StoreWholeForm(sheet.data(), sheet.size(), nullptr, &stored);
      }
      StreamReport forms;
      forms.file_class = kClassText;
      forms.filter = kFilterXlsx;
      forms.members = {1};
      forms.filtered_sizes = {stored.size()};
      forms.size = stored.size();
      p.streams.push_back(forms);
      p.blocks.push_back(Block("store", 1, stored));
      auto x = Extract(kavtest::BuildArchive(p).bytes, threads, c.mib << 20);
      if (c.refusal == nullptr) {
        ASSERT_TRUE(x->ok) << x->error;
        EXPECT_EQ(x->writer.files.at("a.txt"), text);
        EXPECT_EQ(x->writer.files.at("b.xml"), sheet);
      } else {
        EXPECT_FALSE(x->ok);
        EXPECT_EQ(x->error, c.refusal);
      }
    }
  }
}

// A source that logs which blocks' payloads are read, in order.
class PayloadLog : public MemoryArchive {
 public:
  PayloadLog(Bytes bytes, std::vector<u64> offsets)
      : MemoryArchive(std::move(bytes)), offsets_(std::move(offsets)) {}
  bool ReadAt(u64 offset, u8* buffer, u64 n) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (u64 k = 0; k < offsets_.size(); ++k) {
        if (offset == offsets_[k] && n > 4) read.push_back(k);
      }
    }
    return MemoryArchive::ReadAt(offset, buffer, n);
  }
  std::vector<u64> read;

 private:
  std::mutex mutex_;
  std::vector<u64> offsets_;
};

// The longest block starts first only when the limit holds it beside any
// other block: the next block to write is admitted whatever is held.
TEST(Decompress, MovesTheLongestBlockFirstOnlyWithinTheLimit) {
  const Bytes& text = kavtest::SampleText();
  ArchivePlan p;
  p.entries = {File("a", 1000, kClassText), File("b", text.size() - 1000, kClassText)};
  StreamReport s;
  s.file_class = kClassText;
  s.members = {0, 1};
  s.size = text.size();
  p.streams = {s};
  p.blocks.push_back(Block("zstd-1", 0, Cut(text, 1000)));
  p.blocks.push_back(Block("zstd-1", 0, Bytes(text.begin() + 1000, text.end())));
  const kavtest::BuiltArchive built = kavtest::BuildArchive(p);
  // Each block is charged zstd's 16 MiB and its bytes: two fit in 40 MiB,
  // three do not.
  for (const auto& [memory, order] :
       {std::pair<u64, std::vector<u64>>{0, {1, 0}}, {40 << 20, {0, 1}}}) {
    SCOPED_TRACE(memory);
    PayloadLog source(built.bytes, built.stored_offsets);
    MemoryWriter writer;
    std::string error;
    ASSERT_TRUE(Decompress(source, 2, writer, nullptr, &error, nullptr, nullptr, memory)) << error;
    EXPECT_EQ(source.read, order);
    EXPECT_EQ(writer.files.at("b"), Bytes(text.begin() + 1000, text.end()));
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
