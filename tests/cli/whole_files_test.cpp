// The whole-file filters through the program: workbooks that openpyxl writes
// from CSV tables and JPEG files that cjpeg and jpegtran make (baseline,
// progressive, restart markers, EXIF, greyscale, 4:2:0, 4:4:4, arithmetic
// coding, truncated, bytes after the image, the three bytes FF D8 FF) come
// back byte for byte from c, t and d, and the listing names the filters.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "tests/cli/cli_fixture.h"
#include "tests/support/samples.h"

namespace kavtest {
namespace fs = std::filesystem;
namespace KAV_TEST_FILE_SCOPE {
namespace {

// Two workbooks of three sheets each, from CSV tables of a class register.
constexpr char kWorkbooks[] = R"(
import csv, io, random
from openpyxl import Workbook
random.seed(7)
for book in ("register", "marks"):
    wb = Workbook()
    wb.remove(wb.active)
    for sheet in range(3):
        rows = io.StringIO()
        out = csv.writer(rows)
        out.writerow(["id", "name", "class", "score", "date", "passed"])
        for i in range(400 + 300 * sheet):
            out.writerow([1000 + i, "pupil %d" % random.randrange(5000), "class %d" % (i % 12),
                          round(random.uniform(20, 100), 1), "2026-%02d-%02d" % (i % 12 + 1, i % 28 + 1),
                          random.random() < 0.8])
        ws = wb.create_sheet("sheet%d" % sheet)
        for row in csv.reader(io.StringIO(rows.getvalue())):
            ws.append([float(v) if v.replace(".", "", 1).isdigit() else v for v in row])
    wb.save("in/%s.xlsx" % book)
)";

// A picture with shading and noise, as a binary PPM.
std::string Picture(int w = 200, int h = 150) {
  std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  unsigned state = 99;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      state = state * 1103515245u + 12345u;
      const int noise = static_cast<int>(state >> 28);
      ppm.push_back(static_cast<char>(x + noise));
      ppm.push_back(static_cast<char>(y + x / 2 + noise));
      ppm.push_back(static_cast<char>(x * y / 200 + noise));
    }
  }
  return ppm;
}

class WholeFilesTest : public CliTest {
 protected:
  // Compresses in/ with `level`, tests and extracts it, compares the trees;
  // the stream lines of the listing.
  std::vector<std::string> RoundTrip(const std::string& level) {
    const Outcome c = Mkav({"c", level, "in", "x.kav"});
    EXPECT_EQ(c.code, 0) << c.err;
    EXPECT_EQ(c.err.find("lib/jxl"), std::string::npos) << c.err;
    const Outcome t = Mkav({"t", "x.kav"});
    EXPECT_EQ(t.code, 0) << t.err;
    const Outcome x = Mkav({"d", "x.kav", "out"});
    EXPECT_EQ(x.code, 0) << x.err;
    EXPECT_EQ(CompareTrees(dir() / "in", dir() / "out" / "in"), "");
    return StreamLines();
  }

  // The stream lines of x.kav's listing.
  std::vector<std::string> StreamLines() {
    std::vector<std::string> streams;
    for (const std::string& line : Lines(Mkav({"l", "-v", "x.kav"}).out)) {
      if (line.rfind("  stream ", 0) == 0) streams.push_back(line);
    }
    return streams;
  }

  // Writes a small and a wide picture and runs `commands`, which make JPEG
  // files of them in in/.
  void MakeJpegs(std::initializer_list<const char*> commands) {
    fs::create_directories(dir() / "in");
    WriteFile(dir() / "img.ppm", Picture());
    WriteFile(dir() / "wide.ppm", Picture(700, 500));
    for (const char* command : commands) {
      const Outcome made = Shell(command);
      ASSERT_EQ(made.code, 0) << command << "\n" << made.err;
    }
  }

