#include "core/container/recovery.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/compress/compress.h"
#include "core/container/crypt.h"
#include "core/container/decompress.h"
#include "core/container/memory_archive.h"
#include "core/container/tiers.h"
#include "core/files/archive_file.h"
#include "core/files/fsutil.h"
#include "tests/support/files_reader.h"
#include "tests/support/host.h"
#include "tests/support/memory_writer.h"
#include "tests/support/samples.h"
#include "tests/support/sanitized.h"

namespace mkav::recovery {
namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace fs = std::filesystem;
using kavtest::Bytes;

constexpr const char* kTooMuch = "too much of the archive is damaged to repair";

Bytes WithRecord(const Bytes& archive, int percent) {
  MemoryArchive sink(archive);
  std::string error;
  EXPECT_TRUE(Append(sink, percent, &error)) << error;
  return sink.bytes();
}

Layout MustLayout(u64 size, int percent) {
  Layout l;
  EXPECT_TRUE(MakeLayout(size, percent, &l));
  return l;
}

TEST(RecoveryLayout, Examples) {
  struct Case {
    u64 size;
    int percent;
    u32 shard_size;
    u64 shards;
    std::vector<u64> shard_bounds;
    std::vector<u64> parity_bounds;
  };
  const Case cases[] = {
      {262144, 5, 4096, 64, {0, 64}, {0, 4}},
      {262143, 5, 2048, 128, {0, 128}, {0, 7}},
      {100, 1, 64, 2, {0, 2}, {0, 1}},
      {8192, 1, 128, 64, {0, 64}, {0, 1}},
      {8191, 100, 64, 128, {0, 128}, {0, 128}},
      {16385 * 4096, 1, 4096, 16385, {0, 8192, 16385}, {0, 82, 164}},
      {16385 * 4096 - 1, 100, 4096, 16385, {0, 8192, 16385}, {0, 8192, 16385}},
      {16384 * 4096, 100, 4096, 16384, {0, 16384}, {0, 16384}},
  };
  for (const Case& c : cases) {
    const Layout l = MustLayout(c.size, c.percent);
    EXPECT_EQ(l.shard_size, c.shard_size) << c.size;
    EXPECT_EQ(l.shards, c.shards) << c.size;
    EXPECT_EQ(l.shard_bounds, c.shard_bounds) << c.size;
    EXPECT_EQ(l.parity_bounds, c.parity_bounds) << c.size;
    EXPECT_EQ(l.parity, c.parity_bounds.back()) << c.size;
  }
  EXPECT_EQ(RecordSize(MustLayout(100, 1)), 216u);
  Layout l;
  EXPECT_FALSE(MakeLayout(0, 5, &l));
  EXPECT_FALSE(MakeLayout(100, 0, &l));
  EXPECT_FALSE(MakeLayout(100, 101, &l));
}

TEST(RecoveryRecord, AppendsA216ByteRecordFor100Bytes) {
  const Bytes archive = kavtest::SampleRandom(100, 1);
  const Bytes file = WithRecord(archive, 1);
  ASSERT_EQ(file.size(), 316u);
  EXPECT_EQ(Bytes(file.begin() + 100, file.begin() + 106), (Bytes{'M', 'K', 'A', 'V', 'R', 'R'}));
  // Both descriptor copies are the same bytes.
  EXPECT_EQ(Bytes(file.begin() + 100, file.begin() + 164), Bytes(file.end() - 64, file.end()));
  MemoryArchive source(file);
  Layout l;
  ASSERT_TRUE(ReadEnd(source, file.size(), &l));
  EXPECT_EQ(l.protected_size, 100u);
  EXPECT_EQ(l.percent, 1);
  Report report;
  std::string error;
  ASSERT_TRUE(Check(source, l, &report, &error)) << error;
  EXPECT_EQ(report.damaged_shards, 0u);
  EXPECT_EQ(report.damaged_parity, 0u);
  EXPECT_EQ(report.repairable, 1);
  EXPECT_EQ(report.table_damaged, 0);
  MemoryArchive empty;
  EXPECT_FALSE(Append(empty, 5, &error));
  EXPECT_EQ(error, "nothing to protect");
  EXPECT_EQ(empty.Tell(), 0u);
}

// The sink refuses to read back: the record cannot be made.
class WriteOnlySink : public ArchiveSink {
 public:
  bool Write(const u8* data, u64 n) override { return inner.Write(data, n); }
  u64 Tell() const override { return inner.Tell(); }
  bool WriteAt(u64 offset, const u8* data, u64 n) override { return inner.WriteAt(offset, data, n); }
  bool Truncate(u64 size) override { return inner.Truncate(size); }
  MemoryArchive inner;
};

TEST(RecoveryRecord, AppendNeedsReadBack) {
  WriteOnlySink sink;
  const Bytes data = kavtest::SampleRandom(1000, 2);
  ASSERT_TRUE(sink.Write(data.data(), data.size()));
  std::string error;
  EXPECT_FALSE(Append(sink, 5, &error));
  EXPECT_EQ(error, "cannot read the archive back");
}

TEST(RecoveryFind, ScansPastExtraBytesButReadEndDoesNot) {
  const Bytes file = WithRecord(kavtest::SampleRandom(3000, 3), 10);
  Bytes longer = file;
  longer.push_back(0);
  MemoryArchive source(longer);
  Layout l;
  EXPECT_FALSE(ReadEnd(source, longer.size(), &l));
  ASSERT_TRUE(Find(source, &l));
  EXPECT_EQ(l.protected_size, 3000u);
  EXPECT_TRUE(ReadEnd(source, file.size(), &l));
}

TEST(RecoveryFind, SeesADescriptorAcrossAWindowBoundary) {
  const Bytes file = WithRecord(kavtest::SampleRandom(2 << 20, 4), 1);
  Bytes longer = file;
  // The second descriptor starts 30 bytes before the first window's start.
  longer.resize(file.size() + (1 << 20) + 30 - 64, 0x4D);
  MemoryArchive source(longer);
  Layout l;
  ASSERT_TRUE(Find(source, &l));
  EXPECT_EQ(l.protected_size, u64{2} << 20);
}

// An archive with a record, stored as it is inside a larger file, must not
// be taken for that file's record: its descriptors are not where they say
// the record lies in the outer file.
TEST(RecoveryFind, IgnoresARecordOfAStoredArchive) {
  const Bytes inner = WithRecord(kavtest::SampleRandom(5000, 5), 20);
  Bytes outer = kavtest::SampleRandom(777, 6);
  outer.insert(outer.end(), inner.begin(), inner.end());
  const Bytes tail = kavtest::SampleRandom(333, 7);
  outer.insert(outer.end(), tail.begin(), tail.end());
  MemoryArchive plain(outer);
  Layout l;
  EXPECT_FALSE(Find(plain, &l));
  // With its own record (then followed by one byte), the outer file's record is found.
  Bytes protected_outer = WithRecord(outer, 3);
  protected_outer.push_back(1);
  MemoryArchive with_record(protected_outer);
  ASSERT_TRUE(Find(with_record, &l));
  EXPECT_EQ(l.protected_size, outer.size());
}

// Overwrites whole data shards of the protected bytes.
void Smash(Bytes& file, const Layout& l, const std::vector<u64>& shards) {
  for (u64 s : shards) {
    const u64 at = s * l.shard_size;
    const u64 end = std::min<u64>(at + l.shard_size, l.protected_size);
    for (u64 i = at; i < end; ++i) file[i] = static_cast<u8>(~file[i] ^ i);
  }
}

struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() / ("kav-recovery-test-" + std::to_string(kavtest::ProcessId()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string File(const std::string& name) const { return (path / name).string(); }
  fs::path path;
};

Bytes ReadAll(const std::string& path) { return kavtest::ReadFileBytes(path); }

void WriteAll(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Repairs the file `damaged` (Find, Check, Repair) and returns the
// repaired file's bytes; empty with `*error` on failure.
Bytes RepairFile(const TempDir& dir, const Bytes& damaged, Report* report, std::string* error) {
  const std::string in = dir.File("damaged.kav"), out = dir.File("damaged.repaired.kav");
  WriteAll(in, damaged);
  fs::remove(out);
  FileArchiveSource source(in, true);
  Layout l;
  if (!Find(source, &l)) {
    *error = "no record";
    return {};
  }
  if (!RepairArchiveFile(source, l, out, report, error)) {
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".partial"));
    return {};
  }
  return ReadAll(out);
}

// Two groups (8192 and 8193 shards of 4096 bytes) at 1 %: 82 parity shards
// each; damage counts and reach are per group. A repair within reach gives
// back the very file: the record is copied where a group's parity is intact
// (group 0) and coded again where it is damaged (group 1, whose last parity
// shard is hit).
TEST(RecoveryCheck, CountsAndRepairsDamagePerGroup) {
  const Bytes archive = kavtest::SampleRandom(16385 * 4096 - 100, 8);
  const Bytes file = WithRecord(archive, 1);
  MemoryArchive probe(file);
  Layout l;
  ASSERT_TRUE(ReadEnd(probe, file.size(), &l));
  ASSERT_EQ(l.parity_bounds, (std::vector<u64>{0, 82, 164}));
  std::vector<u64> within, group1_over;
  for (u64 i = 0; i < 82; ++i) within.push_back(i * 99);  // group 0 at its limit
  within.push_back(16384);                                  // the short last shard
  for (u64 i = 0; i < 83; ++i) group1_over.push_back(8192 + i * 97);
  struct Case {
    const char* what;
    std::vector<u64> shards;
    bool repairable;
  };
  const Case cases[] = {{"both groups within reach", within, true}, {"group 1 one shard over", group1_over, false}};
  for (const Case& c : cases) {
    Bytes damaged = file;
    Smash(damaged, l, c.shards);
    damaged[l.protected_size + RecordSize(l) - 64 - 8 * (l.shards + l.parity) / 2 - 5] ^= 1;  // a parity shard
    MemoryArchive source(std::move(damaged));
    Report report;
    std::string error;
    ASSERT_TRUE(Check(source, l, &report, &error)) << error;
    EXPECT_EQ(report.damaged_shards, c.shards.size()) << c.what;
    EXPECT_EQ(report.damaged_parity, 1u) << c.what;
    EXPECT_EQ(report.repairable, c.repairable ? 1 : 0) << c.what;
    if (c.repairable) {
      TempDir dir;
      EXPECT_EQ(RepairFile(dir, source.bytes(), &report, &error), file) << c.what << ": " << error;
    }
  }
}

TEST(RecoveryRepair, FullParityRestoresAnyHalf) {
  const Bytes archive = kavtest::SampleRandom(10000, 9);
  const Bytes file = WithRecord(archive, 100);
  MemoryArchive probe(file);
  Layout l;
  ASSERT_TRUE(ReadEnd(probe, file.size(), &l));
  ASSERT_EQ(l.parity, l.shards);
  std::vector<u64> shards;
  for (u64 i = 0; i < l.shards; i += 2) shards.push_back(i);  // every other shard
  Bytes damaged = file;
  Smash(damaged, l, shards);
  TempDir dir;
  Report report;
  std::string error;
  EXPECT_EQ(RepairFile(dir, damaged, &report, &error), file) << error;
  EXPECT_EQ(report.damaged_shards, shards.size());
}

TEST(RecoveryRepair, ReportsAndRefuses) {
  const Bytes archive = kavtest::SampleRandom(50000, 10);
  const Bytes file = WithRecord(archive, 5);
  MemoryArchive sound(file);
  Layout l;
  ASSERT_TRUE(ReadEnd(sound, file.size(), &l));
  Report report;
  std::string error;
  // Both table copies damaged: the record cannot be used.
  Bytes no_table = file;
  no_table[l.protected_size + 64] ^= 1;
  no_table[file.size() - 64 - 1] ^= 1;
  MemoryArchive broken(no_table);
  EXPECT_FALSE(Check(broken, l, &report, &error));
  EXPECT_EQ(error, "the recovery record is damaged (both copies of its table)");
  // A target that cannot be written.
  EXPECT_FALSE(RepairArchiveFile(sound, l, "/nonexistent-folder/x.kav", &report, &error));
  EXPECT_EQ(error, "cannot write " + FullName("/nonexistent-folder/x.kav") + ": " +
                       kavtest::SystemWords(ENOENT, kavtest::kWinPathNotFound));
}

TEST(RecoveryFileSource, HidesOnlyARecordAtTheEnd) {
  TempDir dir;
  const Bytes archive = kavtest::SampleRandom(5000, 13);
  Bytes file = WithRecord(archive, 7);
  const std::string path = dir.File("a.kav");
  WriteAll(path, file);
  {
    FileArchiveSource hidden(path), whole(path, true);
    EXPECT_EQ(hidden.Size(), archive.size());
    EXPECT_EQ(hidden.recovery_percent, 7);
    EXPECT_EQ(whole.Size(), file.size());
    EXPECT_EQ(whole.recovery_percent, 7);
    Bytes back(archive.size());
    ASSERT_TRUE(hidden.ReadAt(0, back.data(), back.size()));
    EXPECT_EQ(back, archive);
  }
  file.push_back(0);
  WriteAll(path, file);
  FileArchiveSource followed(path);
  EXPECT_EQ(followed.Size(), file.size());
  EXPECT_EQ(followed.recovery_percent, 0);
}

// A real archive made by the compression driver: damage, check, repair and
// extract byte for byte.
class RecoveryArchive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new std::vector<Bytes>;
    for (const kavtest::Sample& s : kavtest::AllSamples(1 << 20)) files_->push_back(s.data);
    // Mostly stored random data brings the archive to about 64 MiB (8 MiB
    // under the sanitizers).
    files_->push_back(kavtest::SampleRandom((kavtest::kSanitized ? 3 : 59) << 20, 11));
  }
  static void TearDownTestSuite() { delete files_; }

  // Compresses the samples into `path`, optionally sealed, with a 5 % record.
  void Make(const std::string& path, const std::string& password = "") {
    kavtest::FilesReader reader(*files_);
    std::vector<Entry> entries = reader.Entries();
    Settings settings;
    settings.codec = "zstd-1";
    settings.threads = 2;
    FileArchiveSink file(path);
    ASSERT_TRUE(file.is_open());
    std::string error;
    if (password.empty()) {
      ASSERT_TRUE(Compress(entries, reader, settings, file, nullptr, &error)) << error;
    } else {
      EncryptingSink sealed(file, password, 1000);
      ASSERT_TRUE(sealed.ok());
      ASSERT_TRUE(Compress(entries, reader, settings, sealed, nullptr, &error)) << error;
      ASSERT_TRUE(sealed.Finish());
    }
    ASSERT_TRUE(Append(file, 5, &error)) << error;
    ASSERT_TRUE(file.Commit());
  }

  // Extracts the archive file (record hidden) and compares every file.
  void ExpectExtracts(const std::string& path, const std::string& password = "") {
    FileArchiveSource file(path);
    EXPECT_EQ(file.recovery_percent, 5);
    DecryptingSource plain(file);
    std::string error;
    ArchiveSource* source = &file;
    if (!password.empty()) {
      ASSERT_TRUE(plain.Open(password, &error)) << error;
      source = &plain;
    }
    kavtest::MemoryWriter writer;
    ASSERT_TRUE(Decompress(*source, 2, writer, nullptr, &error, nullptr, nullptr, 0)) << error;
    ASSERT_EQ(writer.files.size(), files_->size());
    for (size_t i = 0; i < files_->size(); ++i) {
      EXPECT_EQ(writer.files["f" + std::to_string(i)], (*files_)[i]) << i;
    }
  }

  static std::vector<Bytes>* files_;
  TempDir dir_;
};

