#include "core/foreign/utf8_names.h"

#include <archive.h>

#include "core/files/fsutil.h"

namespace mkav {

int OpenArchiveFile(archive* handle, const std::string& path, std::size_t block) {
  return archive_read_open_filename_w(handle, ExtendedPath(PathFromUtf8(path)).c_str(), block);
}

Utf8Names::Utf8Names() = default;

Utf8Names::~Utf8Names() = default;

}  // namespace mkav
