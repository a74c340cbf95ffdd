// A limit given with -M holds for the whole compression: gzip documents
// rebuilt into parts stay in memory beside the blocks, and the blocks are cut
// to what the parts leave, so the program's peak (its own -v figure) stays
// within the limit plus the program's base. The archive extracts under the
// same limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"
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

// What the program takes before any file: code, libraries, thread stacks.
constexpr double kProgramBase = 16;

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
  EXPECT_LE(peak, 64 + kProgramBase);
  const Outcome d = Measured({"d", "-M64", "-v", "a.kav", "out"});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_LE(PeakMemory(d.out), 64 + kProgramBase);
  EXPECT_EQ(Shell("diff -r in out/in").code, 0) << "extracted files differ";
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
