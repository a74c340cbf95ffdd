#include "core/container/recovery.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>

#include "core/common/le_bytes.h"
#include "core/compress/compress.h"
#include "core/container/crypt.h"
#include "core/container/decompress.h"
#include "core/container/memory_archive.h"
#include "core/container/tiers.h"
#include "core/files/archive_damage.h"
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

// What is left of a record that Find cannot find is told apart from no
// record at all: a file cut inside the first descriptor (once its magic is
// whole), and both descriptors lost while the record's tables stay, for
// records of every shard size and of low and high percents. Bytes that hold
// no record, or hold one inside a larger file, show none.
TEST(RecoveryFind, RemainsOfARecordAreTold) {
  const char* const cut_off = "its recovery record is cut off";
  const char* const lost = "both descriptors of its recovery record are lost";
  struct Case {
    std::string what;
    Bytes bytes;
    const char* remains;  // null for none
  };
  std::vector<Case> cases;
  for (const u64 size : {u64{100}, u64{8191}, u64{8192}, u64{40000}, u64{262143}, u64{262144}, u64{3000000}}) {
    for (const int percent : {1, 37, 100}) {
      const Bytes data = kavtest::SampleRandom(size, static_cast<u32>(size + percent));
      Bytes zeroed = WithRecord(data, percent);
      std::fill(zeroed.begin() + static_cast<long>(size), zeroed.begin() + static_cast<long>(size) + 64, 0);
      std::fill(zeroed.end() - 64, zeroed.end(), 0);
      const std::string what = std::to_string(size) + " bytes at " + std::to_string(percent) + "%";
      cases.push_back({what + ", descriptors zeroed", zeroed, lost});
    }
  }
  const Bytes data = kavtest::SampleRandom(5000, 8);
  const Bytes file = WithRecord(data, 10);
  for (const u64 kept : {6, 16, 30, 63}) {
    cases.push_back({"cut " + std::to_string(kept) + " bytes into the record",
                     Bytes(file.begin(), file.begin() + 5000 + static_cast<long>(kept)), cut_off});
  }
  cases.push_back({"cut 5 bytes into the record", Bytes(file.begin(), file.begin() + 5005), nullptr});
  cases.push_back({"no record", data, nullptr});
  Bytes inner_lost = WithRecord(kavtest::SampleRandom(40000, 9), 20);
  std::fill(inner_lost.begin() + 40000, inner_lost.begin() + 40064, 0);
  std::fill(inner_lost.end() - 64, inner_lost.end(), 0);
  Bytes outer = kavtest::SampleRandom(777, 6);
  outer.insert(outer.end(), inner_lost.begin(), inner_lost.end());
  cases.push_back({"a stored archive whose descriptors are lost", outer, nullptr});
  outer.insert(outer.end(), file.begin(), file.begin() + 5030);
  cases.push_back({"a stored archive cut inside its first descriptor", outer, nullptr});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryArchive source(c.bytes);
    Layout l;
    EXPECT_FALSE(Find(source, &l));
    const char* remains = RecordRemains(source);
    EXPECT_EQ(remains == nullptr ? std::string("none") : remains, c.remains == nullptr ? "none" : c.remains);
  }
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

// The same in memory (Find and Repair), for tests that repair many files.
Bytes RepairBytes(const Bytes& damaged, Report* report, std::string* error) {
  MemoryArchive source(damaged);
  MemoryArchive target;
  Layout l;
  if (!Find(source, &l)) {
    *error = "no record";
    return {};
  }
  return Repair(source, l, target, report, error) ? target.bytes() : Bytes();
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
  // One table copy damaged and the other cut off with the file's end: the
  // record cannot be used.
  Bytes no_table(file.begin(), file.end() - 64 - 6);
  no_table[l.protected_size + 64] ^= 1;
  MemoryArchive broken(no_table);
  EXPECT_FALSE(Check(broken, l, &report, &error));
  EXPECT_EQ(error, "the recovery record is damaged (both copies of its table)");
  // A target that cannot be written.
  EXPECT_FALSE(RepairArchiveFile(sound, l, "/nonexistent-folder/x.kav", &report, &error));
  EXPECT_EQ(error, "cannot write " + FullName("/nonexistent-folder/x.kav") + ": " +
                       kavtest::SystemWords(ENOENT, kavtest::kWinPathNotFound));
}

