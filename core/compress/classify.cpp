/*
 * Gives the files of a compression a class and a content kind, trying the cheapest evidence first.
 * ClassPhase drives it: NamePass settles what a listed extension can settle and queues the files
 * whose bytes are still needed. ContentPass then runs for those on worker threads, reads a head,
 * and for a tar found by content weighs the classes of its members. The content kind is derived
 * from the class, so the class must be final before ContentKind runs. Duplicates come last because
 * they copy the finished result of their target.
 */
#include "core/compress/classify.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string_view>

#include "core/common/parallel_for.h"
#include "core/filters/filter_names.h"

namespace mkav {

using namespace std::literals;

namespace {

// The extension lists, inserted into the table in this order.
constexpr std::string_view kText[] = {
    "txt", "text", "md", "markdown", "rst", "adoc", "asciidoc", "org", "tex", "ltx", "bib", "sty",
    "log", "csv", "tsv", "psv", "json", "jsonl", "ndjson", "geojson", "ipynb", "xsd", "xsl",
    "xslt", "xhtml", "shtml", "mht", "mhtml", "svg", "rss", "atom", "yaml", "yml", "toml", "ini",
    "cfg", "conf", "config", "properties", "env", "reg", "inf", "desktop", "po", "pot", "srt",
    "vtt", "ass", "ssa", "eml", "mbox", "ics", "vcf", "rtf", "ps", "eps", "gv", "dot", "sln",
    "vcxproj", "csproj", "vbproj", "props", "targets", "resx", "xaml", "manifest", "nuspec", "wxs",
    "lock", "sum"};

// A worksheet name whose extension is listed here comes out as code, and NamePass then turns it
// into text; moving xml to another list would change that path.
constexpr std::string_view kCode[] = {
    "css", "scss", "sass", "less", "js", "mjs", "cjs", "jsx", "tsx", "vue", "svelte", "c", "h",
    "cc", "cpp", "cxx", "c++", "hpp", "hh", "hxx", "h++", "inl", "ipp", "tcc", "cs", "java", "kt",
    "kts", "scala", "groovy", "gradle", "go", "rs", "swift", "m", "mm", "py", "pyw", "pyi", "rb",
    "erb", "pl", "pm", "php", "phtml", "lua", "r", "jl", "dart", "hs", "lhs", "ml", "mli", "fs",
    "fsi", "fsx", "ex", "exs", "erl", "hrl", "clj", "cljs", "edn", "el", "lisp", "scm", "rkt",
    "nim", "zig", "v", "sv", "svh", "vhd", "vhdl", "asm", "s", "sh", "bash", "zsh", "fish", "ksh",
    "csh", "ps1", "psm1", "psd1", "bat", "cmd", "vbs", "vb", "bas", "frm", "sql", "ddl", "pas",
    "pp", "dpr", "ada", "adb", "ads", "f", "f90", "f95", "for", "cob", "cbl", "tcl", "awk", "sed",
    "diff", "patch", "mk", "mak", "cmake", "proto", "thrift", "graphql", "gql", "tf", "hcl", "nix",
    "xml", "html", "htm", "cshtml"};

constexpr std::string_view kExecutable[] = {
    "exe", "dll", "sys", "ocx", "cpl", "scr", "drv", "efi", "mui", "so", "ko", "o", "obj", "a",
    "lib", "dylib", "elf", "wasm", "dex", "node", "pdb", "pch", "ilk", "tlb", "dmp"};

constexpr std::string_view kBinary[] = {"pyc", "pyo", "class"};

constexpr std::string_view kMedia[] = {
    "bmp", "dib", "tif", "tiff", "pgm", "ppm", "pbm", "pnm", "pam", "tga", "dds", "hdr", "psd",
    "dcm", "dicom", "fits", "fit", "fts", "nii", "raw", "wav", "wave", "aif", "aiff", "aifc", "au",
    "snd", "pcm", "db", "sqlite", "sqlite3", "db3", "mdb", "accdb", "dbf"};

constexpr std::string_view kCompressed[] = {
    "zip", "7z", "rar", "gz", "tgz", "bz2", "tbz", "tbz2", "xz", "txz", "zst", "tzst", "lz4",
    "lzma", "lz", "lzo", "br", "z", "cab", "arj", "ace", "sit", "sitx", "jar", "war", "ear", "apk",
    "aab", "ipa", "xpi", "crx", "whl", "nupkg", "vsix", "docx", "xlsx", "pptx", "docm", "xlsm",
    "pptm", "odt", "ods", "odp", "odg", "epub", "cbz", "cbr", "jpg", "jpeg", "jpe", "jfif", "png",
    "apng", "gif", "webp", "heic", "heif", "avif", "jxl", "jp2", "j2k", "mp3", "aac", "m4a", "m4b",
    "ogg", "oga", "opus", "flac", "wma", "ape", "wv", "mp4", "m4v", "mkv", "mka", "webm", "avi",
    "mov", "qt", "wmv", "asf", "flv", "f4v", "mpg", "mpeg", "m2ts", "mts", "vob", "3gp", "3g2",
    "woff", "woff2", "dmg", "deb", "rpm", "msi", "svgz", "snap", "squashfs"};

// The head of a file and the magic-number tests over it.
struct Head {
  const u8* data;
  u64 length;

