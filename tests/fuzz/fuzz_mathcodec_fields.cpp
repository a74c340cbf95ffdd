// Fuzzes the markup record parser on any bytes: every record it accepts,
// at any "<" or "{", is spelled exactly by its pieces and ends within the
// data; a cut into records and gaps, with and without the density test,
// gives back the data byte for byte.
#include <string>
#include <string_view>

#include "coders/mathcodec/regions/markup_records.h"

namespace {

using mc::u64;
using mc::u8;

std::string Spelled(const mc::m2::PRec& rec) {
  std::string s(rec.open);
  for (size_t i = 0; i < rec.items.size(); ++i) {
    if (i > 0) s += rec.sep;
    s += rec.items[i].prefix;
    s += rec.items[i].value;
    s += rec.items[i].suffix;
  }
  return s += rec.close;
}

void Records(const u8* p, u64 n) {
  const std::string_view data(reinterpret_cast<const char*>(p), n);
  mc::m2::PRec rec;
  for (u64 i = 0; i < n; ++i) {
    if (p[i] != '<' && p[i] != '{') continue;
    u64 pos = i;
    if (!mc::m2::parse_rec(p, n, pos, rec)) {
      if (pos != i) __builtin_trap();
      continue;
    }
    if (pos <= i || pos > n || Spelled(rec) != data.substr(i, pos - i)) __builtin_trap();
  }
}

void Cut(const u8* p, u64 n, double min_share) {
  mc::mcvec<mc::m2::PRec> recs;
  mc::mcvec<std::string_view> gaps;
  if (!mc::m2::parse_region_gaps(p, n, recs, gaps, 0, min_share)) return;
  if (recs.size() != gaps.size()) __builtin_trap();
  std::string back;
  for (size_t i = 0; i < recs.size(); ++i) {
    back += Spelled(recs[i]);
    back += gaps[i];
  }
  if (back != std::string_view(reinterpret_cast<const char*>(p), n)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  Records(data, size);
  Cut(data, size, 0);
  Cut(data, size, 0.85);
  return 0;
}
