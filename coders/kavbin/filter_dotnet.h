// The .NET metadata filter: finds .NET assemblies (PE images with CLI
// metadata) anywhere in a buffer and rewrites them in place so that they
// compress better. Method RVAs become differences from the address the
// previous method body predicts, sorted index columns of the metadata tables
// are delta-coded row by row, and in x64 images the native code between the
// managed parts goes through the x64 code filter. A rewritten image carries
// bit 31 of its CLI header flags, which is what decoding looks for.
//
// Both directions keep the length, throw nothing but std::bad_alloc, and stay
// inside the buffer whatever its bytes: every header, directory, stream and
// table offset is range-checked before it is read, and a candidate that fails
// a check is skipped. An image whose rewrite does not decode back (found
// again by the scanner, to the same length and bytes) is left unchanged, as
// is an image that already carries the marker; decoding such an input is not
// the identity, which is why callers check the round trip.
#pragma once

#include "core/common/types.h"

namespace kavbin {

using mkav::u64;
using mkav::u8;

void filter_dotnet_encode(u8* buf, u64 n);
void filter_dotnet_decode(u8* buf, u64 n);

}  // namespace kavbin
