#include "core/files/input_collection.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <numeric>
#include <system_error>
#include <utility>

#include "core/common/kav_pages.h"
#include "core/container/archive_format.h"
#include "core/container/member_names.h"
#include "core/container/tiers.h"
#include "core/files/files.h"
#include "core/files/fsutil.h"
#include "core/files/input_collection_system.h"

namespace mkav {
namespace fs = std::filesystem;

namespace {

// Entries in chunks of a few thousand: the list grows without moving what it
// holds (a vector would hold a large list twice each time it grew, and again
// to fit it at the end), and each chunk is a block of its own that goes back
// to the system once its entries have moved on.
class EntryChunks {
 public:
  std::size_t size() const { return size_; }
  Entry& operator[](std::size_t i) { return chunks_[i / kChunk][i % kChunk]; }
  const Entry& front() const { return chunks_.front().front(); }
  void push_back(Entry entry) {
    if (size_ % kChunk == 0) {
      chunks_.emplace_back();
      chunks_.back().reserve(kChunk);
    }
    chunks_.back().push_back(std::move(entry));
    ++size_;
  }
  // Moves every entry, in order, to the end of `to`, letting each chunk go
  // as soon as it is empty.
  template <class List>
  void MoveTo(List& to) {
    for (std::vector<Entry>& chunk : chunks_) {
      for (Entry& e : chunk) to.push_back(std::move(e));
      std::vector<Entry>().swap(chunk);
    }
    chunks_.clear();
    size_ = 0;
  }

