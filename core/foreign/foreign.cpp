#include "core/foreign/foreign.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "core/common/name_hash.h"
#include "core/container/crypt.h"
#include "core/container/member_names.h"
#include "core/files/fsutil.h"
#include "core/files/input_collection.h"
#include "core/foreign/archive_input.h"
#include "core/foreign/foreign_file.h"
#include "core/foreign/foreign_names.h"
#include "core/foreign/header_names.h"
#include "core/foreign/rar5_crypt.h"
#include "core/foreign/sevenzip_start.h"
#include "core/foreign/stream_reader.h"
#include "core/foreign/utf8_names.h"

namespace mkav {
namespace {

constexpr size_t kOpenBlock = 1 << 20;
constexpr size_t kDataBlock = 1 << 20;
constexpr size_t kCheckPiece = 65536;
// libarchive takes a pax header of up to 1 MiB, but any number of them before
// one entry; headers beyond this are not read for their names.
constexpr u64 kHeadersLimit = 16 << 20;
// A zip local header: 30 bytes, a name and an extra field of up to 64 KiB
// each; most fit the first look.
constexpr la_int64_t kZipHeaderMost = 30 + 2 * 0xFFFF;
constexpr la_int64_t kZipHeaderLook = 4096;
constexpr la_int64_t kTarBlock = 512;
constexpr u64 kMaxOffset = static_cast<u64>(std::numeric_limits<la_int64_t>::max());
constexpr u64 kCheckLimit = (1 << 20) - 1;
constexpr char kCancelled[] = "cancelled";
constexpr char kRawFormatName[] = "compressed file";
constexpr u64 kNone = ~u64{0};
// The most times one walk opens the archive again to go on past a failed
// read: each opening reads the headers before that place again.
constexpr u64 kMostOpenings = 64;
// The most local headers and directory records a walk reads again, over
// all its openings, for the stand-ins it reads (Walk::StandIn): a zip of a
// million entries is not read through 64 times.
constexpr u64 kMostRecordsReadAgain = u64{1} << 21;
// The most readers opened again in a row that fail before the first byte of
// the first file they read (see CopyData).
constexpr u64 kMostBlindFailures = 2;
// libarchive's error number for a failure that is none of the system's.
constexpr int kUnclassifiedError = -1;

// The archive extensions a conversion drops from the target's name.
constexpr const char* kArchiveExtensions[] = {
    "zip", "7z",  "rar", "tar",  "tgz", "tbz", "tbz2", "txz", "tzst",  "cab",
    "iso", "cpio", "lzh", "lha", "jar", "war", "ear",  "apk", "nupkg", "a"};

// libarchive's message as one line: some of its messages end in a line
// break, and a few hold more than one line.
std::string OneLine(const char* text) {
  std::string line;
  bool broken = false;  // a line break since the last character taken
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '\n' || *p == '\r') {
      broken = true;
      continue;
    }
    if (broken && !line.empty()) line += "; ";
    broken = false;
    line += *p;
  }
  return line;
}

// A compression library's message as this system words its own: single
// spaces, no final period, and lower case where a word only begins a
// sentence ("Lzma library error:  No progress is possible" becomes "lzma
// library error: no progress is possible"); names in capitals stay.
std::string AsOwnMessage(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  const auto lower = [&](size_t at) {
    if (at + 1 < out.size() && out[at] >= 'A' && out[at] <= 'Z' && out[at + 1] >= 'a' &&
        out[at + 1] <= 'z')
      out[at] = static_cast<char>(out[at] - 'A' + 'a');
  };
  lower(0);
  for (size_t at = out.find(": "); at != std::string::npos; at = out.find(": ", at + 1))
    lower(at + 2);
  return out;
}

// What follows a tar's end, looked through block by block (blocks lie at
// multiples of 512 from the tar's start) for a header: one whose stored
// checksum is that of its bytes.
class TarTail {
 public:
  explicit TarTail(u64 at) : at_(at) {}
  // Looks at the next bytes: the place of the first header once one is met.
  std::optional<u64> Look(std::string_view bytes) {
    while (!bytes.empty()) {
      const u64 into = at_ % kBlock;
      if (into != 0 && block_.empty()) {
        const size_t skip = static_cast<size_t>(std::min<u64>(kBlock - into, bytes.size()));
        bytes.remove_prefix(skip);
        at_ += skip;
        continue;
      }
      const size_t take = std::min(kBlock - block_.size(), bytes.size());
      block_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      at_ += take;
      if (block_.size() < kBlock) break;
      if (IsHeader(block_)) return at_ - kBlock;
      block_.clear();
    }
    return std::nullopt;
  }

 private:
  static constexpr size_t kBlock = 512;

  // The checksum field holds octal digits; its own bytes count as spaces.
  static bool IsHeader(std::string_view block) {
    constexpr size_t kSum = 148, kSumSize = 8;
    u64 stored = 0;
    bool digits = false;
    for (size_t i = kSum; i < kSum + kSumSize; ++i) {
      const char c = block[i];
      if (c >= '0' && c <= '7') {
        stored = stored * 8 + static_cast<u64>(c - '0');
        digits = true;
      } else if (digits || (c != ' ' && c != '\0')) {
        break;
      }
    }
    if (!digits) return false;
    u64 sum = 0;
    i64 signed_sum = 0;
    for (size_t i = 0; i < block.size(); ++i) {
      const char c = i >= kSum && i < kSum + kSumSize ? ' ' : block[i];
      sum += static_cast<u8>(c);
      signed_sum += static_cast<signed char>(c);
    }
    return stored == sum || static_cast<i64>(stored) == signed_sum;
  }

  u64 at_;             // the place of the next byte looked at
  std::string block_;  // the block it belongs to, so far
};

// Whether libarchive's warning says it searched past bytes that are no
// header for the next one (cpio does, where a header is damaged).
bool SkippedToHeader(const std::string& warning) {
  return warning.rfind("Skipped ", 0) == 0 &&
         warning.find("before finding valid header") != std::string::npos;
}

bool NamedAsSingleFile(const std::string& path);

