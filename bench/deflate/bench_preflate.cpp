// Times PreflateSplit and PreflateMake on the deflate streams of gzip files,
// zips, PNG images and the other files compression looks into: reads the
// file names from standard input, one a line, and prints the bytes and the
// speed of both directions in inflated megabytes per processor second, and
// make's speed by the version of the data written.
#include <time.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/filters/deflate_finders.h"
#include "core/filters/reflate/preflate.h"

namespace {

using mkav::u8;

// The deflate streams of a file (a gzip file, a zip, a PNG image, ...) that
// compression takes: raw streams of at least 1 KiB inflated, each as its
// stored bytes and its content.
void Streams(const std::vector<u8>& file, std::vector<std::vector<u8>>* stored,
             std::vector<std::vector<u8>>* contents) {
  std::vector<mkav::DeflateStream> streams;
  if (!mkav::FindDeflateStreams(file.data(), file.size(), 1024, &streams, true, nullptr)) return;
  for (mkav::DeflateStream& s : streams) {
    if (s.zlib || s.rebuilt) continue;
    if (s.pieces.empty())
      stored->emplace_back(file.begin() + s.offset, file.begin() + s.offset + s.length);
    else
      stored->push_back(std::move(s.stored));
    contents->push_back(std::move(s.content));
  }
}

// Processor time of this process: the machine may be busy with other work.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  std::string name;
  size_t count = 0, declined = 0, failed = 0;
  double stored_bytes = 0, data_bytes = 0, content_bytes = 0, split_s = 0, make_s = 0;
  // Make's inflated bytes and time by the data's version byte.
  double version_bytes[256] = {}, version_s[256] = {};
  while (std::getline(std::cin, name)) {
    std::ifstream in(name, std::ios::binary);
    const std::vector<u8> file((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::vector<u8>> streams, contents;
    Streams(file, &streams, &contents);
    for (size_t k = 0; k < streams.size(); ++k) {
      const std::vector<u8>& stored = streams[k];
      const std::vector<u8>& content = contents[k];
      std::vector<u8> data, again;
      ++count;
      content_bytes += static_cast<double>(content.size());
      stored_bytes += static_cast<double>(stored.size());
      double t0 = CpuSeconds();
      const bool split = mkav::PreflateSplit(stored.data(), stored.size(), content, &data);
      split_s += CpuSeconds() - t0;
      if (!split) {
        ++declined;
        data_bytes += static_cast<double>(stored.size());
        continue;
      }
      data_bytes += static_cast<double>(data.size());
      t0 = CpuSeconds();
      const bool made =
          mkav::PreflateMake(content, data.data(), data.size(), stored.size(), &again);
      const double took = CpuSeconds() - t0;
      make_s += took;
      version_bytes[data[0]] += static_cast<double>(content.size());
      version_s[data[0]] += took;
      if (!made || again != stored) ++failed;
    }
  }
  std::printf("streams %zu, declined %zu, failed %zu\n", count, declined, failed);
  std::printf("inflated %.1f MB, streams %.1f MB, data %.0f bytes (%.3f %% of the streams; "
              "declined streams counted whole)\n",
              content_bytes / 1e6, stored_bytes / 1e6, data_bytes,
              100 * data_bytes / (stored_bytes > 0 ? stored_bytes : 1));
  std::printf("split %.1f MB/s, make %.1f MB/s (inflated bytes)\n", content_bytes / 1e6 / split_s,
              content_bytes / 1e6 / make_s);
  for (int v = 0; v < 256; ++v)
    if (version_bytes[v] > 0)
      std::printf("  version %d: %.2f MB, make %.1f MB/s\n", v, version_bytes[v] / 1e6,
                  version_bytes[v] / 1e6 / version_s[v]);
  return failed == 0 ? 0 : 1;
}
