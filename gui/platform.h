// The platform services of the graphical program: file and folder dialogs,
// confirmations and message boxes, opening a web address or a folder in the
// desktop's programs, file-system facts, the wipe for secret buffers, the
// list file of the context menu, and the four operations on the main
// window. Free functions, UTF-8 in and out, synchronous, called on the UI
// thread only.
//
// Linux form: dialogs are a `zenity --file-selection` child that the call
// waits for; confirmations and message boxes are the window library's;
// addresses and folders open through a detached `xdg-open`, and a file is
// shown in its folder through the desktop's file manager (D-Bus
// org.freedesktop.FileManager1), else its folder is opened.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/common/types.h"

namespace plat {

// The separator the program appends when it forms folder paths.
inline constexpr char kSep[] = "/";
// Whether the main window has rounded corners (the outline the application
// draws follows them).
inline constexpr bool kRoundCorners = false;

// One entry of a dialog's type list: a name and its patterns, separated by
// semicolons ("*.kav;*.mkav").
struct Filter {
  const char* name;
  const char* pattern;
};

// What GetFacts knows about a path.
struct Facts {
  mkav::u64 size = 0;    // bytes; 0 for folders and when unknown
  std::string modified;  // local "YYYY-MM-DD HH:MM"; empty when unknown
};

// A dialog calls its callback at most once, before it returns, and only with
// a non-empty path; cancel and failure call nothing.
using PathCallback = std::function<void(const std::string&)>;

// The type-list arguments of the file dialog, one "--file-filter=NAME |
// PATTERN PATTERN" per filter; "*.*" means every file.
std::vector<std::string> FilterArgs(const std::vector<Filter>& filters);
// An existing file.
void PickFile(const std::vector<Filter>& filters, const PathCallback& chosen);
// A file to write: replacing an existing one is confirmed, and a name typed
// without an extension gets "." + `extension`.
void PickSave(const std::vector<Filter>& filters, const char* extension, const PathCallback& chosen);
// A folder; `title` is shown above the tree.
void PickFolder(const char* title, const PathCallback& chosen);
// A Yes/No question; `yes` runs on Yes.
void Confirm(const std::string& text, const std::function<void()>& yes);
// A message with an OK button, marked as an error or as information.
void ShowMessage(const std::string& text, bool error);

// These start the desktop's program and return at once; failures are
// ignored.
void OpenUrl(const char* url);
void OpenFolder(const std::string& folder);
void ShowInFolder(const std::string& path);

bool IsFolder(const std::string& path);
// True for an existing path that is not a folder.
bool FileExists(const std::string& path);
// True when something other than a folder stands at the path; a symbolic
// link counts as itself, whatever it points to (an extraction replaces it).
bool NameTaken(const std::string& path);
Facts GetFacts(const std::string& path);

// Sets every byte to 0 in a way the compiler cannot drop.
void SecureZero(void* buffer, mkav::u64 length);

// The paths of a list file, one a line: lines split at line feeds, one
// trailing carriage return dropped, empty lines skipped, bytes kept as they
// are. A file that cannot be read, is not a regular file or holds more than
// 64 MiB gives an empty list. The file is deleted only when the context
// menu wrote it: a regular file (not a link) of this user named "kav*.tmp"
// directly in the temporary folder ($TMPDIR, else /tmp).
std::vector<std::string> ReadList(const std::string& path);

// The main window: Close asks it to close (the frame loop ends after the
// current frame); the others act at once.
void Close();
void Minimize();
void ToggleMaximize();
bool IsMaximized();

}  // namespace plat
