// The size of the deflate reconstruction data by what it pays for: reads
// file names (gzip, zip, PNG, ...) from standard input, one a line, takes
// every deflate stream the compression pipeline would take (at least 1 KiB
// inflated) and prints one markdown table row for them, labelled with the
// first argument: streams, declined streams, content and stream bytes, the
// data as a share of the streams and of the contents, and the data split
// into its headers, block boundaries and Huffman tables, literal/match
// choices, match lengths and match distances; the one adaptively coded body
// of version-2, -3 and -4 data pays for all but the headers and is its
// own column.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/common/leb128.h"
#include "core/filters/deflate_finders.h"
#include "core/filters/reflate/preflate.h"

namespace {

using mkav::u64;
using mkav::u8;

enum Share { kHeaders, kTables, kChoices, kLengths, kDistances, kBody, kShares };

// The shares of a version-1 record: a fixed head, the block count, then four
// framed streams (blocks and headers, misses, lengths, distances).
bool SharesV1(const std::vector<u8>& d, double* shares) {
  u64 pos = 4, blocks = 0;
  if (d.size() < 5 || !mkav::GetLeb128(d.data(), d.size(), &pos, &blocks)) return false;
  const Share kind[4] = {kTables, kChoices, kLengths, kDistances};
  for (Share s : kind) {
    const u64 start = pos;
    u64 raw = 0, coded = 0;
    if (!mkav::GetLeb128(d.data(), d.size(), &pos, &raw) || pos >= d.size()) return false;
    const u8 mode = d[pos++];
    if (mode != 0 && !mkav::GetLeb128(d.data(), d.size(), &pos, &coded)) return false;
    const u64 body = mode == 0 ? raw : coded;
    shares[kHeaders] += static_cast<double>(pos - start);
    shares[s] += static_cast<double>(body);
    pos += body;
  }
  shares[kHeaders] += 4 + static_cast<double>(mkav::Leb128Length(blocks));
  return pos == d.size();
}

// The shares of a version-2 record: a fixed head, the block count, then one
// adaptively coded body that pays for all the rest, not split.
bool SharesV2(const std::vector<u8>& d, double* shares) {
  u64 pos = 4, blocks = 0;
  if (d.size() < 5 || !mkav::GetLeb128(d.data(), d.size(), &pos, &blocks)) return false;
  shares[kHeaders] += static_cast<double>(pos);
  shares[kBody] += static_cast<double>(d.size() - pos);
  return true;
}

// The shares of a version-3 or version-4 record: the version byte and the block count,
// then one adaptively coded body.
bool SharesV3(const std::vector<u8>& d, double* shares) {
  u64 pos = 1, blocks = 0;
  if (d.size() < 2 || !mkav::GetLeb128(d.data(), d.size(), &pos, &blocks)) return false;
  shares[kHeaders] += static_cast<double>(pos);
  shares[kBody] += static_cast<double>(d.size() - pos);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string label = argc > 1 ? argv[1] : "streams";
  std::string name;
  size_t streams = 0, declined = 0, unread = 0;
  double content_bytes = 0, stored_bytes = 0, data_bytes = 0, shares[kShares] = {};
  while (std::getline(std::cin, name)) {
    std::ifstream in(name, std::ios::binary);
    const std::vector<u8> file((std::istreambuf_iterator<char>(in)), {});
    std::vector<mkav::DeflateStream> found;
    if (!mkav::FindDeflateStreams(file.data(), file.size(), 1024, &found, true, nullptr)) continue;
    for (const mkav::DeflateStream& s : found) {
      if (s.rebuilt) continue;
      const u8* stored = s.pieces.empty() ? file.data() + s.offset : s.stored.data();
      std::vector<u8> data;
      ++streams;
      content_bytes += static_cast<double>(s.content.size());
      stored_bytes += static_cast<double>(s.length);
      if (!mkav::ReconstructionData(stored, s.length, s.content, &data)) {
        ++unread;
        continue;
      }
      if (data.size() >= s.length) ++declined;
      data_bytes += static_cast<double>(data.size());
      const auto shares_of = data[0] == mkav::kPreflateLists ? SharesV1
                             : data[0] == mkav::kPreflateVersion ? SharesV2
                                                                 : SharesV3;
      if (!shares_of(data, shares)) ++unread;
    }
  }
  auto pct = [](double part, double whole) { return 100 * part / (whole > 0 ? whole : 1); };
  std::printf("| %s | %zu | %zu | %.2f | %.2f | %.0f | %.2f %% | %.2f %% |", label.c_str(), streams,
              declined, content_bytes / 1e6, stored_bytes / 1e6, data_bytes,
              pct(data_bytes, stored_bytes), pct(data_bytes, content_bytes));
  for (double s : shares) std::printf(" %.1f %% |", pct(s, data_bytes));
  std::printf("%s\n", unread ? " (some data unread)" : "");
  return 0;
}
