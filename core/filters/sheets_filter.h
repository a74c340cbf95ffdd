// Whole-file filter for spreadsheet worksheets. A worksheet repeats the same
// markup for every row and cell while only the values change; the filter
// splits it into a markup skeleton (each value replaced by one mark byte,
// closing tags shortened to "</>") and one value stream per kind of value
// (keyed by element and attribute, text keyed by element and cell column).
// Integer streams are coded as differences where that is shorter. The form
// is used only when it decodes back to every byte of the input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/common/types.h"

namespace mkav {

// Stands in the skeleton where a value was taken out.
inline constexpr u8 kSheetMark = 0x01;
// Separates the sections of the encoded form and ends every value item.
inline constexpr u8 kSheetSep = 0x03;

// Replaces `out` with the encoded form (skeleton, kSheetSep, one "count\n"
// line per stream, kSheetSep, the items). False, with `out` untouched, when
// the input holds a mark or separator byte or its markup is broken or
// mismatched.
bool XlsxEncode(const u8* data, u64 size, std::vector<u8>* out);

// Replaces `out` with the worksheet an encoded form stands for. False on any
// inconsistency, and as soon as the output would pass `limit` bytes (the
// encoded form can repeat values, so a few bytes may ask for a great many);
// `out` is then of no use.
bool XlsxDecode(const u8* data, u64 size, std::vector<u8>* out, u64 limit = ~u64{0});

// Writes the filtered file: 1 and the encoded form when encoding succeeds and
// decodes back exactly, else 0 and the input.
void XlsxFilterFile(const u8* data, u64 size, std::vector<u8>* out);

// Inverse of XlsxFilterFile; true only when the result has exactly
// `expected_size` bytes. Decoding stops as soon as it would pass that size.
bool XlsxUnfilterFile(const u8* data, u64 size, u64 expected_size, std::vector<u8>* out);

// The column letters of a cell reference (1 to 3 capitals followed by one or
// more digits and nothing else); empty for anything else.
std::string_view CellColumn(std::string_view ref);

// At the '<' at `position`: the position just after markup copied whole
// ("<!--" .. "-->", "<![CDATA[" .. "]]>", "<?" .. "?>", other "<!" .. ">"),
// 0 when the '<' starts no such markup, all ones when its closing text is
// missing.
u64 Special(const u8* data, u64 size, u64 position);

// Maps key texts to stream numbers in order of first appearance: open
// addressing with linear probing over a power-of-two slot count, doubled
// while the slots number fewer than twice the keys.
class KeyTable {
 public:
  KeyTable();
  // The stream number of `key`, giving it the next number when it is new.
  u64 Find(std::string_view key);
  u64 Size() const { return keys_; }

  static u64 Hash(std::string_view key);

 private:
  struct Slot {
    u64 hash = 0;
    u64 position = 0;  // in pool_
    u64 length = 0;
    u64 stream = 0;
    bool used = false;
  };
  u64 Place(u64 hash) const;
  void Grow();

  std::vector<Slot> slots_;
  std::string pool_;
  u64 keys_ = 0;
};

}  // namespace mkav
