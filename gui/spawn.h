// Starting other programs from the graphical program: a detached start
// that returns at once, and a run that waits and collects what the program
// printed. Arguments are passed as they are (no shell reads them), and the
// program is looked up on PATH before anything is forked.
#pragma once

#include <string>
#include <vector>

namespace plat {

// The file `name` names: itself when it holds a '/', else the first
// executable of that name in PATH; empty when there is none.
std::string FindProgram(const std::string& name);

// Starts `argv` (argv[0] looked up with FindProgram) in a session of its
// own, no longer a child of this process, and returns without waiting for
// it. False when it could not be started.
bool StartDetached(const std::vector<std::string>& argv);

// Runs `argv` and waits for it, its standard output into `*out`. The exit
// status, or -1 when it could not be run or did not exit normally.
int RunCapture(const std::vector<std::string>& argv, std::string* out);

}  // namespace plat
