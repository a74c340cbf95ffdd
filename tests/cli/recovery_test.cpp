// Recovery records from the command line: -rr adds one, t checks it and
// names the repair, repair rebuilds the archive from it, and the refusals
// of repair.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/cli/cli_fixture.h"
#include "tests/support/samples.h"

namespace kavtest {
namespace fs = std::filesystem;
namespace {

void Damage(const fs::path& file, std::streamoff offset) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  f.write("\x00\xff\x00\xff", 4);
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
  EXPECT_NE(nothing.out.find("\nNothing to repair.\n"), std::string::npos) << nothing.out;

  Damage(dir() / "dir.kav", 5000);
  const Outcome t = Mkav({"t", "dir.kav"});
  EXPECT_EQ(t.code, 3);
  EXPECT_NE(t.err.find(" of the archive's "), std::string::npos) << t.err;
  EXPECT_NE(t.err.find(" are damaged: repair it with: mkav repair dir.kav\n"), std::string::npos)
      << t.err;
  EXPECT_EQ(t.err.find("cannot be repaired"), std::string::npos);

  const Outcome r = Mkav({"repair", "dir.kav"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(" are damaged: repairable\nRepaired 1 piece: wrote dir.repaired.kav (with a "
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
// exits with 3, and names the repair where a record mends it.
TEST_F(CliTest, TestReportsEveryKindOfDamage) {
  const Bytes random = SampleRandom(300000, 5);
  WriteFile(dir() / "data.bin", std::string(random.begin(), random.end()));
  ASSERT_EQ(Mkav({"c", "-fast", "data.bin", "plain.kav"}).code, 0);
  ASSERT_EQ(Mkav({"c", "-fast", "-rr", "data.bin", "rr.kav"}).code, 0);
  const std::string plain = ReadFile(dir() / "plain.kav");
  const std::string rr = ReadFile(dir() / "rr.kav");
  ASSERT_EQ(rr.substr(0, plain.size()), plain) << "the record is appended to the same archive";
  const size_t record = rr.size() - plain.size();
  ASSERT_GT(record, 4096u);
  const auto flipped = [](std::string bytes, size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    return bytes;
  };
  const std::string no_record =
      "  the archive is damaged and cannot be repaired: it was made without a recovery record "
      "(-rr)";
  const std::string record_damaged = "; the record itself is damaged (mkav repair renews it)";
  struct Case {
    const char* label;
    std::string bytes;
    std::string damage;  // the line after "x.kav: ", empty when there is none
    std::string advice;  // how the advice line ends
  };
  const std::vector<Case> cases = {
      {"start", flipped(plain, 10),
       "the archive's start is damaged: its tables were read from the copy at its end", no_record},
      {"trailer lost", plain.substr(0, plain.size() - 16),
       "the archive's end is damaged: no copy of the header", no_record},
      {"end copy damaged", flipped(plain, plain.size() - 40),
       "the archive's end is damaged: the copy of the header is damaged", no_record},
      {"start, with a record", flipped(rr, 10),
       "the archive's start is damaged: its tables were read from the copy at its end",
       " are damaged: repair it with: mkav repair x.kav"},
      {"record damaged", flipped(rr, plain.size() + record / 2), "", record_damaged},
      {"record cut short", rr.substr(0, rr.size() - record / 2), "its recovery record is cut short",
       record_damaged},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    WriteFile(dir() / "x.kav", k.bytes);
    const Outcome t = Mkav({"t", "x.kav"});
    EXPECT_EQ(t.code, 3);
    EXPECT_NE(t.out.find(", all blocks OK\n"), std::string::npos) << t.out;
    const auto lines = Lines(t.err);
    ASSERT_EQ(lines.size(), k.damage.empty() ? 1u : 2u) << t.err;
    if (!k.damage.empty()) EXPECT_EQ(lines[0], "x.kav: " + k.damage);
    EXPECT_GE(lines.back().size(), k.advice.size());
    EXPECT_EQ(lines.back().substr(lines.back().size() - k.advice.size()), k.advice) << t.err;
  }
  // The record cut short still renews itself, and the result tests sound.
  const Outcome r = Mkav({"repair", "x.kav"});
  EXPECT_EQ(r.code, 0) << r.err;
  const Outcome t = Mkav({"t", "x.repaired.kav"});
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.err, "");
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
}  // namespace kavtest
