// Math codec streams against xz and zstd. Codes synthetic streams of every
// plan mode and integer columns cut from CSV and TSV files into MC2 stream
// regions (the tests' stream builder: a dictionary plan up to 4096 distinct
// values, else buckets), decodes them with `tv::Src` on one thread, and in
// the same run packs the same values as 8-byte little-endian integers with
// `xz -9e` and `zstd -19` and times `xz -d`. Per set it prints the coded size
// against the source's order-0 entropy plus the plan headers and the rANS
// states, the tools' sizes, and decoding speeds in millions of values per
// second of CPU time (this thread's for tv::Src, the child's for xz -d).
// Usage: bench_mathcodec [csv-or-tsv-file...]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>

#include "bench/common/thread_cpu.h"
#include "coders/mathcodec/stream/external_forms.h"
#include "coders/mathcodec/stream/frequency_tables.h"
#include "coders/mathcodec/stream/stream_source.h"
#include "tests/mathcodec/stream_builder.h"

namespace {

using mc::i64;
using mc::mcvec;
using mc::u64;
using mc::u8;
// CPU seconds of the finished child processes: the machine may be shared,
// so speeds are taken from CPU time (ThreadCpuSeconds for this thread's),
// not wall time.
double ChildSeconds() {
  rusage r;
  getrusage(RUSAGE_CHILDREN, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

// One set of streams, each with how it is coded and its source entropy in
// bits (value entropy; for bucket streams bucket entropy plus raw bits; for
// base-and-width streams the width per value).
struct Stream {
  mcvec<i64> values;
  int mode;  // 1 constant, 2 dictionary, 3 buckets, 4 base and width, 5 reuse, 6 external
  double entropy = 0;
};

double ValueEntropy(const mcvec<i64>& v) {
  std::map<i64, u64> counts;
  for (const i64 x : v) ++counts[x];
  double bits = 0;
  for (const auto& [value, c] : counts) {
    bits -= static_cast<double>(c) * std::log2(static_cast<double>(c) / v.size());
  }
  return bits;
}

double BucketEntropy(const mcvec<i64>& v) {
  mc::BucketHist h;
  for (const i64 x : v) h.add(x);
  double bits = static_cast<double>(h.raw_bits);
  for (const u64 c : h.counts) {
    if (c != 0) bits -= static_cast<double>(c) * std::log2(static_cast<double>(c) / v.size());
  }
  return bits;
}

mcvec<i64> Zipf(u64 n, int distinct, double s, i64 offset, i64 step, std::mt19937_64& rng) {
  std::vector<double> weight(distinct);
  for (int i = 0; i < distinct; ++i) weight[i] = 1.0 / std::pow(i + 1, s);
  std::discrete_distribution<int> pick(weight.begin(), weight.end());
  mcvec<i64> v(n);
  for (i64& x : v) x = offset + step * pick(rng);
  return v;
}

// Values whose buckets follow a geometric law and whose raw bits are uniform.
mcvec<i64> Laplacian(u64 n, std::mt19937_64& rng) {
  std::geometric_distribution<int> length(0.12);
  mcvec<i64> v(n);
  for (i64& x : v) {
    const int l = std::min(40, length(rng));
    const u64 z = l < 5 ? rng() % 16 : (u64{1} << l) | (rng() & ((u64{1} << l) - 1));
    x = mc::UnZigZag(z);
  }
  return v;
}

std::vector<Stream> Synthetic() {
  std::mt19937_64 rng(2024);
  const u64 n = 1 << 20;
  std::vector<Stream> s;
  s.push_back({mcvec<i64>(n, 12345), 1});
  s.push_back({Zipf(n, 200, 1.1, -50, 1, rng), 2});
  s.push_back({Zipf(n, 200, 1.1, -50, 1, rng), 5});
  s.push_back({Zipf(n, 4000, 0.9, 1000000, 37, rng), 2});
  s.push_back({Laplacian(n, rng), 3});
  mcvec<i64> wide(n);
  for (i64& x : wide) x = -777 + static_cast<i64>(rng() % 8192);
  s.push_back({wide, 4});
  mcvec<i64> ext(n);
  for (i64& x : ext) x = static_cast<i64>(rng() % 300);
  s.push_back({ext, 6});
  for (Stream& t : s) {
    t.entropy = t.mode == 3 ? BucketEntropy(t.values) : t.mode == 4 ? 13.0 * n
                                                      : ValueEntropy(t.values);
  }
  return s;
}

// Integer columns of a CSV (or, for .tsv, tab-separated) file: columns of at
// least 1000 rows below the header whose every cell is a decimal integer.
void CsvColumns(const std::string& path, std::vector<Stream>* out) {
  std::ifstream in(path, std::ios::binary);
  const char sep = path.size() > 4 && path.substr(path.size() - 4) == ".tsv" ? '\t' : ',';
  std::string line;
  std::vector<mcvec<i64>> cols;
  std::vector<bool> ok;
  bool header = true;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, sep);) cells.push_back(cell);
    if (cols.empty()) {
      cols.resize(cells.size());
      ok.assign(cells.size(), true);
    }
    for (std::size_t c = 0; c < cols.size(); ++c) {
      if (!ok[c]) continue;
      const std::string cell = c < cells.size() ? cells[c] : "";
      std::size_t used = 0;
      bool integer = !cell.empty() && cell.size() <= 18;
      for (std::size_t i = 0; integer && i < cell.size(); ++i) {
        integer = std::isdigit(static_cast<unsigned char>(cell[i])) || (i == 0 && cell[i] == '-');
      }
      if (integer && cell != "-") {
        cols[c].push_back(std::stoll(cell, &used));
      } else {
        ok[c] = false;
      }
    }
  }
  for (std::size_t c = 0; c < cols.size(); ++c) {
    if (ok[c] && cols[c].size() >= 1000) {
      out->push_back({cols[c], 0});
      out->back().entropy = ValueEntropy(cols[c]);
    }
  }
}

