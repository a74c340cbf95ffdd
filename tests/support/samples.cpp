/*
 * Supplies the test inputs as byte vectors, read from disk or generated in memory. The text,
 * source, executable, image and compressed samples are each built on first use and kept in a
 * function-local static, so callers share one constant copy; if building throws, the next call
 * tries again. The compressed sample is derived from the text and source samples and so builds
 * those first. AllSamples cuts the large ones to a limit by copying, which leaves the shared ones
 * whole.
 */
#include "tests/support/samples.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>

#include "core/files/fsutil.h"
#include "tests/support/host.h"

namespace kavtest {

namespace fs = std::filesystem;

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(mkav::PathFromUtf8(path), std::ios::binary);
  if (!in) return {};
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

Bytes Concatenate(const std::vector<fs::path>& paths) {
  Bytes all;
  for (const fs::path& p : paths) Append(all, ReadFileBytes(mkav::Utf8Name(p)));
  return all;
}

// Fails only when all the files together give no bytes: ReadFileBytes returns nothing for an
// unreadable file, so one missing among several merely shortens the sample.
Bytes Load(const std::vector<fs::path>& paths, const char* what) {
  Bytes all = Concatenate(paths);
  if (all.empty()) throw std::runtime_error(std::string("test sample missing: ") + what);
  return all;
}

std::vector<fs::path> SourceFiles() {
  std::vector<fs::path> files;
  for (const char* dir : {"core", "coders", "tests"}) {
    const fs::path root = SourceDir() / dir;
    if (!fs::exists(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file() && (ext == ".cpp" || ext == ".h")) files.push_back(e.path());
    }
  }
  // Directory iteration has no fixed order; sorting makes the concatenated sample the same for the
  // same tree.
  std::sort(files.begin(), files.end());
  return files;
}

// The lowest byte goes first; n may be at most 8, since a shift by 64 bits is undefined.
void PutLe(Bytes& b, mkav::u64 v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<mkav::u8>(v >> (8 * i)));
}

Bytes MakeImage(int width, int height) {
  Bytes bmp;
  // BMP rows are padded to a multiple of four bytes: width 5 gives 15 bytes of pixels and a row of
  // 16, while width 480 gives 1440 and needs no padding.
  const mkav::u32 row = static_cast<mkav::u32>((width * 3 + 3) & ~3);
  const mkav::u32 pixels = row * static_cast<mkav::u32>(height);
  bmp.push_back('B');
  bmp.push_back('M');
  PutLe(bmp, 54 + pixels, 4);
  PutLe(bmp, 0, 4);
  PutLe(bmp, 54, 4);
  PutLe(bmp, 40, 4);
  PutLe(bmp, static_cast<mkav::u64>(width), 4);
  PutLe(bmp, static_cast<mkav::u64>(height), 4);
  PutLe(bmp, 1, 2);
  PutLe(bmp, 24, 2);
  PutLe(bmp, 0, 4);
  PutLe(bmp, pixels, 4);
  PutLe(bmp, 2835, 4);
  PutLe(bmp, 2835, 4);
  PutLe(bmp, 0, 8);
  mkav::u64 noise = 0x9E3779B97F4A7C15ull;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      noise = noise * 6364136223846793005ull + 1442695040888963407ull;
      // Three bits of the generator, moved to the range -3 to 4.
      const int n = static_cast<int>((noise >> 60) & 7) - 3;
      // A diagonal ramp plus 40 on alternate tiles of 40 by 30 pixels. At x 479, y 359 it is 431,
      // past a byte's range, hence the clamping below.
      const int shade = (x * 3 + y * 2) / 5 + ((x / 40 + y / 30) % 2) * 40;
      bmp.push_back(static_cast<mkav::u8>(std::clamp(shade / 2 + 30 + n, 0, 255)));
      bmp.push_back(static_cast<mkav::u8>(std::clamp(shade + n, 0, 255)));
      bmp.push_back(static_cast<mkav::u8>(std::clamp(255 - shade + n, 0, 255)));
    }
    for (mkav::u32 pad = static_cast<mkav::u32>(width * 3); pad < row; ++pad) bmp.push_back(0);
  }
  return bmp;
}

}  // namespace

fs::path SourceDir() {
  const char* dir = std::getenv("KAV_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path(KAV_SOURCE_DIR);
}

const Bytes& SampleText() {
  static const Bytes text = Load({HostFile("/usr/share/common-licenses/GPL-3"),
                                  HostFile("/usr/share/common-licenses/GFDL-1.3"),
                                  HostFile("/usr/share/common-licenses/Apache-2.0"),
                                  HostFile("/usr/share/common-licenses/MPL-2.0")},
                                 "licence texts");
  return text;
}

const Bytes& SampleSource() {
  static const Bytes source = Load(SourceFiles(), "source files");
  return source;
}

const Bytes& SampleElf() {
  static const Bytes elf = [] {
    Bytes all = Load({ProgramPath()}, "test executable");
    all.resize(std::min<std::size_t>(all.size(), 4u << 20));
    return all;
  }();
  return elf;
}

const Bytes& SampleImage() {
  static const Bytes image = MakeImage(480, 360);
  return image;
}

const Bytes& SampleCompressed() {
  static const Bytes compressed = [] {
    Bytes plain = SampleText();
    Append(plain, SampleSource());
    // compress2 takes the buffer's capacity in size and replaces it with the length written, to
    // which the buffer is then cut.
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    Bytes out(size);
    compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 9);
    out.resize(size);
    return out;
  }();
  return compressed;
}

Bytes SampleRandom(std::size_t n, mkav::u64 seed) {
  Bytes out(n);
  // Seed 0 starts from 1, because the xor shifts below could never leave a state of 0.
  mkav::u64 x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<mkav::u8>(x >> 32);
  }
  return out;
}

Bytes SampleIccBadIntent() {
  // The 128-byte header plus a tag count of four bytes, left at zero.
  Bytes icc(132, 0);
  const auto put = [&](std::size_t at, std::initializer_list<mkav::u8> bytes) {
    std::copy(bytes.begin(), bytes.end(), icc.begin() + static_cast<std::ptrdiff_t>(at));
  };
  put(0, {0, 0, 0, 132});  // the profile's size
  put(8, {2, 0x10, 0, 0});  // version 2.1
  put(12, {'m', 'n', 't', 'r', 'R', 'G', 'B', ' ', 'X', 'Y', 'Z', ' '});
  put(36, {'a', 'c', 's', 'p'});
  put(64, {1, 0, 0, 0});  // the rendering intent
  put(68, {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D});  // D50
  return icc;
}

std::vector<Sample> AllSamples(std::size_t limit) {
  auto cut = [limit](const Bytes& b) {
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(limit, b.size())));
  };
  return {
      {"text", cut(SampleText())},
      {"source", cut(SampleSource())},
      {"elf", cut(SampleElf())},
      {"image", cut(SampleImage())},
      {"compressed", cut(SampleCompressed())},
      {"random", SampleRandom(std::min<std::size_t>(limit, 200000), 7)},
      {"empty", {}},
      {"one_byte", {0x41}},
  };
}

}  // namespace kavtest
