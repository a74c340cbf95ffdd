// The text model's frame: line classes with their templates of literal text
// and slots, the dictionary of record skeletons, count links, relations and
// the classes' decoding order. A frame is the whole program of a text region
// and, behind the transform's parameters, of an nlmap region; the fields,
// table and tuple programs carry one as their value model.
#pragma once

#include <array>
#include <string>
#include <utility>

#include "coders/mathcodec/model/program_pieces.h"
#include "coders/mathcodec/stream/program.h"

namespace mc {
namespace tv {

// One element of a record skeleton: `how` 1 takes the fixed count `n`, 2
// the class's next "runs" value, anything else the class's count link.
struct El {
  int cls = 0;
  u8 how = 0;
  u64 n = 0;
  bool operator==(const El&) const = default;
};

// One element of a template: a literal text or a slot.
struct Part {
  bool lit = true;
  std::string text;
  Slot slot;
  bool operator==(const Part&) const = default;
};

// A line class: a template class ("L" + index) rebuilt from `parts`, or the
// catch-all class ("misc") kept as raw bytes.
struct Cls {
  bool named = false;
  bool runs = false;
  int origin = -1;
  mcvec<Part> parts;
  mcvec<int> slot_parts;  // for slot i, its index in `parts`
  mcvec<int> lat_kinds;
  mcvec<std::array<int, 3>> lat_args;  // kind 2: source slot, digits, flag
  mcvec<std::pair<int, int>> steps;   // (non-zero, slot) or (0, latent)
  int nslots = 0;
  std::string name;  // derived, never stored
  bool operator==(const Cls&) const = default;
};

struct Frame {
  u64 len = 0;  // set by the reader from the region, not stored
  int delim = 0;
  int rec_cls = -1;
  int ncls = 0;
  int nnamed = 0;
  int nsrc = 0;
  mcvec<Cls> classes;
  mcvec<mcvec<El>> skels;
  mcvec<std::array<int, 3>> links;  // target class, source class, source slot
  mcvec<std::array<int, 4>> rels;
  mcvec<int> order;
  bool operator==(const Frame&) const = default;
};

// Reads the frame bytes that `wr_text_body` writes into a frame over `len`
// bytes, after resetting the thread's previous rolling specification;
// derives class names and slot counts.
Frame parse_body(Rd& rd, u64 len);

// Checks the program readers that carry a frame share: `order` names every
// class once; every step's index lies below the class's slot count (slot
// steps) or latent count (latent steps); every slot part's format has at
// most 18 decimals, 18 minimum decimals and a width of at most 64.
bool order_is_permutation(const Frame& f);
bool steps_in_range(const Cls& c);
bool slot_formats_in_range(const Cls& c);

}  // namespace tv

namespace m2 {

// Program of a text region.
struct FT : FP {
  tv::Frame frame;
};

// Program of an nlmap region: the frame describes the transformed text of
// `tlen` bytes, in which `sub` stands for a line end and, with `mode` 1,
// line ends were inserted.
struct FN : FP {
  int sub = 0;
  int mode = 0;
  u64 tlen = 0;
  tv::Frame frame;
};

// The nlmap program's bytes after the frame-free header: "nlmap: bad
// transform" for a mode above 1 or a transformed length above 2 x `len` + 16.
std::shared_ptr<FN> read_nlmap(Rd& rd, u64 len);
mcvec<u8> write_nlmap(const FN& prog);

namespace dtx {

// The frame's program bytes; never fails.
mcvec<u8> wr_text_body(const tv::Frame& frame);

}  // namespace dtx
}  // namespace m2
}  // namespace mc
