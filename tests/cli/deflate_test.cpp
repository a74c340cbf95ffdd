// Files that hold deflate streams, made by the tools that make them in the
// wild (python's zipfile, gzip, tarfile and zlib, zip, 7z, git, gcab and
// wixl's installers), archived,
// listed as rebuilt files, tested and extracted byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/cli/cli_fixture.h"
#include "tests/support/cab_fixture.h"

namespace kavtest {
namespace fs = std::filesystem;
namespace KAV_TEST_FILE_SCOPE {
namespace {

// python's zlib writes the PNG with the default strategy, as libpng does.
constexpr char kMakeFiles[] = R"(python3 - <<'PYTHON'
import gzip, io, os, struct, tarfile, zipfile, zlib
lic = '/usr/share/common-licenses/'
gpl = open(lic + 'GPL-3', 'rb').read()
apache = open(lic + 'Apache-2.0', 'rb').read()
os.makedirs('in/zip', exist_ok=True)
for level in range(1, 10):
    with zipfile.ZipFile('in/zip/l%d.zip' % level, 'w', zipfile.ZIP_DEFLATED,
                         compresslevel=level) as z:
        z.writestr('level.txt', str(level))
        z.writestr('gpl.txt', gpl)
        z.writestr('dir/apache.txt', apache)
with zipfile.ZipFile('in/zip/plain.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('empty.txt', b'')
    z.writestr('one.txt', b'x')
    z.writestr(zipfile.ZipInfo('stored.txt'), gpl)
with gzip.open('in/one.gz', 'wb') as f:
    f.write(gpl)
with open('in/two.gz', 'wb') as f:
    f.write(gzip.compress(apache) + gzip.compress(gpl[:20000]))
with tarfile.open('in/lic.tar.gz', 'w:gz') as t:
    t.add(lic + 'GPL-3', arcname='lic/GPL-3')
    t.add(lic + 'Apache-2.0', arcname='lic/Apache-2.0')
w, h = 200, 120
raw = b''.join(b'\0' + bytes((x * y // 5 + x) & 255 for x in range(w)) for y in range(h))
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
data = zlib.compress(raw)
head = struct.pack('>IIBBBBB', w, h, 8, 0, 0, 0, 0)
os.makedirs('png', exist_ok=True)
open('png/img.png', 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', head) +
    chunk(b'IDAT', data[:2000]) + chunk(b'IDAT', data[2000:]) + chunk(b'IEND', b''))
PYTHON
zip -q -P secret in/zip/enc.zip /usr/share/common-licenses/GPL-3 &&
7z a -bd -tzip -mx9 in/zip/7z.zip /usr/share/common-licenses/GPL-3 \
  /usr/share/common-licenses/Apache-2.0 > /dev/null &&
mkdir repo && cd repo && git init -q . &&
cp /usr/share/common-licenses/GPL-3 /usr/share/common-licenses/Apache-2.0 . && git add . &&
git -c user.name=t -c user.email=t@t commit -qm one && cd .. && mkdir -p in/git &&
cp -r repo/.git/objects in/git/loose && rm -rf in/git/loose/pack in/git/loose/info &&
cd repo && git gc -q && cd .. && cp repo/.git/objects/pack/*.pack in/git/ &&
mkdir in/cab && gcab -czn in/cab/lic.cab repo/GPL-3 repo/Apache-2.0
)";

// The line of the listing that names `path` (listed under the input folder).
std::string EntryLine(const std::string& listing, const std::string& path) {
  for (const std::string& line : Lines(listing)) {
    if (line.find("  in/" + path) != std::string::npos) return line;
  }
  return "";
}

std::string Rebuilt(const std::string& kind) { return "(rebuilt from " + kind + " streams)"; }

class DeflateTest : public CliTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Shell(kMakeFiles).code, 0);
    std::ofstream((dir() / "lic.wxs").string())
        << WixlSource({{"gpl", "repo/GPL-3"}, {"apache", "repo/Apache-2.0"}});
    ASSERT_EQ(Shell("wixl -o in/cab/lic.msi lic.wxs").code, 0);
  }

  // Compresses the folder `in`, extracts it again and compares; the listing.
  std::string RoundTrip(const std::string& env, const std::string& level) {
    const Outcome c = Shell(env + " \"$MKAV\" c " + level + " in a.kav");
    EXPECT_EQ(c.code, 0) << c.err;
    const Outcome l = Mkav({"l", "a.kav"});
    EXPECT_EQ(l.code, 0) << l.err;
    const Outcome t = Mkav({"t", "a.kav"});
    EXPECT_EQ(t.code, 0) << t.err;
    fs::remove_all(dir() / "out");
    const Outcome d = Mkav({"d", "a.kav", "out"});
    EXPECT_EQ(d.code, 0) << d.err;
    EXPECT_EQ(Shell("diff -r in out/in").code, 0) << "extracted files differ";
    fs::remove(dir() / "a.kav");
    return l.out;
  }
};

TEST_F(DeflateTest, StreamsFromCommonToolsAreRebuiltExactly) {
  const std::string listing = RoundTrip("", BuiltLevel());
  // Levels 2 and 7z's streams, which no zlib setting reproduces, come back
  // from reconstruction data.
  for (const char* zip : {"l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9", "7z"}) {
    EXPECT_NE(EntryLine(listing, std::string("zip/") + zip + ".zip").find(Rebuilt("deflate")),
              std::string::npos)
        << zip << "\n" << listing;
  }
  for (const char* whole : {"one.gz", "two.gz"}) {
    EXPECT_NE(EntryLine(listing, whole).find(Rebuilt("deflate")), std::string::npos) << whole;
  }
  // The tar members and the git object header travel in rebuild records.
  EXPECT_NE(EntryLine(listing, "lic.tar.gz").find(Rebuilt("compressed")), std::string::npos);
  EXPECT_NE(listing.find(Rebuilt("compressed")), std::string::npos);
  EXPECT_NE(listing.find(".pack  " + Rebuilt("deflate")), std::string::npos) << listing;
  // Cabinet folders, alone and inside an installer's compound document.
  for (const char* cab : {"cab/lic.cab", "cab/lic.msi"}) {
    EXPECT_NE(EntryLine(listing, cab).find(Rebuilt("compressed")), std::string::npos) << cab;
  }
  // Stored, empty, one-byte and encrypted members stay in plain storage.
  for (const char* plain : {"zip/plain.zip", "zip/enc.zip"}) {
    EXPECT_EQ(EntryLine(listing, plain).find("rebuilt"), std::string::npos) << plain;
  }
  EXPECT_NE(listing.find(" files rebuilt from "), std::string::npos);

  // Without the search nothing is rebuilt; without reconstruction data the
  // streams that zlib settings reproduce still are.
  EXPECT_EQ(RoundTrip("MKAV_NO_DEFLATE=1", "-fast").find("rebuilt"), std::string::npos);
  const std::string no_preflate = RoundTrip("MKAV_NO_PREFLATE=1", "-fast");
  EXPECT_NE(EntryLine(no_preflate, "zip/l6.zip").find(Rebuilt("deflate")), std::string::npos);
  EXPECT_EQ(EntryLine(no_preflate, "zip/l2.zip").find("rebuilt"), std::string::npos);
}

TEST_F(DeflateTest, PngImageDataUnderMaxOnly) {
  fs::remove_all(dir() / "in");
  fs::rename(dir() / "png", dir() / "in");
  EXPECT_EQ(EntryLine(RoundTrip("", "-fast"), "img.png").find("rebuilt"), std::string::npos);
  if (!TierBuilt("max")) GTEST_SKIP() << "the max tier's codecs are not built";
  const std::string listing = RoundTrip("", "-max");
  EXPECT_NE(EntryLine(listing, "img.png").find(Rebuilt("deflate")), std::string::npos) << listing;
  EXPECT_NE(listing.find("  1 file rebuilt from 1 deflate stream ("), std::string::npos) << listing;
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
