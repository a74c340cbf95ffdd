// Record structure of a discovered text.
#include "coders/mathcodec/text_discovery/record_structure.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>

#include "coders/mathcodec/stream/cost_estimates.h"

namespace mc::m2::dtx {

namespace {

// The catch-all class comes after every templated class.
u64 misc_of(const TD& td) { return td.tpl_infos.size(); }

const tv::Cls& cls_of(const TD& td, u64 c) { return td.tpl_infos[c].cls; }

bool int_slot(const tv::Cls& cls, u64 s) {
  return cls.parts[static_cast<u64>(cls.slot_parts[s])].slot.fmt.type == 0;
}

// Locale-free, so that the same text picks the same end class everywhere.
bool word_byte(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_';
}

bool literal_has_word(const tv::Cls& cls) {
  for (const tv::Part& p : cls.parts) {
    if (!p.lit) continue;
    for (const char ch : p.text) {
      if (word_byte(static_cast<unsigned char>(ch))) return true;
    }
  }
  return false;
}

// A class may end records when its lines are fixed text, frequent, and
// never on two adjacent lines (adjacent ones would cut empty-bodied records).
bool end_candidate(const TD& td, u64 c) {
  if (cls_of(td, c).nslots != 0) return false;
  const mcvec<u32>& rows = td.cls_data[c].line_idx;
  if (rows.size() < 8) return false;
  for (u64 i = 1; i < rows.size(); ++i) {
    if (rows.data()[i] - rows.data()[i - 1] < 2) return false;
  }
  return true;
}

// Distinct records, a record being the sequence of its run classes (kept
// as the bytes of the class numbers, so equal shapes hash alike).
u64 distinct_records(const TD& td) {
  std::unordered_set<std::string> seen;
  std::string shape;
  for (const auto& runs : td.rec_runs) {
    shape.clear();
    for (const auto& run : runs) shape.append(reinterpret_cast<const char*>(&run.first), sizeof run.first);
    seen.insert(shape);
  }
  return seen.size();
}

// Tries every candidate end class and keeps the one giving the fewest
// distinct records; ties prefer fewer rows, then a separator without
// word characters, then the lower index. -1 when there is no candidate.
int choose_end_class(TD& td) {
  int best = -1;
  std::tuple<u64, u64, int> best_score;
  for (u64 c = 0; c < misc_of(td); ++c) {
    if (!end_candidate(td, c)) continue;
    make_records(td, static_cast<int>(c));
    make_runs(td);
    const std::tuple<u64, u64, int> score{distinct_records(td), td.cls_data[c].line_idx.size(),
                                          literal_has_word(cls_of(td, c)) ? 1 : 0};
    if (best < 0 || score < best_score) {
      best = static_cast<int>(c);
      best_score = score;
    }
  }
  return best;
}

void fill_first_rows(TD& td) {
  const u64 classes = misc_of(td) + 1;
  td.rec_first_row.assign(classes, mcvec<u64>(td.n_records + 1, 0));
  for (u64 i = 0; i < td.n_lines; ++i) {
    const auto c = static_cast<u64>(td.cls_of_line[i]);
    const auto r = static_cast<u64>(td.rec_of_line[i]);
    ++td.rec_first_row[c][r + 1];
  }
  for (mcvec<u64>& list : td.rec_first_row) {
    for (u64 r = 1; r < list.size(); ++r) list.data()[r] += list.data()[r - 1];
  }
}

u64 rows_in(const TD& td, u64 c, u64 r) { return td.rec_first_row[c][r + 1] - td.rec_first_row[c][r]; }

// The value of slot s in the first row of class c in record r.
i64 first_value(const TD& td, u64 c, u64 s, u64 r) {
  return td.cls_data[c].num_cols[s][td.rec_first_row[c][r]];
}

// Every integer slot of every templated class, in (class, slot) order.
struct IntSlots {
  mcvec<std::pair<int, int>> list;  // (class, slot)
  mcvec<u64> begin;                 // per class: its first entry in `list`, plus an end entry
};

IntSlots int_slots(const TD& td) {
  IntSlots out;
  for (u64 c = 0; c < misc_of(td); ++c) {
    out.begin.push_back(out.list.size());
    const tv::Cls& cls = cls_of(td, c);
    for (u64 s = 0; s < static_cast<u64>(cls.nslots); ++s) {
      if (int_slot(cls, s)) out.list.push_back({static_cast<int>(c), static_cast<int>(s)});
    }
  }
  out.begin.push_back(out.list.size());
  return out;
}

struct LinkStat {
  i64 hits = 0;
  i64 total = 0;
};

// Per run class, per integer slot of another class: how often the slot's
// value in its class's first row of the record equals the run's length,
// counted once per earlier single-line run of the slot's class.
mcvec<mcvec<LinkStat>> link_stats(const TD& td, const IntSlots& is) {
  const u64 misc = misc_of(td);
  mcvec<mcvec<LinkStat>> stats(misc + 1);
  mcvec<i64> cnt(misc + 1, 0);
  mcvec<u64> active;  // classes with integer slots and cnt > 0, in order of arrival
  for (u64 r = 0; r < td.n_records; ++r) {
    for (const u64 a : active) cnt[a] = 0;
    active.clear();
    for (const auto& [cls, len] : td.rec_runs[r]) {
      const auto d = static_cast<u64>(cls);
      for (const u64 a : active) {
        if (a == d) continue;
        mcvec<LinkStat>& row = stats[d];
        if (row.empty()) row.resize(is.list.size());
        for (u64 j = is.begin[a]; j < is.begin[a + 1]; ++j) {
          LinkStat& st = row[j];
          st.total += cnt[a];
          if (len == first_value(td, a, static_cast<u64>(is.list[j].second), r)) st.hits += cnt[a];
        }
      }
      if (len != 1 || d == misc) continue;
      if (cnt[d] == 0 && is.begin[d + 1] > is.begin[d]) active.push_back(d);
      ++cnt[d];
    }
  }
  return stats;
}

// Whether following the count links from class `from` reaches `target`.
// Links never form a cycle; a walk longer than the class count is taken as
// reaching, so a damaged state can only refuse links.
bool link_reaches(const TD& td, int from, int target) {
  int x = from;
  for (u64 step = 0; step <= misc_of(td) + 1; ++step) {
    if (x == target) return true;
    const auto it = td.count_links.find(x);
    if (it == td.count_links.end()) return false;
    x = it->second.first;
  }
  return true;
}

void find_count_links(TD& td, int end_cls) {
  td.count_links.clear();
  const IntSlots is = int_slots(td);
  const mcvec<mcvec<LinkStat>> stats = link_stats(td, is);
  std::map<int, i64> link_hits;
  for (u64 d = 0; d < stats.size(); ++d) {
    const mcvec<LinkStat>& row = stats.data()[d];
    const int dc = static_cast<int>(d);
    for (u64 j = 0; j < row.size(); ++j) {
      const LinkStat& st = row.data()[j];
      if (st.total <= 7 || static_cast<double>(st.hits) < 0.99 * static_cast<double>(st.total)) continue;
      if (dc == end_cls) continue;
      const auto [a, s] = is.list[j];
      if (link_reaches(td, a, dc)) continue;
      const auto held = link_hits.find(dc);
      if (held != link_hits.end() && held->second >= st.hits) continue;
      td.count_links[dc] = {a, s};
      link_hits[dc] = st.hits;
    }
  }
}

// Walks the runs of one record, telling for each whether its count link
// gives its length: the link's source class must have had a single-line run
// earlier in the record.
class RunWalk {
 public:
  explicit RunWalk(const TD& td) : td_(td), had_single_(misc_of(td) + 1, 0) {}

