// The program of a table region.
#include "coders/mathcodec/regions/table_program.h"

#include <algorithm>

namespace mc::m2 {

namespace {

// Writes and reads the stored program of a table region, and refuses one whose frame lacks the
// fixed class shape. read_table takes the version byte and for version 0 goes on to
// read_table_prog, which reads the fields in the order write_table_prog appends them. The layout
// is checked before the frame is parsed, because the frame's class count is then measured against
// the column count.
bool bad_row_byte(int b) { return b == '\n' || b == '\r'; }

// Classes 0 and 1 hold numeric slots only.
bool numbers_only(const tv::Cls& c) {
  return std::all_of(c.parts.begin(), c.parts.end(),
                     [](const tv::Part& p) { return !p.lit && p.slot.fmt.type != 2; });
}

void check_table_class(const tv::Cls& c) {
  if (!c.named || c.runs || c.origin >= 0) fail("table: a class without slots");
  if (!tv::steps_in_range(c)) fail("table: op out of range");
  if (!tv::slot_formats_in_range(c)) fail("table: format out of range");
}

void check_table_frame(const TF& tf) {
  const tv::Frame& f = tf.frame;
  // Column c owns class c + 3, so a table of two columns needs exactly five classes. This test
  // also has to come before c[0], c[1] and c[2] are indexed.
  if (static_cast<u64>(f.ncls) != tf.cols + 3) fail("table: class count");
  const mcvec<tv::Cls>& c = f.classes;
  if (c[0].nslots != 2 || static_cast<u64>(c[1].nslots) != tf.cols || c[2].nslots != 1) {
    fail("table: class shapes");
  }
  if (!numbers_only(c[0]) || !numbers_only(c[1])) fail("table: row classes hold numbers only");
  if (c[2].parts.size() != 1 || c[2].parts[0].lit || c[2].parts[0].slot.fmt.type != 2) {
    fail("table: the raw class is one token");
  }
  if (!tv::order_is_permutation(f) || f.order[0] != 0) fail("table: class order");
  for (const tv::Cls& cls : c) check_table_class(cls);
}

}  // namespace

void write_table_prog(mcvec<u8>& out, const TF& tf, const mcvec<u8>& frame_bytes) {
  out.push_back(static_cast<u8>(tf.delim));
  out.push_back(static_cast<u8>(tf.quote));
  out.push_back(static_cast<u8>(tf.flags));
  put_uv(out, tf.rows);
  put_uv(out, tf.cols);
  out.insert(out.end(), frame_bytes.begin(), frame_bytes.end());
}

void read_table_prog(Rd& rd, TF& tf) {
  tf.delim = rd.b();
  tf.quote = rd.b();
  tf.flags = rd.b();
  if (tf.flags > 3) fail("table: bad flags");
  tf.rows = rd.uv();
  tf.cols = rd.uv();
  // A delimiter equal to the quote, or either one being a line-end byte, would make the cutting of
  // rows ambiguous. A quote of 0 passes and turns quoting off in the parser.
  if (tf.cols < 1 || tf.cols > kMaxTableCols || tf.delim == tf.quote || bad_row_byte(tf.delim) ||
      bad_row_byte(tf.quote)) {
    fail("table: bad layout");
  }
  tf.frame = tv::parse_body(rd, 0);
  check_table_frame(tf);
}

std::shared_ptr<TF> read_table(Rd& rd) {
  auto tf = std::make_shared<TF>();
  tf->frame.rec_cls = -1;
  switch (rd.b()) {
    case 0:
      tf->ver = 0;
      read_table_prog(rd, *tf);
      tf->has_prog = true;
      break;
    case 1: tf->ver = 1; break;
    default: fail("table: unknown version");
  }
  return tf;
}

}  // namespace mc::m2
