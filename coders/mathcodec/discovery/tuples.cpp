// Tuple discovery: the chain, the record layout and the tuple program.
#include "coders/mathcodec/discovery/tuples.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "coders/mathcodec/discovery/field_tiling.h"
#include "coders/mathcodec/discovery/record_chains.h"
#include "coders/mathcodec/discovery/string_columns.h"
#include "coders/mathcodec/lines/templates.h"
#include "coders/mathcodec/numerics/soft_float.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/regions/container_reader.h"
#include "coders/mathcodec/regions/raw_record_image.h"
#include "coders/mathcodec/regions/tuple.h"
#include "coders/mathcodec/search/grid_detection.h"
#include "coders/mathcodec/search/stage_search.h"
#include "coders/mathcodec/search/token_modes.h"
#include "coders/mathcodec/stream/container_writer.h"
#include "coders/mathcodec/stream/cost_estimates.h"

namespace mc::m2 {

// Decides whether a buffer holds a run of length-prefixed records and, if so, builds a program for
// it and tries it out. Control runs from discover_tuple through trial to discover_tuple_body,
// which finds the chain, settles the extra bytes, cuts the payloads into string and binary parts
// and lets Body choose their stages. Body remembers the numeric slots of the strings so that float
// fields can be predicted from them, which is why string segments come first. trial then prices a
// prefix of the records and, if the ratio is good enough, packs it and compares the round trip.
// Stage trials share per-thread state that is reset after an exception.
thread_local void (*g_tuple_trial_hook)() = nullptr;

namespace {

using Rec = KindTuple::Rec;

constexpr u64 kChainWindow = 1048576;
constexpr u64 kGroupRecords = 6000;
constexpr u64 kGroupMin = 20;
constexpr u64 kGroupViews = 600;
constexpr u64 kLayoutViews = 4000;
constexpr int kLayoutStrings = 12;
// Added to a payload's size to mark it as dropped out: first_lenstr then counts a miss and the
// tail check ignores it. It must not fall below kTailLimit.
constexpr u64 kGone = 1000000;
// Must stay above 255, the furthest a length byte can push an offset past the end, so that an
// overrun payload still takes part in the tail check.
constexpr u64 kTailLimit = 100000;
constexpr u64 kTrialPrefix = 131072;
constexpr u64 kGridRows = 32;

// A byte histogram whose mode goes to the value seen first among equals.
struct Cn {
  u64 count[256] = {};
  u64 first_seen[256] = {};
  u64 seen = 0;