  void start_record() {
    for (const u64 c : touched_) had_single_[c] = 0;
    touched_.clear();
  }

  bool covered(u64 r, int cls, i64 len) const {
    const auto it = td_.count_links.find(cls);
    if (it == td_.count_links.end()) return false;
    const auto a = static_cast<u64>(it->second.first);
    return had_single_[a] != 0 && len == first_value(td_, a, static_cast<u64>(it->second.second), r);
  }

  void after(int cls, i64 len) {
    if (len != 1) return;
    const auto c = static_cast<u64>(cls);
    if (had_single_[c] == 0) touched_.push_back(c);
    had_single_[c] = 1;
  }

 private:
  const TD& td_;
  mcvec<u8> had_single_;
  mcvec<u64> touched_;
};

// Run lengths the count links leave open and that occur more than once
// per class.
void fill_run_len_sets(TD& td) {
  const u64 classes = misc_of(td) + 1;
  mcvec<std::map<i64, u64>> hist(classes);
  RunWalk walk(td);
  for (u64 r = 0; r < td.n_records; ++r) {
    walk.start_record();
    for (const auto& [cls, len] : td.rec_runs[r]) {
      if (!walk.covered(r, cls, len)) ++hist[static_cast<u64>(cls)][len];
      walk.after(cls, len);
    }
  }
  td.run_len_sets.assign(classes, {});
  for (u64 c = 0; c < classes; ++c) {
    for (const auto& [len, n] : hist.data()[c]) {
      if (n > 1) td.run_len_sets.data()[c].insert(len);
    }
  }
}

struct ElemsLess {
  bool operator()(const mcvec<Elem>& x, const mcvec<Elem>& y) const {
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](const Elem& a, const Elem& b) {
      return std::tie(a.cls, a.how, a.k) < std::tie(b.cls, b.how, b.k);
    });
  }
};

