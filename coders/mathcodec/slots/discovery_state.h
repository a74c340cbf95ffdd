// The working state of one text-discovery attempt: the text cut into lines,
// the shape keys of every line, the classes with their templates, rows and
// value columns, the record structure, and the planning sandbox whose frame
// becomes the region's program. One state lives for one attempt; nothing
// crosses attempts.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "coders/mathcodec/lines/templates.h"
#include "coders/mathcodec/search/sandbox.h"

namespace mc::m2::dtx {

// The text cut at '\n': line i is [starts[i], ends[i]) (a '\r' before the
// '\n' belongs to the line); the bytes from `tail` on end with no '\n' and
// belong to no line.
struct Lines {
  const u8* data = nullptr;
  u64 size = 0;
  mcvec<u64> starts;
  mcvec<u64> ends;
  u64 tail = 0;
  u64 count = 0;
};

// Two keys per line, each an id into its list of distinct key strings (in
// order of first appearance): the exact token key and the coarser shape key
// (both the markup skeleton in lexer mode).
struct Keys {
  mcvec<int> tok_id;
  mcvec<int> shape_id;
  mcvec<std::string> tok_keys;
  mcvec<std::string> shape_keys;
};

// One class's rows (ascending line indices) and per slot its parsed values
// (numeric slots) or texts (text slots).
struct ClsData {
  mcvec<u32> line_idx;
  mcvec<mcvec<i64>> num_cols;
  mcvec<mcvec<std::string>> text_cols;
};

// One entry of a record layout: the run's class and how its length is had
// (0 a count link, 1 the constant `k`, 2 coded explicitly).
struct Elem {
  int cls = 0;
  u32 how = 0;
  u64 k = 0;
  bool operator==(const Elem&) const = default;
};

// A slot of class whose values index the rows of class `parent`.
struct PtrSlot {
  int slot = 0;
  int parent = 0;
};

// Two pointer slots of `cls` into the same parent class.
struct ParKey {
  int parent = 0;
  int cls = 0;
  int slot_a = 0;
  int slot_b = 0;
};

struct TD {
  const u8* data = nullptr;
  u64 size = 0;
  bool debug = false;
  Lines lines;
  Keys keys;
  int delim = -1;
  u64 n_lines = 0;
  u64 min_support = 2;
  bool lexer_mode = false;
  std::unique_ptr<Sand> sand;
  mcvec<TplInfo> tpl_infos;
  mcvec<int> pred_cls;
  mcvec<int> cls_of_line;
  mcvec<ClsData> cls_data;
  mcvec<int> rec_of_line;
  u64 n_records = 0;
  mcvec<mcvec<std::pair<int, i64>>> rec_runs;
  mcvec<mcvec<u64>> rec_first_row;
  std::map<int, std::pair<int, int>> count_links;
  mcvec<std::set<i64>> run_len_sets;
  mcvec<mcvec<Elem>> layouts;
  mcvec<char> free_runs;
  u64 misc_bytes = 0;
};

}  // namespace mc::m2::dtx
