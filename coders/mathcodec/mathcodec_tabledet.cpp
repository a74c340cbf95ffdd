/*
 * Recognises delimited text tables, samples their rows and builds the frame they are parsed with.
 * table_detect treats the first line as a header, tries each delimiter and quote pair at several
 * places and keeps the one with the steadiest field count. table_sample uses that result to pick
 * rows from across the body, and both rely on table_count to find where a row ends. table_frame
 * lays out the classes, and table_fix_terms runs after a parse under that frame to change token
 * bytes that clash with the texts.
 */
#include "coders/mathcodec/mathcodec_tabledet.h"

#include <array>
#include <cmath>
#include <cstring>
#include <map>

#include "coders/mathcodec/mathcodec_tpl.h"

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
  mcvec<u64> starts = {first};
  for (u64 x : cuts) {
    const u64 lf = next_lf(data, n, x);
    // The cuts ascend, so once no line starts after one cut, none starts after a later one.
    if (lf >= n || lf + 1 >= n) break;
    if (lf + 1 <= starts.back()) continue;
    starts.push_back(lf + 1);
  }
  return starts;
}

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
  // More than half of the lines must end in CR LF: 33 of 64 is enough, 32 is not.
  return lines > 0 && lines < 2 * crlf;
}

}  // namespace

// Returns the number of fields of the row at pos, or 0 for a malformed row, in which case end is
// not set. Delimiters and line feeds inside quotes do not count, so a,"b,c",d has 3 fields. A row
// cut off by the end of the data counts as complete unless a quote is still open.
u64 table_count(const u8* data, u64 n, u64 pos, int delim, int quote, bool crlf, u64& end) {
  u64 count = 1;
  u64 i = pos;
  for (;;) {
    // A quote opens a quoted field just at the field's start; elsewhere it is an ordinary byte.
    if (quote != 0 && i < n && data[i] == static_cast<u8>(quote)) {
      u64 from = i + 1;
      u64 q = n;
      for (;;) {
        const void* hit = from < n ? std::memchr(data + from, quote, n - from) : nullptr;
        if (hit == nullptr) return 0;
        q = static_cast<u64>(static_cast<const u8*>(hit) - data);
        // Two quotes in a row are content, so the search goes on behind the pair.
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
      // After the closing quote, a delimiter or the table's own line end must follow; any other
      // byte makes the row malformed.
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
    if (j >= n) {
      end = n;
      return count;
    }
    if (data[j] == static_cast<u8>(delim)) {
      ++count;
      i = j + 1;
      continue;
    }
    // In a CR LF table a bare LF makes the row malformed. The test j > i keeps the look-back
    // inside the current field.
    if (crlf && !(j > i && data[j - 1] == '\r')) return 0;
    end = j + 1;
    return count;
  }
}

bool table_detect(const u8* data, u64 n, TDet& det) {
  const u64 lf = next_lf(data, std::min(n, kHeadScan), 0);
  if (lf >= std::min(n, kHeadScan)) return false;
  det.head = lf + 1;
  if (n - det.head < kMinBody) return false;
  const double body = static_cast<double>(n - det.head);
  mcvec<u64> cuts;
  // Cuts lie at eighths of the body, so with the first row there are at most eight starts. A body
  // of 8000 bytes is cut every 1000.
  for (int k = 1; k <= 7; ++k) cuts.push_back(det.head + static_cast<u64>(std::trunc(body * k * 0.125)));
  const mcvec<u64> starts = starts_after(data, n, det.head, cuts);
  // The line-end kind has to be settled first, since every table_count call below depends on it.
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
          if (rows >= kSpanAfter && pos - start >= span) break;
          u64 end = n;
          const u64 fields = table_count(data, n, pos, delim, quote, det.crlf, end);
          ++hist[fields];
          ++total;
          // A malformed row has been counted under 0 fields, which lowers the share, and reading
          // resumes after its LF.
          pos = fields != 0 ? end : skip_line(data, n, pos);
        }
      }
      u64 mode = 0;
      u64 mode_rows = 0;
      for (const auto& [fields, rows] : hist) {
        // Malformed and single-field rows cannot become the mode. The map ascends, so between
        // equally common counts the smaller wins.
        if (fields > 1 && rows > mode_rows) {
          mode = fields;
          mode_rows = rows;
        }
      }
      if (mode <= 1) continue;
      const double share = static_cast<double>(mode_rows) / static_cast<double>(total);
      // On equal shares more columns win: if one delimiter splits every row into 2 fields and
      // another into 6, the second is taken. With equal columns too, the earlier pair stays, which
      // favours the double quote over none.
      if (share > best + kShareTie || (std::fabs(share - best) <= kShareTie && taken && mode > det.cols)) {
        taken = true;
        best = share;
        det.delim = delim;
        det.quote = quote;
        det.cols = mode;
      }
    }
  }
  // det is filled in even when the result is false, so callers must test the return value before
  // using it.
  det.share = taken ? best : 0;
  return taken && best >= kMinShare;
}

