/*
 * Copies bytes out of a memory range or into a borrowed vector, moving the position and running
 * count along with each transfer.
 */
#include "coders/kavcm/kav_flow.h"

#include <algorithm>
#include <cstring>

namespace kavflow {

u64 MemoryInput::read(u8* buffer, u64 n) {
  const u64 k = std::min<u64>(n, static_cast<u64>(end_ - cur_));
  if (k > 0) std::memcpy(buffer, cur_, k);
  cur_ += k;
  delivered_ += k;
  return k;
}

void VectorOutput::write(const u8* data, u64 n) {
  v_->insert(v_->end(), data, data + n);
  written_ += n;
}

}  // namespace kavflow
