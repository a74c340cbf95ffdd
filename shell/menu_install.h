// The per-user entries that put kav_menu into the context menus of Linux
// file managers: a Dolphin service menu (archives by their MIME types, and
// everything for Compress) and Nautilus scripts in a "Marvane KAV" folder,
// titled like the Explorer menu. Removal takes away exactly these entries
// and the folders that are left empty by it.
#pragma once

#include <string>

namespace shellcmd {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share;
// empty when neither is set.
std::string DataHome();

// The MIME type of files with this archive or compression suffix (a table
// entry without the dot); empty for another suffix.
std::string MimeTypeOfSuffix(const std::wstring& suffix);

// Writes the entries under `data_home` that run `program`. False with a
// message when a file cannot be written or the path cannot be quoted.
bool InstallMenus(const std::string& data_home, const std::string& program, std::string* error);

// Removes the entries and the folders they leave empty.
bool UninstallMenus(const std::string& data_home, std::string* error);

}  // namespace shellcmd
