/*
 * Builds sample field programs together with the record text each one describes, for use as test
 * input. A sample fills an FF with wraps, fields and templates, and FieldsProgram then adds the
 * column classes and derives the rest, so those lists must be complete before that call. Templates
 * refer to wraps and fields by index, and fields refer to columns by class and slot, so changing
 * the order of one list means adjusting the others. FieldsRegion turns a finished sample into a
 * region with its streams.
 */
#include "tests/mathcodec/fields_builder.h"

#include <memory>

namespace mctest {

using mc::m2::FF;
using mc::m2::FFld;
using mc::tv::Fmt;

namespace {

// The formats the samples use; made on first use, so that tests may build
// samples while their own statics are made.
const Fmt& IntFmt() {
  static const Fmt f = Int();
  return f;
}
const Fmt& TokFmt() {
  static const Fmt f = Token(0, 1);
  return f;
}
const Fmt& FixedFmt() {
  static const Fmt f = Fixed2();
  return f;
}

}  // namespace

FFld FieldChild(const std::string& name, int cls, int slot) {
  FFld f;
  f.name = name;
  f.col_cls = cls;
  f.col_slot = slot;
  return f;
}

FFld FieldLit(const std::string& open, const std::string& close, int cls, int slot) {
  // The opening text is stored in name, where a child element keeps its element name; kind tells
  // the two apart.
  FFld f = FieldChild(open, cls, slot);
  f.kind = 1;
  f.close = close;
  return f;
}

FFld FieldConst(FFld f, const std::string& text) {
  f.is_const = true;
  f.text = text;
  // The value comes from text, so no column is read and the column position goes back to 0.
  f.col_cls = f.col_slot = 0;
  return f;
}

mc::tv::Cls Columns(const std::vector<const Fmt*>& fmts) {
  std::vector<std::pair<std::string, const Fmt*>> parts;
  for (const Fmt* f : fmts) parts.emplace_back("", f);
  return Class(parts);
}

FF FieldsProgram(FF ff, std::vector<mc::tv::Cls> column_classes, std::vector<int> order) {
  mc::tv::Frame f;
  // This class takes index 0, so the caller's first class becomes 1 and fields with a column count
  // their classes from 1. Flag 2, gaps mode, adds a text slot for the gap.
  f.classes.push_back((ff.flags & 2) != 0 ? Columns({&IntFmt(), &TokFmt()}) : Columns({&IntFmt()}));
  for (auto& c : column_classes) f.classes.push_back(c);
  if (order.empty()) {
    for (size_t c = 0; c < f.classes.size(); ++c) order.push_back(static_cast<int>(c));
  }
  f.order.assign(order.begin(), order.end());
  ff.frame = Reparse(f, 0);
  ff.derive();
  // The program is written into b and s, so leftovers of an earlier call are dropped first.
  ff.b.clear();
  ff.s.clear();
  mc::m2::W2 w{ff.b, ff.s};
  mc::m2::write_fields_prog(w, ff, mc::m2::dtx::wr_text_body(ff.frame));
  ff.ver = 1;
  ff.has_prog = true;
  return ff;
}

FieldsCase FieldsChildren(bool last_sep) {
  FF ff;
  ff.nrec = 3;
  ff.sep = "\n";
  ff.flags = last_sep ? 1 : 0;
  ff.wraps = {{0, "row", ""}};
  ff.fields = {FieldChild("id", 1, 0), FieldChild("price", 1, 1), FieldChild("name", 2, 0),
               FieldConst(FieldChild("cur", 0, 0), "EUR")};
  // A template is a wrap index, a member separator and the field indexes in order. The second one
  // leaves out field 2, as the row without a name does; the third row has an empty name and still
  // uses the first template.
  ff.tpls = {{0, "", {0, 1, 2, 3}}, {0, "", {0, 1, 3}}};
  std::string text =
      "<row><id>1</id><price>2.50</price><name>tea</name><cur>EUR</cur></row>\n"
      "<row><id>2</id><price>-0.00</price><cur>EUR</cur></row>\n"
      "<row><id>3</id><price>n/a</price><name></name><cur>EUR</cur></row>";
  if (last_sep) text += "\n";
  return {last_sep ? "children, separator after the last" : "children",
          FieldsProgram(ff, {Columns({&IntFmt(), &FixedFmt()}), Columns({&TokFmt()})}), text};
}

FieldsCase FieldsAttributes() {
  FF ff;
  ff.nrec = 3;
  ff.sep = "\r\n";
  ff.flags = 1;
  ff.wraps = {{1, "<item", "/>"}};
  ff.fields = {FieldLit(" n=\"", "\"", 1, 0), FieldLit(" v=\"", "\"", 1, 1), FieldLit(" tag=\"", "\"", 2, 0)};
  // The second template puts field 2 (tag) before field 1 (v), as item 2 does.
  ff.tpls = {{0, "", {0, 1}}, {0, "", {0, 2, 1}}};
  return {"attributes", FieldsProgram(ff, {Columns({&IntFmt(), &IntFmt()}), Columns({&TokFmt()})}),
          "<item n=\"1\" v=\"10\"/>\r\n<item n=\"2\" tag=\"a>b\" v=\"-7\"/>\r\n<item n=\"3\" v=\"12\"/>\r\n"};
}

FieldsCase FieldsJson() {
  FF ff;
  ff.nrec = 4;
  ff.sep = "\n";
  ff.flags = 1;
  ff.wraps = {{1, "{", "}"}, {1, "{ ", " }"}};
  // The opening text includes the space after the colon, so the two spellings of "id" are separate
  // fields with separate columns.
  ff.fields = {FieldLit("\"id\": ", "", 1, 0), FieldLit("\"name\": \"", "\"", 1, 1), FieldLit("\"id\":", "", 2, 0),
               FieldLit("\"ok\":", "", 2, 1)};
  ff.tpls = {{0, ", ", {0, 1}}, {1, ",", {2, 3}}, {0, "", {}}};
  return {"json", FieldsProgram(ff, {Columns({&IntFmt(), &TokFmt()}), Columns({&IntFmt(), &TokFmt()})}),
          "{\"id\": 1, \"name\": \"a \\\"b\\\"\"}\n{ \"id\":2,\"ok\":true }\n{}\n{\"id\": 4, \"name\": \"\"}\n"};
}

FieldsCase FieldsGapped() {
  FF ff;
  ff.nrec = 3;
  ff.flags = 2;
  ff.wraps = {{0, "r", ""}, {1, "{", "}"}};
  // Both fields point to class 1, slot 0, so the values 5, 6 and 7 share one column although the
  // records have two forms.
  ff.fields = {FieldChild("a", 1, 0), FieldLit("\"a\":", "", 1, 0)};
  ff.tpls = {{0, "", {0}}, {1, "", {1}}};
  // The comment contains the openers of both wraps and must still count as gap text. Nothing lies
  // between the second and the third record, so that gap is empty.
  return {"gaps", FieldsProgram(ff, {Columns({&IntFmt()})}),
          "<r><a>5</a></r>\n<!-- <r> { -->\n{\"a\":6}<r><a>7</a></r>\n</root>\n"};
}

std::vector<FieldsCase> FieldsSamples() {
  return {FieldsChildren(false), FieldsChildren(true), FieldsAttributes(), FieldsJson(), FieldsGapped()};
}

TextRegionSet FieldsRegion(const FieldsCase& c) {
  TextRegionSet r;
  r.region.len = c.text.size();
  r.region.kind = 11;
  // The region gets its own copy of the program and does not depend on how long the sample lives.
  r.region.prog = std::make_shared<FF>(c.ff);
  r.region.body = {1};
  mc::m2::kind_of(11).forward(c.ff, reinterpret_cast<const u8*>(c.text.data()), c.text.size(), r.streams);
  return r;
}

}  // namespace mctest
