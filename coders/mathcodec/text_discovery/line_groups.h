// Line grouping and class assignment of text discovery. Lines are grouped
// by their keys alone; a bucket of at most six distinct texts splits into
// exact groups. Assignment gives every line the first class whose template
// accepts it and collects the parsed values per class and slot.
#pragma once

#include <string>
#include <unordered_map>

#include "coders/mathcodec/slots/discovery_state.h"

namespace mc::m2::dtx {

// A group of like lines: kind 'x' (one common `text`), 'm' (markup
// skeleton `key`), 'd' (shape `key` of a delimited text) or 'c' (token
// key `key`); `line_idx` ascending, `first` its first entry.
struct Grp {
  u64 first = 0;
  char kind = 'x';
  int key = 0;
  std::string text;
  mcvec<u32> line_idx;
};

// Replaces `out` by the groups of every line `skip` does not mark (null
// marks none), ordered by first line. Buckets smaller than `min_support`
// form no group.
void form(const Lines& lines, const Keys& keys, int delim, u64 min_support, const mcvec<char>* skip,
          mcvec<Grp>& out, bool lexer_mode);

// Appends the groups of one bucket: one exact group per text of at least
// `min_support` lines when the bucket holds at most six texts, else one
// group of kind `kind` over all of `idx`.
void split_exact(const Lines& lines, char kind, int key, const mcvec<u32>& idx, u64 min_support,
                 mcvec<Grp>& out);

// Assigns every line of `td` to a class (the misc index when no template
// accepts it) and appends its row to the class's columns. `td.cls_data`
// must already hold one entry per class plus misc, sized to the slots.
void assign(TD& td, const std::unordered_map<std::string, int>& exact, const mcvec<int>& by_tok,
            const mcvec<int>& by_shape);

}  // namespace mc::m2::dtx
