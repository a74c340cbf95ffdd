// What the command line of the graphical program asks for: task mode with a
// verb and archives, or the first screen and what it opens. The decisions
// are pure apart from the file-system facts they read (is it a folder, an
// archive) and the list file, which is read and, when the context menu
// wrote it, deleted.
#pragma once

#include <string>
#include <vector>

namespace app {

const char* Version();  // "1.1.5"

// The program's name and version, then its command-line forms, one a line:
// what "--help" prints.
std::string Usage();

// "--help" or "-h" as the first argument: the program prints `Usage` and
// ends with exit code 1, as the console program does, and opens no window.
bool AsksForHelp(const std::vector<std::string>& args);

// Enters task mode when the words (the program first) are "--task", a known
// verb and at least one archive, given as words or as "--list" and a list
// file (exactly five words). Returns whether task mode is on.
bool ParseCommandLine(const std::vector<std::string>& args);

// The first screen outside task mode.
struct Opening {
  enum Kind { kHome, kCompress, kCompressItems, kDecompress };
  Kind kind = kHome;
  std::string path;                // kCompress, kDecompress
  std::vector<std::string> items;  // kCompressItems: two or more inputs
  std::string summary;             // kCompressItems: "3 files and 1 folder in /data/"
};

// "--compress" with items (or "--list" and a list file), "--extract" with
// one archive, or one path: a folder or a file that is no archive (own or
// foreign) is compressed, anything else opened as an archive.
Opening RouteCommandLine(const std::vector<std::string>& args);

// How several inputs are summed up: the count of files and of folders, then
// " in " and the first input's folder.
std::string InputSummary(const std::vector<std::string>& items);

}  // namespace app
