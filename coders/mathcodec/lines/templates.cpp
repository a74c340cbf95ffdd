// Line templates of literal text and value slots.
#include "coders/mathcodec/lines/templates.h"

#include "coders/mathcodec/lines/format_inference.h"

namespace mc::m2 {

void tpl_lit(mcvec<tv::Part>& t, std::string_view text) {
  if (text.empty()) return;
  // Merging is more than tidiness: parse_row ends an open text slot at the next part's literal,
  // and a split literal would let it stop at a shorter, earlier match.
  if (!t.empty() && t.back().lit) {
    t.back().text.append(text);
    return;
  }
  tv::Part part;
  part.lit = true;
  part.text.assign(text);
  t.push_back(std::move(part));
}

void tpl_slot(mcvec<tv::Part>& t, const tv::Fmt& f) {
  tv::Part part;
  part.lit = false;
  part.slot.fmt = f;
  t.push_back(std::move(part));
}

void tpl_span(mcvec<tv::Part>& t, const mcvec<std::string_view>& samples, int width) {
  const std::string_view first = samples[0];
  for (std::string_view s : samples) {
    // One differing sample is enough to make the column a slot.
    if (s != first) {
      tpl_slot(t, fit_slot_fmt(samples, width));
      return;
    }
  }
  tpl_lit(t, first);
}

tv::Cls tpl_cls(const mcvec<tv::Part>& t) {
  tv::Cls c;
  c.named = true;
  c.runs = false;
  c.origin = -1;
  c.parts = t;
  for (size_t i = 0; i < t.size(); ++i) {
    // Maps slot numbers to part numbers: literal, slot, literal, slot gives {1, 3}.
    if (!t.data()[i].lit) c.slot_parts.push_back(static_cast<int>(i));
  }
  c.nslots = static_cast<int>(c.slot_parts.size());
  return c;
}

namespace dtx {

void TplInfo::set(const mcvec<tv::Part>& t) {
  parts = t;
  cls = tpl_cls(t);
  // Sized from the new class, so `cls` must be set first; the extra entry keeps the buffers
  // non-empty for a template without slots.
  const size_t n = static_cast<size_t>(cls.nslots) + 1;
  cells.assign(n, tv::Cell{});
  tokens.assign(n, std::string());
  exc_texts.assign(n, std::string());
}

}  // namespace dtx
}  // namespace mc::m2
