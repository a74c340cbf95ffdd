// A limit given with -M holds for the whole compression: gzip documents
// rebuilt into parts stay in memory beside the blocks, and the blocks are cut
// to what the parts leave, so the program's peak (its own -v figure) stays
// within the limit plus the program's base. The archive extracts under the
// same limit.
#include <gtest/gtest.h>

#include <string>

#include "tests/cli/cli_fixture.h"
#include "tests/support/sanitized.h"

namespace kavtest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

// Ten gzip documents of about 2.6 MB of words each: 26 MB of parts, within
// the half of -M64 that parts may take.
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

class MemoryLimitTest : public CliTest {};

TEST_F(MemoryLimitTest, CompressionWithRebuiltPartsStaysWithinTheLimit) {
  // AddressSanitizer's own memory says nothing of the program's.
  if (kSanitized) GTEST_SKIP() << "peaks are not the program's under AddressSanitizer";
  if (!TierBuilt("max")) GTEST_SKIP() << "the max tier's codecs are not built";
  ASSERT_EQ(Shell(kMakeFiles).code, 0);
  const Outcome c = Mkav({"c", "-max", "-M64", "-T1", "-v", "in", "a.kav"});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_NE(c.out.find("10 files rebuilt"), std::string::npos) << c.out;
  const double peak = PeakMemory(c.out);
  ASSERT_GE(peak, 0) << c.out;
  EXPECT_LE(peak, 64 + kProgramBase);
  const Outcome d = Mkav({"d", "-M64", "-v", "a.kav", "out"});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_LE(PeakMemory(d.out), 64 + kProgramBase);
  EXPECT_EQ(Shell("diff -r in out/in").code, 0) << "extracted files differ";
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
