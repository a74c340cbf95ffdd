// Names as a foreign entry's own headers store them. libarchive hands a name
// over as a C string, so a stored name that holds a NUL character reaches
// the reader cut at it: "runme.sh\0.txt" would be written as "runme.sh". The
// headers themselves say how long the name is; these functions read them to
// find such names. Pure functions over the bytes of one entry's headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mkav {

// The formats whose headers lie, one entry's after another, in the bytes
// the formats read: each entry's from where libarchive says it begins to
// where its reading of them stopped.
enum class HeaderLayout {
  // A local file header, which libarchive may have sought: the bytes end
  // where its reading stopped and may begin anywhere before the header.
  kZip,
  kTar,   // pax and GNU long-name headers, then the ustar header
  kCpio,  // one header (new ASCII, old ASCII or binary) and the name
};

// A stored name that holds a NUL character, as stored.
struct NulName {
  std::string stored;
  bool link = false;  // a link's target, else the entry's own name
};

// The first name or link target in `headers` (one entry's headers laid out
// as `layout` says) that holds a NUL character before its end; none when
// there is none or the headers are not of that layout. Names whose field
// ends in NULs (tar's and cpio's terminators) hold no NUL for that.
std::optional<NulName> FindNulName(HeaderLayout layout, std::string_view headers);

// Whether `bytes` end with a whole zip local file header: one that begins
// within them and whose name and extra field end where they end.
bool EndsWithZipHeader(std::string_view bytes);

}  // namespace mkav
