/*
 * Exercises the rules that decide what kind of data a file holds, from single lookups up to the
 * whole phase. Names, magic numbers and the text scan are tested apart, then Classify is tested
 * for trying them in that order. Tar headers and the vote among a tar's members run on streams
 * built in memory, damaged ones included. The phase tests keep entries and their bytes side by
 * side in a Tree and pass the bytes to a MemoryFiles reader, whose records show which files were
 * opened and what was read. The last test classes files of a real Debian system.
 */
#include "core/compress/classify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/filters/filter_names.h"
#include "tests/support/host.h"
#include "tests/support/samples.h"
#include "tests/support/tar_fixture.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using namespace std::string_literals;
using kavtest::Bytes;
using kavtest::SampleRandom;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cut(const Bytes& b, u64 n) {
  // The minimum keeps the end iterator inside b, so asking for more than there is returns all of
  // b.
  return Bytes(b.begin(), b.begin() + std::min<u64>(n, b.size()));
}
Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Writes v with its lowest byte first, as the BMP and ELF fixtures need it. The four bytes from at
// onward must already exist, because b is not grown.
void Put32(Bytes& b, u64 at, u32 v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}

// Text with one control byte in every `every` bytes.
Bytes TextWithControls(u64 size, u64 every, u8 control = 1) {
  Bytes out(size);
  // The control byte lands on the last place of each run: with every = 50 that is index 49, 99 and
  // so on, which makes exactly 2 %. An every larger than size yields pure lowercase letters, and
  // several tests pass 1 << 30 for that.
  for (u64 i = 0; i < size; ++i) out[i] = (i + 1) % every == 0 ? control : 'a' + i % 26;
  return out;
}

// ---- Tar fixtures ----

using kavtest::Reseal;
using kavtest::Tar;
using kavtest::TarHeader;

// The callback holds a reference to the stream, not a copy, so the stream must outlive every call.
ReadCallback Over(const Bytes& stream) {
  return [&stream](u64 offset, u8* buffer, u64 n) {
    // Testing offset first keeps the unsigned subtraction from wrapping. Writing the test as
    // offset + n > size could overflow for huge values and let a bad read through.
    if (offset > stream.size() || n > stream.size() - offset) return false;
    std::memcpy(buffer, stream.data() + offset, n);
    return true;
  };
}

// ---- Name tests ----

