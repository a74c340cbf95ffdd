// Damaged foreign files judged twice: by the format's own tool from Debian
// and by `mkav t`. Each source (one or several members, stored and
// compressed entries, solid and not) is damaged at deterministic places: a
// bit flipped in every header field worth naming, in the checks before a
// later member, in the last bytes and at seeded places; cuts; garbage, the
// start of a member or zeros appended to a compressed stream. Wherever the tool calls a variant
// damaged (it exits non-zero, or prints a warning where it exits 0 after
// skipping bytes), mkav must neither exit 0 nor say "all OK". Where the
// tool calls a flipped bit sound, what `mkav d` writes is what the tool
// extracts.
//
// Zeros appended are judged apart: a reader may take them as padding. They,
// and the variants the tool calls sound but mkav refuses, are not failures;
// they are kept as the properties "padding" and "refused_sound" of each
// case in the XML output (--gtest_output=xml:FILE).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"
#include "tests/support/samples.h"

namespace kavtest {
namespace fs = std::filesystem;
namespace KAV_TEST_FILE_SCOPE {
namespace {

// A structure the format repeats (a member, an entry's header), found by its
// magic, which lies `back` bytes after the structure's start, with the
// offsets of its fields from that start: each field's first byte, and a
// number's last digit where it is written in digits.
struct Mark {
  const char* label;
  std::string magic;
  std::size_t back;
  std::vector<std::size_t> fields;
  // A compressed member, whose checks end it: the start of the member after
  // it leads to them.
  bool member = false;
};

// What of a source is damaged. A file of several members repeats the one-
// member file before it in its first member and in its end; a compressed
// tar, and a 7-Zip archive that is not solid, repeat the headers of the
// source before them.
enum class Scope {
  kAll,           // the fields, the last bytes, seeded places, cuts (and, after a
                  // compressed stream, bytes appended)
  kLaterMembers,  // the later members' fields and the checks before them, cuts into
                  // them
  kNoFields,      // all but the fields
};

struct Source {
  const char* id;       // the test's name
  const char* file;     // the file made, named so that mkav reads it as that format
  const char* tools;    // the programs the lines below run
  const char* make;     // makes `file` from text.txt, noise.bin and small.txt
  const char* check;    // the tool's test of "$F"
  const char* extract;  // the tool's extraction of "$F" into the folder "$P"
  std::vector<Mark> marks;
  Scope scope = Scope::kAll;
  // The tool exits 0 after skipping what it cannot read, with a warning:
  // bzip2 after a damaged later stream, cpio after a damaged header.
  bool warnings_are_damage = false;
};

// ID, CM, FLG, MTIME, OS, the name (or the first deflate block), the first
// deflate block after the name.
const Mark kGzip{"member", "\x1f\x8b\x08", 0, {0, 1, 2, 3, 4, 9, 10, 19}, true};
// magic, version, dictionary size, the first LZMA bytes
const Mark kLzip{"member", "LZIP", 0, {0, 4, 5, 6, 10}, true};
// magic, flags (the check's kind), CRC32, block header size and flags
const Mark kXz{"stream", std::string("\xfd" "7zXZ\0", 6), 0, {0, 6, 7, 8, 12, 13, 17}, true};
// magic, level, block magic, block CRC, randomised bit and origin pointer
const Mark kBzip2{"stream", "BZh", 0, {0, 3, 4, 10, 14}, true};
// magic, frame header descriptor, window, content size, first block
const Mark kZstd{"frame", "\x28\xb5\x2f\xfd", 0, {0, 4, 5, 6, 9, 12}, true};
// signature, method, CRC-32, compressed size, name length, name
const Mark kZipLocal{"local header", "PK\x03\x04", 0, {0, 8, 14, 18, 26, 30}};
// signature, method, CRC-32, size, name length, local header offset, name
const Mark kZipCentral{"central header", "PK\x01\x02", 0, {0, 10, 16, 24, 28, 42, 46}};
// signature, entry count, directory size and offset, comment length
const Mark kZipEnd{"end record", "PK\x05\x06", 0, {0, 10, 12, 16, 20}};
// signature, version, start header CRC, next header offset, size and CRC,
// the first packed byte
const Mark k7z{"signature header", "7z\xbc\xaf\x27\x1c", 0, {0, 6, 8, 12, 20, 28, 32}};
// name, size, checksum, type, magic (the checksum covers them all: more
// fields would repeat these)
const Mark kTar{"header", "ustar", 257, {0, 124, 148, 156, 257}};
// magic, inode, mode, size (first and last digit), name length, name
const Mark kCpio{"header", "070701", 0, {0, 6, 14, 54, 61, 94, 110}};

#define FILES " text.txt noise.bin small.txt"
#define TAR "tar cf - --format=gnu --owner=0 --group=0 --numeric-owner" FILES

const Source kSources[] = {
    {"gzip", "v.gz", "gzip", "gzip -c text.txt > v.gz", "gzip -t \"$F\"",
     "gzip -dc \"$F\" > \"$P/v\"", {kGzip}},
    {"gzip_3_members", "v.gz", "gzip",
     "gzip -c text.txt > v.gz && gzip -c noise.bin >> v.gz && gzip -c small.txt >> v.gz",
     "gzip -t \"$F\"", "gzip -dc \"$F\" > \"$P/v\"", {kGzip}, Scope::kLaterMembers},
    {"lzip", "v.lz", "lzip", "lzip -c text.txt > v.lz", "lzip -t \"$F\"",
     "lzip -dc \"$F\" > \"$P/v\"", {kLzip}},
    // The middle member is empty, as lzip writes for an empty input.
    {"lzip_3_members", "v.lz", "lzip",
     "lzip -c text.txt > v.lz && lzip -c < /dev/null >> v.lz && lzip -c noise.bin >> v.lz",
     "lzip -t \"$F\"", "lzip -dc \"$F\" > \"$P/v\"", {kLzip}, Scope::kLaterMembers},
    {"xz", "v.xz", "xz", "xz -T1 -c text.txt > v.xz", "xz -t \"$F\"", "xz -dc \"$F\" > \"$P/v\"",
     {kXz}},
    {"xz_2_streams", "v.xz", "xz", "xz -T1 -c text.txt > v.xz && xz -T1 -c noise.bin >> v.xz",
     "xz -t \"$F\"", "xz -dc \"$F\" > \"$P/v\"", {kXz}, Scope::kLaterMembers},
    {"bzip2", "v.bz2", "bzip2", "bzip2 -c text.txt > v.bz2", "bzip2 -t \"$F\"",
     "bzip2 -dc \"$F\" > \"$P/v\"", {kBzip2}, Scope::kAll, true},
    {"bzip2_2_streams", "v.bz2", "bzip2",
     "bzip2 -c text.txt > v.bz2 && bzip2 -c noise.bin >> v.bz2", "bzip2 -t \"$F\"",
     "bzip2 -dc \"$F\" > \"$P/v\"", {kBzip2}, Scope::kLaterMembers, true},
    {"zstd", "v.zst", "zstd", "zstd -q --check -c text.txt > v.zst", "zstd -q -t \"$F\"",
     "zstd -q -dc \"$F\" > \"$P/v\"", {kZstd}},
    {"zstd_2_frames", "v.zst", "zstd",
     "zstd -q --check -c text.txt > v.zst && zstd -q --check -c noise.bin >> v.zst",
     "zstd -q -t \"$F\"", "zstd -q -dc \"$F\" > \"$P/v\"", {kZstd}, Scope::kLaterMembers},
    // text.txt deflated, noise.bin and small.txt stored (deflate would not
    // make them smaller).
    {"zip", "v.zip", "zip unzip", "zip -q -X v.zip" FILES, "unzip -tqq \"$F\"",
     "unzip -qq -o \"$F\" -d \"$P\"", {kZipLocal, kZipCentral, kZipEnd}},
    {"7z_solid", "v.7z", "7z", "7z a -bd -ms=on v.7z" FILES " > /dev/null",
     "7z t -bd \"$F\" > /dev/null", "7z x -bd -y -o\"$P\" \"$F\" > /dev/null", {k7z}},
    {"7z_not_solid", "v.7z", "7z", "7z a -bd -ms=off v.7z" FILES " > /dev/null",
     "7z t -bd \"$F\" > /dev/null", "7z x -bd -y -o\"$P\" \"$F\" > /dev/null", {k7z},
     Scope::kNoFields},
    // tar keeps no checksum of the data: its verdict is on the headers and
    // the archive's length.
    {"tar", "v.tar", "tar", TAR " > v.tar", "tar tf \"$F\" > /dev/null",
     "tar xf \"$F\" -C \"$P\"", {kTar}},
    {"cpio", "v.cpio", "cpio",
     "printf 'text.txt\\nnoise.bin\\nsmall.txt\\n' |"
     " cpio -o -H newc --quiet --reproducible > v.cpio",
     "cpio -it --quiet < \"$F\" > /dev/null", "(cd \"$P\" && cpio -id --quiet) < \"$F\"", {kCpio},
     Scope::kAll, true},
    {"tar_gz", "v.tar.gz", "tar gzip", TAR " | gzip -n > v.tar.gz",
     "gzip -t \"$F\" && tar tzf \"$F\" > /dev/null", "tar xzf \"$F\" -C \"$P\"", {kGzip},
     Scope::kNoFields},
    {"tar_xz", "v.tar.xz", "tar xz", TAR " | xz -T1 > v.tar.xz",
     "xz -t \"$F\" && tar tJf \"$F\" > /dev/null", "tar xJf \"$F\" -C \"$P\"", {kXz},
     Scope::kNoFields},
};

#undef TAR
#undef FILES

void PrintTo(const Source& source, std::ostream* os) { *os << source.id; }

struct Variant {
  std::string kind;  // "flip", "cut", "garbage", "a member's start" or "zeros"
  std::string what;  // where, as a developer finds it again
  std::string bytes;
};

// A stable seed per source: FNV-1a of its name.
mkav::u64 Seed(const std::string& name) {
  mkav::u64 h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

std::string RandomText(std::size_t n, mkav::u64 seed) {
  const Bytes random = SampleRandom(n, seed);
  return std::string(random.begin(), random.end());
}

struct Structure {
  const Mark* mark;
  int number;  // counted from 1 among its mark's
  std::size_t start;
};

// The first three structures of each mark.
std::vector<Structure> Structures(const Source& source, const std::string& sound) {
  std::vector<Structure> found;
  for (const Mark& mark : source.marks) {
    int number = 0;
    for (std::size_t at = sound.find(mark.magic); at != std::string::npos && number < 3;
         at = sound.find(mark.magic, at + 1)) {
      if (at >= mark.back) found.push_back({&mark, ++number, at - mark.back});
    }
  }
  return found;
}

// The damaged variants of `sound`, the same on every run: bits flipped in
// the structures' fields, in the checks before a later member, in the last
// bytes and at seeded places; cuts to nothing, in the middle, one byte
// short and two bytes into a later structure; garbage, the file's first
// bytes (a member cut short) and zeros appended to a compressed stream.
std::vector<Variant> Variants(const Source& source, const std::string& sound) {
  const std::size_t n = sound.size();
  const bool later = source.scope == Scope::kLaterMembers;
  mkav::u64 state = Seed(source.id) | 1;
  const auto draw = [&state] {  // xorshift64: the same draws on every run and system
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };

  // Each place once, under the first name found for it.
  std::map<std::size_t, std::string> places;
  const auto place = [&](std::size_t at, const std::string& where) {
    if (at < n) places.emplace(at, where);
  };
  std::set<std::size_t> cuts;
  for (const Structure& s : Structures(source, sound)) {
    const std::string name = std::string(s.mark->label) + " " + std::to_string(s.number);
    if (source.scope == Scope::kAll || (later && s.number > 1)) {
      for (std::size_t f : s.mark->fields) place(s.start + f, name + " +" + std::to_string(f));
    }
    if (s.start == 0) continue;
    if (s.mark->member) {
      for (std::size_t back : {1, 6}) place(s.start - back, name + " -" + std::to_string(back));
    }
    cuts.insert(s.start + 2);
  }
  if (!later) {
    for (int i = 0; i < 3; ++i) place(draw() % n, "seeded");
    for (std::size_t back : {1, 5}) place(n - back, "end -" + std::to_string(back));
    cuts.insert({0, n / 2, n - 1});
  }

  std::vector<Variant> variants;
  for (const auto& [at, where] : places) {
    const int bit = static_cast<int>(draw() % 8);
    std::string bytes = sound;
    bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
    variants.push_back({"flip", "bit " + std::to_string(bit) + " of byte " + std::to_string(at) +
                                    " (" + where + ")",
                        bytes});
  }
  for (std::size_t length : cuts) {
    if (length >= n) continue;
    variants.push_back({"cut", "to " + std::to_string(length) + " bytes", sound.substr(0, length)});
  }
  // Bytes after the end: zip, 7-Zip, tar and cpio readers find the end
  // without them (and their tools pass them).
  if (later || !source.marks.front().member) return variants;
  for (std::size_t length : {1, 9}) {
    std::string garbage = RandomText(length, Seed(source.id) + length);
    garbage[0] = static_cast<char>(garbage[0] | 0x40);  // never a zero alone
    variants.push_back({"garbage", std::to_string(length) + " bytes appended", sound + garbage});
  }
  for (std::size_t length : {1, 3}) {
    variants.push_back({"a member's start",
                        "the first " + std::to_string(length) + " bytes appended",
                        sound + sound.substr(0, length)});
  }
  variants.push_back({"zeros", "4 appended", sound + std::string(4, '\0')});
  return variants;
}

// The regular files under `root` by relative name, with their contents.
std::map<std::string, std::string> Files(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_regular_file() && !item.is_symlink()) {
      files[fs::relative(item.path(), root).string()] = ReadFile(item.path());
    }
  }
  return files;
}

// The first line of a text, shortened for a one-line report, its bytes
// outside printable ASCII written as \xNN (the XML output takes no others).
std::string FirstLine(const std::string& text) {
  const std::size_t from = std::min(text.find_first_not_of("\r\n"), text.size());
  const std::string line = text.substr(from, text.find('\n', from) - from);
  std::string shown;
  for (unsigned char c : line.substr(0, 160)) {
    static const char kHex[] = "0123456789abcdef";
    if (c >= 0x20 && c < 0x7f) {
      shown += static_cast<char>(c);
    } else {
      shown += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    }
  }
  return line.size() > 160 ? shown + "..." : shown;
}

// What a tool said about `file`: its first two lines of errors (or of
// output, where unzip writes them) that say more than the file's name, on
// one line.
std::string Said(const Outcome& o, const std::string& file) {
  std::vector<std::string> said;
  for (const std::string& line : Lines(o.err.empty() ? o.out : o.err)) {
    if (line.empty() || line == file || line == "ERROR: " + file) continue;
    if (said.size() < 2) said.push_back(FirstLine(line));
  }
  return said.empty() ? "" : said.size() == 1 ? said[0] : said[0] + " / " + said[1];
}

// A run that a sanitizer reported on, or that did not end by itself.
bool Broken(const Outcome& o) {
  return o.signal != 0 || o.code >= 124 || o.err.find("Sanitizer") != std::string::npos ||
         o.err.find("runtime error:") != std::string::npos;
}

std::string Describe(const Outcome& o) {
  std::string s = "exit " + std::to_string(o.code);
  if (o.signal != 0) s += ", signal " + std::to_string(o.signal);
  if (!o.out.empty()) s += ": " + FirstLine(o.out);
  if (!o.err.empty()) s += " | " + FirstLine(o.err);
  return s;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class ForeignDifferentialTest : public CliTest, public ::testing::WithParamInterface<Source> {
 protected:
  // The program under test, ended if it has not in five minutes (far beyond
  // any of these small files), so that a hang names its variant.
  Outcome Mkav(const std::string& args) {
    const Outcome o = Shell("TMPDIR='" + tmp().string() + "' timeout -k 10 300 \"$MKAV\" " + args);
    const std::string left = TempLeft();
    EXPECT_EQ(left, "") << "mkav " << args << " left a temporary file behind";
    if (!left.empty()) {
      fs::remove_all(tmp());
      fs::create_directories(tmp());
    }
    return o;
  }
};

TEST_P(ForeignDifferentialTest, NoVariantTheFormatsToolCallsDamagedPasses) {
  const Source& source = GetParam();
  // CI installs every tool (scripts/deps): one missing fails, never skips.
  std::istringstream tools(std::string(source.tools) + " timeout");
  for (std::string tool; tools >> tool;) {
    ASSERT_EQ(Shell("command -v " + tool).code, 0)
        << tool << " is missing: scripts/deps installs it";
  }
  const Bytes& text = SampleText();
  WriteFile(dir() / "text.txt", std::string(text.begin(), text.begin() + 20000));
  WriteFile(dir() / "noise.bin", RandomText(6000, 11));
  WriteFile(dir() / "small.txt", "small\n");
  // Fixed times: gzip, zip, 7-Zip, tar and cpio store them.
  const Outcome made =
      Shell(std::string("touch -d @1600000000 text.txt noise.bin small.txt && ") + source.make);
  ASSERT_EQ(made.code, 0) << made.err;
  const fs::path file = dir() / source.file;
  const std::string sound = ReadFile(file);
  const std::string f = std::string("F=") + source.file + "; P=peer; ";
  const std::string check = f + source.check;

  // The sound file: the tool and mkav both pass it, or nothing below means
  // anything.
  const Outcome peer_sound = Shell(check);
  ASSERT_EQ(peer_sound.code, 0) << peer_sound.err;
  ASSERT_EQ(peer_sound.err, "");
  const Outcome mkav_sound = Mkav(std::string("t ") + source.file);
  ASSERT_EQ(mkav_sound.code, 0) << Describe(mkav_sound);

  std::vector<std::string> failures, refused_sound, padding;
  const std::vector<Variant> variants = Variants(source, sound);
  for (const Variant& v : variants) {
    WriteFile(file, v.bytes);
    const std::string name = std::string(source.id) + ", " + v.kind + " " + v.what;
    const Outcome peer = Shell(check);
    const bool damaged = peer.code != 0;
    const bool warned = !damaged && source.warnings_are_damage && !peer.err.empty();
    const std::string verdict = damaged  ? "damaged (exit " + std::to_string(peer.code) + ": " +
                                               Said(peer, source.file) + ")"
                                : warned ? "warned (" + Said(peer, source.file) + ")"
                                         : "sound";
    const Outcome t = Mkav(std::string("t ") + source.file);
    const bool passes = t.code == 0 || t.out.find("all OK") != std::string::npos;
    const std::string line = name + ": the tool says " + verdict + "; mkav t " + Describe(t);
    if (Broken(t)) {
      failures.push_back(line);
    } else if (v.kind == "zeros") {
      if ((damaged || warned) == passes) padding.push_back(line);
    } else if ((damaged || warned) && passes) {
      failures.push_back(line);
    } else if (!damaged && !warned && !passes) {
      refused_sound.push_back(line);
    }
    if (damaged || warned || v.kind != "flip") continue;

    // What the tool extracts from a file it calls sound is its content:
    // mkav writes no other bytes, and all of it where it calls the file
    // sound too.
    fs::remove_all(dir() / "peer");
    fs::remove_all(dir() / "out");
    fs::create_directories(dir() / "peer");
    if (Shell(f + source.extract).code != 0) continue;
    const Outcome d = Mkav(std::string("d ") + source.file + " out");
    const auto theirs = Files(dir() / "peer");
    const auto ours = Files(dir() / "out");
    for (const auto& [path, bytes] : ours) {
      const auto it = theirs.find(path);
      if (it == theirs.end()) {
        failures.push_back(name + ": the tool says sound; mkav d wrote " + path +
                           ", which the tool does not extract");
      } else if (it->second != bytes) {
        failures.push_back(name + ": the tool says sound; mkav d wrote " + path +
                           " with other bytes than the tool");
      }
    }
    if (Broken(d)) failures.push_back(name + ": mkav d " + Describe(d));
    if (d.code == 0) {
      for (const auto& [path, bytes] : theirs) {
        if (ours.count(path) == 0) {
          failures.push_back(name + ": the tool says sound; mkav d left out " + path + ", " +
                             Describe(d));
        }
      }
    } else if (passes) {
      refused_sound.push_back(name + ": the tool says sound; mkav d " + Describe(d));
    }
  }
  RecordProperty("refused_sound", Join(refused_sound));
  RecordProperty("padding", Join(padding));
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures over " << variants.size()
                                << " variants:\n" << Join(failures);
}

INSTANTIATE_TEST_SUITE_P(Formats, ForeignDifferentialTest, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& info) {
                           return std::string(info.param.id);
                         });

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
