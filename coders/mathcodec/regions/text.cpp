// The text and nlmap region kinds.
#include "coders/mathcodec/regions/text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "coders/mathcodec/lines/markup_transform.h"
#include "coders/mathcodec/model/value_decoder.h"
#include "coders/mathcodec/numerics/thread_state.h"

namespace mc {
namespace tv {

namespace {

// Record entries a region of `len` bytes may describe.
constexpr u64 kSkeletonSlack = 0x100000;
// Room one printed value may take in a line; the printer writes at most 64
// bytes for any format the slot reader admits (width up to 64, at most 19
// fraction digits).
constexpr u64 kValueRoom = 96;

// A class's rebuilt lines: its text and the start of every line, plus the
// end of the last.
struct ClassText {
  mcvec<u8> text;
  mcvec<u64> starts;
};

// The records of the region: each a frame record or an escaped one.
mcvec<const mcvec<El>*> read_records(const Frame& frame, Src& src, mcvec<mcvec<El>>& escaped) {
  const mcvec<i64> skel = src.get("skel");
  const u64 templates = frame.skels.size();
  const bool any_escape = std::any_of(skel.begin(), skel.end(),
                                      [&](i64 v) { return static_cast<u64>(v) >= templates; });
  if (any_escape) {
    const mcvec<i64> lens = src.get("esc.len");
    const mcvec<i64> cls = src.get("esc.cls");
    const mcvec<i64> kind = src.get("esc.kind");
    const mcvec<i64> k = src.get("esc.k");
    u64 next = 0;
    for (i64 len : lens) {
      if (len < 0 || static_cast<u64>(len) > cls.size() - std::min<u64>(next, cls.size())) {
        mcvec_out_of_range();
      }
      mcvec<El> rec;
      for (i64 j = 0; j < len; ++j, ++next) {
        const i64 c = cls[next];
        const i64 how = kind[next];
        if (c < 0 || c >= static_cast<i64>(frame.classes.size())) mcvec_out_of_range();
        if (how < 0 || how > 2) fail("text: bad entry kind");
        rec.push_back({static_cast<int>(c), static_cast<u8>(how), static_cast<u64>(k[next])});
      }
      escaped.push_back(std::move(rec));
    }
  }
  mcvec<const mcvec<El>*> records;
  records.reserve(skel.size());
  u64 next_escape = 0;
  for (i64 v : skel) {
    const u64 u = static_cast<u64>(v);
    records.push_back(u < templates ? &frame.skels.data()[u] : &escaped[next_escape++]);
  }
  return records;
}

// The count link of class `x`: (source class, source slot).
const std::array<int, 3>& count_key(const Frame& frame, int x) {
  for (const auto& link : frame.links) {
    if (link[0] == x) return link;
  }
  mcvec_out_of_range();
}

void append(mcvec<u8>& buf, const u8* p, u64 n) { buf.insert(buf.end(), p, p + n); }

void append_blanks(mcvec<u8>& buf, u64 n) { buf.insert(buf.end(), n, ' '); }

// The lines of templated class `x`: literals, tokens and printed values.
// `room` is what is left of the region for the lines of all classes.
void render_class(const Frame& frame, const Cls& cls, int x, u64 n, Decoder& dec, u64& room, ClassText& out) {
  const u64 len = frame.len;
  u64 literal = 0;
  bool has_text_slots = false;
  for (const Part& p : cls.parts) {
    if (p.lit) literal += p.text.size();
    has_text_slots |= !p.lit && p.slot.fmt.type == 2;
  }
  if (literal > 0 && (len + 1) / literal < n) fail("text: literals longer than the region");
  const size_t c = static_cast<size_t>(x);
  mcvec<size_t> exc_cursor(static_cast<size_t>(cls.nslots), 0);
  if (n == 0) return out.starts.push_back(0);
  const u64 per_line = literal + 16 + 14 * static_cast<u64>(cls.nslots);
  out.text.reserve(std::min<u64>(std::max<u64>(4096, n * per_line), room));
  out.starts.reserve(n + 1);
  for (u64 i = 0; i < n; ++i) {
    if (has_text_slots) {
      u64 tokens = 0;
      for (int s = 0; s < cls.nslots; ++s) {
        const Slot& slot = cls.parts[static_cast<size_t>(cls.slot_parts[static_cast<size_t>(s)])].slot;
        if (slot.fmt.type == 2) tokens += dec.toks[c][static_cast<size_t>(s)].len[i];
      }
      if (tokens > len) fail("text: tokens longer than the region");
    }
    out.starts.push_back(out.text.size());
    int slot_no = 0;
    for (const Part& p : cls.parts) {
      if (p.lit) {
        append(out.text, reinterpret_cast<const u8*>(p.text.data()), p.text.size());
        continue;
      }
      const size_t s = static_cast<size_t>(slot_no++);
      const Fmt& f = p.slot.fmt;
      if (f.type == 2) {
        const TokCol& tc = dec.toks[c][s];
        const u64 off = tc.off[i];
        const u64 tlen = tc.len[i];
        if (off > tc.bytes.size() || tlen > tc.bytes.size() - off) fail("text: token past its dictionary");
        const u64 width = f.width > 0 ? static_cast<u64>(f.width) : 0;
        const u64 fill = f.align != 2 && tlen < width ? width - tlen : 0;
        if (f.align != 1) append_blanks(out.text, fill);
        append(out.text, tc.bytes.data() + off, tlen);
        if (f.align == 1) append_blanks(out.text, fill);
        continue;
      }
      // Every value slot, hexadecimal ones included, prints its pending
      // exception row verbatim.
      const NZ& print = dec.nz[c][s];
      size_t& cur = exc_cursor[s];
      if (cur < print.exc_rows.size() && static_cast<u64>(print.exc_rows.data()[cur]) == i) {
        const std::string& raw = print.exc_text.data()[cur++];
        append(out.text, reinterpret_cast<const u8*>(raw.data()), raw.size());
        continue;
      }
      const bool neg = print.has_neg != 0 && print.neg[i] != 0;
      char buf[256];
      const char* end = render_value(f, dec.values[c][s][i], neg, buf);
      const u64 printed = static_cast<u64>(end - buf);
      if (printed > kValueRoom) fail("text: value longer than its room");
      append(out.text, reinterpret_cast<const u8*>(buf), printed);
    }
    out.text.push_back('\n');
    if (out.text.size() > room) fail("text: lines longer than the region");
  }
  out.starts.push_back(out.text.size());
  room -= out.text.size();
}

// The catch-all class's lines as stored: every line ends with its line
// feed; bytes after the last one belong to no line.
void read_misc(const Frame& frame, Src& src, ClassText& out) {
  const mcvec<i64> bytes = src.get("bytes");
  if (frame.nsrc > 0) {
    const mcvec<i64> first = src.get("src");
    if (first.empty()) fail("empty src stream");
    // Nothing ever supplies source files: a prefix from one is refused.
    if (first.data()[0] != 0) fail("source file missing");
  }
  out.text.resize(bytes.size());
  out.starts.push_back(0);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out.text.data()[i] = static_cast<u8>(bytes.data()[i]);
    if (out.text.data()[i] == '\n') out.starts.push_back(i + 1);
  }
}

// The count of a keyed entry of class `x` in record `r`: the value of the
// linked slot on the linked class's first line in that record, which must
// be decoded already.
i64 keyed_count(const Frame& frame, int x, size_t r, const mcvec<u8>& decoded,
                const mcvec<mcvec<std::array<u64, 3>>>& spans, Decoder& dec) {
  const auto& key = count_key(frame, x);
  const size_t ref = static_cast<size_t>(key[1]);
  if (decoded[ref] == 0) mcvec_out_of_range();
  const mcvec<std::array<u64, 3>>& theirs = spans[ref];
  const auto at = std::lower_bound(theirs.begin(), theirs.end(), r,
                                   [](const std::array<u64, 3>& s, u64 rec) { return s[0] < rec; });
  if (at == theirs.end() || (*at)[0] != r || (*at)[2] == 0) mcvec_out_of_range();
  return dec.values[ref][static_cast<size_t>(key[2])][(*at)[1]];
}

}  // namespace

void decode_frame(const Frame& frame, Src& src, mcvec<u8>& out) {
  out.clear();
  out.reserve(frame.len + 16);
  NameScope region(src, "r0");
  mcvec<mcvec<El>> escaped;
  const mcvec<const mcvec<El>*> records = read_records(frame, src, escaped);
  const size_t nrec = records.size();
  const size_t ncls = frame.classes.size();

  mcvec<mcvec<i64>> runs(ncls);
  for (size_t x = 0; x < ncls; ++x) {
    const Cls& cls = frame.classes.data()[x];
    if (!cls.runs) continue;
    NameScope name(src, cls.name);
    runs.data()[x] = src.get("runs");
  }

  // Entries over all records, bounded by the region before anything is
  // sized by them.
  const u64 max_entries = 8 * frame.len + kSkeletonSlack;
  mcvec<u64> first_entry(nrec + 1, 0);
  for (size_t r = 0; r < nrec; ++r) {
    first_entry.data()[r + 1] = first_entry.data()[r] + records.data()[r]->size();
    if (first_entry.data()[r + 1] > max_entries) fail("text: skeleton larger than the region");
  }
  mcvec<u64> entry_count(first_entry.data()[nrec], 0);

  Decoder dec(frame, src);
  dec.size_to_frame();
  dec.lines = nrec;
  // Per class, the records it has lines in: (record, first row there,
  // lines there), ascending; together no more entries than the records
  // hold.
  mcvec<mcvec<std::array<u64, 3>>> spans(ncls);
  mcvec<u8> decoded(ncls, 0);
  const u64 max_lines = frame.len + 1;
  u64 all_lines = 0;
  // Each class's entries in text order: (record, entry), so that every
  // class walks only its own.
  mcvec<mcvec<std::array<u64, 2>>> entries_of(ncls);
  for (size_t r = 0; r < nrec; ++r) {
    const mcvec<El>& rec = *records.data()[r];
    for (size_t e = 0; e < rec.size(); ++e) {
      entries_of[static_cast<size_t>(rec.data()[e].cls)].push_back({r, e});
    }
  }
  for (int x : frame.order) {
    const size_t cx = static_cast<size_t>(x);
    const Cls& cls = frame.classes[cx];
    if (decoded[cx] != 0) mcvec_out_of_range();  // the order names a class twice
    mcvec<std::array<u64, 3>>& mine = spans[cx];
    size_t next_run = 0;
    u64 total = 0;
    for (const auto& [r, e] : entries_of[cx]) {
      const El& el = records.data()[r]->data()[e];
      i64 count = 0;
      if (el.how == 1) {
        count = static_cast<i64>(el.n);
      } else if (el.how == 2) {
        count = runs[cx][next_run++];
      } else {
        count = keyed_count(frame, x, r, decoded, spans, dec);
      }
      if (count < 0 || static_cast<u64>(count) > max_lines) fail("text: bad line count");
      entry_count.data()[first_entry.data()[r] + e] = static_cast<u64>(count);
      if (mine.empty() || mine.back()[0] != r) mine.push_back({r, total, 0});
      mine.back()[2] += static_cast<u64>(count);
      total += static_cast<u64>(count);
      // Every line ends with a line feed, so no class, nor all classes
      // together, can have more lines than the region has bytes.
      if (total > max_lines || static_cast<u64>(count) > max_lines - all_lines) {
        fail("text: more lines than bytes");
      }
      all_lines += static_cast<u64>(count);
    }
    mcvec<i64>& rows = dec.rows[cx];
    rows.clear();
    rows.reserve(total);
    for (const auto& span : mine) rows.insert(rows.end(), span[2], static_cast<i64>(span[0]));
    dec.class_rows[cx] = total;
    if (cls.named) {
      NameScope name(src, cls.name);
      for (const auto& [is_slot, index] : cls.steps) {
        if (is_slot != 0) {
          dec.decode_slot(x, index, total);
        } else {
          dec.decode_latent(x, index, total);
        }
      }
    }
    decoded[cx] = 1;
  }

  mcvec<ClassText> texts(ncls);
  u64 room = frame.len + 1;
  for (size_t x = 0; x < ncls; ++x) {
    const Cls& cls = frame.classes.data()[x];
    if (cls.named) {
      render_class(frame, cls, static_cast<int>(x), dec.class_rows.data()[x], dec, room, texts.data()[x]);
    } else {
      NameScope name(src, cls.name);
      read_misc(frame, src, texts.data()[x]);
    }
  }

  mcvec<u64> cursor(ncls, 0);
  for (size_t r = 0; r < nrec; ++r) {
    const mcvec<El>& rec = *records.data()[r];
    for (size_t e = 0; e < rec.size(); ++e) {
      const size_t x = static_cast<size_t>(rec.data()[e].cls);
      const u64 c = entry_count.data()[first_entry.data()[r] + e];
      ClassText& t = texts[x];
      const u64 lines = t.starts.size() - 1;
      if (c > lines - cursor[x]) fail("line count mismatch");
      const u64 b = t.starts[cursor[x]];
      const u64 end = t.starts[cursor[x] + c];
      append(out, t.text.data() + b, end - b);
      cursor[x] += c;
    }
  }
  for (i64 v : src.get("tail")) out.push_back(static_cast<u8>(v));
}

}  // namespace tv