TEST(ClassExtension, Cases) {
  // The extension is what follows the last dot of the last path part, where both slashes end a
  // folder. A dot that opens the name does not count, so .bashrc has no extension, while a/.b.c
  // has c from its second dot. Only ASCII letters are lowered: x.ÄB gives Äb, with the Ä left as
  // it was.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Notes.TXT", "txt"}, {"a.tar.gz", "gz"},   {".bashrc", ""},      {"x/.hidden", ""},
      {"dir.d/file", ""},   {"name.", ""},        {"a/.b.c", "c"},      {"dir\\file.C", "c"},
      {"dir.x\\file", ""},  {"", ""},             {"a.c++", "c++"},     {"x.ÄB", "Äb"},
      {"ab.", ""},          {"a/b.", ""},         {"a.b/c.d/e.TeX", "tex"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(ClassExtension(name), expected) << name;
}

TEST(MediaKindByExtension, Cases) {
  // Only the last extension counts, so x.wav.gz has no media kind. tif.tif has none either,
  // although tif is listed as a media extension below: a class of media does not imply a kind.
  const std::vector<std::pair<std::string, u8>> cases = {
      {"a.wav", kMediaWav},       {"b/C.WAVE", kMediaWav}, {"x.bmp", kMediaBmp},
      {"x.DIB", kMediaBmp},       {"x.wav.gz", kMediaNone}, {".wav", kMediaNone},
      {"dir.wav/file", kMediaNone}, {"tif.tif", kMediaNone}, {"wav", kMediaNone},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(MediaKindByExtension(name), expected) << name;
  }
}

// The extension lists, class by class, as the table must hold them.
TEST(ExtensionTable, HoldsExactlyTheListedExtensions) {
  const std::vector<std::pair<FileClass, std::string>> lists = {
      {kClassText,
       "txt text md markdown rst adoc asciidoc org tex ltx bib sty log csv tsv psv json jsonl "
       "ndjson geojson ipynb xsd xsl xslt xhtml shtml mht mhtml svg rss atom yaml yml toml ini "
       "cfg conf config properties env reg inf desktop po pot srt vtt ass ssa eml mbox ics vcf "
       "rtf ps eps gv dot sln vcxproj csproj vbproj props targets resx xaml manifest nuspec wxs "
       "lock sum"},
      {kClassCode,
       "css scss sass less js mjs cjs jsx tsx vue svelte c h cc cpp cxx c++ hpp hh hxx h++ inl "
       "ipp tcc cs java kt kts scala groovy gradle go rs swift m mm py pyw pyi rb erb pl pm php "
       "phtml lua r jl dart hs lhs ml mli fs fsi fsx ex exs erl hrl clj cljs edn el lisp scm "
       "rkt nim zig v sv svh vhd vhdl asm s sh bash zsh fish ksh csh ps1 psm1 psd1 bat cmd vbs "
       "vb bas frm sql ddl pas pp dpr ada adb ads f f90 f95 for cob cbl tcl awk sed diff patch "
       "mk mak cmake proto thrift graphql gql tf hcl nix xml html htm cshtml"},
      {kClassExecutable,
       "exe dll sys ocx cpl scr drv efi mui so ko o obj a lib dylib elf wasm dex node pdb pch "
       "ilk tlb dmp"},
      {kClassBinary, "pyc pyo class"},
      {kClassMedia,
       "bmp dib tif tiff pgm ppm pbm pnm pam tga dds hdr psd dcm dicom fits fit fts nii raw wav "
       "wave aif aiff aifc au snd pcm db sqlite sqlite3 db3 mdb accdb dbf"},
      {kClassCompressed,
       "zip 7z rar gz tgz bz2 tbz tbz2 xz txz zst tzst lz4 lzma lz lzo br z cab arj ace sit "
       "sitx jar war ear apk aab ipa xpi crx whl nupkg vsix docx xlsx pptx docm xlsm pptm odt "
       "ods odp odg epub cbz cbr jpg jpeg jpe jfif png apng gif webp heic heif avif jxl jp2 j2k "
       "mp3 aac m4a m4b ogg oga opus flac wma ape wv mp4 m4v mkv mka webm avi mov qt wmv asf "
       "flv f4v mpg mpeg m2ts mts vob 3gp 3g2 woff woff2 dmg deb rpm msi svgz snap squashfs"},
  };
  // The expected length of each list, which catches a word lost or added while a list is edited.
  // They add up to 71 + 124 + 25 + 3 + 35 + 100 = 358.
  const std::map<FileClass, u64> sizes = {{kClassText, 71},      {kClassCode, 124},
                                          {kClassExecutable, 25}, {kClassBinary, 3},
                                          {kClassMedia, 35},     {kClassCompressed, 100}};
  u64 total = 0;
  for (const auto& [file_class, list] : lists) {
    std::istringstream words(list);
    u64 count = 0;
    for (std::string extension; words >> extension; ++count) {
      const auto found = ExtensionTable().find(extension);
      ASSERT_NE(found, ExtensionTable().end()) << extension;
      EXPECT_EQ(found->second, file_class) << extension;
      FileClass by_name = kClassBinary;
      // The same extension goes once more through the public lookup, now behind a folder and a
      // capital letter, so that the path handling is covered along with the table.
      EXPECT_TRUE(ClassByExtension("dir/File." + extension, &by_name)) << extension;
      EXPECT_EQ(by_name, file_class) << extension;
    }
    EXPECT_EQ(count, sizes.at(file_class)) << ClassName(file_class);
    total += count;
  }
  EXPECT_EQ(total, 358u);
  // The loop only proves that the listed words are in the table. The equal size is what shows that
  // the table holds nothing besides them, so a new extension needs a change to a list, its count
  // and both totals.
  EXPECT_EQ(ExtensionTable().size(), 358u);
}

TEST(ClassByExtension, UnlistedNames) {
  // tar is unlisted on purpose of the tests further down: such a file has to go on to a look at
  // its contents, where its members can decide the class.
  for (const char* name : {"README", "x.tar", "archive.TAR", "x.unknownext", ".c", "a.c/file",
                           "name.", "x.pdf", "x.mo"}) {
    // A failed lookup must leave the output alone, so it starts with a value that is compared
    // afterwards.
    FileClass out = kClassCode;
    EXPECT_FALSE(ClassByExtension(name, &out)) << name;
    EXPECT_EQ(out, kClassCode) << name;
  }
}

// ---- Magic numbers: every alternative of every row, and the near misses ----

constexpr int kNoMagic = -1;

TEST(MagicClass, EveryNumberInTheTable) {
  // 377 bytes is the shortest length that holds the marker at 0, 188 and 376. Cutting the stream
  // to 376 bytes removes the third marker and with it the match.
  Bytes ts(377, 0);
  ts[0] = ts[188] = ts[376] = 0x47;
  // The DICOM mark follows a preamble of 128 bytes, so 128 + 4 = 132 bytes are needed. The row
  // with 131 bytes loses the final M.
  Bytes dicom(132, 0);
  std::memcpy(dicom.data() + 128, "DICM", 4);
  Bytes bmp(14, 0);
  bmp[0] = 'B', bmp[1] = 'M';
  // BM alone is too common a start to trust, so the size field at offset 2 must equal the length
  // of the data: 14 here. The copy below says 15 for the same 14 bytes and must be refused.
  Put32(bmp, 2, 14);
  Bytes bmp_other_size = bmp;
  Put32(bmp_other_size, 2, 15);
  Bytes bmp13(13, 0);
  bmp13[0] = 'B', bmp13[1] = 'M';
  // The size field agrees with the 13 bytes, so the short length is the only thing left that can
  // refuse this one.
  Put32(bmp13, 2, 13);
  struct Case {
    const char* name;
    Bytes data;
    int expected;
  };
  // Rows with embedded NULs need the s suffix, since a plain literal would be cut at its first NUL
  // when turned into a string. Some literals are split, as in "\x7F" "ELF", because a hex escape
  // runs on through every hex digit after it and would swallow the E. Most of the near misses are
  // one byte short or differ in one byte, which pins down how much of a number is compared. An ar
  // archive is executable unless its first member is debian-binary in full; debian-binar falls
  // back to executable.
  const std::vector<Case> cases = {
      {"MZ", B("MZ"), kClassExecutable},
      {"ELF", B("\x7F" "ELF"), kClassExecutable},
      {"Mach-O 32", B("\xCE\xFA\xED\xFE"), kClassExecutable},
      {"Mach-O 64", B("\xCF\xFA\xED\xFE"), kClassExecutable},
      {"Mach-O big-endian 32", B("\xFE\xED\xFA\xCE"), kClassExecutable},
      {"Mach-O big-endian 64", B("\xFE\xED\xFA\xCF"), kClassExecutable},
      {"universal Mach-O", B("\xCA\xFE\xBA\xBE"), kClassExecutable},
      {"WebAssembly", B("\0asm\x01\0\0\0"s), kClassExecutable},
      {"dex", B("dex\n035\0"s), kClassExecutable},
      {"ar library", B("!<arch>\n/               0"), kClassExecutable},
      {"Debian package", B("!<arch>\ndebian-binary   "), kClassCompressed},
      {"ar with debian-binar", B("!<arch>\ndebian-binar"), kClassExecutable},
      {"zip", B("PK\x03\x04"), kClassCompressed},
      {"empty zip", B("PK\x05\x06"), kClassCompressed},
      {"zip in 3 bytes", B("PK\x03"), kNoMagic},
      {"7z", B("7z\xBC\xAF\x27\x1C"), kClassCompressed},
      {"7z in 5 bytes", B("7z\xBC\xAF\x27"), kNoMagic},
      {"rar", B("Rar!\x1A\x07"), kClassCompressed},
      {"gzip", B("\x1F\x8B"), kClassCompressed},
      {"bzip2", B("BZh"), kClassCompressed},
      {"xz", B("\xFD" "7zXZ\0"s), kClassCompressed},
      {"xz in 5 bytes", B("\xFD" "7zXZ"), kNoMagic},
      {"zstd", B("\x28\xB5\x2F\xFD"), kClassCompressed},
      {"lz4", B("\x04\x22\x4D\x18"), kClassCompressed},
      {"JPEG in 3 bytes", B("\xFF\xD8\xFF"), kClassCompressed},
      {"PNG", B("\x89PNG"), kClassCompressed},
      {"GIF87a", B("GIF87a"), kClassCompressed},
      {"GIF89a", B("GIF89a"), kClassCompressed},
      {"GIF in 5 bytes", B("GIF89"), kNoMagic},
      {"WebP", B("RIFF\x10\0\0\0WEBP"s), kClassCompressed},
      {"AVI", B("RIFF\x10\0\0\0AVI "s), kClassCompressed},
      {"RIFF in 11 bytes", B("RIFF\x10\0\0\0WEB"s), kNoMagic},
      {"MP4", B("\0\0\0\x18" "ftypisom"s), kClassCompressed},
      {"Ogg", B("OggS"), kClassCompressed},
      {"FLAC", B("fLaC"), kClassCompressed},
      {"MP3 with ID3", B("ID3"), kClassCompressed},
      {"Matroska", B("\x1A\x45\xDF\xA3"), kClassCompressed},
      {"cabinet", B("MSCF"), kClassCompressed},
      {"WOFF", B("wOFF"), kClassCompressed},
      {"WOFF2", B("wOF2"), kClassCompressed},
      {"MPEG program stream", B("\0\0\x01\xBA"s), kClassCompressed},
      {"Flash zlib", B("CWS"), kClassCompressed},
      {"Flash LZMA", B("ZWS"), kClassCompressed},
      {"RPM", B("\xED\xAB\xEE\xDB"), kClassCompressed},
      {"MPEG transport stream", ts, kClassCompressed},
      {"transport stream in 376 bytes", Cut(ts, 376), kNoMagic},
      {"git pack 2", B("PACK\0\0\0\x02"s), kClassCompressed},
      {"git pack 3", B("PACK\0\0\0\x03"s), kClassCompressed},
      {"git pack 4", B("PACK\0\0\0\x04"s), kNoMagic},
      {"zlib fastest", B("\x78\x01"), kClassCompressed},
      {"zlib default", B("\x78\x9C"), kClassCompressed},
      {"zlib best", B("\x78\xDA"), kClassCompressed},
      {"zlib level 2", B("\x78\x5E"), kNoMagic},
      {"TIFF little-endian", B("II\x2A\0"s), kClassMedia},
      {"TIFF big-endian", B("MM\0\x2A"s), kClassMedia},
      {"WAV", B("RIFF\x10\0\0\0WAVE"s), kClassMedia},
      {"AIFF", B("FORM\x10\0\0\0AIFF"s), kClassMedia},
      {"AIFC", B("FORM\x10\0\0\0AIFC"s), kClassMedia},
      {"IFF 8SVX", B("FORM\x10\0\0\08SVX"s), kNoMagic},
      {"DICOM", dicom, kClassMedia},
      {"DICOM in 131 bytes", Cut(dicom, 131), kNoMagic},
      {"SQLite", B("SQLite format 3\0"s), kClassMedia},
      {"SQLite without its NUL", B("SQLite format 3"), kNoMagic},
      {"Sun audio", B(".snd"), kClassMedia},
      {"Photoshop", B("8BPS"), kClassMedia},
      {"FITS", B("SIMPLE  =                    T"), kClassMedia},
      {"FITS in 8 bytes", B("SIMPLE  "), kNoMagic},
      {"BMP whose size is the length", bmp, kClassMedia},
      {"BMP of another size", bmp_other_size, kNoMagic},
      {"BMP in 13 bytes", bmp13, kNoMagic},
      {"PBM", B("P4\n"), kClassMedia},
      {"PGM", B("P5 "), kClassMedia},
      {"PPM", B("P6\n"), kClassMedia},
      {"ASCII PPM", B("P3\n"), kNoMagic},
      {"P6 without a separator", B("P6x"), kNoMagic},
      {"binary property list", B("bplist00"), kClassBinary},
      {"one byte", B("M"), kNoMagic},
      {"text", B("hello world"), kNoMagic},
      {"nothing", Bytes{}, kNoMagic},
  };
  for (const Case& c : cases) {
    // No row expects kClassCode, so a match that returns true without setting out fails as well.
    FileClass out = kClassCode;
    const bool found = MagicClass(c.data.data(), c.data.size(), &out);
    // Folds the result and the class into one number: -1 stands for no match and is not the value
    // of a class.
    EXPECT_EQ(found ? static_cast<int>(out) : kNoMagic, c.expected) << c.name;
  }
}

// ---- Text scan ----

TEST(LooksLikeText, Cases) {
  Bytes gap = TextWithControls(1 << 20, 1 << 30);  // windows at 0, 69632, ...
  // These are exactly the 65536 bytes between the first window, which ends at 4096, and the
  // second, which starts at 69632. The scan must not see them.
  std::fill(gap.begin() + 4096, gap.begin() + 69632, 0);
  Bytes first_window = gap;
  // Now the first window is all NUL. With windows of 4096 bytes, 1 MiB holds 16 of them, the last
  // at 15 * 69632 = 1044480, so 4096 of 65536 sampled bytes are bad. That is 6.25 %, far beyond
  // what is still taken for text.
  std::fill(first_window.begin(), first_window.begin() + 4096, 0);
  Bytes tail = TextWithControls(65536, 1 << 30);
  // The NULs lie past the first 4096 bytes, and a second window would start only at 69632, beyond
  // the end. They are 1000 of 65536 bytes, about 1.5 %, and can turn the result only if data of
  // this size is read completely.
  std::fill(tail.end() - 1000, tail.end(), 0);
  Bytes high(4000);
  // Runs through all values from 128 to 255, so that no byte of the upper half may count as a
  // control byte. Text in UTF-8 or in an older 8-bit encoding depends on that.
  for (u64 i = 0; i < high.size(); ++i) high[i] = static_cast<u8>(128 + i % 128);
  struct Case {
    const char* name;
    Bytes data;
    bool expected;
  };
  // The rows bracket the limit: 100 control bytes in 10000 are refused and 50 are accepted. Tab,
  // line feed, form feed and carriage return do not count, while DEL does. Empty data is not text,
  // which is why an empty file without a known extension ends up as binary.
  const std::vector<Case> cases = {
      {"nothing", Bytes{}, false},
      {"a line", B("hello\n"), true},
      {"tab, carriage return, line and form feed", B("a\tb\r\n\f"), true},
      {"2 % control bytes", TextWithControls(10000, 50), false},
      {"1 % control bytes", TextWithControls(10000, 100), false},
      {"0.5 % control bytes", TextWithControls(10000, 200), true},
      {"2 % DEL", TextWithControls(10000, 50, 127), false},
      {"2 % NUL", TextWithControls(10000, 50, 0), false},
      {"bytes above 127", high, true},
      {"NULs between the sampled windows", gap, true},
      {"NULs in the first window", first_window, false},
      {"64 KiB: every byte sampled", tail, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LooksLikeText(c.data.data(), c.data.size()), c.expected) << c.name;
  }
}

TEST(Classify, NameThenMagicThenScan) {
  struct Case {
    std::string name;
    Bytes data;
    FileClass file_class;
    ClassSource source;
  };
  const Bytes text = B("Plain ASCII text.\n");
  // A known extension wins even against the contents: text in photo.JPG stays compressed and an
  // ELF in script.sh stays code. The magic number is asked only when the name says nothing, as for
  // ls, and the scan comes last. a.mo passes through all three, as its extension is unlisted, its
  // first bytes match no magic number and its NULs fail the scan.
  const std::vector<Case> cases = {
      {"README", text, kClassText, kClassByScan},
      {"README", TextWithControls(5000, 50), kClassBinary, kClassByScan},
      {"empty.unknownext", Bytes{}, kClassBinary, kClassByScan},
      {"photo.JPG", B("\xFF\xD8\xFF\xE0"), kClassCompressed, kClassByExtension},
      {"photo.JPG", text, kClassCompressed, kClassByExtension},
      {"ls", Cut(kavtest::SampleElf(), 4096), kClassExecutable, kClassByMagic},
      {"x/.hidden", text, kClassText, kClassByScan},
      {"name.", text, kClassText, kClassByScan},
      {"script.sh", Cut(kavtest::SampleElf(), 4096), kClassCode, kClassByExtension},
      {"a.mo", B("\xDE\x12\x04\x95\0\0\0\0"s), kClassBinary, kClassByScan},
  };
  for (const Case& c : cases) {
    // Starts with a source that no row expects, so that a call which does not report its source is
    // noticed.
    ClassSource source = kClassByMembers;
    EXPECT_EQ(Classify(c.name, c.data.data(), c.data.size(), &source), c.file_class) << c.name;
    EXPECT_EQ(source, c.source) << c.name;
    // The source is optional: a null pointer must give the same class.
    EXPECT_EQ(Classify(c.name, c.data.data(), c.data.size(), nullptr), c.file_class) << c.name;
  }
}

// ---- Tar headers and the tar walk ----

TEST(TarHeaderValid, ChecksumForms) {
  const Bytes plain = TarHeader("src/main.c", 1234, '0');
  // Applies one change to a fresh copy of the valid header, so the rows cannot influence each
  // other.
  const auto with = [&](auto change) {
    Bytes h = plain;
    change(h);
    return h;
  };
  struct Case {
    const char* name;
    Bytes header;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"six digits, NUL, space", plain, true},
      {"seven digits and NUL", with([](Bytes& h) { Reseal(h, "%07o", 8); }), true},
      {"leading spaces, trailing space", with([](Bytes& h) { Reseal(h, "  %05o ", 8); }), true},
      {"leading NULs", with([](Bytes& h) {
         Reseal(h, "  %05o ", 8);
         // Replaces the two leading spaces after the sum was written. The sum stays right because
         // a tar checksum counts its own eight bytes as spaces, whatever they hold.
         h[148] = h[149] = 0;
       }),
       true},
      {"checksum one off", with([](Bytes& h) { h[153]++; }), false},
      {"a byte changed", with([](Bytes& h) { h[300]++; }), false},
      {"not an octal digit first", with([](Bytes& h) { h[148] = '8'; }), false},
      {"no digit at all", with([](Bytes& h) { std::memset(h.data() + 148, ' ', 8); }), false},
      {"empty name", with([](Bytes& h) {
         // Resealed after the name is wiped, so the checksum is right and only the empty name can
         // refuse the header.
         h[0] = 0;
         std::memset(h.data() + 1, 0, 99);
         Reseal(h, "%06o", 6);
       }),
       false},
      {"zero block", Bytes(512, 0), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TarHeaderValid(c.header.data()), c.expected) << c.name;
    // A single header block is enough for IsTar, so for 512 bytes both functions must agree. One
    // byte less is refused below, even with a good header.
    EXPECT_EQ(IsTar(c.header.data(), c.header.size()), c.expected) << c.name;
  }
  EXPECT_FALSE(IsTar(plain.data(), 511));
}