  // The bytes of `magic` stand at `offset`.
  bool Has(u64 offset, std::string_view magic) const {
    // The offset is tested first so that the unsigned subtraction cannot wrap; a signature that
    // would run past the head counts as absent instead of being read.
    return offset <= length && length - offset >= magic.size() &&
           std::memcmp(data + offset, magic.data(), magic.size()) == 0;
  }
  bool StartsWithAny(std::initializer_list<std::string_view> magics) const {
    return std::any_of(magics.begin(), magics.end(),
                       [&](std::string_view magic) { return Has(0, magic); });
  }
  // An offset beyond the head gives false, so callers need no length test of their own.
  bool ByteIs(u64 offset, std::initializer_list<u8> values) const {
    return offset < length && std::find(values.begin(), values.end(), data[offset]) != values.end();
  }
};

// Needs at least two bytes, because data[0] is read unchecked; MagicClass sees to that. Signatures
// holding NUL bytes need the sv suffix, since a plain literal would end at its first NUL. The
// literal is split after \xFD because a hex escape swallows following hex digits, so the 7 would
// join it. Short marks ask for more evidence: the single byte 0x47 has to recur at 188 and 376,
// hence the minimum of 377 bytes.
bool MagicCompressed(const Head& h) {
  return h.StartsWithAny({"PK\x03\x04"sv, "PK\x05\x06"sv}) ||
         h.StartsWithAny({"\x37\x7A\xBC\xAF\x27\x1C"sv, "Rar!\x1A\x07"sv}) ||
         h.StartsWithAny({"\x1F\x8B"sv, "BZh"sv}) || h.Has(0, "\xFD" "7zXZ\0"sv) ||
         h.StartsWithAny({"\x28\xB5\x2F\xFD"sv, "\x04\x22\x4D\x18"sv, "\xFF\xD8\xFF"sv,
                          "\x89PNG"sv}) ||
         h.StartsWithAny({"GIF87a"sv, "GIF89a"sv}) ||
         (h.Has(0, "RIFF") && (h.Has(8, "WEBP") || h.Has(8, "AVI "))) || h.Has(4, "ftyp") ||
         h.StartsWithAny({"OggS"sv, "fLaC"sv, "ID3"sv, "\x1A\x45\xDF\xA3"sv, "MSCF"sv, "wOFF"sv,
                          "wOF2"sv, "\0\0\x01\xBA"sv, "CWS"sv, "ZWS"sv}) ||
         h.Has(0, "\xED\xAB\xEE\xDB"sv) ||
         (h.length >= 377 && h.data[0] == 0x47 && h.data[188] == 0x47 && h.data[376] == 0x47) ||
         (h.Has(0, "PACK\0\0\0"sv) && h.ByteIs(7, {0x02, 0x03})) ||
         (h.data[0] == 0x78 && h.ByteIs(1, {0x01, 0x9C, 0xDA}));
}

// Also reads data[0] unchecked and so needs a head that is not empty. The two letters BM are weak
// evidence on their own, so the length stored at offset 2 must equal the number of bytes passed
// in.
bool MagicMedia(const Head& h) {
  // Reads four bytes, lowest first, without a bounds test; its one use stands behind the check for
  // 14 bytes.
  const auto le32 = [&](u64 at) {
    return h.data[at] | (u32{h.data[at + 1]} << 8) | (u32{h.data[at + 2]} << 16) |
           (u32{h.data[at + 3]} << 24);
  };
  return h.StartsWithAny({"II\x2A\0"sv, "MM\0\x2A"sv}) ||
         (h.Has(0, "RIFF") && h.Has(8, "WAVE")) ||
         (h.Has(0, "FORM") && (h.Has(8, "AIFF") || h.Has(8, "AIFC"))) || h.Has(128, "DICM") ||
         h.Has(0, "SQLite format 3\0"sv) || h.StartsWithAny({".snd"sv, "8BPS"sv}) ||
         h.Has(0, "SIMPLE  =") || (h.Has(0, "BM") && h.length >= 14 && le32(2) == h.length) ||
         (h.data[0] == 'P' && h.ByteIs(1, {'4', '5', '6'}) && h.ByteIs(2, {0x0A, 0x20}));
}

// Bytes from 128 up are not control bytes, so UTF-8 and 8-bit code page text is not held against a
// file.
bool Control(u8 b) { return (b < 32 && b != 9 && b != 10 && b != 12 && b != 13) || b == 127; }

}  // namespace

std::string ClassExtension(const std::string& name) {
  const std::size_t slash = name.find_last_of("/\\");
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  // The dot is searched in the whole name, so it may lie in a folder part; the comparison with
  // base rejects that together with a leading dot. For dir.d/file the dot is at 3 and base at 6,
  // so the result is empty.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot <= base || dot + 1 == name.size()) return {};
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) {
    // Only A to Z are folded, by hand, so the result does not depend on the process locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

MediaKind MediaKindByExtension(const std::string& name) {
  const std::string extension = ClassExtension(name);
  if (extension == "wav" || extension == "wave") return kMediaWav;
  if (extension == "bmp" || extension == "dib") return kMediaBmp;
  return kMediaNone;
}

const std::unordered_map<std::string, FileClass>& ExtensionTable() {
  // The table is not changed after this initialiser, so the worker threads of ClassPhase can look
  // names up in it without a lock.
  static const std::unordered_map<std::string, FileClass> table = [] {
    std::unordered_map<std::string, FileClass> map;
    const auto insert = [&](const auto& list, FileClass file_class) {
      // Assignment overwrites, so an extension standing in two lists would take the class of the
      // list inserted later.
      for (std::string_view extension : list) map[std::string(extension)] = file_class;
    };
    insert(kText, kClassText);
    insert(kCode, kClassCode);
    insert(kExecutable, kClassExecutable);
    insert(kBinary, kClassBinary);
    insert(kMedia, kClassMedia);
    insert(kCompressed, kClassCompressed);
    return map;
  }();
  return table;
}

// Leaves *out untouched on false, as MagicClass does.
bool ClassByExtension(const std::string& name, FileClass* out) {
  const std::string extension = ClassExtension(name);
  if (extension.empty()) return false;
  const auto& table = ExtensionTable();
  const auto found = table.find(extension);
  if (found == table.end()) return false;
  *out = found->second;
  return true;
}

bool MagicClass(const u8* data, u64 length, FileClass* out) {
  // MagicCompressed and MagicMedia index the first byte directly, so this guard has to stay ahead
  // of them.
  if (length < 2) return false;
  const Head h{data, length};
  FileClass found;
  // The tests run from executable to compressed to media, and the first match wins; a signature
  // added to an earlier group hides the same one in a later group.
  if (h.Has(0, "MZ") ||
      h.StartsWithAny({"\x7F" "ELF"sv, "\xCE\xFA\xED\xFE"sv, "\xCF\xFA\xED\xFE"sv,
                       "\xFE\xED\xFA\xCE"sv, "\xFE\xED\xFA\xCF"sv, "\xCA\xFE\xBA\xBE"sv,
                       "\0asm"sv, "dex\n"sv})) {
    found = kClassExecutable;
  } else if (h.Has(0, "!<arch>\n")) {
    // A Debian package is an ar archive whose first member is debian-binary.
    found = h.Has(8, "debian-binary") ? kClassCompressed : kClassExecutable;
  } else if (MagicCompressed(h)) {
    found = kClassCompressed;
  } else if (MagicMedia(h)) {
    found = kClassMedia;
  } else if (h.Has(0, "bplist")) {
    found = kClassBinary;
  } else {
    return false;
  }
  *out = found;
  return true;
}

bool LooksLikeText(const u8* data, u64 length) {
  if (length == 0) return false;
  // Up to 64 KiB the windows touch, so nothing is skipped. Above that the step places the
  // sixteenth window at the end: 1048576 bytes give (1048576 - 4096) / 15 = 69632, and the last
  // window starts at 1044480 and ends exactly at 1048576.
  const u64 step = length <= 65536 ? 4096 : (length - 4096) / 15;
  u64 sampled = 0, control = 0;
  for (u64 start = 0;; start += step) {
    const u64 end = std::min(start + 4096, length);
    for (u64 p = start; p < end; ++p) control += Control(data[p]);
    sampled += end - start;
    // The first test ends a short input at its last window; the second ends a long one after 16
    // full windows, when 65536 bytes have been sampled, even if rounding of the step leaves a few
    // bytes over.
    if (length - start <= step || sampled > 65535) break;
  }
  // Strictly below 1 %: of 4096 bytes 40 control bytes pass (4000 < 4096) and 41 do not. With 100
  // bytes or fewer a single control byte is enough to fail.
  return control * 100 < sampled;
}

FileClass Classify(const std::string& name, const u8* data, u64 length, ClassSource* source) {
  FileClass found;
  ClassSource how;
  if (ClassByExtension(name, &found)) {
    how = kClassByExtension;
  } else if (MagicClass(data, length, &found)) {
    how = kClassByMagic;
  } else {
    // Nothing can fail here, so this is the final fallback; an empty file without a listed
    // extension ends as binary.
    how = kClassByScan;
    found = LooksLikeText(data, length) ? kClassText : kClassBinary;
  }
  if (source != nullptr) *source = how;
  return found;
}

namespace {

constexpr u64 kTarBlock = 512;
constexpr u64 kTarMembers = 4096;
// Caps what is read of a member whose name does not tell its class, so the walk stays cheap on
// archives with huge members.
constexpr u64 kTarMemberHead = 4096;
constexpr u64 kTarLongName = 4096;

// The size field of a tar header: base-256 when its first byte has the top
// bit set (the low eight bytes count), else octal after leading spaces.
u64 TarMemberSize(const u8* h) {
  u64 value = 0;
  if ((h[124] & 0x80) != 0) {
    for (int i = 128; i < 136; ++i) value = (value << 8) | h[i];
    return value;
  }
  int i = 124;
  while (i < 136 && h[i] == ' ') ++i;
  // Stops at the first byte that is no octal digit, such as the closing NUL or space. The digits
  // 00000001750 give 512 + 448 + 40 = 1000. Twelve digits hold 36 bits, so the value cannot
  // overflow.
  for (; i < 136 && h[i] >= '0' && h[i] <= '7'; ++i) value = value * 8 + (h[i] - '0');
  return value;
}

// Text up to the first NUL of a field of at most `n` bytes.
std::string Field(const u8* p, std::size_t n) {
  // A field filled to its last byte has no NUL; find then returns the end and all n bytes are
  // taken.
  const u8* end = std::find(p, p + n, 0);
  return std::string(reinterpret_cast<const char*>(p), end - p);
}

// A regular member's name: the pending long name, else the name field with
// the ustar prefix in front.
std::string TarMemberName(const u8* h, const std::string& long_name) {
  if (!long_name.empty()) return long_name;
  const std::string name = Field(h, 100);
  // The prefix is honoured only with the ustar mark, as older headers may hold other data at
  // offset 345.
  if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345] != 0) return Field(h + 345, 155) + "/" + name;
  return name;
}

}  // namespace

