/*
 * Creates and deletes the small text files through which Linux file managers start a given program
 * with the selected paths. InstallMenus builds two service menus and one shell script per command
 * and passes each to WriteFile, stopping at the first failure with earlier files left in place.
 * UninstallMenus works out the same paths again from the same folders, names and titles, so the
 * two must keep sharing them.
 */
#include "shell/menu_install.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "gui/shellmenu.h"
#include "shell/menu_core.h"

namespace shellcmd {
namespace {

namespace fs = std::filesystem;

struct SuffixType {
  const wchar_t* suffix;
  const char* mime;
};

// The shared MIME database's names for the archive and compression suffixes.
constexpr SuffixType kSuffixTypes[] = {
    {L"zip", "application/zip"},
    {L"7z", "application/x-7z-compressed"},
    {L"rar", "application/vnd.rar"},
    {L"tar", "application/x-tar"},
    {L"tgz", "application/x-compressed-tar"},
    {L"tbz", "application/x-bzip-compressed-tar"},
    {L"tbz2", "application/x-bzip-compressed-tar"},
    {L"txz", "application/x-xz-compressed-tar"},
    {L"tzst", "application/x-zstd-compressed-tar"},
    {L"cab", "application/vnd.ms-cab-compressed"},
    {L"iso", "application/x-cd-image"},
    {L"cpio", "application/x-cpio"},
    {L"lzh", "application/x-lha"},
    {L"lha", "application/x-lha"},
    {L"jar", "application/x-java-archive"},
    {L"war", "application/x-java-archive"},
    {L"ear", "application/x-java-archive"},
    {L"apk", "application/vnd.android.package-archive"},
    {L"nupkg", "application/zip"},
    {L"gz", "application/gzip"},
    {L"bz2", "application/x-bzip2"},
    {L"xz", "application/x-xz"},
    {L"lzma", "application/x-lzma"},
    {L"zst", "application/zstd"},
    {L"z", "application/x-compress"},
    {L"lz", "application/x-lzip"},
};

// Our own archives have no registered type; files of unknown type are
// offered the archive commands too, and kav_menu refuses those that do not
// apply.
constexpr const char* kUnknownType = "application/octet-stream";

// The word is the program's first argument and, in a service menu, also the id that ties an entry
// of Actions to its group.
struct Action {
  int id;
  const char* word;
};
constexpr Action kArchiveActions[] = {{kConvert, "convert"}, {kExtract, "extract"}, {kTest, "test"}};
constexpr Action kCompressAction = {kCompress, "compress"};

fs::path DolphinFolder(const std::string& home) { return fs::path(home) / "kio" / "servicemenus"; }
fs::path NautilusFolder(const std::string& home) {
  return fs::path(home) / "nautilus" / "scripts" / "Marvane KAV";
}
constexpr const char* kArchiveMenu = "marvane-kav-archives.desktop";
constexpr const char* kCompressMenu = "marvane-kav-compress.desktop";

// The menu title of a command, as for a selection of several items.
std::string Title(int id) { return CommandTitle<char>(id, nullptr); }

// A Desktop Entry Exec argument: double-quoted with ", `, $ and \ escaped,
// then escaped again as a string value, '%' doubled.
std::string ExecQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // The reader undoes two layers: a dollar sign is written with two backslashes before it, the
    // string layer leaves one, and the Exec quoting removes that. A backslash itself is written as
    // four.
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '\\') out += "\\\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// A shell word in single quotes.
std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added and
  // the word reopened: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ServiceMenu(const std::string& types, const Action* actions, std::size_t count,
                        const std::string& program) {
  std::string text = "[Desktop Entry]\nType=Service\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\n";
  text += "MimeType=" + types + "\nX-KDE-Submenu=Marvane KAV\nActions=";
  for (std::size_t i = 0; i < count; ++i) text += std::string(actions[i].word) + ";";
  text += "\n";
  for (std::size_t i = 0; i < count; ++i) {
    text += std::string("\n[Desktop Action ") + actions[i].word + "]\nName=" + Title(actions[i].id) +
            "\nExec=" + ExecQuoted(program) + " " + actions[i].word + " %F\n";
  }
  return text;
}

