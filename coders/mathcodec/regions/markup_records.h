// The one parser of the markup records a fields region is made of: an
// element whose children are simple elements ("<r><a>1</a><b>x</b></r>"),
// an element with attributes ("<r a=\"1\" b=\"x\"/>") and a one-line brace
// record of key/value members ("{\"a\": 1, \"b\": \"x\"}"). Discovery uses
// it to find a run of records, the fields kind to cut a region into records
// again. Nothing is copied: every piece is a view into the parsed bytes, and
// a record's pieces spell exactly its bytes.
#pragma once

#include <string_view>

#include "coders/mathcodec/numerics/basics.h"

namespace mc::m2 {

// One member of a record: the markup before its value, the value as it
// stands (escapes left alone) and the markup after it.
struct PItem {
  std::string_view prefix;
  std::string_view value;
  std::string_view suffix;
};

// One parsed record: `open`, then each member's prefix, value and suffix
// with `sep` between members (brace records only; all separators of a
// record are the same text), then `close`.
struct PRec {
  std::string_view open;
  std::string_view close;
  std::string_view sep;
  mcvec<PItem> items;
};

// Parses the record that begins exactly at `pos` and ends at or before `n`;
// on success sets `pos` just past it. False leaves `pos` alone and `rec`
// unspecified. Reads no byte at or past `n`.
bool parse_rec(const u8* p, u64 n, u64& pos, PRec& rec);

// Cuts bytes 0 .. `n` into records and the gaps after them: a record must
// start at 0, and gap k runs from the end of record k to the next place a
// record parses (the last gap to `n`, possibly empty). `reserve` above 0
// reserves that many entries in both lists. With `min_share` above 0 the
// cut is refused once records end past 256 KiB while the bytes of the
// records after the first stay below `min_share` of the bytes examined.
bool parse_region_gaps(const u8* p, u64 n, mcvec<PRec>& recs, mcvec<std::string_view>& gaps, u64 reserve,
                       double min_share);

}  // namespace mc::m2
