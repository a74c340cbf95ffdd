/*
 * Obtains a password from the terminal and stores it in the command's arguments. GetPassword calls
 * ReadHidden once or twice and changes `args` only after its checks have passed, so a failed
 * attempt leaves them as they were. A later call with the same `args` returns without asking
 * again.
 */
#include "cli/terminal.h"

#include <cstdio>

#include "cli/system.h"

namespace mkav::cli {
namespace {

const char kPasswordNeeded[] = "the archive is encrypted: it needs a password";
// A new archive asks for a password to seal it: nothing is encrypted yet.
const char kSealingPasswordNeeded[] =
    "a password is needed to seal the new archive: give it after -p or type it at a console";

}  // namespace

bool ReadHidden(const std::string& prompt, std::string* out) {
  if (!IsTerminal(kStdin)) return false;
  std::string line;
  const bool ok = ReadHiddenLine(prompt, &line);
  // With echo off the typed Enter does not show, so the line break is written here, after a failed
  // read too.
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  if (ok) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    Wipe(*out);
    out->swap(line);
  }
  Wipe(line);
  return ok;
}

bool GetPassword(Args& args, const std::string& name, bool confirm, std::string* error) {
  if (args.password_given) return true;
  std::string first;
  if (!ReadHidden("Password for " + Printable(name) + ": ", &first)) {
    *error = confirm ? kSealingPasswordNeeded
                     : std::string(kPasswordNeeded) + " (give it with -p<password>)";
    return false;
  }
  if (confirm) {
    std::string again;
    const bool read = ReadHidden("Again, to check it: ", &again);
    const char* problem = nullptr;
    // Comparing sizes first makes "abc" followed by a bare Enter a mismatch, while two bare Enters
    // (0 and 0) go on to the empty check.
    if (!read || again.size() != first.size()) {
      problem = "the passwords differ";
    } else if (first.empty()) {
      problem = "the password is empty";
    } else if (again != first) {
      problem = "the passwords differ";
    }
    Wipe(again);
    if (problem != nullptr) {
      Wipe(first);
      *error = problem;
      return false;
    }
  }
  Wipe(args.password);
  args.password.swap(first);
  args.password_given = true;
  return true;
}

}  // namespace mkav::cli
