// Tar images built byte by byte for tests: ustar headers with a stored
// checksum, long-name records, and the end marker.
#pragma once

#include <string>

#include "tests/support/samples.h"

namespace kavtest {

// One 512-byte ustar header; the checksum is stored as six octal digits, a
// NUL and a space.
Bytes TarHeader(const std::string& name, mkav::u64 size, char flag,
                const std::string& prefix = "");

// Recomputes the checksum after a change and stores it as `format` gives.
void Reseal(Bytes& h, const char* format, int width);

class Tar {
 public:
  Tar& File(const std::string& name, const Bytes& data, char flag = '0');
  Tar& Special(const std::string& name, char flag);
  Tar& LongName(const std::string& name);
  Tar& Raw(const Bytes& bytes);
  // The image with its end marker (two zero blocks).
  Bytes End() const;
  const Bytes& bytes() const { return bytes_; }

 private:
  void Append(const Bytes& header, const Bytes& data);
  Bytes bytes_;
};

}  // namespace kavtest