// The layout of every record; the layouts shared by more than two records
// become `layouts`, most used first and ties in order of first use.
void fill_layouts(TD& td) {
  const u64 classes = misc_of(td) + 1;
  td.free_runs.assign(classes, 0);
  std::map<mcvec<Elem>, u64, ElemsLess> index;
  mcvec<mcvec<Elem>> seen;
  mcvec<u64> uses;
  RunWalk walk(td);
  mcvec<Elem> layout;
  for (u64 r = 0; r < td.n_records; ++r) {
    walk.start_record();
    layout.clear();
    for (const auto& [cls, len] : td.rec_runs[r]) {
      const auto c = static_cast<u64>(cls);
      if (walk.covered(r, cls, len)) {
        layout.push_back({cls, 0, 0});
      } else if (td.run_len_sets[c].count(len) != 0) {
        layout.push_back({cls, 1, static_cast<u64>(len)});
      } else {
        layout.push_back({cls, 2, 0});
        td.free_runs[c] = 1;
      }
      walk.after(cls, len);
    }
    const auto [it, fresh] = index.try_emplace(layout, seen.size());
    if (fresh) {
      seen.push_back(layout);
      uses.push_back(0);
    }
    ++uses[it->second];
  }
  mcvec<u64> kept;
  for (u64 i = 0; i < seen.size(); ++i) {
    if (uses.data()[i] > 2) kept.push_back(i);
  }
  std::stable_sort(kept.begin(), kept.end(), [&](u64 x, u64 y) { return uses.data()[x] > uses.data()[y]; });
  td.layouts.clear();
  for (const u64 i : kept) td.layouts.push_back(std::move(seen[i]));
}

bool link_source(const TD& td, int c, int s) {
  for (const auto& link : td.count_links) {
    if (link.second == std::pair<int, int>{c, s}) return true;
  }
  return false;
}

// Mean rows of class p per record, over the records that hold any.
double mean_rows(const TD& td, u64 p) {
  u64 records = 0;
  u64 rows = 0;
  for (u64 r = 0; r < td.n_records; ++r) {
    const u64 n = rows_in(td, p, r);
    if (n == 0) continue;
    ++records;
    rows += n;
  }
  return records == 0 ? 0.0 : static_cast<double>(rows) / static_cast<double>(records);
}