std::vector<Bytes>* RecoveryArchive::files_ = nullptr;

TEST_F(RecoveryArchive, SoundArchiveHasNothingToRepair) {
  const std::string path = dir_.File("a.kav");
  Make(path);
  ExpectExtracts(path);
  FileArchiveSource whole(path, true);
  Layout l;
  ASSERT_TRUE(ReadEnd(whole, whole.Size(), &l));
  Report report;
  std::string error;
  ASSERT_TRUE(Check(whole, l, &report, &error)) << error;
  EXPECT_EQ(report.damaged_shards + report.damaged_parity + report.table_damaged, 0u);
  EXPECT_EQ(whole.Size(), l.protected_size + RecordSize(l));
  FileArchiveSource hidden(path);
  EXPECT_EQ(hidden.Size(), l.protected_size);
}

TEST_F(RecoveryArchive, RepairsDamageWithinReach) {
  const std::string path = dir_.File("a.kav");
  Make(path);
  const Bytes file = ReadAll(path);
  MemoryArchive probe(file);
  Layout l;
  ASSERT_TRUE(Find(probe, &l));
  const u64 record = RecordSize(l);
  std::mt19937_64 rng(12);
  std::vector<u64> random_shards;
  for (u64 i = 0; i < l.parity / 2; ++i) random_shards.push_back(rng() % l.shards);

  struct Case {
    const char* what;
    Bytes damaged;
    bool table_damaged;
  };
  std::vector<Case> cases;
  {
    Bytes b = file;
    Smash(b, l, random_shards);
    Smash(b, l, {0});  // the archive's header
    cases.push_back({"random shards overwritten", b, false});
  }
  cases.push_back({"tail cut off", Bytes(file.begin(), file.end() - static_cast<long>(record / 3)), false});
  {
    Bytes b = file;
    for (u64 i = 0; i < 64 + 40; ++i) b[l.protected_size + i] ^= 0x5A;  // first descriptor and table copy
    cases.push_back({"first descriptor and table damaged", b, true});
  }
  {
    Bytes b(file.begin(), file.end() - 1000);  // both ends of the record lost ...
    Smash(b, l, {1, 2, 3});                     // ... and data damaged
    cases.push_back({"cut tail and damaged data", b, false});
  }
  for (const Case& c : cases) {
    Report report;
    std::string error;
    const Bytes repaired = RepairFile(dir_, c.damaged, &report, &error);
    ASSERT_FALSE(repaired.empty()) << c.what << ": " << error;
    EXPECT_EQ(report.table_damaged, c.table_damaged ? 1 : 0) << c.what;
    EXPECT_EQ(repaired, file) << c.what;
    ExpectExtracts(dir_.File("damaged.repaired.kav"));
  }
}