TEST(TarMajorityClass, Cases) {
  const Bytes elf = Cut(kavtest::SampleElf(), 3000);
  Bytes base256 = TarHeader("big.so", 0, '0');
  std::fill(base256.begin() + 124, base256.begin() + 136, 0);
  // The high bit in the first byte of the size field marks a binary number in place of octal
  // digits. The last two bytes give 0x03E8 = 3 * 256 + 232 = 1000, stored with the highest byte
  // first.
  base256[124] = 0x80;
  base256[134] = 0x03, base256[135] = 0xE8;  // 1000
  Reseal(base256, "%06o", 6);
  Bytes many;
  {
    Tar tar;
    // 4096 members of one byte fill the limit of the walk. If late.so were counted as well, its
    // 100000 bytes would outweigh the 4096 bytes of text and make the result executable.
    for (int i = 0; i < 4096; ++i) tar.File("t" + std::to_string(i) + ".txt", B("x"));
    many = tar.File("late.so", Bytes(100000, 1)).End();
  }
  struct Case {
    const char* name;
    Bytes stream;
    bool result;
    // Rows that return false expect kClassBinary, the value the loop starts with, so they pass
    // whether out is left alone or set to that.
    FileClass out;
    // Whether text and code members together carry the vote. It is true for the tie below, where
    // text holds 1000 of 2000 bytes, and false where text holds only 400 of 1000.
    bool textual;
  };
  // Members vote with their size, not their number, and half of the bytes is enough: 1000 to 1000
  // is a tie that the lower class value wins, while 100 of 300 is too little. A long name replaces
  // the name of the next member that has data, and only that one. With x.c used once, a.so brings
  // 100 bytes of code and b.so 150 executable bytes, so executable wins; used twice, it would make
  // both code. Types '0', '7' and NUL count as files, whereas the 700 bytes of type '1' are
  // skipped.
  const std::vector<Case> cases = {
      {"C sources", Tar().File("a.c", Bytes(1000, 'x')).File("b.h", Bytes(500, 'y')).End(), true,
       kClassCode, true},
      {"60 % executables", Tar().File("lib.so", Bytes(600, 1)).File("n.txt", Bytes(400, 'a')).End(),
       true, kClassExecutable, false},
      {"a tie goes to the lower class",
       Tar().File("x.so", Bytes(1000, 1)).File("y.txt", Bytes(1000, 'a')).End(), true, kClassText,
       true},
      {"no class holds half",
       Tar().File("a.txt", Bytes(100, 'a')).File("b.so", Bytes(100, 1)).File("c.png", Bytes(100, 1))
           .End(),
       false, kClassBinary, false},
      {"members classed by content",
       Tar().File("tool", elf).File("README", Bytes(1000, 'a')).End(), true, kClassExecutable,
       false},
      {"the walk stops at a zero block",
       Tar().File("a.txt", Bytes(100, 'a')).Raw(Bytes(512, 0)).File("b.so", Bytes(5000, 1)).End(),
       true, kClassText, true},
      {"the walk stops at a member passing the end",
       Join(Tar().File("a.txt", Bytes(100, 'a')).bytes(), TarHeader("b.so", 100000, '0')), true,
       kClassText, true},
      {"a last member without padding", Join(TarHeader("a.c", 100, '0'), Bytes(100, 'a')), true,
       kClassCode, true},
      {"a long name",
       Tar().LongName("dir/long/file.c").File("file.bin", SampleRandom(900, 1)).End(), true,
       kClassCode, true},
      {"a long name outlives an empty member",
       Tar().LongName("x.c").File("empty.txt", {}).File("data.bin", SampleRandom(900, 1)).End(),
       true, kClassCode, true},
      {"a long name is used once",
       Tar().LongName("x.c").File("a.so", Bytes(100, 1)).File("b.so", Bytes(150, 1)).End(), true,
       kClassExecutable, false},
      {"base-256 size", Join(Join(base256, Bytes(1000, 1)), Bytes(1024 + 24, 0)), true,
       kClassExecutable, false},
      {"folders, links and other flags are passed",
       Tar().Special("dir/", '5').Special("link", '2').File("blob.so", Bytes(700, 1), '1')
           .File("a.c", Bytes(10, 'a'), '7').File("b.c", Bytes(10, 'a'), '\0').End(),
       true, kClassCode, true},
      {"at most 4096 members", many, true, kClassText, true},
      {"no tar", SampleRandom(4096, 3), false, kClassBinary, false},
      {"empty members only", Tar().File("a.so", {}).File("b.txt", {}).End(), false, kClassBinary,
       false},
  };
  for (const Case& c : cases) {
    FileClass out = kClassBinary;
    // Starts as the opposite of the expected value, so textual must be written in every case, also
    // when the function returns false.
    bool textual = !c.textual;
    EXPECT_EQ(TarMajorityClass(c.stream.size(), Over(c.stream), &out, &textual), c.result)
        << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(textual, c.textual) << c.name;
    EXPECT_EQ(TarMajorityClass(c.stream.size(), Over(c.stream), &out, nullptr), c.result)
        << c.name;
  }
}

