// The file association as the freedesktop.org desktops keep it for one user
// (the store of file_association.h):
// - an extension's keys become a glob of the MIME package
//   $XDG_DATA_HOME/mime/packages/marvane-kav.xml, which defines the type
//   application/x-marvane-kav ("Marvane KAV archive"), and make
//   marvane-kav.desktop the type's default application (`xdg-mime default`);
//   the type's icon is the program's, in the user's hicolor theme as
//   application-x-marvane-kav.svg (the perceived type "compressed" names
//   the desktop's generic archive icon where a theme lacks it);
// - the ProgID's keys become the desktop entry
//   $XDG_DATA_HOME/applications/marvane-kav.desktop, whose Exec line is the
//   open command: the quoted absolute program path and %f, and whose icon
//   is the program's, marvane-kav.svg in the same theme.
// Reading an extension's ProgID resolves the type its files have through
// the MIME database's globs and asks `xdg-mime query default` for the
// type's application: this program's entry reads as the ProgID, another
// program's as the name of its desktop file. Notify rebuilds the user's
// MIME and desktop databases.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "gui/file_association.h"

namespace filetype {

inline constexpr char kMimeType[] = "application/x-marvane-kav";
inline constexpr char kDesktopId[] = "marvane-kav.desktop";

struct XdgFolders {
  std::string data_home;               // empty when neither variable names it
  std::vector<std::string> data_dirs;  // the system's, most important first
};
// $XDG_DATA_HOME, else $HOME/.local/share; $XDG_DATA_DIRS, else
// /usr/local/share and /usr/share.
XdgFolders FoldersFromEnvironment();

// The MIME type the globs2 files (most important first) give a file named
// `name`: the highest weight, then the longest pattern, then the first
// found; empty when no glob matches.
std::string TypeOfName(const std::vector<std::string>& globs2_files, const std::string& name);

// The Exec value that starts `program` (absolute) with one file: the path
// quoted and escaped as desktop entries require, then " %f". False for a
// relative path or one holding control characters.
bool ExecLine(const std::string& program, std::string* line);

class XdgStore : public Store {
 public:
  explicit XdgStore(XdgFolders folders);
  bool Read(const std::string& key, const std::string& name, std::string* text) override;
  long Write(const std::string& key, const std::string& name, const std::string& text) override;
  long DeleteTree(const std::string& key) override;
  void Notify() override;

  std::string PackagePath() const;
  std::string DesktopPath() const;
  // The program's icon, for its entry and for the type.
  std::string AppIconPath() const;
  std::string TypeIconPath() const;

 private:
  long WritePackage(const std::vector<std::string>& globs, bool archive_icon);
  long WriteDesktop();

  XdgFolders folders_;
  std::map<std::string, std::string> progid_;  // what this run wrote below the ProgID
};

// The running program's absolute path; empty when it cannot be read.
std::string OwnProgramPath();

}  // namespace filetype