// Rows of class c whose slot value v is a 1-based row number of class p
// within the row's record.
u64 pointer_hits(const TD& td, u64 c, const mcvec<i64>& col, u64 p) {
  const mcvec<u32>& lines = td.cls_data[c].line_idx;
  u64 hits = 0;
  for (u64 i = 0; i < col.size(); ++i) {
    const i64 v = col.data()[i];
    const auto r = static_cast<u64>(td.rec_of_line[lines[i]]);
    if (v > 0 && static_cast<u64>(v) <= rows_in(td, p, r)) ++hits;
  }
  return hits;
}

void find_pointer_slots(const TD& td, std::map<int, mcvec<PtrSlot>>& ptr_slots) {
  ptr_slots.clear();
  const u64 misc = misc_of(td);
  std::map<u64, double> avg;
  for (const auto& link : td.count_links) {
    const auto p = static_cast<u64>(link.first);
    if (p < misc) avg[p] = mean_rows(td, p);
  }
  for (u64 c = 0; c < misc; ++c) {
    const tv::Cls& cls = cls_of(td, c);
    for (u64 s = 0; s < static_cast<u64>(cls.nslots); ++s) {
      if (!int_slot(cls, s) || link_source(td, static_cast<int>(c), static_cast<int>(s))) continue;
      const mcvec<i64>& col = td.cls_data[c].num_cols[s];
      if (col.size() < 32) continue;
      const u64 distinct = distinct_count(col);
      for (const auto& [p, mean] : avg) {
        if (p == c) continue;
        const double share = static_cast<double>(pointer_hits(td, c, col, p)) / static_cast<double>(col.size());
        if (share >= 0.99 && static_cast<double>(distinct) >= std::max(8.0, 0.5 * mean)) {
          ptr_slots[static_cast<int>(c)].push_back({static_cast<int>(s), static_cast<int>(p)});
        }
      }
    }
  }
}

void find_parent_keys(const std::map<int, mcvec<PtrSlot>>& ptr_slots, mcvec<ParKey>& par_keys) {
  par_keys.clear();
  for (const auto& [c, list] : ptr_slots) {
    if (list.size() < 2 || list.data()[0].parent != list.data()[1].parent) continue;
    par_keys.push_back({list.data()[0].parent, c, list.data()[0].slot, list.data()[1].slot});
  }
}

}  // namespace

void make_records(TD& td, int end_cls) {
  td.rec_of_line.assign(td.n_lines, 0);
  td.n_records = 0;
  if (td.n_lines == 0) return;
  td.n_records = 1;
  if (end_cls < 0) return;
  int r = 0;
  for (u64 i = 0; i < td.n_lines; ++i) {
    td.rec_of_line.data()[i] = r;
    if (td.cls_of_line[i] == end_cls) ++r;
  }
  td.n_records = static_cast<u64>(td.rec_of_line.data()[td.n_lines - 1]) + 1;
}

void make_runs(TD& td) {
  td.rec_runs.assign(td.n_records, {});
  int prev = -1;
  for (u64 i = 0; i < td.n_lines; ++i) {
    const int r = td.rec_of_line[i];
    const int c = td.cls_of_line[i];
    mcvec<std::pair<int, i64>>& runs = td.rec_runs[static_cast<u64>(r)];
    if (r == prev && runs.back().first == c) {
      ++runs.back().second;
    } else {
      runs.push_back({c, 1});
    }
    prev = r;
  }
}

void record_structure(TD& td, std::map<int, mcvec<PtrSlot>>& ptr_slots, mcvec<ParKey>& par_keys) {
  const int end_cls = choose_end_class(td);
  td.sand->frame.rec_cls = end_cls;
  make_records(td, end_cls);
  make_runs(td);
  fill_first_rows(td);
  find_count_links(td, end_cls);
  fill_run_len_sets(td);
  fill_layouts(td);
  find_pointer_slots(td, ptr_slots);
  find_parent_keys(ptr_slots, par_keys);
}

}  // namespace mc::m2::dtx
