// A limit given with -M holds for the whole compression: gzip documents
// rebuilt into parts stay in memory beside the blocks, and the blocks are cut
// to what the parts leave, so the program's peak (its own -v figure) stays
// within the limit plus what the program takes for a file of one byte. Stored
// blocks, whose estimates are exactly their bytes, leave the run's own
// buffers and threads their room. The archive extracts under the same limit.
// Many small files cost little each, and under a limit their entries and
// tables are counted before the blocks, or the run is refused naming the
// limit that would hold them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/cli/cli_fixture.h"
#include "tests/support/samples.h"
#include "tests/support/sanitized.h"

namespace kavtest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

// Ten gzip documents of about 2.6 MB of words each: 26 MB of parts, of which
// as many are rebuilt as fit the half of -M64 that parts may take.
constexpr char kMakeFiles[] = R"(python3 - <<'PYTHON'
import gzip, os, random
random.seed(7)
letters = 'abcdefghijklmnopqrstuvwxyz'
words = [''.join(random.choice(letters) for _ in range(random.randint(2, 9))) for _ in range(5000)]
os.mkdir('in')
for i in range(10):
    text = ' '.join(random.choice(words) for _ in range(420000)).encode()
    with open('in/doc%02d.txt.gz' % i, 'wb') as f:
        f.write(gzip.compress(text, 6, mtime=0))
PYTHON
)";

// A folder of `count` small files of up to `most` lines, a thousand to a
// subfolder, by the tree's own maker of them.
std::string SmallFiles(const std::string& folder, int count, int most) {
  return "python3 '" + (SourceDir() / "tests" / "support" / "small_files.py").string() + "' " +
         folder + " " + std::to_string(count) + " " + std::to_string(most);
}

// The program prints its peak in MB (10^6 bytes); -M counts MiB.
double Megabytes(double mib) { return mib * 1.048576; }

// Incompressible files: every block is stored.
constexpr char kMakeNoise[] =
    "mkdir noise && for i in 1 2; do head -c 20000000 /dev/urandom > noise/$i.bin; done";

// The figure of "  peak memory N MB" in `out`, or -1.
double PeakMemory(const std::string& out) {
  for (const std::string& line : Lines(out)) {
    const std::string label = "  peak memory ";
    if (line.rfind(label, 0) == 0) return std::stod(line.substr(label.size()));
  }
  return -1;
}

// The program whose peaks are measured: the release build named by
// KAV_RELEASE_MKAV (the suite's run sets it) where the suite itself runs
// under AddressSanitizer, whose own memory says nothing of the program's.
class MemoryLimitTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    const char* release = std::getenv("KAV_RELEASE_MKAV");
    if (release != nullptr && *release != '\0') {
      release_ = release;
    } else if (kSanitized) {
      GTEST_SKIP() << "peaks are not the program's under AddressSanitizer, and KAV_RELEASE_MKAV "
                      "names no release build";
    }
  }

  Outcome Measured(const std::vector<std::string>& args) {
    if (release_.empty()) return Mkav(args);
    std::string command = "\"$KAV_RELEASE_MKAV\"";
    for (const std::string& arg : args) command += " '" + arg + "'";
    return Shell(command);
  }

  // Measured, its peak taken by the process that waits for it, as a run
  // refused before its end prints none of its own: "  peak memory N MB"
  // follows the program's output, in its own terms (PeakMemory). The peak
  // counts the waiting process's own pages, which the program starts
  // with: held against ProgramAloneWithPeak, which counts them too.
  Outcome MeasuredWithPeak(const std::vector<std::string>& args) {
    std::string command =
        "python3 -c 'import resource, subprocess, sys\n"
        "code = subprocess.run(sys.argv[1:]).returncode\n"
        "peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024 / 1e6\n"
        "print(\"  peak memory %.0f MB\" % peak)\n"
        "sys.exit(code)' ";
    command += release_.empty() ? "\"$MKAV\"" : "\"$KAV_RELEASE_MKAV\"";
    for (const std::string& arg : args) command += " '" + arg + "'";
    return Shell(command);
  }

  // The larger peak of `mkav c -fast` and `mkav d` under `limit` on a file
  // of one byte: the program's code, libraries and threads, which the limit
  // does not count (at -fast: a higher level's coder sizes its tables even
  // for one byte).
  double ProgramAlone(const std::string& limit) {
    EXPECT_EQ(Shell("printf x > one.txt").code, 0);
    const Outcome c = Measured({"c", "-fast", limit, "-v", "-f", "one.txt", "one.kav"});
    const Outcome d = Measured({"d", limit, "-v", "-f", "one.kav", "one-out"});
    EXPECT_EQ(c.code, 0) << c.err;
    EXPECT_EQ(d.code, 0) << d.err;
    return std::max(PeakMemory(c.out), PeakMemory(d.out));
  }

  // ProgramAlone measured as MeasuredWithPeak measures.
  double ProgramAloneWithPeak(const std::string& limit) {
    EXPECT_EQ(Shell("printf x > one.txt").code, 0);
    const Outcome c = MeasuredWithPeak({"c", "-fast", limit, "-f", "one.txt", "one.kav"});
    const Outcome d = MeasuredWithPeak({"d", limit, "-f", "one.kav", "one-out"});
    EXPECT_EQ(c.code, 0) << c.err;
    EXPECT_EQ(d.code, 0) << d.err;
    return std::max(PeakMemory(c.out), PeakMemory(d.out));
  }

 private:
  std::string release_;
};