bool TarMajorityClass(u64 size, const ReadCallback& read, FileClass* out, bool* textual) {
  if (textual != nullptr) *textual = false;
  // Indexed by FileClass; counted members lie one after another inside the stream, so the sums
  // cannot exceed `size`.
  u64 bytes[kFileClassCount] = {};
  u64 total = 0, members = 0;
  std::string long_name;
  u8 h[kTarBlock];
  std::vector<u8> head;
  // Subtracting only after p < size is known keeps the unsigned arithmetic from wrapping, and a
  // tail shorter than a header ends the walk.
  for (u64 p = 0; p < size && size - p >= kTarBlock;) {
    if (!read(p, h, kTarBlock) || !TarHeaderValid(h)) break;
    const u64 next = p + kTarBlock;
    const u64 member_size = TarMemberSize(h);
    const u8 flag = h[156];
    // Must precede the arithmetic on `padding` below, which relies on member_size being no larger
    // than size - next.
    if (member_size > size - next) break;
    if (flag == 'L') {
      // The length comes from the header, so it is capped before memory is taken for it.
      std::string name(std::min(member_size, kTarLongName), '\0');
      if (!read(next, reinterpret_cast<u8*>(name.data()), name.size())) break;
      long_name = name.substr(0, name.find('\0'));
    } else if ((flag == 0 || flag == '0' || flag == '7') && member_size > 0) {
      const std::string name = TarMemberName(h, long_name);
      long_name.clear();
      FileClass found;
      // A listed extension saves the read; otherwise the head of the member goes through the same
      // Classify as a file.
      if (!ClassByExtension(name, &found)) {
        head.resize(std::min(member_size, kTarMemberHead));
        if (!read(next, head.data(), head.size())) break;
        found = Classify(name, head.data(), head.size(), nullptr);
      }
      bytes[found] += member_size;
      total += member_size;
      ++members;
    }
    // Members are padded to whole blocks: 1000 bytes leave 488 in the last block and need 24 more.
    // The outer remainder turns 512 into 0 for a size that is already a multiple.
    const u64 padding = (kTarBlock - member_size % kTarBlock) % kTarBlock;
    // Tested after the member was counted, so a last member with its padding cut off still takes
    // part in the majority.
    if (padding > size - next - member_size || members == kTarMembers) break;
    p = next + member_size + padding;
  }
  if (total == 0) return false;
  const u64 texts = bytes[kClassText] + bytes[kClassCode];
  // Set before the majority test, so it can be true although the function returns false: with 40
  // bytes of text, 30 of code and 30 executable, text and code hold 70, yet no single class
  // reaches half.
  if (textual != nullptr) *textual = texts >= total - texts;
  const u64* best = std::max_element(bytes, bytes + kFileClassCount);  // first of equals
  // Comparing with the remainder means at least half without doubling a sum.
  if (*best < total - *best) return false;
  *out = static_cast<FileClass>(best - bytes);
  return true;
}

