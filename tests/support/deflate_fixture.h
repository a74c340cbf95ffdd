// Files that hold deflate streams, built byte by byte with the linked zlib:
// zip local headers, gzip members, PNG images, PDF streams, git pack files
// and loose objects.
#pragma once

#include <string>
#include <vector>

#include "core/filters/deflate_stream.h"
#include "tests/support/samples.h"

namespace kavtest {

// `content` deflated with `params` (raw or zlib-wrapped) in one stream.
Bytes Deflated(const Bytes& content, const mkav::DeflateParams& params = {});

// One member of a zip built from local headers only.
struct ZipMember {
  std::string name;
  Bytes content;
  bool stored = false;      // method 0 instead of 8
  bool encrypted = false;   // flag bit 0 (the data are left as they are)
  bool descriptor = false;  // sizes in a data descriptor (with its signature)
  mkav::u8 level = 6;
};

// The local headers and data of the members, no central directory.
Bytes Zip(const std::vector<ZipMember>& members);

// One gzip member: `name` stored as its file name unless empty.
Bytes GzipMember(const Bytes& content, const std::string& name = "", mkav::u8 level = 6);

// What a PNG's header chunk says of its image.
struct PngShape {
  mkav::u32 width = 1;
  mkav::u32 height = 1;
  mkav::u8 depth = 8;
  mkav::u8 colour = 0;  // 0 greyscale, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
  mkav::u8 interlace = 0;
};

// A PNG whose header chunk describes `shape` (by default a 1x1 greyscale
// image, whatever the data) and whose zlib-wrapped image data is `deflated`,
// cut into `chunks` IDAT chunks of about equal size.
Bytes Png(const Bytes& deflated, int chunks, const PngShape& shape = {});

// The image data of a greyscale PNG of `width` x `height` pixels: each row
// its filter byte (0) and `width` bytes of `pixels`, which wrap around.
Bytes GreyRows(mkav::u32 width, mkav::u32 height, const Bytes& pixels);

// A PDF with one stream object per stream, its keyword line ended by `eol`.
Bytes Pdf(const std::vector<Bytes>& zlib_streams, const std::string& eol = "\n");

// A loose git object: "type size\0content" deflated with the zlib wrapper;
// `digits` replaces the size when given.
Bytes LooseObject(const std::string& type, const Bytes& content, const std::string& digits = "");

// A git pack file (version 2) of whole objects of type 1 to 4.
struct PackObject {
  int type = 3;
  Bytes content;
};
Bytes Pack(const std::vector<PackObject>& objects);

}  // namespace kavtest
