// A source tree archived beside the same tree as a .tar.gz (python's tarfile,
// gzip by zlib): the tar's members that repeat the tree's files are stored
// once, and every file, the .tar.gz included, comes back byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/cli/cli_fixture.h"

namespace kavtest {
namespace fs = std::filesystem;
namespace KAV_TEST_FILE_SCOPE {
namespace {

// The tree: licence texts, C headers, an empty file and a path too long for
// a plain tar header (python writes a pax header for it). One file changes
// after the tar is made, so its member repeats nothing. `same` gets the
// number of non-empty members whose bytes equal the tree's file.
constexpr char kMakeFiles[] = R"(python3 - <<'PYTHON'
import os, shutil, tarfile
os.makedirs('in/src/licenses')
os.makedirs('in/src/include')
deep = 'in/src/' + '/'.join(['nested-folder-%d' % i for i in range(6)])
os.makedirs(deep)
lic = '/usr/share/common-licenses/'
for name in ['Apache-2.0', 'Artistic', 'BSD', 'GPL-2', 'GPL-3', 'LGPL-2.1', 'MPL-2.0']:
    shutil.copyfile(lic + name, 'in/src/licenses/' + name)
for name in ['stdio.h', 'stdlib.h', 'string.h', 'unistd.h', 'fcntl.h', 'zlib.h']:
    shutil.copyfile('/usr/include/' + name, 'in/src/include/' + name)
open('in/src/empty.txt', 'wb').close()
shutil.copyfile(lic + 'CC0-1.0', deep + '/a-file-with-a-long-name.txt')
with tarfile.open('in/src.tar.gz', 'w:gz') as t:
    t.add('in/src', arcname='src')
with open('in/src/licenses/BSD', 'ab') as f:
    f.write(b'changed after the tar was made\n')
same = 0
with tarfile.open('in/src.tar.gz') as t:
    for m in t:
        if m.isfile() and m.size > 0:
            same += t.extractfile(m).read() == open('in/' + m.name, 'rb').read()
open('same', 'w').write(str(same))
PYTHON
)";

class MembersTest : public CliTest {
 protected:
  void SetUp() override { ASSERT_EQ(Shell(kMakeFiles).code, 0); }
};

TEST_F(MembersTest, TarMembersRepeatingFilesAreStoredOnce) {
  unsigned same = 0;
  std::ifstream(dir() / "same") >> same;
  ASSERT_GE(same, 12u);

  const Outcome c = Mkav({"c", BuiltLevel(), "in"});
  ASSERT_EQ(c.code, 0) << c.err;
  const Outcome l = Mkav({"l", "in.kav"});
  ASSERT_EQ(l.code, 0) << l.err;
  const std::string::size_type at = l.out.find(" bytes as parts, ");
  ASSERT_NE(at, std::string::npos) << l.out;
  EXPECT_GE(std::stoul(l.out.substr(at + 17)), same) << l.out;
  EXPECT_NE(l.out.find("in/src.tar.gz  (rebuilt from compressed streams)"), std::string::npos)
      << l.out;

  const Outcome t = Mkav({"t", "in.kav"});
  EXPECT_EQ(t.code, 0) << t.out << t.err;
  const Outcome d = Mkav({"d", "in.kav", "out"});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(Shell("diff -r in out/in").code, 0) << "extracted files differ";
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