// A foreign archive read through libarchive with every format this system
// reads, in a fixed order, names read as UTF-8.
//
// A compressed file is decoded by this system's readers, layer after layer
// (StreamLayers), and the formats read what the innermost layer gives: no
// libarchive filter reads anything. A format stops at its own end, before
// the compressed stream's end where its checks sit (gzip's CRC-32 and
// length, xz's check, zstd's checksum) and before whatever follows its last
// member; the layers are read on to their end (`SkipStream`), so a damaged
// stream never passes as sound. A file that is not compressed is read by
// the formats directly, which lets a zip be read by its directory. Every
// read is of the one open file the caller holds.
class Reader {
 public:
  explicit Reader(const std::string& password) : password_(password) {}
  ~Reader() {
    if (handle) archive_read_free(handle);
    if (empty_entry_) archive_entry_free(empty_entry_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Opens the file, with `replaced` read in place of its own bytes where it
  // is not compressed.
  bool Open(const ForeignFile& file, const std::vector<ReplacedBytes>& replaced = {}) {
    file_ = &file;
    if (!file.is_open()) {
      open_error_ = "cannot open the file";
      return false;
    }
    if (!file.Unchanged()) {
      open_error_ = kForeignFileChanged;
      return false;
    }
    layers_ = OpenStreamLayers(file);
    std::string_view head;
    if (layers_.top->failed() || !layers_.top->Peek(1, &head)) {
      stream_damage_ = layers_.top->error();
      return false;
    }
    handle = NewHandle(!Compressed() || TarMayRead());
    if (!handle) return false;
    if (!Compressed()) {
      layers_.top.reset();
      input_ = std::make_unique<ArchiveFileInput>(file, kOpenBlock, replaced);
      return input_->Open(handle) >= ARCHIVE_WARN;
    }
    // A compressed stream of no data: no format takes it, but it is a file
    // all the same (gzip makes one of an empty file), read as one entry of
    // no data, its layers read to their end already.
    empty_ = head.empty();
    if (empty_) return true;
    // The formats' first reads are of their first headers.
    tapping_ = in_headers_ = true;
    return archive_read_open(handle, this, nullptr, &Reader::ReadLayers, nullptr) >= ARCHIVE_WARN;
  }

  // ARCHIVE_OK for an entry (also one read with a warning, which sets
  // `warned`), ARCHIVE_EOF, or the failure's code. Retries are read again;
  // the headers passed over so are told by `passed_over`.
  int Next(archive_entry** entry) {
    passed_over.reset();
    if (empty_) return NextOfEmpty(entry);
    for (;;) {
      // Whatever of the last entry's data was not read is passed now, so
      // that only its own headers go through the tap while the next header
      // is read.
      if (tapping_ && entry_read_ && archive_read_data_skip(handle) < ARCHIVE_WARN)
        return ARCHIVE_FATAL;
      TrimTap();
      in_headers_ = true;
      int result = archive_read_next_header(handle, entry);
      in_headers_ = false;
      entry_read_ = result == ARCHIVE_OK || result == ARCHIVE_WARN;
      if (result == ARCHIVE_RETRY) {
        // A header that fails its check (tar's checksum): libarchive reads
        // on at the next block, past the entry it began.
        if (!passed_over) passed_over = HeaderPosition();
        continue;
      }
      if (result >= ARCHIVE_WARN) SettleUtf8Names(*entry);
      if (entry_read_ && !Layout()) StopTap();
      warned = result == ARCHIVE_WARN;
      warning = warned ? OneLine(archive_error_string(handle)) : std::string();
      if (warned && SkippedToHeader(warning)) {
        // cpio searched past damage for its next header: the entry read is
        // sound, the one whose header was damaged is lost.
        if (!passed_over) passed_over = HeaderPosition();
        warned = false;
        warning.clear();
      }
      if (result == ARCHIVE_EOF) {
        NoteTrailerFound();
        NoteDataAfterEnd();
      }
      return entry_read_ ? ARCHIVE_OK : result;
    }
  }
  // The first header passed over since the last entry, by its position in
  // what the formats read.
  std::optional<u64> passed_over;
  // For a tar that ended: the place of a header after that end, which a
  // damaged header read as the end left unread. Known once the compressed
  // stream was read to its end.
  std::optional<u64> header_after_end;

  // For an entry of a format whose headers give the length of the names they
  // store: the reason to refuse it when a name or link target there holds a
  // NUL character, which libarchive's names end at (for its name, with the
  // name as stored in `*stored`); also when its headers are too long to be
  // read for that, and for a zip entry, when its headers disagree
  // (ZipHeadersDisagree). Null for every other entry. `link`: the entry is
  // a symbolic link.
  const char* CutName(bool link, std::string* stored) {
    zip_shared.clear();
    const std::optional<HeaderLayout> layout = Layout();
    if (!layout) return nullptr;
    la_int64_t begin = archive_read_header_position(handle);
    const la_int64_t end = archive_filter_bytes(handle, 0);
    // In a zip that is the file, the place libarchive gives may lie past
    // the header's start, even past its end: after a deflated link's target
    // it counts those bytes twice. The header is found by where the reading
    // stopped, and by the directory.
    if (layout == HeaderLayout::kZip && !Compressed())
      begin = std::max<la_int64_t>(0, end - kZipHeaderMost);
    if (begin < 0 || end < begin) return nullptr;
    std::string& headers = headers_;
    if (layout == HeaderLayout::kZip && link && !Compressed()) {
      // libarchive reads a link's target with its header: the header does
      // not end where its reading stopped.
      if (!ZipLinkHeader(end, &begin)) return kSkipHeadersDamaged;
    } else if (layout == HeaderLayout::kZip) {
      // The header sits at the end; what libarchive passed over by seeking
      // (data it was not asked for) lies before it.
      begin = std::max<la_int64_t>(begin, end - kZipHeaderMost);
      const la_int64_t looked = std::max<la_int64_t>(begin, end - kZipHeaderLook);
      if (!HeaderBytes(looked, end, &headers)) return nullptr;
      if (!EndsWithZipHeader(headers) && looked > begin) {
        if (!HeaderBytes(begin, end, &headers)) return nullptr;
      } else {
        begin = looked;
      }
    } else {
      // A lone ustar header's names end at their first NUL: only the headers
      // before one (pax, GNU long names) store lengths.
      if (layout == HeaderLayout::kTar && end - begin <= kTarBlock) return nullptr;
      if (static_cast<u64>(end - begin) > kHeadersLimit) return kSkipHeadersTooLong;
      if (Compressed() && static_cast<u64>(begin) < tap_start_ && tap_overflow_)
        return kSkipHeadersTooLong;
      if (!HeaderBytes(begin, end, &headers)) return nullptr;
    }
    const std::optional<NulName> cut = FindNulName(*layout, headers);
    // Also for a name with a NUL: the header's place is kept, and the other
    // records that point to it are named.
    const char* disagree = layout == HeaderLayout::kZip ? ZipHeadersDisagree(begin, stored) : nullptr;
    if (!disagree && link && layout == HeaderLayout::kZip && !Compressed())
      disagree = ZipLinkTargetDamage(begin);
    if (!cut) return disagree;
    if (cut->link) return kSkipLinkHasNul;
    *stored = cut->stored;
    return kSkipNameHasNul;
  }

  // The other records of a zip's directory that point to the local header
  // of the entry CutName looked at last, each by the name the directory
  // gives it and why it is not read: libarchive reads such a header once,
  // as the first of them.
  std::vector<std::pair<std::string, const char*>> zip_shared;

  // For a zip entry whose local header ends `headers_`, which begin at
  // `begin` in the file: the reason to refuse it when the first record of
  // the zip's directory that points to that header (whose attributes
  // libarchive gives the entry) gives it another name than the header does
  // (libarchive names and reads it by the header alone), or another method,
  // flags, CRC-32 or sizes, or a name with a NUL (in `*stored`, the
  // directory's name). Every other record there goes to `zip_shared`. An
  // entry whose header no record points to, in a directory that cannot be
  // read as libarchive read it, cannot be told to have the name it was
  // listed under.
  const char* ZipHeadersDisagree(la_int64_t begin, std::string* stored) {
    const ZipDirectory::ReadBytes read = ReadFile();
    ZipDirectory* directory = OwnZipDirectory();
    if (!directory) return Compressed() ? nullptr : kSkipHeadersDamaged;
    for (size_t start : ZipHeaderStarts(headers_)) {
      const u64 place = static_cast<u64>(begin) + start;
      const std::vector<std::string> records = directory->At(place, read);
      if (records.empty()) continue;
      zip_place_ = place;
      const char* reason = nullptr;
      for (size_t i = 0; i < records.size(); ++i) {
        ZipHeaderCheck check = CompareZipHeaders(std::string_view(headers_).substr(start), records[i]);
        const char* why = check.kind == ZipHeaderCheck::kNul      ? kSkipNameHasNul
                          : check.kind == ZipHeaderCheck::kDiffer ? kSkipNamesDiffer
                          : check.kind == ZipHeaderCheck::kFields ? kSkipHeadersDamaged
                          // The header was read as the first record's entry.
                          : i == 0 ? nullptr
                          : reason ? kSkipHeadersDamaged
                                   : kSkipSecondEntry;
        if (i > 0) {
          zip_shared.emplace_back(std::move(check.central), why);
        } else if (why) {
          *stored = std::move(check.central);
          reason = why;
        }
      }
      // unzip calls a zip whose entries run into one another damaged.
      if (!reason && directory->RunsOver(place, std::string_view(headers_).substr(start), records.front()))
        reason = kSkipHeadersDamaged;
      return reason;
    }
    return kSkipHeadersDamaged;
  }

  // For a zip link whose local header (in `headers_`, at `begin`) agrees
  // with its directory record: kSkipLinkTargetDamaged where the target
  // libarchive read with it is not the one that record states.
  const char* ZipLinkTargetDamage(la_int64_t begin) {
    ZipDirectory* directory = OwnZipDirectory();
    if (!directory) return nullptr;
    const std::vector<std::string> records = directory->At(static_cast<u64>(begin), ReadFile());
    if (records.empty()) return nullptr;
    return ZipLinkTargetMatches(headers_, records.front(), static_cast<u64>(begin), ReadFile())
               ? nullptr
               : kSkipLinkTargetDamaged;
  }

  // For a zip link read up to `end`: puts its local header in `headers_`
  // and its place in `*begin`. False when no record points to such a
  // header.
  bool ZipLinkHeader(la_int64_t end, la_int64_t* begin) {
    ZipDirectory* directory = OwnZipDirectory();
    if (!directory) return false;
    const std::optional<u64> place =
        directory->NextHeader(zip_place_, static_cast<u64>(end), ReadFile(), &headers_);
    if (!place) return false;
    *begin = static_cast<la_int64_t>(*place);
    return true;
  }

  // The zip's directory, read at the first zip entry; null when it cannot
  // be read, or the zip is not the file (only a zip that is the file is
  // read by its directory).
  ZipDirectory* OwnZipDirectory() {
    if (Compressed()) return nullptr;
    if (!zip_directory_) {
      zip_directory_.emplace();
      zip_directory_read_ = zip_directory_->Read(file_->size(), ReadFile());
    }
    return zip_directory_read_ ? &*zip_directory_ : nullptr;
  }

  // For a zip read by its directory: the names the directory gives the
  // entries from the `position`th header libarchive reads on, in the order
  // it would read them; none for any other archive.
  std::vector<std::string> ZipNamesFrom(u64 position) {
    ZipDirectory* directory = BaseFormat() == ARCHIVE_FORMAT_ZIP ? OwnZipDirectory() : nullptr;
    if (!directory) return {};
    std::vector<std::string> names;
    for (const std::string& record : directory->From(position, ReadFile()))
      names.push_back(ZipCentralName(record));
    return names;
  }

  // A zip's local header that libarchive could not read, told by the
  // directory: a stand-in header to read in its place (ZipStandInHeader, of
  // the first record that points to it, as libarchive reads that one), and
  // the names of every record that points to it.
  struct StandIn {
    ReplacedBytes header;
    std::vector<std::string> names;
    u64 records = 0;  // in the directory, which every opening reads again
  };
  // For a zip read by its directory whose reading of the `position`th
  // header failed: a stand-in for that header. None for any other archive,
  // where libarchive did not get as far as that header (it reads another
  // directory), or where the stand-in would reach into the next header.
  std::optional<StandIn> ZipStandIn(u64 position) {
    if (BaseFormat() != ARCHIVE_FORMAT_ZIP) return std::nullopt;
    ZipDirectory* directory = OwnZipDirectory();
    if (!directory) return std::nullopt;
    const std::optional<ZipDirectory::Room> room = directory->Header(position);
    const la_int64_t at = archive_filter_bytes(handle, 0);
    if (!room || at < 0 || static_cast<u64>(at) < room->place) return std::nullopt;
    const std::vector<std::string> records = directory->At(room->place, ReadFile());
    if (records.empty()) return std::nullopt;
    StandIn stand_in{{room->place, ZipStandInHeader(records.front())}, {}, directory->Records()};
    if (room->end - room->place < stand_in.header.bytes.size()) return std::nullopt;
    for (const std::string& record : records) stand_in.names.push_back(ZipCentralName(record));
    return stand_in;
  }

  // Once a stand-in was read as the header at `place`: later headers are
  // looked for past it.
  void PassStandIn(u64 place) { zip_place_ = place; }

  // After the formats' end: reads one more piece of the compressed stream.
  // ARCHIVE_OK while there is more, ARCHIVE_EOF at its end (at once for a
  // file that is not compressed), or the failure's code with the reason
  // set for `Error()`.
  int SkipStream() {
    // A stream of no data was read to its end as it was opened.
    if (!layers_.top || empty_) return ARCHIVE_EOF;
    const u8* data = nullptr;
    const i64 n = layers_.top->Read(&data);
    if (n < 0) {
      NoteStreamDamage();
      return ARCHIVE_FATAL;
    }
    if (n == 0) return ARCHIVE_EOF;
    if (after_end_ && !header_after_end)
      header_after_end =
          after_end_->Look(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)));
    return ARCHIVE_OK;
  }

