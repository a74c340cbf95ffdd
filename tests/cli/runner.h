// Runs the built mkav program the way a user or a script does: in a folder
// of the test's own, with standard input from a file and standard output
// and error captured, or on a pseudo-terminal. When the environment names
// the Windows program (KAV_MKAV_EXE), that one runs instead, under wine.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kavtest {

struct Outcome {
  int code = -1;        // exit code; -1 when the program did not exit normally
  int signal = 0;       // the signal that ended it, else 0
  std::string out;      // standard output (binary)
  std::string err;      // standard error
};

// mkav with `args` in `folder`, standard input from `input` (a path; empty
// for /dev/null). `tmpdir`, when not empty, becomes the program's TMPDIR.
Outcome RunMkav(const std::vector<std::string>& args, const std::filesystem::path& folder,
                const std::string& input = "", const std::string& tmpdir = "");

// A shell command line in `folder` (for tar and pipelines); the path of the
// built program is in $MKAV.
Outcome RunShell(const std::string& command, const std::filesystem::path& folder);

// A session on a pseudo-terminal: standard input, output and error all on
// it, as at an interactive prompt.
class PtySession {
 public:
  PtySession(const std::vector<std::string>& args, const std::filesystem::path& folder);
  ~PtySession();

  // Reads the terminal until `text` has appeared (true) or the program
  // ended or a minute passed (false).
  bool WaitFor(const std::string& text);
  // Reads the terminal until it stops echoing typed characters (true) or the
  // program ended or a minute passed (false). Wine's console turns the echo
  // off only when the program starts reading, after its prompt is shown.
  bool WaitForEchoOff();
  // Types `text` on the terminal.
  void Type(const std::string& text);
  // Whether the terminal echoes typed characters now.
  bool Echo() const;
  // Reads until the program ends; its outcome with everything it printed.
  Outcome Finish();

  const std::string& screen() const { return screen_; }

 private:
  bool ReadSome(int timeout_ms);

  int master_ = -1;
  int pid_ = -1;
  std::string screen_;
};

// The path of the program under test: the Windows program that
// KAV_MKAV_EXE names, else the built mkav.
std::string MkavPath();

// Whether the program under test is the Windows one, run under wine (in the
// prefix of the environment's WINEPREFIX).
bool UnderWine();

// The wine prefix's folder of the user's profile, where the Windows
// program's %APPDATA% and %TEMP% lie whatever the Linux environment says.
std::filesystem::path WineProfile();

// Writes `bytes` into the file at `path`.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);
// The whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Empty when the two trees hold the same names, kinds, contents, link
// targets, modification times (whole seconds unless `nanoseconds`) and,
// with `modes`, permission bits; else the first difference.
std::string CompareTrees(const std::filesystem::path& a, const std::filesystem::path& b,
                         bool nanoseconds = true, bool modes = true);

}  // namespace kavtest