 private:
  static constexpr std::size_t kChunk = 16384;  // about 2 MiB of entries
  std::vector<std::vector<Entry>> chunks_;
  std::size_t size_ = 0;
};

// What one call collects before it replaces the caller's lists, and under
// a limit what it holds (null: no limit).
struct Collected {
  EntryChunks entries;
  PathList paths;
  CollectionNotes notes;
  CollectionMemory* memory = nullptr;
  FilesHeldCount files_held;
};

// The most a collection holds for an entry of `name` bytes read from a path
// of `path_length` characters: the entry, with its share of the chunk or
// list it lies in, its name in a block of the heap, and its path with its
// offset twice, as the paths are copied in order (measured: 25 MB in all
// for 50,000 files of names of 170 bytes).
u64 CollectedHeld(std::size_t name, std::size_t path_length) {
  constexpr u64 kBeside = 64;
  const u64 path = path_length * sizeof(PathList::Text::value_type) + sizeof(u64);
  return sizeof(Entry) + kBeside + name + 2 * path;
}

// Counts the entry under a limit; false when it is not to be held: the
// limit is passed, and the collection only counts on.
bool Hold(Collected& out, const Entry& entry, const fs::path& path) {
  CollectionMemory* m = out.memory;
  if (m == nullptr) return true;
  out.files_held.Add(entry.name, entry.is_dir, entry.link.size());
  m->files_held = out.files_held.held();
  m->tables += PlainEntryBytes(entry);
  ++m->files;
  m->held += CollectedHeld(entry.name.size(), path.native().size());
  m->over = m->over || m->held > m->limit;
  return !m->over;
}

// A separator of the system's paths ('/', and also '\\' on Windows).
bool IsSeparator(fs::path::value_type c) { return c == '/' || c == fs::path::preferred_separator; }

bool Cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

void SetError(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
}

// ": " and the system's words for errno value `error`, or "" for none.
std::string Reason(int error) {
  return error == 0 ? std::string() : ": " + ErrorText(error);
}

// `path` without trailing separators (a root stays a root), so that
// "photos/" names the folder photos.
fs::path WithoutTrailingSeparators(const fs::path& path) {
  fs::path::string_type text = path.native();
  while (text.size() > 1 && IsSeparator(text.back())) text.pop_back();
  return fs::path(text);
}

// The path as the file-system calls take it.
fs::path InputPath(const std::string& input) {
  return WithoutTrailingSeparators(ExtendedPath(PathFromUtf8(input)));
}

// The last component of `path`, in UTF-8; empty for a root.
std::string LastComponent(const fs::path& path) {
  const fs::path::string_type& text = path.native();
  const auto slash = std::find_if(text.rbegin(), text.rend(), IsSeparator).base();
  return Utf8Name(fs::path(fs::path::string_type(slash, text.end())));
}

// The input path `path` with a last component "." or ".." resolved, as a
// full path would resolve it, to the folder it names; empty when it cannot
// be. (Windows paths come resolved from ExtendedPath.)
fs::path Resolved(const fs::path& path) {
  const std::string last = LastComponent(path);
  if (last != "." && last != "..") return path;
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? fs::path() : resolved;
}

// The input's name in the archive: the last component of the path it
// resolves to. Empty for a root, or when the path cannot be resolved; a
// drive's root leaves its drive ("C:").
std::string OwnName(const fs::path& path) { return LastComponent(Resolved(path)); }

// Appends the entry of `path`, named `name` in the archive, whose facts
// (not following links, apart from the input itself) are `f`.
bool AddEntry(const fs::path& path, const PathFacts& f, std::string name, Collected& out,
              std::string* error) {
  Entry entry;
  entry.name = std::move(name);
  if (f.type == fs::file_type::symlink) {
    std::error_code ec;
    const fs::path target = LinkTarget(path, ec);
    if (ec || target.empty()) {
      SetError(error, "cannot read the link " + ShownName(path));
      return false;
    }
    entry.link = Utf8Name(target);
  } else if (f.type == fs::file_type::directory) {
    entry.is_dir = true;
    entry.permissions = f.mode;
    entry.mtime = f.mtime;
  } else {
    if (f.error != 0) {
      SetError(error, "cannot read " + ShownName(path) + Reason(f.error));
      return false;
    }
    entry.permissions = f.mode;
    entry.mtime = f.mtime;
    entry.size = f.size;
  }
  if (!Hold(out, entry, path)) return true;
  if (ClampedTime(entry.mtime)) out.notes.clamped_times.push_back(entry.name);
  out.entries.push_back(std::move(entry));
  out.paths.push_back(path);
  return true;
}

bool Archivable(fs::file_type type) {
  return type == fs::file_type::regular || type == fs::file_type::directory ||
         type == fs::file_type::symlink;
}

// The archive name of `path`, which lies `root_length` characters into a
// folder named `own`; false when an archive cannot store it: a name that is
// no Unicode text (only Windows gives such names, and the conversion says so
// by throwing), or one the member-name rules refuse.
bool StoredName(const fs::path& path, std::size_t root_length, const std::string& own,
                std::string* name) {
  try {
    // The rest of the path after the root, already '/'-separated UTF-8 here;
    // the name takes no more room than it needs, for each of many files.
    const std::string rest = Utf8Name(fs::path(path.native().substr(root_length)));
    name->clear();
    name->reserve(own.size() + rest.size());
    name->append(own).append(rest);
  } catch (const fs::filesystem_error&) {
    return false;
  }
  return SafeArchiveName(*name);
}

// Whether `path` lies inside `folder`.
bool Inside(const fs::path& path, const fs::path& folder) {
  const fs::path::string_type& text = path.native();
  const fs::path::string_type& start = folder.native();
  return text.size() > start.size() && text.compare(0, start.size(), start) == 0 &&
         IsSeparator(text[start.size()]);
}

// `folder` in UTF-8 for a message. The walk still lists the folders left
// out for their names, whose paths do not convert: a folder among or inside
// them is shown by the folder the outermost of them lies in.
std::string ShownFolder(const fs::path& folder, const std::vector<fs::path>& unnamed) {
  for (const fs::path& left_out : unnamed) {
    if (folder == left_out || Inside(folder, left_out)) {
      return "a folder of " + ShownName(left_out.parent_path());
    }
  }
  return ShownName(folder);
}

// Everything below the folder `root`, named under `own`. Links are collected
// as links; pipes, sockets and devices are left out, since an archive cannot
// hold them and opening a pipe to read it would wait for a writer forever.
// An item whose name cannot be stored is left out with what lies inside it,
// rather than the whole archive for its sake.
bool AddTree(const fs::path& root, const std::string& own, Collected& out, std::string* error,
             const std::atomic<bool>* cancel) {
  const std::size_t root_length = root.native().size();
  bool entry_failed = false;
  std::vector<fs::path> unnamed;  // folders left out for their names
  const auto visit = [&](const fs::path& path, fs::file_type listed) {
    if (Cancelled(cancel)) return false;
    if (std::any_of(unnamed.begin(), unnamed.end(),
                    [&](const fs::path& left_out) { return Inside(path, left_out); })) {
      return true;
    }
    PathFacts f = FactsOf(path, false);
    // Gone since it was listed, or unreadable: AddEntry names what it cannot read.
    if (f.error != 0) f.type = listed;
    if (!Archivable(f.type)) {
      ++out.notes.special_files;
      return true;
    }
    std::string name;
    if (!StoredName(path, root_length, own, &name)) {
      // The folder it lies in was named, so its name converts.
      out.notes.skipped.push_back("an item of " + ShownName(path.parent_path()) +
                                  ": an archive cannot store its name");
      if (f.type == fs::file_type::directory) unnamed.push_back(path);
      return true;
    }
    if (!AddEntry(path, f, std::move(name), out, error)) {
      entry_failed = true;
      return false;
    }
    return true;
  };
  fs::path failed;
  const bool walked = WalkFolder(root, visit, failed);
  const int listing_error = errno;  // why `failed` could not be listed
  if (Cancelled(cancel)) {
    SetError(error, "cancelled");
    return false;
  }
  if (entry_failed) return false;
  if (!walked) {
    SetError(error, "cannot list " + ShownFolder(failed, unnamed) + Reason(listing_error));
    return false;
  }
  return true;
}

// Puts `entries` in `order` (the entry at position i goes where order holds
// i) in place, one cycle of the permutation at a time, so that a large
// list is never held twice; `order` is used up.
void Permute(EntryChunks& entries, std::vector<std::size_t>& order) {
  constexpr std::size_t kPlaced = ~std::size_t{0};
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == kPlaced) continue;
    Entry held = std::move(entries[start]);
    std::size_t at = start;
    for (;;) {
      const std::size_t from = order[at];
      order[at] = kPlaced;
      if (from == start) {
        entries[at] = std::move(held);
        break;
      }
      entries[at] = std::move(entries[from]);
      at = from;
    }
  }
}