  void add(u8 v) {
    if (count[v]++ == 0) first_seen[v] = seen;
    ++seen;
  }
  int mode() const {
    int best = 0;
    for (int v = 1; v < 256; ++v) {
      // For the bytes 5, 3, 3, 5 both counts are 2, and 5 wins because its first_seen is 0 against
      // 1. An empty histogram gives 0.
      if (count[v] > count[best] || (count[v] == count[best] && count[v] > 0 && first_seen[v] < first_seen[best])) {
        best = v;
      }
    }
    return best;
  }
};

// A part of the payload layout: a binary run of `size` bytes or a string
// behind a one-byte length.
struct LPart {
  bool string = false;
  u64 size = 0;
};

// One record's payload and the span of every layout part in it.
struct Cut {
  const u8* payload = nullptr;
  mcvec<std::pair<u64, u64>> spans;
};

std::string_view view_of(const u8* p, u64 n) { return {reinterpret_cast<const char*>(p), n}; }

// The records' payloads: `len` bytes behind the header, the length field
// and (`with_extra`) the extra bytes.
const u8* payload_of(const u8* chain, const FTu& tu, const Rec& r, bool with_extra) {
  return chain + r.start + static_cast<u64>(tu.nhdr) + static_cast<u64>(tu.lenw) +
         (with_extra ? static_cast<u64>(r.extra) : 0);
}

// Offsets of a string behind its length byte in 95 % of every header
// group's payloads become extra bytes of the groups where it sits later;
// false when no group has such a string.
bool settle_extra(const u8* chain, FTu& tu, const mcvec<Rec>& recs) {
  std::map<std::string, mcvec<u64>> groups;
  const u64 n = std::min<u64>(recs.size(), kGroupRecords);
  for (u64 k = 0; k < n; ++k) {
    const u8* head = chain + recs[k].start;
    groups[std::string(reinterpret_cast<const char*>(head), static_cast<u64>(tu.nhdr))].push_back(k);
  }
  std::map<std::string, int> at;
  int m = -1;
  for (const auto& [header, members] : groups) {
    // Groups with fewer than 20 sampled records get no ext_of entry, and neither do groups where
    // no string is found.
    if (members.size() < kGroupMin) continue;
    const u64 v = std::min<u64>(members.size(), kGroupViews);
    mcvec<std::string_view> views(v);
    for (u64 i = 0; i < v; ++i) {
      const Rec& r = recs[members[i]];
      // The extra bytes are left inside the view, because their number is what this step measures.
      views[i] = view_of(payload_of(chain, tu, r, false), static_cast<u64>(r.len));
    }
    const int i = first_lenstr(views, mcvec<u64>(v, 0));
    if (i < 0) continue;
    at[header] = i;
    if (m < 0 || i < m) m = i;
  }
  if (m < 0) return false;
  for (const auto& [header, i] : at) {
    // If the string sits at 5 under one header and at 8 under another, m is 5 and the second
    // header gets 3 extra bytes. The 5 bytes they share stay in the payload.
    if (i != m) tu.ext_of[header] = i - m;
  }
  return true;
}

// The header and extra bytes' most common value per byte index and length
// residue; the non-zero ones become the program's predictions.
void settle_predictions(const u8* chain, FTu& tu, const mcvec<Rec>& recs) {
  std::map<std::pair<int, int>, Cn> hdr;
  std::map<std::pair<int, int>, Cn> ext;
  const u64 lenw = static_cast<u64>(tu.lenw);
  for (const Rec& r : recs) {
    // With align 4, a length of 13 has residue 1, so its header bytes are counted apart from those
    // of a record of length 12.
    const int residue = tu.align == 1 ? 0 : static_cast<int>(static_cast<u64>(r.len) % tu.align);
    for (int i = 0; i < tu.nhdr; ++i) hdr[{i, residue}].add(chain[r.start + static_cast<u64>(i)]);
    for (i64 j = 0; j < r.extra; ++j) {
      ext[{static_cast<int>(j), residue}].add(chain[r.start + static_cast<u64>(tu.nhdr) + lenw + static_cast<u64>(j)]);
    }
  }
  for (const auto& [key, cn] : hdr) {
    if (const int v = cn.mode(); v != 0) tu.hdr_adj[key] = v;
  }
  for (const auto& [key, cn] : ext) {
    if (const int v = cn.mode(); v != 0) tu.ext_adj[key] = v;
  }
}

// The payload layout from the first 4000 payloads: up to 12 strings with
// the binary runs before them, then a binary tail when every payload still
// taking part ends the same number of bytes later.
mcvec<LPart> find_layout(const mcvec<std::string_view>& views) {
  mcvec<LPart> layout;
  mcvec<u64> offs(views.size(), 0);
  for (int round = 0; round < kLayoutStrings; ++round) {
    const int i = first_lenstr(views, offs);
    if (i < 0) break;
    // A gap of zero adds no part, so a binary run in the layout is never empty.
    if (i > 0) layout.push_back({false, static_cast<u64>(i)});
    layout.push_back({true, 0});
    for (u64 k = 0; k < views.size(); ++k) {
      const u64 size = views[k].size();
      const u64 p = offs[k] <= size ? offs[k] + static_cast<u64>(i) : size;
      // Moves to the first byte after the string: with 20 bytes, offs 0 and i = 4, a length byte
      // of 6 gives 11. A payload with nothing left at p drops out of all later rounds.
      offs[k] = p < size ? p + 1 + static_cast<u8>(views[k][p]) : size + kGone;
    }
  }
  std::set<i64> tails;
  for (u64 k = 0; k < views.size(); ++k) {
    const u64 size = views[k].size();
    // Payloads of 20, 25 and 31 bytes standing at 16, 21 and 27 all leave 4, so the layout gains a
    // 4-byte tail. If the remainders differ, no tail is added.
    if (offs[k] < size + kTailLimit) tails.insert(static_cast<i64>(size) - static_cast<i64>(offs[k]));
  }
  // A payload whose last string ran past its end leaves a negative tail,
  // which no binary run can be.
  if (tails.size() == 1 && *tails.begin() > 0) layout.push_back({false, static_cast<u64>(*tails.begin())});
  return layout;
}

// The spans of the layout's parts in one payload; false when it does not
// cut cleanly. The last string runs to the payload's end.
bool cut_layout_spans(const u8* p, u64 plen, const mcvec<LPart>& layout, mcvec<std::pair<u64, u64>>& spans) {
  spans.clear();
  u64 at = 0;
  for (u64 k = 0; k < layout.size(); ++k) {
    const LPart& part = layout[k];
    if (!part.string) {
      // Every advance is checked first, so at never exceeds plen and plen - at cannot wrap.
      if (part.size > plen - at) return false;
      spans.push_back({at, part.size});
      at += part.size;
    } else {
      if (at >= plen) return false;
      // This case returns before the length byte is read, so the last span is plen - at - 1 bytes
      // whatever that byte says.
      if (k + 1 == layout.size()) {
        spans.push_back({at + 1, plen - at - 1});
        return true;
      }
      const u64 b = p[at];
      if (b + 1 > plen - at) return false;
      spans.push_back({at + 1, b});
      at += 1 + b;
    }
  }
  // Reached when the layout ends in a binary run; leftover bytes then make the cut fail.
  return at == plen;
}

// The per-thread state the body's stage trials set up.
void clear_trial_state() {
  sandbox().fwd.model.values.clear();
  g_int_tolerant = false;
}

// Builds the segments of one layout from its cut payloads. The cuts are held by reference and must
// outlive the object, and rows must not exceed their number. Every string segment has to go
// through template_segment before numeric_stages is called, since keyed stages see only the slots
// stored by then.
class Body {
 public:
  Body(const mcvec<Cut>& cuts, u64 rows) : cuts_(cuts), rows_(rows) {}