TEST(TarMajorityClass, FailedReadEndsTheWalkWithWhatItGathered) {
  const Bytes stream = Tar().File("a.txt", Bytes(100, 'a')).File("b.so", Bytes(5000, 1)).End();
  // The first 1024 bytes hold the header of a.txt and its 100 bytes padded to a block. The header
  // of b.so follows at 1024 and cannot be read, so its 5000 bytes never enter the vote and text
  // wins.
  const ReadCallback first_kilobyte = [&](u64 offset, u8* buffer, u64 n) {
    if (offset + n > 1024) return false;
    std::memcpy(buffer, stream.data() + offset, n);
    return true;
  };
  FileClass out = kClassBinary;
  EXPECT_TRUE(TarMajorityClass(stream.size(), first_kilobyte, &out, nullptr));
  EXPECT_EQ(out, kClassText);
  // A stream size below what the bytes hold also ends the walk.
  EXPECT_TRUE(TarMajorityClass(1024 + 100, Over(stream), &out, nullptr));
  EXPECT_EQ(out, kClassText);
}

// Damaged tar streams: every field of the first headers corrupted in turn
// never reads outside the stream or loops.
TEST(TarMajorityClass, DamagedStreamsStayInBounds) {
  const Bytes original = Tar().LongName("d/x.c").File("a.c", Bytes(700, 'a'))
                             .File("b.so", Bytes(600, 1)).End();
  // A fixed start makes the damage the same on every run, so a failing trial can be repeated.
  u64 state = 5;
  for (int trial = 0; trial < 3000; ++trial) {
    Bytes stream = original;
    for (int k = 0; k < 4; ++k) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // Place and value come from the upper bits because the low bits of such a generator repeat
      // after short periods. The modulus keeps the damage within the first four blocks of 512
      // bytes.
      stream[(state >> 33) % 2048] = static_cast<u8>(state >> 56);
    }
    // Reseal the damaged headers so that the walk looks at their fields.
    for (u64 at = 0; at + 512 <= 2048; at += 512) {
      // Each of the four blocks is treated as a header, whatever it holds. Without a matching
      // checksum the walk would stop at the first damaged header and its size and type fields
      // would go untested.
      Bytes h(stream.begin() + at, stream.begin() + at + 512);
      Reseal(h, "%06o", 6);
      std::copy(h.begin(), h.end(), stream.begin() + at);
    }
    u64 reads = 0;
    const ReadCallback read = [&](u64 offset, u8* buffer, u64 n) {
      ++reads;
      // These checks record a failure but do not stop the function, so the test after them still
      // has to return before memcpy could run past the stream.
      EXPECT_LE(offset, stream.size());
      EXPECT_LE(n, stream.size() - offset);
      if (offset > stream.size() || n > stream.size() - offset) return false;
      std::memcpy(buffer, stream.data() + offset, n);
      return true;
    };
    FileClass out;
    bool textual;
    // The result is ignored, since damage may turn the vote either way. What counts is where the
    // walk reads and how often.
    TarMajorityClass(stream.size(), read, &out, &textual);
    // Allows two reads for each 512-byte block and two more. A walk that stops advancing, for
    // instance on a size that wraps around, would go beyond this.
    EXPECT_LE(reads, 2 * stream.size() / 512 + 2);
  }
}

