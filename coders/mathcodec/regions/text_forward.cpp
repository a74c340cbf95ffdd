// The encoder side of text-like regions: lines grouped into records of
// class runs, each entry's count coded by the count link, as a constant or
// in the class's "runs" stream, every templated line parsed into its slot
// values, and the streams laid out in the order the decoder reads them.
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "coders/mathcodec/lines/rows.h"
#include "coders/mathcodec/regions/text.h"
#include "coders/mathcodec/numerics/thread_state.h"

namespace mc::tv {

namespace {

using Entry = std::array<i64, 3>;

struct Lines {
  mcvec<u64> start;
  mcvec<u64> end;  // the line feed
  u64 tail = 0;    // where the bytes after the last line feed begin
};

Lines split_text_lines(const u8* p, u64 n) {
  Lines l;
  u64 b = 0;
  for (u64 i = 0; i < n; ++i) {
    if (p[i] != '\n') continue;
    l.start.push_back(b);
    l.end.push_back(i);
    b = i + 1;
  }
  l.tail = b;
  return l;
}

// What the decoder could not read back is refused here rather than
// written: source files, and run counts of a class without its stream.
void check_text_frame(const Frame& frame) {
  if (frame.nsrc != 0) fail("text: the frame reads source files");
}

const std::array<int, 3>* find_count_key(const Frame& frame, int x) {
  for (const auto& link : frame.links) {
    if (link[0] == x) return &link;
  }
  return nullptr;
}

// Parses the rows of templated class `x` into `pc`.
void parse_class(const Cls& cls, int x, const u8* p, const Lines& lines, ParsedClass& pc) {
  const size_t slots = static_cast<size_t>(cls.nslots);
  const u64 n = pc.lines.size();
  pc.values.assign(slots, mcvec<i64>(n, 0));
  pc.neg_zero.assign(slots, mcvec<u8>(n, 0));
  pc.exc_rows.assign(slots, {});
  pc.exc_texts.assign(slots, {});
  pc.tokens.assign(slots, mcvec<std::string>(n));
  mcvec<Cell> cells(slots + 1);
  mcvec<std::string> tokens(slots + 1);
  mcvec<std::string> raws(slots + 1);
  mcvec<i64> last(slots, 0);
  for (u64 i = 0; i < n; ++i) {
    if ((i & 0xFFFF) == 0) check_cancel();
    const u64 line = pc.lines[i];
    const u64 b = lines.start[line];
    const char* text = reinterpret_cast<const char*>(p + b);
    if (!parse_row(cls, text, lines.end[line] - b, cells, tokens, raws)) {
      fail("line " + std::to_string(line) + " does not parse as class " + std::to_string(x));
    }
    for (size_t s = 0; s < slots; ++s) {
      const Fmt& f = cls.parts[static_cast<size_t>(cls.slot_parts[s])].slot.fmt;
      if (f.type == 2) {
        pc.tokens[s][i] = std::move(tokens[s]);
      } else if (cells[s].exc == 1) {
        pc.exc_rows[s].push_back(static_cast<int>(i));
        pc.exc_texts[s].push_back(std::move(raws[s]));
        pc.values[s][i] = last[s];
      } else {
        pc.values[s][i] = cells[s].value;
        pc.neg_zero[s][i] = cells[s].neg;
        last[s] = cells[s].value;
      }
    }
  }
}

}  // namespace

mcvec<mcvec<i64>> forward_frame(const Frame& frame, const Hints& hints, const u8* p, u64 n) {
  check_text_frame(frame);
  const Lines lines = split_text_lines(p, n);
  const u64 nlines = lines.start.size();
  if (hints.line_cls.size() != nlines) fail("hint line count differs");
  const size_t ncls = frame.classes.size();

  // Records: a line of the end class closes the current record.
  mcvec<u64> record_of(nlines, 0);
  u64 records = 0;
  for (u64 j = 0; j < nlines; ++j) {
    record_of[j] = records;
    if (frame.rec_cls >= 0 && hints.line_cls[j] == frame.rec_cls && j + 1 < nlines) ++records;
  }
  if (nlines > 0) ++records;

  // Rows of every class, and each record's runs of (class, count).
  mcvec<ParsedClass> parsed(ncls);
  mcvec<mcvec<std::array<i64, 2>>> runs_of(records);
  for (u64 j = 0; j < nlines; ++j) {
    const i64 x = hints.line_cls[j];
    parsed[static_cast<size_t>(x)].lines.push_back(j);
    auto& list = runs_of[record_of[j]];
    if (list.empty() || list.back()[0] != x) list.push_back({x, 0});
    ++list.back()[1];
  }

  Fwd fwd(frame, hints, p);
  Decoder& model = fwd.model;
  model.size_to_frame();
  model.lines = records;
  for (size_t x = 0; x < ncls; ++x) {
    const ParsedClass& pc = parsed.data()[x];
    model.class_rows[x] = pc.lines.size();
    for (u64 line : pc.lines) model.rows[x].push_back(static_cast<i64>(record_of[line]));
  }
  for (size_t x = 0; x < ncls; ++x) {
    const Cls& cls = frame.classes.data()[x];
    if (!cls.named) continue;
    parse_class(cls, static_cast<int>(x), p, lines, parsed.data()[x]);
    for (size_t s = 0; s < static_cast<size_t>(cls.nslots); ++s) {
      if (cls.parts[static_cast<size_t>(cls.slot_parts[s])].slot.fmt.type != 2) {
        model.values[x][s] = parsed.data()[x].values[s];
      }
    }
  }

  // Record entries: keyed by the count link, else a constant, else a run.
  std::map<std::vector<Entry>, u64> known;
  for (u64 i = 0; i < frame.skels.size(); ++i) {
    std::vector<Entry> key;
    for (const El& e : frame.skels.data()[i]) key.push_back({e.cls, e.how, static_cast<i64>(e.n)});
    known.emplace(std::move(key), i);
  }
  mcvec<i64> skel;
  mcvec<std::vector<Entry>> escaped;
  mcvec<mcvec<i64>> runs(ncls);
  mcvec<u64> row_at(ncls, 0);  // rows of each class before the current record
  for (u64 r = 0; r < records; ++r) {
    std::vector<Entry> entries;
    std::vector<i64> once;  // classes seen with count 1 in this record
    for (const auto& [x, c] : runs_of[r]) {
      const size_t cx = static_cast<size_t>(x);
      // The decoder reads a keyed count on the linked class's first row
      // of the record.
      const auto* key = find_count_key(frame, static_cast<int>(x));
      bool keyed = false;
      if (key != nullptr && std::find(once.begin(), once.end(), (*key)[1]) != once.end()) {
        const size_t ref = static_cast<size_t>((*key)[1]);
        const mcvec<i64>& col = model.values[ref][static_cast<size_t>((*key)[2])];
        const u64 row = row_at[ref];
        keyed = row < col.size() && col.data()[row] == c;
      }
      const mcvec<i64>& constants = hints.const_counts[cx];
      if (keyed) {
        entries.push_back({x, 0, 0});
      } else if (std::find(constants.begin(), constants.end(), c) != constants.end()) {
        entries.push_back({x, 1, c});
      } else {
        if (!frame.classes[cx].runs) fail("text: run counts for a class without runs");
        runs[cx].push_back(c);
        entries.push_back({x, 2, 0});
      }
      if (c == 1) once.push_back(x);
    }
    for (const auto& [x, c] : runs_of[r]) row_at[static_cast<size_t>(x)] += static_cast<u64>(c);
    const auto found = known.find(entries);
    if (found != known.end()) {
      skel.push_back(static_cast<i64>(found->second));
    } else {
      skel.push_back(static_cast<i64>(frame.skels.size()));
      escaped.push_back(std::move(entries));
    }
  }

  fwd.out.push_back(std::move(skel));
  if (!escaped.empty()) {
    mcvec<i64> lens;
    mcvec<i64> cls;
    mcvec<i64> how;
    mcvec<i64> k;
    for (const auto& rec : escaped) {
      lens.push_back(static_cast<i64>(rec.size()));
      for (const Entry& e : rec) {
        cls.push_back(e[0]);
        how.push_back(e[1]);
        k.push_back(e[2]);
      }
    }
    fwd.out.push_back(std::move(lens));
    fwd.out.push_back(std::move(cls));
    fwd.out.push_back(std::move(how));
    fwd.out.push_back(std::move(k));
  }
  for (size_t x = 0; x < ncls; ++x) {
    if (frame.classes.data()[x].runs) fwd.out.push_back(std::move(runs.data()[x]));
  }
  for (int x : frame.order) {
    if (!frame.classes[static_cast<size_t>(x)].named) continue;
    ParsedClass& pc = parsed[static_cast<size_t>(x)];
    emit_class(frame, hints, x, pc, pc.lines.size(), fwd);
  }
  for (size_t x = 0; x < ncls; ++x) {
    if (frame.classes.data()[x].named) continue;
    mcvec<i64> bytes;
    for (u64 line : parsed.data()[x].lines) {
      for (u64 i = lines.start[line]; i <= lines.end[line]; ++i) bytes.push_back(p[i]);
    }
    fwd.out.push_back(std::move(bytes));
  }
  mcvec<i64> tail;
  for (u64 i = lines.tail; i < n; ++i) tail.push_back(p[i]);
  fwd.out.push_back(std::move(tail));
  return std::move(fwd.out);
}

}  // namespace mc::tv