void table_sample(const u8* body, u64 len, const TDet& det, u64 max_rows, mcvec<u8>& sample, bool& whole) {
  mcvec<u64> cuts;
  for (int k = 1; k <= 8; ++k) {
    cuts.push_back(static_cast<u64>(std::trunc(k * static_cast<double>(len) / 9.0)));
  }
  const mcvec<u64> starts = len == 0 ? mcvec<u64>{} : starts_after(body, len, 0, cuts);
  mcvec<std::array<u64, 2>> ranges;
  u64 covered = 0;
  for (size_t w = 0; w < starts.size(); ++w) {
    const u64 ws = starts[w];
    const u64 we = w + 1 < starts.size() ? starts[w + 1] : len;
    // With max_rows 1600 the first window may give 800 rows and each of the up to eight others
    // 100. Small limits still allow 16 rows in each later window.
    const u64 quota = w == 0 ? max_rows / 2 : (max_rows > 271 ? max_rows / 16 : 16);
    u64 pos = ws;
    u64 taken_end = ws;
    for (u64 rows = 0; rows < quota && pos < we; ++rows) {
      u64 end = len;
      const u64 fields = table_count(body, len, pos, det.delim, det.quote, det.crlf, end);
      const u64 e = fields != 0 ? end : skip_line(body, len, pos);
      // A quoted line feed can make a row run past the next window's start. Such a row is dropped,
      // so the ranges never overlap.
      if (e > we) break;
      taken_end = e;
      pos = e;
      if (e == we) break;
    }
    if (taken_end == ws) continue;
    ranges.push_back({ws, taken_end});
    covered += taken_end - ws;
  }
  whole = static_cast<double>(covered) >= 0.8 * static_cast<double>(len);
  // When the picked rows cover at least 80 percent of the body, the whole body replaces them.
  if (whole) ranges = {{0, len}};
  sample.clear();
  for (const auto& [b, e] : ranges) {
    sample.insert(sample.end(), body + b, body + e);
    // Each range ends in LF, so its last row cannot merge with the first row of the next range.
    if (sample.empty() || sample.back() != '\n') sample.push_back('\n');
  }
}

void table_frame(TF& tf, const mcvec<mcvec<tv::Part>>& templates) {
  const u64 cols = tf.cols;
  tv::Fmt number;
  number.lead_zero = 1;
  tv::Fmt text;
  text.type = 2;
  text.align = 1;
  text.lead_zero = 1;
  mcvec<tv::Part> row;
  tpl_slot(row, number);
  tpl_slot(row, number);
  mcvec<tv::Part> states;
  for (u64 c = 0; c < cols; ++c) tpl_slot(states, number);
  mcvec<tv::Part> raw;
  tpl_slot(raw, text);

  tv::Frame f;
  f.rec_cls = -1;
  f.ncls = static_cast<int>(cols + 3);
  f.nnamed = f.ncls;
  f.classes.reserve(cols + 3);
  // The order is fixed: class 0 has two number slots, class 1 one number slot per column, class 2
  // a single text slot, and column c is class 3 + c. templates must hold at least cols entries.
  f.classes.push_back(tpl_cls(row));
  f.classes.push_back(tpl_cls(states));
  f.classes.push_back(tpl_cls(raw));
  for (u64 c = 0; c < cols; ++c) f.classes.push_back(tpl_cls(templates[c]));
  for (u64 i = 0; i < f.classes.size(); ++i) f.classes[i].name = "L" + std::to_string(i);
  tf.frame = std::move(f);
}

void table_fix_terms(TF& tf, const TParsed& parsed) {
  mcvec<tv::Cls>& classes = tf.frame.classes;
  // Classes 0 and 1 hold number slots alone, so the scan starts at the raw class, whose texts come
  // from raw_texts rather than from the parsed tokens.
  for (u64 i = 2; i < classes.size(); ++i) {
    tv::Cls& cls = classes[i];
    for (int j = 0; j < cls.nslots; ++j) {
      tv::Slot& slot = cls.parts[static_cast<u64>(cls.slot_parts[static_cast<u64>(j)])].slot;
      if (slot.fmt.type != 2 || slot.tok_mode != 3) continue;
      const mcvec<std::string>& texts = i == 2 ? parsed.raw_texts : parsed.classes[i].tokens[static_cast<u64>(j)];
      std::array<bool, 256> used{};
      for (const std::string& t : texts) {
        for (char ch : t) used[static_cast<u8>(ch)] = true;
      }
      // The byte is changed just when some text contains it, to the lowest value no text uses: if
      // bytes 0, 1 and 3 occur, 2 is chosen.
      if (!used[static_cast<u8>(slot.tok_byte)]) continue;
      int free = 0;
      while (free < 256 && used[static_cast<u64>(free)]) ++free;
      if (free == 256) fail("table: a token column uses every byte value");
      slot.tok_byte = free;
    }
  }
}

}  // namespace mc::m2::dtx
