// Elementary functions of the encoder's estimates, computed from a fixed
// sequence of binary64 operations (no library call, no fused multiply-add),
// so that every machine gets bit-identical results and so the same payload.
#pragma once

namespace mc::dmath {

// Base-2 logarithm: NaN or a negative x gives the NaN 0x7FF8000000000000,
// +-0 gives -infinity, +infinity gives +infinity; powers of two are exact.
double log2(double x);

}  // namespace mc::dmath
