#include "gui/paths.h"

#include "gui/platform.h"
#include "gui/shellmenu.h"

std::string DirOf(const std::string& path) {
  const std::size_t cut = path.rfind('/');
  return cut == std::string::npos ? "." : path.substr(0, cut + 1);
}

std::string FileName(const std::string& path) {
  const std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return std::string();
  const std::string trimmed = path.substr(0, end + 1);
  const std::size_t cut = trimmed.rfind('/');
  return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
}

std::string ExtractFolder(const std::string& archive) {
  std::string folder = DirOf(archive) + shellmenu::ExtractFolderName(archive, plat::kSep);
  if (plat::FileExists(folder)) folder += " files";
  return folder;
}
