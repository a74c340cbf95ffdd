// Name and first-byte tests that pick files for the whole-file filters:
// spreadsheet worksheets (filter 12) and JPEG images (filter 13). They only
// look at what they are given and have no other effect.
#pragma once

#include <string>

#include "core/common/types.h"

namespace mkav {

// True when the path, lower-cased in ASCII with every '\' read as '/', has a
// "worksheets/" folder (at its start or right after a '/') holding the file
// directly, and ends in ".xml" (xl/worksheets/sheet1.xml).
bool XlsxSheetName(const std::string& path);

// True when the bytes contain both "worksheet" and "spreadsheetml".
bool LooksLikeXlsxSheet(const u8* data, u64 n);

// True when the text after the name's last '.' (with no '/' or '\' after
// it), lower-cased in ASCII, is "jpg", "jpe", "jpeg" or "jfif".
bool JpegName(const std::string& name);

// True when the range is longer than 3 bytes and starts FF D8 FF.
bool LooksLikeJpeg(const u8* data, u64 n);

}  // namespace mkav
