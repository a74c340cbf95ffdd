/*
 * Builds the sample archives the tests read, by writing input files into a folder and running
 * shell commands or python3 scripts on them. Two tables hold the data: one of archive formats,
 * which is turned into recipes, and one of recipes written out by test. Both are built on first
 * use and then shared by reference. A caller looks a recipe up by key and hands it with a folder
 * to MakeToolFiles, which writes the inputs before it runs the command. ToolFiles then fetches
 * each result through ToolFixture and fills in those that the command did not leave in the folder.
 */
#include "tests/foreign/tool_recipes.h"

#include <stdexcept>

#include "core/files/fsutil.h"
#include "tests/foreign/fixtures.h"
#include "tests/support/host.h"
#include "tests/support/tar_fixture.h"

namespace kavtest {

namespace fs = std::filesystem;

namespace {

// A block of zeros, then text.
Bytes ZeroStart() {
  // 512 bytes is one tar block, so a reader that looks only at the first block sees nothing but
  // zeros. With 3000 bytes of text behind it the whole is 3512 bytes, which is not a multiple of
  // 512.
  Bytes bytes(512, 0);
  const Bytes text = Text(3000);
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

}  // namespace

// Asking for more than the sample text holds is no error: the count is cut to its size and the
// whole text comes back, so a caller that needs an exact length must not assume `n`.
Bytes Text(size_t n) {
  const Bytes& text = SampleText();
  return Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(n, text.size())));
}

// Built once, on the first call, and handed out by reference, which stays valid until the program
// ends. big.bin is 1048576 + 12345 = 1060921 bytes long. The paths use '/' and start at "top", the
// name that the commands in FormatCases pack.
const Tree& NestedTree() {
  static const Tree tree = {
      {"top/a.txt", Text(60000)},
      {"top/sub/b.bin", SampleRandom(70000, 1)},
      {"top/sub/empty", {}},
      {"top/big.bin", SampleRandom((1 << 20) + 12345, 2)},
  };
  return tree;
}

// These names stand without a folder because the `ar` command in FormatCases lists them one by
// one; renaming one here means changing that command too.
const Tree& FlatTree() {
  static const Tree tree = {
      {"a.txt", Text(30000)},
      {"b.bin", SampleRandom(40000, 3)},
      {"empty", {}},
  };
  return tree;
}