  // The handle's last error, with libarchive's passphrase messages mapped to
  // the texts the front ends compare. A damaged compressed stream is the
  // cause of whatever the formats report after it (libarchive puts
  // "Truncated input file" over it), and is told instead.
  std::string Error() const {
    if (!stream_damage_.empty()) return stream_damage_;
    if (!open_error_.empty()) return open_error_;
    std::string message = Reason();
    if (message.empty()) return "cannot read it";
    if (message.find("Passphrase required") != std::string::npos) return kPasswordNeededError;
    if (message.find("Incorrect passphrase") != std::string::npos) return kWrongPasswordError;
    return message;
  }
  // libarchive's own words for the last failure of the formats' handle; may
  // be empty.
  std::string Reason() const { return OneLine(handle ? archive_error_string(handle) : nullptr); }
  // Whether the compressed stream failed.
  bool StreamDamaged() const { return !stream_damage_.empty(); }
  // Whether the last failure was for want of the right password.
  bool PasswordFailed() const {
    const std::string error = Error();
    return error == kPasswordNeededError || error == kWrongPasswordError;
  }

  // Whether the file is compressed: a layer of this system's decodes it.
  bool Compressed() const { return !layers_.names.empty(); }
  // How many compression layers were opened (the one that failed as it was
  // opened included).
  size_t Layers() const { return layers_.names.size(); }
  // The compressions' names, innermost first, joined with "+"; empty for a
  // file that is not compressed.
  std::string Filters() const {
    std::string names;
    for (auto name = layers_.names.rbegin(); name != layers_.names.rend(); ++name)
      names += (names.empty() ? "" : "+") + *name;
    return names;
  }

  // Why the contents the formats read went unchecked: "" when a checksum
  // covers each file's data, in the format itself (zip, 7-Zip, RAR, cabinet
  // and LHA keep one per file) or in any compression around it. Asked once
  // the layers were read to their end.
  std::string Unchecked() const {
    const int base = BaseFormat();
    const char* format = base == ARCHIVE_FORMAT_TAR       ? "tar"
                         : base == ARCHIVE_FORMAT_CPIO    ? "cpio"
                         : base == ARCHIVE_FORMAT_AR      ? "ar"
                         : base == ARCHIVE_FORMAT_ISO9660 ? "ISO 9660"
                                                          : nullptr;
    if (!format && !Raw()) return {};
    for (const StreamReader* layer : layers_.layers)
      if (layer->Checked()) return {};
    // cpio's "SVR4 with CRC" variant keeps a sum of each file's bytes,
    // which libarchive reads past without comparing.
    std::string why = Format() == ARCHIVE_FORMAT_CPIO_SVR4_CRC
                          ? "this cpio's checksums of its files are not verified by its reader"
                      : format ? std::string(format) + " keeps no checksum of its files"
                               : "";
    for (const std::string& name : layers_.names)
      why += (why.empty() ? "the " : ", and the ") + name + " stream carries no checksum";
    return why;
  }

  int Format() const { return empty_ ? ARCHIVE_FORMAT_RAW : archive_format(handle); }
  int BaseFormat() const { return Format() & ARCHIVE_FORMAT_BASE_MASK; }
  // The format's name as libarchive gives it for the current entry; may be
  // null.
  const char* FormatName() const { return empty_ ? nullptr : archive_format_name(handle); }
  // Reads the current entry's data: the count read, 0 at its end, or
  // negative on failure.
  la_ssize_t Data(void* buffer, size_t size) {
    return empty_ ? 0 : archive_read_data(handle, buffer, size);
  }
  bool Raw() const { return BaseFormat() == ARCHIVE_FORMAT_RAW; }
  // Whether an entry that is neither a folder nor a link holds a file's
  // data. Beside regular files (and type 0: ar archives made in
  // deterministic mode store bare permission bits), that is every type in
  // formats that store no devices, pipes or sockets, where the type is only
  // the mode its maker's input had (7z a -si stores standard input as a
  // pipe); tar, cpio and ISO images make them, with no data.
  bool HoldsData(unsigned type) const {
    if (type == AE_IFREG || type == 0 || Raw()) return true;
    int base = BaseFormat();
    return base == ARCHIVE_FORMAT_7ZIP || base == ARCHIVE_FORMAT_ZIP ||
           base == ARCHIVE_FORMAT_RAR || base == ARCHIVE_FORMAT_RAR_V5 ||
           base == ARCHIVE_FORMAT_CAB || base == ARCHIVE_FORMAT_LHA;
  }
  // libarchive reads these formats' encrypted entries but cannot decrypt them.
  bool CannotDecrypt() const {
    int base = BaseFormat();
    return base == ARCHIVE_FORMAT_7ZIP || base == ARCHIVE_FORMAT_RAR ||
           base == ARCHIVE_FORMAT_RAR_V5;
  }

  Utf8Names names;  // first made, last undone
  archive* handle = nullptr;  // the formats' handle
  bool warned = false;
  std::string warning;  // libarchive's text of that warning, one line

 private:
  // Whether the tar format may read the compressed stream's bytes.
  // libarchive's tar takes bytes that begin with a zero block for a tar at
  // its end, and reads nothing; so begin disk images, sparse files and many
  // binary files, compressed whole. Such bytes are a tar only when a tar
  // header follows the zeros within the first kOpenBlock bytes (a tar whose
  // first header was damaged into zeros), or when the stream ends there in
  // whole blocks of zeros and the file is not named as a single compressed
  // file: an empty tar, as the tools make one.
  // Only bytes that begin so are looked at further: a stream damaged past
  // its first block is then met where the walk meets it, after the entries
  // before the damage were listed.
  bool TarMayRead() {
    std::string_view head;
    if (!layers_.top->Peek(kTarBlock, &head) || head.size() < kTarBlock ||
        head.find_first_not_of('\0') != std::string_view::npos)
      return true;
    if (!layers_.top->Peek(kOpenBlock, &head)) return true;
    if (TarTail(0).Look(head)) return true;
    return head.find_first_not_of('\0') == std::string_view::npos && head.size() < kOpenBlock &&
           head.size() % kTarBlock == 0 && !NamedAsSingleFile(file_->path());
  }

  archive* NewHandle(bool tar) const {
    archive* made = archive_read_new();
    if (!made) return nullptr;
    if (!password_.empty()) archive_read_add_passphrase(made, password_.c_str());
    archive_read_support_format_zip_seekable(made);
    archive_read_support_format_7zip(made);
    archive_read_support_format_rar(made);
    archive_read_support_format_rar5(made);
    if (tar) archive_read_support_format_tar(made);
    archive_read_support_format_cpio(made);
    archive_read_support_format_cab(made);
    archive_read_support_format_iso9660(made);
    archive_read_support_format_lha(made);
    archive_read_support_format_ar(made);
    archive_read_support_format_raw(made);
    ReadNamesAsUtf8(made);
    return made;
  }

  // The compressed stream failed: keeps why, as the layer that failed says
  // it, and gives the formats' handle the same reason.
  void NoteStreamDamage() {
    stream_damage_ = layers_.top->error();
    archive_set_error(handle, kUnclassifiedError, "%s", stream_damage_.c_str());
  }

  // Where the header being read began, in what the formats read.
  u64 HeaderPosition() const {
    const la_int64_t at = archive_read_header_position(handle);
    return at < 0 ? 0 : static_cast<u64>(at);
  }

  // At a cpio's end: libarchive searches past damage for the next header
  // without a word when the one it finds is the trailer, so the entry whose
  // header was damaged would go unnamed. Where the search began (the last
  // header's position) there is then no cpio header.
  void NoteTrailerFound() {
    if (BaseFormat() != ARCHIVE_FORMAT_CPIO) return;
    const la_int64_t at = archive_read_header_position(handle);
    std::string start;
    if (at < 0 || !HeaderBytes(at, at + 6, &start)) return;
    static constexpr std::string_view kMagics[] = {"070701", "070702", "070707",
                                                   std::string_view("\x71\xC7", 2),
                                                   std::string_view("\xC7\x71", 2)};
    for (std::string_view magic : kMagics)
      if (std::string_view(start).substr(0, magic.size()) == magic) return;
    passed_over = static_cast<u64>(at);
  }

