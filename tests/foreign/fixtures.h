// Fixtures for the foreign-archive tests: a fresh temporary folder, a tree
// of files, and byte-built LHA and RAR archives with stored entries for the
// formats no Debian tool writes, and zip and cpio archives whose names hold
// what the tools would not store (the real tools' archives: tool_recipes.h).
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/container/entry_io.h"
#include "core/files/fsutil.h"
#include "tests/support/samples.h"
#include "tests/support/temp_folder.h"

namespace kavtest {

// A folder under the system's temporary folder, removed with everything in
// it at destruction.
class TempDir {
 public:
  const std::filesystem::path& path() const { return folder_.path(); }
  // path() / name (UTF-8) as a UTF-8 string.
  std::string operator/(const std::string& name) const {
    return (path() / mkav::PathFromUtf8(name)).string();
  }

 private:
  TempFolder folder_{"foreign"};
};

// Writes `data` as the whole file at `path` (as TempDir's operator/ names it).
void WriteBytes(const std::string& path, const Bytes& data);

// Writes `files` (UTF-8 name -> bytes, '/' separated) below `folder`.
void WriteTree(const std::filesystem::path& folder, const std::map<std::string, Bytes>& files);

// Every regular file below `folder` by its '/'-separated relative name.
std::map<std::string, Bytes> ReadTree(const std::filesystem::path& folder);

// One stored member of a byte-built archive.
struct Member {
  std::string name;
  Bytes data;
  bool encrypted = false;  // RAR: marked as encrypted (the data stay plain)
  Bytes extra;             // zip: the extra field of both headers
  // zip: what the local header holds where it disagrees with the directory.
  std::optional<std::string> local_name;
  std::optional<Bytes> local_extra;
  std::optional<mkav::u32> local_flags;
  mkav::u32 flags = 0;  // zip: the general purpose flags (0x800: the name is UTF-8)
  // zip: the method both headers state (the data are stored as given,
  // whatever it says), and the one the local header states instead.
  mkav::u32 method = 0;
  std::optional<mkav::u32> local_method;
  // zip: the CRC-32, compressed size and size a header states in place of
  // the data's.
  std::optional<std::array<mkav::u32, 3>> local_sums, central_sums;
  // zip: the data are followed by a data descriptor (with its signature)
  // that states the data's CRC-32 and sizes.
  bool descriptor = false;
  // zip: the Unix mode the directory states (0: none, as made on MS-DOS).
  mkav::u32 unix_mode = 0;
  // zip: the member whose local header the directory points this one at,
  // by its index (its own local header is written all the same).
  std::optional<size_t> header_of;
};

// An LHA archive of level-0 headers with "-lh0-" (stored) members.
Bytes BuildLha(const std::vector<Member>& members);
// A RAR 1.5-4.x archive with stored (method 0x30) members.
Bytes BuildRar4(const std::vector<Member>& members);
// A RAR 5.0 archive with stored members; an encrypted member carries the
// file-encryption extra record.
Bytes BuildRar5(const std::vector<Member>& members);

// A zip of stored members with its central directory; each local header
// holds what the member's local_ fields give, else what the directory does.
// The data are stored as they are, whatever method the headers state.
Bytes BuildZip(const std::vector<Member>& members);
// A zip extra field of one Info-ZIP Unicode Path record that gives `path`
// for the header name `name`, stating `version`.
Bytes ZipUnicodePath(const std::string& name, const std::string& path, mkav::u8 version = 1);
// A cpio archive in the new ASCII form ("070701", padded to 4 bytes), or
// in the old ASCII form ("070707"), with its trailer.
Bytes BuildCpio(const std::vector<Member>& members, bool old_ascii = false);
// A pax extended header's record: "LENGTH key=value\n".
Bytes PaxRecord(const std::string& key, const std::string& value);

// Whether `password` passes the check of the traditional (PKWARE) encryption
// header of the zip's first local entry: the last of its 12 bytes, decrypted,
// against the high byte of the CRC (or of the time, with a data descriptor).
// One wrong password in 256 passes and fails only in the data.
bool ZipCryptoCheckPasses(const Bytes& zip, const std::string& password);

}  // namespace kavtest