// ---- Names, listing names and whole-file filter predicates ----

TEST(ClassNames, Listing) {
  // The position is the numeric value of the class. The order matters beyond the listing: text
  // comes before executable, which decides the tie in the tar vote.
  const char* classes[] = {"text", "executable", "media", "compressed", "binary", "code"};
  for (u8 c = 0; c < 6; ++c) EXPECT_STREQ(ClassName(c), classes[c]);
  // Values outside the enumeration must still give a printable name rather than read past a table.
  EXPECT_STREQ(ClassName(6), "unknown");
  EXPECT_STREQ(ClassName(255), "unknown");
  const char* sources[] = {"extension", "magic", "scan", "members"};
  for (u8 s = 0; s < 4; ++s) EXPECT_STREQ(ClassSourceName(static_cast<ClassSource>(s)), sources[s]);
  EXPECT_STREQ(ClassSourceName(static_cast<ClassSource>(4)), "?");
}

TEST(FilterNames, WorksheetAndJpegPredicates) {
  // The name must end in .xml and lie directly in a folder called exactly worksheets, at any
  // depth. Case and the kind of slash do not matter, and even an empty stem is accepted.
  const std::vector<std::pair<std::string, bool>> sheets = {
      {"xl/worksheets/sheet1.xml", true},
      {"XL\\Worksheets\\Sheet1.XML", true},
      {"worksheets/a.xml", true},
      {"a/b/worksheets/.xml", true},
      {"xl/worksheets/_rels/sheet1.xml.rels", false},
      {"xl/worksheets/sub/a.xml", false},
      {"xl/myworksheets/a.xml", false},
      {"xl/worksheets/a.xmlx", false},
      {"xl/worksheets.xml", false},
      {"sheet1.xml", false},
  };
  for (const auto& [name, expected] : sheets) EXPECT_EQ(XlsxSheetName(name), expected) << name;

  const Bytes sheet = B("<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml\">");
  EXPECT_TRUE(LooksLikeXlsxSheet(sheet.data(), sheet.size()));
  EXPECT_FALSE(LooksLikeXlsxSheet(sheet.data(), 30));
  const Bytes no_word = B("<sheet xmlns=\"spreadsheetml\">");
  EXPECT_FALSE(LooksLikeXlsxSheet(no_word.data(), no_word.size()));
  EXPECT_FALSE(LooksLikeXlsxSheet(nullptr, 0));

  // Here .jpg counts as a JPEG name, unlike in ClassExtension, where a name that starts with its
  // only dot has no extension.
  const std::vector<std::pair<std::string, bool>> jpegs = {
      {"a.jpg", true},     {"B.JPEG", true},     {"x.jpe", true},       {"y.JFIF", true},
      {".jpg", true},      {"a.jpg/b", false},   {"dir.jpg\\f", false}, {"a.png", false},
      {"jpg", false},      {"a.jpg.gz", false},  {"a.", false},
  };
  for (const auto& [name, expected] : jpegs) EXPECT_EQ(JpegName(name), expected) << name;
  const Bytes jpeg = B("\xFF\xD8\xFF\xE0");
  EXPECT_TRUE(LooksLikeJpeg(jpeg.data(), 4));
  // Needs four bytes, although MagicClass already accepts the first three as a JPEG.
  EXPECT_FALSE(LooksLikeJpeg(jpeg.data(), 3));
  const Bytes png = B("\x89PNG");
  EXPECT_FALSE(LooksLikeJpeg(png.data(), 4));
}

// ---- The class phase ----

// Files in memory, by entry index; records what was opened and read, and
// fails, refuses a handle or throws on request.
class MemoryFiles final : public EntryReader {
 public:
  explicit MemoryFiles(std::vector<Bytes> files)
      : files_(std::move(files)), reads(files_.size()), opened(files_.size(), false),
        failing(files_.size(), false), absent(files_.size(), false),
        throwing(files_.size(), false) {}

  bool Read(u64 index, u64 offset, u8* buffer, u64 n) override {
    return ReadAt(index, offset, buffer, n);
  }
  bool ReadAt(u64 index, u64 offset, u8* buffer, u64 n) override {
    // Checked before anything else, because every vector below is indexed without a check of its
    // own.
    if (index >= files_.size()) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the outcome is known, so reads that fail or throw show up in the list too.
      reads[index].push_back({offset, n});
    }
    // Stands outside the locked block and imitates a failed allocation in the middle of a worker's
    // read.
    if (throwing[index]) throw std::bad_alloc();
    const Bytes& f = files_[index];
    if (failing[index] || offset > f.size() || n > f.size() - offset) return false;
    // Reading nothing from an empty file may involve null pointers, which memcpy must not be given
    // even for a length of 0.
    if (n > 0) std::memcpy(buffer, f.data() + offset, n);
    return true;
  }
  std::unique_ptr<Handle> OpenFile(u64 index) override {
    {
      // The lock is needed even though workers set different elements: a vector<bool> packs its
      // elements as bits, so neighbours share memory and unlocked writes would race.
      std::lock_guard<std::mutex> lock(mutex_);
      opened[index] = true;
    }
    // The attempt has already been noted, so a refused file still counts as opened.
    if (absent[index]) return nullptr;
    return EntryReader::OpenFile(index);
  }

 private:
  // Must stay declared before the public vectors. Members are initialised in the order of
  // declaration, and the others take their length from files_.size().
  std::vector<Bytes> files_;
  std::mutex mutex_;

 public:
  std::vector<std::vector<std::pair<u64, u64>>> reads;
  std::vector<bool> opened;
  // This and the next two vectors are set by a test before the phase starts and only read by the
  // workers, which is why they are used without the lock.
  std::vector<bool> failing;
  std::vector<bool> absent;
  std::vector<bool> throwing;
};

// Entries and their bytes under a common index: entries[i] describes files[i]. Both adding methods
// push to both vectors to keep them in step, and return the new index.
struct Tree {
  std::vector<Entry> entries;
  std::vector<Bytes> files;

  u32 File(const std::string& name, const Bytes& data) {
    Entry e;
    e.name = name;
    e.size = data.size();
    entries.push_back(e);
    files.push_back(data);
    return static_cast<u32>(entries.size() - 1);
  }
  u32 Add(const Entry& e) {
    entries.push_back(e);
    // Leaves an empty slot, whatever size the entry claims. A test that wants the entry to be
    // readable has to fill files at the returned index itself.
    files.emplace_back();
    return static_cast<u32>(entries.size() - 1);
  }
};