  // At a tar's end: after its end blocks come zeros, or perhaps a maker's
  // padding, but no header; a header damaged into zeros reads as the end,
  // and the entries after it would go unnamed.
  void NoteDataAfterEnd() {
    if (BaseFormat() != ARCHIVE_FORMAT_TAR) return;
    const la_int64_t used = archive_filter_bytes(handle, 0);
    if (used < 0) return;
    const u64 end = static_cast<u64>(used);
    after_end_.emplace(end);
    if (!Compressed()) {
      std::vector<char> piece(kCheckPiece);
      u64 got = 0;
      for (u64 at = end; !header_after_end && file_->ReadAt(at, piece.data(), piece.size(), &got) &&
                         got > 0;
           at += got)
        header_after_end = after_end_->Look(std::string_view(piece.data(), got));
      return;
    }
    // What the formats were given and did not use is in the tap; the rest
    // comes as the layers are read to their end (SkipStream).
    TrimTap();
    if (tapping_ && tap_start_ == end) header_after_end = after_end_->Look(tap_);
    if (!tapping_ || tap_start_ != end) after_end_.reset();
  }

  // Reads bytes of the file itself, as HeaderBytes does.
  ZipDirectory::ReadBytes ReadFile() {
    return [this](u64 at, u64 n, std::string* out) {
      return at <= kMaxOffset && n <= kMaxOffset - at &&
             HeaderBytes(static_cast<la_int64_t>(at), static_cast<la_int64_t>(at + n), out);
    };
  }

  // The layout of the current entry's headers, for the formats whose
  // headers give their names' lengths.
  std::optional<HeaderLayout> Layout() const {
    switch (BaseFormat()) {
      case ARCHIVE_FORMAT_ZIP:
        return HeaderLayout::kZip;
      case ARCHIVE_FORMAT_TAR:
        return HeaderLayout::kTar;
      case ARCHIVE_FORMAT_CPIO:
        return HeaderLayout::kCpio;
      default:
        return std::nullopt;
    }
  }

  // The formats' input from `begin` to `end`: the file's bytes, or for a
  // compressed file the tap's. False when they are not at hand.
  bool HeaderBytes(la_int64_t begin, la_int64_t end, std::string* out) {
    const u64 at = static_cast<u64>(begin), n = static_cast<u64>(end - begin);
    if (Compressed()) {
      if (at < tap_start_ || at + n > tap_start_ + tap_.size()) return false;
      out->assign(tap_, static_cast<size_t>(at - tap_start_), static_cast<size_t>(n));
      return true;
    }
    out->resize(static_cast<size_t>(n));
    u64 got = 0;
    return file_->ReadAt(at, out->data(), n, &got) && got == n;
  }

  // The tap: a copy of the compressed stream's bytes as the formats read
  // them, from what they have not yet used on, so that the headers of each
  // entry can be read after them. While data is read it is cut down as the
  // formats use it; while headers are read it keeps them, up to
  // kHeadersLimit (beyond which it drops them and says so).
  void Tap(const char* data, size_t n) {
    if (!in_headers_) TrimTap();
    if (in_headers_ && tap_.size() + n > kHeadersLimit) {
      tap_overflow_ = true;
      tap_start_ += tap_.size() + n;
      tap_.clear();
      return;
    }
    tap_.append(data, n);
  }
  void TrimTap() {
    if (!tapping_) return;
    if (!in_headers_) tap_overflow_ = false;
    const la_int64_t used = archive_filter_bytes(handle, 0);
    if (used <= 0 || static_cast<u64>(used) <= tap_start_) return;
    const u64 used_here = static_cast<u64>(used) - tap_start_;
    const size_t cut = static_cast<size_t>(std::min<u64>(used_here, tap_.size()));
    tap_.erase(0, cut);
    tap_start_ += cut;
  }
  void StopTap() {
    tapping_ = false;
    std::string().swap(tap_);
  }

  // The one entry of a compressed stream of no data, once, then the end.
  int NextOfEmpty(archive_entry** entry) {
    if (empty_entry_) return ARCHIVE_EOF;
    empty_entry_ = archive_entry_new();
    if (!empty_entry_) return ARCHIVE_FATAL;
    archive_entry_set_filetype(empty_entry_, AE_IFREG);
    archive_entry_set_size(empty_entry_, 0);
    *entry = empty_entry_;
    return ARCHIVE_OK;
  }

  // libarchive's read callback: the formats read the innermost layer's
  // output.
  static la_ssize_t ReadLayers(archive*, void* self, const void** buffer) {
    Reader& r = *static_cast<Reader*>(self);
    const u8* data = nullptr;
    const i64 n = r.layers_.top->Read(&data);
    if (n < 0) {
      r.NoteStreamDamage();
      return -1;
    }
    *buffer = data;
    if (r.tapping_) r.Tap(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    return static_cast<la_ssize_t>(n);
  }

  const std::string password_;
  const ForeignFile* file_ = nullptr;
  StreamLayers layers_;
  std::unique_ptr<ArchiveFileInput> input_;  // the formats' input, for a file not compressed
  std::string open_error_;
  std::string stream_damage_;
  bool empty_ = false;  // the compressed stream holds no data
  archive_entry* empty_entry_ = nullptr;  // its one entry, once read
  bool entry_read_ = false;  // a header was read, so its data may follow
  std::optional<ZipDirectory> zip_directory_;  // read at the first zip entry
  bool zip_directory_read_ = false;
  std::optional<u64> zip_place_;  // of the last local header read
  std::string headers_;      // the current entry's headers
  bool tapping_ = false;
  bool in_headers_ = false;  // the formats are reading a header
  bool tap_overflow_ = false;  // headers longer than kHeadersLimit were dropped
  std::string tap_;
  u64 tap_start_ = 0;  // the stream's offset of tap_'s first byte
  std::optional<TarTail> after_end_;  // a tar ended: what follows is looked through
};

const char* PathUtf8(archive_entry* e) {
  const char* path = archive_entry_pathname_utf8(e);
  return path ? path : archive_entry_pathname(e);
}

const char* HardLinkUtf8(archive_entry* e) {
  const char* path = archive_entry_hardlink_utf8(e);
  return path ? path : archive_entry_hardlink(e);
}

std::string StoredName(archive_entry* e) {
  const char* path = PathUtf8(e);
  return path ? path : "(no name)";
}

// True when every component of the stored path is empty or ".".
bool NamesDestination(const char* stored) {
  if (!stored) return false;
  for (const char* p = stored; *p; ++p)
    if (*p != '/' && *p != '\\' && *p != '.') return false;
  for (const char* p = stored; *p; ++p)
    if (p[0] == '.' && p[1] == '.') return false;
  return true;
}

// Whether `first`, the first component of a stored name (not empty), roots
// the name as a Windows path is rooted: a '\' first (the drive's root, or a
// network path), or a drive letter and ':' alone or before a '\' ("C:",
// "C:\x"; a zip's "C:\x" comes as "C:/x", whose first component is "C:").
// Wherever it is extracted, such a name was made to mean a place outside
// any folder. "C:x" (that drive's current folder) stays a name, as Linux
// names hold ':'.
bool WindowsRooted(std::string_view first) {
  if (first[0] == '\\') return true;
  const char drive = static_cast<char>(first[0] | 0x20);
  return first.size() >= 2 && drive >= 'a' && drive <= 'z' && first[1] == ':' &&
         (first.size() == 2 || first[2] == '\\');
}

// Why SafeName gives the stored path no name: kSkipDotDot when its ".."
// components, taken in turn, never climb above the destination and the
// name is otherwise safe; kSkipLeavesFolder for every other.
const char* Unnamed(const char* stored) {
  if (!stored) return kSkipLeavesFolder;
  std::vector<std::string_view> kept;
  bool named = false, dotdot = false;
  for (std::string_view rest(stored);;) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") {
      if (!named && WindowsRooted(part)) return kSkipLeavesFolder;
      named = true;
      if (part != "..") {
        kept.push_back(part);
      } else if (kept.empty()) {
        return kSkipLeavesFolder;
      } else {
        kept.pop_back();
        dotdot = true;
      }
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string name;
  for (std::string_view part : kept) (name += name.empty() ? "" : "/") += part;
  return dotdot && (name.empty() || !SafeName(name.c_str()).empty()) ? kSkipDotDot
                                                                      : kSkipLeavesFolder;
}

// Why an entry that libarchive read with `warning` is not the entry stored,
// or null for a warning that changed nothing taken from it (an ACL or a user
// name it could not read). libarchive gives up on the rest of a pax header at
// a record it cannot parse, or over 1 MB, and then names the entry by its
// ustar header alone; beyond 32 headers before one entry it stops reading
// them; a sparse map it cannot read (the only such warning without a text)
// leaves the file's data laid out otherwise than stored; an ISO 9660 record
// beyond the image's end points at no data.
const char* DroppedByWarning(const std::string& warning) {
  static constexpr std::pair<std::string_view, const char*> kDropping[] = {
      {"Rejecting pax extended attribute", kSkipHeadersTooLong},
      {"Too many special headers", kSkipHeadersTooLong},
      {"Ignoring malformed pax extended attribute", kSkipHeadersDamaged},
      {"Invalid pax extended attributes", kSkipHeadersDamaged},
      {"Unrecognized GNU sparse file format", kSkipHeadersDamaged},
      {"Parse error: SUN.holesdata", kSkipHeadersDamaged},
      {"File is beyond end-of-media", kSkipHeadersDamaged},
      {"Directory is beyond end-of-media", kSkipHeadersDamaged},
      {"Ignoring out-of-order directory", kSkipHeadersDamaged},
      // A zip's local header and directory disagree on the CRC-32 or a size.
      {"Inconsistent ", kSkipHeadersDamaged},
  };
  if (warning.empty()) return kSkipHeadersDamaged;
  for (const auto& [start, reason] : kDropping)
    if (warning.compare(0, start.size(), start) == 0) return reason;
  return nullptr;
}

bool IsSet(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

// Nanoseconds since 1970, 0 when unknown; a time beyond what 64 bits hold
// (before 1677, after 2262) becomes the nearest they hold, as on disk.
i64 EntryTime(archive_entry* e) {
  if (!archive_entry_mtime_is_set(e)) return 0;
  const i64 seconds = archive_entry_mtime(e);
  i64 ns = 0;
  if (__builtin_mul_overflow(seconds, i64{1000000000}, &ns) ||
      __builtin_add_overflow(ns, i64{archive_entry_mtime_nsec(e)}, &ns))
    return seconds < 0 ? kEarliestTime : kLatestTime;
  return ns;
}

// The name of a single compressed file's one entry: the archive's file name
// less the extension of each compression layer decoded (x.txt.xz.gz holds
// x.txt when both layers were decoded, x.txt.xz when only the gzip one was),
// else with ".out" added. It stands for the entry in messages as its stored
// name would (libarchive calls it "data"), and names it only when it is a
// safe name (a file named "..gz" must not name the folder's parent).
std::string RawName(const std::string& path, size_t layers) {
  std::string name = FileName(path);
  size_t stripped = 0;
  while (stripped < std::max<size_t>(layers, 1) &&
         StripExtension(&name, kCompressedExtensions, std::size(kCompressedExtensions)))
    ++stripped;
  if (stripped == 0) name += ".out";
  return name;
}

// Whether the file is taken, by its name, for a single compressed file: a
// compressed file's extension with no archive's before it (notes.txt.gz,
// not pkg.tar.gz or pkg.tgz). Only for a stream damaged before anything in
// it could be read, when what it holds cannot tell.
bool NamedAsSingleFile(const std::string& path) {
  std::string name = FileName(path);
  return StripExtension(&name, kCompressedExtensions, std::size(kCompressedExtensions)) &&
         !StripExtension(&name, kArchiveExtensions, std::size(kArchiveExtensions));
}

// Why a reader failed to open the file. A single compressed file's damage
// names its one entry, as it does when it shows later, in its data.
std::string OpenError(const Reader& reader, const std::string& path) {
  if (!reader.StreamDamaged() || !NamedAsSingleFile(path)) return reader.Error();
  return RawName(path, reader.Layers()) + ": " + reader.Error();
}

// The name of an entry stored without one (7z a -si without a name): the
// archive's file name less its extension, else with ".out" added; "" when
// that is not a safe name.
std::string UnnamedName(const std::string& path) {
  std::string name = FileName(path);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    name += ".out";
  } else {
    name.resize(dot);
  }
  return SafeArchiveName(name) ? name : std::string();
}

// The format whose signature the file begins with, of those that libarchive
// does not take at all once damaged (a zip's or a 7-Zip archive's directory
// sits at its end, a cabinet's header is needed before any entry, a tar
// whose first entry's header is damaged, a compressed stream may fail as it
// is opened); null for any other file.
struct Signature {
  const char* format;  // null for any other file
  bool stream;  // a compression, else an archive format
};

Signature SignatureOf(const ForeignFile& file) {
  static constexpr std::pair<std::string_view, const char*> kArchives[] = {
      {std::string_view("PK\x03\x04", 4), "zip"},
      {std::string_view("PK\x07\x08", 4), "zip"},
      {std::string_view("7z\xBC\xAF\x27\x1C", 6), "7-Zip"},
      {std::string_view("MSCF\0\0\0\0", 8), "cabinet"},
  };
  // A tar's first header says "ustar" at 257 (GNU's "ustar  ", POSIX's
  // "ustar\0"), whatever else in it is damaged.
  constexpr size_t kTarMagicAt = 257;
  char head[kTarMagicAt + 5] = {};
  u64 got = 0;
  if (!file.ReadAt(0, head, sizeof head, &got)) return {};
  const std::string_view start(head, static_cast<size_t>(got));
  for (const auto& [magic, format] : kArchives) {
    if (start.substr(0, magic.size()) == magic) return {format, false};
  }
  if (start.size() > kTarMagicAt && start.substr(kTarMagicAt) == "ustar") return {"tar", false};
  return {CompressionOf(start.substr(0, 16)), true};
}

// One walk over a foreign archive: the first pass decides every entry and
// streams files to the writer; a second pass writes the files whose data lie
// elsewhere in the archive (hard links, and files stored before their data).
class Walk {
 public:
  Walk(const ForeignFile& file, EntryWriter* writer, std::vector<Entry>* entries,
       ForeignReport* report, const std::atomic<bool>* cancel, const std::string& password)
      : file_(file), path_(file.path()), writer_(writer), entries_(*entries), report_(*report),
        cancel_(cancel), password_(password) {}