TEST_F(MemoryLimitTest, CompressionWithRebuiltPartsStaysWithinTheLimit) {
  if (!TierBuilt("max")) GTEST_SKIP() << "the max tier's codecs are not built";
  ASSERT_EQ(Shell(kMakeFiles).code, 0);
  const Outcome c = Measured({"c", "-max", "-M64", "-T1", "-v", "in", "a.kav"});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_NE(c.out.find(" files rebuilt from "), std::string::npos) << c.out;
  const double peak = PeakMemory(c.out);
  ASSERT_GE(peak, 0) << c.out;
  const double alone = ProgramAlone("-M64");
  EXPECT_LE(peak, Megabytes(64) + alone);
  const Outcome d = Measured({"d", "-M64", "-v", "a.kav", "out"});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_LE(PeakMemory(d.out), Megabytes(64) + alone);
  EXPECT_EQ(Shell("diff -r in out/in").code, 0) << "extracted files differ";
}

// Under a limit below what the lowest tier's text codec needs every stream is
// stored: a gzip document expanded into parts would then be stored larger
// than it came, so none is expanded.
TEST_F(MemoryLimitTest, BelowTheTextCodecsNeedNothingIsExpanded) {
  ASSERT_EQ(Shell("mkdir in && seq 1 300000 | gzip -9 > in/numbers.txt.gz").code, 0);
  const Outcome c = Measured({"c", "-fast", "-M16", "-v", "in", "a.kav"});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out.find(" rebuilt from "), std::string::npos) << c.out;
  EXPECT_LE(std::filesystem::file_size(dir() / "a.kav"),
            std::filesystem::file_size(dir() / "in" / "numbers.txt.gz") + 4096);
  const Outcome d = Measured({"d", "-M16", "a.kav", "out"});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(Shell("cmp in/numbers.txt.gz out/in/numbers.txt.gz").code, 0);
}

// Blocks charged exactly their bytes once filled the whole limit, and the
// run's own buffers and threads came on top; now they leave it at least a
// quarter of the limit, both ways.
TEST_F(MemoryLimitTest, StoredBlocksLeaveTheRunItsRoom) {
  ASSERT_EQ(Shell(kMakeNoise).code, 0);
  const double alone = ProgramAlone("-M24");
  const Outcome c = Measured({"c", "-fast", "-M24", "-v", "noise", "a.kav"});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_NE(c.out.find("store"), std::string::npos) << c.out;
  EXPECT_LE(PeakMemory(c.out), Megabytes(24) * 3 / 4 + alone);
  const Outcome d = Measured({"d", "-M24", "-v", "a.kav", "out"});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_LE(PeakMemory(d.out), Megabytes(24) * 3 / 4 + alone);
  EXPECT_EQ(Shell("diff -r noise out/noise").code, 0) << "extracted files differ";
}

