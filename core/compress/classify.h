// File classification: every file of an archive gets a class (text,
// executable, media, compressed, binary, code) that picks its codecs, and a
// note of how it was found (extension, magic number, text scan, tar members).
// Names decide first; files not known by name are classed by the head of
// their contents. Every function here but ClassPhase is a pure function of
// its arguments and never fails.
#pragma once

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/codec/detect.h"
#include "core/container/archive_records.h"
#include "core/container/entry_io.h"
#include "core/filters/tar_header.h"

namespace mkav {

// The extension as classification reads it: the text after the name's last
// '.', lower-cased in ASCII, when that dot lies after the first character of
// the base name (after the last '/' or '\') and is not the name's last
// character; else "". Notes.TXT gives "txt", a.tar.gz "gz"; .bashrc,
// dir.d/file and "name." give "".
std::string ClassExtension(const std::string& name);

// kMediaWav for the extensions "wav" and "wave", kMediaBmp for "bmp" and
// "dib", else kMediaNone.
MediaKind MediaKindByExtension(const std::string& name);

// The extension table: every listed extension (358) and its class. Built on
// first use, thread-safely, and kept for the life of the process.
const std::unordered_map<std::string, FileClass>& ExtensionTable();

// True, with the class in *out, when the name's extension is in the table.
bool ClassByExtension(const std::string& name, FileClass* out);

// True, with the class in *out, when the head starts with a known magic
// number (executable images, archives, compressed streams, compressed and
// uncompressed media, databases).
bool MagicClass(const u8* data, u64 length, FileClass* out);

// True when under 1 % of the sampled bytes are control bytes (below 32 but
// tab, line feed, form feed and carriage return, and 127). Samples every byte
// up to 64 KiB, else 16 windows of 4096 bytes spread over the data. False for
// no bytes.
bool LooksLikeText(const u8* data, u64 length);

// The class from the extension, else the magic number, else the text scan
// (text or binary). Writes how it was found to *source when not null.
FileClass Classify(const std::string& name, const u8* data, u64 length, ClassSource* source);

// Walks the tar headers of a `size`-byte stream through `read` and classes
// its regular members (by name, else by their first 4096 bytes), at most
// 4096 of them. True, with the class in *out, when one class holds at least
// half of the member bytes (ties to the lower class). A failed read or a bad
// header ends the walk with what it gathered. `textual`, when not null, is
// set to whether text and code members hold at least half of the member
// bytes (false when no member bytes were counted).
bool TarMajorityClass(u64 size, const ReadCallback& read, FileClass* out, bool* textual);

// Listing names: "text", "executable", "media", "compressed", "binary",
// "code", else "unknown"; "extension", "magic", "scan", "members", else "?".
const char* ClassName(u8 file_class);
const char* ClassSourceName(ClassSource source);

// The class phase of a compression: sets `file_class` and `class_source` of
// every file (folders, links, rebuilt files and duplicates aside; duplicates
// then take their target's class and source) and fills *content_kind, one
// per entry: the CodeKind of an executable, the MediaKind of a media file, 1
// for a worksheet among text files and for a JPEG image among compressed
// files, else 0. Files are classed by name first; heads of files still
// undecided, executables, worksheet and JPEG names are read through
// `reader.OpenFile` on up to `workers` threads. False with *error set:
// "cancelled" when `cancel` (may be null) is set, else "cannot read " and the
// name of the lowest-indexed file that could not be read; entries already
// classed keep their class.
bool ClassPhase(std::vector<Entry>& entries, EntryReader& reader, int workers,
                const std::atomic<bool>* cancel, std::vector<u8>* content_kind,
                std::string* error);

}  // namespace mkav
