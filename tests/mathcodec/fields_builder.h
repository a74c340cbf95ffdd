// Fields programs and regions for the tests and the fuzz seeds: fields of
// the three record forms, column classes, a program as discovery leaves it
// (program bytes to travel in the streams), and sample regions of child-
// element, attribute and brace records, one in gaps mode.
#pragma once

#include <string>
#include <vector>

#include "coders/mathcodec/regions/fields.h"
#include "tests/mathcodec/text_builder.h"

namespace mctest {

// A child element's field: "<name>" value "</name>".
mc::m2::FFld FieldChild(const std::string& name, int cls, int slot);
// A field between literal texts, as attributes and brace members have.
mc::m2::FFld FieldLit(const std::string& open, const std::string& close, int cls, int slot);
// The field made constant: `text` in every record.
mc::m2::FFld FieldConst(mc::m2::FFld f, const std::string& text);
// A column class of the given slot formats, every slot decoded in order.
mc::tv::Cls Columns(const std::vector<const mc::tv::Fmt*>& fmts);

// Completes `ff`: class 0 (the template id, and the gap text in gaps mode)
// before `column_classes`, the decode order (0, 1, ... unless given), the
// frame as the reader sees it, the derived lists and the version-1
// program bytes.
mc::m2::FF FieldsProgram(mc::m2::FF ff, std::vector<mc::tv::Cls> column_classes, std::vector<int> order = {});

struct FieldsCase {
  std::string name;
  mc::m2::FF ff;
  std::string text;
};
// Child-element records (two templates, a constant child, a decimal column
// with an exception and a negative zero, a text column; with `last_sep` a
// separator after the last record too).
FieldsCase FieldsChildren(bool last_sep);
// Self-closing records with attributes in two orders.
FieldsCase FieldsAttributes();
// One-line JSON objects: quoted and bare values, two member separators, an
// empty object.
FieldsCase FieldsJson();
// Gaps mode: comments between records and text after the last.
FieldsCase FieldsGapped();
std::vector<FieldsCase> FieldsSamples();

// The region (body: version 1) with the streams the kind's forward writes.
TextRegionSet FieldsRegion(const FieldsCase& c);

}  // namespace mctest