bool WriteFile(const fs::path& path, const std::string& text, std::string* error) {
  std::error_code code;
  fs::create_directories(path.parent_path(), code);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the text, so a late write error shows in the stream's state before the test
  // below.
  out.close();
  // Nautilus runs only executable scripts; the service menus get the same mode.
  if (code || !out || ::chmod(path.c_str(), 0755) != 0) {
    *error = "cannot write " + path.string();
    return false;
  }
  return true;
}

// Removes `folder` and its parents below `home` while they are empty.
void RemoveEmptyFolders(fs::path folder, const fs::path& home) {
  std::error_code code;
  // The length test stops the climb where equality cannot: a home of "/h/share/" (9 characters)
  // differs as a path from the parent "/h/share" (8). A missing folder sets the code and ends the
  // loop as well.
  while (folder != home && folder.string().size() > home.string().size() &&
         fs::is_empty(folder, code) && !code) {
    if (!fs::remove(folder, code)) return;
    folder = folder.parent_path();
  }
}

}  // namespace

// Callers must check for an empty result: the menu functions would take it as a folder relative to
// the working directory.
std::string DataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == 0) return {};
  return std::string(home) + "/.local/share";
}

std::string MimeTypeOfSuffix(const std::wstring& suffix) {
  for (const SuffixType& entry : kSuffixTypes) {
    if (suffix == entry.suffix) return entry.mime;
  }
  return {};
}

bool InstallMenus(const std::string& data_home, const std::string& program, std::string* error) {
  // Either character would break the Exec line in two. Checked first, so a refusal writes nothing.
  if (program.find('\n') != std::string::npos || program.find('\r') != std::string::npos) {
    *error = "the program's path holds a line break";
    return false;
  }
  std::string types;
  auto add_types = [&types](const auto& table) {
    for (const wchar_t* suffix : table) {
      const std::string mime = MimeTypeOfSuffix(suffix);
      // Suffixes that share a type, such as jar and war, list it once. The semicolon in the search
      // keeps a type from matching the start of a longer one.
      if (types.find(mime + ";") == std::string::npos) types += mime + ";";
    }
  };
  add_types(shellmenu::kArchiveExtensions);
  add_types(shellmenu::kCompressionExtensions);
  types += std::string(kUnknownType) + ";";
  const fs::path dolphin = DolphinFolder(data_home);
  if (!WriteFile(dolphin / kArchiveMenu,
                 ServiceMenu(types, kArchiveActions, std::size(kArchiveActions), program), error) ||
      !WriteFile(dolphin / kCompressMenu,
                 ServiceMenu("all/all;", &kCompressAction, 1, program), error)) {
    return false;
  }
  const fs::path nautilus = NautilusFolder(data_home);
  std::vector<Action> all(std::begin(kArchiveActions), std::end(kArchiveActions));
  all.push_back(kCompressAction);
  for (const Action& action : all) {
    // The quoted "$@" keeps a path with blanks as one argument.
    const std::string script =
        "#!/bin/sh\nexec " + ShellQuoted(program) + " " + action.word + " \"$@\"\n";
    // Nautilus shows the file name as the menu entry, hence the title.
    if (!WriteFile(nautilus / Title(action.id), script, error)) return false;
  }
  return true;
}

bool UninstallMenus(const std::string& data_home, std::string* error) {
  std::error_code code;
  const fs::path dolphin = DolphinFolder(data_home);
  const fs::path nautilus = NautilusFolder(data_home);
  std::vector<fs::path> files = {dolphin / kArchiveMenu, dolphin / kCompressMenu};
  // Relies on the ids running without a gap from kConvert to kCompress.
  for (int id = kConvert; id <= kCompress; ++id) files.push_back(nautilus / Title(id));
  for (const fs::path& file : files) {
    // Removing a file that does not exist is no error, so a repeated removal succeeds.
    fs::remove(file, code);
    if (code) {
      *error = "cannot remove " + file.string();
      return false;
    }
  }
  // Must follow the file removal, since only empty folders go; one that holds anything else stays.
  RemoveEmptyFolders(dolphin, data_home);
  RemoveEmptyFolders(nautilus, data_home);
  return true;
}

}  // namespace shellcmd
