// The parsed command line of mkav: one `Args` per process, filled by
// `ParseArgs` and completed by `main` (threads, mark of the web, recovery
// percentage), then handed to the command.
#pragma once

#include <string>
#include <vector>

#include "core/container/archive_records.h"

namespace mkav::cli {

struct Args {
  Args();
  Args(const Args&) = default;
  Args& operator=(const Args&) = default;
  // Wipes the password, so that no copy of it outlives the command.
  ~Args();

  Settings settings;             // tier "balanced" until a level option names another
  std::string password;          // -p<password>, or a prompt's answer
  bool password_given = false;
  bool ask_password = false;     // -p alone
  bool verbose = false;          // -v
  bool force = false;            // -f
  bool keep_setuid = false;      // -keepsetuid
  bool all_cores = false;        // -allcores
  bool threads_given = false;    // -T<n>
  int motw = -1;                 // -motw=on 1, -motw=off 0, else -1
  bool motw_effective = true;    // the decision main took
  int recovery = -1;             // -rr 3, -rr=<n> 0..100, else -1
  // Where main took the recovery percent from when no -rr gave it:
  // " (from settings.ini: <path>)" or " (from an administrator's policy)";
  // else empty.
  std::string recovery_from;
  bool stdin_input = false;      // -si, -si=<name>, the compressing filter
  std::string stdin_name;        // the name after -si=
  bool to_stdout = false;        // -so, the decompressing filter
  bool decompress = false;       // -d (filter mode only)
  std::vector<std::string> words;          // every word that is not an option
  std::vector<std::string> bench_configs;  // b only: the words after the input
  std::string shown_name;        // "stdin" when the archive came from standard input

  // The name messages use: shown_name, else the first word, else "stdin".
  std::string Shown() const;
};

// Parses argv[first..argc) into `args`. `bench` is true for the b command
// (words after the first positional word are kept unparsed), `filter` in
// filter mode (no positional word is accepted). Prints an option's own
// message to standard error where it has one; the caller prints the usage on
// false. Fails without positional words outside filter mode.
bool ParseArgs(int argc, char** argv, bool bench, Args& args, int first, bool filter);

// Writes the usage text to standard error; returns 1, the usage exit code.
int Usage();

// Overwrites the bytes of `text` with zeros (a password's plain copy).
void Wipe(std::string& text);

}  // namespace mkav::cli
