// Recovery records and damage from the command line: -rr adds a record, t
// checks it and names the repair, repair rebuilds the archive from it, the
// refusals of repair, and what t, l and d say of damage of every kind.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/cli/cli_fixture.h"
#include "tests/support/archive_builder.h"
#include "tests/support/samples.h"

namespace kavtest {
namespace fs = std::filesystem;
namespace KAV_TEST_FILE_SCOPE {
namespace {

void Damage(const fs::path& file, std::streamoff offset) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  f.write("\x00\xff\x00\xff", 4);
}

// The bytes with the one at `at` changed.
std::string Flipped(std::string bytes, size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
  return bytes;
}

// Damage that loses files, in an archive made without a recovery record.
const char kDamagedNoRecord[] =
    "  the archive is damaged and cannot be repaired: it was made without a recovery record (-rr)";
// Damage that every block was decoded past leaves the files intact; where
// no record can mend the archive, what keeps them safe follows.
const char kFilesIntact[] = "  its files are intact";
const std::string kNoRecord = std::string(kFilesIntact) +
                              "\n  the archive cannot be repaired (no recovery record): copy its files out or "
                              "make it anew to keep them safe";

// Standard error of t after damage it read past: "x.kav: " and `damage`
// (none when empty), then the lines of `advice`, the last of them as it
// ends.
void ExpectTold(const std::string& err, const std::string& damage, const std::string& advice) {
  const auto lines = Lines(err);
  const auto told = Lines(advice);
  ASSERT_EQ(lines.size(), told.size() + (damage.empty() ? 0 : 1)) << err;
  if (!damage.empty()) EXPECT_EQ(lines[0], "x.kav: " + damage);
  const std::size_t first = lines.size() - told.size();
  for (std::size_t i = 0; i + 1 < told.size(); ++i) EXPECT_EQ(lines[first + i], told[i]) << err;
  ASSERT_GE(lines.back().size(), told.back().size());
  EXPECT_EQ(lines.back().substr(lines.back().size() - told.back().size()), told.back()) << err;
}

TEST_F(CliTest, RecoveryRecordFindsAndRepairsDamage) {
  MakeTree("dir");
  const Outcome c = Mkav({"c", "-fast", "-rr", "dir"});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_NE(c.out.find("] Adding a 3% recovery record...\n"), std::string::npos) << c.out;
  EXPECT_EQ(Mkav({"l", "dir.kav"}).out.rfind("dir.kav: (recovery record 3%)\n", 0), 0u);

  const Outcome sound = Mkav({"t", "dir.kav"});
  EXPECT_EQ(sound.code, 0) << sound.err;
  const auto lines = Lines(sound.out);
  ASSERT_EQ(lines.size(), 2u) << sound.out;
  EXPECT_NE(lines[0].find(", all blocks OK"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("  recovery record (3%): the archive's ", 0), 0u);
  EXPECT_NE(lines[1].find(" pieces are sound"), std::string::npos);

  const Outcome nothing = Mkav({"repair", "dir.kav"});
  EXPECT_EQ(nothing.code, 0) << nothing.err;
  // The record's verdict names the archive on its own line.
  EXPECT_EQ(nothing.out.rfind("dir.kav: recovery record (3%): the archive's ", 0), 0u) << nothing.out;
  EXPECT_NE(nothing.out.find(" pieces are sound\nNothing to repair.\n"), std::string::npos) << nothing.out;

  Damage(dir() / "dir.kav", 5000);
  const Outcome t = Mkav({"t", "dir.kav"});
  EXPECT_EQ(t.code, 3);
  EXPECT_NE(t.err.find(" of the archive's "), std::string::npos) << t.err;
  EXPECT_NE(t.err.find(" is damaged: repair it with: mkav repair dir.kav\n"), std::string::npos)
      << t.err;
  EXPECT_EQ(t.err.find("cannot be repaired"), std::string::npos);

  const Outcome r = Mkav({"repair", "dir.kav"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(" is damaged: repairable\nRepaired 1 piece: wrote dir.repaired.kav (with a "
                       "new recovery record)\n"),
            std::string::npos)
      << r.out;
  ASSERT_EQ(Mkav({"d", "dir.repaired.kav", "out"}).code, 0);
  EXPECT_EQ(CompareTrees(dir() / "dir", dir() / "out" / "dir"), "");
  const Outcome again = Mkav({"repair", "dir.kav"});
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.err, "dir.repaired.kav already exists: name the repaired archive\n");
}

// t finds damage of every kind, not only in the blocks: it says which,
// exits with 3, and names the repair where a record mends it. d reads past
// the same damage to every byte, and warns of it.
TEST_F(CliTest, TestReportsEveryKindOfDamage) {
  const Bytes random = SampleRandom(300000, 5);
  WriteFile(dir() / "data.bin", std::string(random.begin(), random.end()));
  ASSERT_EQ(Mkav({"c", "-fast", "data.bin", "plain.kav"}).code, 0);
  ASSERT_EQ(Mkav({"c", "-fast", "-rr", "data.bin", "rr.kav"}).code, 0);
  ASSERT_EQ(Mkav({"c", "-fast", "-psecret", "data.bin", "sealed.kav"}).code, 0);
  ASSERT_EQ(Mkav({"c", "-fast", "-psecret", "-rr", "data.bin", "sealed-rr.kav"}).code, 0);
  const std::string plain = ReadFile(dir() / "plain.kav");
  const std::string rr = ReadFile(dir() / "rr.kav");
  const std::string sealed = ReadFile(dir() / "sealed.kav");
  const std::string sealed_rr = ReadFile(dir() / "sealed-rr.kav");
  ASSERT_EQ(rr.substr(0, plain.size()), plain) << "the record is appended to the same archive";
  const size_t record = rr.size() - plain.size();
  ASSERT_GT(record, 4096u);
  const std::string no_record = kNoRecord;
  const std::string files_intact = std::string(kFilesIntact) + "\n";
  const std::string record_damaged = "; the record itself is damaged (mkav repair renews it)";
  const std::string record_unusable =
      files_intact +
      "  the archive cannot be repaired: its recovery record could not be found or read (it is "
      "damaged, or bytes were added or removed before it)";
  const std::string before_record = rr.substr(0, plain.size());
  const std::string after_record = rr.substr(plain.size());
  std::string descriptors_damaged = Flipped(rr, plain.size() + 20);
  descriptors_damaged = Flipped(descriptors_damaged, rr.size() - 64 + 20);
  // The last descriptor zeroed, or its protected size and record size
  // changed: nothing in it leads to the record, which the scan finds.
  const auto last_descriptor_zeroed = [](std::string bytes) {
    return bytes.replace(bytes.size() - 64, 64, 64, '\0');
  };
  const auto last_descriptor_pointers = [](const std::string& bytes) {
    return Flipped(Flipped(bytes, bytes.size() - 64 + 8), bytes.size() - 64 + 24);
  };
  // Where the record of a sealed archive begins (its envelope is not the
  // plain archive's).
  size_t sealed_record = 0;
  for (int i = 7; i >= 0; --i) {
    sealed_record = sealed_record << 8 | static_cast<unsigned char>(sealed_rr[sealed_rr.size() - 40 + i]);
  }
  const size_t sealed_end = sealed_rr.size() - sealed_record;
  const auto descriptors_zeroed = [](std::string bytes, size_t first) {
    return bytes.replace(first, 64, 64, '\0').replace(bytes.size() - 64, 64, 64, '\0');
  };
  // Signs that a record was there, though none can be used.
  const std::string cut_off = files_intact + "  the archive cannot be repaired: its recovery record is cut off";
  // After an archive whose own bytes are sound, what is left of a record
  // that cannot be used, or other bytes, are all that is wrong: the archive
  // is not called damaged.
  const std::string intact = "  the archive and its files are intact";
  const std::string cut_off_intact = intact + "; its recovery record is cut off";
  const std::string descriptors_lost = intact + "; both descriptors of its recovery record are lost";
  const std::string descriptors_unusable =
      intact + "; both descriptors of its recovery record are damaged";
  const std::string unusable = "its recovery record cannot be used";
  const std::string followed = "the archive is followed by other bytes";
  // The end marker, the byte before the index that the trailer places.
  size_t index = 0;
  for (int i = 7; i >= 0; --i) {
    index = index << 8 | static_cast<unsigned char>(plain[plain.size() - 16 + i]);
  }
  const std::string last_descriptor = "its recovery record's last descriptor is damaged";
  const std::string start_damaged =
      "the archive's start is damaged: its tables were read from the copy at its end";
  const std::string end_marker =
      "the archive's end marker is damaged: its blocks were found through the index at its end";
  // l says the same of tables read from the copy at the end, as t does,
  // and ends with the code of damage; having decoded no file, it leaves
  // their state to t.
  for (const auto& [bytes, line] : {std::pair{Flipped(plain, 10), start_damaged},
                                    std::pair{Flipped(plain, index - 1), end_marker}}) {
    WriteFile(dir() / "x.kav", bytes);
    const Outcome l = Mkav({"l", "x.kav"});
    EXPECT_EQ(l.code, 3) << l.err;
    EXPECT_EQ(l.out.rfind("x.kav:\n  1 file, ", 0), 0u) << l.out;
    EXPECT_EQ(l.err, "x.kav: " + line +
                         "\n  the archive cannot be repaired (no recovery record); mkav t tells whether "
                         "its files are intact\n");
  }
  struct Case {
    const char* label;
    std::string bytes;
    std::string damage;  // the line after "x.kav: ", empty when there is none
    std::string advice;  // the advice lines; the last one as it ends
    bool sealed = false;
  };
  const std::vector<Case> cases = {
      {"start", Flipped(plain, 10), start_damaged, no_record},
      {"trailer lost", plain.substr(0, plain.size() - 16),
       "the archive's end is damaged: no copy of the header", no_record},
      {"end copy damaged", Flipped(plain, plain.size() - 40),
       "the archive's end is damaged: the copy of the header is damaged", no_record},
      {"start, with a record", Flipped(rr, 10), start_damaged,
       files_intact + " is damaged: repair it with: mkav repair x.kav"},
      {"record damaged", Flipped(rr, plain.size() + record / 2), "", record_damaged},
      {"record after 10 more bytes", before_record + "0123456789" + after_record, followed,
       intact + "; its recovery record could not be found or read (it is damaged, or bytes were "
                "added or removed before it)"},
      {"record after 10 bytes fewer", before_record.substr(0, plain.size() - 10) + after_record,
       "the archive's end is damaged: no copy of the header", record_unusable},
      {"both descriptors damaged", descriptors_damaged, unusable, descriptors_unusable},
      {"sealed, header damaged", Flipped(sealed, 10),
       "the archive's encryption header is damaged: the copy at its end was used", no_record, true},
      {"sealed, header copy cut off", sealed.substr(0, sealed.size() - 46),
       "the copy of the archive's encryption header at its end is missing", no_record, true},
      {"sealed, header copy damaged", Flipped(sealed, sealed.size() - 46 + 10),
       "the copy of the archive's encryption header at its end is damaged", no_record, true},
      {"end marker", Flipped(plain, index - 1), end_marker, no_record},
      {"start and end marker", Flipped(Flipped(plain, 10), index - 1), start_damaged, no_record},
      {"other bytes after it", plain + "\n", followed, intact},
      {"record, other bytes after it", rr + "\n", "its recovery record is followed by other bytes",
       " pieces are sound"},
      {"record, last byte cut", rr.substr(0, rr.size() - 1), "its recovery record is cut short",
       record_damaged},
      {"record, last descriptor zeroed", last_descriptor_zeroed(rr), last_descriptor, record_damaged},
      {"sealed, other bytes after it", sealed + "\n", followed, intact, true},
      {"sealed, last byte cut", sealed.substr(0, sealed.size() - 1),
       "the copy of the archive's encryption header at its end is cut short", no_record, true},
      {"sealed with a record, other bytes after it", sealed_rr + "\n",
       "its recovery record is followed by other bytes", " pieces are sound", true},
      {"sealed with a record, last byte cut", sealed_rr.substr(0, sealed_rr.size() - 1),
       "its recovery record is cut short", record_damaged, true},
      {"sealed with a record, last descriptor zeroed", last_descriptor_zeroed(sealed_rr),
       last_descriptor, record_damaged, true},
      {"sealed with a record, last descriptor's pointers", last_descriptor_pointers(sealed_rr),
       last_descriptor, record_damaged, true},
      // What is left of a record after an archive whose end is whole is all
      // that is damaged.
      {"record cut inside its first descriptor", rr.substr(0, plain.size() + 30), unusable,
       cut_off_intact},
      {"record cut after its magic", rr.substr(0, plain.size() + 6), unusable, cut_off_intact},
      {"record cut before its first descriptor's last byte", rr.substr(0, plain.size() + 63),
       unusable, cut_off_intact},
      // Five bytes of a magic are too few to tell a record from other bytes.
      {"record cut inside its magic", rr.substr(0, plain.size() + 5), followed, intact},
      {"record's descriptors zeroed", descriptors_zeroed(rr, plain.size()), unusable, descriptors_lost},
      {"sealed with a record cut inside its first descriptor", sealed_rr.substr(0, sealed_end + 20),
       unusable, cut_off_intact, true},
      {"sealed with a record, descriptors zeroed", descriptors_zeroed(sealed_rr, sealed_end), unusable,
       descriptors_lost, true},
      // The end is damaged as well as the record: both are told.
      {"record cut off, the archive's end copy damaged",
       Flipped(rr, plain.size() - 40).substr(0, plain.size() + 30),
       "the archive's end is damaged: no copy of the header", cut_off},
      {"record cut short", rr.substr(0, rr.size() - record / 2), "its recovery record is cut short",
       record_damaged},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    WriteFile(dir() / "x.kav", k.bytes);
    const Outcome t = k.sealed ? Mkav({"t", "-psecret", "x.kav"}) : Mkav({"t", "x.kav"});
    EXPECT_EQ(t.code, 3);
    EXPECT_NE(t.out.find(", all blocks OK\n"), std::string::npos) << t.out;
    ExpectTold(t.err, k.damage, k.advice);
    // Extraction gets every byte, and warns of damage to the archive (not
    // of a damaged record, which t tells) in words and in its exit code.
    fs::remove_all(dir() / "out");
    const Outcome d = Mkav({"d", "-psecret", "x.kav", "out"});
    EXPECT_EQ(d.code, k.damage.empty() ? 0 : 3) << d.err;
    EXPECT_TRUE(ReadFile(dir() / "out" / "data.bin") == ReadFile(dir() / "data.bin"));
    EXPECT_TRUE(d.out.find(k.damage) != std::string::npos || d.err.find(k.damage) != std::string::npos)
        << d.out << d.err;
  }
  // The record cut short (the last case) still renews itself, and the
  // result tests sound.
  const Outcome r = Mkav({"repair", "x.kav"});
  EXPECT_EQ(r.code, 0) << r.err;
  const Outcome t = Mkav({"t", "x.repaired.kav"});
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.err, "");
}

// One changed byte in each copy of the record's checksum table and one in
// the archive: the copies mend each other, t names the repair, and repair
// writes the very archive again.
TEST_F(CliTest, BothTableCopiesDamagedStillRepair) {
  MakeTree("dir");
  ASSERT_EQ(Mkav({"c", "-fast", "-rr=10", "dir", "r.kav"}).code, 0);
  std::string bytes = ReadFile(dir() / "r.kav");
  size_t protected_size = 0;
  for (int i = 7; i >= 0; --i) {
    protected_size = protected_size << 8 | static_cast<unsigned char>(bytes[bytes.size() - 56 + i]);
  }
  const std::string original = bytes;
  for (size_t at : {size_t{100}, protected_size + 64 + 10, bytes.size() - 74}) bytes = Flipped(bytes, at);
  WriteFile(dir() / "r3.kav", bytes);
  const Outcome t = Mkav({"t", "r3.kav"});
  EXPECT_EQ(t.code, 3);
  EXPECT_NE(t.err.find(": 1 of the archive's "), std::string::npos) << t.err;
  EXPECT_NE(t.err.find(" is damaged: repair it with: mkav repair r3.kav\n"), std::string::npos) << t.err;
  const Outcome r = Mkav({"repair", "r3.kav", "out.kav"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Repaired 1 piece: wrote out.kav"), std::string::npos) << r.out;
  EXPECT_TRUE(ReadFile(dir() / "out.kav") == original);
}

// One changed byte in a copy that the recovery record or the envelope keeps
// of itself: t reports it with exit code 3 after reading every block, and
// repair writes the very archive again. The record's last descriptor leads
// to its first, and the envelope's header copy that lost its length byte or
// magic still reads (the archive's bytes are all there).
TEST_F(CliTest, ChangedCopiesAreReportedAndRepaired) {
  MakeTree("dir");
  ASSERT_EQ(Mkav({"c", "-fast", "-psecret", "-rr", "dir", "sealed.kav"}).code, 0);
  ASSERT_EQ(Mkav({"c", "-fast", "-psecret", "dir", "sealed-only.kav"}).code, 0);
  ASSERT_EQ(Mkav({"c", "-fast", "-rr=5", "dir", "plain.kav"}).code, 0);
  const std::string sealed = ReadFile(dir() / "sealed.kav");
  const std::string sealed_only = ReadFile(dir() / "sealed-only.kav");
  const std::string plain = ReadFile(dir() / "plain.kav");
  // The record's size, from its last descriptor.
  size_t sealed_record = 0;
  for (int i = 7; i >= 0; --i) {
    sealed_record = sealed_record << 8 | static_cast<unsigned char>(sealed[sealed.size() - 40 + i]);
  }
  const std::string record_damaged = "; the record itself is damaged (mkav repair renews it)";
  const std::string copy_damaged = "the copy of the archive's encryption header at its end is damaged";
  const std::string first = "its recovery record's first descriptor is damaged";
  const std::string last = "its recovery record's last descriptor is damaged";
  struct Case {
    const char* label;
    const std::string& original;
    size_t from_end;     // the changed byte, counted back from the end
    std::string damage;  // the line after "x.kav: ", empty when there is none
    std::string advice;  // the advice lines; the last one as it ends
  };
  const Case cases[] = {
      {"sealed, last descriptor's check", sealed, 1, last, record_damaged},
      {"sealed, last descriptor's record size", sealed, 40, last, record_damaged},
      {"sealed, last descriptor's magic", sealed, 60, last, record_damaged},
      {"sealed, first descriptor's percent", sealed, sealed_record - 20, first, record_damaged},
      {"sealed, header copy's magic", sealed, sealed_record + 1, copy_damaged,
       std::string(kFilesIntact) + "\n is damaged: repair it with: mkav repair x.kav"},
      {"plain, last descriptor's padding", plain, 10, last, record_damaged},
      {"plain, last descriptor's protected size", plain, 52, last, record_damaged},
      {"plain, second table copy", plain, 70, "", record_damaged},
      {"sealed without a record, header copy's length", sealed_only, 5, copy_damaged, kNoRecord},
      {"sealed without a record, header copy's magic", sealed_only, 1, copy_damaged, kNoRecord},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    fs::remove(dir() / "x.repaired.kav");
    WriteFile(dir() / "x.kav", Flipped(k.original, k.original.size() - k.from_end));
    const Outcome t = Mkav({"t", "-psecret", "x.kav"});
    EXPECT_EQ(t.code, 3);
    EXPECT_NE(t.out.find(", all blocks OK\n"), std::string::npos) << t.out;
    ExpectTold(t.err, k.damage, k.advice);
    if (k.advice == kNoRecord) {
      fs::remove_all(dir() / "out");
      const Outcome d = Mkav({"d", "-psecret", "x.kav", "out"});
      EXPECT_EQ(d.code, 3) << d.err;
      EXPECT_EQ(CompareTrees(dir() / "dir", dir() / "out" / "dir"), "");
      continue;
    }
    const Outcome r = Mkav({"repair", "x.kav"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\nRepaired "), std::string::npos) << r.out;
    EXPECT_TRUE(ReadFile(dir() / "x.repaired.kav") == k.original);
  }
}

// Block records exchanged whole pass their own checks; the index at the
// archive's end says where each belongs, so t, l and d refuse the archive
// and no wrong byte is written; a record large enough repairs it.
TEST_F(CliTest, BlocksOutOfPlaceAreDamage) {
  const Bytes& sample = SampleText();
  std::string text;
  for (int i = 0; text.size() < 2300000; ++i) {
    text += "copy " + std::to_string(i) + "\n" + std::string(sample.begin(), sample.end());
  }
  WriteFile(dir() / "t.txt", text);
  ASSERT_EQ(Mkav({"c", "-codec=zstd-9", "-B1", "t.txt", "z.kav"}).code, 0);
  ASSERT_EQ(Mkav({"c", "-codec=zstd-9", "-B1", "-rr=100%", "t.txt", "rr.kav"}).code, 0);
  const std::string z = ReadFile(dir() / "z.kav");
  const std::string rr = ReadFile(dir() / "rr.kav");
  ASSERT_EQ(rr.substr(0, z.size()), z);
  const Bytes swapped = SwapBlockRecords(Bytes(z.begin(), z.end()), 0, 2);
  const std::string moved(swapped.begin(), swapped.end());
  const std::string message = "x.kav: block 0 (zstd) does not match the index at the archive's end";
  struct Case {
    const char* label;
    std::string bytes;
    std::string advice;
  };
  const Case cases[] = {
      {"without a record", moved, kDamagedNoRecord},
      {"with a record", moved + rr.substr(z.size()),
       "  it has a recovery record: mkav repair x.kav"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    WriteFile(dir() / "x.kav", k.bytes);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"l", "-v", "x.kav"}, {"d", "x.kav", "out"}}) {
      SCOPED_TRACE(args[0]);
      const Outcome o = Mkav(args);
      EXPECT_EQ(o.code, 3);
      EXPECT_EQ(o.err, message + "\n" + k.advice + "\n");
    }
    EXPECT_FALSE(fs::exists(dir() / "out" / "t.txt")) << "no wrong bytes written";
    const Outcome t = Mkav({"t", "x.kav"});
    EXPECT_EQ(t.code, 3);
    EXPECT_EQ(t.out.find("all blocks OK"), std::string::npos) << t.out;
    EXPECT_EQ(Lines(t.err).at(0), message);
  }
  const Outcome r = Mkav({"repair", "x.kav"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(Mkav({"d", "x.repaired.kav", "out"}).code, 0);
  EXPECT_TRUE(ReadFile(dir() / "out" / "t.txt") == text);
}

// Damage that extraction survives, reading the sound copy, is told on
// standard error after the files are written, with the advice t gives, and
// in the exit code.
TEST_F(CliTest, ExtractWarnsOfDamageItSurvives) {
  const Bytes random = SampleRandom(300000, 9);
  const std::string data(random.begin(), random.end());
  WriteFile(dir() / "data.bin", data);
  ASSERT_EQ(Mkav({"c", "-fast", "data.bin", "plain.kav"}).code, 0);
  ASSERT_EQ(Mkav({"c", "-fast", "-psecret", "data.bin", "sealed.kav"}).code, 0);
  const std::string plain = ReadFile(dir() / "plain.kav");
  const std::string sealed = ReadFile(dir() / "sealed.kav");
  const std::string no_record = kNoRecord + "\n";
  struct Case {
    const char* label;
    std::string bytes;
    std::string err;
  };
  const Case cases[] = {
      {"sound", plain, ""},
      {"end copy damaged", Flipped(plain, plain.size() - 40),
       "x.kav: the archive's end is damaged: the copy of the header is damaged\n" + no_record},
      {"sealed, header damaged", Flipped(sealed, 10),
       "x.kav: the archive's encryption header is damaged: the copy at its end was used\n" +
           no_record},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    WriteFile(dir() / "x.kav", k.bytes);
    fs::remove_all(dir() / "out");
    const Outcome d = Mkav({"d", "-psecret", "x.kav", "out"});
    EXPECT_EQ(d.code, k.err.empty() ? 0 : 3) << d.err;
    EXPECT_EQ(d.err, k.err);
    EXPECT_TRUE(ReadFile(dir() / "out" / "data.bin") == data);
  }
}

// The record's line counts damaged pieces in their number: "1 of the
// archive's N pieces ... is damaged", "2 of ... are damaged".
TEST_F(CliTest, DamagedPiecesAreToldInTheirNumber) {
  MakeTree("dir");
  ASSERT_EQ(Mkav({"c", "-fast", "-rr=10", "dir", "r.kav"}).code, 0);
  const std::string original = ReadFile(dir() / "r.kav");
  for (const bool two : {false, true}) {
    SCOPED_TRACE(two ? "two pieces" : "one piece");
    std::string bytes = Flipped(original, 100);
    if (two) bytes = Flipped(bytes, 100 + 3 * 4096);
    WriteFile(dir() / "x.kav", bytes);
    const Outcome t = Mkav({"t", "x.kav"});
    EXPECT_EQ(t.code, 3);
    EXPECT_NE(t.err.find(two ? ": 2 of the archive's " : ": 1 of the archive's "), std::string::npos)
        << t.err;
    EXPECT_NE(t.err.find(std::string(two ? " are" : " is") + " damaged: repair it with: mkav repair x.kav\n"),
              std::string::npos)
        << t.err;
  }
}

// l lists a sealed archive whose header it read from the copy, or past a
// damaged copy or other bytes after it, and a plain archive past a damaged
// end; as t and d do, it then says what is damaged and ends with the code
// of damage. It once ended with 0 and said nothing.
TEST_F(CliTest, ListingTellsTheDamageItReadsPast) {
  const Bytes random = SampleRandom(300000, 17);
  WriteFile(dir() / "data.bin", std::string(random.begin(), random.end()));
  ASSERT_EQ(Mkav({"c", "-fast", "data.bin", "plain.kav"}).code, 0);
  ASSERT_EQ(Mkav({"c", "-fast", "-psecret", "data.bin", "sealed.kav"}).code, 0);
  const std::string plain = ReadFile(dir() / "plain.kav");
  const std::string sealed = ReadFile(dir() / "sealed.kav");
  std::string copy_zeroed = sealed;
  copy_zeroed.replace(copy_zeroed.size() - 46, 46, 46, '\0');
  const std::string copy_damaged = "the copy of the archive's encryption header at its end is damaged";
  // A listing decodes no file, so it does not call them intact.
  const std::string unknown =
      "  the archive cannot be repaired (no recovery record); mkav t tells whether its files are intact";
  const std::string followed = "the archive is followed by other bytes";
  const struct {
    const char* label;
    std::string bytes;
    std::string damage;  // the line after "x.kav: ", empty for none
    std::string advice;  // the line after it
  } cases[] = {
      {"sound, sealed", sealed, "", ""},
      {"sound, plain", plain, "", ""},
      {"sealed, header damaged", Flipped(sealed, 10),
       "the archive's encryption header is damaged: the copy at its end was used", unknown},
      {"sealed, header copy damaged", Flipped(sealed, sealed.size() - 46 + 10), copy_damaged, unknown},
      {"sealed, header copy zeroed", copy_zeroed, copy_damaged, unknown},
      {"sealed, other bytes after it", sealed + "\n", followed, "  the archive and its files are intact"},
      {"plain, end copy damaged", Flipped(plain, plain.size() - 40),
       "the archive's end is damaged: the copy of the header is damaged", unknown},
      {"plain, other bytes after it", plain + "\n", followed, "  the archive and its files are intact"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    WriteFile(dir() / "x.kav", k.bytes);
    const Outcome l = Mkav({"l", "-psecret", "x.kav"});
    EXPECT_EQ(l.code, k.damage.empty() ? 0 : 3) << l.err;
    EXPECT_NE(l.out.find("  data.bin\n"), std::string::npos) << l.out;
    if (k.damage.empty()) {
      EXPECT_EQ(l.err, "");
    } else {
      EXPECT_EQ(l.err, "x.kav: " + k.damage + "\n" + k.advice + "\n");
    }
  }
}

// A copy of the recovery record's descriptor damaged: the record is still
// found through the other, and every file extracts, but the next damage
// would leave the record unfound. d warns of it as of other damage it reads
// past, with t's line and exit code, and names the repair that renews it.
TEST_F(CliTest, ExtractWarnsOfADamagedRecordDescriptor) {
  MakeTree("dir");
  ASSERT_EQ(Mkav({"c", "-fast", "-rr", "dir", "rr.kav"}).code, 0);
  const std::string bytes = ReadFile(dir() / "rr.kav");
  size_t record = 0;  // its size, from the last descriptor
  for (int i = 7; i >= 0; --i) record = record << 8 | static_cast<unsigned char>(bytes[bytes.size() - 40 + i]);
  const size_t first = bytes.size() - record;
  const size_t last = bytes.size() - 64;
  const std::string first_damaged = "its recovery record's first descriptor is damaged";
  const std::string last_damaged = "its recovery record's last descriptor is damaged";
  struct Case {
    std::string label;
    std::string bytes;
    std::string damage;
  };
  std::vector<Case> cases = {
      {"first descriptor zeroed", std::string(bytes).replace(first, 64, 64, '\0'), first_damaged},
      {"last descriptor zeroed", std::string(bytes).replace(last, 64, 64, '\0'), last_damaged},
  };
  // One byte of a descriptor's magic, protected size, record size or table CRC.
  for (const auto& [field, offset] : {std::pair{"magic", 2}, {"protected size", 9}, {"record size", 25},
                                      {"table CRC", 33}}) {
    cases.push_back({std::string("first descriptor's ") + field, Flipped(bytes, first + offset), first_damaged});
    cases.push_back({std::string("last descriptor's ") + field, Flipped(bytes, last + offset), last_damaged});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    WriteFile(dir() / "x.kav", k.bytes);
    fs::remove_all(dir() / "out");
    const Outcome d = Mkav({"d", "x.kav", "out"});
    EXPECT_EQ(d.code, 3) << d.err;
    EXPECT_EQ(CompareTrees(dir() / "dir", dir() / "out" / "dir"), "");
    const auto lines = Lines(d.err);
    ASSERT_EQ(lines.size(), 2u) << d.err;
    EXPECT_EQ(lines[0], "x.kav: " + k.damage);
    // However the descriptor is damaged, d and t give the record's line: the
    // archive is sound and a repair renews the record.
    const Outcome t = Mkav({"t", "x.kav"});
    EXPECT_EQ(t.code, 3);
    EXPECT_EQ(Lines(t.err), lines);
    EXPECT_NE(lines[1].find("; the record itself is damaged (mkav repair renews it)"), std::string::npos)
        << d.err;
    fs::remove(dir() / "renewed.kav");
    EXPECT_EQ(Mkav({"repair", "x.kav", "renewed.kav"}).code, 0);
    EXPECT_EQ(Mkav({"t", "renewed.kav"}).code, 0);
  }
}

TEST_F(CliTest, RepairRefusals) {
  WriteFile(dir() / "a.txt", "some words\n");
  ASSERT_EQ(Mkav({"c", "-fast", "a.txt"}).code, 0);
  const Outcome none = Mkav({"repair", "a.kav"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err,
            "a.kav: has no recovery record (make archives with -rr to be able to repair them)\n");
  const Outcome missing = Mkav({"repair", "b.kav"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "b.kav: cannot read it: No such file or directory\n");
  EXPECT_EQ(Mkav({"repair", "a.kav", "b.kav", "x"}).code, 1);
  // A record that no longer sits where its descriptors say is not called
  // absent.
  ASSERT_EQ(Mkav({"c", "-fast", "-rr", "a.txt", "rr.kav"}).code, 0);
  const std::string rr = ReadFile(dir() / "rr.kav");
  const std::string archive = ReadFile(dir() / "a.kav");
  WriteFile(dir() / "shifted.kav", archive + "0123456789" + rr.substr(archive.size()));
  const Outcome shifted = Mkav({"repair", "shifted.kav"});
  EXPECT_EQ(shifted.code, 2);
  EXPECT_EQ(shifted.err,
            "shifted.kav: its recovery record could not be found or read (it is damaged, or bytes "
            "were added or removed before it)\n");
  // A record cut off inside its first descriptor, or with both descriptors
  // lost, is not called absent either.
  std::string zeroed = rr;
  zeroed.replace(archive.size(), 64, 64, '\0').replace(rr.size() - 64, 64, 64, '\0');
  for (const auto& [bytes, why] :
       {std::pair{rr.substr(0, archive.size() + 40), std::string("its recovery record is cut off")},
        std::pair{zeroed, std::string("both descriptors of its recovery record are lost")}}) {
    WriteFile(dir() / "lost.kav", bytes);
    const Outcome lost = Mkav({"repair", "lost.kav"});
    EXPECT_EQ(lost.code, 2);
    EXPECT_EQ(lost.err, "lost.kav: " + why + "\n");
  }
  EXPECT_EQ(Mkav({"repair"}).code, 1);
}

TEST_F(CliTest, BenchmarkRowsAndRefusals) {
  MakeTree("dir");
  const Outcome b = Mkav({"b", "dir", "-fast", "zstd-3"});
  EXPECT_EQ(b.code, 0) << b.err;
  const auto lines = Lines(b.out);
  ASSERT_EQ(lines.size(), 4u) << b.out;
  EXPECT_NE(lines[0].find("dir ("), std::string::npos);
  EXPECT_NE(lines[0].find(" entries), "), std::string::npos);
  EXPECT_EQ(lines[1].rfind("  -fast    ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[1].substr(lines[1].size() - 4), "  ok");
  EXPECT_EQ(lines[2].rfind("  zstd-3   ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[2].substr(lines[2].size() - 4), "  ok");
  EXPECT_EQ(lines[3].rfind("  peak memory ", 0), 0u);

  const Outcome slow = Mkav({"b", "dir", "-fast", "-slow"});
  EXPECT_EQ(slow.code, 1);
  EXPECT_EQ(slow.err, "unknown tier -slow\n");
  EXPECT_EQ(Lines(slow.out).size(), 2u) << slow.out;
  EXPECT_EQ(Mkav({"b", "dir", "nocodec"}).err, "unknown codec nocodec\n");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
