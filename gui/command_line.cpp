/*
 * Turns the program's words into either a task for the task window or the first screen's opening.
 * ParseCommandLine fills `g_task` and copies its active flag to the application, while
 * RouteCommandLine changes no globals and only returns an Opening. Both expect the program itself
 * as word 0 and make paths absolute before storing them. Both can read a list file, which may be
 * gone once read, so one command line should not be routed twice.
 */
#include "gui/command_line.h"

#include "core/files/fsutil.h"
#include "core/foreign/foreign.h"
#include "gui/app.h"
#include "gui/counted.h"
#include "gui/job_controller.h"
#include "gui/paths.h"
#include "gui/platform.h"
#include "gui/task.h"

Task g_task;

namespace {

// The index is the task kind, shared with kTaskTitles. A new verb needs a title at the same place
// and a higher bound in both ParseTaskKind and TaskTitle.
constexpr const char* kTaskVerbs[] = {"extract-to", "test", "convert", "repair"};
constexpr const char* kTaskTitles[] = {"Extract to folders", "Test archive", "Convert to .kav",
                                       "Repair archive"};

// Only a regular file is read as a foreign archive: opening a pipe or a
// device could wait for ever.
bool ForeignArchive(const std::string& path) {
  return plat::IsRegularFile(path) && mkav::IsForeignArchive(path);
}

// The paths the command line names, made absolute against the current
// folder: a bare name's folder is that folder, which the screens and
// tasks then name in full.
std::vector<std::string> Absolute(std::vector<std::string> paths) {
  for (std::string& path : paths) {
    // An empty word stays empty instead of being resolved. Count and order are kept, so callers
    // may take element 0 after passing in one path.
    if (!path.empty()) path = mkav::FullName(mkav::PathFromUtf8(path));
  }
  return paths;
}

}  // namespace

// Matches exactly, case included: "convert" gives 2. An unknown verb leaves `*kind` untouched.
bool ParseTaskKind(const std::string& verb, int* kind) {
  for (int i = 0; i < 4; ++i) {
    if (verb == kTaskVerbs[i]) {
      *kind = i;
      return true;
    }
  }
  return false;
}

const char* TaskTitle(int kind) { return kind >= 0 && kind < 4 ? kTaskTitles[kind] : ""; }

namespace app {

const char* Version() { return "1.1.5"; }

std::string Usage() {
  return std::string("Marvane KAV ") + Version() + "\n" +
      "usage:" "\n"
      "  mkav_gui                                           the home screen" "\n"
      "  mkav_gui <path>                                    a folder or file to compress, or an archive to" "\n"
      "                                                     open" "\n"
      "  mkav_gui --compress <file or folder>...            the compress screen with these inputs" "\n"
      "  mkav_gui --compress --list <list file>             the same with the inputs one a line in a UTF-8" "\n"
      "                                                     file, which is deleted once read" "\n"
      "  mkav_gui --extract <archive>                       the decompress screen with this archive" "\n"
      "  mkav_gui --task <verb> <archive>...                a task window: extract-to, test, convert or" "\n"
      "                                                     repair each archive" "\n"
      "  mkav_gui --task <verb> --list <list file>          the same with a list file" "\n"
      "  mkav_gui --register [--quiet]                      make Marvane KAV open .kav and .mkav files" "\n"
      "  mkav_gui --unregister [--quiet]                    undo that (--quiet: no message, only the exit" "\n"
      "                                                     code)" "\n";
}

// Looks at the first argument alone: in "--task test --help" the last word is an archive name.
bool AsksForHelp(const std::vector<std::string>& args) {
  return args.size() >= 2 && (args[1] == "--help" || args[1] == "-h");
}

bool ParseCommandLine(const std::vector<std::string>& args) {
  const std::size_t n = args.size();
  int kind = 0;
  // Four words are the least that can work: program, "--task", verb and one archive. The verb is
  // looked up last, so `kind` is set only when the whole condition holds.
  if (n > 3 && args[1] == "--task" && ParseTaskKind(args[2], &kind)) {
    g_task.kind = kind;
    const std::vector<std::string> named = n == 5 && args[3] == "--list"
                                               ? plat::ReadList(args[4])
                                               : std::vector<std::string>(args.begin() + 3, args.end());
    const std::vector<std::string> paths = Absolute(named);
    g_task.paths.insert(g_task.paths.end(), paths.begin(), paths.end());
    // A list file that yields no paths leaves the task inactive, although its kind has been set.
    g_task.active = !g_task.paths.empty();
  }
  g_app.task_mode = g_task.active;
  return g_task.active;
}

Opening RouteCommandLine(const std::vector<std::string>& args) {
  const std::size_t n = args.size();
  Opening opening;
  if (n > 2 && args[1] == "--compress") {
    const std::vector<std::string> items =
        Absolute(n == 4 && args[2] == "--list" ? plat::ReadList(args[3])
                                               : std::vector<std::string>(args.begin() + 2, args.end()));
    // A single item takes the plain path form, so it needs no summary. An empty list matches
    // neither case and leaves the home screen.
    if (items.size() == 1) {
      opening.kind = Opening::kCompress;
      opening.path = items[0];
    } else if (items.size() > 1) {
      opening.kind = Opening::kCompressItems;
      opening.items = items;
      opening.summary = InputSummary(items);
    }
  } else if (n == 3 && args[1] == "--extract") {
    opening.kind = Opening::kDecompress;
    opening.path = Absolute({args[2]})[0];
  } else if (n >= 2) {
    const std::string path = Absolute({args[1]})[0];
    // The cheap facts come first, and the file's contents are examined only when neither folder
    // nor extension decides. A folder with an archive's name is therefore compressed, and a
    // missing "a.kav" still opens as an archive.
    const bool compress = plat::IsFolder(path) ||
                          (!mkav::HasArchiveExtension(path) && !ForeignArchive(path));
    opening.kind = compress ? Opening::kCompress : Opening::kDecompress;
    opening.path = path;
  }
  return opening;
}

// Whatever is not a folder counts as a file, a missing path included. `items` must not be empty,
// because the first one names the folder.
std::string InputSummary(const std::vector<std::string>& items) {
  std::size_t folders = 0;
  for (const std::string& item : items) folders += plat::IsFolder(item) ? 1 : 0;
  const std::size_t files = items.size() - folders;
  std::string summary;
  if (files > 0) summary += Counted(files, "file", "files");
  if (files > 0 && folders > 0) summary += " and ";
  if (folders > 0) summary += Counted(folders, "folder", "folders");
  return summary + " in " + DirOf(items.front());
}

}  // namespace app