namespace m2 {

namespace {

// The region the cached streams were made for.
thread_local u64 g_text_streams_len = 0;
thread_local u64 g_text_streams_lines = 0;

u64 line_feeds(const u8* p, u64 n) { return static_cast<u64>(std::count(p, p + n, static_cast<u8>('\n'))); }

// Moves the cached streams out when they belong to this region; a cache
// made for another region is an error, never another region's streams.
bool take_cache(const char* kind, const u8* data, u64 len, Streams& streams) {
  if (!g_text_streams_ready) return false;
  mcvec<mcvec<i64>>& cache = mc_tls_obj(g_text_streams_p);
  g_text_streams_ready = false;
  if (g_text_streams_len != len || g_text_streams_lines != line_feeds(data, len)) {
    cache.clear();
    fail(std::string(kind) + ": cached streams belong to another region");
  }
  for (auto& s : cache) streams.push_back(std::move(s));
  cache.clear();
  return true;
}

// The hints of the current segment; refused when missing, or when made
// for a text of another length than the `len` bytes about to be coded.
const tv::Hints& hints_of(const char* what) {
  if (g_hints == nullptr) fail(std::string(what) + " forward needs the discovery's hints");
  return *g_hints;
}

const tv::Hints& check_hints(const tv::Hints& hints, const char* what, u64 len) {
  if (hints.len != len) fail(std::string(what) + ": hints belong to another region");
  return hints;
}

}  // namespace

void cache_text_streams(Streams&& streams, const u8* data, u64 len) {
  mcvec<mcvec<i64>>& cache = mc_tls_obj(g_text_streams_p);
  cache = std::move(streams);
  g_text_streams_len = len;
  g_text_streams_lines = line_feeds(data, len);
  g_text_streams_ready = true;
}

std::shared_ptr<FP> KindText::read(Rd& rd, u64 len) const {
  auto p = std::make_shared<FT>();
  p->frame = tv::parse_body(rd, len);
  return p;
}

void KindText::write(const FP&, mcvec<u8>&) const { fail("text: programs are written by discovery"); }

void KindText::forward(const FP& prog, const u8* data, u64 len, Streams& streams) const {
  if (take_cache("text", data, len, streams)) return;
  const tv::Hints& hints = check_hints(hints_of("text"), "text", len);
  Streams out = tv::forward_frame(static_cast<const FT&>(prog).frame, hints, data, len);
  for (auto& s : out) streams.push_back(std::move(s));
}

void KindText::inverse(const FP& prog, tv::Src& src, u8* out, u64 len) const {
  mcvec<u8> text;
  tv::decode_frame(static_cast<const FT&>(prog).frame, src, text);
  if (text.size() != len) {
    fail("text region decoded to " + std::to_string(text.size()) + " bytes, expected " + std::to_string(len));
  }
  if (len > 0) std::memcpy(out, text.data(), len);
}

std::shared_ptr<FP> KindNlMap::read(Rd& rd, u64 len) const { return read_nlmap(rd, len); }

void KindNlMap::write(const FP&, mcvec<u8>&) const { fail("nlmap: programs are written by discovery"); }

void KindNlMap::forward(const FP& prog, const u8* data, u64 len, Streams& streams) const {
  if (take_cache("nlmap", data, len, streams)) return;
  const tv::Hints& hints = hints_of("nlmap");
  const auto& fn = static_cast<const FN&>(prog);
  mcvec<u8> t;
  int subst = -1;
  int mode = -1;
  if (!dtx::markup_transform(data, len, t, subst, mode) || subst != fn.sub || mode != fn.mode ||
      t.size() != fn.tlen) {
    fail("nlmap: the transform does not reproduce");
  }
  Streams out = tv::forward_frame(fn.frame, check_hints(hints, "nlmap", fn.tlen), t.data(), t.size());
  for (auto& s : out) streams.push_back(std::move(s));
}

void KindNlMap::inverse(const FP& prog, tv::Src& src, u8* out, u64 len) const {
  const auto& fn = static_cast<const FN&>(prog);
  mcvec<u8> text;
  tv::decode_frame(fn.frame, src, text);
  if (text.size() != fn.tlen) {
    fail("nlmap region decoded to " + std::to_string(text.size()) + " bytes, expected " +
         std::to_string(fn.tlen));
  }
  nlmap_restore(text, fn.sub, fn.mode, out, len);
}

}  // namespace m2
}  // namespace mc
