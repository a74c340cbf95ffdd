#include "coders/mathcodec/mathcodec.h"

namespace mkav::mathcodec {

// Region discovery and the container writer's driver are not in this build:
// every block is refused, so the pipeline codes it with another codec.
bool Encode(const u8*, u64, const EncodeOptions&, std::vector<u8>&, EncodeReport*,
            const std::vector<u64>&) {
  return false;
}

}  // namespace mkav::mathcodec
