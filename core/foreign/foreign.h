// Foreign archives: zip, 7-Zip, RAR, RAR5, tar, cpio, cabinet, ISO 9660, LHA,
// ar, and single files compressed with gzip, bzip2, xz, lzma, lzip, zstd or
// compress, read through libarchive (the only reader of foreign formats).
//
// Every walk turns the foreign entries into the engine's own `Entry` records
// with safe names and says in a `ForeignReport` what it took and what it left
// out. Nothing outside the caller's writer is ever written: names that leave
// the destination folder, names stored with a NUL (which libarchive would
// give cut short), duplicates, links without a target, hard links to
// entries not taken, devices and entries that cannot be decrypted are
// skipped with a reason, never followed.
//
// A compressed file (.tar.gz, .tar.xz, .tar.zst, a single .gz, an .lz
// inside a .gz ...) is decoded by this system, every compression layer of
// it, to the end of each, past the end of the archive inside, so that the
// streams' own checks run (gzip's CRC-32 and length, xz's check, zstd's
// checksum where the frame has one) and nothing after their last member
// goes unread; a stream that fails them, or is followed by anything but
// another member (or zero padding, where its own tool takes that), fails
// the walk with "the " + its compression + " stream is damaged: " + why.
// Where neither the format nor any compression around it carries a check of
// the files' data, the report says so (`ForeignReport::unchecked`).
//
// Each call opens its own libarchive handle on the file and frees it before
// returning; nothing is kept between calls and no thread is started. A call
// given a path opens the file itself; one given a ForeignFile reads that
// open file, so that a listing and the extraction after it read the same
// bytes. `cancel` (may be null) is only read.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "core/container/archive_records.h"
#include "core/container/entry_io.h"
#include "core/foreign/foreign_file.h"

