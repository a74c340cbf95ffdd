// Block-sorting benchmark: codes the text and source sets of the corpus made
// by fetch_corpus.sh with "bsc-e0", "bsc-e1", "bsc-e2" and with the bzip3
// tool, single-threaded and with the same block size, and prints one table
// row per tool and set. Every round trip is checked.
//
// Usage: bench_blocksort CORPUS [-b MiB] [-c codec,codec,...] [-s set,set]
//                               [-r runs] [--no-bzip3]
// Speeds are from processor time (both sides are single-threaded, so on an
// idle machine it equals wall time, and on a busy one it is the steadier
// figure), the median of `runs` runs. Our codecs are timed in memory; bzip3
// is timed as a process over a file in the page cache (its reading and
// writing included).
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/codec/codec.h"

namespace {

namespace fs = std::filesystem;
using mkav::u64;
using mkav::u8;
using Bytes = std::vector<u8>;

// Times block-sorting codecs against an external tool on the same bytes. main loads each set into
// memory once, hands it to RunCodec for each codec and then to RunBzip3, and prints each returned
// Row before the next measurement starts. A Row begins with ok false and zero times, and both are
// filled in only after every run has given the input back, so an early return is itself the
// failure report. One failed row makes the exit status 1, but the remaining rows are still
// measured.
struct Row {
  std::string tool, set;
  u64 block = 0, in = 0, out = 0;
  double encode_s = 0, decode_s = 0;
  bool ok = false;
};

// Processor seconds of this process, or of its finished children.
double Cpu(int who) {
  if (who == RUSAGE_SELF) {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  rusage u;
  // RUSAGE_CHILDREN covers only children that have ended and been waited for. std::system waits
  // for its shell, so a command's time is included once Shell returns.
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Takes a copy, so the caller's order is kept. An even count gives the upper middle value: of 4
// times, index 2, the third smallest. The list must not be empty; main keeps runs at 1 or more.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The set's files in name order, concatenated.
Bytes LoadSet(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
  }
  // Directory iteration has no defined order; sorting keeps the concatenated bytes, and so the
  // coded sizes, the same from one run to the next.
  std::sort(files.begin(), files.end());
  Bytes all;
  for (const auto& f : files) {
    const Bytes b = ReadFile(f);
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

Row RunCodec(const std::string& name, const std::string& set, const Bytes& data, u64 block,
             int runs) {
  Row row{name, set, block, data.size()};
  const auto codec = mkav::MakeCodec(name);
  // The decoder is looked up by the one id kCodecBsc, whichever name did the encoding.
  const mkav::Codec* decoder = mkav::DecoderFor(mkav::kCodecBsc);
  if (!codec || !decoder) return row;
  std::vector<Bytes> coded;
  std::vector<double> encode, decode;
  Bytes back(data.size());
  for (int run = 0; run < runs; ++run) {
    // Starting afresh makes row.out the size of one run, not a sum over the runs.
    coded.clear();
    row.out = 0;
    double t = Cpu(RUSAGE_SELF);
    for (u64 at = 0; at < data.size(); at += block) {
      // The last block may be short: 40 MiB in 16 MiB blocks gives 16, 16 and 8.
      const u64 n = std::min<u64>(block, data.size() - at);
      coded.emplace_back();
      if (!codec->Encode(data.data() + at, n, mkav::BlockHint{}, coded.back())) return row;
      row.out += coded.back().size();
    }
    encode.push_back(Cpu(RUSAGE_SELF) - t);
    t = Cpu(RUSAGE_SELF);
    // Walks the same offsets as the encode loop, so coded[i] belongs to the block at `at` and n is
    // its original length.
    for (u64 at = 0, i = 0; at < data.size(); at += block, ++i) {
      const u64 n = std::min<u64>(block, data.size() - at);
      if (!decoder->Decode(coded[i].data(), coded[i].size(), back.data() + at, n, nullptr)) {
        return row;
      }
    }
    decode.push_back(Cpu(RUSAGE_SELF) - t);
    // Compared after the clock is read, so checking costs no decode time.
    if (back != data) return row;
  }
  row.encode_s = Median(encode);
  row.decode_s = Median(decode);
  row.ok = true;
  return row;
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

Row RunBzip3(const std::string& set, const Bytes& data, u64 block, int runs) {
  Row row{"bzip3", set, block, data.size()};
  const fs::path dir = fs::temp_directory_path() / "kav-bench-bzip3";
  fs::create_directories(dir);
  const std::string in = (dir / "in").string(), packed = (dir / "in.bz3").string(),
                    back = (dir / "back").string();
  {
    // The enclosing scope closes the stream, so that the data is flushed before bzip3 opens the
    // file.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  const std::string mib = std::to_string(block >> 20);
  std::vector<double> encode, decode;
  for (int run = 0; run < runs; ++run) {
    // The children's total only grows, so the difference between two readings is the cost of this
    // one command.
    double t = Cpu(RUSAGE_CHILDREN);
    if (!Shell("bzip3 -e -j 1 -b " + mib + " -c '" + in + "' > '" + packed + "'")) return row;
    encode.push_back(Cpu(RUSAGE_CHILDREN) - t);
    t = Cpu(RUSAGE_CHILDREN);
    if (!Shell("bzip3 -d -j 1 -c '" + packed + "' > '" + back + "'")) return row;
    decode.push_back(Cpu(RUSAGE_CHILDREN) - t);
    if (ReadFile(back) != data) return row;
  }
  row.out = fs::file_size(packed);
  row.encode_s = Median(encode);
  row.decode_s = Median(decode);
  row.ok = true;
  fs::remove_all(dir);
  return row;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= s.size();) {
    // A missing comma becomes the end of the string. For "a,,b" the parts start at 0, 2 and 3; the
    // empty one at 2 is dropped, and `at` then becomes 5, past the size of 4, which ends the loop.
    const size_t comma = std::min(s.find(',', at), s.size());
    if (comma > at) parts.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  return parts;
}

void Print(const Row& r) {
  // Speeds are in units of 10^6 bytes while the block column is in MiB. A zero time, as in a
  // failed row, prints 0 instead of dividing by it.
  std::printf("%-7s %-7s %5llu %11llu %11llu %7.3f%% %9.2f %9.2f  %s\n", r.tool.c_str(),
              r.set.c_str(), static_cast<unsigned long long>(r.block >> 20),
              static_cast<unsigned long long>(r.in), static_cast<unsigned long long>(r.out),
              r.in ? 100.0 * static_cast<double>(r.out) / static_cast<double>(r.in) : 0.0,
              r.encode_s > 0 ? static_cast<double>(r.in) / 1e6 / r.encode_s : 0.0,
              r.decode_s > 0 ? static_cast<double>(r.in) / 1e6 / r.decode_s : 0.0,
              r.ok ? "ok" : "ROUND TRIP FAILED");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s CORPUS [-b MiB] [-c codec,...] [-s set,...] [-r runs] "
                 "[--no-bzip3]\n",
                 argv[0]);
    return 2;
  }
  const fs::path corpus = argv[1];
  u64 block = u64{16} << 20;
  std::vector<std::string> codecs = {"bsc-e0", "bsc-e1", "bsc-e2"};
  std::vector<std::string> sets = {"text", "source"};
  bool bzip3 = true;
  int runs = 1;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-b" && i + 1 < argc) {
      block = std::strtoull(argv[++i], nullptr, 10) << 20;
    } else if (a == "-c" && i + 1 < argc) {
      codecs = Split(argv[++i]);
    } else if (a == "-s" && i + 1 < argc) {
      sets = Split(argv[++i]);
    } else if (a == "-r" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--no-bzip3") {
      bzip3 = false;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // Also catches a -b value that is not a number, which strtoull turns into 0. With a zero block
  // the loops in RunCodec would never advance.
  if (block == 0) return 2;
  std::printf("%-7s %-7s %5s %11s %11s %8s %9s %9s\n", "tool", "set", "MiB", "input",
              "output", "ratio", "enc MB/s", "dec MB/s");
  bool all_ok = true;
  for (const std::string& set : sets) {
    const Bytes data = LoadSet(corpus / set);
    if (data.empty()) {
      std::fprintf(stderr, "empty set %s: run fetch_corpus.sh first\n", set.c_str());
      return 2;
    }
    for (const std::string& c : codecs) {
      const Row r = RunCodec(c, set, data, block, runs);
      Print(r);
      all_ok = all_ok && r.ok;
    }
    if (bzip3) {
      const Row r = RunBzip3(set, data, block, runs);
      Print(r);
      all_ok = all_ok && r.ok;
    }
  }
  return all_ok ? 0 : 1;
}
