// The template phase of text discovery, cut where its rules are worth
// pinning on their own: which lines of a large group its template is read
// from, when the lines after an exact line become a class of their own, how
// a group's template is laid from its sample lines, which templates the
// program reader would refuse, and what the phase leaves for the class
// set-up.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "coders/mathcodec/text_discovery/line_groups.h"

namespace mc::m2::dtx {

// Lines that follow the lines of one exact group (`text`) without a group
// of their own: they become a class of one slot.
struct SuccEntry {
  std::string text;
  mcvec<u32> line_idx;
};

// What the template phase leaves for the class set-up: the final groups,
// the successor entries, the template of every templated group (by group
// index, `templated` in the order they were made), the groups served by a
// larger group's template, and whether a template was made from a sample.
struct GroupPhase {
  mcvec<Grp> groups;
  mcvec<SuccEntry> succ;
  std::map<u64, TplInfo> tpl;
  mcvec<u64> templated;
  std::map<u64, u64> alias;
  bool sampled = false;
};

// Groups the keyed lines of `td`, finds successor lines and gives every
// group a template or an alias. Fails "ragged delimited group" when the
// lines of a delimited group have different token counts.
void group_templates(TD& td, bool first_try, GroupPhase& out);

// Line i of `lines`, without its '\n'.
std::string_view line_view(const Lines& lines, u64 i);

// The positions (within a group of `count` lines) its template is read
// from: all of them; or, on a first try above 1200 lines, the first 200 and
// then at most 1000 from position 200 on at one step (2 or more only when
// more than 2199 lines). True when the lines were sampled.
bool sample_rows(u64 count, bool first_try, mcvec<u64>& pos);

// The `n` followers of an exact line become a class of their own when at
// least half of them (`f`) are in no group or in a non-exact one and the
// largest share one group holds (`m`, at least 1) stays below 90 %.
bool succ_rule(u64 n, u64 f, u64 m);

// The successor entries of `groups` (token mode): per exact group, in order
// of its first follower, the lines right after its lines when at least
// `min_support` of them pass `succ_rule`.
void find_successors(const TD& td, const mcvec<Grp>& groups, mcvec<SuccEntry>& out);

// The first non-exact group already templated in `ph` whose class takes
// every one of `samples`, skipping groups of fewer than four times as many
// lines: only a much larger group absorbs another.
bool alias_target(GroupPhase& ph, const mcvec<std::string_view>& samples, u64& target);

// The template of the non-exact group `g` laid from the texts of its
// sample lines: delimited groups token by token, token-key groups by
// columns, markup groups value by value along the group's skeleton. Fails
// "ragged delimited group" when delimited samples differ in token count.
mcvec<tv::Part> group_template(const TD& td, const Grp& g, const mcvec<std::string_view>& samples);

// The program reader takes every slot format of the template (a width of
// at most 64, at most 18 decimals); a template it would refuse is never
// used.
bool template_readable(const mcvec<tv::Part>& parts);

}  // namespace mc::m2::dtx