const char* ClassName(u8 file_class) {
  switch (file_class) {
    case kClassText: return "text";
    case kClassExecutable: return "executable";
    case kClassMedia: return "media";
    case kClassCompressed: return "compressed";
    case kClassBinary: return "binary";
    case kClassCode: return "code";
    default: return "unknown";
  }
}

const char* ClassSourceName(ClassSource source) {
  switch (source) {
    case kClassByExtension: return "extension";
    case kClassByMagic: return "magic";
    case kClassByScan: return "scan";
    case kClassByMembers: return "members";
    default: return "?";
  }
}

namespace {

constexpr u64 kContentHead = 1 << 20;   // files classed by content
constexpr u64 kNameHead = 512;          // worksheets and JPEG images by name
constexpr u64 kExecutableHead = 4096;   // executables by name
// Labels of embedded streams whose text contents are page descriptions or
// object data rather than prose.
constexpr std::string_view kPdfStreamName = "pdf stream";
constexpr std::string_view kObjectPartName = "object";

// Slots start as kTaskDone, so a task that gave up on the cancel flag looks finished; ClassPhase
// therefore tests the flag before it trusts the slots.
enum TaskResult : u8 { kTaskDone, kTaskUnreadable, kTaskOutOfMemory };

// One file whose contents are read in the content pass.
struct ContentTask {
  u32 index;
  bool by_extension;  // its class is known from its name already
};

// Folders, links, rebuilt files and duplicates are not classed here.
bool NotClassed(const Entry& e) {
  return e.is_dir || e.duplicate_of != kNotDuplicate || e.rebuilt || !e.link.empty();
}

// Classes the files known by name; returns the files to be read.
std::vector<ContentTask> NamePass(std::vector<Entry>& entries, std::vector<u8>& content_kind) {
  std::vector<ContentTask> tasks;
  for (u64 i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (NotClassed(e)) continue;
    FileClass found;
    if (!ClassByExtension(e.name, &found)) {
      tasks.push_back({static_cast<u32>(i), false});
      continue;
    }
    const bool sheet = XlsxSheetName(e.name);
    // ContentKind recognises worksheets among text files only, so the class has to change before
    // the task is run.
    if (found == kClassCode && sheet) found = kClassText;
    e.file_class = found;
    e.class_source = kClassByExtension;
    if (found == kClassMedia) content_kind[i] = MediaKindByExtension(e.name);
    // For these the name gives the class but not the kind, which needs bytes. Media files known by
    // name take their kind from the extension and are not opened.
    if (found == kClassExecutable || (found == kClassText && sheet) ||
        (found == kClassCompressed && JpegName(e.name))) {
      tasks.push_back({static_cast<u32>(i), true});
    }
  }
  return tasks;
}

// Uses the class now in the entry. The bool results for worksheets and JPEG images become 0 or 1.
u8 ContentKind(const Entry& e, const std::vector<u8>& head, const ReadCallback& read) {
  switch (e.file_class) {
    case kClassExecutable: return DetectCode(head.data(), head.size(), read);
    case kClassMedia: return DetectMediaKind(head.data(), head.size());
    case kClassText:
      // Looks at 512 bytes at most, so the answer is the same however long a head was read.
      return XlsxSheetName(e.name) &&
             LooksLikeXlsxSheet(head.data(), std::min<u64>(head.size(), kNameHead));
    case kClassCompressed: return LooksLikeJpeg(head.data(), head.size());
    default: return 0;
  }
}

// Classes one file by its head (and its tar members) and sets its content
// kind; false when the file cannot be read.
bool ContentPass(Entry& e, const ContentTask& task, EntryReader& reader, u8* content_kind) {
  u64 head_size = !task.by_extension ? kContentHead
                  : e.file_class == kClassText || e.file_class == kClassCompressed
                      ? kNameHead
                      : kExecutableHead;
  head_size = std::min(head_size, e.size);
  // The handle belongs to this one task and closes with it on every return path.
  const std::unique_ptr<EntryReader::Handle> handle = reader.OpenFile(task.index);
  if (!handle) return false;
  std::vector<u8> head(head_size);
  if (head_size > 0 && !handle->ReadAt(0, head.data(), head_size)) return false;
  const u64 size = e.size;
  // Refuses ranges outside the file before they reach the handle, so detectors may follow offsets
  // found in the data.
  const ReadCallback read = [&](u64 offset, u8* buffer, u64 n) {
    return offset <= size && n <= size - offset && handle->ReadAt(offset, buffer, n);
  };

  if (!task.by_extension) {
    ClassSource source;
    e.file_class = Classify(e.name, head.data(), head.size(), &source);
    e.class_source = source;
  }
  if (e.part && e.file_class == kClassText &&
      (e.name == kPdfStreamName || e.name == kObjectPartName)) {
    e.file_class = kClassCode;
  }
  // A file classed by its name keeps that class even if it holds a tar.
  if (!task.by_extension && e.file_class != kClassCompressed && IsTar(head.data(), head.size())) {
    FileClass majority;
    bool textual = false;
    const bool found = TarMajorityClass(size, read, &majority, &textual);
    // Executable is asked first because both tests can hold: 50 bytes executable, 30 text and 20
    // code satisfy each. Any other majority leaves the class found from the head.
    if (found && majority == kClassExecutable) {
      e.file_class = kClassExecutable;
      e.class_source = kClassByMembers;
    } else if (textual) {
      e.file_class = kClassCode;
      e.class_source = kClassByMembers;
    }
  }
  *content_kind = ContentKind(e, head, read);
  return true;
}

}  // namespace