namespace {

// `command` run in `folder` leaves the files `names` there. Each is shared
// as "foreign-<key>-<i>", its position in `names` (see ToolFixture); where
// the tools cannot run, the shared files are written under their names.
bool ToolFiles(const fs::path& folder, const std::string& key, const std::string& command,
               const std::vector<std::string>& names) {
  // The position in `names` is part of the shared name, so reordering a recipe's `made` list gives
  // its files other shared names. For example, the second file of "lzip-members" is
  // "foreign-lzip-members-1".
  const auto shared = [&](size_t i) { return "foreign-" + key + "-" + std::to_string(i); };
  // The command leaves a copy under each shared name, for ToolFixture to hand on.
  std::string line = "(" + command + ")";
  // The parentheses around the command run it in a subshell: a `cd src` inside it does not move
  // these copies, and a command holding `;` still counts as one step before `&&`. The single
  // quotes keep a name such as "..gz" whole, but a name that itself has a single quote would break
  // the line. For "single-unsafe" the line ends in `&& cp '..gz' foreign-single-unsafe-0 && cp
  // 'n.xz.gz' foreign-single-unsafe-1`.
  for (size_t i = 0; i < names.size(); ++i) line += " && cp '" + names[i] + "' " + shared(i);
  bool all = true;
  // Only the first round passes the real command, which leaves the copies for every name at once;
  // later rounds pass `true` and find their copy already there. So index 0 has to come first. With
  // no names the loop does not run, the command is never started and the result is true.
  for (size_t i = 0; i < names.size(); ++i) {
    Bytes bytes;
    const bool made = ToolFixture(folder, i == 0 ? line : "true", shared(i), &bytes);
    // The copy has served once its bytes are read; removing it leaves the folder with the names
    // the recipe promises. Removing a file that is not there is no error.
    fs::remove(folder / shared(i));
    // One failure makes the result false for good, but the loop goes on, so the remaining files
    // are still fetched.
    all = all && made;
    // A file the command made is left as it is; the bytes are written only when the name is
    // absent. The names are UTF-8, and a path built straight from a narrow string would be read in
    // the local code page on Windows, hence the conversion.
    if (made && !fs::exists(folder / mkav::PathFromUtf8(names[i]))) WriteTree(folder, {{names[i], bytes}});
  }
  return all;
}

// `mode` is tarfile's own, such as "w:gz", which picks the compression. The archive goes to "../"
// because FormatRecipe makes the script work inside "src", and adding 'top' takes in all below it.
std::string TarScript(const char* mode, const char* name) {
  return std::string("py:import tarfile\nt = tarfile.open('../") + name + "', '" + mode +
         "')\nt.add('top')\nt.close()\n";
}

// A format case's recipe: its tree in "src", the archive beside it.
ToolRecipe FormatRecipe(const FormatCase& c) {
  ToolRecipe recipe;
  recipe.key = std::string("formats-") + c.label;
  for (const auto& [name, data] : c.flat ? FlatTree() : NestedTree()) recipe.inputs["src/" + name] = data;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test; a "py:" further along does not count.
  recipe.python = c.command.rfind("py:", 0) == 0;
  // Both forms start in the folder above "src", so each moves into it first. The script loses its
  // three-character "py:" mark and gets a chdir in front: "py:import tarfile..." becomes "import
  // os", the chdir, then "import tarfile...".
  recipe.command = recipe.python ? "import os\nos.chdir('src')\n" + c.command.substr(3)
                                 : "cd src && " + c.command;
  recipe.made = {c.archive};
  return recipe;
}

// The rows of `tests` give key, inputs, command, whether it is Python, and the files made, in the
// order ToolRecipe declares them. In "crafted-tar-times", signed 64-bit nanoseconds end near
// 9223372036 seconds, so 10413792000 and -10098172800 both fall outside. GNU format is asked for
// because it can store such values in binary, where eleven octal digits stop at 8589934591 and
// have no sign.
std::vector<ToolRecipe> MakeRecipes() {
  std::vector<ToolRecipe> recipes;
  // Formats without a command have nothing to run, so "lha", "rar4" and "rar5" get no recipe, and
  // looking up "formats-lha" throws.
  for (const FormatCase& c : FormatCases())
    if (!c.command.empty()) recipes.push_back(FormatRecipe(c));
  // Written as UTF-8 bytes, the name does not depend on the compiler's source encoding. A hex
  // escape swallows every hex digit after it, which is why the table splits "\xc3\xb1" from
  // "ame.gz": joined, the 'a' would become part of the escape.
  const std::string wide = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt";  // 日本語.txt
  // Backslashes in scripts pass through C++ and then Python: 'a\\\\b' here is 'a\\b' in the script
  // and names a\b. In "names-utf8-zip" the four bytes replacing XXXX keep the length, so the
  // offsets in the zip still hold. The flags start at byte 6 of a local header and byte 8 of a
  // central one, low byte first; setting 0x08 in byte 7 or 9 therefore sets 0x0800, the mark for
  // UTF-8 names, on a name that is not valid UTF-8.
  const std::vector<ToolRecipe> tests = {
      // Also contents that begin with a zero block, as disk images and
      // sparse files do, and as an empty tar does.
      {"single-raw-names",
       {{"in", Text(100000)}, {"zero-start", ZeroStart()}, {"zeros", Bytes(1 << 20, 0)}},
       "gzip -c in > notes.txt.gz && bzip2 -c in > notes.txt.bz2 && xz -c in > dump.XZ && "
       "xz --format=lzma -c in > n.lzma && lzip -c in > n.lz && zstd -q -c in > n.zst && "
       "compress -c in > n.Z && gzip -c in > x.bin && gzip -c in > '\xc3\xb1" "ame.gz' && "
       "gzip -c zero-start > z.gz && bzip2 -c zero-start > z.bz2 && xz -c zero-start > z.xz && "
       "zstd -q -c zero-start > z.zst && gzip -1 -c zeros > zeros.gz",
       false,
       {"notes.txt.gz", "notes.txt.bz2", "dump.XZ", "n.lzma", "n.lz", "n.zst", "n.Z", "x.bin",
        "\xc3\xb1" "ame.gz", "z.gz", "z.bz2", "z.xz", "z.zst", "zeros.gz"}},
      {"single-unsafe",
       {{"in", Text(5000)}},
       "gzip -c in > ..gz && xz -c in | gzip -c > n.xz.gz",
       false,
       {"..gz", "n.xz.gz"}},
      // An empty tar, also compressed, and as a single compressed file's
      // name has it; a tar whose first header was damaged into zeros.
      {"detect-empty-tar",
       {},
       "import gzip, io, tarfile\n"
       "tarfile.open('none.tar', 'w').close()\n"
       "empty = open('none.tar', 'rb').read()\n"
       "open('none.tar.gz', 'wb').write(gzip.compress(empty))\n"
       "open('none.gz', 'wb').write(gzip.compress(empty))\n"
       "out = io.BytesIO()\n"
       "with tarfile.open(fileobj=out, mode='w') as t:\n"
       "    for name in ['a.txt', 'b.txt']:\n"
       "        t.addfile(tarfile.TarInfo(name))\n"
       "damaged = bytes(512) + out.getvalue()[512:]\n"
       "open('zeroed.tar.gz', 'wb').write(gzip.compress(damaged))\n",
       true,
       {"none.tar", "none.tar.gz", "none.gz", "zeroed.tar.gz"}},
      {"lzip-members",
       {{"h", {'h', 'i', '\n'}}, {"empty", {}}},
       "lzip -c empty > e.lz && lzip -c h > h.lz && cat h.lz e.lz h.lz > heh.lz",
       false,
       {"e.lz", "heh.lz"}},
      // Members of their own for the compressions they are put inside: a
      // short text, random bytes, an empty member, and a tar cut at the
      // boundary of its two entries.
      {"lzip-layers",
       {{"a", {'f', 'i', 'r', 's', 't', '\n'}},
        {"b", SampleRandom(20000, 7)},
        {"empty", {}},
        {"one", Tar().File("d/one.txt", Text(3000)).bytes()},
        {"two", Tar().File("d/two.txt", SampleRandom(5000, 8)).End()}},
       "for f in a b empty one two; do lzip -c $f > $f.lz; done",
       false,
       {"a.lz", "b.lz", "empty.lz", "one.lz", "two.lz"}},
      // Codes of every width up to 16 bits and up to 12, a table filled and
      // cleared (text), one that fills without clearing (random bytes), and
      // the old form without block mode (-C).
      {"compress-widths",
       {{"t", Text(400000)}, {"r", SampleRandom(300000, 9)}},
       "compress -c t > t.Z && compress -b 12 -c t > t12.Z && compress -c r > r.Z && "
       "compress -C -c t > tc.Z",
       false,
       {"t.Z", "t12.Z", "r.Z", "tc.Z"}},
      {"names-utf8-zip",
       {},
       "import zipfile\n"
       "with zipfile.ZipFile('u.zip', 'w') as z:\n"
       "    z.writestr('dir/\\u00fcn\\u00ef.txt', 'one')\n"
       "    z.writestr('caf\\u00e9.txt', 'two')\n"
       "    z.writestr('XXXX.txt', 'three')\n"
       "    z.writestr('last.txt', 'four')\n"
       "data = bytearray(open('u.zip', 'rb').read())\n"
       "data = data.replace(b'XXXX', b'\\xff\\xfe\\x80A')\n"
       "for magic, flags in ((b'PK\\x03\\x04', 7), (b'PK\\x01\\x02', 9)):\n"
       "    at = data.find(magic)\n"
       "    while at >= 0:\n"
       "        data[at + flags] |= 0x08\n"
       "        at = data.find(magic, at + 4)\n"
       "open('bad.zip', 'wb').write(data)\n",
       true,
       {"u.zip", "bad.zip"}},
      {"names-utf16-7z",
       {{wide, Bytes{'x'}}},
       "LC_ALL=C.UTF-8 7z a -bd w.7z " + wide + " > /dev/null",
       false,
       {"w.7z"}},
      {"detect-damaged",
       {{"a.txt", Text(40000)}, {"b.bin", SampleRandom(30000, 4)}},
       "zip -q t.zip a.txt b.bin && 7z a -bd t.7z a.txt b.bin > /dev/null && "
       "gcab -c t.cab a.txt b.bin",
       false,
       {"t.zip", "t.7z", "t.cab"}},
      {"detect-empty-zip", {}, "import zipfile\nzipfile.ZipFile('empty.zip', 'w').close()\n", true,
       {"empty.zip"}},
      {"crafted-zip-names",
       {},
       "import zipfile\n"
       "z = zipfile.ZipFile('c.zip', 'w')\n"
       "for name, data in [('../evil.txt', 'e'), ('/abs/x', 'x'), ('a\\\\b', 'b'),\n"
       "                   ('dup', 'one'), ('dup', 'two'), ('d', 'file'),\n"
       "                   ('d/', ''), ('e/', ''), ('e/', ''), ('./', '')]:\n"
       "    z.writestr(zipfile.ZipInfo(name), data)\n"
       "z.close()\n",
       true,
       {"c.zip"}},
      {"crafted-tar-links",
       {},
       "import tarfile, io\n"
       "t = tarfile.open('c.tar', 'w')\n"
       "def add(name, kind, data=b'', link=''):\n"
       "    i = tarfile.TarInfo(name); i.type = kind; i.size = len(data); i.linkname = link\n"
       "    t.addfile(i, io.BytesIO(data) if data else None)\n"
       "add('./', tarfile.DIRTYPE)\n"
       "add('f', tarfile.REGTYPE, b'data')\n"
       "add('h1', tarfile.LNKTYPE, link='f')\n"
       "add('h2', tarfile.LNKTYPE, link='missing')\n"
       "add('dir', tarfile.DIRTYPE)\n"
       "add('h3', tarfile.LNKTYPE, link='dir')\n"
       "add('out', tarfile.SYMTYPE, link='../../outside')\n"
       "add('abs', tarfile.SYMTYPE, link='/etc/passwd')\n"
       "add('nolink', tarfile.SYMTYPE, link='')\n"
       "add('dev', tarfile.CHRTYPE)\n"
       "add('../evil', tarfile.REGTYPE, b'evil')\n"
       "add('/tmp-abs', tarfile.REGTYPE, b'abs')\n"
       "add('h4', tarfile.LNKTYPE, link='h1')\n"
       "add('l', tarfile.SYMTYPE, link='f')\n"
       "add('h5', tarfile.LNKTYPE, link='l')\n"
       "add('h6', tarfile.LNKTYPE, link='later')\n"
       "add('later', tarfile.REGTYPE, b'later')\n"
       "t.close()\n",
       true,
       {"c.tar"}},
      // Names Linux files have and Windows cannot hold; and names rooted as
      // Windows paths are, which a tool made on Windows, beside one that is not.
      {"crafted-tar-linux-names",
       {},
       "import tarfile, io\n"
       "def make(archive, names):\n"
       "    with tarfile.open(archive, 'w') as t:\n"
       "        for name in names:\n"
       "            i = tarfile.TarInfo(name); i.size = len(name)\n"
       "            t.addfile(i, io.BytesIO(name.encode()))\n"
       "make('names.tar', ['names/colon:x', 'names/back\\\\slash', 'names/q?.txt', 'names/CON',\n"
       "                   'names/up\\\\..\\\\..\\\\x', 'd:rel'])\n"
       "make('rooted.tar', ['C:\\\\x', 'c:/y', 'D:', '\\\\rooted', '\\\\\\\\server\\\\share\\\\z', 'kept'])\n",
       true,
       {"names.tar", "rooted.tar"}},
      // Each tool stores the hard links its own way.
      // Names that cannot all be made: a file where earlier entries need a
      // folder, entries under a file, a folder where a file is.
      {"crafted-tar-clash",
       {},
       "import tarfile, io\n"
       "t = tarfile.open('c.tar', 'w')\n"
       "def add(name, data=b'', kind=tarfile.REGTYPE):\n"
       "    i = tarfile.TarInfo(name); i.type = kind; i.size = len(data)\n"
       "    t.addfile(i, io.BytesIO(data) if data else None)\n"
       "add('x/y.txt', b'under x')\n"
       "add('x', b'file x')\n"
       "add('f', b'file f')\n"
       "add('f/g.txt', b'under f')\n"
       "add('f', kind=tarfile.DIRTYPE)\n"
       "add('d', kind=tarfile.DIRTYPE)\n"
       "add('d/e.txt', b'in d')\n"
       "add('xy', b'beside x')\n"
       "t.close()\n",
       true,
       {"c.tar"}},
      // Times before 1677 and after 2262, which 64 bits of nanoseconds miss.
      {"crafted-tar-times",
       {},
       "import tarfile, io\n"
       "t = tarfile.open('t.tar', 'w', format=tarfile.GNU_FORMAT)\n"
       "for name, mtime in [('late', 10413792000), ('early', -10098172800), ('now', 1700000000)]:\n"
       "    i = tarfile.TarInfo(name); i.size = len(name); i.mtime = mtime\n"
       "    t.addfile(i, io.BytesIO(name.encode()))\n"
       "t.close()\n",
       true,
       {"t.tar"}},
      {"crafted-hard-links",
       {{"src/f", Text(5000)}, {"src/d/y", Text(700)}},
       "cd src && ln f g && ln d/y d/z && "
       "find . -mindepth 1 | cpio -o -H newc --quiet > ../h.cpio && tar cf ../h.tar f g d",
       false,
       {"h.cpio", "h.tar"}},
      {"encrypted-zip",
       {{"a.txt", Text(20000)}, {"b.bin", SampleRandom(200000, 4)}},
       "zip -q -P SECRET trad.zip a.txt b.bin && "
       "7z a -bd -tzip -pSECRET -mem=AES256 aes.zip a.txt b.bin > /dev/null && "
       "zip -q plain.zip a.txt",
       false,
       {"trad.zip", "aes.zip", "plain.zip"}},
      {"encrypted-slipping",
       {{"a.txt", Text(20000)}, {"b.bin", SampleRandom(3000, 5)}},
       "zip -q -P SECRET trad.zip a.txt b.bin && zip -q -0 -P SECRET stored.zip a.txt b.bin",
       false,
       {"trad.zip", "stored.zip"}},
      {"encrypted-7z",
       {{"plain.txt", Text(3000)}, {"secret.txt", Text(4000)}},
       "7z a -bd m.7z plain.txt > /dev/null && 7z a -bd -pSECRET m.7z secret.txt > /dev/null && "
       "7z a -bd -pSECRET -mhe=on h.7z secret.txt > /dev/null",
       false,
       {"m.7z", "h.7z"}},
      {"failures-cancel",
       {{"big.bin", SampleRandom(3 << 20, 5)}, {"z", Text(10)}},
       "zip -q -0 t.zip big.bin z",
       false,
       {"t.zip"}},
      {"failures-damaged", {{"a.txt", Text(50000)}}, "zip -q t.zip a.txt", false, {"t.zip"}},
      {"convert-long-name",
       {},
       "import zipfile\n"
       "with zipfile.ZipFile('long.zip', 'w') as z:\n"
       "    z.writestr('top/a.txt', 'a')\n"
       "    z.writestr('top/" + std::string(300, 'n') + ".txt', 'long')\n",
       true,
       {"long.zip"}},
      {"convert-password",
       {{"a.txt", Text(9000)}, {"b.bin", SampleRandom(5000, 9)}},
       "zip -q -P pw enc.zip a.txt b.bin",
       false,
       {"enc.zip"}},
      {"convert-skipped",
       {},
       "import zipfile\n"
       "z = zipfile.ZipFile('c.zip', 'w')\n"
       "z.writestr('../evil', 'e')\n"
       "z.writestr('ok', 'fine')\n"
       "z.close()\n",
       true,
       {"c.zip"}},
      {"convert-zone", {{"a", {'a'}}}, "gzip -k a", false, {"a.gz"}},
  };
  // Keys must differ across both groups: Recipe returns the first match, so a later twin could not
  // be reached, and the two would share files under the same names.
  recipes.insert(recipes.end(), tests.begin(), tests.end());
  return recipes;
}

}  // namespace

