// Embedded streams and part entries: compressed streams inside files (zip
// members, gzip, PDF streams, PNG image data, git objects, zstd frames,
// cabinet folders) hide their contents from every codec. This phase of a
// compression finds them, stores their expanded contents as hidden part
// entries and replaces each such file by a recipe that rebuilds it bit-exactly
// at extraction: literal bytes, plus per stream the zlib settings that
// reproduce it, reconstruction data, or a rebuild record.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/compress/parts_reader.h"
#include "core/container/archive_records.h"
#include "core/filters/deflate_stream.h"

namespace mkav {

// Largest candidate file, and largest total of part bytes over all rebuilt
// files of one compression (1 GiB).
constexpr u64 kMaxEmbeddedBytes = u64{1} << 30;

// The text after the last '.' when that '.' lies after the last '/' (a '\'
// does not count), lower-cased in ASCII; else "". a/b.TXT gives "txt",
// a.b/c gives "".
std::string Extension(const std::string& name);

// The text after the last '/', or the whole name when it has none.
std::string BaseName(const std::string& name);

// Extension() is "gz", "tgz", "gzip" or "svgz".
bool GzipName(const std::string& name);

// The last component (after the last '/' or '\') is 38 or 62 hexadecimal
// digits, and the component right before it, when there is a folder, is
// exactly two hexadecimal digits: objects/ab/<38 digits>.
bool LooseGitObjectName(const std::string& path);

// True for the names whose files may hold such streams: the container and
// document extensions (zip, jar, docx, pdf, cab, zst, ...), gzip names, loose
// git objects, and "png" when `png` (the tier's PNG flag) is set.
bool MayHoldDeflate(const std::string& name, bool png);

// The name of a part entry made from a stream label: split at '/' and '\',
// ':' replaced by '_', empty, "." and ".." components dropped, joined with
// '/'; "object" when nothing is left or the result is no safe archive name.
std::string PartName(const std::string& label);

// The candidates of the phase, in entry order: files (not folders) that are
// not duplicates, at most kMaxEmbeddedBytes long and at least 18 bytes for a
// gzip or loose git object name, 1024 bytes otherwise, for which
// MayHoldDeflate(name, png) holds.
std::vector<u32> EmbeddedCandidates(const std::vector<Entry>& entries, bool png);

// The services of the stream finders and rebuilders that the phase calls, one
// member per service with the arguments of the service of that name:
// FindDeflateStreams, FindRebuildStreams, MatchParams, PreflateSplit and
// DeflateRebuildRecord. Every member must be set and safe to call from
// several threads at once.
struct StreamFinders {
  std::function<bool(const u8* bytes, u64 size, u64 minimum, std::vector<DeflateStream>* streams,
                     bool png, const std::atomic<bool>* cancel)>
      find_deflate_streams;
  std::function<bool(const u8* bytes, u64 size, u64 minimum, std::vector<DeflateStream>* streams,
                     const std::atomic<bool>* cancel)>
      find_rebuild_streams;
  std::function<bool(const u8* content, u64 content_size, const u8* stored, u64 stored_size,
                     bool zlib, const DeflateParams& hint, DeflateParams* found, u8 window_bits)>
      match_params;
  std::function<bool(const u8* stored, u64 stored_size, const std::vector<u8>& content,
                     std::vector<u8>* data)>
      preflate_split;
  // The rebuild record of a deflate stream from its settings (or null) or its
  // reconstruction data, with `header_length` header bytes; empty when none
  // can be made.
  std::function<std::vector<u8>(const DeflateParams* settings, const std::vector<u8>& data,
                                const u8* header, u64 header_length)>
      deflate_rebuild_record;
};

// This build's services: the deflate stream finders, zlib's setting search,
// kind-4 rebuild records, cabinet folders (FindRebuildStreams). No
// reconstruction data is made (extraction does not run it yet).
StreamFinders BuiltInStreamFinders();

// How one compression runs the phase.
struct EmbeddedOptions {
  bool enabled = true;         // MKAV_NO_DEFLATE unset: files are searched at all
  bool preflate = true;        // MKAV_NO_PREFLATE unset: reconstruction data allowed
  bool stream_rebuild = true;  // MKAV_NO_STREAM_REBUILD unset: FindRebuildStreams runs
  bool png = true;             // the tier's PNG flag; set when there is no tier
  // The image data of files that begin as PNGs is searched only while the
  // sizes their headers give it inflated, added in entry order, stay within
  // this (all ones: no bound); a file that would pass it stays as it is.
  u64 png_limit = kAllOnes;
  int workers = 1;
  const std::atomic<bool>* cancel = nullptr;  // may be null
  u64 part_limit = kMaxEmbeddedBytes;         // running total of part bytes
  // What the search may hold at once of the files it keeps for rebuilding
  // (their bytes and inflated contents), counted in entry order (all ones: no
  // bound). A file that would pass what is left is let go as soon as its
  // search ends, and is not read at all when its size alone passes it; it
  // stays as it is.
  u64 held_limit = kAllOnes;
  StreamFinders finders = BuiltInStreamFinders();
};

// The options of a compression with `settings`: the three environment
// switches (set when the variable exists), the tier's PNG flag (set with no
// tier), the settings' thread count (at least 1) and cancel flag.
EmbeddedOptions EmbeddedOptionsFor(const Settings& settings);

// Container members found in expanded streams, keyed by the index of the
// part entry that holds them.
using ContainerMembers = std::map<u32, std::vector<ContentMember>>;

// The phase, run after the first duplicate run over EmbeddedCandidates().
// `reader` is the compression's parts reader with `entry_count` set to the
// caller's entry count, which must equal entries->size(): part entries are
// appended to *entries from there on and their bytes to reader.parts, in the
// same order. Per rebuilt file: its base part (literal bytes and records),
// then one content part per kept stream; the file's `rebuilt` flag is set and
// its recipe appended to *recipes. Members of streams with their own rebuild
// record are added to *members under their content part (an index already
// there keeps its list). Rebuilt files add at most `part_limit` part bytes in
// total; a file that would pass it stays whole.
// False with *error set, and nothing changed: "cancelled" when the cancel
// flag was seen, else "cannot read " and the name of the first candidate that
// could not be read. Allocation failures are thrown.
bool EmbeddedStreamPhase(std::vector<Entry>* entries, PartsReader& reader,
                         const EmbeddedOptions& options, std::vector<Recipe>* recipes,
                         ContainerMembers* members, std::string* error);

}  // namespace mkav
