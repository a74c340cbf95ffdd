// Opening addresses and folders in the desktop's programs.
#include <filesystem>

#include "gui/platform.h"
#include "gui/spawn.h"

namespace plat {
namespace {

// Asks the file manager to show the item ($1, a file URI) selected in its
// folder; when no file manager answers, opens the folder ($2) instead.
constexpr char kShowItems[] =
    "dbus-send --session --print-reply --dest=org.freedesktop.FileManager1 "
    "/org/freedesktop/FileManager1 org.freedesktop.FileManager1.ShowItems "
    "\"array:string:$1\" string: >/dev/null 2>&1 || exec xdg-open \"$2\"";

// An absolute form, so that no path reaches a program as an option.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? std::string() : absolute.lexically_normal().string();
}

// "file://" and the path with every byte but letters, digits, "-._~" and
// '/' percent-encoded (commas too: D-Bus arrays are split at them).
std::string FileUri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char ch : path) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += ch;
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

}  // namespace

void OpenUrl(const char* url) {
  if (url == nullptr || url[0] == '\0' || url[0] == '-') return;
  StartDetached({"xdg-open", url});
}

void OpenFolder(const std::string& folder) {
  const std::string absolute = Absolute(folder);
  if (!folder.empty() && !absolute.empty()) StartDetached({"xdg-open", absolute});
}

void ShowInFolder(const std::string& path) {
  std::string absolute = Absolute(path);
  if (path.empty() || absolute.empty()) return;
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  const std::size_t cut = absolute.rfind('/');
  const std::string parent = cut == 0 ? "/" : absolute.substr(0, cut);
  StartDetached({"/bin/sh", "-c", kShowItems, "sh", FileUri(absolute), parent});
}

}  // namespace plat
