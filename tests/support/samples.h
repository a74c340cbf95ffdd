// Real and synthetic inputs for round-trip tests: text, source code, an
// executable, an image, already-compressed bytes, random bytes, and the empty
// and one-byte inputs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/common/types.h"

namespace kavtest {

using Bytes = std::vector<mkav::u8>;

struct Sample {
  std::string name;
  Bytes data;
};

// English text: the licence texts every Debian system carries (on Windows
// read from the Linux system, see HostFile).
const Bytes& SampleText();
// C++ source code: this project's own sources, concatenated.
const Bytes& SampleSource();
// An executable: the start of the running test program (ELF on Linux, PE
// on Windows).
const Bytes& SampleElf();
// A 24-bit photograph-like image (smooth shading with sensor noise), as a BMP.
const Bytes& SampleImage();
// Deflate output of text and source code.
const Bytes& SampleCompressed();
// Deterministic pseudo-random bytes.
Bytes SampleRandom(std::size_t n, mkav::u64 seed);
// An ICC profile of 132 bytes: a display profile's header without tags,
// whose rendering-intent field holds 0x01000000 (as some cameras write it),
// which libjxl refuses.
Bytes SampleIccBadIntent();
// Reads a whole file named in UTF-8; empty when it cannot be read.
Bytes ReadFileBytes(const std::string& path);

// The source tree: KAV_SOURCE_DIR in the environment (a Windows program run
// under wine is given the tree's Windows path), else the build's own.
std::filesystem::path SourceDir();

// Every kind above plus the empty and the one-byte input, each at most
// `limit` bytes long.
std::vector<Sample> AllSamples(std::size_t limit = 1 << 20);

}  // namespace kavtest