bool ClassPhase(std::vector<Entry>& entries, EntryReader& reader, int workers,
                const std::atomic<bool>* cancel, std::vector<u8>* content_kind,
                std::string* error) {
  // Entries that no pass visits, duplicates among them, keep the kind 0 set here.
  content_kind->assign(entries.size(), 0);
  const std::vector<ContentTask> tasks = NamePass(entries, *content_kind);

  // Each task writes only its own entry and slots, so nothing is locked.
  std::vector<TaskResult> results(tasks.size(), kTaskDone);
  ParallelFor(tasks.size(), workers, [&](u64 t) {
    if (cancel != nullptr && cancel->load()) return false;
    const ContentTask& task = tasks[t];
    try {
      if (!ContentPass(entries[task.index], task, reader, &(*content_kind)[task.index])) {
        // The task still returns true, so an unreadable file by itself does not stop the others.
        results[t] = kTaskUnreadable;
      }
    } catch (const std::bad_alloc&) {
      results[t] = kTaskOutOfMemory;  // reported as a message, never thrown
      return false;
    }
    return true;
  });

  // Comes before the slots are read, so a cancelled run reports the cancellation and not a read
  // error.
  if (cancel != nullptr && cancel->load()) {
    *error = "cancelled";
    return false;
  }
  for (u64 t = 0; t < tasks.size(); ++t) {
    if (results[t] == kTaskDone) continue;
    const std::string& name = entries[tasks[t].index].name;
    *error = (results[t] == kTaskOutOfMemory ? "not enough memory to classify " : "cannot read ") +
             name;
    return false;
  }
  // Has to follow the tasks, since a target classed by content gets its class there. An index
  // outside the entries is skipped.
  for (Entry& e : entries) {
    if (e.duplicate_of == kNotDuplicate || e.duplicate_of >= entries.size()) continue;
    e.file_class = entries[e.duplicate_of].file_class;
    e.class_source = entries[e.duplicate_of].class_source;
  }
  return true;
}

}  // namespace mkav
