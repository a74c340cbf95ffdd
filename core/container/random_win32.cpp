#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "core/container/crypt.h"

namespace mkav {

// The system-preferred generator of Windows CNG, asked in pieces that its
// ULONG length can hold.
bool RandomBytes(u8* buffer, u64 n) {
  while (n > 0) {
    const ULONG piece = static_cast<ULONG>(std::min<u64>(n, 1u << 30));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, buffer, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    buffer += piece;
    n -= piece;
  }
  return true;
}

}  // namespace mkav
