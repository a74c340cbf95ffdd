/*
 * Assembles payloads in layers: region helpers describe a program, the container writer packs it
 * with its streams, and Payload puts the version byte and external blocks in front. BuildPayload
 * and EncodeRegions take this whole path, while ContainerBytes and Payload accept arbitrary bytes
 * and check nothing, so a test can write inconsistent fields. Lengths are LEB128 numbers taken
 * from the vectors passed in, except the raw sizes, which are given separately.
 */
#include "tests/mathcodec/payload_builder.h"

#include <memory>
#include <stdexcept>

#include "core/codec/codec.h"
#include "core/common/leb128.h"

namespace mctest {

namespace m2 = mc::m2;

ExternalBlock CodeExternal(u8 slot, u8 codec, const std::vector<u8>& raw) {
  ExternalBlock block{slot, codec, raw.size(), {}};
  if (codec == 0) {
    block.stored = raw;
    return block;
  }
  // Every id other than 0 and 1 selects "kavcm-bal", while the block keeps the id it was given.
  const auto coder = mkav::MakeCodec(codec == 1 ? "bsc-e2" : "kavcm-bal");
  if (!coder || !coder->Encode(raw.data(), raw.size(), mkav::BlockHint{}, block.stored)) {
    throw std::runtime_error("cannot code an external block");
  }
  return block;
}

std::vector<u8> Payload(const std::vector<ExternalBlock>& blocks, const std::vector<u8>& container,
                        u8 version) {
  // The block count is a single byte, so callers must stay within 255 blocks.
  std::vector<u8> out = {version, static_cast<u8>(blocks.size())};
  for (const ExternalBlock& b : blocks) {
    out.push_back(b.slot);
    out.push_back(b.codec);
    mkav::PutLeb128(out, b.raw);
    mkav::PutLeb128(out, b.stored.size());
    out.insert(out.end(), b.stored.begin(), b.stored.end());
  }
  out.insert(out.end(), container.begin(), container.end());
  return out;
}

std::vector<u8> BuildPayload(const m2::Prog& prog, const m2::Streams& streams,
                             const mcvec<mc::tv::ExtRoute>* routes, std::array<u8, 2> codecs) {
  mc::tv::ExtBlocks ext;
  // Without routes there is nowhere for routed streams to go, so ext stays empty and the payload
  // has a block count of 0.
  const mcvec<u8> container = m2::pack2(prog, streams, routes, routes ? &ext : nullptr, nullptr);
  std::vector<ExternalBlock> blocks;
  for (u8 slot = 0; slot < 2; ++slot) {
    // An empty slot gets no block; as each block records its slot number, slot 1 may appear alone.
    if (!ext[slot].empty()) blocks.push_back(CodeExternal(slot, codecs[slot], ext[slot]));
  }
  return Payload(blocks, container);
}

std::vector<u8> EncodeRegions(const m2::Prog& prog, const std::vector<u8>& data) {
  return BuildPayload(prog, m2::forward_all(prog, data.data(), data.size()));
}

std::vector<u8> ContainerBytes(u64 raw_size, const std::vector<u8>& program,
                          const std::vector<u8>& header, const std::vector<u8>& rans,
                          const std::vector<u8>& raw) {
  std::vector<u8> out = {0x4D, 0x43, 0x32, 0x00};
  mkav::PutLeb128(out, raw_size);
  mkav::PutLeb128(out, program.size());
  out.insert(out.end(), program.begin(), program.end());
  // Both lengths precede both sections. The raw bits come last and have no length of their own.
  mkav::PutLeb128(out, header.size());
  mkav::PutLeb128(out, rans.size());
  for (const auto* part : {&header, &rans, &raw}) out.insert(out.end(), part->begin(), part->end());
  return out;
}

std::vector<u8> IdleStates() {
  std::vector<u8> out;
  // Each state is four bytes, most significant first: 00 80 00 00 is 0x00800000, or 2^23. Eight of
  // them make 32 bytes.
  for (int k = 0; k < 8; ++k) out.insert(out.end(), {0x00, 0x80, 0x00, 0x00});
  return out;
}

m2::Region RawRegion(u64 len) {
  auto p = std::make_shared<m2::F0>();
  p->f.kind = 0;
  return {len, 0, p, {}};
}

m2::Region RecordRegion(u64 len, u64 width, std::vector<m2::Slot> slots) {
  auto p = std::make_shared<m2::F0>();
  p->f.kind = 1;
  p->f.width = width;
  p->f.slots = std::move(slots);
  return {len, 1, p, {}};
}

m2::Region ImageRegion(u64 len, u64 width, int sample_bytes, int predictor, int is_signed,
                       int big_endian) {
  auto p = std::make_shared<m2::F0>();
  p->f.kind = 2;
  p->f.width = width;
  p->f.sample_bytes = sample_bytes;
  p->f.predictor = predictor;
  p->f.is_signed = is_signed;
  p->f.big_endian = big_endian;
  return {len, 2, p, {}};
}

m2::Region Image2Region(u64 len, const m2::FI2& prog) {
  // Copies prog, so the caller may change or reuse its own object afterwards.
  return {len, 3, std::make_shared<m2::FI2>(prog), {}};
}

m2::Slot MakeSlot(u64 offset, int width, int type, int big_endian, std::vector<m2::Stage> stages) {
  m2::Slot slot;
  slot.offset = offset;
  slot.width = width;
  slot.type = type;
  slot.big_endian = big_endian;
  slot.stages = std::move(stages);
  return slot;
}

std::vector<u8> SampleRecords(u64 count, u64 width, u32 seed) {
  std::vector<u8> out(count * width);
  u32 x = seed;
  for (u64 k = 0; k < count; ++k) {
    for (u64 d = 0; d < width; ++d) {
      // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on every platform.
      // The generator steps for every byte, even where its value is not used.
      x = x * 1103515245 + 12345;
      // Low bytes vary, high bytes mostly follow the record number.
      out[k * width + d] = d % 4 == 0 ? static_cast<u8>(x >> 24) : static_cast<u8>((k >> (d % 4)) + d);
    }
  }
  return out;
}

}  // namespace mctest