// Both copies of the checksum table damaged: they differ only where each
// is, so each entry is taken from the copy that agrees with its shard. An
// entry damaged in both copies leaves its shard unknown, counted as damaged
// and recomputed. Check counts what is lost, and a repair writes the very
// file again.
TEST(RecoveryCheck, TwoDamagedTableCopiesMendEachOther) {
  const Bytes file = WithRecord(kavtest::SampleRandom(50000, 10), 5);
  MemoryArchive probe(file);
  Layout l;
  ASSERT_TRUE(ReadEnd(probe, file.size(), &l));
  const u64 entries = l.shards + l.parity;
  const u64 first = l.protected_size + 64;
  const u64 second = file.size() - 64 - 4 * entries;
  struct Case {
    const char* what;
    std::vector<u64> first_entries, second_entries;  // damaged in each copy
    std::vector<u64> shards;                         // data shards damaged
    u64 damaged_shards, damaged_parity;
  };
  const Case cases[] = {
      {"an entry in each copy and a shard", {0}, {entries - 1}, {5}, 1, 0},
      {"a shard and its entry in one copy", {2}, {7}, {2}, 1, 0},
      {"one entry in both copies", {3}, {3}, {}, 1, 0},
      {"one entry in both copies and its shard", {3}, {3}, {3}, 1, 0},
      {"a parity entry in both copies", {l.shards}, {l.shards, 1}, {}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = file;
    for (u64 e : c.first_entries) damaged[first + 4 * e + 1] ^= 0x11;
    for (u64 e : c.second_entries) damaged[second + 4 * e + 2] ^= 0x22;
    Smash(damaged, l, c.shards);
    MemoryArchive source(damaged);
    Report report;
    std::string error;
    ASSERT_TRUE(Check(source, l, &report, &error)) << error;
    EXPECT_EQ(report.table_damaged, 1);
    EXPECT_EQ(report.damaged_shards, c.damaged_shards);
    EXPECT_EQ(report.damaged_parity, c.damaged_parity);
    EXPECT_EQ(report.repairable, 1);
    EXPECT_EQ(RepairBytes(damaged, &report, &error), file) << error;
  }
}

// Every copy the record keeps of itself is checked: one changed byte in
// either descriptor or in either copy of the checksum table is reported, the
// record is still found at the end by the other descriptor, and a repair
// writes the very file again.
TEST(RecoveryCheck, EveryCopyOfTheRecordIsCheckedAndRepaired) {
  const Bytes file = WithRecord(kavtest::SampleRandom(3000, 14), 10);
  MemoryArchive probe(file);
  Layout l;
  ASSERT_TRUE(ReadEnd(probe, file.size(), &l));
  const u64 table = 4 * (l.shards + l.parity);
  const u64 second_table = file.size() - 64 - table;
  struct Region {
    const char* what;
    u64 at, length;
    bool descriptor;  // else a table copy
  };
  const Region regions[] = {
      {"first descriptor", l.protected_size, 64, true},
      {"first table", l.protected_size + 64, table, false},
      {"second table", second_table, table, false},
      {"last descriptor", file.size() - 64, 64, true},
  };
  for (const Region& r : regions) {
    for (u64 at = r.at; at < r.at + r.length; ++at) {
      SCOPED_TRACE(std::string(r.what) + " byte " + std::to_string(at - r.at));
      Bytes damaged = file;
      damaged[at] ^= 0x5A;
      MemoryArchive source(damaged);
      Layout found;
      ASSERT_TRUE(ReadEnd(source, damaged.size(), &found));
      EXPECT_EQ(found.protected_size, l.protected_size);
      EXPECT_EQ(found.table_crc, l.table_crc);
      Report report;
      std::string error;
      ASSERT_TRUE(Check(source, found, &report, &error)) << error;
      EXPECT_EQ(report.descriptor_damaged, r.descriptor ? 1 : 0);
      EXPECT_EQ(report.table_damaged, r.descriptor ? 0 : 1);
      EXPECT_EQ(report.damaged_shards + report.damaged_parity, 0u);
      EXPECT_TRUE(RecordDamaged(report));
      EXPECT_FALSE(NothingToRepair(found, report, damaged.size()));
      EXPECT_EQ(RepairBytes(damaged, &report, &error), file) << error;
    }
  }
  MemoryArchive sound(file);
  Report report;
  std::string error;
  ASSERT_TRUE(Check(sound, l, &report, &error)) << error;
  EXPECT_FALSE(RecordDamaged(report));
  EXPECT_TRUE(NothingToRepair(l, report, file.size()));
  EXPECT_FALSE(NothingToRepair(l, report, file.size() + 1));
}

// A damaged last descriptor leads to the first one through its protected
// size or its record size; with both of those changed, or with its magic
// gone, the record is not taken to end the file.
TEST(RecoveryFind, ReadEndNeedsOneOfTheDamagedDescriptorsPointers) {
  const Bytes file = WithRecord(kavtest::SampleRandom(3000, 15), 10);
  const u64 last = file.size() - 64;
  struct Case {
    const char* what;
    std::vector<u64> bytes;  // in the last descriptor
    bool found;
  };
  const Case cases[] = {
      {"protected size", {8}, true},
      {"record size", {24}, true},
      {"percent and check", {20, 60}, true},
      {"one magic byte", {2}, true},
      {"protected size and record size", {8, 24}, false},
      {"two magic bytes", {0, 5}, false},
  };
  for (const Case& c : cases) {
    Bytes damaged = file;
    for (u64 at : c.bytes) damaged[last + at] ^= 0x5A;
    MemoryArchive source(damaged);
    Layout l;
    EXPECT_EQ(ReadEnd(source, damaged.size(), &l), c.found) << c.what;
  }
  // The first descriptor must sit where it says the protected bytes end.
  Bytes longer = kavtest::SampleRandom(3000, 15);
  longer.insert(longer.end(), file.begin() + 3000, file.end());
  longer.insert(longer.begin(), 0);
  longer[longer.size() - 1] ^= 1;
  MemoryArchive shifted(longer);
  Layout l;
  EXPECT_FALSE(ReadEnd(shifted, longer.size(), &l));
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
  // One byte of the last descriptor changed: the first one finds the record.
  Bytes damaged = file;
  damaged[file.size() - 30] ^= 1;
  WriteAll(path, damaged);
  {
    FileArchiveSource hidden(path);
    EXPECT_EQ(hidden.Size(), archive.size());
    EXPECT_EQ(hidden.recovery_percent, 7);
  }
  file.push_back(0);
  WriteAll(path, file);
  FileArchiveSource followed(path);
  EXPECT_EQ(followed.Size(), file.size());
  EXPECT_EQ(followed.recovery_percent, 0);
}

// Compresses `files` into the archive file `path`, sealed when a password
// is given, with a record of `percent` unless it is 0.
void MakeArchive(const std::string& path, const std::vector<Bytes>& files, const std::string& password,
                 int percent) {
  kavtest::FilesReader reader(files);
  std::vector<Entry> entries = reader.Entries();
  Settings settings;
  settings.codec = "zstd-1";
  settings.threads = 2;
  FileArchiveSink file(path);
  ASSERT_TRUE(file.is_open());
  std::unique_ptr<EncryptingSink> sealed;
  if (!password.empty()) {
    sealed = std::make_unique<EncryptingSink>(file, password, 1000);
    ASSERT_TRUE(sealed->ok());
  }
  std::string error;
  ArchiveSink& sink = sealed ? static_cast<ArchiveSink&>(*sealed) : file;
  ASSERT_TRUE(Compress(entries, reader, settings, sink, nullptr, &error)) << error;
  ASSERT_TRUE(!sealed || sealed->Finish());
  ASSERT_TRUE(percent == 0 || Append(file, percent, &error)) << error;
  ASSERT_TRUE(file.Commit());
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
  void Make(const std::string& path, const std::string& password = "") { MakeArchive(path, *files_, password, 5); }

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
  // Cutting the tail takes the table's second copy with it.
  cases.push_back({"tail cut off", Bytes(file.begin(), file.end() - static_cast<long>(record / 3)), true});
  {
    Bytes b = file;
    for (u64 i = 0; i < 64 + 40; ++i) b[l.protected_size + i] ^= 0x5A;  // first descriptor and table copy
    cases.push_back({"first descriptor and table damaged", b, true});
  }
  {
    Bytes b(file.begin(), file.end() - 1000);  // both ends of the record lost ...
    Smash(b, l, {1, 2, 3});                     // ... and data damaged
    cases.push_back({"cut tail and damaged data", b, true});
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

// What testing the archive file at `path` finds, as the front ends test: the
// files it decoded, and each damage it reports (the reader's failure, damage
// it read past, a record that finds damage or cannot be used).
struct Tested {
  bool read = false;
  std::map<std::string, Bytes> files;
  std::vector<std::string> found;
};

Tested TestFile(const std::string& path, const std::string& password) {
  Tested tested;
  FileArchiveSource file(path);
  DecryptingSource plain(file);
  const bool sealed = IsEncryptedArchive(file);
  std::string error;
  if (sealed && !plain.Open(password, &error)) {
    tested.found.push_back(error);
    return tested;
  }
  kavtest::MemoryWriter writer;
  ArchiveInfo info;
  if (!Decompress(sealed ? static_cast<ArchiveSource&>(plain) : file, 1, writer, &info, &error, nullptr, nullptr,
                  0)) {
    tested.found.push_back(plain.error().empty() ? error : plain.error());
    return tested;
  }
  tested.read = true;
  tested.files = writer.files;
  tested.found = FindSurvivedDamage(path, file.recovery_percent, info, sealed ? &plain : nullptr).found;
  if (file.recovery_percent > 0) {
    FileArchiveSource whole(path, true);
    Layout l;
    Report report;
    if (!ReadEnd(whole, whole.Size(), &l) || !Check(whole, l, &report, &error)) {
      tested.found.push_back("the record cannot be used");
    } else if (report.damaged_shards > 0 || RecordDamaged(report)) {
      tested.found.push_back("the record finds damage");
    }
  }
  return tested;
}

// One changed byte in the last 128 bytes of a small archive, sealed or not,
// with a record or without (the last descriptor and the end of the second
// table copy; the envelope's header copy; the index and trailer), and in a
// record's first descriptor: testing reports every one. With a record, a
// repair gives back the very file; without one, the files still read
// whole, except where the byte lies in a sealed chunk, which fails its check.
TEST(RecoveryDamage, EveryChangedByteNearTheEndIsReportedAndMended) {
  TempDir dir;
  const std::vector<Bytes> contents = {kavtest::SampleRandom(3000, 16), Bytes(2000, 'k')};
  struct Kind {
    const char* what;
    std::string password;
    int percent;
  };
  const Kind kinds[] = {{"sealed, record", "secret", 5},
                        {"plain, record", "", 5},
                        {"sealed", "secret", 0},
                        {"plain", "", 0}};
  const std::string path = dir.File("x.kav");
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    MakeArchive(path, contents, kind.password, kind.percent);
    if (HasFatalFailure()) return;
    const Bytes file = ReadAll(path);
    std::vector<u64> offsets;
    for (u64 at = file.size() - 128; at < file.size(); ++at) offsets.push_back(at);
    // Without a record: where the sealed chunks end (at the header copy) or
    // the block records (at the end marker before the index, which the
    // trailer's first 8 bytes place).
    const u8* trailer = file.data() + file.size() - 16;
    const u64 stored_end = !kind.password.empty() ? file.size() - kEnvelopeCopySize
                                                  : (Le32(trailer) | u64{Le32(trailer + 4)} << 32) - 1;
    if (kind.percent > 0) {
      MemoryArchive probe(file);
      Layout l;
      ASSERT_TRUE(ReadEnd(probe, file.size(), &l));
      for (u64 at = l.protected_size; at < l.protected_size + 64; ++at) offsets.push_back(at);
    }
    for (u64 at : offsets) {
      SCOPED_TRACE("byte " + std::to_string(at) + " of " + std::to_string(file.size()));
      Bytes damaged = file;
      damaged[at] ^= 0x5A;
      WriteAll(path, damaged);
      const Tested tested = TestFile(path, kind.password);
      EXPECT_FALSE(tested.found.empty()) << "the damage is not reported";
      if (kind.percent > 0) {
        Report report;
        std::string error;
        EXPECT_EQ(RepairBytes(damaged, &report, &error), file) << error;
      } else if (at < stored_end) {
        // Without a record nothing mends a sealed chunk or a block record.
        if (!tested.read) {
          EXPECT_TRUE(tested.found.at(0) == kChunkFailedError || tested.found.at(0) == kOnlyChunkFailedError ||
                      tested.found.at(0).rfind("block ", 0) == 0)
              << tested.found.at(0);
        }
      } else {
        ASSERT_TRUE(tested.read) << tested.found.at(0);
        EXPECT_EQ(tested.files.at("f0"), contents[0]);
        EXPECT_EQ(tested.files.at("f1"), contents[1]);
      }
    }
    WriteAll(path, file);
    const Tested sound = TestFile(path, kind.password);
    EXPECT_TRUE(sound.read && sound.found.empty()) << sound.found.at(0);
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav::recovery
