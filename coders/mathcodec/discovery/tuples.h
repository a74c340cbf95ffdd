// Tuple discovery: whether a segment (or its front part) is a chain of
// length-prefixed records, and if so the tuple program that codes it. The
// body finds the chain, settles the record layout and the header and extra
// byte predictions, cuts the payloads into strings and fixed runs and picks
// every field's coding; the trial prices the candidate on its first 128 KiB
// of records and, when it is cheap enough to be used, packs that prefix and
// decodes it back.
#pragma once

#include "coders/mathcodec/regions/tuple.h"

namespace mc::m2 {

// The program bytes of a chain and the chain's bounds inside the first MiB
// of the segment.
struct TupleFound {
  mcvec<u8> body;
  u64 start = 0;
  u64 end = 0;
};

// Records used for column statistics.
inline constexpr u64 DROWS = 5000;

// True, with `found` filled, when the segment starts a chain of records
// whose payloads hold a length-prefixed string in at least one header group
// and cut cleanly into the layout found (95 % of the records). Failures of
// the program writer throw through `fail`.
bool discover_tuple_body(const u8* data, u64 len, TupleFound& found, bool trace);

// True, with the candidate regions in `prog` (raw before, tuple, raw after)
// and the ratio of its estimated cost to the raw cost of its trial prefix in
// `ratio`, when a chain was found; a ratio below 0.9 has been packed and
// decoded back to the input. Any failure inside the trial is a false
// result: the per-thread trial state is cleared and the segment stays for
// the other candidates. `prog` is written only on true, `ratio` once the
// trial costs are known.
bool discover_tuple(const u8* data, u64 len, Prog& prog, double& ratio, bool trace);

// Whether the driver takes a tuple candidate of this cost ratio.
inline bool tuple_ratio_ok(double ratio) { return ratio < 0.9; }

// The trial prefix of a chain's records (offsets from its start): the end of
// the last record in an unbroken run from the first that ends within 128
// KiB; 0 when the first ends later or there is none.
u64 trial_prefix(const mcvec<KindTuple::Rec>& recs);

// Called inside the trial when set; lets tests force a failure there.
extern thread_local void (*g_tuple_trial_hook)();

}  // namespace mc::m2
