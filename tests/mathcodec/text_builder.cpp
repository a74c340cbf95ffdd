/*
 * Assembles small text frames by hand, with hints to match, and runs a region kind's own forward
 * transform over the sample to get its streams. Classes enter a frame in index order, Reparse
 * turns that draft into the parsed form, and the region functions set kind, program and body
 * before calling Forward. Hints reach the transform through the global mc::m2::g_hints. Text,
 * frame and hints describe the same lines, so a change to one needs the others changed too.
 */
#include "tests/mathcodec/text_builder.h"

#include <algorithm>
#include <memory>

#include "coders/mathcodec/lines/markup_transform.h"
#include "coders/mathcodec/lines/templates.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "tests/mathcodec/text_bytes.h"

namespace mctest {

using mc::tv::Fmt;
using mc::tv::Frame;
using mc::tv::Hints;

namespace {
// The kind's forward with the hints as discovery would leave them.
mc::m2::Streams Forward(const mc::m2::Region& r, const Hints& hints, const std::string& text) {
  mc::ResetState();
  // Only the address is stored, so the caller's hints must stay alive until forward returns.
  mc::m2::g_hints = const_cast<Hints*>(&hints);
  mc::m2::Streams streams;
  mc::m2::kind_of(r.kind).forward(*r.prog, U(text), text.size(), streams);
  mc::ResetState();
  return streams;
}
}  // namespace

Fmt Int() { return Fmt{}; }

Fmt Token(int width, int align) {
  Fmt f;
  f.type = 2;
  f.width = width;
  f.align = align;
  return f;
}

Fmt Fixed2() {
  Fmt f;
  f.type = 1;
  f.decimals = 2;
  f.lead_zero = 1;
  f.neg_zero = 1;
  f.exceptions = 1;
  return f;
}

Fmt Hex8() {
  Fmt f;
  f.type = 3;
  f.width = 8;
  f.zero_pad = 1;
  f.exceptions = 1;
  return f;
}

Fmt Date() {
  Fmt f;
  f.type = 6;
  return f;
}

mc::tv::Cls Class(const std::vector<std::pair<std::string, const Fmt*>>& parts) {
  mcvec<mc::tv::Part> t;
  for (const auto& [text, fmt] : parts) {
    if (fmt == nullptr) {
      mc::m2::tpl_lit(t, text);
    } else {
      mc::m2::tpl_slot(t, *fmt);
    }
  }
  mc::tv::Cls c = mc::m2::tpl_cls(t);
  // Step {1, s} decodes slot s; a class with three slots gets {1,0}, {1,1}, {1,2}.
  for (int s = 0; s < c.nslots; ++s) c.steps.emplace_back(1, s);
  return c;
}

mc::tv::Cls Misc() {
  mc::tv::Cls c;
  c.runs = true;
  return c;
}

Frame Reparse(Frame f, u64 len) {
  // Callers fill only the class list, so the count is set here, before writing.
  f.ncls = static_cast<int>(f.classes.size());
  const mcvec<u8> body = mc::m2::dtx::wr_text_body(f);
  mc::Rd rd{body.data(), body.data() + body.size()};
  return mc::tv::parse_body(rd, len);
}

LogCase Log(int token_mode, bool final_lf) {
  LogCase lc;
  const Fmt i = Int(), tok = Token(), fx = Fixed2(), hx = Hex8(), dt = Date();
  Frame f;
  // Push order fixes the indices that rec_cls, skels, order and line_cls use: 0 header, 1 data, 2
  // closing line, 3 catch-all.
  f.classes.push_back(Class({{"== run ", nullptr}, {"", &i}, {" has ", nullptr}, {"", &i}, {" ==", nullptr}}));
  mc::tv::Cls data = Class({{"", &dt}, {" ", nullptr}, {"", &tok}, {" v=", nullptr}, {"", &fx}, {" h=", nullptr},
                            {"", &hx}});
  // Slot 1 is the token, after the date in slot 0; slot_parts skips the literals between them.
  data.parts[data.slot_parts[1]].slot.tok_mode = token_mode;
  if (token_mode == 3) {
    mc::tv::Slot& s = data.parts[data.slot_parts[1]].slot;
    s.tok_byte = 0;
    s.tok_ctx = 2;
    s.ctx_map.assign(257, 0);
    s.ctx_map[256] = 1;
  }
  data.runs = true;
  data.lat_kinds = {0, 1};
  data.lat_args = {{0, 0, 0}, {0, 0, 0}};
  // Replaces the plain slot order from Class: the {0, k} steps place the two latents before slots
  // 0 and 2.
  data.steps = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {1, 2}, {1, 3}};
  f.classes.push_back(data);
  mc::tv::Cls end = Class({{"end ", nullptr}, {"", &i}});
  end.runs = true;
  f.classes.push_back(end);
  f.classes.push_back(Misc());
  f.rec_cls = 2;
  f.skels = {{{0, 1, 1}, {1, 0, 0}, {2, 1, 1}}, {{3, 2, 0}, {0, 1, 1}, {1, 0, 0}, {2, 1, 1}}};
  f.links = {{1, 0, 1}};
  f.order = {0, 1, 2, 3};
  // In run 2, v=1.5 lacks a decimal and h=123 lacks zero fill, so both need exceptions. Runs 1 and
  // 2 announce their true number of data lines, while run 3 announces 5 and has one.
  lc.text =
      "== run 1 has 2 ==\n"
      "2024-01-31 alpha v=1.25 h=12345678\n"
      "2024-02-01 beta v=-0.00 h=0000e00e\n"
      "end 7\n"
      "some misc line\n"
      "== run 2 has 1 ==\n"
      "2024-02-02 alpha v=1.5 h=123\n"
      "end 8\n"
      "== run 3 has 5 ==\n"
      "2024-02-03 gamma v=-3.10 h=00000001\n"
      "end 9\n"
      "end 10\n"
      "end 11\n";
  // One class index per line feed, 13 in all; the optional tail gets none.
  lc.hints.line_cls = {0, 1, 1, 2, 3, 0, 1, 2, 0, 1, 2, 2, 2};
  if (!final_lf) {
    lc.text += "tail without line feed";
  }
  lc.hints.const_counts = {{1}, {}, {1}, {}};
  lc.hints.latents = {{}, {{{1, 2}, {5, -6}}, {{4}, {3}}}, {}, {}};
  // Measured after the tail is appended, so hints and frame both cover it.
  lc.hints.len = lc.text.size();
  lc.frame = Reparse(f, lc.text.size());
  return lc;
}