struct Coded {
  mctest::Container container;
  double header_bits = 0;
};

Coded Code(std::vector<Stream>& set) {
  mctest::StreamBuilder b;
  for (Stream& s : set) {
    if (s.mode == 0) {
      b.plain(s.values);
    } else if (s.mode == 1) {
      b.constant(s.values[0], s.values.size());
    } else if (s.mode == 2) {
      b.dictionary(s.values);
    } else if (s.mode == 3) {
      b.buckets(s.values);
    } else if (s.mode == 4) {
      b.base_width(s.values);
    } else if (s.mode == 5) {
      b.recent(s.values, 0);
    } else {
      b.external(s.values, 0, 2, 2);
    }
  }
  Coded c{b.finish()};
  c.header_bits = 8.0 * c.container.header.size();
  return c;
}

// Best of five single-threaded decodes of every stream; values per second.
double DecodeSpeed(const Coded& c, const std::vector<Stream>& set, u64 values) {
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    // Only the decoding is timed; the streams are checked afterwards.
    std::vector<mcvec<i64>> decoded;
    decoded.reserve(set.size());
    const double start = ThreadCpuSeconds();
    mc::tv::Src src = c.container.source(u64{1} << 26);
    for (std::size_t i = 0; i < set.size(); ++i) decoded.push_back(src.get("v"));
    best = std::min(best, ThreadCpuSeconds() - start);
    for (std::size_t i = 0; i < set.size(); ++i) {
      if (decoded[i] != set[i].values) {
        std::fprintf(stderr, "stream decoded wrongly\n");
        std::exit(1);
      }
    }
  }
  return values / best;
}

u64 FileSize(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  return static_cast<u64>(f.tellg());
}

struct Tool {
  u64 xz = 0;
  u64 zstd = 0;
  double xz_speed = 0;  // values per second of xz -d
};

Tool RunTools(const std::vector<Stream>& set, u64 values) {
  const std::string raw = "/tmp/bench_mathcodec.i64";
  {
    std::ofstream f(raw, std::ios::binary);
    for (const Stream& s : set) {
      f.write(reinterpret_cast<const char*>(s.values.data()),
              static_cast<std::streamsize>(8 * s.values.size()));
    }
  }
  Tool t;
  if (std::system(("xz -9e -T1 -k -f -c " + raw + " > " + raw + ".xz").c_str()) != 0 ||
      std::system(("zstd -19 -q -f " + raw + " -o " + raw + ".zst").c_str()) != 0) {
    std::fprintf(stderr, "xz or zstd failed\n");
    std::exit(1);
  }
  t.xz = FileSize(raw + ".xz");
  t.zstd = FileSize(raw + ".zst");
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    const double start = ChildSeconds();
    if (std::system(("xz -d -T1 -c " + raw + ".xz > /dev/null").c_str()) != 0) std::exit(1);
    best = std::min(best, ChildSeconds() - start);
  }
  t.xz_speed = values / best;
  return t;
}

