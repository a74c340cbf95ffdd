// A static-model range-ANS coder for byte strings, order 0 or order 1, with
// 1, 4 or 8 interleaved states chosen by the length. The tables codec uses it
// for its columns. The coded form holds the frequency tables, the initial
// states (big-endian) and the renormalisation bytes; the caller keeps the
// byte count and the order.
#pragma once

#include <vector>

#include "core/common/types.h"

namespace mkav::rans {

// Codes n bytes and appends the result to `out`. `order` 0 selects order 0,
// any other value order 1 (the context is the previous byte, 0 for the
// first). n = 0 appends nothing.
void Encode(const u8* data, u64 n, int order, std::vector<u8>& out);

// Decodes exactly n bytes into `dst` from the in_len bytes at `in`. True only
// when every input byte was used and every state ended where the encoder
// started; `dst` may be partly written on false. With n = 0 the result is
// in_len == 0.
bool Decode(const u8* in, u64 in_len, int order, u8* dst, u64 n);

}  // namespace mkav::rans
