// Delimited tables as exported data looks: a header, then rows of an id, a
// date, a name, an amount, a count, a remark and a status, under any
// delimiter. Optionally the remarks are quoted now and then and hold the
// delimiter and doubled quotes, every line ends in CR LF, some rows have the
// wrong width or a CR LF among LF lines, and the last line has no end.
#pragma once

#include <cstdio>
#include <string>

#include "core/common/types.h"

namespace kavtest {

struct DelimitedShape {
  char delim = ',';
  mkav::u64 rows = 600;
  bool quoted = true;    // quoted remarks with the delimiter and doubled quotes
  bool crlf = false;     // every line ends in CR LF
  bool odd_rows = true;  // an extra field every 97th row; in LF files a CR LF every 89th
  bool final_eol = false;
  mkav::u32 seed = 1;
};

inline std::string DelimitedTable(const DelimitedShape& shape) {
  static const char* const kNames[] = {"Ada", "Bela", "Chen", "Dora", "Emil", "Fatou", "Gus", "Hana"};
  static const char* const kStatus[] = {"open", "paid", "late", "void"};
  const std::string eol = shape.crlf ? "\r\n" : "\n";
  const std::string d(1, shape.delim);
  mkav::u32 state = shape.seed * 2654435761u + 1;
  const auto next = [&state](mkav::u32 n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  };
  std::string s = "id" + d + "date" + d + "name" + d + "amount" + d + "count" + d + "remark" + d + "status" + eol;
  for (mkav::u64 i = 0; i < shape.rows; ++i) {
    const mkav::u32 cents = next(500000);
    std::string remark = "item " + std::to_string(next(40));
    if (shape.quoted && i % 7 == 3) {
      remark = "\"" + remark + d + " see \"\"note " + std::to_string(i % 5) + "\"\"\"";
    }
    char date[16];
    std::snprintf(date, sizeof date, "2026-%02u-%02u", static_cast<unsigned>(i / 60 % 12 + 1),
                  static_cast<unsigned>(i / 2 % 28 + 1));
    s += std::to_string(10000 + i * 3) + d + date + d + kNames[next(8)] + d + std::to_string(cents / 100) +
         "." + std::to_string(cents % 100 / 10) + std::to_string(cents % 10) + d + std::to_string(next(12)) +
         d + remark + d + kStatus[next(4)];
    if (shape.odd_rows && i % 97 == 50) s += d + "extra";
    const bool last = i + 1 == shape.rows;
    if (last && !shape.final_eol) break;
    s += shape.odd_rows && !shape.crlf && i % 89 == 20 ? "\r\n" : eol;
  }
  return s;
}

}  // namespace kavtest
