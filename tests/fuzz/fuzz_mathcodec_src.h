// Input layout of the stream-source fuzz target, shared with its seeds: a
// selector byte (bit i % 8 set: request i takes the byte form), the block's
// raw size, then the lengths of the header region, the rANS region and the
// two external blocks (u16 little-endian each), their bytes in that order,
// and the raw-bit region as the rest.
#pragma once

#include <vector>

#include "core/common/types.h"

namespace kavfuzz {

struct SrcRegions {
  mkav::u8 selector = 0;
  mkav::u16 raw_size = 0;
  std::vector<mkav::u8> header, rans, ext0, ext1, raw;
};

inline std::vector<mkav::u8> EncodeSrcInput(const SrcRegions& r) {
  std::vector<mkav::u8> out = {r.selector};
  const auto u16 = [&](std::size_t v) {
    out.push_back(static_cast<mkav::u8>(v));
    out.push_back(static_cast<mkav::u8>(v >> 8));
  };
  u16(r.raw_size);
  for (const auto* part : {&r.header, &r.rans, &r.ext0, &r.ext1}) u16(part->size());
  for (const auto* part : {&r.header, &r.rans, &r.ext0, &r.ext1, &r.raw}) {
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

// Splits an input; lengths beyond the bytes present are cut to what is left.
inline bool DecodeSrcInput(const mkav::u8* data, std::size_t size, SrcRegions* r) {
  if (size < 11) return false;
  r->selector = data[0];
  r->raw_size = static_cast<mkav::u16>(data[1] | data[2] << 8);
  std::size_t pos = 11;
  int k = 0;
  for (auto* part : {&r->header, &r->rans, &r->ext0, &r->ext1}) {
    std::size_t n = static_cast<std::size_t>(data[3 + 2 * k] | data[4 + 2 * k] << 8);
    n = n < size - pos ? n : size - pos;
    part->assign(data + pos, data + pos + n);
    pos += n;
    ++k;
  }
  r->raw.assign(data + pos, data + size);
  return true;
}

}  // namespace kavfuzz