// A 32-bit ARM ELF of 69632 bytes whose code is sampled beyond its first
// 4096 bytes: ARM only when those samples can be read.
Bytes ArmElf() {
  Bytes b(4096 + 65536, 0);
  // Class, byte order and version follow the mark: a 32-bit file with its lowest byte first. The
  // offsets used below hold only for that layout.
  std::memcpy(b.data(), "\x7F" "ELF\x01\x01\x01", 7);
  b[16] = 2, b[18] = 40;
  Put32(b, 24, 0x8000);
  Put32(b, 28, 52);
  b[42] = 32, b[44] = 1;
  // The single program header starts at 52, right after the file header. It describes a loadable,
  // executable segment that begins at 4096 in the file and is 65536 bytes long, which together
  // make up the whole 69632 bytes.
  Put32(b, 52, 1);
  Put32(b, 56, 4096);
  Put32(b, 68, 65536);
  Put32(b, 76, 5);
  // Eight ARM branch-with-link instructions at 12288, which is 8192 bytes into the segment. The
  // rest of the code is zero, so a reader that stops before 12288 finds no sign of ARM.
  for (int i = 0; i < 8; ++i) Put32(b, 12288 + 4 * i, 0xEB000010);
  return b;
}

Bytes Bmp24(u32 pixels) {
  // Despite its name, pixels counts the bytes after the 54-byte header, so Bmp24(12) is 66 bytes
  // long.
  Bytes b(54 + pixels, 0);
  b[0] = 'B', b[1] = 'M';
  // Has to equal the real length, or the data would not be recognised as a bitmap by its magic
  // number.
  Put32(b, 2, static_cast<u32>(b.size()));
  Put32(b, 14, 40);
  b[28] = 24;
  return b;
}

Bytes Wav8() {
  Bytes b(64, 0x80);
  // The explicit length of 24 carries the NULs along, where a string copy would stop at the first
  // one. The size field 0x38 is 56, the 64 bytes less the 8 before the counted part.
  std::memcpy(b.data(), "RIFF\x38\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0", 24);
  b[34] = 8, b[35] = 0;
  return b;
}

u32 IndexOf(const Tree& t, const std::string& name) {
  for (u32 i = 0; i < t.entries.size(); ++i) {
    if (t.entries[i].name == name) return i;
  }
  // Marks the test as failed but does not end it; the index 0 returned afterwards only lets the
  // caller go on.
  ADD_FAILURE() << name;
  return 0;
}

constexpr i64 kNotOpened = -1;

struct Expected {
  u32 index;
  FileClass file_class;
  ClassSource source;
  // The meaning depends on the class: a media kind, a machine code kind, or 1 for a confirmed JPEG
  // or worksheet. 0 says there is nothing special.
  u8 kind;
  // A value of 0 means that the file was opened but nothing was read from it.
  i64 head;  // bytes of the first read at offset 0; kNotOpened: never opened
};

