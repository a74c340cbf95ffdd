// Branch filters for machine code: the relative targets of calls, jumps and
// address computations become absolute, so that every call of one function
// carries the same bytes. Each transform works in place over buf[0, n), whose
// first byte lies at `position` in the stream, and returns how many leading
// bytes are final; the caller presents the rest again, unchanged, at the front
// of its next buffer. With `final` everything that can be transformed is and
// the result is n. Encoding and decoding scan the same way, so the decoder
// finds exactly the places the encoder changed. Addresses are taken modulo
// 2^32. No transform can fail.
#pragma once

#include "core/common/types.h"

namespace mkav {

// x86 (x64 = false): E8/E9 call and jump targets whose displacement lies in
// [-2^24, 2^24), stored folded to 25 bits. x64 adds the RIP-relative
// displacements of 32 common opcodes (ModRM mod 0, r/m 5).
u64 X86Transform(u8* buf, u64 n, u64 position, bool x64, bool encode, bool final);

// ARM64 BL and ADRP (page offsets within +-512 MiB), on 4-byte words.
u64 Arm64Transform(u8* buf, u64 n, u64 position, bool encode, bool final);

// ARM Thumb-2 BL pairs, on 2-byte steps.
u64 ArmThumbTransform(u8* buf, u64 n, u64 position, bool encode, bool final);

// 32-bit ARM BL, on 4-byte words.
u64 ArmTransform(u8* buf, u64 n, u64 position, bool encode, bool final);

// RISC-V JAL (rd x1 or x5) and AUIPC pairs, on 2-byte steps.
u64 RiscvTransform(u8* buf, u64 n, u64 position, bool encode, bool final);

}  // namespace mkav