// Each file once cost about 1.4 KB to extract and 1.3 KB to compress: twice
// the files raised the peaks by that much per file. Now what it adds is
// near what its name and facts need (measured: about 350 bytes extracting;
// 600 compressing, 400 of them for the tables codec's trials on a name
// column twice as long).
TEST_F(MemoryLimitTest, EachOfManySmallFilesCostsLittle) {
  ASSERT_EQ(Shell(SmallFiles("small", 20000, 1) + " && " + SmallFiles("large", 40000, 1)).code, 0);
  double compress[2];
  double extract[2];
  const char* folders[] = {"small", "large"};
  for (int i = 0; i < 2; ++i) {
    const std::string archive = std::string(folders[i]) + ".kav";
    const Outcome c = Measured({"c", "-fast", "-v", folders[i], archive});
    ASSERT_EQ(c.code, 0) << c.err;
    const Outcome d = Measured({"d", "-v", archive, std::string("out-") + folders[i]});
    ASSERT_EQ(d.code, 0) << d.err;
    compress[i] = PeakMemory(c.out);
    extract[i] = PeakMemory(d.out);
    ASSERT_GE(compress[i], 0) << c.out;
    ASSERT_GE(extract[i], 0) << d.out;
  }
  EXPECT_EQ(Shell("diff -r large out-large/large").code, 0) << "extracted files differ";
  const double per_file_mb = 1.0 / 1e6;
  EXPECT_LE(extract[1] - extract[0], 20000 * 600 * per_file_mb) << extract[0] << " " << extract[1];
  EXPECT_LE(compress[1] - compress[0], 20000 * 1000 * per_file_mb)
      << compress[0] << " " << compress[1];
}

// A name of many folders is walked once: extracting one file under 16,000
// folders once kept every folder's whole path for each, 262 MB, and a 317
// byte archive of one under 100,000 folders took gigabytes. From a tar and
// from the archive made of it alike.
TEST_F(MemoryLimitTest, ADeepNameCostsByItsLength) {
  ASSERT_EQ(Shell("python3 -c \"import io, tarfile\n"
                  "with tarfile.open('deep.tar', 'w', format=tarfile.PAX_FORMAT) as t:\n"
                  "    i = tarfile.TarInfo('d/' * 16000 + 'f.txt'); i.size = 2\n"
                  "    t.addfile(i, io.BytesIO(b'x\\\\n'))\"")
                .code,
            0);
  // convert replaces what it converts.
  ASSERT_EQ(Shell("cp deep.tar made.tar").code, 0);
  const Outcome made = Measured({"convert", "made.tar"});
  ASSERT_EQ(made.code, 0) << made.err;
  const double alone = ProgramAlone("-M16");
  for (const std::string archive : {"deep.tar", "made.kav"}) {
    SCOPED_TRACE(archive);
    const Outcome d = Measured({"d", "-v", archive, "out-" + archive});
    ASSERT_EQ(d.code, 0) << d.err;
    EXPECT_LE(PeakMemory(d.out), alone + 32) << d.out;
  }
}

