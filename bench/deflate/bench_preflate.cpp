// Times PreflateSplit and PreflateMake on the deflate streams of gzip files
// and of PNG images: reads the file names from standard input, one a line,
// and prints the bytes and the speed of both directions in inflated megabytes
// per processor second.
#include <time.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/filters/deflate_finders.h"
#include "core/filters/reflate/preflate.h"
#include "tests/support/raw_inflate.h"

namespace {

using mkav::u8;

// The raw deflate stream of a gzip file's first member, and its content.
bool GzipStream(const std::vector<u8>& file, std::vector<u8>* stored, std::vector<u8>* content) {
  if (file.size() < 18 || file[0] != 0x1F || file[1] != 0x8B || file[2] != 8) return false;
  const size_t at = kavtest::GzipDataStart(file);
  size_t used = 0;
  if (!kavtest::InflateRaw(file, at, content, &used)) return false;
  stored->assign(file.begin() + at, file.begin() + at + used);
  return true;
}

// The raw deflate stream of a PNG's image data (at least 1 KiB inflated, as
// compression asks), and its content.
bool PngStream(const std::vector<u8>& file, std::vector<u8>* stored, std::vector<u8>* content) {
  std::vector<mkav::DeflateStream> streams;
  if (!mkav::FindDeflateStreams(file.data(), file.size(), 1024, &streams, true, nullptr) ||
      streams.front().label != mkav::kPngDataName) {
    return false;
  }
  mkav::DeflateStream& s = streams.front();
  if (s.pieces.empty()) {
    stored->assign(file.begin() + s.offset, file.begin() + s.offset + s.length);
  } else {
    *stored = std::move(s.stored);
  }
  *content = std::move(s.content);
  return true;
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
  size_t files = 0, declined = 0, failed = 0;
  double stored_bytes = 0, data_bytes = 0, content_bytes = 0, split_s = 0, make_s = 0;
  while (std::getline(std::cin, name)) {
    std::ifstream in(name, std::ios::binary);
    const std::vector<u8> file((std::istreambuf_iterator<char>(in)), {});
    std::vector<u8> stored, content, data, again;
    if (!GzipStream(file, &stored, &content) && !PngStream(file, &stored, &content)) continue;
    ++files;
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
    const bool made = mkav::PreflateMake(content, data.data(), data.size(), stored.size(), &again);
    make_s += CpuSeconds() - t0;
    if (!made || again != stored) ++failed;
  }
  std::printf("files %zu, declined %zu, failed %zu\n", files, declined, failed);
  std::printf("inflated %.1f MB, streams %.1f MB, data %.0f bytes (%.3f %% of the streams; "
              "declined streams counted whole)\n",
              content_bytes / 1e6, stored_bytes / 1e6, data_bytes,
              100 * data_bytes / (stored_bytes > 0 ? stored_bytes : 1));
  std::printf("split %.1f MB/s, make %.1f MB/s (inflated bytes)\n", content_bytes / 1e6 / split_s,
              content_bytes / 1e6 / make_s);
  return failed == 0 ? 0 : 1;
}
