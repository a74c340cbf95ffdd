// External routes: a stream handed to the block-sorting or the kavcm coder is
// serialised in one of five byte forms and appended to that coder's external
// block. `TryForms` estimates on a sample which form codes smallest.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "coders/mathcodec/numerics/basics.h"
#include "core/codec/codec.h"
#include "core/common/cancel_scope.h"

namespace mc {

namespace tv {

// Appends the values in a form: 0 one byte each (values 0..255, no zigzag);
// on the zigzag z: 1 LEB128, 2 `width` bytes little-endian, 3 `width` byte
// planes (byte k of value i at k x n + i), 4 `width` bytes big-endian.
void ext_serialize(const mcvec<i64>& values, int form, int width, std::vector<u8>& out);

}  // namespace tv

// The cheapest (form, width) of a trial and its cost: the estimated coded
// size of the whole stream in bytes x 2^19.
struct FormTrial {
  int form = 0;
  int width = 1;
  u64 cost = ~u64{0};
};

// Serialises a leading sample of about `budget` bytes in each (form, width)
// in order, codes it with `codec` (a failure, or no gain, counts as the
// sample plus 8 bytes), scales the result to the whole stream and keeps the
// strictly cheapest. Adds every sample's size to `*work`; with a log,
// appends " f<form>.<width>:<cost in bytes>" per form.
FormTrial TryForms(const mcvec<i64>& values, const std::vector<std::pair<int, int>>& forms,
                   u64 budget, const mkav::Codec* codec, u64* work, std::string* log);

// A hint that hands the calling thread's cancel flag (mkav::CancelScope) to
// a codec the math codec runs. Given the block's progress record, what the
// codec counts of its `bytes` counts into the record as it goes, scaled so
// that all of them make `part` bytes of the block (never more than one
// block byte per codec byte), and is added to the record's done bytes when
// the hint ends.
struct WatchedHint {
  WatchedHint() : WatchedHint(nullptr, 0, 1) {}
  WatchedHint(mkav::Progress* block, u64 part, u64 bytes);
  ~WatchedHint();
  WatchedHint(const WatchedHint&) = delete;
  WatchedHint& operator=(const WatchedHint&) = delete;
  mkav::Progress progress;
  mkav::BlockHint hint;

 private:
  mkav::Progress* const block_;
  const double share_;
};

// The shared "bsc-e2" and "kavcm-bal" codecs of the routes, made on first use.
const mkav::Codec* BscCoder();
const mkav::Codec* KavcmCoder();

}  // namespace mc
