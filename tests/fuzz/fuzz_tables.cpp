/*
 * Decodes each input as a tables-codec block, prefixed by its four-byte raw size.
 */
#include "tests/fuzz/fuzz_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const mkav::u8* data, std::size_t size) {
  return kavfuzz::DecodeBlock(mkav::kCodecTables, data, size);
}
