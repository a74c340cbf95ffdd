#include "core/compress/embedded_streams.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "core/common/crc32c.h"
#include "core/common/parallel_for.h"
#include "core/container/member_names.h"
#include "core/container/tiers.h"
#include "core/filters/deflate_finders.h"
#include "core/filters/deflate_rebuild.h"
#include "core/filters/rebuild_streams.h"
#include "core/filters/reflate/preflate.h"
#include "core/filters/stream_rebuild.h"

namespace mkav {
namespace {

constexpr u64 kMinimumContent = 1024;  // smallest expanded stream worth a part
constexpr u64 kMinimumGzip = 18;       // gzip header and trailer around one byte
constexpr u64 kReadChunk = u64{1} << 20;

bool CancelSet(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

bool IsHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// One stream of a kept file and what the search made of it.
struct FoundStream {
  DeflateStream stream;  // `rebuilt` set: it carries its own rebuild record
  DeflateParams settings;
  bool matched = false;
  std::vector<u8> record;  // reconstruction data, or its own rebuild record
};

// The working record of one candidate.
struct Found {
  u32 entry = 0;
  std::vector<u8> bytes;
  std::vector<FoundStream> streams;
  DeflateParams hint;         // the last matched settings of the file
  bool early_match = false;   // a setting matched among its first two streams
  bool unreadable = false;
  u64 png_bound = kAllOnes;   // what its PNG image data may inflate to
};

// A stream of a kept file, named by file and stream index.
struct StreamRef {
  u64 file = 0;
  u64 stream = 0;
};

bool OwnRecord(const FoundStream& s) { return s.stream.rebuilt; }

bool Kept(const FoundStream& s) { return s.matched || !s.record.empty(); }

const u8* StoredBytes(const Found& f, const DeflateStream& s) {
  return s.pieces.empty() ? f.bytes.data() + s.offset : s.stored.data();
}

// True when a finder's record describes stored bytes that a recipe can hold:
// inside the file, at or after `from` (the end of the stream before it),
// pieces in order that hold exactly the joined `stored` bytes, a header
// inside the contents, an own record long enough to be one. *end receives
// the end of its last stored byte. Anything else stays in the literal bytes.
bool Describable(const DeflateStream& s, const std::vector<u8>& file, u64 from, u64* end) {
  const u64 size = file.size();
  const auto inside = [&](u64 offset, u64 length) {
    return length > 0 && offset >= from && offset <= size && length <= size - offset;
  };
  if (s.header_length > s.content.size() || (s.rebuilt && s.record.size() < 2)) return false;
  if (s.pieces.empty()) {
    if (!inside(s.offset, s.length)) return false;
    *end = s.offset + s.length;
    return true;
  }
  if (s.stored.size() != s.length || s.pieces.front().offset != s.offset) return false;
  u64 joined = 0;
  for (const StoredPiece& p : s.pieces) {
    if (!inside(p.offset, p.length) || p.length > s.length - joined ||
        std::memcmp(file.data() + p.offset, s.stored.data() + joined, p.length) != 0) {
      return false;
    }
    joined += p.length;
    from = p.offset + p.length;
  }
  *end = from;
  return joined == s.length;
}

// Reads the whole file in chunks; false when the handle is absent, a read
// fails or the cancel flag is set.
bool ReadWhole(EntryReader& reader, u32 index, u64 size, const std::atomic<bool>* cancel,
               std::vector<u8>* bytes) {
  const std::unique_ptr<EntryReader::Handle> file = reader.OpenFile(index);
  if (!file) return false;
  bytes->resize(size);
  for (u64 offset = 0; offset < size;) {
    const u64 n = std::min(kReadChunk, size - offset);
    if (CancelSet(cancel) || !file->ReadAt(offset, bytes->data() + offset, n)) return false;
    offset += n;
  }
  return true;
}

bool Match(const Found& f, FoundStream& s, const StreamFinders& finders) {
  const DeflateStream& d = s.stream;
  s.matched = finders.match_params(d.content.data(), d.content.size(), StoredBytes(f, d),
                                   d.length, d.zlib, f.hint, &s.settings, d.window_bits);
  return s.matched;
}

// The file's streams as the finders report them, without those they cannot
// describe.
void FindStreams(Found& f, const EmbeddedOptions& o) {
  const StreamFinders& finders = o.finders;
  std::vector<DeflateStream> streams;
  const u8* bytes = f.bytes.data();
  const u64 size = f.bytes.size();
  if (!finders.find_deflate_streams(bytes, size, kMinimumContent, &streams, o.png, o.cancel)) {
    streams.clear();
  }
  if (streams.empty() && o.stream_rebuild &&
      !finders.find_rebuild_streams(bytes, size, kMinimumContent, &streams, o.cancel)) {
    streams.clear();
  }
  u64 from = 0;
  for (DeflateStream& d : streams) {
    u64 end = 0;
    if (!Describable(d, f.bytes, from, &end)) continue;
    // Image data beyond its header's dimensions would pass what was set
    // aside for it.
    if (d.label == kPngDataName && d.content.size() > f.png_bound) continue;
    from = end;
    FoundStream s;
    if (d.rebuilt) s.record = std::move(d.record);
    s.stream = std::move(d);
    f.streams.push_back(std::move(s));
  }
}

void Release(Found& f) {
  std::vector<u8>().swap(f.bytes);
  std::vector<FoundStream>().swap(f.streams);
}

// Step 1 for one candidate: read it, find its streams, search settings for
// the first two. A file with nothing worth keeping releases its bytes.
// False when the cancel flag stops it.
bool SearchFile(Found& f, const Entry& e, PartsReader& reader, const EmbeddedOptions& o) {
  if (CancelSet(o.cancel)) return false;
  if (!ReadWhole(reader, f.entry, e.size, o.cancel, &f.bytes)) {
    std::vector<u8>().swap(f.bytes);
    if (CancelSet(o.cancel)) return false;
    f.unreadable = true;
    return true;
  }
  FindStreams(f, o);
  for (u64 k = 0; k < std::min<u64>(2, f.streams.size()); ++k) {
    FoundStream& s = f.streams[k];
    if (OwnRecord(s) || !Match(f, s, o.finders)) continue;
    f.hint = s.settings;
    f.early_match = true;
  }
  const bool keep =
      f.early_match ||
      std::any_of(f.streams.begin(), f.streams.end(), [&](const FoundStream& s) {
        return OwnRecord(s) || (o.preflate && !s.stream.zlib);
      });
  if (!keep) Release(f);
  return true;
}

// The bytes a searched file holds until its recipe is made.
u64 HeldBytes(const Found& f) {
  u64 held = f.bytes.size();
  for (const FoundStream& s : f.streams) {
    held += s.stream.content.size() + s.stream.stored.size() + s.record.size();
  }
  return held;
}

// Step 1 over every candidate. Under a bound on what the search holds the
// files go in batches of one per worker, in entry order, and each kept
// file's bytes count against the bound when its batch ends, so that which
// files stay does not depend on the number of workers.
void SearchFiles(std::vector<Found>& files, const std::vector<Entry>& entries,
                 PartsReader& reader, const EmbeddedOptions& o) {
  const auto search = [&](u64 i) {
    return SearchFile(files[i], entries[files[i].entry], reader, o);
  };
  if (o.held_limit == kAllOnes) {
    ParallelFor(files.size(), o.workers, search);
    return;
  }
  const u64 batch = static_cast<u64>(std::max(1, o.workers));
  u64 held = 0;
  for (u64 first = 0; first < files.size() && !CancelSet(o.cancel); first += batch) {
    const u64 end = std::min<u64>(files.size(), first + batch);
    // A file larger than what is left would be let go after its search.
    ParallelFor(end - first, o.workers, [&](u64 k) {
      const Found& f = files[first + k];
      return entries[f.entry].size > o.held_limit - held ? !CancelSet(o.cancel)
                                                         : search(first + k);
    });
    for (u64 i = first; i < end; ++i) {
      const u64 bytes = HeldBytes(files[i]);
      if (bytes <= o.held_limit - held) {
        held += bytes;
      } else {
        Release(files[i]);
      }
    }
  }
}

// The largest contents first, so that the longest searches start early.
void LargestFirst(std::vector<StreamRef>* refs, const std::vector<Found>& files) {
  std::stable_sort(refs->begin(), refs->end(), [&](const StreamRef& a, const StreamRef& b) {
    return files[a.file].streams[a.stream].stream.content.size() >
           files[b.file].streams[b.stream].stream.content.size();
  });
}

// Runs `work` over `refs` on the workers; false when the cancel flag is seen.
bool ForEachStream(const std::vector<StreamRef>& refs, std::vector<Found>& files,
                   const EmbeddedOptions& o,
                   const std::function<void(Found&, FoundStream&)>& work) {
  ParallelFor(refs.size(), o.workers, [&](u64 i) {
    if (CancelSet(o.cancel)) return false;
    Found& f = files[refs[i].file];
    work(f, f.streams[refs[i].stream]);
    return true;
  });
  return !CancelSet(o.cancel);
}

// Step 2: the streams from the third on of files whose first two matched,
// searched with the file's hint.
bool MatchRest(std::vector<Found>& files, const EmbeddedOptions& o) {
  std::vector<StreamRef> refs;
  for (u64 i = 0; i < files.size(); ++i) {
    if (!files[i].early_match) continue;
    for (u64 k = 2; k < files[i].streams.size(); ++k) {
      if (!OwnRecord(files[i].streams[k])) refs.push_back({i, k});
    }
  }
  LargestFirst(&refs, files);
  return ForEachStream(refs, files, o, [&](Found& f, FoundStream& s) { Match(f, s, o.finders); });
}

// Step 3: reconstruction data for raw streams that no setting reproduces.
bool Reconstruct(std::vector<Found>& files, const EmbeddedOptions& o) {
  std::vector<StreamRef> refs;
  for (u64 i = 0; i < files.size(); ++i) {
    for (u64 k = 0; k < files[i].streams.size(); ++k) {
      const FoundStream& s = files[i].streams[k];
      if (!s.matched && !s.stream.zlib && !OwnRecord(s)) refs.push_back({i, k});
    }
  }
  LargestFirst(&refs, files);
  return ForEachStream(refs, files, o, [&](Found& f, FoundStream& s) {
    const DeflateStream& d = s.stream;
    if (!o.finders.preflate_split(StoredBytes(f, d), d.length, d.content, &s.record)) {
      s.record.clear();
    }
  });
}

// A stream whose contents open with a header, or that lists container
// members, is kept through a rebuild record holding the header: its
// contents lose the header and it carries the record as its own.
void ConvertHeader(FoundStream& s, const StreamFinders& finders) {
  DeflateStream& d = s.stream;
  if (OwnRecord(s) || (d.header_length == 0 && d.members.empty())) return;
  if (!s.matched && s.record.empty()) return;
  std::vector<u8> record = finders.deflate_rebuild_record(s.matched ? &s.settings : nullptr,
                                                          s.record, d.content.data(),
                                                          d.header_length);
  s.matched = false;
  if (record.empty()) {
    s.record.clear();
    return;
  }
  d.content.erase(d.content.begin(), d.content.begin() + static_cast<std::ptrdiff_t>(d.header_length));
  d.rebuilt = true;
  s.record = std::move(record);
}

// The name a stream's label gives: a gzip member without a name of its own
// takes the file's name without its extension (.tgz gives .tar, .svgz .svg).
std::string StreamLabel(const std::string& file, const std::string& label) {
  if (label != kGzipStreamName || !GzipName(file)) return label;
  const std::string extension = Extension(file);
  std::string name = file.substr(0, file.rfind('.'));
  if (extension == "tgz") name += ".tar";
  if (extension == "svgz") name += ".svg";
  return name;
}

// Part bytes a rebuilt file adds: its bytes outside the kept streams, their
// records and their contents.
u64 PartBytes(const Found& f) {
  u64 stored = 0;
  u64 added = 0;
  for (const FoundStream& s : f.streams) {
    if (!Kept(s)) continue;
    stored += s.stream.length;
    added += s.record.size() + s.stream.content.size();
  }
  return f.bytes.size() - stored + added;
}

// Builds one rebuilt file: its base part, one content part per kept stream,
// and its recipe.
class RecipeMaker {
 public:
  RecipeMaker(Found& f, std::vector<Entry>* entries, PartsReader& reader)
      : f_(f), entries_(*entries), reader_(reader), base_entry_((*entries)[f.entry]) {
    base_entry_.part = true;
    base_entry_.permissions = -1;
    base_entry_.link.clear();
    base_entry_.file_class = kClassBinary;
    base_entry_.class_source = kClassByScan;
    base_entry_.duplicate_of = kNotDuplicate;
    base_entry_.rebuilt = false;
    base_entry_.size = 0;
  }

  Recipe Make(ContainerMembers* members) {
    Recipe recipe;
    recipe.entry = f_.entry;
    const std::size_t base_slot = reader_.parts.size();
    recipe.base = AppendPart(base_entry_, {});
    recipe.crc = Crc32c(f_.bytes.data(), f_.bytes.size());
    for (FoundStream& s : f_.streams) {
      if (Kept(s)) AddStream(s, &recipe, members);
    }
    Literal(f_.bytes.size(), &recipe);
    entries_[recipe.base].size = base_.size();
    reader_.parts[base_slot] = std::move(base_);
    entries_[f_.entry].rebuilt = true;
    return recipe;
  }

 private:
  u32 AppendPart(Entry entry, std::vector<u8> bytes) {
    const u32 index = static_cast<u32>(entries_.size());
    entries_.push_back(std::move(entry));
    reader_.parts.push_back(std::move(bytes));
    return index;
  }

  // The file's bytes from the position up to `end`, kept in the base part.
  void Literal(u64 end, Recipe* recipe) {
    if (end <= position_) return;
    RecipeSegment literal;
    literal.length = end - position_;
    base_.insert(base_.end(), f_.bytes.begin() + static_cast<std::ptrdiff_t>(position_),
                 f_.bytes.begin() + static_cast<std::ptrdiff_t>(end));
    recipe->segments.push_back(literal);
    position_ = end;
  }

  void AddStream(FoundStream& s, Recipe* recipe, ContainerMembers* members) {
    DeflateStream& d = s.stream;
    Literal(d.offset, recipe);
    RecipeSegment segment;
    segment.from_part = true;
    if (s.matched) {
      segment.params = s.settings;
    } else {
      segment.rebuild = OwnRecord(s);
      segment.preflate = !OwnRecord(s);
      segment.base_length = s.record.size();
      base_.insert(base_.end(), s.record.begin(), s.record.end());
    }
    segment.length = d.pieces.empty() ? d.length : d.pieces.front().length;
    Entry content = base_entry_;
    content.name = PartName(StreamLabel(entries_[f_.entry].name, d.label));
    content.size = d.content.size();
    segment.part = AppendPart(std::move(content), std::move(d.content));
    if (OwnRecord(s) && !d.members.empty()) members->emplace(segment.part, std::move(d.members));
    recipe->segments.push_back(segment);
    position_ = d.offset + segment.length;
    for (std::size_t i = 1; i < d.pieces.size(); ++i) {
      Literal(d.pieces[i].offset, recipe);
      RecipeSegment more;
      more.continued = true;
      more.length = d.pieces[i].length;
      recipe->segments.push_back(more);
      position_ = d.pieces[i].offset + d.pieces[i].length;
    }
  }

  Found& f_;
  std::vector<Entry>& entries_;
  PartsReader& reader_;
  Entry base_entry_;
  std::vector<u8> base_;  // literal bytes and records, in segment order
  u64 position_ = 0;      // next file byte not yet described
};

}  // namespace

std::string Extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const std::size_t slash = name.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

std::string BaseName(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool GzipName(const std::string& name) {
  const std::string extension = Extension(name);
  return extension == "gz" || extension == "tgz" || extension == "gzip" || extension == "svgz";
}

bool LooseGitObjectName(const std::string& path) {
  const std::string_view all(path);
  const std::size_t separator = all.find_last_of("/\\");
  const std::string_view last =
      separator == std::string_view::npos ? all : all.substr(separator + 1);
  if ((last.size() != 38 && last.size() != 62) || !IsHex(last)) return false;
  if (separator == std::string_view::npos) return true;
  const std::string_view folders = all.substr(0, separator);
  const std::size_t before = folders.find_last_of("/\\");
  const std::string_view folder =
      before == std::string_view::npos ? folders : folders.substr(before + 1);
  return folder.size() == 2 && IsHex(folder);
}

bool MayHoldDeflate(const std::string& name, bool png) {
  static constexpr std::string_view kExtensions[] = {
      "zip",  "nupkg", "snupkg", "jar", "war",  "ear",  "aar", "apk", "docx",
      "xlsx", "pptx",  "odt",    "ods", "odp",  "epub", "xpi", "vsix", "whl",
      "pack", "pdf",   "cab",    "msi", "zst",  "zstd", "tzst", "dump",
  };
  const std::string extension = Extension(name);
  return std::find(std::begin(kExtensions), std::end(kExtensions), extension) !=
             std::end(kExtensions) ||
         GzipName(name) || LooseGitObjectName(name) || (png && extension == "png");
}

std::string PartName(const std::string& label) {
  std::string name;
  std::size_t start = 0;
  while (start <= label.size()) {
    std::size_t end = label.find_first_of("/\\", start);
    if (end == std::string::npos) end = label.size();
    std::string part = label.substr(start, end - start);
    std::replace(part.begin(), part.end(), ':', '_');
    if (!part.empty() && part != "." && part != "..") {
      if (!name.empty()) name += '/';
      name += part;
    }
    start = end + 1;
  }
  return name.empty() || !SafeArchiveName(name) ? "object" : name;
}

std::vector<u32> EmbeddedCandidates(const std::vector<Entry>& entries, bool png) {
  std::vector<u32> candidates;
  for (u64 i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.is_dir || e.duplicate_of != kNotDuplicate) continue;
    const u64 minimum =
        GzipName(e.name) || LooseGitObjectName(e.name) ? kMinimumGzip : kMinimumContent;
    if (e.size < minimum || e.size > kMaxEmbeddedBytes || !MayHoldDeflate(e.name, png)) continue;
    candidates.push_back(static_cast<u32>(i));
  }
  return candidates;
}

StreamFinders BuiltInStreamFinders() {
  StreamFinders finders;
  finders.find_deflate_streams = FindDeflateStreams;
  finders.find_rebuild_streams = FindRebuildStreams;
  finders.match_params = MatchParams;
  finders.preflate_split = PreflateSplit;
  finders.deflate_rebuild_record = DeflateRebuildRecord;
  return finders;
}

EmbeddedOptions EmbeddedOptionsFor(const Settings& settings) {
  EmbeddedOptions options;
  options.enabled = std::getenv("MKAV_NO_DEFLATE") == nullptr;
  options.preflate = std::getenv("MKAV_NO_PREFLATE") == nullptr;
  options.stream_rebuild = std::getenv("MKAV_NO_STREAM_REBUILD") == nullptr;
  options.png = settings.tier == nullptr || settings.tier->png_deflate != 0;
  options.workers = std::max(1, settings.threads);
  options.cancel = settings.cancel;
  return options;
}

namespace {

// The candidates' working records. Under a bound on PNG image data, a file
// that begins as a PNG stays a candidate only while the inflated sizes the
// headers give, added in entry order, stay within it, and a header that
// makes no sense drops its file, which then stays as it is; a file whose
// first bytes cannot be read may hold no image data at all.
std::vector<Found> CandidateRecords(const std::vector<Entry>& entries, PartsReader& reader,
                                    const EmbeddedOptions& options) {
  std::vector<Found> files;
  const bool bounded = options.png && options.png_limit != kAllOnes;
  u64 png_total = 0;
  for (u32 index : EmbeddedCandidates(entries, options.png)) {
    Found f;
    f.entry = index;
    u8 head[kPngHeaderBytes];
    if (bounded) {
      f.png_bound = 0;
      if (entries[index].size >= kPngHeaderBytes &&
          reader.ReadAt(index, 0, head, kPngHeaderBytes) && StartsPng(head, kPngHeaderBytes)) {
        f.png_bound = PngInflatedSize(head, kPngHeaderBytes);
        if (f.png_bound == 0 || f.png_bound > options.png_limit - png_total) continue;
        png_total += f.png_bound;
      }
    }
    files.push_back(std::move(f));
  }
  return files;
}

}  // namespace

bool EmbeddedStreamPhase(std::vector<Entry>* entries, PartsReader& reader,
                         const EmbeddedOptions& options, std::vector<Recipe>* recipes,
                         ContainerMembers* members, std::string* error) {
  if (!options.enabled) return true;
  std::vector<Found> files = CandidateRecords(*entries, reader, options);

  SearchFiles(files, *entries, reader, options);
  const auto cancelled = [&] {
    *error = "cancelled";
    return false;
  };
  if (CancelSet(options.cancel)) return cancelled();
  for (const Found& f : files) {
    if (f.unreadable) {
      *error = "cannot read " + (*entries)[f.entry].name;
      return false;
    }
  }
  if (!MatchRest(files, options)) return cancelled();
  if (options.preflate && !Reconstruct(files, options)) return cancelled();

  for (Found& f : files) {
    for (FoundStream& s : f.streams) ConvertHeader(s, options.finders);
  }
  u64 total = 0;  // never above options.part_limit
  for (Found& f : files) {
    const bool any = std::any_of(f.streams.begin(), f.streams.end(), Kept);
    const u64 added = any ? PartBytes(f) : 0;
    if (any && added <= options.part_limit - total) {
      total += added;
      recipes->push_back(RecipeMaker(f, entries, reader).Make(members));
    }
    Release(f);
  }
  return true;
}

}  // namespace mkav
