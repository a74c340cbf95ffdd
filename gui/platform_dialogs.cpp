// File dialogs, confirmations and message boxes. A dialog is a zenity child
// the call waits for (kept above the main window when the display names
// it); confirmations and messages are the window library's own boxes.
#include <SDL.h>

#include <cstdio>

#include "gui/paths.h"
#include "gui/platform.h"
#include "gui/spawn.h"
#include "gui/test_hooks.h"
#include "gui/window.h"

namespace plat {
namespace {

#ifndef KAV_GUI_TESTING
constexpr char kTitle[] = "Marvane KAV";

// Runs a zenity file selection with `options`; true with the chosen path.
bool RunZenity(std::vector<std::string> options, std::string* path) {
  std::vector<std::string> argv = {"zenity", "--file-selection"};
  const std::string window = mainwindow::NativeId();
  if (!window.empty()) {
    argv.push_back("--modal");
    argv.push_back("--attach=" + window);
  }
  argv.insert(argv.end(), options.begin(), options.end());
  if (FindProgram("zenity").empty()) {
    std::fprintf(stderr, "mkav_gui: file dialogs need zenity\n");
    return false;
  }
  std::string out;
  if (RunCapture(argv, &out) != 0) return false;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  *path = out;
  return !out.empty();
}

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

bool AskPath(const std::string& kind, std::vector<std::string> options, std::string* path) {
#ifdef KAV_GUI_TESTING
  (void)options;
  return testhooks::AnswerPath(kind, path) && !path->empty();
#else
  (void)kind;
  return RunZenity(std::move(options), path);
#endif
}

}  // namespace

std::vector<std::string> FilterArgs(const std::vector<Filter>& filters) {
  std::vector<std::string> args;
  for (const Filter& filter : filters) {
    std::string patterns;
    std::string pattern;
    const std::string list = std::string(filter.pattern) + ";";
    for (const char c : list) {
      if (c != ';') {
        pattern += c;
        continue;
      }
      if (pattern == "*.*") pattern = "*";  // every file, with or without a dot
      if (!pattern.empty()) patterns += (patterns.empty() ? "" : " ") + pattern;
      pattern.clear();
    }
    args.push_back(std::string("--file-filter=") + filter.name + " | " + patterns);
  }
  return args;
}

void PickFile(const std::vector<Filter>& filters, const PathCallback& chosen) {
  std::string path;
  if (AskPath("open", FilterArgs(filters), &path)) chosen(path);
}

void PickSave(const std::vector<Filter>& filters, const char* extension, const PathCallback& chosen) {
  std::vector<std::string> options = {"--save", "--confirm-overwrite"};
  const std::vector<std::string> types = FilterArgs(filters);
  options.insert(options.end(), types.begin(), types.end());
  std::string path;
  if (!AskPath("save", options, &path)) return;
  const std::string name = FileName(path);
  if (extension != nullptr && extension[0] != '\0' && name.find('.') == std::string::npos) {
    // The dialog asked about the name as typed; the name with the
    // extension is asked about here.
    path += std::string(".") + extension;
    if (FileExists(path) || IsFolder(path)) {
      bool replace = false;
      Confirm(path + " already exists.\nDo you want to replace it?", [&] { replace = true; });
      if (!replace) return;
    }
  }
  chosen(path);
}

void PickFolder(const char* title, const PathCallback& chosen) {
  std::string path;
  if (AskPath("folder", {"--directory", std::string("--title=") + title}, &path)) chosen(path);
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