TextRegionSet TextRegion(const LogCase& lc) {
  auto prog = std::make_shared<mc::m2::FT>();
  prog->frame = lc.frame;
  TextRegionSet r;
  r.region.len = lc.text.size();
  r.region.kind = 8;
  r.region.prog = prog;
  r.region.body = mc::m2::dtx::wr_text_body(lc.frame);
  r.streams = Forward(r.region, lc.hints, lc.text);
  return r;
}

TextRegionSet NlmapRegion(const std::string& text) {
  mcvec<u8> t;
  int subst = 0;
  int mode = 0;
  if (!mc::m2::dtx::markup_transform(U(text), text.size(), t, subst, mode)) mc::fail("no markup transform");
  Frame f;
  f.classes = {Misc()};
  f.order = {0};
  auto prog = std::make_shared<mc::m2::FN>();
  prog->sub = subst;
  prog->mode = mode;
  prog->tlen = t.size();
  prog->frame = Reparse(f, t.size());
  Hints h;
  // Hints and frame describe the transformed bytes in t, while the region's length and Forward's
  // input remain those of the original text.
  h.line_cls.assign(static_cast<size_t>(std::count(t.begin(), t.end(), '\n')), 0);
  h.const_counts = {{}};
  h.latents = {{}};
  h.len = t.size();
  TextRegionSet r;
  r.region.len = text.size();
  r.region.kind = 10;
  r.region.prog = prog;
  r.region.body = mc::m2::write_nlmap(*prog);
  r.streams = Forward(r.region, h, text);
  return r;
}

}  // namespace mctest
