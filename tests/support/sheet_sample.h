// A worksheet in the shape spreadsheet programs write it: a header, rows of
// cells with styles, numbers, shared strings and inline strings, a comment
// and merged cells.
#pragma once

#include <string>
#include <vector>

#include "core/common/types.h"

namespace kavtest {

// `rows` rows of four cells (a styled number, a shared string, a fraction and
// an inline string); `seed` varies the numbers.
inline std::vector<mkav::u8> SheetSample(int rows, int seed) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<dimension ref=\"A1:D" + std::to_string(rows) + "\"/><sheetData>";
  for (int r = 1; r <= rows; ++r) {
    const std::string n = std::to_string(r);
    s += "<row r=\"" + n + "\" spans=\"1:4\">";
    s += "<c r=\"A" + n + "\" s=\"1\"><v>" + std::to_string(1000 + r * 7 * seed) + "</v></c>";
    s += "<c r=\"B" + n + "\" t=\"s\"><v>" + std::to_string((r * seed) % 13) + "</v></c>";
    s += "<c r=\"C" + n + "\"><v>" + std::to_string(r * 0.25) + "</v></c>";
    s += "<c r=\"D" + n + "\" t=\"inlineStr\"><is><t>item " + n + " &amp; more</t></is></c>";
    s += "</row>\n";
  }
  s += "</sheetData><!-- end --><mergeCells count=\"1\"><mergeCell ref=\"A1:B1\" /></mergeCells>"
       "</worksheet>";
  return std::vector<mkav::u8>(s.begin(), s.end());
}

}  // namespace kavtest