  bool Run();
  std::string message;

 private:
  bool Fail(std::string text) {
    message = std::move(text);
    return false;
  }
  void Append(Entry entry, u64 source, u64 link_of) {
    if (ClampedTime(entry.mtime)) report_.clamped_times.push_back(entry.name);
    taken_.emplace(entry.name, entries_.size());
    if (!entry.is_dir) file_hashes_.insert(NameHash(entry.name));
    sources_.push_back(source);
    link_of_.push_back(link_of);
    entries_.push_back(std::move(entry));
  }
  void Skip(const std::string& stored, const char* reason) {
    report_.skipped.push_back(stored + reason);
  }
  std::optional<u64> Taken(const std::string& name) const {
    auto found = taken_.find(name);
    if (found == taken_.end()) return std::nullopt;
    return found->second;
  }
  const char* Clash(const std::string& name, bool folder) const;
  // The file a chain of hard links ends at (links point to earlier entries).
  u64 Root(u64 index) const {
    while (link_of_[index] != kNone) index = link_of_[index];
    return index;
  }

  bool FirstPass(Reader& reader);
  bool StandIn(Reader& reader);
  bool Resume();
  void NoteDamage(Reader& reader);
  bool ReadStreamToEnd(Reader& reader);
  bool Decide(Reader& reader, archive_entry* e, Entry entry, const std::string& stored);
  bool Refused(const Entry& entry, const std::string& stored);
  bool TakeFolder(Entry entry);
  bool TakeHardLink(Reader& reader, archive_entry* e, Entry entry, const std::string& stored);
  bool TakeLinkedData(Reader& reader, archive_entry* e, Entry entry, const std::string& stored,
                      std::optional<u64> root);
  bool TakeLink(archive_entry* e, Entry entry, const std::string& stored);
  bool TakeFile(Reader& reader, archive_entry* e, Entry entry, const std::string& stored);
  bool Rar5Encrypted(Reader& reader, const std::string& stored);
  // What became of a file's data.
  enum class Copied { kWhole, kLost, kFailed };
  Copied CopyData(Reader& reader, u64 id, Entry* entry, const std::string& stored);
  bool LostAlone(const Reader& reader) const;
  void Lose(const std::string& name, std::string why);
  void NoteFormat(Reader& reader);
  static void ReadFormat(Reader& reader, std::string* format, std::string* filters);
  bool SecondPass();
  Copied WriteFrom(Reader& reader, const std::vector<u64>& ids, const std::string& name);

  const ForeignFile& file_;
  const std::string& path_;
  EntryWriter* writer_;
  std::vector<Entry>& entries_;
  ForeignReport& report_;
  const std::atomic<bool>* cancel_;
  const std::string& password_;

