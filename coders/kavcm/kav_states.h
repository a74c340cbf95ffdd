// The bit-history state table: one byte per context and bit-tree node holds a
// state; the fixed table gives the next state after a 0 or a 1 and the
// state's stretch value (log odds of a 1 in units of 1/256), the context's
// mixer input. State 0 has seen nothing; 255 is never entered.
#pragma once

#include <cstdint>

namespace kavstates {

struct State {
  std::uint8_t next0;
  std::uint8_t next1;
  std::int16_t stretch;
};

extern const State kTable[256];

inline std::uint8_t Next(std::uint8_t s, int bit) {
  return bit ? kTable[s].next1 : kTable[s].next0;
}

}  // namespace kavstates
