// File dialogs, confirmations and message boxes. A dialog is a zenity or
// else a kdialog child the call waits for (kept above the main window when
// the display names it); confirmations and messages are the window
// library's own boxes.
#include <SDL.h>

#include <filesystem>

#include "gui/paths.h"
#include "gui/platform.h"
#include "gui/spawn.h"
#include "gui/test_hooks.h"
#include "gui/window.h"

namespace plat {

const char kNoFileDialog[] =
    "cannot show a file dialog: it needs zenity or kdialog, and neither is installed. Type the path into the "
    "field instead";

namespace {

// The dialog programs, in the order they are looked for.
constexpr const char* kDialogPrograms[] = {"zenity", "kdialog"};

// How a question for a path ended.
enum class Answer { kChosen, kNone, kNoDialog };

// A filter's patterns separated by spaces; "*.*" means every file, with or
// without a dot.
std::string Patterns(const Filter& filter) {
  std::string patterns;
  std::string pattern;
  const std::string list = std::string(filter.pattern) + ";";
  for (const char c : list) {
    if (c != ';') {
      pattern += c;
      continue;
    }
    if (pattern == "*.*") pattern = "*";
    if (!pattern.empty()) patterns += (patterns.empty() ? "" : " ") + pattern;
    pattern.clear();
  }
  return patterns;
}

// kdialog's type list: one "NAME (PATTERNS)" a line.
std::string KdialogTypes(const std::vector<Filter>& filters) {
  std::string types;
  for (const Filter& filter : filters) {
    types += (types.empty() ? "" : "\n") + std::string(filter.name) + " (" + Patterns(filter) + ")";
  }
  return types;
}

std::string WorkingFolder() {
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  return ec ? std::string("/") : here.string();
}

#ifndef KAV_GUI_TESTING
constexpr char kTitle[] = "Marvane KAV";

// A box with the given buttons; the index of the one pressed, -1 when the
// box could not be shown or was closed.
int Box(const std::string& text, Uint32 flags, const std::vector<SDL_MessageBoxButtonData>& buttons) {
  SDL_MessageBoxData data{};
  data.flags = flags;
  data.window = mainwindow::g_window;
  data.title = kTitle;
  data.message = text.c_str();
  data.numbuttons = static_cast<int>(buttons.size());
  data.buttons = buttons.data();
  int pressed = -1;
  if (SDL_ShowMessageBox(&data, &pressed) != 0) return -1;
  return pressed;
}
#endif

// Asks the first dialog program installed.
Answer RunDialog(const std::string& kind, const std::string& title, const std::vector<Filter>& filters,
                 std::string* path) {
  for (const char* program : kDialogPrograms) {
    if (FindProgram(program).empty()) continue;
    std::string out;
    const std::vector<std::string> argv =
        DialogCommand(program, kind, title, filters, mainwindow::NativeId(), WorkingFolder());
    if (RunCapture(argv, &out) != 0) return Answer::kNone;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    *path = out;
    return out.empty() ? Answer::kNone : Answer::kChosen;
  }
  return Answer::kNoDialog;
}

// The system's dialog, or in the scripted test build the script's answer
// unless the script asked for the system's dialogs.
Answer AskPath(const std::string& kind, const std::string& title, const std::vector<Filter>& filters,
               std::string* path) {
#ifdef KAV_GUI_TESTING
  if (!testhooks::SystemDialogs()) {
    return testhooks::AnswerPath(kind, path) && !path->empty() ? Answer::kChosen : Answer::kNone;
  }
#endif
  return RunDialog(kind, title, filters, path);
}

// Calls `chosen` with an answer; false when no dialog could be shown.
bool Answered(Answer answer, const std::string& path, const PathCallback& chosen) {
  if (answer == Answer::kChosen) chosen(path);
  return answer != Answer::kNoDialog;
}

}  // namespace

std::vector<std::string> FilterArgs(const std::vector<Filter>& filters) {
  std::vector<std::string> args;
  for (const Filter& filter : filters) {
    args.push_back(std::string("--file-filter=") + filter.name + " | " + Patterns(filter));
  }
  return args;
}

std::vector<std::string> DialogCommand(const std::string& program, const std::string& kind, const std::string& title,
                                       const std::vector<Filter>& filters, const std::string& window,
                                       const std::string& folder) {
  std::vector<std::string> argv = {program};
  if (program == "kdialog") {
    if (!title.empty()) argv.insert(argv.end(), {"--title", title});
    if (!window.empty()) argv.insert(argv.end(), {"--attach", window});
    if (kind == "folder") {
      argv.insert(argv.end(), {"--getexistingdirectory", folder});
      return argv;
    }
    argv.insert(argv.end(), {kind == "save" ? "--getsavefilename" : "--getopenfilename", folder});
    if (!filters.empty()) argv.push_back(KdialogTypes(filters));
    return argv;
  }
  argv.push_back("--file-selection");
  if (!window.empty()) argv.insert(argv.end(), {"--modal", "--attach=" + window});
  if (kind == "save") argv.insert(argv.end(), {"--save", "--confirm-overwrite"});
  if (kind == "folder") argv.insert(argv.end(), {"--directory", "--title=" + title});
  const std::vector<std::string> types = FilterArgs(filters);
  argv.insert(argv.end(), types.begin(), types.end());
  return argv;
}

bool PickFile(const std::vector<Filter>& filters, const PathCallback& chosen) {
  std::string path;
  return Answered(AskPath("open", "", filters, &path), path, chosen);
}

bool PickSave(const std::vector<Filter>& filters, const char* extension, const PathCallback& chosen) {
  std::string path;
  const Answer answer = AskPath("save", "", filters, &path);
  if (answer != Answer::kChosen) return answer != Answer::kNoDialog;
  const std::string name = FileName(path);
  if (extension != nullptr && extension[0] != '\0' && name.find('.') == std::string::npos) {
    // The dialog asked about the name as typed; the name with the
    // extension is asked about here.
    path += std::string(".") + extension;
    if (FileExists(path) || IsFolder(path)) {
      bool replace = false;
      Confirm(path + " already exists.\nDo you want to replace it?", [&] { replace = true; });
      if (!replace) return true;
    }
  }
  chosen(path);
  return true;
}

bool PickFolder(const char* title, const PathCallback& chosen) {
  std::string path;
  return Answered(AskPath("folder", title, {}, &path), path, chosen);
}

void Confirm(const std::string& text, const std::function<void()>& yes) {
#ifdef KAV_GUI_TESTING
  if (testhooks::AnswerYes(text)) yes();
#else
  const std::vector<SDL_MessageBoxButtonData> buttons = {
      {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "Yes"},
      {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "No"}};
  if (Box(text, SDL_MESSAGEBOX_INFORMATION, buttons) == 1) yes();
#endif
}

void ShowMessage(const std::string& text, bool error) {
#ifdef KAV_GUI_TESTING
  testhooks::ShowMessage(text, error);
#else
  const std::vector<SDL_MessageBoxButtonData> buttons = {
      {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "OK"}};
  Box(text, error ? SDL_MESSAGEBOX_ERROR : SDL_MESSAGEBOX_INFORMATION, buttons);
#endif
}

}  // namespace plat
