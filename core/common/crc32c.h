// CRC-32C (Castagnoli polynomial, initial value all ones, final complement):
// the only checksum of the archive, the encryption envelope's copy and the
// recovery record.
#pragma once

#include "core/common/types.h"

namespace mkav {

// CRC-32C of `n` bytes continuing from `crc`, the finished CRC-32C of the
// bytes before them (0 for none): Crc32c(b, Crc32c(a)) == Crc32c(a + b).
// Uses the processor's CRC-32C instruction.
u32 Crc32c(const void* data, u64 n, u32 crc = 0);

// The same function computed from a byte table, without the instruction; the
// reference the tests compare against.
u32 Crc32cPlain(const void* data, u64 n, u32 crc = 0);

}  // namespace mkav