  static bool Names(const std::vector<std::string>& streams, const std::string& filter) {
    for (const std::string& line : streams) {
      if (line.size() >= filter.size() && line.compare(line.size() - filter.size(), filter.size(), filter) == 0) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(WholeFilesTest, WorkbooksRoundTripWithTheWorksheetFilter) {
  fs::create_directories(dir() / "in");
  WriteFile(dir() / "make.py", kWorkbooks);
  const Outcome made = Shell("/usr/bin/python3 make.py");
  ASSERT_EQ(made.code, 0) << made.err;
  const std::vector<std::string> streams = RoundTrip(BuiltLevel());
  EXPECT_TRUE(Names(streams, " + xlsx")) << ::testing::PrintToString(streams);
}

TEST_F(WholeFilesTest, JpegFilesRoundTripWithTheJpegFilter) {
  fs::create_directories(dir() / "in");
  WriteFile(dir() / "img.ppm", Picture());
  const char* commands[] = {
      "cjpeg -quality 85 img.ppm > in/baseline.jpg",
      "cjpeg -quality 80 -progressive img.ppm > in/progressive.jpg",
      "cjpeg -quality 90 -restart 2 img.ppm > in/restart.jpg",
      "cjpeg -grayscale img.ppm > in/grey.jpg",
      "cjpeg -sample 2x2 img.ppm > in/420.jpg",
      "cjpeg -sample 1x1 -quality 95 img.ppm > in/444.jpg",
      "cjpeg -arithmetic img.ppm > in/arithmetic.jpg",
      "jpegtran -progressive -copy all in/baseline.jpg > in/recoded.jpg",
      // An EXIF segment after the start of image.
      "printf '\\377\\330\\377\\341\\000\\036Exif\\000\\000MM\\000*\\000\\000\\000\\010"
      "\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000' > in/exif.jpg && "
      "tail -c +3 in/baseline.jpg >> in/exif.jpg",
      "head -c 5000 in/baseline.jpg > in/truncated.jpg",
      "cat in/baseline.jpg img.ppm > in/trailing.jpg",
      "printf '\\377\\330\\377' > in/three.jpg",
  };
  for (const char* command : commands) {
    const Outcome made = Shell(command);
    ASSERT_EQ(made.code, 0) << command << "\n" << made.err;
  }
  const std::vector<std::string> streams = RoundTrip(BuiltLevel());
  EXPECT_TRUE(Names(streams, " + jpeg")) << ::testing::PrintToString(streams);
}

// The recoder borrows the threads other files leave spare; the archive is the
// same on one thread and on eight. The wide picture spans several of the
// recoder's 256x256 groups, so its steps do split.
TEST_F(WholeFilesTest, JpegArchivesDoNotDependOnTheThreads) {
  ASSERT_NO_FATAL_FAILURE(MakeJpegs({"cjpeg -quality 85 wide.ppm > in/wide.jpg",
                                     "cjpeg -progressive img.ppm > in/small.jpg",
                                     "cjpeg -sample 1x1 img.ppm > in/444.jpg"}));
  std::string archives[2];
  for (int i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? "one.kav" : "eight.kav";
    const Outcome c = Mkav({"c", BuiltLevel(), i == 0 ? "-T1" : "-T8", "in", name});
    ASSERT_EQ(c.code, 0) << c.err;
    archives[i] = ReadFile(dir() / name);
  }
  EXPECT_FALSE(archives[0].empty());
  EXPECT_TRUE(archives[0] == archives[1]);
}

// Restoring images is held to the memory budget, and a budget smaller than
// any one image still restores them all, one at a time: every byte comes
// back from t and d with -M1 on eight threads.
TEST_F(WholeFilesTest, JpegArchivesExtractUnderASmallMemoryBudget) {
  ASSERT_NO_FATAL_FAILURE(MakeJpegs({"cjpeg -quality 85 wide.ppm > in/wide.jpg",
                                     "cjpeg -quality 70 -progressive wide.ppm > in/wide-progressive.jpg",
                                     "cjpeg -sample 1x1 wide.ppm > in/wide-444.jpg",
                                     "cjpeg -quality 85 img.ppm > in/small.jpg",
                                     "cjpeg -grayscale img.ppm > in/grey.jpg"}));
  const Outcome c = Mkav({"c", BuiltLevel(), "in", "x.kav"});
  ASSERT_EQ(c.code, 0) << c.err;
  const Outcome t = Mkav({"t", "-M1", "-T8", "x.kav"});
  EXPECT_EQ(t.code, 0) << t.err;
  const Outcome x = Mkav({"d", "-M1", "-T8", "x.kav", "out"});
  EXPECT_EQ(x.code, 0) << x.err;
  EXPECT_EQ(CompareTrees(dir() / "in", dir() / "out" / "in"), "");
  const std::vector<std::string> streams = StreamLines();
  EXPECT_TRUE(Names(streams, " + jpeg")) << ::testing::PrintToString(streams);
}

// A JPEG the recoder declines (here for its ICC profile) is an ordinary
// case: it is kept as it is, and nothing but the program's own words
// reaches standard error.
TEST_F(WholeFilesTest, DeclinedJpegsAreKeptWithoutAWordFromTheLibrary) {
  const Bytes icc = SampleIccBadIntent();
  WriteFile(dir() / "bad-intent.icc", std::string(icc.begin(), icc.end()));
  ASSERT_NO_FATAL_FAILURE(MakeJpegs({"cjpeg -quality 85 img.ppm > in/good.jpg",
                                     "cjpeg -quality 85 -icc bad-intent.icc img.ppm > in/intent.jpg"}));
  int tried = 0;
  for (const char* level : {"-fast", "-balanced"}) {
    SCOPED_TRACE(level);
    if (!TierBuilt(level + 1)) continue;
    ++tried;
    const Outcome c = Mkav({"c", level, "-f", "in", "x.kav"});
    ASSERT_EQ(c.code, 0) << c.err;
    EXPECT_EQ(c.err, "");
    const Outcome x = Mkav({"d", "-f", "x.kav", "out"});
    EXPECT_EQ(x.code, 0) << x.err;
    EXPECT_EQ(x.err, "");
    EXPECT_EQ(CompareTrees(dir() / "in", dir() / "out" / "in"), "");
  }
  EXPECT_GT(tried, 0) << "neither tier is built";
}

// The listing tells recoded JPEGs from kept ones: the stream shows its
// files' own sizes against what is stored, and each file what became of it.
TEST_F(WholeFilesTest, ListingTellsRecodedJpegsFromKeptOnes) {
  ASSERT_NO_FATAL_FAILURE(MakeJpegs({"cjpeg -quality 85 img.ppm > in/good.jpg",
                                     "head -c 5000 in/good.jpg > in/cut.jpg"}));
  const std::string good = ReadFile(dir() / "in" / "good.jpg");
  const std::string total = std::to_string(good.size() + 5000);
  const Outcome c = Mkav({"c", BuiltLevel(), "in", "x.kav"});
  ASSERT_EQ(c.code, 0) << c.err;
  const Outcome l = Mkav({"l", "x.kav"});
  ASSERT_EQ(l.code, 0) << l.err;
  bool stream = false;
  for (const std::string& line : StreamLines()) {
    if (line.find(" + jpeg") == std::string::npos) continue;
    stream = true;
    EXPECT_NE(line.find("    2 files " + std::string(12 - total.size(), ' ') + total + " -> "),
              std::string::npos)
        << line;
  }
  EXPECT_TRUE(stream) << l.out;
  EXPECT_NE(l.out.find("  in/cut.jpg  (jpeg: kept as it is)\n"), std::string::npos) << l.out;
  const std::string recoded = "  in/good.jpg  (jpeg: recoded to ";
  const size_t at = l.out.find(recoded);
  ASSERT_NE(at, std::string::npos) << l.out;
  const unsigned long long form = std::stoull(l.out.substr(at + recoded.size()));
  EXPECT_LT(form, good.size());
  EXPECT_GT(form, 0ull);
}

// A limit given with -M holds: a JPEG whose recoding would need more is kept
// as it is, in the same stream; the compression says why, the listing that
// it was kept, and it comes back under the same limit. Without -M it is
// recoded.
TEST_F(WholeFilesTest, AJpegOverTheMemoryLimitIsKeptAndTheCompressionSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(MakeJpegs({"cjpeg -quality 85 img.ppm > in/good.jpg"}));
  const Outcome c = Mkav({"c", BuiltLevel(), "-v", "-M60", "in", "x.kav"});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_NE(c.out.find("  in/good.jpg  (jpeg: kept as it is, over the memory limit)\n"),
            std::string::npos)
      << c.out;
  const Outcome l = Mkav({"l", "x.kav"});
  ASSERT_EQ(l.code, 0) << l.err;
  EXPECT_NE(l.out.find("  in/good.jpg  (jpeg: kept as it is)\n"), std::string::npos) << l.out;
  EXPECT_EQ(l.out.find("over the memory limit"), std::string::npos) << l.out;
  const Outcome x = Mkav({"d", "-M60", "x.kav", "out"});
  EXPECT_EQ(x.code, 0) << x.err;
  EXPECT_EQ(CompareTrees(dir() / "in", dir() / "out" / "in"), "");

  const Outcome unlimited = Mkav({"c", BuiltLevel(), "-v", "-f", "in", "x.kav"});
  ASSERT_EQ(unlimited.code, 0) << unlimited.err;
  EXPECT_EQ(unlimited.out.find("over the memory limit"), std::string::npos) << unlimited.out;
  EXPECT_NE(Mkav({"l", "x.kav"}).out.find("  in/good.jpg  (jpeg: recoded to "), std::string::npos);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
