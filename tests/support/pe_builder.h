// Byte-built Windows x64 images (PE32+) for the unwind filter's tests and
// fuzz seeds: code, unwind records and C++ exception tables each in a
// section of its own at a fixed address, and a function table over them.
// Images of the layouts no Debian tool writes (MSVC's C++ exception tables)
// are made this way.
#pragma once

#include <array>
#include <vector>

#include "core/common/types.h"

namespace kavtest {

using Bytes = std::vector<mkav::u8>;

class PeBuilder {
 public:
  // Where each section starts; each may hold up to 64 KiB.
  static constexpr mkav::u32 kText = 0x1000;
  static constexpr mkav::u32 kRdata = 0x20000;
  static constexpr mkav::u32 kXdata = 0x30000;
  static constexpr mkav::u32 kPdata = 0x40000;

  // Appends code (at a 16-byte boundary, padding with int3) and returns its
  // RVA.
  mkav::u32 Code(const Bytes& code);
  // Appends read-only data or unwind records (at a 4-byte boundary); the RVA.
  mkav::u32 Rdata(const Bytes& bytes);
  mkav::u32 Xdata(const Bytes& bytes);
  // The RVA the next Rdata or Xdata bytes will get.
  mkav::u32 NextRdata() const;
  mkav::u32 NextXdata() const;
  void Function(mkav::u32 begin, mkav::u32 end, mkav::u32 unwind);

  // The image, with `version` as its Win32VersionValue.
  Bytes Build(mkav::u32 version = 0) const;

 private:
  Bytes text_, rdata_, xdata_;
  std::vector<std::array<mkav::u32, 3>> functions_;
};

// An UNWIND_INFO record: version 1 with `flags`, the prologue size, the
// codes as 16-bit slots (offset in the low byte, op | info << 4 in the
// high), frame register and scaled offset, the padding slot, then `tail`
// (a handler RVA and its data, or a chained entry).
Bytes UnwindInfo(mkav::u8 flags, mkav::u8 prolog, mkav::u8 frame,
                 const std::vector<mkav::u16>& slots, const Bytes& tail = {});

// Little-endian 32-bit words.
Bytes Words(std::initializer_list<mkav::u32> words);

// An image of `functions` functions with the same frame-pointer prologue
// (push rbp; mov rbp, rsp; sub rsp, 0x20), each with its own unwind record,
// which the unwind filter regenerates; `version` is its Win32VersionValue
// (0x01005755 is the filter's own mark).
Bytes FramePeImage(int functions, mkav::u32 version = 0);

}  // namespace kavtest
