/*
 * Keeps the registry-shaped keys of the association as files below the user's data folder.
 * Extension keys are folded into one MIME package, which is read back from disk and rewritten
 * whole on a change, while values below the ProgID gather in progid_, from which the desktop entry
 * is written anew. Reading takes another path: the built globs2 databases give the type of a
 * sample file name, and xdg-mime names that type's default application. Notify rebuilds those
 * databases, so it belongs after the writes or deletions of a run. Without a data folder, writes
 * fail and deletions report that nothing was there.
 */
#include "gui/file_association_xdg.h"

#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gui/icons.h"
#include "gui/spawn.h"

namespace filetype {
namespace {

namespace fs = std::filesystem;

// The icon name desktops give archives without an icon of their own.
constexpr char kArchiveIcon[] = "package-x-generic";
// The program's icon in the icon theme.
constexpr char kIconName[] = "marvane-kav";
// The icon theme every desktop falls back to, of the user's icons.
constexpr char kIconTheme[] = "/icons/hicolor";
// Above the database's default of 50, so that the type wins over another
// type that claims the same extension without an application.
constexpr char kGlobWeight[] = "60";
// A value or key this store has no place for.
constexpr long kUnsupported = EINVAL;

std::string ProgIdKey() { return std::string(kClassesRoot) + kProgId; }

// The extension a key stands for (".kav"); empty for any other key.
std::string ExtensionOf(const std::string& key) {
  for (const std::string& ext : Extensions()) {
    if (key == kClassesRoot + ext) return ext;
  }
  return std::string();
}

bool HasControl(const std::string& text) {
  for (const char c : text) {
    // The cast matters where char is signed: the bytes of UTF-8 letters beyond ASCII would be
    // negative there and count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Maps ASCII letters alone, whatever the locale, so the other bytes of a UTF-8 name pass
// unchanged.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Runs a helper program; its exit status, 127 when it could not run.
long Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  std::string ignored;
  const int status = plat::RunCapture(argv, out != nullptr ? out : &ignored);
  return status < 0 ? 127 : status;
}

std::string ReadText(const std::string& path) {
  // A file that cannot be opened reads as empty text: a missing package then has no globs, and a
  // missing globs2 file adds no lines.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes the whole file through a temporary beside it; 0 or errno.
long WriteText(const std::string& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return ec.value();
  // The finished text replaces the old file in one rename, so a failed write leaves the old
  // content in place. Lying beside the target keeps both names on one file system, which rename
  // needs.
  const std::string temporary = path + ".new";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return errno;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Saved before fclose, which may change errno. It counts when fwrite came up short; a failed
  // close alone is reported as EIO.
  const int write_error = errno;
  if (std::fclose(file) != 0 || !written) {
    std::remove(temporary.c_str());
    return written ? EIO : write_error;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const long error = errno;
    std::remove(temporary.c_str());
    return error;
  }
  return 0;
}

// 0 when removed, kNotFound when absent, else errno.
long RemoveFile(const std::string& path) {
  if (std::remove(path.c_str()) == 0) return 0;
  return errno == ENOENT ? kNotFound : errno;
}

// The globs of the package as this store wrote it, in extension order.
std::vector<std::string> PackageGlobs(const std::string& package) {
  std::vector<std::string> globs;
  for (const std::string& ext : Extensions()) {
    // Both quotes belong to the search text, so "*.kav" is not found inside a pattern "*.mkav".
    if (package.find("pattern=\"*" + ext + "\"") != std::string::npos) globs.push_back("*" + ext);
  }
  return globs;
}

bool PackageHasIcon(const std::string& package) {
  return package.find("<generic-icon") != std::string::npos;
}

// The program path of a value `"PATH"` + `tail`; empty when the value has
// another form.
std::string QuotedProgram(const std::string& text, const std::string& tail) {
  // Two quotes and the tail are the least a valid value holds. With the tail `,0`, the value
  // `"/opt/kav",0` has its closing quote at 9 and gives the 8 characters /opt/kav. A path that
  // itself holds a quote fails, as the text after its first inner quote is not the tail.
  if (text.size() < 2 + tail.size() || text[0] != '"') return std::string();
  const std::size_t close = text.find('"', 1);
  if (close == std::string::npos || text.compare(close + 1, std::string::npos, tail) != 0) {
    return std::string();
  }
  return text.substr(1, close - 1);
}

}  // namespace

XdgFolders FoldersFromEnvironment() {
  XdgFolders folders;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home != nullptr && data_home[0] == '/') {
    folders.data_home = data_home;
  } else if (home != nullptr && home[0] == '/') {
    folders.data_home = std::string(home) + "/.local/share";
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs != nullptr && dirs[0] != '\0' ? dirs : "/usr/local/share:/usr/share";
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t end = list.find(':', at);
    if (end == std::string::npos) end = list.size();
    // Empty and relative entries are skipped: "/a::b" gives just "/a". The step to end + 1 passes
    // the list's size after the last entry and so ends the loop.
    if (end > at && list[at] == '/') folders.data_dirs.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return folders;
}

std::string TypeOfName(const std::vector<std::string>& globs2_files, const std::string& name) {
  std::string best_type;
  long best_weight = -1;
  std::size_t best_length = 0;
  for (const std::string& path : globs2_files) {
    std::istringstream lines(ReadText(path));
    std::string line;
    while (std::getline(lines, line)) {
      // weight:type:pattern[:flags[:...]]
      if (line.empty() || line[0] == '#') continue;
      // In "60:application/x-marvane-kav:*.kav" the first colon is at 2 and there is no third, so
      // the pattern runs to the end of the line and the flags stay empty. A line with fewer than
      // two colons is skipped.
      const std::size_t a = line.find(':');
      const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b == std::string::npos) continue;
      const std::size_t c = line.find(':', b + 1);
      const std::string type = line.substr(a + 1, b - a - 1);
      const std::string pattern = line.substr(b + 1, c == std::string::npos ? c : c - b - 1);
      const std::string flags = c == std::string::npos ? "" : line.substr(c + 1);
      const long weight = std::strtol(line.c_str(), nullptr, 10);
      const bool case_sensitive = flags.find("cs") != std::string::npos;
      const bool match = case_sensitive
                             ? fnmatch(pattern.c_str(), name.c_str(), 0) == 0
                             : fnmatch(Lower(pattern).c_str(), Lower(name).c_str(), 0) == 0;
      if (!match || type.empty()) continue;
      // A full tie keeps the earlier find, so the order of the files decides it. A `*.kav` of
      // weight 60 beats one of weight 50 from an earlier file; starting from -1 lets a glob of
      // weight 0 win too.
      if (weight > best_weight || (weight == best_weight && pattern.size() > best_length)) {
        best_type = type;
        best_weight = weight;
        best_length = pattern.size();
      }
    }
  }
  return best_type;
}

bool ExecLine(const std::string& program, std::string* line) {
  if (program.empty() || program[0] != '/' || HasControl(program)) return false;
  // Quoting inside the argument, then the string escape of the whole value
  // (a backslash doubled once more), then '%' kept from field codes.
  std::string quoted = "\"";
  for (const char c : program) {
    // Two backslashes are added here because reading the entry's string value turns them into one,
    // which then escapes the character inside the quotes: /opt/a$b becomes "/opt/a\\$b". A
    // backslash of the path itself becomes four, and a percent sign two.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += c == '\\' ? "\\\\\\\\" : "\\\\";
    if (c == '%') quoted += '%';
    if (c != '\\') quoted += c;
  }
  *line = quoted + "\" %f";
  return true;
}

XdgStore::XdgStore(XdgFolders folders) : folders_(std::move(folders)) {}

std::string XdgStore::PackagePath() const {
  return folders_.data_home + "/mime/packages/marvane-kav.xml";
}

std::string XdgStore::DesktopPath() const {
  return folders_.data_home + "/applications/" + kDesktopId;
}

std::string XdgStore::AppIconPath() const {
  return folders_.data_home + kIconTheme + "/scalable/apps/" + kIconName + ".svg";
}

std::string XdgStore::TypeIconPath() const {
  std::string name = kMimeType;
  std::replace(name.begin(), name.end(), '/', '-');  // the type's own icon name
  return folders_.data_home + kIconTheme + "/scalable/mimetypes/" + name + ".svg";
}

bool XdgStore::Read(const std::string& key, const std::string& name, std::string* text) {
  const std::string ext = ExtensionOf(key);
  if (ext.empty() || !name.empty()) return false;
  std::vector<std::string> globs2;
  if (!folders_.data_home.empty()) globs2.push_back(folders_.data_home + "/mime/globs2");
  for (const std::string& dir : folders_.data_dirs) globs2.push_back(dir + "/mime/globs2");
  // Any base name would do for a glob on the extension; the user's globs2 file comes first in the
  // list and so wins ties over the system's. The answer reflects the databases as last built, not
  // a package written since.
  const std::string type = TypeOfName(globs2, "archive" + ext);
  // A type with a leading dash would reach xdg-mime as an option instead of an argument.
  if (type.empty() || type[0] == '-') return false;
  std::string out;
  if (Run({"xdg-mime", "query", "default", type}, &out) != 0) return false;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return false;
  *text = out == kDesktopId ? kProgId : out;
  return true;
}

long XdgStore::Write(const std::string& key, const std::string& name, const std::string& text) {
  if (folders_.data_home.empty()) return ENOENT;
  // The values end up as lines of the desktop entry, where a line break would start another key.
  if (HasControl(text)) return kUnsupported;
  const std::string ext = ExtensionOf(key);
  if (!ext.empty()) {
    // Each call changes one extension or the icon, so what earlier calls put into the package is
    // read back and carried over.
    const std::string package = ReadText(PackagePath());
    std::vector<std::string> globs = PackageGlobs(package);
    bool icon = PackageHasIcon(package);
    if (name.empty() && text == kProgId) {
      globs.push_back("*" + ext);
    } else if (name == "PerceivedType" && text == "compressed") {
      icon = true;
    } else {
      return kUnsupported;
    }
    const long status = WritePackage(globs, icon);
    // The default application is set with the unnamed value alone, after the package is written;
    // the exit status of xdg-mime then becomes the status of the write.
    if (status != 0 || !name.empty()) return status;
    return Run({"xdg-mime", "default", kDesktopId, kMimeType});
  }
  const std::string progid = ProgIdKey();
  if (key.compare(0, progid.size(), progid) != 0) return kUnsupported;
  const std::string sub = key.substr(progid.size());
  // The prefix test above also lets through longer names that merely begin with the ProgID; this
  // list turns them away. The unnamed value of \shell and the Icon of \shell\open are accepted and
  // remembered, but WriteDesktop makes no line of them.
  const bool known = (sub.empty() && name.empty()) ||
                     ((sub == "\\DefaultIcon" || sub == "\\shell") && name.empty()) ||
                     (sub == "\\shell\\open" && name == "Icon") ||
                     (sub == "\\shell\\open\\command" && name.empty());
  if (!known) return kUnsupported;
  // The bar separates subkey and value name: the open command is stored under
  // "\shell\open\command|", the ProgID's own unnamed value under "|".
  progid_[sub + "|" + name] = text;
  return WriteDesktop();
}

long XdgStore::WritePackage(const std::vector<std::string>& globs, bool archive_icon) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
      "  <mime-type type=\"" + std::string(kMimeType) + "\">\n"
      "    <comment>" + kDisplayName + "</comment>\n";
  if (archive_icon) xml += std::string("    <generic-icon name=\"") + kArchiveIcon + "\"/>\n";
  for (const std::string& glob : globs) {
    xml += "    <glob pattern=\"" + glob + "\" weight=\"" + kGlobWeight + "\"/>\n";
  }
  xml += "  </mime-type>\n</mime-info>\n";
  // The icon goes first, so when it cannot be written the package stays as it was.
  const long status = WriteText(TypeIconPath(), ui::ProgramIconSvg());
  return status != 0 ? status : WriteText(PackagePath(), xml);
}

// The entry as far as this run wrote its keys: the icon rows give the
// program's icon, the open command the Exec line. It opens files but is no
// menu item.
long XdgStore::WriteDesktop() {
  // Runs after each ProgID value, so the first entries of a run lack the Icon or Exec line until
  // their keys arrive.
  std::string entry = "[Desktop Entry]\nType=Application\nName=Marvane KAV\n";
  const auto value = [this](const char* at) {
    const auto found = progid_.find(at);
    return found == progid_.end() ? std::string() : found->second;
  };
  if (!value("|").empty()) entry += "Comment=" + value("|") + "\n";
  const std::string icon = value("\\DefaultIcon|");
  if (!icon.empty()) {
    // Just the form `"PATH",0` is checked; the path is dropped, as the picture comes from the
    // program's built-in SVG and is named through the theme.
    if (QuotedProgram(icon, ",0").empty()) return kUnsupported;
    const long status = WriteText(AppIconPath(), ui::ProgramIconSvg());
    if (status != 0) return status;
    entry += std::string("Icon=") + kIconName + "\n";
  }
  const std::string command = value("\\shell\\open\\command|");
  if (!command.empty()) {
    std::string exec;
    // A command in another form than `"PATH" "%1"` comes back from QuotedProgram as an empty path,
    // which ExecLine refuses, so one test covers both cases.
    if (!ExecLine(QuotedProgram(command, " \"%1\""), &exec)) return kUnsupported;
    entry += "Exec=" + exec + "\n";
  }
  entry += std::string("MimeType=") + kMimeType + ";\nNoDisplay=true\n";
  return WriteText(DesktopPath(), entry);
}

long XdgStore::DeleteTree(const std::string& key) {
  if (folders_.data_home.empty()) return kNotFound;
  const std::string ext = ExtensionOf(key);
  if (!ext.empty()) {
    const std::string package = ReadText(PackagePath());
    std::vector<std::string> globs = PackageGlobs(package);
    const auto found = std::find(globs.begin(), globs.end(), "*" + ext);
    if (found == globs.end()) return kNotFound;
    globs.erase(found);
    // While another extension remains, the type must stay defined, so the package is rewritten
    // with the remaining glob and the icon row it had.
    if (!globs.empty()) return WritePackage(globs, PackageHasIcon(package));
    // The last extension takes the type with it. The package decides the status; a type icon that
    // is already gone or cannot be removed does not change it.
    RemoveFile(TypeIconPath());
    return RemoveFile(PackagePath());
  }
  if (key != ProgIdKey()) return kNotFound;
  // Forgotten as well, so that a later write in the same run does not bring old values back into
  // the entry.
  progid_.clear();
  RemoveFile(AppIconPath());
  return RemoveFile(DesktopPath());
}

void XdgStore::Notify() {
  if (folders_.data_home.empty()) return;
  std::error_code ec;
  const std::string mime = folders_.data_home + "/mime";
  // The rebuild is skipped where no packages folder exists, and the helpers' exit statuses are
  // ignored: the files are already in place, and Notify has no result to give.
  if (fs::is_directory(mime + "/packages", ec)) Run({"update-mime-database", mime});
  const std::string applications = folders_.data_home + "/applications";
  if (fs::is_directory(applications, ec)) Run({"update-desktop-database", applications});
  // Toolkits look again at a theme folder whose time changed.
  const std::string theme = folders_.data_home + kIconTheme;
  if (fs::is_directory(theme, ec)) fs::last_write_time(theme, fs::file_time_type::clock::now(), ec);
}

std::string OwnProgramPath() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // An empty path tells Register that the program's location is unknown.
  return ec ? std::string() : self.string();
}

}  // namespace filetype