// Commands run inside "src", so each writes its archive to "../" under the name in the second
// field; the two must agree, or the copy in ToolFiles fails. In "taz" the `;` drops the exit
// status of the pipeline, and `test -s` decides instead: a file that exists and is not empty
// counts as made.
const std::vector<FormatCase>& FormatCases() {
  static const std::vector<FormatCase> cases = {
      {"zip", "t.zip", false, "zip -qr ../t.zip top"},
      {"zip_python", "p.zip", false,
       "py:import zipfile, os\n"
       "z = zipfile.ZipFile('../p.zip', 'w', zipfile.ZIP_DEFLATED)\n"
       "for root, dirs, files in os.walk('top'):\n"
       "    z.write(root)\n"
       "    for f in files: z.write(os.path.join(root, f))\n"
       "z.close()\n"},
      {"7z", "t.7z", false, "7z a -bd ../t.7z top > /dev/null"},
      {"tar", "t.tar", false, "tar cf ../t.tar top"},
      {"tgz", "t.tgz", false, TarScript("w:gz", "t.tgz")},
      {"tbz2", "t.tar.bz2", false, "tar cjf ../t.tar.bz2 top"},
      {"txz", "t.tar.xz", false, "tar cJf ../t.tar.xz top"},
      {"tzst", "t.tar.zst", false, "tar cf - top | zstd -q -c > ../t.tar.zst"},
      {"tlz", "t.tar.lz", false, "tar cf - top | lzip -c > ../t.tar.lz"},
      {"taz", "t.tar.Z", false, "tar cf - top | compress -c > ../t.tar.Z; test -s ../t.tar.Z"},
      {"cpio", "t.cpio", false, "find top | cpio -o -H newc --quiet > ../t.cpio"},
      {"iso", "t.iso", false, "genisoimage -quiet -R -o ../t.iso ."},
      {"cab", "t.cab", false, "gcab -c ../t.cab top/a.txt top/sub/b.bin top/sub/empty top/big.bin"},
      {"ar", "t.a", true, "ar rc ../t.a a.txt b.bin empty"},
      {"lha", "t.lzh", true, ""},
      {"rar4", "t.rar", true, ""},
      {"rar5", "t5.rar", true, ""},
  };
  return cases;
}