TEST(ClassPhase, ClassesEveryKindOfFile) {
  Tree t;
  Entry folder;
  folder.name = "docs";
  folder.is_dir = true;
  const u32 dir = t.Add(folder);
  const Bytes text = Cut(kavtest::SampleText(), 3000);
  const Bytes elf = Cut(kavtest::SampleElf(), 8192);
  const Bytes jpeg = Join(B("\xFF\xD8\xFF\xE0\0\x10JFIF"s), SampleRandom(2000, 1));
  const Bytes sheet_head =
      B("<?xml version=\"1.0\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/"
        "spreadsheetml/2006/main\"><sheetData/></worksheet>");
  // The 600 spaces push the root element behind the 512 bytes that are read of a worksheet, so the
  // sheet is not recognised and its kind stays 0.
  const Bytes late_sheet = Join(Bytes(600, ' '), sheet_head);
  const Bytes c_tar = Tar().File("src/a.c", Cut(kavtest::SampleSource(), 3000))
                          .File("src/a.h", Cut(kavtest::SampleSource(), 900)).End();
  const Bytes bin_tar = Tar().File("bin/tool", Cut(kavtest::SampleElf(), 6000))
                            .File("README", Cut(text, 4000)).End();
  const Bytes text_tar = Tar().File("notes.txt", text).End();
  const Bytes image_tar = Tar().File("a.bmp", Bmp24(3000)).End();
  const Bytes deb =
      B("!<arch>\ndebian-binary   1342177280  0     0     100644  4         `\n2.0\n");
  const Bytes big = TextWithControls(2 << 20, 1 << 30);
  const Bytes ar = B("!<arch>\n/               0           0     0     0       4         `\n");
  const Bytes arm = ArmElf();

  // Elements of a braced list are evaluated from left to right, so the files enter the tree in the
  // order shown. How much is read first depends on what is still unknown. A name that settles
  // everything leaves the file closed, as with main.c or sound.wav. JPEG and worksheet names cost
  // up to 512 bytes to confirm the kind, and executables up to 4096 for the machine. Names that
  // settle nothing cost up to 1 MiB. Worksheets become text although xml is listed as code, which
  // styles.xml shows.
  const std::vector<Expected> expected = {
      {t.File("README", text), kClassText, kClassByScan, 0, 3000},
      {t.File("noise", TextWithControls(3000, 50)), kClassBinary, kClassByScan, 0, 3000},
      {t.File("empty.unknownext", {}), kClassBinary, kClassByScan, 0, 0},
      {t.File("photo.JPG", jpeg), kClassCompressed, kClassByExtension, 1, 512},
      {t.File("fake.jpg", text), kClassCompressed, kClassByExtension, 0, 512},
      {t.File("image.png", B("\x89PNG\r\n\x1A\n")), kClassCompressed, kClassByExtension, 0,
       kNotOpened},
      {t.File("cover", jpeg), kClassCompressed, kClassByMagic, 1, static_cast<i64>(jpeg.size())},
      {t.File("x/.hidden", text), kClassText, kClassByScan, 0, 3000},
      {t.File("name.", text), kClassText, kClassByScan, 0, 3000},
      {t.File("main.c", text), kClassCode, kClassByExtension, 0, kNotOpened},
      // Only part entries take the name of an embedded stream's label.
      {t.File("object", text), kClassText, kClassByScan, 0, 3000},
      {t.File("big", big), kClassText, kClassByScan, 0, 1 << 20},
      {t.File("src.tar", c_tar), kClassCode, kClassByMembers, 0, static_cast<i64>(c_tar.size())},
      {t.File("bins.tar", bin_tar), kClassExecutable, kClassByMembers, 0,
       static_cast<i64>(bin_tar.size())},
      // A tar of plain text becomes code: text and code members together
      // decide for it.
      {t.File("notes.tar", text_tar), kClassCode, kClassByMembers, 0,
       static_cast<i64>(text_tar.size())},
      // Media members are a majority, but only executable or textual members
      // change the class.
      {t.File("images.tar", image_tar), kClassBinary, kClassByScan, 0,
       static_cast<i64>(image_tar.size())},
      {t.File("pkg", deb), kClassCompressed, kClassByMagic, 0, static_cast<i64>(deb.size())},
      {t.File("libx.a", ar), kClassExecutable, kClassByExtension, kCodeUnknown,
       static_cast<i64>(ar.size())},
      {t.File("app.exe", elf), kClassExecutable, kClassByExtension, kCodeX64, 4096},
      {t.File("tool", elf), kClassExecutable, kClassByMagic, kCodeX64, 8192},
      {t.File("lib/arm.so", arm), kClassExecutable, kClassByExtension, kCodeArm, 4096},
      {t.File("sound.wav", Wav8()), kClassMedia, kClassByExtension, kMediaWav, kNotOpened},
      {t.File("raw.bmp", B("not a bitmap")), kClassMedia, kClassByExtension, kMediaBmp,
       kNotOpened},
      {t.File("pic", Bmp24(12)), kClassMedia, kClassByMagic, kMediaBmp, 66},
      {t.File("xl/worksheets/sheet1.xml", sheet_head), kClassText, kClassByExtension, 1,
       static_cast<i64>(sheet_head.size())},
      {t.File("xl/worksheets/sheet2.xml", late_sheet), kClassText, kClassByExtension, 0, 512},
      {t.File("xl/styles.xml", sheet_head), kClassCode, kClassByExtension, 0, kNotOpened},
  };
  // The read callback keeps to the entry's size: this file's code samples
  // lie beyond the 8192 bytes the entry claims, though the reader has them.
  const u32 cut = t.File("lib/cut.so", arm);
  // The ARM instructions start at 12288, beyond this size, so the same bytes that give kCodeArm
  // for lib/arm.so must give kCodeArmThumb here.
  t.entries[cut].size = 8192;
  // Part entries of embedded streams: page descriptions and object data are
  // code.
  Entry part;
  part.part = true;
  part.name = "pdf stream";
  part.size = text.size();
  const u32 pdf = t.Add(part);
  t.files[pdf] = text;
  // The ordinary file of the same name and contents above stays text; only the part flag makes
  // this one code.
  part.name = "object";
  const u32 object = t.Add(part);
  t.files[object] = text;
  part.name = "notes";
  const u32 notes = t.Add(part);
  t.files[notes] = text;
  part.name = "pdf stream";
  part.size = 3000;
  const u32 binary_pdf = t.Add(part);
  // The label alone does not make code: random bytes under the same name have to stay binary.
  t.files[binary_pdf] = SampleRandom(3000, 9);
  // Untouched: a link, a rebuilt file; duplicates take their target's class.
  Entry link;
  link.name = "latest";
  link.link = "tool";
  // Unusual values for a link, set beforehand so that any overwriting by the phase becomes
  // visible.
  link.file_class = kClassMedia;
  link.class_source = kClassByMagic;
  const u32 link_index = t.Add(link);
  Entry rebuilt;
  rebuilt.name = "bundle.zip";
  // Claims 100 bytes while its slot in files is empty, so an attempt to read them would fail the
  // whole phase.
  rebuilt.size = 100;
  rebuilt.rebuilt = true;
  const u32 rebuilt_index = t.Add(rebuilt);
  Entry duplicate;
  duplicate.name = "copy";
  duplicate.size = elf.size();
  // Points to a file that is classed by its contents, so the class can only be right here if the
  // target's result is taken over.
  duplicate.duplicate_of = IndexOf(t, "tool");
  const u32 duplicate_index = t.Add(duplicate);

  for (int workers : {1, 8}) {
    // The phase writes its results into the entries, so each round needs a fresh copy; otherwise
    // the second could pass on the results of the first. The reader is new for the same reason.
    std::vector<Entry> entries = t.entries;
    MemoryFiles reader(t.files);
    std::vector<u8> kinds;
    std::string error;
    ASSERT_TRUE(ClassPhase(entries, reader, workers, nullptr, &kinds, &error)) << error;
    // One kind for each entry, folders and links included, so that kinds can be indexed like
    // entries.
    ASSERT_EQ(kinds.size(), entries.size());
    for (const Expected& x : expected) {
      const Entry& e = entries[x.index];
      EXPECT_EQ(e.file_class, x.file_class) << e.name;
      EXPECT_EQ(e.class_source, x.source) << e.name;
      EXPECT_EQ(kinds[x.index], x.kind) << e.name;
      if (x.head == kNotOpened) {
        EXPECT_FALSE(reader.opened[x.index]) << e.name;
        continue;
      }
      EXPECT_TRUE(reader.opened[x.index]) << e.name;
      const auto& reads = reader.reads[x.index];
      if (x.head == 0) {
        EXPECT_TRUE(reads.empty()) << e.name;
      } else {
        ASSERT_FALSE(reads.empty()) << e.name;
        // Only the first read is fixed. Tar walks and code samples may add further ones behind it.
        EXPECT_EQ(reads[0], (std::pair<u64, u64>{0, static_cast<u64>(x.head)})) << e.name;
      }
    }
    EXPECT_EQ(reader.reads[IndexOf(t, "big")].size(), 1u);  // the 1 MiB head only
    EXPECT_EQ(kinds[cut], kCodeArmThumb);
    // The reader would serve offsets up to 69632, so keeping to the entry's size is the work of
    // the phase and not of the reader.
    for (const auto& [offset, n] : reader.reads[cut]) EXPECT_LE(offset + n, 8192u);
    EXPECT_EQ(entries[pdf].file_class, kClassCode);
    EXPECT_EQ(entries[object].file_class, kClassCode);
    EXPECT_EQ(entries[notes].file_class, kClassText);
    EXPECT_EQ(entries[binary_pdf].file_class, kClassBinary);
    for (u32 i : {pdf, object, notes, binary_pdf}) EXPECT_EQ(entries[i].class_source, kClassByScan);

    EXPECT_EQ(entries[dir].file_class, kClassBinary);
    EXPECT_EQ(entries[link_index].file_class, kClassMedia);
    EXPECT_EQ(entries[link_index].class_source, kClassByMagic);
    EXPECT_EQ(entries[rebuilt_index].file_class, kClassBinary);
    EXPECT_EQ(entries[rebuilt_index].class_source, kClassByScan);
    EXPECT_EQ(entries[duplicate_index].file_class, kClassExecutable);
    EXPECT_EQ(entries[duplicate_index].class_source, kClassByMagic);
    // The kind is not taken over with the class: tool has kCodeX64, its duplicate has 0.
    EXPECT_EQ(kinds[duplicate_index], 0);
    for (u32 i : {dir, link_index, rebuilt_index, duplicate_index}) EXPECT_FALSE(reader.opened[i]);
  }
}

TEST(ClassPhase, Failures) {
  Tree t;
  const Bytes text = B("plain text\n");
  t.File("a.txt", text);       // 0: known by name, never read
  t.File("first", text);       // 1
  t.File("second", text);      // 2
  t.File("third", text);       // 3
  // Its class is known by name, but the machine kind needs a look inside. A failure here therefore
  // counts, unlike for a.txt.
  t.File("tool.exe", text);    // 4
  struct Case {
    const char* name;
    std::set<u32> failing, absent, throwing;
    bool cancelled;
    std::string error;
  };
  // The error names the failing file with the lowest index, whichever worker met its failure
  // first: of 3 and 2 it is second. A refused handle and a failed read rank alike, so index 1 wins
  // over 3. Cancellation hides a failed read altogether.
  const std::vector<Case> cases = {
      {"failed reads: the lowest index is named", {3, 2}, {}, {}, false, "cannot read second"},
      {"no handle", {}, {4}, {}, false, "cannot read tool.exe"},
      {"no handle and a failed read: the lower index", {3}, {1}, {}, false, "cannot read first"},
      {"cancellation comes first", {1}, {}, {}, true, "cancelled"},
      {"memory runs out", {}, {}, {2}, false, "not enough memory to classify second"},
  };
  for (const Case& c : cases) {
    for (int workers : {1, 4}) {
      std::vector<Entry> entries = t.entries;
      MemoryFiles reader(t.files);
      for (u32 i : c.failing) reader.failing[i] = true;
      for (u32 i : c.absent) reader.absent[i] = true;
      for (u32 i : c.throwing) reader.throwing[i] = true;
      // Set before the phase starts, so the outcome does not depend on timing.
      const std::atomic<bool> cancel{c.cancelled};
      std::vector<u8> kinds;
      std::string error;
      EXPECT_FALSE(ClassPhase(entries, reader, workers, &cancel, &kinds, &error)) << c.name;
      EXPECT_EQ(error, c.error) << c.name;
      // After a cancellation nothing is expected of the entries, as any of them may have been left
      // out.
      if (c.cancelled) continue;
      // The other files were classed all the same (apart from a memory
      // failure, which stops the loop).
      EXPECT_EQ(entries[0].class_source, kClassByExtension) << c.name;
      if (c.throwing.empty()) {
        // Index 4 is left out because tool.exe is executable by its name, not text.
        for (u32 i = 1; i <= 3; ++i) {
          if (!c.failing.count(i) && !c.absent.count(i)) {
            EXPECT_EQ(entries[i].file_class, kClassText) << c.name << " " << i;
          }
        }
      }
    }
  }
}