// 20,000 files of up to four lines under -M16 once peaked 27 MiB beyond the
// program alone compressing and 31 extracting. Their entries and tables are
// now counted before the blocks: the peaks stay within the limit, also where
// the copy of the entries the run once made at its end was refused. Under -M4
// they do not fit beside the smallest block: the run is refused naming the
// limit that holds them, and under that limit it runs within it.
TEST_F(MemoryLimitTest, ManySmallFilesStayWithinTheLimitOrNameTheOneThatHolds) {
  // The result record once copied the entries at the end, which the limit
  // counted beside them: 50,051 one-line files were refused under -M19
  // ("give -M21"). They now move there, and the run holds within -M19.
  ASSERT_EQ(Shell(SmallFiles("in", 20000, 4) + " && " + SmallFiles("one", 50000, 1)).code, 0);
  const std::pair<const char*, const char*> held_cases[] = {{"in", "-M16"}, {"one", "-M19"}};
  for (const auto& [folder, limit] : held_cases) {
    SCOPED_TRACE(std::string(folder) + " " + limit);
    const double alone = ProgramAlone(limit);
    const double most = Megabytes(std::stod(limit + 2)) + alone;
    const std::string archive = std::string(folder) + ".kav";
    const std::string out = std::string("out-") + folder;
    const Outcome c = Measured({"c", "-fast", limit, "-v", folder, archive});
    ASSERT_EQ(c.code, 0) << c.err;
    EXPECT_LE(PeakMemory(c.out), most) << c.out;
    const Outcome d = Measured({"d", limit, "-v", archive, out});
    ASSERT_EQ(d.code, 0) << d.err;
    EXPECT_LE(PeakMemory(d.out), most) << d.out;
    EXPECT_EQ(Shell("diff -r " + std::string(folder) + " " + out + "/" + folder).code, 0)
        << "extracted files differ";
  }

  const Outcome refused = Measured({"c", "-fast", "-M4", "in", "b.kav"});
  EXPECT_EQ(refused.code, 3);
  ASSERT_NE(refused.err.find("not enough memory to compress under -M4: its 20021 files and a "
                             "block need about "),
            std::string::npos)
      << refused.err;
  const std::size_t at = refused.err.find("; give -M");
  ASSERT_NE(at, std::string::npos) << refused.err;
  const std::string given = "-M" + std::to_string(std::stoi(refused.err.substr(at + 9)));
  EXPECT_NE(refused.err.find("about " + given.substr(2) + " MiB; give " + given + " or more"),
            std::string::npos)
      << refused.err;
  const Outcome held = Measured({"c", "-fast", given, "-v", "in", "b.kav"});
  ASSERT_EQ(held.code, 0) << held.err;
  EXPECT_LE(PeakMemory(held.out), Megabytes(std::stod(given.substr(2))) + ProgramAlone(given))
      << held.out;
  // An archive made without a limit is held to one given when it is read:
  // what its files need beside its largest block is named, and is enough.
  const Outcome whole = Measured({"c", "-fast", "in", "w.kav"});
  ASSERT_EQ(whole.code, 0) << whole.err;
  const Outcome tight = Measured({"d", "-M4", "w.kav", "out-w"});
  EXPECT_EQ(tight.code, 3);
  const std::size_t named = tight.err.find("; give -M");
  ASSERT_NE(tight.err.find("not enough memory to extract under -M4: its 20021 files and a block "
                           "need about "),
            std::string::npos)
      << tight.err;
  ASSERT_NE(named, std::string::npos) << tight.err;
  const std::string extract_given = "-M" + std::to_string(std::stoi(tight.err.substr(named + 9)));
  const Outcome loose = Measured({"d", extract_given, "-v", "w.kav", "out-w2"});
  ASSERT_EQ(loose.code, 0) << loose.err;
  EXPECT_EQ(Shell("diff -r in out-w2/in").code, 0) << "extracted files differ";
}

// The limit of "; give -M<n> or more" in a refusal, or "".
std::string NamedLimit(const std::string& err) {
  const std::size_t at = err.find("; give -M");
  if (at == std::string::npos) return "";
  return "-M" + std::to_string(std::stoi(err.substr(at + 9)));
}

// 20,000 files whose names take 100 to 200 bytes, a thousand to a folder.
constexpr char kMakeLongNames[] = R"(python3 - <<'PYTHON'
import os, random
random.seed(5)
for i in range(20000):
    folder = 'long/d%02d' % (i // 1000)
    if i % 1000 == 0:
        os.makedirs(folder)
    name = 'file%07d-%s.txt' % (i, 'n' * random.randint(87, 187))
    with open(os.path.join(folder, name), 'w') as f:
        f.write('line %d\n' % i)
PYTHON
)";

