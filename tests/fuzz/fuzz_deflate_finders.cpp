// Looks for deflate streams in arbitrary files (zip, gzip, PNG, PDF, git
// pack and loose objects), keeping every stream of 16 bytes or more.
#include <vector>

#include "core/filters/deflate_finders.h"

extern "C" int LLVMFuzzerTestOneInput(const mkav::u8* data, std::size_t size) {
  std::vector<mkav::DeflateStream> streams;
  (void)mkav::FindDeflateStreams(data, size, 16, &streams, true, nullptr);
  return 0;
}
