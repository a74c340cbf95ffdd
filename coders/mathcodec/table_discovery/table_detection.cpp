// Table discovery's first steps: detection, row sample and frame.
#include "coders/mathcodec/table_discovery/table_detection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "coders/mathcodec/lines/format_inference.h"
#include "coders/mathcodec/lines/templates.h"
#include "coders/mathcodec/lines/text_shapes.h"
#include "coders/mathcodec/regions/float_cells.h"
#include "coders/mathcodec/stream/cost_estimates.h"

namespace mc::m2::dtx {

namespace {

// How far detection looks for the header's LF.
constexpr u64 kHeadScan = 0x100000;
// Bytes the body needs at least.
constexpr u64 kMinBody = 2048;
// Lines looked at per start for the line ends.
constexpr int kEolLines = 64;
// Rows read per start (the first, then the others), and after 16 rows the
// span after which reading there stops.
constexpr u64 kFirstRows = 200;
constexpr u64 kOtherRows = 50;
constexpr u64 kFirstSpan = 0x20000;
constexpr u64 kOtherSpan = 0x4000;
constexpr u64 kSpanAfter = 16;
// Shares closer than this count as equal, which lets the column count decide between two dialects.
constexpr double kShareTie = 1e-9;
constexpr double kMinShare = 0.9;

// The first LF at or after `from` below n, or n.
u64 next_lf(const u8* data, u64 n, u64 from) {
  if (from >= n) return n;
  const void* hit = std::memchr(data + from, '\n', n - from);
  return hit == nullptr ? n : static_cast<u64>(static_cast<const u8*>(hit) - data);
}

// Where the row after a malformed one starts: after its LF, or n.
u64 skip_line(const u8* data, u64 n, u64 pos) {
  const u64 lf = next_lf(data, n, pos);
  return lf < n ? lf + 1 : n;
}

// Line starts after the first LF at or after each cut; the list ends at the
// first cut without one, and repeats are skipped.
mcvec<u64> starts_after(const u8* data, u64 n, u64 first, const mcvec<u64>& cuts) {
  // The list rises strictly: two cuts inside one long line lead to the same LF, and the second is
  // dropped, so windows built between neighbours cannot overlap. An LF that is the last byte opens
  // no line.
  mcvec<u64> starts = {first};
  for (u64 x : cuts) {
    const u64 lf = next_lf(data, n, x);
    if (lf >= n || lf + 1 >= n) break;
    if (lf + 1 <= starts.back()) continue;
    starts.push_back(lf + 1);
  }
  return starts;
}

// True when more than half of the lines looked at end in CR LF; 5 of 10 is not enough, 6 of 10 is.
// An unterminated last line is not counted, and no lines at all gives false.
bool crlf_lines(const u8* data, u64 n, const mcvec<u64>& starts) {
  u64 lines = 0;
  u64 crlf = 0;
  for (u64 pos : starts) {
    for (int i = 0; i < kEolLines && pos < n; ++i) {
      const u64 lf = next_lf(data, n, pos);
      if (lf >= n) break;
      ++lines;
      if (lf > pos && data[lf - 1] == '\r') ++crlf;
      pos = lf + 1;
    }
  }
  return lines > 0 && lines < 2 * crlf;
}

}  // namespace

// Walks field by field, with `i` at the start of the current field and the count starting at 1 for
// the first. In LF mode with ',' and '"', the row a,"b,c" gives 2, because the search for the
// closing quote passes over the inner comma.
u64 table_count(const u8* data, u64 n, u64 pos, int delim, int quote, bool crlf, u64& end) {
  u64 count = 1;
  u64 i = pos;
  for (;;) {
    // A quote opens a quoted field just at the field's first byte; later in an unquoted field it
    // is ordinary data.
    if (quote != 0 && i < n && data[i] == static_cast<u8>(quote)) {
      u64 from = i + 1;
      u64 q = n;
      for (;;) {
        const void* hit = from < n ? std::memchr(data + from, quote, n - from) : nullptr;
        if (hit == nullptr) return 0;
        q = static_cast<u64>(static_cast<const u8*>(hit) - data);
        // A doubled quote stands for one quote inside the field, so both bytes are passed and the
        // search for the closing one goes on. LFs met on the way belong to the field, which is how
        // a row can span lines.
        if (q + 1 < n && data[q + 1] == static_cast<u8>(quote)) {
          from = q + 2;
          continue;
        }
        break;
      }
      if (q + 1 >= n) {
        end = n;
        return count;
      }
      const u8 c = data[q + 1];
      if (c == static_cast<u8>(delim)) {
        ++count;
        i = q + 2;
        continue;
      }
      if (crlf && c == '\r' && q + 2 < n && data[q + 2] == '\n') {
        end = q + 3;
        return count;
      }
      if (!crlf && c == '\n') {
        end = q + 2;
        return count;
      }
      return 0;
    }
    u64 j = i;
    while (j < n && data[j] != static_cast<u8>(delim) && data[j] != '\n') ++j;
    // Neither a delimiter nor an LF is left, so the data ends inside this row. It still counts as
    // well formed, in CR LF mode too.
    if (j >= n) {
      end = n;
      return count;
    }
    if (data[j] == static_cast<u8>(delim)) {
      ++count;
      i = j + 1;
      continue;
    }
    // The CR must lie within this field. With j == i the byte before the LF is a delimiter or lies
    // before the row, at worst before the data, so `j > i` also guards the read.
    if (crlf && !(j > i && data[j - 1] == '\r')) return 0;
    end = j + 1;
    return count;
  }
}

// Scores eight dialects, four delimiters with and without quoting, on the same line starts. A
// dialect's score is the share of its rows that have its most common field count above 1.
bool table_detect(const u8* data, u64 n, TDet& det) {
  const u64 lf = next_lf(data, std::min(n, kHeadScan), 0);
  // next_lf returns its limit when it finds nothing, so this covers both a missing LF and a header
  // longer than 0x100000 bytes.
  if (lf >= std::min(n, kHeadScan)) return false;
  det.head = lf + 1;
  if (n - det.head < kMinBody) return false;
  const double body = static_cast<double>(n - det.head);
  mcvec<u64> cuts;
  // Cuts at the eighths of the body give up to seven starts besides the first body line, so a
  // change of layout further down lowers the share.
  for (int k = 1; k <= 7; ++k) cuts.push_back(det.head + static_cast<u64>(std::trunc(body * k * 0.125)));
  const mcvec<u64> starts = starts_after(data, n, det.head, cuts);
  det.crlf = crlf_lines(data, n, starts);

  bool taken = false;
  double best = 0;
  for (int delim : {',', ';', '\t', '|'}) {
    for (int quote : {int{'"'}, 0}) {
      std::map<u64, u64> hist;
      u64 total = 0;
      for (size_t s = 0; s < starts.size(); ++s) {
        const u64 limit = s == 0 ? kFirstRows : kOtherRows;
        const u64 span = s == 0 ? kFirstSpan : kOtherSpan;
        const u64 start = starts[s];
        u64 pos = start;
        for (u64 rows = 0; rows < limit && pos < n; ++rows) {
          // The byte limit applies from the 16th row on; very long rows still give 16 samples per
          // start, and short ones run to the row limit.
          if (rows >= kSpanAfter && pos - start >= span) break;
          u64 end = n;
          const u64 fields = table_count(data, n, pos, delim, quote, det.crlf, end);
          // Malformed rows are filed under 0 fields. They can't become the mode but stay in
          // `total`, so they pull the share down.
          ++hist[fields];
          ++total;
          pos = fields != 0 ? end : skip_line(data, n, pos);
        }
      }
      u64 mode = 0;
      u64 mode_rows = 0;
      for (const auto& [fields, rows] : hist) {
        // The map runs by rising field count and the test is strict, so of two equally frequent
        // counts the smaller is kept.
        if (fields > 1 && rows > mode_rows) {
          mode = fields;
          mode_rows = rows;
        }
      }
      if (mode <= 1) continue;
      const double share = static_cast<double>(mode_rows) / static_cast<double>(total);
      // At equal share more columns win: if ',' gives 3 fields and ';' gives 5 in all rows, ';' is
      // taken. At equal columns too, the earlier trial stays, so data without quotes keeps '"' as
      // its quote.
      if (share > best + kShareTie || (std::fabs(share - best) <= kShareTie && taken && mode > det.cols)) {
        taken = true;
        best = share;
        det.delim = delim;
        det.quote = quote;
        det.cols = mode;
      }
    }
  }
  det.share = taken ? best : 0;
  return taken && best >= kMinShare;
}

void table_sample(const u8* body, u64 len, const TDet& det, u64 max_rows, mcvec<u8>& sample, bool& whole) {
  mcvec<u64> cuts;
  for (int k = 1; k <= 8; ++k) {
    // Cuts at the ninths of the body, which with the start at 0 make up to nine windows.
    cuts.push_back(static_cast<u64>(std::trunc(k * static_cast<double>(len) / 9.0)));
  }
  const mcvec<u64> starts = len == 0 ? mcvec<u64>{} : starts_after(body, len, 0, cuts);
  mcvec<std::array<u64, 2>> ranges;
  u64 covered = 0;
  for (size_t w = 0; w < starts.size(); ++w) {
    const u64 ws = starts[w];
    const u64 we = w + 1 < starts.size() ? starts[w + 1] : len;
    // The first window gets half of the budget and the others a sixteenth each: 4096 gives 2048 +
    // 8 * 256 = 4096. Up to 271 the others get a fixed 16 rows, so small budgets can be exceeded.
    const u64 quota = w == 0 ? max_rows / 2 : (max_rows > 271 ? max_rows / 16 : 16);
    u64 pos = ws;
    u64 taken_end = ws;
    for (u64 rows = 0; rows < quota && pos < we; ++rows) {
      u64 end = len;
      const u64 fields = table_count(body, len, pos, det.delim, det.quote, det.crlf, end);
      const u64 e = fields != 0 ? end : skip_line(body, len, pos);
      // A row running past the window, such as one with LFs inside quotes, is left out; taking it
      // would put bytes of the next window into the sample twice.
      if (e > we) break;
      taken_end = e;
      pos = e;
      if (e == we) break;
    }
    if (taken_end == ws) continue;
    ranges.push_back({ws, taken_end});
    covered += taken_end - ws;
  }
  // At 80 % coverage the ranges are replaced by the full body, which lets the caller reuse the
  // sample's parse as the final one.
  whole = static_cast<double>(covered) >= 0.8 * static_cast<double>(len);
  if (whole) ranges = {{0, len}};
  sample.clear();
  for (const auto& [b, e] : ranges) {
    sample.insert(sample.end(), body + b, body + e);
    // Adds the LF that an unterminated last row lacks, making the sample one byte longer than the
    // body; final_program compares the sizes before it reuses the parse. An empty body yields a
    // single LF.
    if (sample.empty() || sample.back() != '\n') sample.push_back('\n');
  }
}

tv::Fmt col_text() {
  tv::Fmt f;
  f.type = 2;
  f.align = 1;
  f.lead_zero = 1;
  return f;
}

void table_frame(TF& tf, const mcvec<mcvec<tv::Part>>& templates) {
  const u64 cols = tf.cols;
  tv::Fmt number;
  number.lead_zero = 1;
  const tv::Fmt text = col_text();
  mcvec<tv::Part> row;
  tpl_slot(row, number);
  tpl_slot(row, number);
  mcvec<tv::Part> states;
  for (u64 c = 0; c < cols; ++c) tpl_slot(states, number);
  mcvec<tv::Part> raw;
  tpl_slot(raw, text);

  tv::Frame f;
  f.rec_cls = -1;
  // Three fixed classes come before the column classes, so column c is class c + 3. The parse
  // results are indexed by the same rule.
  f.ncls = static_cast<int>(cols + 3);
  f.nnamed = f.ncls;
  f.classes.reserve(cols + 3);
  f.classes.push_back(tpl_cls(row));
  f.classes.push_back(tpl_cls(states));
  f.classes.push_back(tpl_cls(raw));
  // `templates` is read without a bounds check and must hold at least `cols` entries.
  for (u64 c = 0; c < cols; ++c) f.classes.push_back(tpl_cls(templates[c]));
  for (u64 i = 0; i < f.classes.size(); ++i) f.classes[i].name = "L" + std::to_string(i);
  tf.frame = std::move(f);
}

void table_fix_terms(TF& tf, const TParsed& parsed) {
  mcvec<tv::Cls>& classes = tf.frame.classes;
  // Classes 0 and 1 hold integer slots, so the scan starts at the raw line class.
  for (u64 i = 2; i < classes.size(); ++i) {
    tv::Cls& cls = classes[i];
    for (int j = 0; j < cls.nslots; ++j) {
      // Literals take a part but no slot, so slot j is reached through `slot_parts` and not by its
      // part index.
      tv::Slot& slot = cls.parts[static_cast<u64>(cls.slot_parts[static_cast<u64>(j)])].slot;
      if (slot.fmt.type != 2 || slot.tok_mode != 3) continue;
      // The texts of class 2 are kept apart in `raw_texts`; the column classes have one token list
      // per slot.
      const mcvec<std::string>& texts = i == 2 ? parsed.raw_texts : parsed.classes[i].tokens[static_cast<u64>(j)];
      std::array<bool, 256> used{};
      for (const std::string& t : texts) {
        for (char ch : t) used[static_cast<u8>(ch)] = true;
      }
      // A terminator that occurs in none of the texts stays as planned.
      if (!used[static_cast<u8>(slot.tok_byte)]) continue;
      int free = 0;
      while (free < 256 && used[static_cast<u64>(free)]) ++free;
      if (free == 256) fail("table: a token column uses every byte value");
      slot.tok_byte = free;
    }
  }
}

}  // namespace mc::m2::dtx