// A refusal names the limit that holds the run, and is made before what it
// counts is held: refused runs stay within the limit they were given, and
// the runs under the limits they name stay within those, compressing and
// extracting. 20,000 files of names of 100 to 200 bytes once peaked past
// the -M their refusal named, their collection and plain tables
// uncounted, and 40,000 files were held whole before a limit far below
// them was refused. Folders a name goes through count too: a file under
// 100,000 folders no entry names took 9 MiB under -M2.
TEST_F(MemoryLimitTest, RefusalsComeFirstAndNameALimitThatHolds) {
  ASSERT_EQ(Shell(kMakeLongNames).code, 0);
  ASSERT_EQ(Shell(SmallFiles("many", 40000, 1)).code, 0);
  ASSERT_EQ(Shell("python3 -c \"import io, tarfile\n"
                  "with tarfile.open('deep.tar', 'w', format=tarfile.PAX_FORMAT) as t:\n"
                  "    i = tarfile.TarInfo('a/' * 100000 + 'f.txt'); i.size = 2\n"
                  "    t.addfile(i, io.BytesIO(b'x\\\\n'))\"")
                .code,
            0);
  ASSERT_EQ(Measured({"convert", "deep.tar"}).code, 0);
  ASSERT_EQ(Measured({"c", "-fast", "many", "many.kav"}).code, 0);
  const auto within = [&](const Outcome& o, const std::string& limit) {
    const double peak = PeakMemory(o.out);
    return peak >= 0 &&
           peak <= Megabytes(std::stod(limit.substr(2))) + ProgramAloneWithPeak(limit);
  };
  // Each refused run, then the same under the limit it names.
  const std::vector<std::vector<std::string>> runs = {
      {"c", "-fast", "-M4", "long", "long.kav"},
      {"c", "-fast", "-M4", "many", "many-4.kav"},
      {"d", "-M4", "many.kav", "out-many"},
      {"d", "-M2", "deep.kav", "out-deep"},
  };
  for (std::vector<std::string> run : runs) {
    std::string line;
    for (const std::string& word : run) line += word + " ";
    SCOPED_TRACE(line);
    const std::string limit = run[run[0] == "c" ? 2 : 1];
    const Outcome refused = MeasuredWithPeak(run);
    EXPECT_EQ(refused.code, 3) << refused.err;
    EXPECT_TRUE(within(refused, limit)) << PeakMemory(refused.out) << " MB under " << limit;
    const std::string given = NamedLimit(refused.err);
    ASSERT_NE(given, "") << refused.err;
    for (std::string& word : run) word = word == limit ? given : word;
    const Outcome held = MeasuredWithPeak(run);
    ASSERT_EQ(held.code, 0) << held.err;
    EXPECT_TRUE(within(held, given)) << PeakMemory(held.out) << " MB under " << given;
  }
  // The long names' archive under the limit its compression was named: its
  // tables packed, or the user told what their plain form costs; it
  // extracts under the same limit.
  const Outcome c = Measured({"c", "-fast", "-M4", "long", "x.kav"});
  const std::string given = NamedLimit(c.err);
  const Outcome made = Measured({"c", "-fast", given, "long", "long.kav"});
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string archive = ReadFile(dir() / "long.kav");
  ASSERT_GT(archive.size(), 5u);
  EXPECT_TRUE(archive[5] == 2 ||
              made.out.find("the tables are stored unpacked under " + given +
                            ", as packing them needs more memory: they take ") !=
                  std::string::npos)
      << made.out;
  const Outcome d = MeasuredWithPeak({"d", given, "long.kav", "out-long"});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_TRUE(within(d, given)) << PeakMemory(d.out) << " MB under " << given;
  EXPECT_EQ(Shell("diff -r long out-long/long").code, 0) << "extracted files differ";
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
