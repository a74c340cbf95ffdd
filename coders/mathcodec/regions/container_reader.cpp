// The reading side of the MC2 container: sections, program, and every region's inverse.
#include "coders/mathcodec/regions/container_reader.h"

#include <cstring>

#include "coders/mathcodec/model/expressions.h"

namespace mc::m2 {

namespace {

// Turns a container back into raw bytes in two steps. Reading copies the input, takes the sizes
// and the program from the front and checks that the streams fit in what is left, keeping their
// place as offsets rather than pointers. Running builds one stream source on pointers into that
// copy, so the Container must stay alive until the run ends. The regions pull from this source one
// after another, so their order is part of the format.
constexpr u8 kContainerMagic[4] = {0x4D, 0x43, 0x32, 0x00};
constexpr u64 kPadding = 64;
constexpr u32 kLowestState = 0x00800000;
constexpr u32 kHighestState = 0x7FFFFFFF;
constexpr int kStates = 8;

u32 big_endian32(const u8* p) { return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | u32{p[3]}; }

}  // namespace

Container read_container(const u8* data, u64 size, const char* magic_message, const u64* block) {
  if (size < 4 || std::memcmp(data, kContainerMagic, 4) != 0) fail(magic_message);
  Container c;
  c.buffer.assign(size + kPadding, 0);
  std::memcpy(c.buffer.data(), data, size);
  c.size = size;
  const u8* const begin = c.buffer.data();
  Rd rd{begin + 4, begin + size};
  c.raw = rd.uv();
  const u64 program_size = rd.uv();
  if (block != nullptr && c.raw != *block) fail("length mismatch");
  if (program_size > static_cast<u64>(rd.end - rd.cur)) fail("truncated program");
  Rd program{rd.cur, rd.cur + program_size};
  c.prog = read_prog(program, c.raw);
  rd.cur += program_size;

  c.header_size = rd.uv();
  c.rans_size = rd.uv();
  const u64 left = static_cast<u64>(rd.end - rd.cur);
  // The header size is tested first and then subtracted, because a sum of two sizes read from the
  // data could wrap and pass.
  if (c.header_size > left || c.rans_size > left - c.header_size) fail("truncated streams");
  if (c.rans_size < 4 * kStates) fail("truncated rANS states");
  c.header_at = static_cast<u64>(rd.cur - begin);
  const u8* rans = rd.cur + c.header_size;
  for (int k = 0; k < kStates; ++k) {
    const u32 state = big_endian32(rans + 4 * k);
    if (state < kLowestState || state > kHighestState) fail("bad rANS state");
  }
  return c;
}

void run_container(const Container& c, u8* out, tv::Src::Ext ext0, tv::Src::Ext ext1) {
  const u8* const header = c.buffer.data() + c.header_at;
  const u8* const end = c.buffer.data() + c.size;
  tv::Src src(header, c.header_size, header + c.header_size, c.rans_size, end, end + kPadding, c.raw, ext0, ext1);
  const tv::SumBudgetScope budget(c.raw);
  u64 at = 0;
  for (const Region& region : c.prog) {
    kind_of(region.kind).inverse(*region.prog, src, out + at, region.len);
    at += region.len;
  }
  // Damage is looked for only after the last region has run, so `out` may already hold wrong bytes
  // when this fails.
  if (src.damaged()) fail("damaged streams");
  for (int slot = 0; slot < 2; ++slot) {
    if (src.ext_pos[slot] != src.ext_size[slot]) fail("external blocks not read to their ends");
  }
}

}  // namespace mc::m2
