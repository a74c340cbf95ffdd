// `kavdrive::Driver`: the block coder of one model shape. It holds only the
// level; every `encode` or `decode` builds a fresh model state, codes every
// symbol with the 16-bit arithmetic coder and frees the state, so one object
// serves any number of blocks on any number of threads.
#pragma once

#include "coders/kavcm/kav_flow.h"
#include "coders/kavcm/kav_parts.h"

namespace kavdrive {

template <class S>
class Driver : public kavcoder::Coder {
 public:
  explicit Driver(u32 level) : level_(level) {}
  void encode(kavflow::Input* in, kavflow::Output* out) override;
  void decode(kavflow::Input* in, kavflow::Output* out, u64 n) override;

 private:
  u32 level_;
};

extern template class Driver<BalText>;
extern template class Driver<BalBinary>;
extern template class Driver<MaxText>;
extern template class Driver<MaxBinary>;
extern template class Driver<SuperText>;
extern template class Driver<SuperBinary>;

}  // namespace kavdrive
