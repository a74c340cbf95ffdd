// The text model's frame: line classes, templates, skeletons, links and decoding order.
#include "coders/mathcodec/model/frame.h"

#include <algorithm>

#include "coders/mathcodec/numerics/thread_state.h"

namespace mc {
namespace tv {

namespace {

// A stored "value + 1" with 0 for -1.
int rd_plus1(Rd& rd) { return static_cast<int>(static_cast<u32>(rd.uv()) - 1); }

// A non-zero flag byte means a slot follows; zero means a literal stored as a length and then its
// raw bytes.
Part rd_part(Rd& rd) {
  Part p;
  if (rd.b() != 0) {
    p.lit = false;
    p.slot = rd_slot(rd);
    return p;
  }
  const u64 n = rd.uv();
  // The length is compared with the bytes left before anything is copied; otherwise a damaged
  // program would make the assign below read beyond its buffer.
  if (n > static_cast<u64>(rd.end - rd.cur)) fail("text: literal past the program");
  p.text.assign(reinterpret_cast<const char*>(rd.cur), n);
  rd.cur += n;
  return p;
}

// The slot index list is rebuilt here from the parts: literal, slot, literal, slot gives
// slot_parts {1, 3}. The writer therefore stores only the parts.
void rd_template(Rd& rd, Cls& c) {
  const u64 parts = rd_count(rd, 1);
  for (u64 i = 0; i < parts; ++i) {
    c.parts.push_back(rd_part(rd));
    if (!c.parts.back().lit) c.slot_parts.push_back(static_cast<int>(i));
  }
  const u64 latents = rd_count(rd, 1);
  for (u64 i = 0; i < latents; ++i) {
    const int kind = rd.b();
    std::array<int, 3> args = {0, 0, 0};
    // Only kind 2 has arguments in the stream. The other kinds still push a zero triple, so
    // lat_args stays aligned with lat_kinds.
    if (kind == 2) {
      args[0] = rd_int(rd);
      args[1] = rd.b();
      args[2] = rd.b();
    }
    c.lat_kinds.push_back(kind);
    c.lat_args.push_back(args);
  }
  const u64 steps = rd_count(rd, 2);
  for (u64 i = 0; i < steps; ++i) {
    // The kind gets its own statement because C++ leaves the evaluation order of call arguments
    // open, and this byte has to be read before the index.
    const int what = rd.b();
    c.steps.emplace_back(what, rd_int(rd));
  }
}

Cls rd_class(Rd& rd, int index) {
  Cls c;
  c.named = rd.b() != 0;
  c.origin = rd_plus1(rd);
  c.runs = rd.b() != 0;
  // A class that is not named ends after its three header fields, so its template lists stay empty
  // and nslots becomes 0.
  if (c.named) rd_template(rd, c);
  c.nslots = static_cast<int>(c.slot_parts.size());
  c.name = c.named ? "L" + std::to_string(index) : "misc";
  return c;
}

// Reads a tuple count, then N integers per tuple; links use N = 3 and relations N = 4.
template <size_t N>
void rd_tuples(Rd& rd, mcvec<std::array<int, N>>& out) {
  const u64 n = rd_count(rd, N);
  for (u64 i = 0; i < n; ++i) {
    std::array<int, N> t;
    for (int& v : t) v = rd_int(rd);
    out.push_back(t);
  }
}

}  // namespace

Frame parse_body(Rd& rd, u64 len) {
  // This thread-wide state has to be reset before the first class is read, so that nothing from a
  // program parsed earlier on the thread carries over.
  prev_spec() = kFreshSpec;
  Frame f;
  f.len = len;
  f.delim = rd_int(rd);
  f.rec_cls = rd_plus1(rd);
  const u64 ncls = rd.uv();
  // Each class takes at least one byte, so a count above the bytes left cannot be genuine and is
  // refused before the loop starts.
  if (ncls == 0 || ncls > static_cast<u64>(rd.end - rd.cur)) fail("text: bad class count");
  f.ncls = static_cast<int>(ncls);
  f.nnamed = rd_int(rd);
  f.nsrc = rd_int(rd);
  for (u64 i = 0; i < ncls; ++i) f.classes.push_back(rd_class(rd, static_cast<int>(i)));
  const u64 skels = rd_count(rd, 1);
  for (u64 i = 0; i < skels; ++i) {
    mcvec<El> skel;
    const u64 n = rd_count(rd, 3);
    for (u64 j = 0; j < n; ++j) {
      El e;
      e.cls = rd_int(rd);
      e.how = rd.b();
      // The count is present for every value of `how`, even where it goes unused, so it must be
      // read to stay in step with the writer.
      e.n = rd.uv();
      skel.push_back(e);
    }
    f.skels.push_back(std::move(skel));
  }
  rd_tuples(rd, f.links);
  rd_tuples(rd, f.rels);
  const u64 order = rd_count(rd, 1);
  for (u64 i = 0; i < order; ++i) f.order.push_back(rd_int(rd));
  return f;
}

// With exactly n entries, all in range and none repeated, no class can be left out. For n = 3, {2,
// 0, 2} fails at the second 2.
bool order_is_permutation(const Frame& f) {
  const u64 n = static_cast<u64>(f.ncls);
  if (f.order.size() != n) return false;
  mcvec<u8> seen(n, 0);
  for (int c : f.order) {
    if (c < 0 || static_cast<u64>(c) >= n || seen[static_cast<size_t>(c)] != 0) return false;
    seen[static_cast<size_t>(c)] = 1;
  }
  return true;
}

// With two slots and no latents, step (1, 1) passes, while (1, 2) and (0, 0) fail.
bool steps_in_range(const Cls& c) {
  return std::all_of(c.steps.begin(), c.steps.end(), [&c](const std::pair<int, int>& step) {
    const u64 limit = step.first != 0 ? c.slot_parts.size() : c.lat_kinds.size();
    return step.second >= 0 && static_cast<u64>(step.second) < limit;
  });
}

// Literal parts pass unchecked because their slot is unused; a class without parts passes too.
bool slot_formats_in_range(const Cls& c) {
  return std::all_of(c.parts.begin(), c.parts.end(), [](const Part& p) {
    const Fmt& f = p.slot.fmt;
    return p.lit || (f.decimals <= 18 && f.width <= 64 && f.min_decimals <= 18);
  });
}

}  // namespace tv

namespace m2 {

std::shared_ptr<FN> read_nlmap(Rd& rd, u64 len) {
  auto p = std::make_shared<FN>();
  p->sub = rd.b();
  p->mode = rd.b();
  p->tlen = rd.uv();
  // A region of 100 bytes allows a transformed length up to 216. The test precedes parse_body,
  // which takes tlen as the frame's length.
  if (p->mode > 1 || p->tlen > 2 * len + 16) fail("nlmap: bad transform");
  p->frame = tv::parse_body(rd, p->tlen);
  return p;
}

mcvec<u8> write_nlmap(const FN& prog) {
  mcvec<u8> out = {static_cast<u8>(prog.sub), static_cast<u8>(prog.mode)};
  put_uv(out, prog.tlen);
  const mcvec<u8> frame = dtx::wr_text_body(prog.frame);
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

namespace dtx {

namespace {

// Mirrors rd_class and rd_template field by field, so a change to either side needs the same
// change in the other. Name, nslots and slot_parts are left out because the reader derives them.
void wr_class(std::vector<u8>& out, const tv::Cls& c) {
  out.push_back(c.named ? 1 : 0);
  put_int(out, c.origin + 1);
  out.push_back(c.runs ? 1 : 0);
  if (!c.named) return;
  put_uv(out, c.parts.size());
  for (const tv::Part& p : c.parts) {
    if (p.lit) {
      out.push_back(0);
      put_uv(out, p.text.size());
      out.insert(out.end(), p.text.begin(), p.text.end());
    } else {
      out.push_back(1);
      wr_tslot(out, p.slot);
    }
  }
  put_uv(out, c.lat_kinds.size());
  for (size_t i = 0; i < c.lat_kinds.size(); ++i) {
    out.push_back(static_cast<u8>(c.lat_kinds[i]));
    // The reader expects arguments after kind 2 only, so writing them for another kind would shift
    // everything behind it.
    if (c.lat_kinds[i] != 2) continue;
    const std::array<int, 3>& args = c.lat_args[i];
    put_int(out, args[0]);
    out.push_back(static_cast<u8>(args[1]));
    out.push_back(static_cast<u8>(args[2]));
  }
  put_uv(out, c.steps.size());
  for (const auto& [what, index] : c.steps) {
    out.push_back(static_cast<u8>(what));
    put_int(out, index);
  }
}

}  // namespace

mcvec<u8> wr_text_body(const tv::Frame& f) {
  mcvec<u8> out;
  put_int(out, f.delim);
  put_int(out, f.rec_cls + 1);
  put_int(out, f.ncls);
  put_int(out, f.nnamed);
  put_int(out, f.nsrc);
  // No separate count precedes the classes: ncls above serves as it, so `classes` must hold
  // exactly ncls entries for the reader to keep its place.
  for (const tv::Cls& c : f.classes) wr_class(out, c);
  put_uv(out, f.skels.size());
  for (const mcvec<tv::El>& skel : f.skels) {
    put_uv(out, skel.size());
    for (const tv::El& e : skel) {
      put_int(out, e.cls);
      out.push_back(e.how);
      put_uv(out, e.n);
    }
  }
  // The count is in tuples, not integers, as rd_tuples expects.
  put_uv(out, f.links.size());
  for (const auto& link : f.links) {
    for (int v : link) put_int(out, v);
  }
  put_uv(out, f.rels.size());
  for (const auto& rel : f.rels) {
    for (int v : rel) put_int(out, v);
  }
  put_uv(out, f.order.size());
  for (int v : f.order) put_int(out, v);
  return out;
}

}  // namespace dtx
}  // namespace m2
}  // namespace mc
