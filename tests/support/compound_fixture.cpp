/*
 * Lays out a compound file in memory with each stream's data in whole sectors, placed in the order
 * the options ask for. Sector numbers are settled first: FAT sectors from 0, then DIFAT, directory
 * and data sectors. The buffer is then sized once, and data, FAT, header, DIFAT and directory are
 * written into their places, so the counts must be final by then.
 */
#include "tests/support/compound_fixture.h"

#include <algorithm>
#include <utility>

namespace kavtest {
namespace {

using mkav::u32;
using mkav::u64;
using mkav::u8;

constexpr u32 kFree = 0xFFFFFFFF;
constexpr u32 kEnd = 0xFFFFFFFE;
constexpr u32 kFatSector = 0xFFFFFFFD;
constexpr u32 kDifatSector = 0xFFFFFFFC;

// Writes over bytes that must already be there; it does not grow the buffer.
void PutLe(Bytes& out, u64 at, u64 value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<u8>(value >> (8 * i));
}

}  // namespace

Bytes Compound(const std::vector<Bytes>& streams, const CompoundOptions& options) {
  const u64 shift = options.major == 4 ? 12 : 9;
  const u64 size = u64{1} << shift;
  // (stream, sector index within the stream) for every data sector, in file order.
  std::vector<std::pair<std::size_t, u64>> slots;
  std::vector<u64> counts;
  for (const Bytes& s : streams) counts.push_back((s.size() + size - 1) / size);
  // One sector from each stream in turn until none has more: counts of 3 and 1 give (0,0), (1,0),
  // (0,1), (0,2).
  if (options.order == SectorOrder::kInterleaved) {
    for (u64 i = 0, more = 1; more; ++i) {
      more = 0;
      for (std::size_t s = 0; s < streams.size(); ++s) {
        if (i < counts[s]) slots.emplace_back(s, i), more = 1;
      }
    }
  } else {
    for (std::size_t s = 0; s < streams.size(); ++s) {
      for (u64 i = 0; i < counts[s]; ++i) {
        slots.emplace_back(s, options.order == SectorOrder::kReversed ? counts[s] - 1 - i : i);
      }
    }
  }
  // 128 bytes an entry, with one more for the root: in 512-byte sectors 3 streams fit one sector,
  // 4 need two.
  const u64 directory_sectors = ((streams.size() + 1) * 128 + size - 1) / size;
  const u64 header_difat = 109;
  // The last slot of a DIFAT sector links to the next, leaving 127 FAT numbers in a 512-byte
  // sector.
  const u64 per_difat = size / 4 - 1;
  const auto difat_for = [&](u64 fat) {
    return fat > header_difat ? (fat - header_difat + per_difat - 1) / per_difat : 0;
  };
  u64 fat_sectors = 1;
  // The FAT must also list its own and the DIFAT sectors, so it grows until it covers them. With
  // 512-byte sectors, one directory sector and 200 data sectors, 1 FAT sector has 128 slots for
  // 202, and 2 have 256 for 203.
  while (fat_sectors * (size / 4) <
         fat_sectors + difat_for(fat_sectors) + directory_sectors + slots.size()) {
    ++fat_sectors;
  }
  const u64 difat_sectors = difat_for(fat_sectors);
  const u64 total = fat_sectors + difat_sectors + directory_sectors + slots.size();
  std::vector<u32> fat(fat_sectors * (size / 4), kFree);
  for (u64 i = 0; i < fat_sectors; ++i) fat[i] = kFatSector;
  for (u64 i = 0; i < difat_sectors; ++i) fat[fat_sectors + i] = kDifatSector;
  const u64 first_directory = fat_sectors + difat_sectors;
  for (u64 i = 0; i < directory_sectors; ++i) {
    fat[first_directory + i] = i + 1 < directory_sectors ? first_directory + i + 1 : kEnd;
  }
  // Sector number of every (stream, index).
  std::vector<std::vector<u32>> where(streams.size());
  for (std::size_t s = 0; s < streams.size(); ++s) where[s].resize(counts[s]);
  for (u64 k = 0; k < slots.size(); ++k) {
    where[slots[k].first][slots[k].second] = static_cast<u32>(first_directory + directory_sectors + k);
  }
  // The header takes up one sector's space, so sector n begins at (n + 1) * size.
  Bytes doc((total + 1) * size, 0);
  for (std::size_t s = 0; s < streams.size(); ++s) {
    for (u64 i = 0; i < counts[s]; ++i) {
      const u32 n = where[s][i];
      // The chain follows the stream's own order wherever its sectors lie; in reversed order it
      // links to lower numbers.
      fat[n] = i + 1 < counts[s] ? where[s][i + 1] : kEnd;
      const u64 take = std::min<u64>(size, streams[s].size() - i * size);
      std::copy(streams[s].begin() + i * size, streams[s].begin() + i * size + take,
                doc.begin() + (n + 1) * size);
    }
  }
  for (u64 i = 0; i < fat.size(); ++i) PutLe(doc, size + i * 4, fat[i], 4);
  const u8 signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::copy(signature, signature + 8, doc.begin());
  PutLe(doc, 24, 0x3E, 2);
  PutLe(doc, 26, options.major, 2);
  PutLe(doc, 28, 0xFFFE, 2);
  PutLe(doc, 30, shift, 2);
  PutLe(doc, 32, 6, 2);
  PutLe(doc, 44, fat_sectors, 4);
  PutLe(doc, 48, first_directory, 4);
  PutLe(doc, 56, 4096, 4);
  PutLe(doc, 60, kEnd, 4);
  PutLe(doc, 68, difat_sectors > 0 ? fat_sectors : kEnd, 4);
  PutLe(doc, 72, difat_sectors, 4);
  for (u64 i = 0; i < 109; ++i) {
    PutLe(doc, 76 + 4 * i, i < fat_sectors ? i : kFree, 4);
  }
  for (u64 d = 0; d < difat_sectors; ++d) {
    const u64 at = (fat_sectors + d + 1) * size;
    for (u64 i = 0; i < per_difat; ++i) {
      // FAT sectors are numbered from 0, so this index is itself the sector number. The second
      // 512-byte DIFAT sector starts at 109 + 127 = 236.
      const u64 listed = header_difat + d * per_difat + i;
      PutLe(doc, at + 4 * i, listed < fat_sectors ? listed : kFree, 4);
    }
    PutLe(doc, at + 4 * per_difat, d + 1 < difat_sectors ? fat_sectors + d + 1 : kEnd, 4);
  }
  const auto entry = [&](u64 index) { return (first_directory + 1) * size + index * 128; };
  PutLe(doc, entry(0), 'R', 2);
  doc[entry(0) + 66] = 5;  // root storage
  PutLe(doc, entry(0) + 116, kEnd, 4);
  for (std::size_t s = 0; s < streams.size(); ++s) {
    const u64 e = entry(s + 1);
    PutLe(doc, e, 'S', 2);
    doc[e + 66] = 2;
    // An empty stream has no sector, so where[s] has no first element to read.
    PutLe(doc, e + 116, counts[s] > 0 ? where[s][0] : kEnd, 4);
    PutLe(doc, e + 120, streams[s].size(), 8);
  }
  return doc;
}

}  // namespace kavtest