namespace mkav {

// What one walk found. Reset to empty at the start of every walk.
struct ForeignReport {
  // "compressed file" for a single compressed file, else libarchive's name of
  // the format ("archive" when it has none), taken at the first regular file
  // (libarchive names a zip's method per entry), or at the first entry of an
  // archive of folders and links only.
  std::string format;
  // The compressions of the file, outermost last, joined with "+" ("gzip",
  // "lzip+gzip" for an .lz inside a .gz), by libarchive's names of them;
  // empty when there is none. Set with `format`.
  std::string filters;
  u64 files = 0;      // regular files and hard links taken (with a writer: committed)
  u64 folders = 0;    // folders taken
  u64 bytes = 0;      // sum of the sizes of the files counted in `files`
  u64 links = 0;      // symbolic links taken
  // Regular files whose data is encrypted in a format whose encryption this
  // reader opens (zip); encrypted entries of other formats are skipped.
  u64 encrypted = 0;
  // One line per entry not taken, in archive order: the stored name followed
  // directly by one of the reasons below.
  std::vector<std::string> skipped;
  // The names of entries taken whose time lies beyond what an archive and
  // the disk hold (before 1677, after 2262): they carry the nearest one.
  std::vector<std::string> clamped_times;
  // Set by a walk that read the files' data: why no check covered it, when
  // none did, so that damage would have gone unnoticed ("tar keeps no
  // checksum of its files, and the zstd stream carries no checksum"); empty
  // when a checksum of the format or of a compression around it covered
  // every file, and when no file holds data. A checked file names no check.
  std::string unchecked;
  // With a writer: the files not written because their data could not be
  // read, each by its name in `entries`, in archive order. A file whose
  // read fails is lost alone and the walk goes on; where the reader cannot
  // get past the damage (a solid 7-Zip block, whose files after it decode
  // only through it) every file after it is lost too, its headers still
  // read. None of them was committed. Also, in any walk that failed at a
  // zip's local header, the names the zip's directory gives the entries
  // from there on, which libarchive cannot reach.
  std::vector<std::string> lost;
  // Why: one line per read that failed, the entry's stored name, ": " and
  // libarchive's message ("f2.txt: ZIP bad CRC: ..."), in archive order.
  std::vector<std::string> failures;
};

// The reasons of `ForeignReport::skipped`.
inline constexpr char kSkipLeavesFolder[] = ": its name leaves the destination folder";
// A name whose ".." components stay inside the destination ("a/../fine.txt"):
// refused all the same, since where it leads depends on what its folders are
// on disk (a link among them leads elsewhere).
inline constexpr char kSkipDotDot[] = ": its name holds a \"..\" component";
inline constexpr char kSkipSecondEntry[] = ": a second entry of that name";
// A name that a file (or link) taken before would have to be the folder of,
// or that earlier entries lie in as their folder: kept, the archive could not
// be extracted, since one name cannot be both.
inline constexpr char kSkipFolderIsFile[] = ": its folder is a file of the archive";
inline constexpr char kSkipNameIsFolder[] = ": a folder of that name holds other entries";
inline constexpr char kSkipHardLink[] = ": a hard link to an entry not taken";
inline constexpr char kSkipNoLinkTarget[] = ": a symbolic link without a target";
inline constexpr char kSkipNotRegular[] = ": not a regular file";
// A stored name that cannot be converted to UTF-8; the line names the entry
// by its position, "(entry 3)", 1 for the first header.
inline constexpr char kSkipNameNotText[] = ": its name cannot be converted to UTF-8";
// A name (or a link's target) whose stored form holds a NUL character: the
// line names the entry as stored, the NUL included. libarchive gives names
// as C strings, so it would give another name, the one up to the NUL.
inline constexpr char kSkipNameHasNul[] = ": its name holds a NUL character";
inline constexpr char kSkipLinkHasNul[] = ": its link target holds a NUL character";
// A zip link whose target, as read, fails the CRC-32 or size its directory
// states: the link would point elsewhere than stored.
inline constexpr char kSkipLinkTargetDamaged[] = ": its link target fails its CRC-32";
// A zip entry whose local header gives another name than the zip's
// directory (after which the line names it): libarchive would take the
// header's, other readers the directory's, and nothing tells which the
// entry was stored under. Other disagreements of the two (the name's
// encoding) read as kSkipHeadersDamaged.
inline constexpr char kSkipNamesDiffer[] =
    ": its name differs between the zip's directory and its local header";
// An entry whose headers pass 16 MiB (any number of pax headers may come
// before one entry), or that libarchive reads without a part of them (a pax
// record over 1 MB, more than 32 headers before one entry): too long to be
// read whole, so its stored name may not be the one it would be given.
inline constexpr char kSkipHeadersTooLong[] = ": its headers are too long";
// Headers that libarchive read only in part, dropping what it could not
// parse (a malformed pax record): the entry's name or attributes may be
// others than those stored.
inline constexpr char kSkipHeadersDamaged[] = ": its headers are damaged";
// A header that failed its check (tar), or that was searched past for the
// next one (cpio): the entry it began is lost, data and all. The line names
// it by its place in the archive (in a compressed file, in what it holds):
// "(the header at byte 1024)".
inline constexpr char kSkipDamagedHeader[] = ": a damaged header, passed over with its entry";
// A tar header after the tar's end: a header damaged into zeros reads as
// the end, and the entries after it would go unnamed. The line names the
// first such header by its place, "(the header at byte 2048)".
inline constexpr char kSkipAfterEnd[] = ": a header after the archive's end, not read";
// libarchive cannot decrypt 7-Zip, RAR and RAR5 entries.
inline constexpr char kSkipEncryptionUnsupported[] =
    ": encrypted entries of this format are not supported";

// The error of a walk whose hard links' target never showed up with data.
inline constexpr char kHardLinkTargetError[] = "a hard link's target could not be read";

// True when libarchive reads the file (UTF-8 path) as an archive: its first
// header reads, and a single file counts only when a compression filter
// opened it (else every file would be foreign). An archive without entries
// is not one; one whose headers are encrypted is, and so is a zip whose
// first local header is damaged but listed in its directory.
bool IsForeignArchive(const std::string& path);

// For a file that IsForeignArchive refuses although it begins as a zip,
// 7-Zip or cabinet archive or a compressed stream does: why it
// cannot be read, "a truncated or damaged " + the format + " archive", or
// "the " + the compression + " stream is damaged", followed by ": " and the
// reason when there is one ("the gzip stream is damaged: incorrect data
// check", as a walk says it). Empty for any other file, a sound one, or a
// compressed stream of no data: such a file is no foreign archive at all.
std::string ForeignArchiveDamage(const std::string& path);

// Fills `entries` (one per folder, symbolic link, hard link and file taken,
// in archive order) and `report` from the headers alone. Sizes are those the
// headers state; a single compressed file, whose header states none, is read
// to count it. Encrypted entries need no password here.
// False with `*error`: libarchive's message, except "the archive is
// encrypted: it needs a password" and "wrong password" for its passphrase
// messages, or "cancelled".
bool ListForeign(const std::string& path, std::vector<Entry>* entries, ForeignReport* report,
                 std::string* error, const std::atomic<bool>* cancel,
                 const std::string& password);
// The same of the open file; also "the file changed while it was being
// read" (kForeignFileChanged) once it was written to since it was opened.
bool ListForeign(const ForeignFile& file, std::vector<Entry>* entries, ForeignReport* report,
                 std::string* error, const std::atomic<bool>* cancel,
                 const std::string& password);

// The same walk, streaming every taken entry to `writer`: `Directory` for
// folders, `Link` for symbolic links, `Open`/`Write`.../`Close`/`Commit` for
// files under the id of their position in `entries` (hard links in a second
// read of the archive), then `Finish`. Sizes are the bytes delivered. A file
// whose read fails gets `Abort` and is lost (`report->lost`, why in
// `report->failures`; it is not in `entries` unless its data came with a
// later header); the walk goes on, opening the archive again where
// libarchive cannot read on, and returns true: a caller that takes a loss
// for a failure looks at `lost`. Besides ListForeign's errors: encrypted
// data without a password gives "the archive is encrypted: it needs a
// password"; a writer's failure leaves its own `*error`; a hard link whose
// target never delivered data gives kHardLinkTargetError; headers that
// cannot be read again past a failed read give the reason they could not.
// After a failure `entries` and `report` hold what was taken before it.
bool ReadForeign(const std::string& path, EntryWriter& writer, std::vector<Entry>* entries,
                 ForeignReport* report, std::string* error, const std::atomic<bool>* cancel,
                 const std::string& password);
bool ReadForeign(const ForeignFile& file, EntryWriter& writer, std::vector<Entry>* entries,
                 ForeignReport* report, std::string* error, const std::atomic<bool>* cancel,
                 const std::string& password);

// The files an extraction whose listing failed (ListForeign false with
// `error`, `entries` and `report` as it left them) never wrote: every file
// the listing found, then those `report.lost` names past the damage, by
// their stored names. None where it failed for a password (asked for, not
// lost) or was cancelled.
std::vector<std::string> ListedLost(const std::string& error, const std::vector<Entry>& entries,
                                    const ForeignReport& report);

// Proves `password` on the first encrypted file it can decrypt by decoding
// less than 1 MiB + 64 KiB of it. True also when nothing is encrypted. False
// with `*error`: "wrong password", also when that file's data fail to decode,
// or libarchive's message when the archive cannot be opened or its headers
// read.
bool CheckForeignPassword(const std::string& path, const std::string& password,
                          std::string* error);
bool CheckForeignPassword(const ForeignFile& file, const std::string& password,
                          std::string* error);

// The default target of converting `source`: beside it, its name less its
// compressed-file extensions (.gz .bz2 .xz .lzma .zst .lz .z, each layer's)
// and then less one archive extension (.zip .7z .rar .tar .tgz ...), plus
// ".kav", letter case ignored: pkg.tar.gz gives pkg.kav, notes.txt.gz and
// notes.txt.lz.gz notes.txt.kav.
std::string ConvertedArchivePath(const std::string& source);

}  // namespace mkav