// Sorts both lists together by entry name, in byte order, and the notes'
// lists, which the walk fills in the file system's order.
void SortByName(Collected& c) {
  std::vector<std::size_t> order(c.entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return c.entries[a].name < c.entries[b].name;  // char_traits<char> compares as unsigned
  });
  PathList paths;
  paths.reserve(order.size(), c.paths.characters());
  for (const std::size_t i : order) paths.Append(c.paths.Native(i));
  c.paths = std::move(paths);
  Permute(c.entries, order);
  std::sort(c.notes.skipped.begin(), c.notes.skipped.end());
  std::sort(c.notes.clamped_times.begin(), c.notes.clamped_times.end());
}

// Hands the collected lists to the caller, replacing theirs.
void Deliver(Collected& c, std::vector<Entry>* entries, PathList* paths,
             CollectionNotes* notes) {
  // The list gets room for them all at once, and the chunks go as they are
  // emptied into it: the entries are held about once, not twice.
  std::vector<Entry>().swap(*entries);
  entries->reserve(c.entries.size());
  c.entries.MoveTo(*entries);
  *paths = std::move(c.paths);
  if (notes != nullptr) *notes = std::move(c.notes);
}

bool Collect(const std::string& input, Collected& out, std::string* error,
             const std::atomic<bool>* cancel) {
  const fs::path path = InputPath(input);
  const std::string own = OwnName(path);
  if (own.empty() || input_collection_system::NamesADrive(own)) {
    SetError(error, "cannot archive " + input + " (give a file or a folder)");
    return false;
  }
  const PathFacts f = FactsOf(path, true);
  if (f.error != 0) {
    SetError(error, "cannot find " + input);
    return false;
  }
  if (f.type != fs::file_type::regular && f.type != fs::file_type::directory) {
    SetError(error, input + " is neither a file nor a folder");
    return false;
  }
  if (!AddEntry(path, f, own, out, error)) return false;
  if (f.type == fs::file_type::directory && !AddTree(path, own, out, error, cancel)) return false;
  if (out.memory != nullptr && out.memory->over) {
    SetError(error, "");
    return false;
  }
  SortByName(out);
  return true;
}

