// Cabinet files built byte by byte: MSZIP folders deflated block by block
// with the linked zlib as cabinet writers do (each block a deflate stream
// with the output before it as its dictionary), stored folders, and file
// tables.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/samples.h"

namespace kavtest {

struct CabFolder {
  Bytes content;
  mkav::u16 type = 1;           // 1 MSZIP; anything else is stored as it is
  bool sync_flush = false;      // MSZIP blocks end at a sync flush, not a final block
  int level = 6;
  mkav::u64 block = 32768;      // uncompressed bytes per block
};

struct CabFile {
  std::string name;
  mkav::u32 size = 0;
  mkav::u32 offset = 0;  // in the folder's content
  mkav::u16 folder = 0;
};

struct CabOptions {
  bool reserve = false;  // flag bit 2 with 3 header, 2 folder and 1 data reserved bytes
};

// The cabinet: header, folder entries, file entries, then the folders' data
// blocks in folder order.
Bytes Cabinet(const std::vector<CabFolder>& folders, const std::vector<CabFile>& files,
              const CabOptions& options = {});

// One file per folder covering its content, named "f<index>.txt".
Bytes Cabinet(const std::vector<CabFolder>& folders);

// The source wixl reads to make an installer whose one embedded cabinet holds
// the given files: (file id, path wixl reads it from) in order. A cabinet tool
// names the files by their ids.
std::string WixlSource(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace kavtest
