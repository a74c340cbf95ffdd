// Fuzzes the readers of the math codec's program pieces and its value
// texts. The first byte picks the reader: a stage list, a slot header (and
// what it reads back as after writing it again), an expression tree, a key
// list, a string pair, a slot's format applied to the remaining bytes as
// a field text (parse, then print, within the printer's size), a text frame
// (and what it reads back as after writing it again), an nlmap program, a
// table program, a tuple program, or a fields program inline behind its
// version byte or over two streams (each read back after writing it again).
#include <cstring>
#include <stdexcept>

#include "coders/mathcodec/lines/rows.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/regions/fields_program.h"
#include "coders/mathcodec/regions/float_cells.h"
#include "coders/mathcodec/regions/table_program.h"
#include "coders/mathcodec/regions/tuple_program.h"

namespace {

using mc::Rd;
using mc::u8;

// A slot that reads back must read the same after writing it again, where
// its stages can be written at all.
void SlotAgain(const mc::tv::Slot& slot) {
  std::vector<u8> out;
  try {
    mc::m2::dtx::wr_tslot(out, slot);
  } catch (const std::runtime_error&) {
    return;
  }
  Rd rd{out.data(), out.data() + out.size()};
  if (!(mc::tv::rd_slot(rd) == slot) || rd.cur != rd.end) __builtin_trap();
}

// A frame is written without checks, so one that reads back must read the
// same after writing it again, where its stages can be written at all.
void FrameAgain(const mc::tv::Frame& frame) {
  mc::mcvec<u8> out;
  try {
    out = mc::m2::dtx::wr_text_body(frame);
  } catch (const std::runtime_error&) {
    return;
  }
  Rd rd{out.data(), out.data() + out.size()};
  if (!(mc::tv::parse_body(rd, frame.len) == frame) || rd.cur != rd.end) __builtin_trap();
}

// A fields program is written without checks, so one that reads back must
// read the same after writing it again (as two streams), where its frame's
// stages can be written at all.
void FieldsAgain(const mc::m2::FF& ff) {
  mc::mcvec<u8> frame;
  try {
    frame = mc::m2::dtx::wr_text_body(ff.frame);
  } catch (const std::runtime_error&) {
    return;
  }
  mc::mcvec<u8> b, s, b2, s2;
  mc::m2::W2 w{b, s}, w2{b2, s2};
  mc::m2::write_fields_prog(w, ff, frame);
  Rd rb{b.data(), b.data() + b.size()}, rs{s.data(), s.data() + s.size()};
  mc::m2::R2 r{rb, rs};
  mc::m2::FF back;
  try {
    mc::m2::read_fields_prog(r, back);
  } catch (const std::runtime_error&) {
    __builtin_trap();
  }
  mc::m2::write_fields_prog(w2, back, frame);
  if (b2 != b || s2 != s || rb.cur != rb.end || rs.cur != rs.end || !(back.frame == ff.frame) ||
      back.tpl_cls != ff.tpl_cls) {
    __builtin_trap();
  }
}

void Text(Rd& rd) {
  mc::tv::Cls cls;
  cls.parts.resize(1);
  cls.parts[0].lit = false;
  cls.parts[0].slot = mc::tv::rd_slot(rd);
  const mc::tv::Fmt& fmt = cls.parts[0].slot.fmt;
  const char* text = reinterpret_cast<const char*>(rd.cur);
  const mc::u64 len = static_cast<mc::u64>(rd.end - rd.cur);
  mc::i64 value = 0;
  bool neg = false;
  char buf[256];
  // A line of one slot: a value it yields prints back to the whole line.
  mc::mcvec<mc::tv::Cell> cells(1);
  mc::mcvec<std::string> tokens(1), raws(1);
  if (mc::tv::parse_row(cls, text, len, cells, tokens, raws) && fmt.type != 2 && cells[0].exc < 0) {
    const char* end = mc::m2::table_render(fmt, cells[0].value, cells[0].neg != 0, buf);
    if (static_cast<mc::u64>(end - buf) != len || std::memcmp(buf, text, len) != 0) __builtin_trap();
  }
  if (mc::tv::parse_val(fmt, text, len, value, neg)) {
    if (mc::tv::render_value(fmt, value, neg, buf) - buf > 64) __builtin_trap();
  }
  // A float cell found for the text prints it back exactly.
  mc::i64 fine = 0;
  int mode = 0;
  if (fmt.ext == 1 && mc::tv::fp_parse(fmt, text, len, value, mode, fine, len > 0 ? text[0] % 4 : -1)) {
    const char* end = mc::tv::fp_render(fmt, value, mode, fine, buf);
    if (static_cast<mc::u64>(end - buf) != len || std::memcmp(buf, text, len) != 0) __builtin_trap();
  }
  mc::m2::dtx::FPRep rep;
  mc::m2::dtx::fp_rep(std::string_view(text, len), rep);
  mc::i64 any = 0;
  std::memcpy(&any, text, len < 8 ? len : 8);
  if (mc::tv::render_value(fmt, any, len > 8 && (text[8] & 1) != 0, buf) - buf > 64) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  if (size < 1) return 0;
  Rd rd{data + 1, data + size};
  mc::tv::prev_spec() = mc::kFreshSpec;
  try {
    switch (data[0] % 12) {
      case 0: {
        mc::mcvec<mc::tv::TStage> stages;
        mc::tv::rd_stages(rd, stages);
        break;
      }
      case 1: SlotAgain(mc::tv::rd_slot(rd)); break;
      case 2: {
        mc::mcvec<mc::tv::ExNode> nodes;
        mc::tv::rd_expr(rd, nodes);
        break;
      }
      case 3: {
        mc::mcvec<mc::tv::Key> keys;
        mc::tv::rd_keys(rd, keys);
        break;
      }
      case 4: {
        const mc::u64 half = (size - 1) / 2;
        Rd b{data + 1, data + 1 + half}, s{data + 1 + half, data + size};
        mc::m2::R2 r{b, s};
        while (r.b.cur < r.b.end) mc::m2::rd_str(r);
        break;
      }
      case 5: Text(rd); break;
      case 6: FrameAgain(mc::tv::parse_body(rd, size)); break;
      case 7: mc::m2::read_nlmap(rd, size); break;
      case 8: mc::m2::read_table(rd); break;
      case 10: {
        const auto ff = mc::m2::read_fields(rd);
        if (ff->has_prog) FieldsAgain(*ff);
        break;
      }
      case 11: {
        const mc::u64 half = (size - 1) / 2;
        Rd b{data + 1, data + 1 + half}, s{data + 1 + half, data + size};
        mc::m2::R2 r{b, s};
        mc::m2::FF ff;
        mc::m2::read_fields_prog(r, ff);
        FieldsAgain(ff);
        break;
      }
      default: mc::m2::read_tuple(rd, size); break;
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
