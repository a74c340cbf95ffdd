// The fixed tables of the kavcm model shapes: squash and stretch, slot
// offsets and weight rows of the bit-tree nodes, the symbol maps and byte
// classes of the text shapes, the binary byte classes and the starting rows
// of the interpolation tables. Built once, shared read-only by all threads.
#pragma once

#include <cstdint>

namespace kavcm {

struct Tables {
  // Indexed by the 16-bit two's-complement stretch value.
  std::int16_t squash[65536];
  std::int16_t stretch[4096];
  // 1..255: byte offset of a bit-tree node inside a slot; 256 + s: the
  // expected-byte flag of expected symbol s.
  std::uint16_t slot_offset[512];
  // 1..255: weight row of a bit-tree node (0..254).
  std::uint16_t weight_row[256];
  std::uint8_t rank_to_byte[256];
  std::uint8_t byte_to_rank[256];
  std::uint8_t text_class[256];    // 3 bits
  std::uint8_t binary_class[256];  // 4 bits
  // Every interpolation row starts as these 16 entries.
  std::uint32_t apm_row[16];
};

const Tables& GetTables();

// squash of a stretch value d, by its low 16 bits.
inline int Squash(const Tables& t, std::int32_t d) {
  return t.squash[static_cast<std::uint16_t>(d)];
}

}  // namespace kavcm