  std::string unchecked_;   // why the data read went unchecked, "" when it did not
  std::string raw_stored_;  // a single compressed file's entry as messages name it
  std::string raw_name_;    // and as it is taken ("" when not safe)
  std::string unnamed_name_;
  std::string first_format_;   // as the first entry names it
  std::string first_filters_;
  std::map<std::string, u64> taken_;  // safe name -> entry index
  // NameHash of every taken name that is no folder: a deep name's folders
  // are looked for among them in one pass over it (Clash).
  std::unordered_set<u64> file_hashes_;
  std::vector<u64> sources_;          // per entry: header position of its data, or kNone
  std::vector<u64> link_of_;          // per entry: the entry it is a hard link of, or kNone
  std::vector<u64> pending_;          // entries the second pass writes
  std::set<u64> deferred_;            // files taken without data, which a later link may bring
  u64 header_ = 0;                    // position of the current header in the archive
  // Going on past a failed read: the header position of the last read that
  // failed; whether the first pass stopped to go on with the archive opened
  // again (resumed_, opened to go on from resumed_at_), and why it stopped;
  // how many times the archive was opened again; whether the reader opened
  // last has yet to read a file; whether no more data is read at all (every
  // file from there on is lost).
  u64 failed_at_ = kNone;
  bool resuming_ = false;
  std::unique_ptr<Reader> resumed_;
  u64 resumed_at_ = kNone;
  std::string stopped_;
  u64 reopened_ = 0;
  u64 read_again_ = 0;  // headers and records read again for stand-ins so far
  bool fresh_ = false;
  u64 blind_failures_ = 0;  // readers opened again that failed at once, in a row
  bool data_lost_ = false;
  // Zip local headers read as stand-ins (ZipStandInHeader), by the header
  // position they were read at, with their places; the readers opened from
  // then on read them.
  std::map<u64, u64> stood_in_;
  std::vector<ReplacedBytes> stand_ins_;
  std::vector<std::string> stood_in_names_;  // of the entries they stood in for
  bool headers_cut_ = false;          // the last entry was read with part of its headers
  std::optional<std::set<std::string>> rar5_encrypted_;  // read at the first RAR 5 file
  std::vector<u8> buffer_;
};

bool Walk::Run() {
  entries_.clear();
  report_ = ForeignReport();
  if (const std::string damage = SevenZipStartDamage(file_); !damage.empty()) return Fail(damage);
  Reader reader(password_);
  if (!reader.Open(file_)) return Fail(OpenError(reader, path_));
  raw_stored_ = RawName(path_, reader.Layers());
  raw_name_ = SafeArchiveName(raw_stored_) ? raw_stored_ : std::string();
  unnamed_name_ = UnnamedName(path_);
  buffer_.assign(kDataBlock, 0);
  bool passed = FirstPass(reader);
  while (!passed && Resume()) passed = FirstPass(*resumed_);
  // Readers go in the order they came: each one's names setting (Utf8Names)
  // stands on the one before.
  resumed_.reset();
  if (!passed) return false;
  if (!writer_) return true;
  if (!pending_.empty() && !SecondPass()) return false;
  if (!writer_->Finish(&message)) return false;
  // Files without data hold nothing a check could miss, but a single
  // compressed file of none may be all that is left of a longer one (a .Z
  // cut to its header).
  if (report_.bytes > 0 || (report_.format == kRawFormatName && report_.files > 0)) {
    report_.unchecked = std::move(unchecked_);
  }
  return true;
}

bool Walk::FirstPass(Reader& reader) {
  for (;; ++header_) {
    if (IsSet(cancel_)) return Fail(kCancelled);
    archive_entry* e = nullptr;
    int result = reader.Next(&e);
    NoteDamage(reader);
    if (result == ARCHIVE_EOF) {
      if (!ReadStreamToEnd(reader)) return false;
      NoteDamage(reader);
      if (writer_) unchecked_ = reader.Unchecked();
      // An archive without files is named as its first entry names it.
      if (report_.format.empty()) {
        report_.format = std::move(first_format_);
        report_.filters = std::move(first_filters_);
      }
      return true;
    }
    if (result != ARCHIVE_OK) {
      // A read that failed may leave libarchive unable to read on (7-Zip's
      // reader passes the rest of an entry by decoding it): the walk goes
      // on with the archive opened again, once from each place.
      resuming_ = failed_at_ != kNone && failed_at_ + 1 == header_ && resumed_at_ != header_;
      stopped_ = reader.Error();
      if (resuming_ || StandIn(reader)) return false;
      // Where no stand-in is read, the walk ends: nothing is written, and
      // the entries stood in for are lost with those the zip's directory
      // names from the header that failed on (past it where that was a
      // stand-in, whose entries are named already).
      report_.lost.insert(report_.lost.end(), stood_in_names_.begin(), stood_in_names_.end());
      for (std::string& name : reader.ZipNamesFrom(header_ + (stood_in_.contains(header_) ? 1 : 0)))
        report_.lost.push_back(std::move(name));
      return Fail(stopped_);
    }
    if (header_ == 0) ReadFormat(reader, &first_format_, &first_filters_);
    if (const auto stood = stood_in_.find(header_); stood != stood_in_.end()) {
      reader.PassStandIn(stood->second);  // its entries were named as skipped
      continue;
    }
    std::string cut;
    const char* refused = reader.CutName(archive_entry_filetype(e) == AE_IFLNK, &cut);
    // libarchive would give the name up to its NUL: another name than the
    // one stored, which other readers may show whole.
    if (refused) Skip(cut.empty() ? StoredName(e) : cut, refused);
    for (const auto& [name, why] : reader.zip_shared) Skip(name, why);
    if (refused) continue;
    if (const char* reason = reader.warned ? DroppedByWarning(reader.warning) : nullptr) {
      headers_cut_ = true;
      Skip(reader.Raw() ? raw_stored_ : StoredName(e), reason);
      continue;
    }
    if (!reader.Raw() && !PathUtf8(e) && reader.warned) {
      // A stored name that is no text in its own encoding (a zip name
      // flagged UTF-8 that is not, a broken UTF-16 one).
      Skip("(entry " + std::to_string(header_ + 1) + ")", kSkipNameNotText);
      continue;
    }
    Entry entry;
    const char* path = PathUtf8(e);
    entry.name = reader.Raw() ? raw_name_ : SafeName(path);
    if ((!path || !*path) && !reader.Raw() && archive_entry_filetype(e) != AE_IFDIR)
      entry.name = unnamed_name_;
    entry.mtime = EntryTime(e);
    if (i32 mode = archive_entry_perm(e) & 0xFFF) entry.permissions = mode;
    if (!Decide(reader, e, std::move(entry), reader.Raw() ? raw_stored_ : StoredName(e)))
      return false;
  }
}

// Entries lost to damage the formats passed over are named where it was
// met, as skipped: the reading goes on, but the archive is not whole.
void Walk::NoteDamage(Reader& reader) {
  // Where libarchive gave up on an entry's headers part way, it passes over
  // the rest of them as damage: that entry is named already.
  const bool cut = std::exchange(headers_cut_, false);
  if (reader.passed_over && !cut) {
    Skip("(the header at byte " + std::to_string(*reader.passed_over) + ")", kSkipDamagedHeader);
    reader.passed_over.reset();
  }
  if (reader.header_after_end) {
    Skip("(the header at byte " + std::to_string(*reader.header_after_end) + ")", kSkipAfterEnd);
    reader.header_after_end.reset();
  }
}

bool Walk::Decide(Reader& reader, archive_entry* e, Entry entry, const std::string& stored) {
  bool raw = reader.Raw();
  auto type = archive_entry_filetype(e);
  if (entry.name.empty()) {
    // "./" or an ISO image's root names the destination itself: nothing to
    // make and nothing lost, so no skip line (which would mark the result
    // as partial).
    if (type == AE_IFDIR && NamesDestination(PathUtf8(e))) return true;
    Skip(stored, raw ? kSkipLeavesFolder : Unnamed(PathUtf8(e)));
    return true;
  }
  const bool folder = type == AE_IFDIR && !raw;
  if (const char* clash = Clash(entry.name, folder)) {
    Skip(stored, clash);
    return true;
  }
  if (folder) {
    if (Taken(entry.name)) return true;  // a folder met again is the same folder
    if (Refused(entry, stored)) return true;
    return TakeFolder(std::move(entry));
  }
  // A second entry of a file's name is taken too: the writer keeps both
  // (names that differ in the archive may reach it as one, as a composed and
  // a decomposed accent do on Windows). Only a folder's name is refused.
  if (const std::optional<u64> taken = Taken(entry.name); taken && entries_[*taken].is_dir) {
    Skip(stored, kSkipSecondEntry);
    return true;
  }
  if (Refused(entry, stored)) return true;
  if (HardLinkUtf8(e) && !raw) return TakeHardLink(reader, e, std::move(entry), stored);
  if (type == AE_IFLNK && !raw) return TakeLink(e, std::move(entry), stored);
  if (!reader.HoldsData(type)) {
    Skip(stored, kSkipNotRegular);
    return true;
  }
  return TakeFile(reader, e, std::move(entry), stored);
}

// Why `name` cannot be taken beside the entries taken before, or null: a
// folder on its way is a file (or link) of the archive, a folder met where a
// file of that name was taken, or a file where earlier entries lie in a
// folder of that name. Whichever came first is kept.
const char* Walk::Clash(const std::string& name, bool folder) const {
  bool file_on_way = false;
  ForEachFolderHash(name, [&](u64 hash) { file_on_way = file_on_way || file_hashes_.contains(hash); });
  // A hash met is only a hint: the names themselves decide.
  for (size_t slash = file_on_way ? name.find('/') : std::string::npos; slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    const std::optional<u64> on_way = Taken(name.substr(0, slash));
    if (on_way && !entries_[*on_way].is_dir) return kSkipFolderIsFile;
  }
  const std::optional<u64> same = Taken(name);
  if (folder) return same && !entries_[*same].is_dir ? kSkipSecondEntry : nullptr;
  const std::string inside = name + '/';
  const auto next = taken_.lower_bound(inside);
  const bool holds = next != taken_.end() && next->first.compare(0, inside.size(), inside) == 0;
  return holds && !same ? kSkipNameIsFolder : nullptr;
}

// An entry the writer cannot make under its name (one the file system
// refuses) is skipped with the writer's reason; the walk goes on.
bool Walk::Refused(const Entry& entry, const std::string& stored) {
  if (!writer_) return false;
  const std::string reason = writer_->Refusal(entry);
  if (reason.empty()) return false;
  report_.skipped.push_back(stored + ": " + reason);
  return true;
}

bool Walk::TakeFolder(Entry entry) {
  entry.is_dir = true;
  if (writer_ && !writer_->Directory(entry, &message)) return false;
  Append(std::move(entry), kNone, kNone);
  ++report_.folders;
  return true;
}

// A hard link is taken only to a file (or hard link) taken before; its data
// are written by the second pass from the header that holds them.
bool Walk::TakeHardLink(Reader& reader, archive_entry* e, Entry entry,
                        const std::string& stored) {
  std::optional<u64> target = Taken(SafeName(HardLinkUtf8(e)));
  std::optional<u64> root;
  if (target && sources_[Root(*target)] != kNone) root = Root(*target);
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0)
    return TakeLinkedData(reader, e, std::move(entry), stored, root);
  if (!root) {
    Skip(stored, kSkipHardLink);
    return true;
  }
  entry.size = entries_[*root].size;
  if (writer_) {
    pending_.push_back(entries_.size());
  } else {
    ++report_.files;
    report_.bytes += entry.size;
  }
  Append(std::move(entry), kNone, *target);
  return true;
}