namespace mc::m2::dtx {

namespace {

// Cells the column tests look at.
constexpr u64 kColSample = 1536;
constexpr u64 kFloatMinCells = 32;
constexpr u64 kFloatProbe = 128;
constexpr int kMaxPrintModes = 64;

mcvec<tv::Part> one_slot(const tv::Fmt& f) {
  mcvec<tv::Part> t;
  tpl_slot(t, f);
  return t;
}

// An optional '-', 1 to 18 digits without a leading zero, not minus zero.
bool canonical_int(std::string_view s) {
  // A text that passes can be rebuilt exactly from its value, and 18 digits fit an i64. "0" and
  // "-12" pass; "-0", "007" and "+5" do not.
  const bool neg = !s.empty() && s[0] == '-';
  const std::string_view d = s.substr(neg ? 1 : 0);
  if (d.empty() || d.size() > 18) return false;
  for (char c : d) {
    if (c < '0' || c > '9') return false;
  }
  if (d[0] == '0') return d.size() == 1 && !neg;
  return true;
}

u64 bit_length(i64 v) {
  // The negation is done unsigned, so the smallest i64 does not overflow. Zero counts as one bit;
  // 5 and -5 give 3.
  u64 m = v < 0 ? 0 - static_cast<u64>(v) : static_cast<u64>(v);
  u64 bits = 0;
  while (m != 0) {
    ++bits;
    m >>= 1;
  }
  return bits == 0 ? 1 : bits;
}

// Leading zeros are skipped and later ones counted: "0.0120" gives 3. Digits of an exponent count
// as well.
u64 significant_digits(std::string_view s) {
  u64 count = 0;
  bool started = false;
  for (char c : s) {
    if (c < '0' || c > '9') continue;
    started |= c != '0';
    count += started ? 1 : 0;
  }
  return count;
}

// The float slot with print modes the sample suggests, when it codes the
// cells in under 0.9 of their plain cost under `plain`.
bool float_trial(const mcvec<std::string_view>& sample, const tv::Fmt& plain, tv::Fmt& out) {
  // The tests run from cheap to costly: digit counts, a probe of the first cells, a full read,
  // then the choice of print modes and the cost comparison. `out` is written just on success.
  const u64 m = sample.size();
  if (m < kFloatMinCells) return false;
  u64 long_digits = 0;
  for (std::string_view s : sample) long_digits += significant_digits(s) > 9 ? 1 : 0;
  // At least 5 % of the cells must have more than 9 significant digits.
  if (20 * long_digits < m) return false;
  const auto float_kind = [](const FPRep& r) { return r.kind == 1 || r.kind == 2 || r.kind == 3; };
  const u64 probe = std::min(m, kFloatProbe);
  u64 probe_float = 0;
  for (u64 i = 0; i < probe; ++i) {
    FPRep r;
    probe_float += fp_rep(sample[i], r) && float_kind(r) ? 1 : 0;
  }
  if (20 * probe_float < probe) return false;
  mcvec<FPRep> reps(m);
  mcvec<u8> have(m, 0);
  u64 floats = 0;
  u64 found = 0;
  for (u64 i = 0; i < m; ++i) {
    have[i] = fp_rep(sample[i], reps[i]) ? 1 : 0;
    found += have[i];
    floats += have[i] != 0 && float_kind(reps[i]) ? 1 : 0;
  }
  // Wants 5 % of the cells in a float kind and 95 % readable at all. The second part also
  // guarantees that `decs` below is not empty.
  if (20 * floats < m || 100 * found < 95 * m) return false;
  std::set<std::string_view> distinct(sample.begin(), sample.end());
  if (2 * distinct.size() < m) return false;
  mcvec<int> decs;
  for (u64 i = 0; i < m; ++i) {
    if (have[i] != 0) decs.push_back(reps[i].dec);
  }
  std::sort(decs.begin(), decs.end());
  // The shared decimal count is the 30 % point of the sorted counts, index 30 of 100, so a few
  // cells with few decimals don't drag it down.
  const int base = decs[decs.size() * 3 / 10];
  if (base > 15) return false;
  // Common digit counts of the general form, the most shared first.
  mcvec<u8> open(m, 0);
  for (u64 i = 0; i < m; ++i) open[i] = have[i] != 0 && reps[i].kind == 1 && reps[i].precs != 0 ? 1 : 0;
  // Greedy cover: each round takes the digit count that the most open cells allow, the smallest on
  // a tie, assigns it to them and closes them. Few distinct counts mean few print modes. Every
  // round closes at least one cell, so the loop ends.
  for (;;) {
    int best_d = 0;
    u64 best = 0;
    for (int d = 1; d <= 17; ++d) {
      u64 c = 0;
      for (u64 i = 0; i < m; ++i) c += open[i] != 0 && ((reps[i].precs >> d) & 1) != 0 ? 1 : 0;
      if (c > best) {
        best = c;
        best_d = d;
      }
    }
    if (best == 0) break;
    for (u64 i = 0; i < m; ++i) {
      if (open[i] == 0 || ((reps[i].precs >> best_d) & 1) == 0) continue;
      reps[i].prec = best_d;
      open[i] = 0;
    }
  }
  std::map<std::array<int, 4>, u64> keys;
  for (u64 i = 0; i < m; ++i) {
    if (have[i] == 0) continue;
    // Decimals beyond the base: with base 2, a cell of 5 decimals has 3 extra, and one of 1
    // decimal has 0.
    const int extra = std::max(reps[i].dec - base, 0);
    // Such cells get no mode, but they still count in `m` for the 95 % coverage test below.
    if (extra > 15 || (extra >= 1 && reps[i].dec > 18)) continue;
    ++keys[{reps[i].kind, reps[i].kind == 1 ? reps[i].prec : 0, extra, reps[i].ulp}];
  }
  mcvec<std::pair<u64, std::array<int, 4>>> ranked;
  for (const auto& [key, count] : keys) ranked.push_back({count, key});
  // The stable sort leaves equally frequent modes in key order, so the mode numbers depend on the
  // sample alone.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  if (ranked.size() > kMaxPrintModes) ranked.resize(kMaxPrintModes);
  u64 covered = 0;
  for (const auto& r : ranked) covered += r.first;
  if (100 * covered < 95 * m) return false;
  tv::Fmt f;
  f.type = 5;
  f.decimals = base;
  f.lead_zero = 1;
  f.ext = 1;
  f.mode_count = static_cast<int>(ranked.size());
  for (size_t v = 0; v < ranked.size(); ++v) {
    f.mode_kind[v] = static_cast<u8>(ranked[v].second[0]);
    f.mode_prec[v] = static_cast<u8>(ranked[v].second[1]);
    f.mode_extra[v] = static_cast<u8>(ranked[v].second[2]);
    f.mode_ulp[v] = static_cast<signed char>(ranked[v].second[3]);
  }
  double float_bits = 0;
  double plain_bits = 0;
  u64 read = 0;
  mcvec<u64> per_mode(ranked.size(), 0);
  int hint = 0;
  for (std::string_view s : sample) {
    i64 x = 0;
    int mode = 0;
    i64 fine = 0;
    const double raw = 16.0 + 8.0 * static_cast<double>(s.size());
    // The estimate uses the slot's own parser, with the previous cell's mode as the hint. Cells it
    // can't read are charged as raw text.
    if (tv::fp_parse(f, s.data(), s.size(), x, mode, fine, hint)) {
      // Magnitude bits, a sign bit, and the extra decimals at 10/3 bits each, rounded up: 3 extra
      // cost (30 + 2) / 3 = 10 bits, just enough for 1000 values.
      float_bits += static_cast<double>(bit_length(x) + 1 + (10 * f.mode_extra[mode] + 2) / 3);
      ++read;
      ++per_mode[static_cast<u64>(mode)];
      hint = mode;
    } else {
      float_bits += raw;
    }
    if (plain.type == 2) {
      plain_bits += 8.0 + 8.0 * static_cast<double>(s.size());
      continue;
    }
    i64 v = 0;
    bool neg = false;
    plain_bits += tv::parse_val(plain, s.data(), s.size(), v, neg) ? static_cast<double>(bit_length(v) + 1) : raw;
  }
  if (100 * read < 95 * m) return false;
  // The order-0 entropy of the mode choice, n log n less the sum of c log c: two modes with 50
  // cells each cost 100 bits. lgq is scaled, hence the division by 65536 below; 32 bits per mode
  // are added for the mode list.
  double choice = static_cast<double>(read) * tv::lgq(read);
  for (u64 c : per_mode) choice -= static_cast<double>(c) * tv::lgq(c);
  float_bits += choice / 65536.0 + 32.0 * static_cast<double>(ranked.size());
  // Written as a negated less-than, so a cost that is not a number rejects the slot too.
  if (!(float_bits < 0.9 * plain_bits)) return false;
  out = f;
  return true;
}

// Character classes of the fixed-width layout.
u8 char_class(u8 c) {
  // Each class is a bit of its own, so the classes met at a position can be joined by OR. Letters
  // up to F are kept apart from the rest to recognise hex digits.
  if (c >= '0' && c <= '9') return 1;
  if (c >= 'A' && c <= 'F') return 2;
  if (c >= 'a' && c <= 'f') return 4;
  if (c >= 'G' && c <= 'Z') return 8;
  if (c >= 'g' && c <= 'z') return 16;
  return 32;
}

void add_pieces(mcvec<tv::Part>& t, u64 run, int type, int form, u64 widest) {
  for (u64 done = 0; done < run;) {
    // A run wider than one slot may hold is cut from the left: 20 digits with `widest` 16 become
    // slots of 16 and 4. Zero padding keeps the leading zeros of each piece.
    const u64 w = std::min(widest, run - done);
    tv::Fmt f;
    f.type = type;
    f.width = static_cast<int>(w);
    f.zero_pad = 1;
    f.lead_zero = 1;
    f.style = form;
    tpl_slot(t, f);
    done += w;
  }
}

void add_text_pieces(mcvec<tv::Part>& t, const mcvec<u64>& cuts) {
  // `cuts` holds boundaries, one more than there are slots: {0, 3, 8} makes widths 3 and 5.
  for (size_t i = 1; i < cuts.size(); ++i) {
    tv::Fmt f;
    f.type = 2;
    f.width = static_cast<int>(cuts[i] - cuts[i - 1]);
    f.align = 2;
    f.lead_zero = 1;
    tpl_slot(t, f);
  }
}

// The fixed-width layout of the sample, when one fits.
bool detected_fixed_width(const mcvec<std::string_view>& sample, mcvec<tv::Part>& out) {
  const u64 m = sample.size();
  std::map<u64, u64> lengths;
  for (std::string_view s : sample) ++lengths[s.size()];
  u64 len = 0;
  u64 top = 0;
  for (const auto& [l, c] : lengths) {
    if (c > top) {
      top = c;
      len = l;
    }
  }
  // Needs at least 16 cells of the commonest length, making up 95 % of the sample.
  if (len < 2 || len > 64 || static_cast<double>(top) < 0.95 * static_cast<double>(m) || top <= 15) return false;
  mcvec<std::string_view> same;
  for (std::string_view s : sample) {
    if (s.size() == len) same.push_back(s);
  }
  mcvec<u8> constant(len, 0);
  mcvec<u8> top_byte(len, 0);
  mcvec<u8> classes(len, 0);
  for (u64 p = 0; p < len; ++p) {
    std::array<u64, 256> count{};
    for (std::string_view s : same) {
      const u8 c = static_cast<u8>(s[p]);
      ++count[c];
      classes[p] |= char_class(c);
    }
    u64 best = 0;
    for (int b = 0; b < 256; ++b) {
      if (count[static_cast<u64>(b)] > best) {
        best = count[static_cast<u64>(b)];
        top_byte[p] = static_cast<u8>(b);
      }
    }
    // A position is constant when one byte fills 98 % of it. The few cells that differ won't match
    // the literal, which is why the finished template is tried on the sample below.
    constant[p] = static_cast<double>(best) >= 0.98 * static_cast<double>(same.size()) ? 1 : 0;
  }
  mcvec<tv::Part> t;
  bool literal_or_number = false;
  bool any_slot = false;
  for (u64 p = 0; p < len;) {
    if (constant[p] != 0) {
      tpl_lit(t, std::string_view(reinterpret_cast<const char*>(&top_byte[p]), 1));
      literal_or_number = true;
      ++p;
      continue;
    }
    u64 q = p;
    u8 u = 0;
    while (q < len && constant[q] == 0) u |= classes[q++];
    any_slot = true;
    // Digits alone make decimal slots; digits with letters of one case up to F make hex slots.
    // Mixed-case hex sets several bits and goes on to the text branches.
    if (u == 1) {
      add_pieces(t, q - p, 0, 0, 16);
      literal_or_number = true;
    } else if (u == 2 || u == 3) {
      add_pieces(t, q - p, 3, 1, 13);
      literal_or_number = true;
    } else if (u == 4 || u == 5) {
      add_pieces(t, q - p, 3, 0, 13);
      literal_or_number = true;
    } else if (q - p >= 2 && q - p <= 24) {
      mcvec<u64> cuts;
      double whole = 0;
      split_dp(same, p, q, cuts, whole);
      add_text_pieces(t, cuts);
    } else {
      add_text_pieces(t, {0, q - p});
    }
    p = q;
  }
  // With neither a literal nor a number the layout is plain text pieces. It is worth taking just
  // when split_dp finds a real cut and prices the split under 0.9 of the whole.
  if (!literal_or_number) {
    if (len < 4 || len > 24) return false;
    mcvec<u64> cuts;
    double whole = 0;
    const double split = split_dp(same, 0, len, cuts, whole);
    if (cuts.size() <= 2 || !(split < 0.9 * whole)) return false;
    out.clear();
    add_text_pieces(out, cuts);
    return true;
  }
  // All positions constant: a template without a slot is not offered.
  if (!any_slot) return false;
  // Measured on the full sample, so cells of other lengths count against the layout as well.
  if (static_cast<double>(template_parses(t, sample, m)) < 0.95 * static_cast<double>(m)) return false;
  out = std::move(t);
  return true;
}

mcvec<tv::Part> choose_template(const mcvec<std::string>& cells) {
  const u64 n = cells.size();
  if (n == 0) return one_slot(col_text());
  // Rounding the step up keeps the sample within kColSample: 4000 cells give step 3 and 1334
  // cells.
  const u64 step = n <= kColSample ? 1 : (n + kColSample - 1) / kColSample;
  mcvec<std::string_view> sample;
  for (u64 i = 0; i < n; i += step) sample.push_back(cells[i]);
  if (std::all_of(sample.begin(), sample.end(), canonical_int)) {
    tv::Fmt f;
    f.lead_zero = 1;
    return one_slot(f);
  }
  const tv::Fmt f = span_fmt(sample, 0.95);
  tv::Fmt fp;
  // The float slot is tried before the inferred format is accepted, because it has to beat that
  // format's cost.
  if (float_trial(sample, f, fp)) return one_slot(fp);
  if (f.type != 2) return one_slot(f);
  bool numeric = false;
  double share = 0;
  const mcvec<tv::Part> shape = shape_template(sample, sample.size(), numeric, share);
  if (!shape.empty() && numeric) return shape;
  // The limit for a column of few distinct texts: 64 for short columns, a sixteenth of the cells
  // from 1040 on, so 256 for 4096. Unlike the tests above, the count runs over all cells and stops
  // once the limit is passed.
  const u64 cap = n >= 1040 ? n / 16 : 64;
  std::set<std::string_view> distinct;
  bool few = true;
  for (const std::string& c : cells) {
    distinct.insert(c);
    if (distinct.size() > cap) {
      few = false;
      break;
    }
  }
  if (few) return one_slot(col_text());
  mcvec<tv::Part> layout;
  if (detected_fixed_width(sample, layout)) return layout;
  // A shape without numbers was held back above, so that few distinct texts or a fixed-width
  // layout take precedence over it.
  return shape.empty() ? one_slot(col_text()) : shape;
}

}  // namespace

mcvec<tv::Part> col_template(const mcvec<std::string>& cells, bool debug, const char* name) {
  mcvec<tv::Part> t = choose_template(cells);
  if (debug) {
    std::fprintf(stderr, "%s:", name);
    for (const tv::Part& p : t) {
      if (p.lit) {
        std::fprintf(stderr, " '%s'", p.text.c_str());
      } else {
        std::fprintf(stderr, " <type %d width %d>", p.slot.fmt.type, p.slot.fmt.width);
      }
    }
    std::fprintf(stderr, "\n");
  }
  return t;
}

}  // namespace mc::m2::dtx
