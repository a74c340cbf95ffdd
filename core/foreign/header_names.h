// Names as a foreign entry's own headers store them. libarchive hands a name
// over as a C string, so a stored name that holds a NUL character reaches
// the reader cut at it: "runme.sh\0.txt" would be written as "runme.sh". The
// headers themselves say how long the name is; these functions read them to
// find such names. Pure functions over the bytes of one entry's headers;
// also a zip's directory, whose records must agree with the local headers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/types.h"

namespace mkav {

// The formats whose headers lie, one entry's after another, in the bytes
// the formats read: each entry's from where libarchive says it begins to
// where its reading of them stopped.
enum class HeaderLayout {
  // A local file header, which libarchive may have sought: the bytes end
  // where its reading stopped and may begin anywhere before the header.
  kZip,
  kTar,   // pax and GNU long-name headers, then the ustar header
  kCpio,  // one header (new ASCII, old ASCII or binary) and the name
};

// A stored name that holds a NUL character, as stored.
struct NulName {
  std::string stored;
  bool link = false;  // a link's target, else the entry's own name
};

// The first name or link target in `headers` (one entry's headers laid out
// as `layout` says) that holds a NUL character before its end; none when
// there is none or the headers are not of that layout. Names whose field
// ends in NULs (tar's and cpio's terminators) hold no NUL for that.
std::optional<NulName> FindNulName(HeaderLayout layout, std::string_view headers);

// Whether `bytes` end with a whole zip local file header: one that begins
// within them and whose name and extra field end where they end.
bool EndsWithZipHeader(std::string_view bytes);

// The places in `bytes` where such a header begins, the last first.
std::vector<size_t> ZipHeaderStarts(std::string_view bytes);

// A zip's central directory: where each of its records lies, by the place
// in the file of the local header it points to. libarchive's seekable zip
// reader finds every entry through this directory but names and reads it
// by the local header; CompareZipHeaders tells whether the two agree.
class ZipDirectory {
 public:
  // Reads bytes [at, at + n) of the zip file into `*out`; false when they
  // cannot be read.
  using ReadBytes = std::function<bool(u64 at, u64 n, std::string* out)>;

  // Reads the directory of a zip file of `size` bytes: its end record (and
  // zip64 end record) within the last 64 KiB + 22 bytes, then every record.
  // Offsets stated too small by bytes before the zip (a self-extracting
  // program's) are corrected by where the directory itself lies. False when
  // no directory can be read.
  bool Read(u64 size, const ReadBytes& read);

  // The records (each from its signature to the end of its extra field)
  // that point to a local header at `local` in the file; none when no
  // record does or they cannot be read.
  std::vector<std::string> At(u64 local, const ReadBytes& read);

  // The records that point to the `position`th local header libarchive
  // reads (counted from 0; it reads each place once, in the order of their
  // places) and to those after it, in the order of those headers.
  std::vector<std::string> From(u64 position, const ReadBytes& read);

  // For an entry libarchive read up to `end` together with its data (a
  // symbolic link, whose target it reads with its header, and counts the
  // compressed target's bytes once or twice as read): the place of the
  // local header after `local` (the first when none), as libarchive reads
  // them in the order of their places, with that header (from its
  // signature to the end of its extra field) in `*header`. None when no
  // record points to one there, or when it and the compressed size the
  // first record there states, so counted, do not end at `end`.
  std::optional<u64> NextHeader(std::optional<u64> local, u64 end, const ReadBytes& read,
                                std::string* header);

  // The `position`th local header libarchive reads: its place, and where
  // the room for it ends (the next header's place, or the directory's).
  // None past the last, or where it has no room before either.
  struct Room {
    u64 place = 0;
    u64 end = 0;
  };
  std::optional<Room> Header(u64 position) const;

  // How many records the directory holds.
  u64 Records() const { return places_.size(); }

  // Whether the entry whose local header (`local`, from its signature to
  // the end of its extra field) lies at `place`, with the packed data its
  // record (`central`) states after it, runs into the next local header or
  // the directory. Not told for zip64 sizes.
  bool RunsOver(u64 place, std::string_view local, std::string_view central) const;

 private:
  using Places = std::vector<std::pair<u64, u64>>;
  // The first of places_ whose local header lies after `local` (the first
  // of all when none).
  Places::const_iterator FirstAfter(std::optional<u64> local) const;

  // The record at `place` in the file; empty when it cannot be read whole
  // within the directory.
  std::string Record(u64 place, const ReadBytes& read);

  Places places_;       // local header's place, record's place; sorted
  std::vector<u64> headers_;  // the places of places_, each once
  u64 start_ = 0;       // where the records begin
  u64 end_ = 0;         // where they end
  std::string piece_;   // the directory's bytes from piece_at_ on, as last read
  u64 piece_at_ = 0;
};

// How a zip entry's local header (`local`, from its signature to the end
// of its extra field) compares with a central directory record of it
// (`central`, likewise). Both must give its name byte for byte, with the
// same Info-ZIP Unicode Path fields. Both must give the method and the
// flags that say how it is read or named (encrypted, strongly encrypted,
// CRC-32 and sizes after the data, the name in UTF-8, the local header
// masked; unzip calls an entry whose UTF-8 flags differ damaged), and
// where the local header gives the CRC-32 and sizes before the data, the
// same ones. Readers take each from one header or the other (libarchive
// the method and flags from the local header, and passes over a zero CRC-32
// or size there; unzip the method from the directory), so where the two
// disagree, what the entry holds depends on the reader. A record that
// states data of no compressed size fails too: libarchive reads them as
// none, whatever the data descriptor says.
struct ZipHeaderCheck {
  enum Kind {
    kSame,
    kNul,       // the directory's name (or its Unicode Path) holds a NUL
    kDiffer,    // the two headers give different names
    kFields,    // another method, flags, CRC-32 or size, or data in no bytes
  } kind = kSame;
  // The name the directory gives: its Unicode Path field's when it has one
  // that stands for its name, else its own.
  std::string central;
};
ZipHeaderCheck CompareZipHeaders(std::string_view local, std::string_view central);

// The name a central directory record gives its entry: its Unicode Path
// field's when it has one that stands for its name, else its own.
std::string ZipCentralName(std::string_view central);

// Whether the target that follows a zip link's local header (`local`, from
// its signature to the end of its extra field, at `place` in the file), as
// libarchive reads it with the header, is the one whose CRC-32 and size
// the link's directory record (`central`) states: stored or deflated. A
// damaged length in the header shifts where the target is read from, which
// nothing else would tell. True where it cannot be told (encrypted, another
// method, zip64 sizes, a target longer than libarchive reads).
bool ZipLinkTargetMatches(std::string_view local, std::string_view central, u64 place,
                          const ZipDirectory::ReadBytes& read);

// A local header that libarchive reads as the entry `central` (a directory
// record, from its signature to the end of its extra field) lists: stored,
// with the record's name, version, time and UTF-8 flag, no extra field, and
// no CRC-32 or sizes (libarchive takes the record's). Read in place of an
// entry's own header where that cannot be read, it lets the entries after
// it be read; the entry itself is not.
std::string ZipStandInHeader(std::string_view central);

}  // namespace mkav
