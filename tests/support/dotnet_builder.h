// A small byte-built .NET assembly for the .NET filter's tests and fuzz
// seeds: one section holding a native stub, the CLI header, five method
// bodies (tiny, fat with an exception section, abstract, runtime and one
// tiny body after a gap), an import region, and metadata with the Module,
// TypeDef, MethodDef and Param tables. The offsets of the fields the filter
// rewrites or checks are given so that tests can patch and pin them.
#pragma once

#include <vector>

#include "core/common/types.h"

namespace kavtest {

using Bytes = std::vector<mkav::u8>;

struct DotnetImage {
  Bytes bytes;
  // File offsets (from "MZ").
  mkav::u64 lfanew = 0;          // the PE signature
  mkav::u64 section_header = 0;  // the one section's 40-byte header
  mkav::u64 cli = 0;             // the 72-byte CLI header
  mkav::u64 metadata = 0;        // the metadata root ("BSJB")
  mkav::u64 tilde = 0;           // the "#~" stream
  mkav::u64 type_defs = 0;       // TypeDef rows, 14 bytes each
  mkav::u64 method_defs = 0;     // MethodDef rows, 14 bytes each
  mkav::u64 native = 0;          // the native stub (E8 00 00 00 00)
  mkav::u64 fat_body = 0;        // the fat method body, whose code holds an E8
  mkav::u64 import = 0;          // the import region (E8 00 00 00 00)
};

// The image for machine 8664 (PE32+) when `x64`, else 14C (PE32).
DotnetImage BuildDotnetImage(bool x64);

}  // namespace kavtest
