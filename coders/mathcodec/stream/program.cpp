// The program model: the regions of a segment, the kind interface and the "MCP2" program bytes.
#include "coders/mathcodec/stream/program.h"

#include <cstring>

namespace mc::m2 {

namespace {

// Writes a list of regions as program bytes, reads it back, and turns a block into streams by
// handing each region's slice to its kind. The order of regions matters throughout, as a region's
// offset is only the sum of the lengths before it. Reading and the forward pass both hold that sum
// to the exact size.
constexpr u8 kProgMagic[4] = {'M', 'C', 'P', '2'};

bool KeepsBody(int kind) { return kind >= 8 && kind <= 12; }

}  // namespace

mcvec<u8> write_prog(const Prog& prog) {
  mcvec<u8> out(kProgMagic, kProgMagic + 4);
  put_uv(out, prog.size());
  for (const Region& r : prog) {
    put_uv(out, r.len);
    out.push_back(static_cast<u8>(r.kind));
    if (!r.body.empty()) {
      out.insert(out.end(), r.body.begin(), r.body.end());
    } else {
      kind_of(r.kind).write(*r.prog, out);
    }
  }
  return out;
}

Prog read_prog(Rd& rd, u64 block_size) {
  if (rd.end - rd.cur < 4 || std::memcmp(rd.cur, kProgMagic, 4) != 0) {
    fail("bad MC2 program magic");
  }
  rd.cur += 4;
  const u64 n = rd.uv();
  Prog prog;
  u64 covered = 0;
  for (u64 i = 0; i < n; ++i) {
    Region r;
    r.len = rd.uv();
    r.kind = rd.b();
    const Kind& kind = kind_of(r.kind);
    // The subtraction cannot wrap, since covered never exceeds block_size, while covered + r.len
    // could for a huge length. With 100 bytes and 60 covered, 41 more fails.
    if (r.len > block_size - covered) fail("program longer than the block");
    covered += r.len;
    const u8* start = rd.cur;
    r.prog = kind.read(rd, r.len);
    if (KeepsBody(r.kind)) r.body.assign(start, rd.cur);
    prog.push_back(std::move(r));
  }
  if (covered < block_size) fail("program length mismatch");
  return prog;
}

Streams forward_all(const Prog& prog, const u8* data, u64 size) {
  Streams streams;
  u64 offset = 0;
  for (const Region& r : prog) {
    if (r.len > size - offset) fail("program longer than the input");
    kind_of(r.kind).forward(*r.prog, data + offset, r.len, streams);
    offset += r.len;
  }
  if (offset != size) fail("program does not cover the input");
  return streams;
}

}  // namespace mc::m2