void Append(std::vector<std::string>& from, std::vector<std::string>& to) {
  std::move(from.begin(), from.end(), std::back_inserter(to));
}

std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string NamedPath(const std::string& input) {
  const fs::path resolved = Resolved(InputPath(input));
  const std::string own = LastComponent(resolved);
  if (own.empty() || input_collection_system::NamesADrive(own)) return {};
  // The input's own words name it: the archive's name keeps them.
  if (own == LastComponent(WithoutTrailingSeparators(PathFromUtf8(input)))) return input;
  return ShownName(resolved);
}

bool CollectInput(const std::string& input, std::vector<Entry>* entries, PathList* paths,
                  std::string* error, const std::atomic<bool>* cancel, CollectionNotes* notes,
                  CollectionMemory* memory) {
  // A large collection frees large blocks (the chunks, the paths' text as it
  // grows) which the heap would keep resident for the whole compression.
  kavpages::ReturnFreedHeapBlocks();
  Collected out;
  out.memory = memory != nullptr && MemoryGiven(memory->limit) ? memory : nullptr;
  if (!Collect(input, out, error, cancel)) return false;
  Deliver(out, entries, paths, notes);
  return true;
}

bool CollectInputs(const std::vector<std::string>& inputs, std::vector<Entry>* entries,
                   PathList* paths, std::string* error, const std::atomic<bool>* cancel,
                   CollectionNotes* notes, CollectionMemory* memory) {
  if (inputs.size() == 1) {
    return CollectInput(inputs.front(), entries, paths, error, cancel, notes, memory);
  }
  kavpages::ReturnFreedHeapBlocks();
  Collected all;
  std::map<std::string, const std::string*> claimed;  // top-level name -> input
  for (const std::string& input : inputs) {
    Collected one;
    one.memory = memory != nullptr && MemoryGiven(memory->limit) ? memory : nullptr;
    if (one.memory != nullptr) one.files_held = all.files_held;
    const bool collected = Collect(input, one, error, cancel);
    all.files_held = one.files_held;
    // Over the limit, the other inputs are only counted.
    if (!collected && one.memory != nullptr && one.memory->over) continue;
    if (!collected) return false;
    const std::string& first = one.entries.front().name;  // the input itself
    const std::string top = AsciiLower(first.substr(0, first.find('/')));
    const auto [at, inserted] = claimed.emplace(top, &input);
    if (!inserted) {
      SetError(error,
               "two inputs would have the same name in the archive: " + *at->second + " and " + input);
      return false;
    }
    one.entries.MoveTo(all.entries);
    for (std::size_t i = 0; i < one.paths.size(); ++i) all.paths.Append(one.paths.Native(i));
    all.notes.special_files += one.notes.special_files;
    Append(one.notes.skipped, all.notes.skipped);
    Append(one.notes.clamped_times, all.notes.clamped_times);
  }
  if (memory != nullptr && memory->over) {
    SetError(error, "");
    return false;
  }
  SortByName(all);
  Deliver(all, entries, paths, notes);
  return true;
}

bool AmongInputs(const std::string& archive, const std::vector<Entry>& entries, const PathList& paths) {
  const fs::path target = ExtendedPath(PathFromUtf8(archive));
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(target, ec))) return false;
  const u64 size = fs::file_size(target, ec);
  if (ec) return false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.is_dir || !e.link.empty() || e.size != size) continue;
    if (fs::equivalent(ExtendedPath(paths[i]), target, ec)) return true;
  }
  return false;
}

}  // namespace mkav
