// Delimited tables through the program: the math codec codes a generated
// CSV file as a raw header and a table region, and c, t and d bring it
// back byte for byte.
#include <gtest/gtest.h>

#include "tests/cli/cli_fixture.h"
#include "tests/support/delimited_sample.h"

namespace kavtest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using TablesTest = CliTest;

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

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
