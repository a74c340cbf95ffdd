/*
 * Tests paths by their folder and ending, and contents by marker bytes, without parsing either.
 * The name tests lower-case a copy, while the content tests read the caller's bytes in place.
 */
#include "core/filters/filter_names.h"

#include <string_view>

namespace mkav {

namespace {

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool Contains(std::string_view bytes, std::string_view word) {
  return bytes.find(word) != std::string_view::npos;
}

}  // namespace

bool XlsxSheetName(const std::string& path) {
  std::string name = LowerAscii(path);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  constexpr std::string_view kFolder = "worksheets/";
  const std::string_view view = name;
  if (!view.ends_with(".xml")) return false;
  // Only the folder that holds the file can have no '/' after it.
  const std::size_t slash = view.rfind('/');
  // The size check keeps the subtraction below from wrapping: a slash at index 3 gives 4, less
  // than the folder's 11 characters.
  if (slash == std::string_view::npos || slash + 1 < kFolder.size()) return false;
  const std::size_t start = slash + 1 - kFolder.size();
  // In xl/worksheets/sheet1.xml the slash is at 13, so start is 3 and view[2] is '/'. For
  // myworksheets/a.xml the character before is 'y', so it fails.
  return view.substr(start, kFolder.size()) == kFolder && (start == 0 || view[start - 1] == '/');
}

bool LooksLikeXlsxSheet(const u8* data, u64 n) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), n);
  return Contains(bytes, "worksheet") && Contains(bytes, "spreadsheetml");
}

bool JpegName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // A dot with a separator after it belongs to a folder, as in photos.jpg/readme.
  if (dot == std::string::npos || name.find_first_of("/\\", dot) != std::string::npos) {
    return false;
  }
  const std::string extension = LowerAscii(name.substr(dot + 1));
  return extension == "jpg" || extension == "jpe" || extension == "jpeg" || extension == "jfif";
}

bool LooksLikeJpeg(const u8* data, u64 n) {
  return n > 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

}  // namespace mkav
