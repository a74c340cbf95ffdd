/*
 * Runs each possible u8 through FilterName: ids up to kLastFilterId must give the name at that
 * index, and those above it, up to 255, "unknown".
 */
#include <gtest/gtest.h>

#include "core/filters/filter_ids.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

TEST(FilterName, EveryId) {
  const char* names[] = {"none", "x86",   "x64",   ".NET",  "arm64", "armt", "arm",       "wav",
                         "bmp",  "float", "utf16", "riscv", "xlsx",  "jpeg", "x64+unwind"};
  for (int id = 0; id < 256; ++id) {
    EXPECT_STREQ(FilterName(static_cast<u8>(id)), id <= kLastFilterId ? names[id] : "unknown") << id;
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
