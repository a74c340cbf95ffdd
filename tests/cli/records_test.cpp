// Markup and brace records through the program: the math codec codes a
// generated file of XML records as a raw head, a fields region and a raw
// tail, and c, t and d bring it back byte for byte.
#include <gtest/gtest.h>

#include "tests/cli/cli_fixture.h"
#include "tests/support/records_sample.h"

namespace kavtest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using RecordsTest = CliTest;

TEST_F(RecordsTest, MathCodecRestoresRecords) {
  RecordShape shape;
  shape.form = RecordForm::kAttributes;
  shape.rows = 2000;
  shape.head = "<?xml version=\"1.0\"?>\n<rows>\n";
  shape.tail = "</rows>\n";
  WriteFile(dir() / "in.xml", RecordRun(shape));
  const Outcome c = Shell("MKAV_MATH_DEBUG=1 \"$MKAV\" c -T1 -codec=mathcodec-b in.xml x.kav");
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_NE(c.err.find(", raw+fields+raw, "), std::string::npos) << c.err;
  const Outcome t = Mkav({"t", "x.kav"});
  EXPECT_EQ(t.code, 0) << t.err;
  const Outcome d = Mkav({"d", "x.kav", "out"});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(ReadFile(dir() / "out" / "in.xml"), ReadFile(dir() / "in.xml"));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
