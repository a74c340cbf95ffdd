/*
 * Cuts path texts at their separators and builds an archive's extraction folder from the pieces;
 * only ExtractFolder asks the file system anything.
 */
#include "gui/paths.h"

#include "gui/platform.h"
#include "gui/shellmenu.h"

std::size_t LastSeparator(const std::string& path) {
  // `i` stays one past the byte tested, so the unsigned index ends at 0 without wrapping.
  for (std::size_t i = path.size(); i > 0; --i) {
    if (plat::IsSeparator(path[i - 1])) return i - 1;
  }
  return std::string::npos;
}

std::string DirOf(const std::string& path) {
  const std::size_t cut = LastSeparator(path);
  return cut == std::string::npos ? "." : path.substr(0, cut + 1);
}

std::string FileName(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && plat::IsSeparator(path[end - 1])) --end;
  if (end == 0) return std::string();
  // "/a/b/" is trimmed to "/a/b" and gives "b".
  const std::string trimmed = path.substr(0, end);
  const std::size_t cut = LastSeparator(trimmed);
  return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
}

std::string ExtractFolder(const std::string& archive) {
  // Beside a bare name, in the current folder: "." and the name run
  // together would be a hidden folder of another name.
  const std::string dir = LastSeparator(archive) == std::string::npos ? std::string(".") + plat::kSep : DirOf(archive);
  std::string folder = dir + shellmenu::ExtractFolderName(archive, plat::kSep);
  // FileExists is false for a folder, so an existing folder of that name stays the destination.
  if (plat::FileExists(folder)) folder += " files";
  return folder;
}