// cpio stores a file's data with its last name, which libarchive reports as
// a hard link of the first: the link is a file of its own, and its data are
// also those of the file it links to when that one came without data.
bool Walk::TakeLinkedData(Reader& reader, archive_entry* e, Entry entry,
                          const std::string& stored, std::optional<u64> root) {
  u64 index = entries_.size();
  if (!TakeFile(reader, e, std::move(entry), stored)) return false;
  if (!root || entries_.size() == index || entries_[*root].size != 0) return true;
  if (writer_ && !deferred_.count(*root)) return true;  // already written
  sources_[*root] = header_;
  entries_[*root].size = entries_[index].size;
  if (!writer_) report_.bytes += entries_[index].size;
  return true;
}

bool Walk::TakeLink(archive_entry* e, Entry entry, const std::string& stored) {
  const char* target = archive_entry_symlink_utf8(e);
  if (!target) target = archive_entry_symlink(e);
  if (!target || !*target) {
    Skip(stored, kSkipNoLinkTarget);
    return true;
  }
  entry.link = target;
  entry.permissions = -1;
  if (writer_ && !writer_->Link(entry, &message)) return false;
  Append(std::move(entry), kNone, kNone);
  ++report_.links;
  return true;
}

// The format's name as libarchive gives it for the current entry (zip names
// each entry's method in it), with the filters joined by "+".
void Walk::ReadFormat(Reader& reader, std::string* format, std::string* filters) {
  const char* name = reader.FormatName();
  *format = reader.Raw() ? kRawFormatName : name && *name ? name : "archive";
  *filters = reader.Filters();
}

// The format is named at the first file.
void Walk::NoteFormat(Reader& reader) {
  if (report_.format.empty()) ReadFormat(reader, &report_.format, &report_.filters);
}

bool Walk::TakeFile(Reader& reader, archive_entry* e, Entry entry, const std::string& stored) {
  NoteFormat(reader);
  if (archive_entry_is_data_encrypted(e) || Rar5Encrypted(reader, stored)) {
    if (reader.CannotDecrypt()) {
      // Skipping now, not at the next header, keeps 7-Zip's complaint about
      // the data it cannot decrypt from failing the header read.
      (void)archive_read_data_skip(reader.handle);
      Skip(stored, kSkipEncryptionUnsupported);
      return true;
    }
    ++report_.encrypted;
    if (writer_ && password_.empty()) return Fail(kPasswordNeededError);
  }
  bool declared = archive_entry_size_is_set(e) && archive_entry_size(e) > 0;
  if (!writer_) {
    if (declared) {
      entry.size = static_cast<u64>(archive_entry_size(e));
    } else if (reader.Raw() && CopyData(reader, kNone, &entry, stored) != Copied::kWhole) {
      // A single compressed file states no size (gzip's holds only its low
      // 32 bits): the listing counts its data, as a conversion does.
      return false;
    }
  } else if (archive_entry_nlink(e) > 1 && !declared && !HardLinkUtf8(e)) {
    // Perhaps one name of a file whose data come with a later name.
    deferred_.insert(entries_.size());
    pending_.push_back(entries_.size());
    Append(std::move(entry), header_, kNone);
    return true;
  } else if (data_lost_) {
    Lose(entry.name, {});
    return true;
  } else {
    u64 id = entries_.size();
    if (!writer_->Open(id, entry, &message)) return false;
    const Copied copied = CopyData(reader, id, &entry, stored);
    fresh_ = false;
    if (copied != Copied::kWhole) return copied == Copied::kLost;
    blind_failures_ = 0;
  }
  ++report_.files;
  report_.bytes += entry.size;
  Append(std::move(entry), header_, kNone);
  return true;
}

// libarchive does not flag encrypted RAR 5 files: their headers tell.
bool Walk::Rar5Encrypted(Reader& reader, const std::string& stored) {
  if (reader.BaseFormat() != ARCHIVE_FORMAT_RAR_V5) return false;
  if (!rar5_encrypted_) rar5_encrypted_ = Rar5EncryptedFiles(path_);
  return rar5_encrypted_->count(stored) != 0;
}

// Streams the current entry's data into file `id` of the writer (without a
// writer, only reads them), counting its size; the file is committed, or
// aborted on any failure. A read that fails loses the file alone (kLost)
// and the walk goes on; without a writer, where the compressed stream
// around the archive failed or for a wrong password, it fails the walk, as
// cancelling and the writer's failures do (kFailed).
Walk::Copied Walk::CopyData(Reader& reader, u64 id, Entry* entry, const std::string& stored) {
  auto abort = [&] {
    if (writer_) writer_->Abort(id);
    return Copied::kFailed;
  };
  for (;;) {
    la_ssize_t n = reader.Data(buffer_.data(), buffer_.size());
    if (n == 0) break;
    if (IsSet(cancel_)) {
      Fail(kCancelled);
      return abort();
    }
    if (n < 0 && !LostAlone(reader)) {
      Fail(stored + ": " + reader.Error());
      return abort();
    }
    if (n < 0) {
      writer_->Abort(id);
      // A reader opened again that fails before the first byte of the first
      // file it reads may not get past the damage it failed at before (the
      // rest of a solid 7-Zip block decodes only through it, at the cost of
      // decoding it again): after kMostBlindFailures such failures in a row
      // the files after them are not read.
      if (fresh_ && entry->size == 0 && ++blind_failures_ >= kMostBlindFailures)
        data_lost_ = true;
      Lose(entry->name, stored + ": " + reader.Error());
      failed_at_ = header_;
      return Copied::kLost;
    }
    if (writer_ && !writer_->Write(id, buffer_.data(), static_cast<u64>(n), &message))
      return abort();
    entry->size += static_cast<u64>(n);
  }
  if (writer_ && (!writer_->Close(id, &message) || !writer_->Commit(id, &message)))
    return abort();
  return Copied::kWhole;
}

// Whether a file whose read failed is lost alone, the walk going on: with a
// writer, unless a compressed stream around the archive failed (its check
// comes after the files it covers, and nothing after the damage can be
// read) or the password did not open the data (no damage of the archive).
bool Walk::LostAlone(const Reader& reader) const {
  return writer_ && !reader.StreamDamaged() && !reader.PasswordFailed();
}

// A file that is not written: `why` is the failed read's message, empty for
// a file the reader could not reach.
void Walk::Lose(const std::string& name, std::string why) {
  report_.lost.push_back(name);
  if (!why.empty()) report_.failures.push_back(std::move(why));
}

// A zip's local header that cannot be read loses its entries alone, as a
// damaged entry's data does: they are named as skipped, and the first pass
// goes on with the archive opened again and a stand-in read in the header's
// place. False where there is none, or this one's stand-in failed too.
bool Walk::StandIn(Reader& reader) {
  if (stood_in_.contains(header_) || reopened_ >= kMostOpenings) return false;
  std::optional<Reader::StandIn> stand_in = reader.ZipStandIn(header_);
  if (!stand_in) return false;
  // Each stand-in opens the archive again, which reads its directory and
  // the headers before the stand-in once more: past kMostRecordsReadAgain
  // of those, the walk ends instead.
  const u64 read_again = header_ + stand_in->records;
  if (read_again_ + read_again > kMostRecordsReadAgain) return false;
  read_again_ += read_again;
  for (const std::string& name : stand_in->names) Skip(name, kSkipHeadersDamaged);
  stood_in_names_.insert(stood_in_names_.end(), stand_in->names.begin(), stand_in->names.end());
  stood_in_.emplace(header_, stand_in->header.at);
  stand_ins_.push_back(std::move(stand_in->header));
  resuming_ = true;
  return true;
}

// After a read failed and the header after it could not be read: opens the
// archive again and reads its headers up to that one (the same headers in
// the same order, so positions identify them), so that the first pass goes
// on from there. Past kMostOpenings it goes on without reading data (every
// file lost). False, with the reason the first pass stopped, when it is not
// to go on or cannot.
bool Walk::Resume() {
  if (!resuming_) return false;
  resuming_ = false;
  resumed_at_ = header_;
  if (++reopened_ > kMostOpenings) data_lost_ = true;
  resumed_ = std::make_unique<Reader>(password_);
  if (!resumed_->Open(file_, stand_ins_)) return Fail(stopped_);
  for (u64 position = 0; position < header_; ++position) {
    if (IsSet(cancel_)) return Fail(kCancelled);
    archive_entry* e = nullptr;
    if (resumed_->Next(&e) != ARCHIVE_OK) return Fail(stopped_);
  }
  fresh_ = true;
  return true;
}

// Formats stop at their own end; the compressed stream is read on to its
// end, where its checks sit.
bool Walk::ReadStreamToEnd(Reader& reader) {
  for (;;) {
    if (IsSet(cancel_)) return Fail(kCancelled);
    const int result = reader.SkipStream();
    if (result == ARCHIVE_EOF) return true;
    if (result != ARCHIVE_OK) return Fail(reader.Error());
  }
}