const char* ModeName(int mode) {
  static const char* names[] = {"plain", "constant", "dictionary", "buckets",
                                "base+width", "reused plan", "external"};
  return names[mode];
}

void Report(const char* name, std::vector<Stream>& set, bool size_bar) {
  u64 values = 0;
  double entropy = 0;
  bool bar_applies = size_bar;
  for (const Stream& s : set) {
    values += s.values.size();
    entropy += s.entropy;
  }
  const Coded c = Code(set);
  // An external block is stored coded by the block-sorting coder.
  std::vector<u8> packed;
  const std::vector<u8>& block = c.container.ext[0];
  const u64 ext = block.empty() ? 0
                  : mc::BscCoder()->Encode(block.data(), block.size(), {}, packed) &&
                          packed.size() < block.size()
                      ? packed.size()
                      : block.size();
  const u64 coded = c.container.size() + ext;
  const double speed = DecodeSpeed(c, set, values);
  const Tool t = RunTools(set, values);
  std::printf("== %s: %zu streams, %llu values\n", name, set.size(),
              static_cast<unsigned long long>(values));
  if (size_bar) {
    const double own = static_cast<double>(c.container.size());
    // Headers: the plan headers and the rANS region's 32 bytes of states.
    const double bound = entropy / 8 + c.header_bits / 8 + 32;
    std::printf("  mathcodec %llu bytes (%llu external)  entropy+headers %.0f bytes  ratio %.4f\n",
                static_cast<unsigned long long>(coded), static_cast<unsigned long long>(ext),
                bound, own / bound);
    bar_applies = own <= 1.01 * bound;
  } else {
    std::printf("  mathcodec %llu bytes  order-0 value entropy %.0f bytes\n",
                static_cast<unsigned long long>(coded), entropy / 8);
  }
  if (ext != 0) {
    std::printf("  (the external block: %llu bytes raw, %llu coded by bsc-e2)\n",
                static_cast<unsigned long long>(block.size()), static_cast<unsigned long long>(ext));
  }
  std::printf("  xz -9e %llu bytes  zstd -19 %llu bytes  (8-byte values: %llu bytes)\n",
              static_cast<unsigned long long>(t.xz), static_cast<unsigned long long>(t.zstd),
              static_cast<unsigned long long>(8 * values));
  std::printf("  decode: tv::Src %.1f M values/s  xz -d %.1f M values/s\n", speed / 1e6,
              t.xz_speed / 1e6);
  const bool smaller = coded < t.xz && coded < t.zstd;
  const bool fast = speed >= 100e6 && speed > t.xz_speed;
  std::printf("  bar: %s%s%s\n", fast ? "speed yes" : "speed NO",
              size_bar ? (bar_applies ? ", within 1 % yes" : ", within 1 % NO") : "",
              smaller ? ", smaller than both yes" : ", smaller than both NO");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Streams come from a warm heap, as in a decoder that has run a while:
  // fresh pages for every multi-megabyte stream would time the page faults.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::vector<Stream> synthetic = Synthetic();
  for (Stream& s : synthetic) {
    std::vector<Stream> one;
    if (s.mode == 5) one.push_back(synthetic[1]);  // the plan it reuses
    one.push_back(s);
    char name[64];
    std::snprintf(name, sizeof name, "synthetic %s", ModeName(s.mode));
    // An external stream is coded by another coder: no entropy bar.
    Report(name, one, s.mode != 6);
  }
  std::vector<Stream> columns;
  for (int i = 1; i < argc; ++i) CsvColumns(argv[i], &columns);
  if (!columns.empty()) Report("integer columns of CSV and TSV files", columns, false);
  return 0;
}
