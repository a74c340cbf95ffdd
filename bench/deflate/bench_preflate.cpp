// Times PreflateSplit and PreflateMake on the deflate streams of gzip files:
// reads the file names from standard input, one a line, and prints the bytes
// and the speed of both directions in inflated megabytes per processor second.
#include <zlib.h>

#include <time.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/filters/reflate/preflate.h"

namespace {

using mkav::u8;

// The raw deflate stream of a gzip file's first member, and its content.
bool GzipStream(const std::vector<u8>& file, std::vector<u8>* stored, std::vector<u8>* content) {
  if (file.size() < 18 || file[0] != 0x1F || file[1] != 0x8B || file[2] != 8) return false;
  const u8 flags = file[3];
  size_t at = 10;
  if (flags & 4) at += 2 + (file[at] | file[at + 1] << 8);
  for (int bit : {8, 16})
    if (flags & bit) {
      while (at < file.size() && file[at] != 0) ++at;
      ++at;
    }
  if (flags & 2) at += 2;
  if (at >= file.size()) return false;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<u8*>(file.data() + at);
  z.avail_in = static_cast<uInt>(file.size() - at);
  u8 buffer[65536];
  int result = Z_OK;
  content->clear();
  while (result == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    content->insert(content->end(), buffer, buffer + (sizeof buffer - z.avail_out));
  }
  const size_t used = file.size() - at - z.avail_in;
  inflateEnd(&z);
  stored->assign(file.begin() + at, file.begin() + at + used);
  return result == Z_STREAM_END;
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
    if (!GzipStream(file, &stored, &content)) continue;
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