TEST(ClassPhase, EmptyListAndNoFiles) {
  std::vector<Entry> entries;
  MemoryFiles reader(std::vector<Bytes>{});
  // Starts with an old value, which must be gone afterwards: the phase sets the length itself and
  // does not append.
  std::vector<u8> kinds = {7};
  std::string error;
  EXPECT_TRUE(ClassPhase(entries, reader, 4, nullptr, &kinds, &error));
  EXPECT_TRUE(kinds.empty());
}

// ---- A real Debian tree ----

struct DebianFile {
  const char* path;
  FileClass file_class;
  ClassSource source;
  u8 kind;
};

// Files that every Debian 12 system with this project's packages (see
// scripts/deps) has, and the class a person would give them. Where the rules
// give something a person might not expect, the comment says why.
const DebianFile kDebianFiles[] = {
    {"/usr/bin/ls", kClassExecutable, kClassByMagic, kCodeX64},
    {"/usr/lib/x86_64-linux-gnu/libc.so.6", kClassExecutable, kClassByMagic, kCodeX64},
    {"/usr/lib/x86_64-linux-gnu/libz.so.1", kClassExecutable, kClassByMagic, kCodeX64},
    // An x86-64 object file: the machine is tested before the file type.
    {"/usr/lib/x86_64-linux-gnu/crt1.o", kClassExecutable, kClassByExtension, kCodeX64},
    // A static library is an ar archive; its members' machine code is not
    // looked into.
    {"/usr/lib/x86_64-linux-gnu/libc.a", kClassExecutable, kClassByExtension, kCodeUnknown},
    // libc.so is a linker script (text), but its name says library.
    {"/usr/lib/x86_64-linux-gnu/libc.so", kClassExecutable, kClassByExtension, kCodeUnknown},
    // A shell script without an extension: the text scan knows text, not
    // programs.
    {"/usr/bin/ldd", kClassText, kClassByScan, 0},
    {"/usr/include/stdio.h", kClassCode, kClassByExtension, 0},
    {"/usr/include/zlib.h", kClassCode, kClassByExtension, 0},
    {"/usr/src/googletest/googletest/src/gtest.cc", kClassCode, kClassByExtension, 0},
    {"/usr/lib/x86_64-linux-gnu/perl-base/strict.pm", kClassCode, kClassByExtension, 0},
    {"/usr/share/javascript/jquery-ui-themes/base/jquery-ui.css", kClassCode, kClassByExtension,
     0},
    {"/usr/share/common-licenses/GPL-3", kClassText, kClassByScan, 0},
    // "0" is the extension here, and no list holds it.
    {"/usr/share/common-licenses/Apache-2.0", kClassText, kClassByScan, 0},
    {"/usr/lib/os-release", kClassText, kClassByScan, 0},
    {"/usr/lib/x86_64-linux-gnu/pkgconfig/zlib.pc", kClassText, kClassByScan, 0},
    {"/usr/share/doc/sound-icons/copyright", kClassText, kClassByScan, 0},
    {"/usr/share/doc/libjs-jquery-ui-theme-base/README.Debian", kClassText, kClassByScan, 0},
    {"/usr/share/doc/coreutils/changelog.Debian.gz", kClassCompressed, kClassByExtension, 0},
    {"/usr/share/doc/sound-icons/changelog.Debian.gz", kClassCompressed, kClassByExtension, 0},
    {"/usr/share/javascript/jquery-ui-themes/base/images/ui-icons_444444_256x240.png",
     kClassCompressed, kClassByExtension, 0},
    {"/usr/share/sounds/sound-icons/piano-3.wav", kClassMedia, kClassByExtension, kMediaWav},
    {"/usr/share/zoneinfo/UTC", kClassBinary, kClassByScan, 0},
    {"/usr/lib/x86_64-linux-gnu/gconv/gconv-modules.cache", kClassBinary, kClassByScan, 0},
};

TEST(ClassPhase, RealDebianTree) {
  Tree t;
  for (const DebianFile& f : kDebianFiles) {
    const Bytes data = kavtest::ReadFileBytes(kavtest::HostFile(f.path).string());
    // An empty result is taken as a missing file, so the table may list only files that have
    // contents.
    ASSERT_FALSE(data.empty()) << f.path << " is missing: scripts/deps installs it";
    // Skips the leading slash, since entry names are relative.
    t.File(std::string(f.path + 1), data);
  }
  // A symbolic link of sound-icons is stored as a link and never classed.
  // (Windows sees through the host's links; the link is taken as it stands.)
  const char* link_path = "/usr/share/sounds/sound-icons/prompt";
  Entry link;
  // Skips the leading slash here too. The link comes after all table rows, so their indices stay
  // equal to the table positions.
  link.name = link_path + 1;
  link.link = "prompt.wav";
  const u32 link_index = t.Add(link);
  // The second copy of a library is a duplicate: same class, no kind.
  Entry copy = t.entries[1];
  copy.name = "copy/libc.so.6";
  // Index 1 is libc.so.6, by its place in kDebianFiles. Moving that row means changing this number
  // and the copied entry above. The copy has no bytes of its own in files, so reading it would
  // fail.
  copy.duplicate_of = 1;
  const u32 copy_index = t.Add(copy);

  MemoryFiles reader(t.files);
  std::vector<u8> kinds;
  std::string error;
  ASSERT_TRUE(ClassPhase(t.entries, reader, 4, nullptr, &kinds, &error)) << error;
  for (u32 i = 0; i < std::size(kDebianFiles); ++i) {
    const DebianFile& f = kDebianFiles[i];
    // Names are compared instead of numbers, so a failure prints words such as text or media.
    EXPECT_STREQ(ClassName(t.entries[i].file_class), ClassName(f.file_class)) << f.path;
    EXPECT_STREQ(ClassSourceName(static_cast<ClassSource>(t.entries[i].class_source)),
                 ClassSourceName(f.source))
        << f.path;
    EXPECT_EQ(kinds[i], f.kind) << f.path;
  }
  EXPECT_EQ(t.entries[link_index].file_class, kClassBinary);
  EXPECT_EQ(t.entries[link_index].class_source, kClassByScan);
  EXPECT_FALSE(reader.opened[link_index]);
  EXPECT_EQ(t.entries[copy_index].file_class, kClassExecutable);
  EXPECT_EQ(t.entries[copy_index].class_source, kClassByMagic);
  EXPECT_EQ(kinds[copy_index], 0);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