// Being built on the first call rather than at program start, the table does not depend on the
// order in which other files' globals are set up. It never changes afterwards, so references into
// it stay valid.
const std::vector<ToolRecipe>& ToolRecipes() {
  static const std::vector<ToolRecipe> recipes = MakeRecipes();
  return recipes;
}

// Searches the table from the front and returns a reference into it, not a copy. Throwing makes a
// mistyped key stand out at once instead of yielding an empty recipe.
const ToolRecipe& Recipe(const std::string& key) {
  for (const ToolRecipe& recipe : ToolRecipes())
    if (recipe.key == key) return recipe;
  throw std::out_of_range("no fixture recipe " + key);
}

bool MakeToolFiles(const fs::path& folder, const ToolRecipe& recipe) {
  // The inputs come first because the command reads them. They are written even where the tools
  // cannot run, so the folder holds them beside the made files on either system.
  WriteTree(folder, recipe.inputs);
  if (!recipe.python) return ToolFiles(folder, recipe.key, recipe.command, recipe.made);
  // The script goes through a file: quoting it for the shell is not worth it.
  if (ShellToolsRun()) WriteTree(folder, {{"make.py", Bytes(recipe.command.begin(), recipe.command.end())}});
  // The script deletes itself from the folder only after it succeeds, so make.py does not stay
  // among the recipe's files. If Python fails, `&&` stops the line before the copies are made.
  return ToolFiles(folder, recipe.key, "python3 make.py && rm make.py", recipe.made);
}

}  // namespace kavtest
