// Fields discovery: a segment holding a long run of markup or brace records
// whose members vary from record to record becomes a fields region, with
// raw regions for the text before and after the run. The pieces below are
// the decisions on the run and on its record shapes, exposed for tests.
#pragma once

#include <string_view>

#include "coders/mathcodec/regions/markup_records.h"
#include "coders/mathcodec/stream/program.h"

namespace mc::m2::dtx {

// A run of records: bytes [start, end) of the segment, the separator
// between records (mode 0 or 1) or the gaps after them (mode 2).
struct FieldRun {
  u64 start = 0;
  u64 end = 0;
  std::string_view sep;
  int mode = 0;  // the bits of `FF::flags`
  mcvec<PRec> recs;
  mcvec<std::string_view> gaps;
};

// Finds the run: the first record within the first 64 KiB followed, after
// a separator of at most 8 blank, line-end or comma bytes, by a second;
// then records joined by that separator while they last, or, when those
// are fewer than 64 or cover less than 0.9 of the segment, records with
// any gaps up to the segment's end. False when neither run qualifies.
bool find_field_run(const u8* data, u64 len, FieldRun& run);

// Whether the records' template numbers vary enough to be worth a fields
// region: more than one template, none used by 95 % of the records.
bool templates_vary(const mcvec<i64>& template_ids, u64 templates);

// Fields discovery as the driver calls it: fills `out` with a program for
// the whole segment and returns true when it found one worth taking;
// `option` is always false there.
bool discover_fields_impl(const u8* data, u64 len, Prog& out, bool option);

// Test-only: with `on` false, fields discovery finds nothing, so that a
// test or a benchmark can weigh what it gains. On by default.
void set_fields_discovery(bool on);

}  // namespace mc::m2::dtx
