// The platform services of the graphical program: file and folder dialogs,
// confirmations and message boxes, opening a web address or a folder in the
// desktop's programs, file-system facts, the wipe for secret buffers, the
// list file of the context menu, and the operations on the main window.
// Free functions, UTF-8 in and out, synchronous, called on the UI thread
// only, WakeLoop aside.
//
// Linux form: dialogs are a zenity or else a kdialog child that the call
// waits for; confirmations and message boxes are the window library's;
// addresses and folders open through a detached `xdg-open`, and a file is
// shown in its folder through the desktop's file manager (D-Bus
// org.freedesktop.FileManager1), else its folder is opened.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/common/types.h"

namespace plat {

// The separator the program appends when it forms folder paths: "/" on
// Linux, "\\" on Windows.
extern const char kSep[];
// Whether the main window has rounded corners (the outline the application
// draws follows them): only where the window manager rounds them.
extern const bool kRoundCorners;
// Whether `c` separates the components of a path: '/', and on Windows '\'
// too.
bool IsSeparator(char c);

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

// The type-list arguments of zenity's file dialog, one "--file-filter=NAME
// | PATTERN PATTERN" per filter; "*.*" means every file.
std::vector<std::string> FilterArgs(const std::vector<Filter>& filters);
// The command that asks `program` ("zenity" or "kdialog") for a path of
// `kind` ("open", "save" or "folder"): `title` above a folder tree,
// `filters` for files, kept above the X11 window `window` (empty: none),
// beginning in the absolute folder `folder`. Each text is an argument of
// its own; no shell reads them.
std::vector<std::string> DialogCommand(const std::string& program, const std::string& kind, const std::string& title,
                                       const std::vector<Filter>& filters, const std::string& window,
                                       const std::string& folder);
// What the window says where no file dialog can be shown (on Linux, where
// neither zenity nor kdialog is installed): the path is typed instead.
extern const char kNoFileDialog[];
// An existing file. Each dialog returns false, calling nothing, when the
// system can show none (kNoFileDialog).
bool PickFile(const std::vector<Filter>& filters, const PathCallback& chosen);
// A file to write: replacing an existing one is confirmed, and a name typed
// without an extension gets "." + `extension`.
bool PickSave(const std::vector<Filter>& filters, const char* extension, const PathCallback& chosen);
// A folder; `title` is shown above the tree.
bool PickFolder(const char* title, const PathCallback& chosen);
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
// True when a regular file stands at the path (a link is followed); a pipe
// or a device, which could block a reader for ever, is not one.
bool IsRegularFile(const std::string& path);
// Whether nothing at all stands at the path (a dangling link is
// something); false also when that cannot be told.
bool NameFree(const std::string& path);
// Creates an empty file at the path, only where nothing stands yet (a link
// is not followed). False when the name was taken or the file could not be
// made.
bool CreateNew(const std::string& path);
// Removes the file (or the link itself); failures are ignored.
void RemoveFile(const std::string& path);

// The local time of `t`; false when it cannot be converted.
bool LocalTime(std::time_t t, std::tm* local);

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
// Wakes the frame loop, from any thread (the one exception here): the next
// frame looks at what changed. Wakes that come before the loop has taken
// the last one are one wake. Nothing happens before the window exists or
// after it is gone.
void WakeLoop();
void Minimize();
void ToggleMaximize();
bool IsMaximized();

}  // namespace plat