TEST_F(RecoveryArchive, TooMuchDamageIsRefused) {
  const std::string path = dir_.File("a.kav");
  Make(path);
  Bytes file = ReadAll(path);
  MemoryArchive probe(file);
  Layout l;
  ASSERT_TRUE(Find(probe, &l));
  std::vector<u64> shards;
  for (u64 i = 0; i <= l.parity; ++i) shards.push_back(i);
  Smash(file, l, shards);
  MemoryArchive source(file);
  Report report;
  std::string error;
  ASSERT_TRUE(Check(source, l, &report, &error)) << error;
  EXPECT_EQ(report.repairable, 0);
  EXPECT_EQ(report.damaged_shards, l.parity + 1);
  EXPECT_TRUE(RepairFile(dir_, file, &report, &error).empty());
  EXPECT_EQ(error, kTooMuch);
}

TEST_F(RecoveryArchive, RecordProtectsTheSealedArchive) {
  const std::string path = dir_.File("sealed.kav");
  Make(path, "secret");
  ExpectExtracts(path, "secret");
  Bytes file = ReadAll(path);
  MemoryArchive probe(file);
  Layout l;
  ASSERT_TRUE(Find(probe, &l));
  const Bytes original = file;
  Smash(file, l, {0, 5, l.shards - 1});  // envelope header, a chunk, the header copy
  Report report;
  std::string error;
  EXPECT_EQ(RepairFile(dir_, file, &report, &error), original) << error;
  ExpectExtracts(dir_.File("damaged.repaired.kav"), "secret");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav::recovery
