// The system's side of mkav: the program's entry, the console, the standard
// descriptors, temporary files and the process's own figures. One source
// per system (system_posix.cpp, system_win32.cpp) implements it; the
// commands above it are the same on every system. From the entry on, a
// signal that ends the program (SIGINT, SIGTERM, SIGHUP, SIGQUIT; on
// Windows Ctrl+C, Ctrl+Break, closing the console, logging off) first puts
// the terminal's echo back and removes the unfinished archive
// (RemoveHeldSideFiles), then ends it as it would have; a signal the
// process ignores stays ignored.
#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "core/common/types.h"

namespace mkav::cli {

// The standard descriptors.
inline constexpr int kStdin = 0;
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// The program itself, called by the system's entry point with the command
// line as UTF-8 words (argv[argc] is null); returns the exit code.
int Run(int argc, char** argv);

// True when descriptor `fd` (0, 1 or 2) is a terminal (on Windows a
// console: its console mode can be read).
bool IsTerminal(int fd);

// Prints `prompt` to standard error and reads one line from the terminal on
// standard input with echo off, into `line` as UTF-8, its line end
// included. The echo comes back on every way out, also when the process is
// interrupted meanwhile (a signal, Ctrl+C). False when echo cannot be
// switched off, on a failed or empty read, and for a line longer than 4096
// bytes. The buffers the line passed through are wiped.
bool ReadHiddenLine(const std::string& prompt, std::string* line);

// Points descriptor 1 away from the first standard output (to the null
// device with `filter`, else to standard error) and returns a stream, mode
// "wb", on a duplicate of it, in untranslated mode: only data reaches it
// then. A reader that goes away makes writes fail instead of ending the
// process. Null when that fails.
std::FILE* OpenDataStream(bool filter);

// Up to `n` bytes of standard input, read untranslated: the count, 0 at the
// end of the input, -1 on an error.
i64 ReadStdin(u8* buffer, u64 n);

// The id of this process.
u64 ProcessId();

// Creates the file at `path` for reading and writing, only when nothing is
// there (never through a link), readable by its owner only: its
// descriptor, or -1 with `*taken` set when the name is in use.
int CreateNewFile(const std::filesystem::path& path, bool* taken);

// Closes a descriptor of CreateNewFile.
void CloseFile(int fd);

// All `n` bytes at `offset` of the file `fd`: written, or read into
// `buffer`. False when the system refuses or the file ends first.
bool WriteAt(int fd, const u8* data, u64 n, u64 offset);
bool ReadAt(int fd, u8* buffer, u64 n, u64 offset);

// Cuts or extends the file `fd` to `size` bytes.
bool TruncateFile(int fd, u64 size);

// The size of the file `fd`; false when it cannot be read.
bool FileSize(int fd, u64* size);

// What opening a path for reading found.
enum class Opened { kFile, kFolder, kOther, kFailed };

// Opens `path` for reading and closes it again: a regular file, a folder,
// something else, or a failure with the system's reason in `*reason`
// ("No such file or directory").
Opened TryOpen(const std::filesystem::path& path, std::string* reason);

// Overwrites `n` bytes with zeros in a way the compiler keeps (a secret's
// last copy).
void WipeBytes(void* data, u64 n);

// The local time of `when`; false when it cannot be told.
bool LocalTime(std::time_t when, std::tm* local);

// User plus system time of the process in seconds; 0 when unknown.
double CpuSeconds();
// Peak resident memory of the process in millions of bytes; 0 when unknown.
double PeakMemoryMB();

}  // namespace mkav::cli
