// The program of a tuple region: the framing of variable-length binary
// records (header bytes, length field, extension bytes, padding) with the
// tables that predict framing bytes, and the record body cut into segments,
// each one class of a frame whose slots hold the segment's values.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "coders/mathcodec/model/frame.h"

namespace mc::m2 {

// A binary field: little-endian value of `width` bytes at `off`.
struct TFld {
  u64 off = 0;
  u64 width = 0;
  int flag = 0;
  bool operator==(const TFld&) const = default;
};

// A segment: 0 binary fields, 1 character fields, 2 template.
struct TSeg {
  int kind = 0;
  u64 len = 0;
  mcvec<TFld> tflds;
  mcvec<std::pair<u64, u64>> chars;  // offset and size
  bool operator==(const TSeg&) const = default;
};

struct FTu : FP {
  int nhdr = 0;
  int lenw = 1;
  int be = 0;
  u64 align = 1;
  std::map<std::string, int> ext_of;
  std::map<std::pair<int, int>, int> hdr_adj;
  std::map<std::pair<int, int>, int> ext_adj;
  mcvec<TSeg> segs;
  tv::Frame frame;
};

// Discovery's description of a segment, the writer's input.
struct DSeg {
  int kind = 0;
  u64 len = 0;
  struct BinField {
    u64 off = 0;
    int flag = 0;
    int width = 0;
  };
  mcvec<BinField> bflds;
  mcvec<mcvec<tv::TStage>> bstages;
  mcvec<std::pair<u64, u64>> cflds;
  mcvec<tv::Slot> cslots;
  mcvec<tv::Part> parts;
};

// The program bytes: the framing of `tu`, then the segments. Fails only
// for stages or slots the tuple form cannot hold.
mcvec<u8> write_tuple_body(const FTu& tu, const mcvec<DSeg>& segs);

// Reads and checks the program of a tuple region of `len` bytes.
std::shared_ptr<FTu> read_tuple(Rd& rd, u64 len);

// A candidate's regions over `total` bytes: raw before, the tuple region of
// `tlen` bytes whose stored program is `body`, raw after.
Prog make_tuple_prog(const mcvec<u8>& body, u64 before, u64 tlen, u64 total);

}  // namespace mc::m2
