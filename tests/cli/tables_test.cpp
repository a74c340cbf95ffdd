// Tables through the program: the math codec's delimited tables, and the
// archive's own tables packed by an earlier version.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "tests/cli/cli_fixture.h"
#include "tests/support/delimited_sample.h"
#include "tests/support/samples.h"

namespace kavtest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using TablesTest = CliTest;

// The math codec codes a generated CSV file as a raw header and a table
// region, and c, t and d bring it back byte for byte.
TEST_F(TablesTest, MathCodecRestoresATable) {
  DelimitedShape shape;
  shape.rows = 2000;
  WriteFile(dir() / "in.csv", DelimitedTable(shape));
  const Outcome c = Shell("MKAV_MATH_DEBUG=1 \"$MKAV\" c -T1 -codec=mathcodec-b in.csv x.kav");
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_NE(c.err.find(", raw+table, "), std::string::npos) << c.err;
  const Outcome t = Mkav({"t", "x.kav"});
  EXPECT_EQ(t.code, 0) << t.err;
  const Outcome d = Mkav({"d", "x.kav", "out"});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(ReadFile(dir() / "out" / "in.csv"), ReadFile(dir() / "in.csv"));
}

// An archive of 5,000 files in four folders of 250-byte names, written by
// 1.1.5 with its tables packed past what its own reader took, which then
// called the header damaged: t and d read it whole, from its front.
TEST_F(TablesTest, TablesPackedPastTheBoundReadWhole) {
  const std::string archive =
      (SourceDir() / "tests" / "fixtures" / "long-names-packed-past-bound.kav").string();
  const Outcome t = Mkav({"t", archive});
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_NE(t.out.find("all blocks OK"), std::string::npos) << t.out;
  EXPECT_EQ(t.err, "");
  const Outcome d = Mkav({"d", archive, "out"});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(d.err, "");
  std::string folder = "out/t4";
  for (char level : {'0', '1', '2', '3'}) {
    folder += "/d0" + std::string(1, level) + std::string(247, 'y');
  }
  for (int i : {0, 1234, 4999}) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d.txt", i);
    EXPECT_EQ(ReadFile(dir() / folder / name), std::to_string(i) + "\n") << name;
  }
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir() / "out")) {
    files += e.is_regular_file();
  }
  EXPECT_EQ(files, 5000);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
