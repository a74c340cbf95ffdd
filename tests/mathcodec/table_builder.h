// Table programs and regions for the tests and the fuzz seeds: a frame of
// the table's fixed classes over column templates, the program's bytes,
// and table regions with the streams the kind's forward writes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "coders/mathcodec/regions/table.h"
#include "tests/mathcodec/text_builder.h"

namespace mctest {

// A column template: a literal where the format is null, else a slot.
using Column = std::vector<std::pair<std::string, const mc::tv::Fmt*>>;

// Two exact decimals as a float column: print mode 0 the value's shortest
// decimals, mode 1 four decimals whose last two travel as the fine part.
mc::tv::Fmt Float2();

struct TableLayout {
  std::vector<Column> columns;
  int delim = ',';
  int quote = '"';
  int flags = 0;
  int version = 1;
  // The class order; empty: index order.
  std::vector<int> order;

  // The program for a region of `rows` rows, its bytes in `prog`.
  mc::m2::TF prog(u64 rows) const;
};

// A region of `text` under the layout (its rows counted by a parse), with
// the streams the kind's forward writes for it.
struct TableRegionSet {
  mc::m2::Region region;
  mc::m2::Streams streams;
};
TableRegionSet TableRegion(const TableLayout& layout, const std::string& text);

// A CSV sample with every feature the table kind codes: a header, quoted
// cells holding delimiters, doubled quotes and line ends, numbers, dates,
// float cells, empty cells, rows of the wrong width and CR LF rows in LF
// mode (raw cells), and no final line end when `open_end`.
struct TableCase {
  TableLayout layout;
  std::string text;
};
TableCase CsvSample(bool crlf, bool open_end);

}  // namespace mctest
