// Binary sample data for the encoder's tests: fixed-width records with
// integer, constant and float fields, and smooth 16-bit rasters.
#pragma once

#include <vector>

#include "core/common/types.h"

namespace mctest {

// `count` records of 16 bytes: a little-endian u32 counter, a u16 in
// 0..99, the constant u16 0xABCD and a binary64 multiple of 0.25.
std::vector<mkav::u8> SensorRecords(mkav::u64 count, mkav::u32 seed = 1);

// A raster of `rows` x `width` 16-bit samples: a rough profile across each
// row that changes little from row to row, plus a little noise.
std::vector<mkav::u8> SmoothRaster(mkav::u64 width, mkav::u64 rows, bool big_endian,
                                   mkav::u32 seed = 1);

}  // namespace mctest
