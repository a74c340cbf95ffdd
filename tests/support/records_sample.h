// Runs of one-line records as exported data looks: JSON objects, XML
// elements with one child element per field, or self-closing XML elements
// with one attribute per field. Every record has an id, a date, a price, a
// count, a name and a currency that never changes; the name and the count
// are left out now and then, so records come in several shapes. Optionally
// text stands before and after the run, and comments stand between some
// records.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/common/types.h"

namespace kavtest {

enum class RecordForm { kJson, kChildren, kAttributes };

struct RecordShape {
  RecordForm form = RecordForm::kJson;
  mkav::u64 rows = 600;
  std::string head;      // before the first record
  std::string tail;      // after the last record's line end
  bool comments = false;  // a comment line after every 13th record
  mkav::u32 seed = 1;
};

inline std::string RecordLine(RecordForm form, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string s;
  switch (form) {
    case RecordForm::kJson:
      s = "{";
      for (size_t i = 0; i < fields.size(); ++i) {
        const bool number = fields[i].second.find_first_not_of("0123456789.-") == std::string::npos;
        s += (i > 0 ? ", \"" : "\"") + fields[i].first + "\": " +
             (number ? fields[i].second : "\"" + fields[i].second + "\"");
      }
      return s + "}";
    case RecordForm::kChildren:
      s = "<row>";
      for (const auto& [k, v] : fields) s += "<" + k + ">" + v + "</" + k + ">";
      return s + "</row>";
    case RecordForm::kAttributes:
      s = "<row";
      for (const auto& [k, v] : fields) s += " " + k + "=\"" + v + "\"";
      return s + "/>";
  }
  return s;
}

inline std::string RecordRun(const RecordShape& shape) {
  static const char* const kNames[] = {"Ada", "Bela", "Chen", "Dora", "Emil", "Fatou", "Gus", "Hana"};
  mkav::u32 state = shape.seed * 2654435761u + 1;
  const auto next = [&state](mkav::u32 n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  };
  std::string s = shape.head;
  for (mkav::u64 i = 0; i < shape.rows; ++i) {
    const mkav::u32 cents = next(500000);
    char date[16];
    std::snprintf(date, sizeof date, "2026-%02u-%02u", static_cast<unsigned>(i / 60 % 12 + 1),
                  static_cast<unsigned>(i / 2 % 28 + 1));
    std::vector<std::pair<std::string, std::string>> fields = {{"id", std::to_string(10000 + i * 3)}, {"date", date}};
    if (next(3) != 0) fields.emplace_back("name", kNames[next(8)]);
    fields.emplace_back("price", std::to_string(cents / 100) + "." + std::to_string(cents % 100 / 10) +
                                     std::to_string(cents % 10));
    if (next(4) != 0) fields.emplace_back("count", std::to_string(next(12)));
    fields.emplace_back("cur", "EUR");
    s += RecordLine(shape.form, fields) + "\n";
    if (shape.comments && i % 13 == 5) {
      s += shape.form == RecordForm::kJson ? "// batch " + std::to_string(i) + "\n"
                                           : "<!-- batch " + std::to_string(i) + " -->\n";
    }
  }
  return s + shape.tail;
}

}  // namespace kavtest
