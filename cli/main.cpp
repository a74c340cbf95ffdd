// mkav, the console program: chooses the mode from the first word, parses
// the options, completes them from the settings and the machine, sets up the
// standard streams for pipes, asks for passwords needed up front and runs
// one command.
#include <cstdio>
#include <string>

#include "cli/args.h"
#include "cli/benchmark.h"
#include "cli/compress_command.h"
#include "cli/extract_command.h"
#include "cli/other_commands.h"
#include "cli/pipes.h"
#include "cli/system.h"
#include "cli/terminal.h"
#include "core/common/cores.h"
#include "core/container/tiers.h"
#include "core/files/fsutil.h"
#include "core/files/settings.h"

namespace mkav::cli {
namespace {

// How the command line is to be read: the command, where its options
// begin, and whether it is filter mode. `usage` when nothing runs but the
// usage text.
struct Mode {
  std::string command;
  int first = 2;
  bool filter = false;
  bool usage = false;
};

Mode ChooseMode(int argc, char** argv) {
  Mode mode;
  if (argc == 1) {
    mode.usage = IsTerminal(kStdout);
    mode.filter = !mode.usage;
  } else if (argv[1][0] == '-' && std::string(argv[1]) != "-h" &&
             std::string(argv[1]) != "--help") {
    mode.filter = true;
  } else if (argc < 3) {
    mode.usage = true;
  }
  if (mode.filter) {
    mode.command = "filter";
    mode.first = 1;
  } else if (!mode.usage) {
    mode.command = argv[1];
  }
  return mode;
}

bool Compresses(const Mode& mode, const Args& args) {
  return mode.command == "c" || mode.command == "convert" ||
         (mode.filter && !args.decompress);
}

// The compression's default tier must have its codecs (a level or codec
// option was checked while parsing).
bool CodecsExist(const Args& args) {
  const std::string unknown = UnknownCodec(args.settings);
  if (unknown.empty()) return true;
  std::fprintf(stderr, "unknown codec %s\n", Printable(unknown).c_str());
  return false;
}

// Steps 1 to 4 of the completion: filter mode, misplaced pipe options, and
// the standard streams when data goes to standard output. An exit code, or
// 0 to go on.
int SetUpStreams(const Mode& mode, Args& args) {
  if (mode.filter) {
    if (IsTerminal(kStdout)) {
      std::fprintf(stderr, "standard output is a terminal: the filter writes data there\n");
      return 2;
    }
    args.words = {"-"};
    (args.decompress ? args.to_stdout : args.stdin_input) = true;
  }
  const std::string& c = mode.command;
  if ((args.to_stdout && c != "d" && !mode.filter) ||
      (args.stdin_input && c != "c" && !mode.filter)) {
    std::fprintf(stderr, "-si is for c, and -so for d\n");
    return 1;
  }
  const bool archive_out = (c == "c" || (mode.filter && !args.decompress)) &&
                           args.words.back() == "-" &&
                           (args.stdin_input || args.words.size() >= 2);
  if (archive_out && IsTerminal(kStdout)) {
    std::fprintf(stderr, "standard output is a terminal: an archive is not written there\n");
    return 2;
  }
  if ((args.to_stdout || archive_out) && !RedirectForData(mode.filter)) {
    std::fprintf(stderr, "cannot write to standard output\n");
    return 2;
  }
  return 0;
}

// Step 5: passwords that are asked for before anything is opened.
int AskPasswords(const Mode& mode, Args& args) {
  if (!args.ask_password) return 0;
  std::string error;
  if (Compresses(mode, args)) {
    if (!GetPassword(args, "the new archive", true, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
    if (args.password.empty()) {
      std::fprintf(stderr, "the password is empty\n");
      return 2;
    }
  } else if (!GetPassword(args, args.words[0], false, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  return 0;
}

// How a recovery percent that no option gave is explained where the record
// is added: a record the user did not ask for this time is never silent.
std::string RecoveryFrom(RecoveryOrigin origin, const ConfigPlaces& places) {
  switch (origin) {
    case RecoveryOrigin::kPolicy:
      return " (from an administrator's policy)";
    case RecoveryOrigin::kSettingsFile:
      return " (from settings.ini: " + ShownName(places.settings) + ")";
    case RecoveryOrigin::kNone:
      break;
  }
  return {};
}

// Steps 6 to 8: mark of the web, recovery record, cores and threads.
void CompleteSettings(const Mode& mode, Args& args) {
  const ConfigPlaces places = SystemPlaces();
  const std::string settings_problem = SettingsProblem(places);
  if (!settings_problem.empty()) std::fprintf(stderr, "%s\n", Printable(settings_problem).c_str());
  const bool request = args.motw >= 0 ? args.motw == 1 : MarkOfTheWebDefault(places);
  const bool effective = MarkOfTheWeb(request, places);
  if (args.motw >= 0 && effective != request) {
    std::fprintf(stderr, "an administrator's policy turns Mark of the Web %s\n",
                 effective ? "on" : "off");
  }
  args.motw_effective = effective;
  args.settings.mark_of_the_web = effective;
  if (args.recovery >= 0) {
    args.settings.recovery_percent = args.recovery;
  } else {
    const RecoveryChoice recovery = ChooseRecovery(places);
    args.settings.recovery_percent = recovery.percent;
    if (recovery.percent > 0) args.recovery_from = RecoveryFrom(recovery.origin, places);
  }
  if (mode.command == "l") return;
  const std::string cores = PreferFastCores(!args.all_cores);
  if (!args.threads_given) args.settings.threads = UsableCores();
  if (args.verbose) {
    const int n = args.settings.threads;
    std::printf("  %s; %d thread%s, %d per core (a context-mixing block takes a whole core)\n",
                cores.c_str(), n, n >= 2 ? "s" : "", ThreadsPerCore());
  }
}

int Dispatch(const Mode& mode, Args& args) {
  const std::string& c = mode.command;
  if (c == "c" || (mode.filter && !args.decompress)) return CompressCommand(args);
  if (c == "d" || mode.filter) return DecompressCommand(args, false);
  if (c == "t") return DecompressCommand(args, true);
  if (c == "l") return ListCommand(args);
  if (c == "b") return args.words.size() == 1 ? BenchmarkCommand(args) : Usage();
  if (c == "convert") return ConvertCommand(args);
  return Usage();
}

}  // namespace

int Run(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "repair") return RepairCommand(argc, argv);
  const Mode mode = ChooseMode(argc, argv);
  if (mode.usage) return Usage();
  Args args;
  if (!ParseArgs(argc, argv, mode.command == "b", args, mode.first, mode.filter)) return Usage();
  if (Compresses(mode, args) && !CodecsExist(args)) return Usage();
  if (const int code = SetUpStreams(mode, args)) return code;
  if (const int code = AskPasswords(mode, args)) return code;
  CompleteSettings(mode, args);
  return Dispatch(mode, args);
}

}  // namespace mkav::cli
