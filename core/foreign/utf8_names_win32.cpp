/*
 * Has libarchive read undeclared names as UTF-8, then rewrites each entry's names from their
 * UTF-16 form; no thread setting is involved, so Utf8Names does nothing here.
 */
#include "core/foreign/utf8_names.h"

#include <windows.h>

#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "core/files/fsutil.h"
#include "core/files/utf16_text.h"

namespace mkav {

// Formats that declare no such option ignore it.
void ReadNamesAsUtf8(archive* handle) { archive_read_set_options(handle, "hdrcharset=UTF-8"); }

void SettleUtf8Names(archive_entry* entry) {
  // A null or empty name is skipped, so an entry that is no link is not given an empty target.
  if (const wchar_t* path = archive_entry_pathname_w(entry); path && *path)
    archive_entry_update_pathname_utf8(entry, Utf8Text(path).c_str());
  if (const wchar_t* target = archive_entry_hardlink_w(entry); target && *target)
    archive_entry_update_hardlink_utf8(entry, Utf8Text(target).c_str());
  if (const wchar_t* target = archive_entry_symlink_w(entry); target && *target)
    archive_entry_update_symlink_utf8(entry, Utf8Text(target).c_str());
}

Utf8Names::Utf8Names() = default;

Utf8Names::~Utf8Names() = default;

}  // namespace mkav
