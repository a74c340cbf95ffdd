/*
 * Assembles a small x64 PE image in memory. Code, Rdata and Xdata append to section buffers and
 * return the address the bytes will have, which callers put into later records. Function notes a
 * table row made of such addresses, and Build turns the rows into .pdata and lays headers and
 * sections into one buffer. FramePeImage shows the usual order: code, then its unwind record, then
 * the row naming both.
 */
#include "tests/support/pe_builder.h"

#include <cstring>

namespace kavtest {

using mkav::u16;
using mkav::u32;
using mkav::u8;

namespace {

constexpr u32 kFileAlign = 0x200;
constexpr u32 kHeaders = 0x400;
constexpr u32 kPeOffset = 0x80;

void Put16(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

void Put32(u8* p, u32 v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}

// Padding comes before the bytes, so the returned address is aligned: with 21 bytes in .text, 11
// fill bytes are added and the next code gets 0x1020.
u32 Append(Bytes& section, u32 va, const Bytes& bytes, u32 align, u8 fill) {
  while (section.size() % align != 0) section.push_back(fill);
  const u32 rva = va + static_cast<u32>(section.size());
  section.insert(section.end(), bytes.begin(), bytes.end());
  return rva;
}

u32 Aligned(std::size_t n, u32 align) {
  return static_cast<u32>((n + align - 1) / align * align);
}

}  // namespace

u32 PeBuilder::Code(const Bytes& code) { return Append(text_, kText, code, 16, 0xCC); }
u32 PeBuilder::Rdata(const Bytes& bytes) { return Append(rdata_, kRdata, bytes, 4, 0); }
u32 PeBuilder::Xdata(const Bytes& bytes) { return Append(xdata_, kXdata, bytes, 4, 0); }
// Must round as Append does for this section, or an address taken in advance would miss the bytes.
u32 PeBuilder::NextRdata() const { return kRdata + Aligned(rdata_.size(), 4); }
u32 PeBuilder::NextXdata() const { return kXdata + Aligned(xdata_.size(), 4); }

void PeBuilder::Function(u32 begin, u32 end, u32 unwind) {
  functions_.push_back({begin, end, unwind});
}

Bytes PeBuilder::Build(u32 version) const {
  Bytes pdata;
  // Rows keep the order of the Function calls; Windows expects the table sorted by start address,
  // so callers add functions in ascending order.
  for (const auto& f : functions_) {
    const Bytes words = Words({f[0], f[1], f[2]});
    pdata.insert(pdata.end(), words.begin(), words.end());
  }
  struct Sec {
    const char* name;
    u32 va;
    const Bytes* bytes;
    u32 characteristics;
  };
  const Sec secs[] = {{".text", kText, &text_, 0x60000020},
                      {".rdata", kRdata, &rdata_, 0x40000040},
                      {".xdata", kXdata, &xdata_, 0x40000040},
                      {".pdata", kPdata, &pdata, 0x40000040}};
  u32 total = kHeaders;
  for (const Sec& sec : secs) total += Aligned(sec.bytes->size(), kFileAlign);
  Bytes image(total, 0);
  u8* h = image.data();
  h[0] = 'M';
  h[1] = 'Z';
  Put32(h + 60, kPeOffset);
  u8* pe = h + kPeOffset;
  std::memcpy(pe, "PE\0\0", 4);
  Put16(pe + 4, 0x8664);
  Put16(pe + 6, 4);      // sections
  Put16(pe + 20, 240);   // size of the optional header
  Put16(pe + 22, 0x2022);  // an executable DLL
  u8* opt = pe + 24;
  Put16(opt, 0x020B);
  Put32(opt + 16, kText);  // entry point
  Put32(opt + 32, 0x1000);  // section alignment
  Put32(opt + 36, kFileAlign);
  Put32(opt + 52, version);
  Put32(opt + 56, kPdata + 0x10000);  // size of image
  Put32(opt + 60, kHeaders);
  Put16(opt + 68, 3);  // console subsystem
  Put32(opt + 108, 16);  // data directories
  Put32(opt + 112 + 3 * 8, kPdata);
  Put32(opt + 112 + 3 * 8 + 4, static_cast<u32>(pdata.size()));
  u8* table = opt + 240;
  // File offsets are packed while addresses are fixed: 21 bytes of .text sit at 0x400 and take
  // 0x200, so .rdata follows at 0x600.
  u32 raw = kHeaders;
  for (int i = 0; i < 4; ++i) {
    u8* s = table + 40 * i;
    std::memcpy(s, secs[i].name, std::strlen(secs[i].name));
    const u32 size = static_cast<u32>(secs[i].bytes->size());
    const u32 raw_size = Aligned(size, kFileAlign);
    Put32(s + 8, size);
    Put32(s + 12, secs[i].va);
    Put32(s + 16, raw_size);
    Put32(s + 20, raw);
    Put32(s + 36, secs[i].characteristics);
    // An empty section's data() may be null, which memcpy must not get.
    if (size != 0) std::memcpy(image.data() + raw, secs[i].bytes->data(), size);
    raw += raw_size;
  }
  return image;
}

Bytes UnwindInfo(u8 flags, u8 prolog, u8 frame, const std::vector<u16>& slots, const Bytes& tail) {
  // The version takes the low three bits and the flags sit above it, so flags 1 gives 9.
  Bytes out = {static_cast<u8>(1 | flags << 3), prolog, static_cast<u8>(slots.size()), frame};
  for (u16 s : slots) {
    out.push_back(static_cast<u8>(s));
    out.push_back(static_cast<u8>(s >> 8));
  }
  // The count byte keeps the true number; the extra slot keeps the tail 4-byte aligned.
  if (slots.size() % 2 != 0) out.insert(out.end(), {0, 0});
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Bytes Words(std::initializer_list<u32> words) {
  Bytes out;
  for (u32 w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(w >> (8 * i)));
  }
  return out;
}

Bytes FramePeImage(int functions, u32 version) {
  PeBuilder b;
  for (int i = 0; i < functions; ++i) {
    // push rbp; mov rbp, rsp; sub rsp, 0x20; mov eax, i; add rsp, 0x20; pop rbp; ret
    const Bytes code = {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20, 0xB8, static_cast<u8>(i),
                        0, 0, 0, 0x48, 0x83, 0xC4, 0x20, 0x5D, 0xC3};
    const u32 at = b.Code(code);
    // Slots run from the last prologue step back to the first: 0x3208 is the 32-byte allocation
    // ending at offset 8 (3 * 8 + 8), 0x0304 sets the frame register, 0x5001 pushes rbp.
    b.Function(at, at + static_cast<u32>(code.size()),
               b.Xdata(UnwindInfo(0, 8, 0x05, {0x3208, 0x0304, 0x5001})));
  }
  return b.Build(version);
}

}  // namespace kavtest
