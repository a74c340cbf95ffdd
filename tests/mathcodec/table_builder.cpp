/*
 * Builds table programs, a sample CSV text and the region the table kind makes of a text.
 * TableRegion parses the text with a zero-row program to learn its row count, then rebuilds the
 * program with that count and runs kind 12's write and forward on it.
 */
#include "tests/mathcodec/table_builder.h"

#include <memory>

#include "coders/mathcodec/numerics/thread_state.h"
#include "tests/mathcodec/text_bytes.h"

namespace mctest {

using mc::tv::Fmt;

Fmt Float2() {
  Fmt f;
  f.type = 5;
  f.decimals = 2;
  f.lead_zero = 1;
  f.ext = 1;
  f.mode_count = 2;
  f.mode_kind[0] = 0;
  f.mode_kind[1] = 5;
  f.mode_extra[1] = 2;
  return f;
}

mc::m2::TF TableLayout::prog(u64 rows) const {
  // Static because the classes hold pointers to these formats, which must outlive the call.
  static const Fmt kInt = Int();
  static const Fmt kToken = Token();
  mc::m2::TF tf;
  tf.ver = version;
  tf.has_prog = true;
  tf.delim = delim;
  tf.quote = quote;
  tf.flags = flags;
  tf.rows = rows;
  tf.cols = columns.size();
  mc::tv::Frame f;
  f.rec_cls = -1;
  // Three fixed classes come first, so column i gets class 3 + i. An explicit `order` has to use
  // this numbering.
  f.classes.push_back(Class({{"", &kInt}, {"", &kInt}}));
  f.classes.push_back(Class(Column(columns.size(), {"", &kInt})));
  f.classes.push_back(Class({{"", &kToken}}));
  for (const Column& c : columns) f.classes.push_back(Class(c));
  f.ncls = static_cast<int>(f.classes.size());
  f.nnamed = f.ncls;
  if (order.empty()) {
    for (int c = 0; c < f.ncls; ++c) f.order.push_back(c);
  } else {
    f.order.assign(order.begin(), order.end());
  }
  tf.frame = Reparse(f, 0);
  mc::m2::write_table_prog(tf.prog, tf, mc::m2::dtx::wr_text_body(tf.frame));
  return tf;
}

TableRegionSet TableRegion(const TableLayout& layout, const std::string& text) {
  mc::m2::TParsed parsed;
  const mc::m2::TF probe = layout.prog(0);
  if (!mc::m2::table_parse(probe, U(text), text.size(), parsed, 0)) mc::fail("the sample does not parse");
  auto tf = std::make_shared<mc::m2::TF>(layout.prog(parsed.row_kinds.size()));
  TableRegionSet r;
  r.region.len = text.size();
  r.region.kind = 12;
  r.region.prog = tf;
  mc::m2::kind_of(12).write(*tf, r.region.body);
  // Reset before forward, so that state left by earlier calls cannot shape the streams.
  mc::ResetState();
  mc::m2::kind_of(12).forward(*tf, U(text), text.size(), r.streams);
  return r;
}

TableCase CsvSample(bool crlf, bool open_end) {
  static const Fmt kInt = Int();
  static const Fmt kToken = Token();
  static const Fmt kDate = Date();
  static const Fmt kFixed = Fixed2();
  static const Fmt kFloat = Float2();
  TableCase tc;
  tc.layout.columns = {{{"", &kInt}},
                       {{"", &kToken}},
                       {{"", &kDate}},
                       {{"", &kFixed}},
                       {{"#", nullptr}, {"", &kInt}},
                       {{"", &kFloat}}};
  // Bit 0 marks CR LF line ends, bit 1 a last row without a line end; the text below must agree
  // with both.
  tc.layout.flags = (crlf ? 1 : 0) | (open_end ? 2 : 0);
  const std::string end = crlf ? "\r\n" : "\n";
  // Rows that strain the parse: quoted cells holding a comma, quotes or a line break, empty cells,
  // rows of three and seven cells against six columns, the integer 2^56, and February 30.
  const std::string rows[] = {
      "id,name,day,amount,ref,ratio",
      "1,alpha,2024-01-31,1.25,#7,0.5",
      "2,\"beta, gamma\",2024-02-01,-0.00,#8,1.25",
      "3,\"say \"\"hi\"\"\",2024-02-02,,#9,2.1250",
      "4,\"two\nlines\",,3.10,x9,",
      "5,,2024-02-04,7.00,#10,3",
      "6,short,row",
      "7,a,2024-02-05,0.10,#11,0.75,extra",
      "72057594037927936,big,2024-02-06,1.00,#-0,1.5",
      ",\"\",2024-02-30,abc,#12,1e5",
      "8,last,2024-02-07,2.00,#13,4.5",
  };
  for (const std::string& row : rows) tc.text += row + end;
  // An LF row inside CR LF rows, and the other way round.
  tc.text += crlf ? "9,odd,2024-02-08,1.00,#14,0.25\n" : "9,odd,2024-02-08,1.00,#14,0.25\r\n";
  // Added apart from the loop so that its line end can be left off.
  tc.text += "10,tail,2024-02-09,5.55,#15,6.5";
  if (!open_end) tc.text += end;
  return tc;
}

}  // namespace mctest
