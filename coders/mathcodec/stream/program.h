// The program model: a block (or segment) is an ordered list of regions that
// cover it byte for byte, each with a length, a kind id and the kind's
// program. Kinds turn a region's bytes into integer streams (`forward`) and
// back (`inverse`); the program itself is stored as "MCP2" program bytes.
#pragma once

#include <memory>

#include "coders/mathcodec/numerics/basics.h"

namespace mc {

namespace tv {
struct Src;
}  // namespace tv

namespace m2 {

// Base of every kind's program; programs are shared and never changed once
// made.
struct FP {
  virtual ~FP() = default;
};

struct Region {
  u64 len = 0;
  int kind = 0;
  std::shared_ptr<const FP> prog;
  // The program bytes as stored, for the kinds whose programs exist only as
  // bytes (8 to 12); empty for the others.
  mcvec<u8> body;
};

using Prog = mcvec<Region>;
using Streams = mcvec<mcvec<i64>>;

// A region kind. One immutable static instance per kind id, shared by all
// threads; failures throw through `fail`.
class Kind {
 public:
  Kind(int id, const char* name) : id(id), name(name) {}
  virtual ~Kind() = default;
  // Reads the kind's program for a region of `len` bytes, consuming exactly
  // its bytes.
  virtual std::shared_ptr<FP> read(Rd& rd, u64 len) const = 0;
  // Appends the kind's program bytes.
  virtual void write(const FP& prog, mcvec<u8>& out) const = 0;
  // Appends the region's integer streams in the order `inverse` asks for
  // them.
  virtual void forward(const FP& prog, const u8* data, u64 len, Streams& streams) const = 0;
  // Rebuilds the region's `len` bytes from the streams of `src`.
  virtual void inverse(const FP& prog, tv::Src& src, u8* out, u64 len) const = 0;

  const int id;
  const char* const name;
};

// The kind of an id (0 raw, 1 record, 2 image, 3 image2, 8 text, 9 tuple,
// 10 nlmap, 11 fields, 12 table); any other id fails "unknown frame kind "
// and the id.
const Kind& kind_of(int id);

// The "MCP2" program bytes: magic, region count, then per region its length,
// kind byte and program (the stored body, else what the kind writes).
mcvec<u8> write_prog(const Prog& prog);

// Reads "MCP2" program bytes (all of `rd`) for a block of `block_size` bytes.
// Each region's length is checked against the block bytes it has not yet
// covered before the kind reads its program: "program longer than the
// block"; lengths that fall short fail "program length mismatch". Kinds 8 to
// 12 keep the bytes their `read` consumed as the region's body.
Prog read_prog(Rd& rd, u64 block_size);

// Every region's streams, in region order: "program longer than the input"
// before a region that would pass the end, "program does not cover the
// input" when the regions end early.
Streams forward_all(const Prog& prog, const u8* data, u64 size);

}  // namespace m2
}  // namespace mc
