// The "o1" block method: each byte coded bit by bit with an adaptive order-1
// model (context: the previous byte and the bits of the current byte seen so
// far; the first byte of a block follows a 0) and the binary arithmetic coder
// at 14-bit probabilities. The payload is the coder's 32-bit words alone, at
// least one; decoding never fails and reads missing words as zero.
#pragma once

#include <vector>

#include "coders/kavbin/kavbinary.h"

namespace kavbin {

// Appends the payload of n bytes to `out`; `options` is not consulted.
void kavbin_o1_compress(const u8* src, u64 n, const KavCodecOptions& options,
                        std::vector<u8>& out);

// Decodes exactly dst_len bytes from src_len payload bytes; `hooks` is not
// consulted.
void kavbin_o1_decompress(const u8* src, u64 src_len, u8* dst, u64 dst_len,
                          const KavHooks* hooks);

}  // namespace kavbin
