// Builds math codec payloads from regions and streams for the tests and the
// fuzz seeds: hand-made programs of raw, record, image and image2 regions,
// their streams packed by the container writer (optionally routed to coded
// external blocks), and the payload's outer layer written field by field so
// that tests can damage any of it.
#pragma once

#include <array>
#include <vector>

#include "coders/mathcodec/regions/image2.h"
#include "coders/mathcodec/regions/raw_record_image.h"
#include "coders/mathcodec/stream/container_writer.h"

namespace mctest {

using mc::i64;
using mc::mcvec;
using mc::u32;
using mc::u64;
using mc::u8;

// One external block as the payload stores it.
struct ExternalBlock {
  u8 slot = 0;
  u8 codec = 0;
  u64 raw = 0;
  std::vector<u8> stored;
};

// Codes `raw` with the coder of codec id 0 (store), 1 ("bsc-e2") or 7
// ("kavcm-bal").
ExternalBlock CodeExternal(u8 slot, u8 codec, const std::vector<u8>& raw);

// Version byte, block count, the blocks and the container.
std::vector<u8> Payload(const std::vector<ExternalBlock>& blocks, const std::vector<u8>& container,
                        u8 version = 1);

// The container of a program and its streams; routed streams' external
// blocks are coded with codec ids `codecs` (by slot) and put in front.
std::vector<u8> BuildPayload(const mc::m2::Prog& prog, const mc::m2::Streams& streams,
                             const mcvec<mc::tv::ExtRoute>* routes = nullptr,
                             std::array<u8, 2> codecs = {1, 7});

// The regions' forward transforms over `data`, packed into a payload.
std::vector<u8> EncodeRegions(const mc::m2::Prog& prog, const std::vector<u8>& data);

// A container written field by field: raw size, program, header bits, rANS
// bytes and raw bits.
std::vector<u8> ContainerBytes(u64 raw_size, const std::vector<u8>& program,
                          const std::vector<u8>& header, const std::vector<u8>& rans,
                          const std::vector<u8>& raw = {});

// The rANS section of a container without symbols: eight states of 2^23.
std::vector<u8> IdleStates();

// Regions of the four kinds built here.
mc::m2::Region RawRegion(u64 len);
mc::m2::Region RecordRegion(u64 len, u64 width, std::vector<mc::m2::Slot> slots);
mc::m2::Region ImageRegion(u64 len, u64 width, int sample_bytes, int predictor,
                           int is_signed = 0, int big_endian = 0);
mc::m2::Region Image2Region(u64 len, const mc::m2::FI2& prog);

// A slot with its stages.
mc::m2::Slot MakeSlot(u64 offset, int width, int type, int big_endian,
                      std::vector<mc::m2::Stage> stages = {});

// Record data: `count` records of `width` bytes from a fixed generator.
std::vector<u8> SampleRecords(u64 count, u64 width, u32 seed);

}  // namespace mctest
