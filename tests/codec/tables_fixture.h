// Archive tables shaped like a real tree for the tables codec's tests:
// folders, files with shared extensions and whole-second times, permissions,
// a link, empty files, duplicates, a rebuilt file with every segment kind and
// its part entries, and streams including one with filtered sizes. The tables
// pass every check the archive reader applies.
#pragma once

#include <string>
#include <vector>

#include "core/common/leb128.h"
#include "core/container/archive_format.h"
#include "core/container/archive_records.h"

namespace kavtest {

struct TablesFixture {
  std::vector<mkav::Entry> entries;
  std::vector<mkav::Recipe> recipes;
  std::vector<mkav::StreamReport> streams;
};

inline TablesFixture MakeTablesFixture(int folders = 20, int files_per_folder = 12) {
  using mkav::u32;
  using mkav::u64;
  TablesFixture t;
  u64 seed = 12345;
  auto next = [&seed](u64 range) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % range;
  };
  auto add = [&t](mkav::Entry e) {
    t.entries.push_back(std::move(e));
    return static_cast<u32>(t.entries.size() - 1);
  };
  const char* extensions[] = {".c", ".h", ".txt", "", ".png", ".so"};
  const mkav::u8 classes[] = {0, 0, 0, 4, 2, 5};
  const mkav::i64 epoch = 1700000000;
  mkav::StreamReport text, other, sheets;
  text.file_class = 0;
  other.file_class = 4;
  sheets.file_class = 0;
  sheets.filter = 12;
  mkav::Entry root;
  root.name = "src";
  root.is_dir = true;
  add(root);
  for (int d = 0; d < folders; ++d) {
    mkav::Entry dir;
    dir.name = "src/dir" + std::to_string(d);
    dir.is_dir = true;
    dir.mtime = (epoch + static_cast<mkav::i64>(next(100))) * 1000000000;
    add(dir);
    for (int f = 0; f < files_per_folder; ++f) {
      const int kind = d == 0 && f == 0 ? 0 : static_cast<int>(next(6));
      mkav::Entry e;
      e.name = dir.name + "/file" + std::to_string(f) + extensions[kind];
      e.size = 1 + next(3000);
      e.mtime = (epoch + static_cast<mkav::i64>(next(50))) * 1000000000;
      e.permissions = kind == 5 ? 0755 : 0644;
      e.file_class = classes[kind];
      const u32 i = add(e);
      (kind < 3 ? text : other).members.push_back(i);
      (kind < 3 ? text : other).size += e.size;
    }
  }
  // A duplicate, an empty file, a link and a worksheet.
  mkav::Entry dup = t.entries[text.members[0]];
  dup.name = "src/copy.c";
  dup.duplicate_of = text.members[0];
  add(dup);
  mkav::Entry empty;
  empty.name = "src/empty";
  add(empty);
  mkav::Entry link;
  link.name = "src/latest";
  link.link = "dir0/file0.c";
  link.permissions = 0777;
  add(link);
  mkav::Entry sheet;
  sheet.name = "src/xl/worksheets/sheet1.xml";
  sheet.size = 5000;
  const u32 sheet_index = add(sheet);
  sheets.members.push_back(sheet_index);
  sheets.filtered_sizes.push_back(1200);
  sheets.size = 1200;

  // A rebuilt file made of every segment kind, then its part entries.
  mkav::Entry rebuilt;
  rebuilt.name = "src/bundle.zip";
  rebuilt.size = 10 + 100 + 50 + 30 + 40 + 60;
  rebuilt.rebuilt = true;
  const u32 rebuilt_index = add(rebuilt);
  std::vector<u32> parts;
  const u64 part_sizes[] = {10 + 20 + 5 + 7, 300, 200, 150, 80, 90};
  for (int p = 0; p < 6; ++p) {
    mkav::Entry part;
    part.name = "src/bundle.zip.part" + std::to_string(p);
    part.size = part_sizes[p];
    part.part = true;
    parts.push_back(add(part));
    other.members.push_back(parts.back());
    other.size += part.size;
  }
  mkav::Recipe r;
  r.entry = rebuilt_index;
  r.base = parts[0];
  r.crc = 0xA1B2C3D4;
  mkav::RecipeSegment literal;
  literal.length = 10;
  mkav::RecipeSegment deflated;
  deflated.from_part = true;
  deflated.part = parts[1];
  deflated.params = {6, 8, 15, false};
  deflated.length = 100;
  mkav::RecipeSegment more;
  more.continued = true;
  more.length = 50;
  mkav::RecipeSegment preflate;
  preflate.from_part = preflate.preflate = true;
  preflate.part = parts[2];
  preflate.base_length = 20;
  preflate.length = 30;
  mkav::RecipeSegment record;
  record.from_part = record.rebuild = true;
  record.part = parts[3];
  record.base_length = 5;
  record.length = 40;
  mkav::RecipeSegment joined;
  joined.from_part = joined.rebuild = true;
  joined.parts = {parts[4], parts[5]};
  joined.part = parts[4];
  joined.base_length = 7;
  joined.length = 60;
  r.segments = {literal, deflated, more, preflate, record, joined};
  t.recipes.push_back(r);
  t.streams = {text, other, sheets};
  return t;
}

// The three tables without header and CRC.
inline std::vector<mkav::u8> FrontBody(const TablesFixture& t) {
  const std::vector<mkav::u8> image = mkav::WriteTables(t.entries, t.recipes, t.streams, 1);
  return std::vector<mkav::u8>(image.begin() + 7, image.end() - 4);
}

// An index body: the plain image, then one stored block per stream laid out
// as the writer lays them out, directly after the front.
inline std::vector<mkav::u8> IndexBody(const TablesFixture& t) {
  std::vector<mkav::u8> body = mkav::WriteTables(t.entries, t.recipes, t.streams, 1);
  mkav::u64 offset = body.size();
  mkav::PutLeb128(body, t.streams.size());
  for (std::size_t s = 0; s < t.streams.size(); ++s) {
    const mkav::u64 size = t.streams[s].size;
    std::vector<mkav::u8> record;
    mkav::PutLeb128(record, s);
    mkav::PutLeb128(record, size);
    mkav::PutLeb128(record, size);
    offset += 1 + record.size() + 4;
    body.push_back(0);
    body.insert(body.end(), record.begin(), record.end());
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<mkav::u8>(0x5A + s + i));
    mkav::PutLeb128(body, offset);
    offset += size;
  }
  return body;
}

}  // namespace kavtest
