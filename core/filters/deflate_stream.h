// The records of compressed streams found inside files: the zlib settings
// that reproduce a deflate stream, the members found in an expanded content,
// and the stream itself. The finders fill them; the compression pipeline and
// the archive container read them.
#pragma once

#include <string>
#include <vector>

#include "core/common/types.h"

namespace mkav {

// Labels of streams whose container names none.
inline constexpr char kGzipStreamName[] = "gzip content";  // a gzip member without a name
inline constexpr char kPdfStreamName[] = "pdf stream";
inline constexpr char kPngDataName[] = "png image data";

// The arguments of one zlib deflate initialisation (default strategy).
struct DeflateParams {
  u8 level = 6;        // 1..9
  u8 mem_level = 8;    // 1..9
  u8 window_bits = 15; // 8..15
  bool zlib = false;   // zlib header and Adler-32 trailer; false: raw deflate
};

// A member found inside an expanded content (a tar member).
struct ContentMember {
  u64 offset = 0;  // position of the member's data inside the content
  u64 size = 0;
  std::string name;
};

// One buffer range holding part of a stream's stored bytes.
struct StoredPiece {
  u64 offset = 0;
  u64 length = 0;
};

// One compressed stream found inside a scanned buffer. When `pieces` is empty
// the stored bytes are the buffer's [offset, offset + length); otherwise
// `stored` holds them joined, `offset` is the first piece's offset and the
// pieces' lengths add up to `length`.
struct DeflateStream {
  u64 offset = 0;
  u64 length = 0;
  bool zlib = false;
  u8 window_bits = 15;
  std::vector<StoredPiece> pieces;
  std::vector<u8> stored;
  std::string label;
  std::vector<u8> content;
  u64 header_length = 0;  // object header opening the content of a git object
  bool rebuilt = false;   // made again by `record`, not by zlib settings
  u8 flag2 = 0;
  std::vector<u8> record;
  std::vector<ContentMember> members;
};

}  // namespace mkav
