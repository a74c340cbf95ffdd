#include "core/foreign/utf8_names.h"

#include <windows.h>

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <string_view>

#include "core/files/fsutil.h"

namespace mkav {
namespace {

// UTF-8 of UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string Utf8(std::wstring_view text) {
  const int length = static_cast<int>(text.size());
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

int OpenArchiveFile(archive* handle, const std::string& path, std::size_t block) {
  return archive_read_open_filename_w(handle, ExtendedPath(PathFromUtf8(path)).c_str(), block);
}

// Formats that declare no such option ignore it.
void ReadNamesAsUtf8(archive* handle) { archive_read_set_options(handle, "hdrcharset=UTF-8"); }

void SettleUtf8Names(archive_entry* entry) {
  if (const wchar_t* path = archive_entry_pathname_w(entry); path && *path)
    archive_entry_update_pathname_utf8(entry, Utf8(path).c_str());
  if (const wchar_t* target = archive_entry_hardlink_w(entry); target && *target)
    archive_entry_update_hardlink_utf8(entry, Utf8(target).c_str());
  if (const wchar_t* target = archive_entry_symlink_w(entry); target && *target)
    archive_entry_update_symlink_utf8(entry, Utf8(target).c_str());
}

Utf8Names::Utf8Names() = default;

Utf8Names::~Utf8Names() = default;

}  // namespace mkav
