/*
 * Prints what a native archive holds, from an ArchiveInfo that it only reads: a summary, a line
 * per stream, on request a line per block, and the entries. PrintListing writes the heading, has
 * PrintInfo print the totals and streams, then goes through the entries with the notes FormNotes
 * prepared. Entries, streams and blocks refer to one another by index, and such an index is
 * checked against its table before it is used for a lookup. The small text helpers at the end also
 * serve the foreign commands.
 */
#include "cli/listing.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/terminal.h"
#include "core/compress/classify.h"
#include "core/compress/whole_files.h"
#include "core/codec/detect.h"
#include "core/filters/filter_ids.h"

namespace mkav::cli {
namespace {

using ull = unsigned long long;

// Zero takes the plural too: "0 files", "1 file", "2 files".
const char* Plural(u64 count) { return count == 1 ? "" : "s"; }

// Totals for the summary lines. Parts, the entries that rebuilt files are put together from, are
// kept in fields of their own, and part_bytes includes the parts that are duplicates.
struct Counts {
  size_t files = 0;
  size_t folders = 0;
  size_t links = 0;
  size_t duplicates = 0;
  u64 duplicate_bytes = 0;
  u64 part_bytes = 0;
  size_t part_duplicates = 0;
};

Counts CountEntries(const ArchiveInfo& info) {
  Counts c;
  for (const Entry& e : info.entries) {
    const bool duplicate = e.duplicate_of != kNotDuplicate;
    // Parts leave the loop here, so they never raise the file or duplicate counts; otherwise the
    // summary would show more files than PrintListing names.
    if (e.part) {
      c.part_bytes += e.size;
      c.part_duplicates += duplicate;
      continue;
    }
    if (e.is_dir) {
      ++c.folders;
    } else if (!e.link.empty()) {
      ++c.links;
    } else {
      ++c.files;
    }
    // A duplicate has already been counted by its type above. Three equal files of 100 bytes, two
    // of them references, give files 3, duplicates 2 and duplicate_bytes 200.
    if (duplicate) {
      ++c.duplicates;
      c.duplicate_bytes += e.size;
    }
  }
  return c;
}

// Kinds 1 and 2 are shown as deflate, 4 and 5 as other compression. A new kind that carries a
// stream has to be added here to be counted, and to OtherThanDeflate as well if it is not deflate.
bool CarriesStream(const RecipeSegment& s) {
  const u8 kind = SegmentKind(s);
  return kind == 1 || kind == 2 || kind == 4 || kind == 5;
}

bool OtherThanDeflate(const RecipeSegment& s) {
  const u8 kind = SegmentKind(s);
  return kind == 4 || kind == 5;
}

bool AnyOtherThanDeflate(const Recipe& recipe) {
  for (const RecipeSegment& s : recipe.segments) {
    if (OtherThanDeflate(s)) return true;
  }
  return false;
}

// One segment of another kind in any recipe changes the wording for all: a single recipe with
// segments of kinds 1, 2 and 4 prints "1 file rebuilt from 3 compressed streams".
void PrintRecipes(const ArchiveInfo& info, const Counts& c) {
  size_t streams = 0;
  bool other = false;
  for (const Recipe& r : info.recipes) {
    for (const RecipeSegment& s : r.segments) streams += CarriesStream(s);
    other = other || AnyOtherThanDeflate(r);
  }
  std::printf("  %zu file%s rebuilt from %zu %s stream%s (%llu bytes as parts, %zu of them "
              "duplicates)\n",
              info.recipes.size(), Plural(info.recipes.size()), streams,
              other ? "compressed" : "deflate", Plural(streams), static_cast<ull>(c.part_bytes),
              c.part_duplicates);
}

// Whether a whole-file filter (JPEG, worksheets) stored each file of the
// stream in a form of its own, whose length the table keeps per file.
bool HasForms(const StreamReport& s) {
  // The equal lengths let callers use one index for both lists. The test for empty keeps a stream
  // without members from passing as one with forms.
  return !s.filtered_sizes.empty() && s.filtered_sizes.size() == s.members.size();
}

// The bytes the stream's files hold. A stream of whole-file forms counts the
// forms' bytes, which would hide what the filter gained: its files' own
// sizes are shown instead.
u64 FilesSize(const ArchiveInfo& info, const StreamReport& s) {
  if (!HasForms(s)) return s.size;
  u64 size = 0;
  // A member index beyond the entry table adds nothing instead of being looked up.
  for (u32 m : s.members) size += m < info.entries.size() ? info.entries[m].size : 0;
  return size;
}

void PrintStream(const ArchiveInfo& info, size_t i, u64 stored) {
  const StreamReport& s = info.streams[i];
  const std::string codec = ShortCodecName(s.codec);
  // The singular gets a space where the plural has its "s", unlike with Plural, so that the
  // columns after it stay aligned.
  std::printf("  stream %3zu %-10s %6zu file%s %12llu -> %12llu  %s%s%s", i,
              ClassName(s.file_class), s.members.size(), s.members.size() == 1 ? " " : "s",
              static_cast<ull>(FilesSize(info, s)), static_cast<ull>(stored), codec.c_str(),
              s.filter != 0 ? " + " : "", s.filter != 0 ? FilterName(s.filter) : "");
  if (s.file_class == kClassExecutable && s.kind != 0) std::printf("  [%s]", CodeKindName(s.kind));
  if (s.grouped != 0) {
    // The window doubles with each level from 256 KiB: level 1 gives 512 KiB, level 2 gives 1024
    // KiB, shown as 1 MiB, and level 4 gives 4 MiB. From 1024 up the value is a multiple of 1024,
    // so the division loses nothing.
    const u64 kib = u64{256} << s.level;
    if (kib <= 1023) {
      std::printf("  [long range, %u KiB window]", static_cast<unsigned>(kib));
    } else {
      std::printf("  [long range, %u MiB window]", static_cast<unsigned>(kib / 1024));
    }
  }
  std::printf("\n");
}

void PrintBlock(size_t b, const BlockReport& block) {
  // A block with nothing stored shows a ratio of 0 instead of dividing by zero. Otherwise 1000
  // bytes stored in 250 print as x 4.000.
  const double ratio = block.stored == 0 ? 0.0 : static_cast<double>(block.size) / block.stored;
  std::printf("    block %3zu stream %3zu @%11zu %11zu -> %11zu  x%7.3f  %-13s", b,
              static_cast<size_t>(block.stream), static_cast<size_t>(block.file_offset),
              static_cast<size_t>(block.size), static_cast<size_t>(block.stored), ratio,
              ShortCodecName(block.codec).c_str());
  // The time column is left out when the report holds no time.
  if (block.seconds > 0) std::printf("  %7.2f s", block.seconds);
  std::printf("\n");
}

// For each entry stored by a whole-file filter: what became of it, as
// "  (jpeg: recoded to N bytes)" or "  (jpeg: kept as it is)"; "" for the
// other entries. A file kept as it is is stored as one mode byte and itself.
std::vector<std::string> FormNotes(const ArchiveInfo& info) {
  // One slot per entry, empty by default, so PrintListing can use the entry's own index without a
  // check.
  std::vector<std::string> notes(info.entries.size());
  for (const StreamReport& s : info.streams) {
    if (!HasForms(s)) continue;
    for (size_t k = 0; k < s.members.size(); ++k) {
      const u32 m = s.members[k];
      if (m >= info.entries.size()) continue;
      const u64 form = s.filtered_sizes[k];
      const std::string filter = FilterName(s.filter);
      // The mode byte is taken off before the size is shown. For a file of 5000 bytes, a form of
      // 5001 reads "kept as it is" and a form of 4001 reads "recoded to 4000 bytes".
      notes[m] = form == info.entries[m].size + 1
                     ? "  (" + filter + ": kept as it is)"
                     : "  (" + filter + ": recoded to " + std::to_string(form - 1) + " bytes)";
    }
  }
  return notes;
}

// The files a compression kept as they are because filtering them would
// pass the memory limit given with -M. Only the compression knows why: the
// archive keeps no reason, so an archive read back lists none here.
void PrintKeptOverLimit(const ArchiveInfo& info) {
  for (const StreamReport& s : info.streams) {
    // Without one outcome per member the stream is passed over, since `k` indexes both lists
    // below.
    if (s.filtered.size() != s.members.size()) continue;
    for (size_t k = 0; k < s.members.size(); ++k) {
      const u32 m = s.members[k];
      if (s.filtered[k] != kKeptOverLimit || m >= info.entries.size()) continue;
      std::printf("  %12llu  %-10s  %s  (%s: kept as it is, over the memory limit)\n",
                  static_cast<ull>(info.entries[m].size), ClassName(info.entries[m].file_class),
                  Printable(info.entries[m].name).c_str(), FilterName(s.filter));
    }
  }
}

// The first matching type decides the line, and only the last branch prints `note`: a rebuilt file
// or a duplicate shows its origin instead. Folders and links leave the size blank so that the
// names stay in one column.
void PrintEntry(const ArchiveInfo& info, size_t index, const std::string& note) {
  const Entry& e = info.entries[index];
  const std::string shown = Printable(e.name);
  const char* name = shown.c_str();
  if (e.is_dir) {
    std::printf("  %12s  %-10s  %s/\n", "", "", name);
  } else if (!e.link.empty()) {
    std::printf("  %12s  %-10s  %s -> %s\n", "", "link", name, Printable(e.link).c_str());
  } else if (e.rebuilt) {
    bool other = false;
    for (const Recipe& r : info.recipes) {
      // The recipe points to its entry and not the other way round, so the recipes are searched
      // for the one that builds this file.
      if (r.entry == index) other = AnyOtherThanDeflate(r);
    }
    std::printf("  %12llu  %-10s  %s  (rebuilt from %s streams)\n", static_cast<ull>(e.size),
                ClassName(e.file_class), name, other ? "compressed" : "deflate");
  } else if (e.duplicate_of != kNotDuplicate && e.duplicate_of < info.entries.size()) {
    std::printf("  %12llu  %-10s  %s  (same as %s)\n", static_cast<ull>(e.size),
                ClassName(e.file_class), name,
                Printable(info.entries[e.duplicate_of].name).c_str());
  } else {
    std::printf("  %12llu  %-10s  %s%s\n", static_cast<ull>(e.size), ClassName(e.file_class), name,
                note.c_str());
  }
}

}  // namespace

// Shortens the prefix to keep the codec columns narrow: "bsc-abc" becomes "b-abc", and other names
// pass unchanged.
std::string ShortCodecName(const std::string& name) {
  return name.rfind("bsc-", 0) == 0 ? "b-" + name.substr(4) : name;
}

std::string FormatOf(const ForeignReport& report) {
  return report.filters.empty() ? report.format : report.format + ", " + report.filters;
}

// Begins with a comma because it is appended to a line already begun; PrintListing uses a
// bracketed form of its own.
std::string Sealed(bool encrypted) {
  return encrypted ? std::string(", ") + "encrypted" + " (AES-256)" : "";
}

// Returned without indent or line break, which PrintClampedTimes adds.
std::string ClampedTimeNote(const std::string& name) {
  return Printable(name) +
         ": its modification time lies outside the years 1677 to 2262 that an archive holds; "
         "the nearest time is kept";
}

void PrintInfo(const ArchiveInfo& info, bool verbose) {
  const Counts c = CountEntries(info);
  const std::string links =
      c.links > 0 ? ", " + std::to_string(c.links) + (c.links == 1 ? " link" : " links") : "";
  std::printf("  %zu file%s, %zu folder%s%s, %llu bytes, %zu stream%s, tier %s\n", c.files,
              Plural(c.files), c.folders, Plural(c.folders), links.c_str(),
              static_cast<ull>(info.total_size), info.streams.size(), Plural(info.streams.size()),
              info.tier.c_str());
  if (c.duplicates > 0) {
    std::printf("  %zu duplicate%s (%llu bytes) stored as references\n", c.duplicates,
                Plural(c.duplicates), static_cast<ull>(c.duplicate_bytes));
  }
  if (!info.recipes.empty()) PrintRecipes(info, c);
  // A stream's stored size is the sum over its blocks: two blocks of 300 and 200 bytes for stream
  // 0 give 500. A block that names a stream outside the table is left out of the sums.
  std::vector<u64> stored(info.streams.size(), 0);
  for (const BlockReport& b : info.blocks) {
    if (b.stream < stored.size()) stored[b.stream] += b.stored;
  }
  for (size_t i = 0; i < info.streams.size(); ++i) PrintStream(info, i, stored[i]);
  // Without `verbose` the output ends with the streams; the files kept over the memory limit and
  // the blocks are details.
  if (!verbose) return;
  PrintKeptOverLimit(info);
  for (size_t b = 0; b < info.blocks.size(); ++b) PrintBlock(b, info.blocks[b]);
}

void PrintListing(const std::string& shown, const ArchiveInfo& info,
                  bool encrypted, int record_percent, bool verbose) {
  const std::string protection = encrypted ? std::string(" (") + "encrypted" + ", AES-256)" : "";
  // A percentage of 0 or less stands for no recovery record, and the heading then says nothing of
  // one.
  const std::string record =
      record_percent > 0 ? " (recovery record " + std::to_string(record_percent) + "%)" : "";
  std::printf("%s:%s%s\n", Printable(shown).c_str(), protection.c_str(), record.c_str());
  PrintInfo(info, verbose);
  const std::vector<std::string> notes = FormNotes(info);
  for (size_t i = 0; i < info.entries.size(); ++i) {
    // Parts are not listed, in keeping with the file count PrintInfo has just printed; the files
    // rebuilt from them are.
    if (!info.entries[i].part) PrintEntry(info, i, notes[i]);
  }
}

}  // namespace mkav::cli