// Reads the archive again and writes every pending entry from the header
// that holds its data. The headers come in the same order as in the first
// pass, so positions identify them even where names repeat. Entries whose
// data fail to read are lost, and so are those still wanted when the
// headers cannot be read on after such a failure.
bool Walk::SecondPass() {
  std::multimap<u64, u64> wanted;  // header position -> entry
  for (u64 index : pending_) wanted.emplace(sources_[Root(index)], index);
  Reader reader(password_);
  if (!reader.Open(file_, stand_ins_)) return Fail(reader.Error());
  bool failed = false;  // a read of data failed
  for (u64 position = 0; !wanted.empty(); ++position) {
    archive_entry* e = nullptr;
    int result = reader.Next(&e);
    if (result == ARCHIVE_EOF) break;
    if (result != ARCHIVE_OK && !failed) return Fail(reader.Error());
    if (result != ARCHIVE_OK) {
      for (const auto& [place, id] : wanted) Lose(entries_[id].name, {});
      return true;
    }
    auto [first, last] = wanted.equal_range(position);
    if (first == last) continue;
    std::vector<u64> ids;
    for (auto it = first; it != last; ++it) ids.push_back(it->second);
    wanted.erase(first, last);
    const char* name = PathUtf8(e);
    const Copied copied =
        WriteFrom(reader, ids, name ? SafeName(name) : std::string("(no name)"));
    if (copied == Copied::kFailed) return false;
    failed = failed || copied == Copied::kLost;
  }
  if (!wanted.empty()) return Fail(kHardLinkTargetError);
  return true;
}

Walk::Copied Walk::WriteFrom(Reader& reader, const std::vector<u64>& ids,
                             const std::string& name) {
  auto abort_all = [&] {
    for (u64 id : ids) writer_->Abort(id);
    return Copied::kFailed;
  };
  for (u64 id : ids)
    if (!writer_->Open(id, entries_[id], &message)) return abort_all();
  u64 written = 0;
  for (;;) {
    la_ssize_t n = reader.Data(buffer_.data(), buffer_.size());
    if (n == 0) break;
    if (n < 0 && !LostAlone(reader)) {
      Fail(name + ": " + reader.Error());
      return abort_all();
    }
    if (n < 0) {
      abort_all();
      const std::string why = name + ": " + reader.Error();
      for (u64 id : ids) Lose(entries_[id].name, id == ids.front() ? why : std::string());
      return Copied::kLost;
    }
    for (u64 id : ids)
      if (!writer_->Write(id, buffer_.data(), static_cast<u64>(n), &message)) return abort_all();
    written += static_cast<u64>(n);
  }
  for (u64 id : ids) {
    if (!writer_->Close(id, &message) || !writer_->Commit(id, &message)) return abort_all();
    entries_[id].size = written;
    ++report_.files;
    report_.bytes += written;
  }
  return Copied::kWhole;
}

bool RunWalk(const ForeignFile& file, EntryWriter* writer, std::vector<Entry>* entries,
             ForeignReport* report, std::string* error, const std::atomic<bool>* cancel,
             const std::string& password) {
  Walk walk(file, writer, entries, report, cancel, password);
  if (walk.Run()) return true;
  if (error) *error = walk.message;
  return false;
}

}  // namespace

std::string SafeName(const char* stored) {
  if (!stored) return {};
  std::string name;
  const char* p = stored;
  while (*p) {
    const char* end = p + std::strcspn(p, "/");
    std::string_view part(p, static_cast<size_t>(end - p));
    if (part == "..") return {};
    if (!part.empty() && part != ".") {
      if (name.empty() && WindowsRooted(part)) return {};
      if (!name.empty()) name += '/';
      name += part;
    }
    p = *end ? end + 1 : end;
  }
  return SafeArchiveName(name) ? name : std::string();
}

std::string FileName(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool StripExtension(std::string* name, const char* const* list, size_t count) {
  size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name->substr(dot + 1);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (size_t i = 0; i < count; ++i) {
    if (extension == list[i]) {
      name->resize(dot);
      return true;
    }
  }
  return false;
}

bool IsForeignArchive(const std::string& path) {
  const ForeignFile file(path);
  Reader reader("");
  if (!reader.Open(file)) return false;
  archive_entry* e = nullptr;
  int result = reader.Next(&e);
  if (result == ARCHIVE_OK) return !reader.Raw() || reader.Compressed();
  if (result == ARCHIVE_EOF) return false;
  // A zip whose first local header is damaged: its directory lists what the
  // walk reads past it.
  if (reader.ZipStandIn(0)) return true;
  // Headers that need a password: a foreign archive all the same (libarchive
  // reports 7-Zip's encrypted headers without the passphrase message).
  return reader.Error() == kPasswordNeededError ||
         archive_read_has_encrypted_entries(reader.handle) > 0;
}

std::string ForeignArchiveDamage(const std::string& path) {
  const ForeignFile file(path);
  const Signature signature = SignatureOf(file);
  if (!signature.format) return {};
  if (std::string damage = SevenZipStartDamage(file); !damage.empty()) return damage;
  Reader reader("");
  archive_entry* e = nullptr;
  const int result = reader.Open(file) ? reader.Next(&e) : ARCHIVE_FATAL;
  // A sound archive, perhaps without entries, or a sound compressed file:
  // no damage to tell of.
  if (result == ARCHIVE_EOF ||
      (result == ARCHIVE_OK && (!reader.Raw() || reader.Compressed())))
    return {};
  if (reader.StreamDamaged()) return OpenError(reader, path);
  // A zip whose directory at its end is cut off is not even recognised (the
  // raw reader takes it); the other formats fail at a header or as their
  // stream is opened, mostly with a reason.
  std::string damage = signature.stream
                           ? std::string("the ") + signature.format + " stream is damaged"
                           : std::string("a truncated or damaged ") + signature.format + " archive";
  const std::string reason = result == ARCHIVE_OK ? std::string() : reader.Reason();
  if (!reason.empty()) damage += ": " + (signature.stream ? AsOwnMessage(reason) : reason);
  // A small stream fails as it is opened, before its one entry was named.
  if (signature.stream && NamedAsSingleFile(path))
    damage = RawName(path, reader.Layers()) + ": " + damage;
  return damage;
}

bool ListForeign(const ForeignFile& file, std::vector<Entry>* entries, ForeignReport* report,
                 std::string* error, const std::atomic<bool>* cancel,
                 const std::string& password) {
  return RunWalk(file, nullptr, entries, report, error, cancel, password);
}

bool ListForeign(const std::string& path, std::vector<Entry>* entries, ForeignReport* report,
                 std::string* error, const std::atomic<bool>* cancel,
                 const std::string& password) {
  return ListForeign(ForeignFile(path), entries, report, error, cancel, password);
}

bool ReadForeign(const ForeignFile& file, EntryWriter& writer, std::vector<Entry>* entries,
                 ForeignReport* report, std::string* error, const std::atomic<bool>* cancel,
                 const std::string& password) {
  return RunWalk(file, &writer, entries, report, error, cancel, password);
}

bool ReadForeign(const std::string& path, EntryWriter& writer, std::vector<Entry>* entries,
                 ForeignReport* report, std::string* error, const std::atomic<bool>* cancel,
                 const std::string& password) {
  return ReadForeign(ForeignFile(path), writer, entries, report, error, cancel, password);
}

bool CheckForeignPassword(const ForeignFile& file, const std::string& password,
                          std::string* error) {
  Reader reader(password);
  auto fail = [&] {
    if (error) *error = reader.Error();
    return false;
  };
  if (!reader.Open(file)) return fail();
  std::vector<u8> buffer(kCheckPiece);
  for (;;) {
    archive_entry* e = nullptr;
    int result = reader.Next(&e);
    if (result == ARCHIVE_EOF) return true;
    if (result != ARCHIVE_OK) return fail();
    auto type = archive_entry_filetype(e);
    bool file = type != AE_IFDIR && type != AE_IFLNK && reader.HoldsData(type);
    if (!archive_entry_is_data_encrypted(e) || HardLinkUtf8(e) || !file ||
        reader.CannotDecrypt())
      continue;
    for (u64 total = 0; total <= kCheckLimit;) {
      la_ssize_t n = reader.Data(buffer.data(), buffer.size());
      if (n == 0) break;
      // The traditional zip cipher tests a password against one byte, so one
      // wrong password in 256 gets past it and fails only in the data (a
      // failed inflate or CRC). Data that this password does not decode is
      // the password's failure either way.
      if (n < 0) {
        if (error) *error = kWrongPasswordError;
        return false;
      }
      total += static_cast<u64>(n);
    }
    return true;
  }
}

bool CheckForeignPassword(const std::string& path, const std::string& password,
                          std::string* error) {
  return CheckForeignPassword(ForeignFile(path), password, error);
}

std::vector<std::string> ListedLost(const std::string& error, const std::vector<Entry>& entries,
                                    const ForeignReport& report) {
  if (error.rfind(kPasswordNeededError, 0) == 0 || error == kWrongPasswordError ||
      error == kCancelled) {
    return {};
  }
  std::vector<std::string> names;
  for (const Entry& e : entries)
    if (!e.is_dir && e.link.empty()) names.push_back(e.name);
  names.insert(names.end(), report.lost.begin(), report.lost.end());
  return names;
}

std::string ConvertedArchivePath(const std::string& source) {
  std::string name = FileName(source);
  std::string folder = source.substr(0, source.size() - name.size());
  while (StripExtension(&name, kCompressedExtensions, std::size(kCompressedExtensions))) {
  }
  StripExtension(&name, kArchiveExtensions, std::size(kArchiveExtensions));
  return folder + name + ".kav";
}

}  // namespace mkav
