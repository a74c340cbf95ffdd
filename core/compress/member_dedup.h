// Member deduplication: an expanded stream that lists the members it holds
// (the tar inside a .tgz) can be cut into one part entry per member and one
// per stretch of container metadata between them, so that members repeating
// files that are stored anyway are stored once. The phase proposes that cut
// for every such content, measures what it would save, joins proposals that
// depend on each other into groups, keeps the groups that save enough and
// rewrites the plan: entries, held contents, recipes (whose rebuild records
// then work on the pieces joined in order) and streams.
#pragma once

#include <string>
#include <vector>

#include "core/compress/compress_plan.h"
#include "core/compress/embedded_streams.h"
#include "core/compress/parts_reader.h"

namespace mkav {

// The name of the part entries holding container metadata between members.
inline constexpr char kMetadataPieceName[] = "stream metadata";

// The plan the phase reads and rewrites. Everything is borrowed.
struct MemberPlan {
  std::vector<Entry>& entries;  // part entries from reader.entry_count on
  PartsReader& reader;          // holds the contents of the part entries
  std::vector<Recipe>& recipes;
  std::vector<StreamReport>& streams;
  std::vector<StreamCoding>& coding;  // one per stream; moves with its stream
};

// Runs the phase over the contents `members` describes (keyed by the index of
// the part entry whose content they tile, in order). A parent is cut only when
// it is a member of a stream whose filter is none of 3, 12, 13 and 14, no
// entry duplicates it, and its members, each non-empty and wholly inside its
// content, leave at least two pieces. Pieces whose contents equal earlier
// entries become duplicates (duplicate run 3). Proposals of one stream, and
// proposals one of whose pieces duplicates another's piece, form one group; a
// group is kept when no piece of it duplicates a cut parent, and its
// duplicated piece bytes (copies) exceed 1023 and reach (total + 15) / 16,
// total being the size of its streams. A kept proposal's parent leaves the
// entries (its stream holds the pieces that are no duplicates instead, a
// recipe's rebuild segment of it joins all its pieces); a dropped proposal's
// pieces leave again. Streams left empty are dropped; a changed stream that
// the math codec took over gets its previous codec back. The caller's own
// entries keep their indices. With `debug`, one line per proposal goes to
// standard error:
// "members: parent %u stream %zu group %zu raw %llu copies %llu fixed %d
// selected %d".
// False only when the duplicate run fails, with its message in *error
// ("cancelled", "cannot read " + name); the plan is then left half done and
// must not be written. Allocation failures are thrown.
bool MembersPhase(const ContainerMembers& members, const MemberPlan& plan, const Settings& settings,
                  bool debug, std::string* error);

}  // namespace mkav