  DSeg template_segment(u64 seg);
  DSeg binary_segment(u64 seg, u64 n);
  void numeric_stages(u64 seg, DSeg& d);

 private:
  void char_fields(u64 seg, u64 n, DSeg& d);
  mcvec<i64> field_column(u64 seg, const DFld& f) const;
  bool keyed_passes(const std::pair<int, int>& key, const DFld& f, const mcvec<i64>& col, tv::TStage& stage);
  mcvec<tv::TStage> float_stages(const DFld& f, const mcvec<i64>& col);

  const mcvec<Cut>& cuts_;
  u64 rows_;
  // Keyed by segment and slot number. template_segment fills it for numeric slots only, with rows_
  // values each, and slot_fmts_ always has the same keys.
  std::map<std::pair<int, int>, mcvec<i64>> slot_cols_;
  std::map<std::pair<int, int>, tv::Fmt> slot_fmts_;
};

DSeg Body::template_segment(u64 seg) {
  mcvec<std::string_view> texts(rows_);
  for (u64 r = 0; r < rows_; ++r) {
    const auto [at, size] = cuts_[r].spans[seg];
    texts[r] = view_of(cuts_[r].payload + at, size);
  }
  DSeg d;
  d.kind = 2;
  d.parts = fit_string_column(texts);
  const tv::Cls cls = tpl_cls(d.parts);
  SCols cols;
  string_columns(cls, texts, cols);
  for (u64 s = 0; s < static_cast<u64>(cls.nslots); ++s) {
    tv::Slot& slot = d.parts[static_cast<u64>(cls.slot_parts[s])].slot;
    if (slot.fmt.type == 2) {
      // The width is passed on only for slots with align 2, the setting char_fields gives its
      // fixed-size fields; other slots pass 0.
      slot.tok_mode = choose_token_mode(cols.tokens[s], slot.fmt.align == 2 ? slot.fmt.width : 0);
      continue;
    }
    slot.stages = search_pipeline(cols.values[s], {}).first;
    const std::pair<int, int> key{static_cast<int>(seg), static_cast<int>(s)};
    // This column repeats the previous value in exception rows, so a float keyed to the slot may
    // miss its prediction there.
    slot_cols_[key] = cols.values[s];
    slot_fmts_[key] = slot.fmt;
  }
  return d;
}

DSeg Body::binary_segment(u64 seg, u64 n) {
  DSeg d;
  d.len = n;
  u64 printable = 0;
  for (u64 r = 0; r < rows_; ++r) {
    const u8* p = cuts_[r].payload + cuts_[r].spans[seg].first;
    for (u64 i = 0; i < n; ++i) printable += p[i] >= 0x20 && p[i] <= 0x7E ? 1 : 0;
  }
  // For 100 rows of 8 bytes, at least 777 of the 800 bytes must be printable for the run to count
  // as text.
  if (static_cast<double>(printable) > 0.97 * static_cast<double>(rows_ * n)) {
    d.kind = 1;
    char_fields(seg, n, d);
    return d;
  }
  d.kind = 0;
  mcvec<const u8*> starts(cuts_.size());
  // The tiling sees every cut, while the other steps read only the first rows_ of them.
  for (u64 r = 0; r < cuts_.size(); ++r) starts[r] = cuts_[r].payload + cuts_[r].spans[seg].first;
  d.bflds = tile_binary(starts, n);
  return d;
}

// Character fields: the run splits where its suffixes stop being few (a
// variable prefix and a nearly constant rest).
void Body::char_fields(u64 seg, u64 n, DSeg& d) {
  mcvec<u64> cls(rows_, 0);
  // Up to 59 rows allow 2 distinct suffixes; from 60 rows on it is one per 20 rows, so at least 3.
  const u64 limit = rows_ <= 59 ? 2 : rows_ / 20;
  u64 split = 0;
  std::map<std::pair<u64, u8>, u64> ids;
  for (u64 p = n; p-- > 0;) {
    ids.clear();
    for (u64 r = 0; r < rows_; ++r) {
      const u8 b = cuts_[r].payload[cuts_[r].spans[seg].first + p];
      // Renumbers the rows by their suffix from p on: two rows keep the same number only if all
      // later bytes matched and this one does too.
      cls[r] = ids.emplace(std::make_pair(cls[r], b), ids.size()).first->second;
    }
    // Take 200 rows like "AB12.log" where only the two digits vary, so the limit is 10. The last
    // digit gives 10 suffixes and passes, the digit before it gives more, and the split falls at
    // 3: "AB1" and "2.log".
    if (ids.size() > limit) {
      split = p + 1;
      break;
    }
  }
  mcvec<std::pair<u64, u64>> fields;
  // A split of 0 means the suffixes stayed few throughout, and a split of n that the last byte
  // alone broke the limit. Both leave one field over the whole run.
  if (split > 0) fields.push_back({0, split});
  if (split < n) fields.push_back({split, n - split});
  for (const auto& [off, size] : fields) {
    mcvec<std::string> texts(rows_);
    for (u64 r = 0; r < rows_; ++r) {
      const u8* p = cuts_[r].payload + cuts_[r].spans[seg].first + off;
      texts[r].assign(reinterpret_cast<const char*>(p), size);
    }
    tv::Slot slot;
    slot.fmt.type = 2;
    slot.fmt.width = static_cast<i32>(size);
    slot.fmt.align = 2;
    slot.fmt.lead_zero = 1;
    slot.tok_mode = choose_token_mode(texts, static_cast<int>(size));
    d.cflds.push_back({off, size});
    d.cslots.push_back(std::move(slot));
  }
}

mcvec<i64> Body::field_column(u64 seg, const DFld& f) const {
  mcvec<i64> col(rows_);
  for (u64 r = 0; r < rows_; ++r) {
    const u8* p = cuts_[r].payload + cuts_[r].spans[seg].first + f.off;
    u64 v = 0;
    // The low byte comes first and narrow fields are zero-extended, so a 4-byte value is never
    // negative while an 8-byte one with its top bit set is.
    for (int i = 0; i < f.width; ++i) v |= u64{p[i]} << (8 * i);
    col[r] = static_cast<i64>(v);
  }
  return col;
}

// Whether a float predicted from the template slot `key` leaves more than
// 90 % of the field's values exact; `stage` receives the keyed stage.
bool Body::keyed_passes(const std::pair<int, int>& key, const DFld& f, const mcvec<i64>& col, tv::TStage& stage) {
  const mcvec<i64>& keycol = slot_cols_.at(key);
  if (keycol.size() != rows_) return false;
  const tv::Fmt& fmt = slot_fmts_.at(key);
  stage = tv::TStage{};
  stage.type = 24;
  stage.byte1 = 8 * f.width;
  stage.digits = fmt.type == 1 ? fmt.decimals : 0;
  stage.keys = {tv::Key{0, key.first, key.second, 0, 0}};
  // The stage names its key only by segment and slot number, so the column has to be registered
  // before forward runs.
  sandbox().ref(key.first, key.second, keycol);
  mcvec<i64> x = col;
  Streams side;
  sandbox().fwd.forward(stage, x, side);
  // A zero left by the stage is a value the key predicted exactly; of 1000 rows, more than 900
  // must be zero.
  const u64 zeros = static_cast<u64>(std::count(x.begin(), x.end(), 0));
  return static_cast<double>(zeros) / static_cast<double>(x.size()) > 0.9;
}

mcvec<tv::TStage> Body::float_stages(const DFld& f, const mcvec<i64>& col) {
  mcvec<mcvec<tv::TStage>> starts;
  for (const auto& entry : slot_cols_) {
    tv::TStage keyed;
    if (keyed_passes(entry.first, f, col, keyed)) starts.push_back({keyed});
  }
  tv::TStage bits;
  bits.type = 22;
  bits.rec.kind = 0;
  bits.rec.arg = f.width;
  // Added without any condition, so starts is never empty and the search below always has a
  // result.
  starts.push_back({bits});
  if (rows_ >= kGridRows) {
    mcvec<double> values(rows_);
    for (u64 r = 0; r < rows_; ++r) {
      const u64 v = static_cast<u64>(col[r]);
      // A 4-byte pattern is first widened to the bits of the equal double, so detect gets real
      // numbers for either width.
      values[r] = std::bit_cast<double>(f.width == 4 ? mcf::from_f32(static_cast<u32>(v)) : v);
    }
    const GridFit g = detect(values, false, f.width == 4);
    if (g.found && g.step > 0) {
      tv::TStage grid;
      grid.type = 23;
      grid.rec.kind = 3;
      grid.rec.arg = f.width;
      // Step and phase travel as the bit patterns of their doubles, so nothing is lost to
      // rounding.
      grid.rec.w0 = std::bit_cast<u64>(g.step);
      grid.rec.w1 = std::bit_cast<u64>(g.phase);
      grid.rec.w2 = 0;
      starts.push_back({grid});
    }
  }
  mcvec<tv::TStage> best;
  double best_bits = 0;
  for (u64 k = 0; k < starts.size(); ++k) {
    for (const tv::TStage& s : starts[k]) {
      if (s.type == 24) sandbox().ref(s.keys[0].a, s.keys[0].b, slot_cols_.at({s.keys[0].a, s.keys[0].b}));
    }
    auto [stages, cost] = search_pipeline(col, starts[k]);
    // The first start always counts, as best_bits is not yet meaningful. Later ones must be
    // strictly cheaper, so a tie goes to the earlier start: keyed stages, then the type 22 stage,
    // then the grid.
    if (k == 0 || cost < best_bits) {
      best = std::move(stages);
      best_bits = cost;
    }
  }
  return best;
}

void Body::numeric_stages(u64 seg, DSeg& d) {
  d.bstages.assign(d.bflds.size(), {});
  for (u64 i = 0; i < d.bflds.size(); ++i) {
    DFld& f = d.bflds[i];
    const mcvec<i64> col = field_column(seg, f);
    // A field not marked as float may still follow a number printed in one of the strings. The
    // first slot that passes is enough to mark it, and float_stages then tries all slots again.
    if (f.flag == 0 && (f.width == 4 || f.width == 8)) {
      for (const auto& entry : slot_cols_) {
        tv::TStage keyed;
        if (keyed_passes(entry.first, f, col, keyed)) {
          f.flag = 2;
          break;
        }
      }
    }
    d.bstages[i] = f.flag == 2 ? float_stages(f, col) : search_pipeline(col, {}).first;
  }
}

// The bytes of a packed container read back as the payload decoder reads
// them; throws on damage with the decoder's messages, but "not an MC2 file"
// for a wrong magic, and takes the raw size the container states.
mcvec<u8> read_back(const mcvec<u8>& packed) {
  const Container container = read_container(packed.data(), packed.size(), "not an MC2 file", nullptr);
  mcvec<u8> out(container.raw);
  run_container(container, out.data(), {}, {});
  return out;
}

Prog raw_prog(u64 n) {
  auto p = std::make_shared<F0>();
  p->f.kind = 0;
  return Prog{Region{n, 0, p, {}}};
}

bool trial(const u8* data, u64 len, Prog& prog, double& ratio, bool trace) {
  TupleFound found;
  if (!discover_tuple_body(data, len, found, trace)) return false;
  const u64 t = found.start;
  const Prog front = make_tuple_prog(found.body, t, found.end - t, len);
  // The tuple region comes second when bytes precede the chain. A program of another type makes
  // the cast throw, which discover_tuple turns into a plain false.
  const auto& tu = dynamic_cast<const FTu&>(*front[t > 0 ? 1 : 0].prog);
  mcvec<Rec> recs;
  u64 c = 0;
  // The records are walked again up to len, because discovery looked at no more than the first
  // 1048576 bytes. c receives the length of the run, counted from t.
  KindTuple::records(tu, data + t, len - t, recs, c);
  const u64 v = trial_prefix(recs);
  if (v == 0) return false;
  const Prog candidate = make_tuple_prog(found.body, t, c, len);

  // The trial program covers the bytes before the chain and v bytes of records. The raw estimate
  // below uses the same t + v bytes, so a ratio under 1 means the tuple program is estimated
  // smaller.
  const Prog p = make_tuple_prog(found.body, t, v, t + v);
  const Streams streams = forward_all(p, data, t + v);
  // The program's size is in bytes and scost counts bits, hence the factor 8.
  double cost = 8.0 * static_cast<double>(write_prog(p).size());
  for (const mcvec<i64>& s : streams) cost += scost(s.data(), s.size(), false);
  const double raw = est_prog(raw_prog(t + v), data, t + v);
  ratio = cost / raw;
  if (g_tuple_trial_hook != nullptr) g_tuple_trial_hook();
  // A ratio turned down here skips packing, yet the candidate is still returned. A result of true
  // therefore does not mean that the round trip was run; the caller has to look at ratio.
  if (!tuple_ratio_ok(ratio)) {
    prog = candidate;
    return true;
  }
  const mcvec<u8> packed = pack2(p, streams, nullptr, nullptr, nullptr);
  mcvec<u8> back;
  {
    const DecodeUnitScope scope;
    back = read_back(packed);
  }
  // The comparison covers only the prefix of t + v bytes, while the candidate spans the whole run
  // of c bytes.
  if (back.size() != t + v || std::memcmp(back.data(), data, t + v) != 0) return false;
  prog = candidate;
  return true;
}

}  // namespace

u64 trial_prefix(const mcvec<KindTuple::Rec>& recs) {
  u64 v = 0;
  for (const Rec& r : recs) {
    // Record ends of 50000, 120000 and 140000 give 120000, so the prefix never cuts a record. If
    // the first record already ends past the limit the result is 0, and trial gives up.
    if (r.end > kTrialPrefix) break;
    v = r.end;
  }
  return v;
}

bool discover_tuple_body(const u8* data, u64 len, TupleFound& found, bool) {
  ChainInfo chain;
  if (!find_chain(data, std::min(len, kChainWindow), chain)) return false;
  FTu tu;
  tu.nhdr = chain.hdr_width;
  tu.lenw = chain.len_width;
  tu.be = chain.big_endian;
  tu.align = chain.align;
  const u64 start = chain.start;
  u64 end = chain.end;
  // Record offsets count from the start of the chain, so they are added to this pointer and not to
  // data.
  const u8* const at = data + start;
  mcvec<Rec> recs;
  u64 rend = 0;
  KindTuple::records(tu, at, end - start, recs, rend);
  if (recs.empty() || !settle_extra(at, tu, recs)) return false;
  // settle_extra has filled tu.ext_of, so the records are cut anew; the payload positions of the
  // first walk do not account for the extra bytes.
  KindTuple::records(tu, at, end - start, recs, rend);
  if (recs.empty()) return false;
  // The second walk can stop before the chain's end, and the reported end then moves back to where
  // it stopped.
  if (rend != end - start) end = start + rend;
  settle_predictions(at, tu, recs);

  const u64 nv = std::min<u64>(recs.size(), kLayoutViews);
  mcvec<std::string_view> views(nv);
  for (u64 k = 0; k < nv; ++k) views[k] = view_of(payload_of(at, tu, recs[k], true), static_cast<u64>(recs[k].len));
  const mcvec<LPart> layout = find_layout(views);
  if (layout.empty()) return false;

  mcvec<Cut> cuts;
  for (const Rec& r : recs) {
    Cut cut;
    cut.payload = payload_of(at, tu, r, true);
    if (cut_layout_spans(cut.payload, static_cast<u64>(r.len), layout, cut.spans)) cuts.push_back(std::move(cut));
  }
  // Of 1000 records at least 950 must cut cleanly. As recs is not empty here, passing this test
  // also means there is at least one cut.
  if (static_cast<double>(cuts.size()) < 0.95 * static_cast<double>(recs.size())) return false;
  const u64 rows = std::min<u64>(cuts.size(), DROWS);

  Body body(cuts, rows);
  mcvec<DSeg> segs;
  for (u64 k = 0; k < layout.size(); ++k) {
    segs.push_back(layout[k].string ? body.template_segment(k) : body.binary_segment(k, layout[k].size));
  }
  for (u64 k = 0; k < segs.size(); ++k) {
    // This is a second pass so that a binary segment can also use numbers from strings that follow
    // it in the payload.
    if (segs[k].kind == 0) body.numeric_stages(k, segs[k]);
  }
  found.body = write_tuple_body(tu, segs);
  found.start = start;
  found.end = end;
  return true;
}

bool discover_tuple(const u8* data, u64 len, Prog& prog, double& ratio, bool trace) {
  try {
    // prog is written only when the result is true, but ratio may already have been set when it is
    // false.
    return trial(data, len, prog, ratio, trace);
  } catch (const std::exception&) {
    // The throw may have interrupted a stage trial, so the thread's state is reset before anything
    // else runs on it.
    clear_trial_state();
    return false;
  }
}

}  // namespace mc::m2
