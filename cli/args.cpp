#include "cli/args.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "cli/system.h"
#include "cli/terminal.h"
#include "core/container/tiers.h"

namespace mkav::cli {
namespace {

const char kVersion[] = "1.1.5 (format 1)";

const char kUsage[] =
    "Marvane KAV %s" "\n"
    "usage:" "\n"
    "  mkav c [level] [options] <file or folder> [<archive>]  compress (default archive: the file's name" "\n"
    "                                                         without its extension, or the folder's name," "\n"
    "                                                         plus .kav, next to the input)" "\n"
    "  mkav c [level] [options] <file or folder>... <archive> several files and folders into one archive," "\n"
    "                                                         side by side at its top" "\n"
    "  mkav d [options] <archive> [<folder>]                  extract (default: the current folder)" "\n"
    "  mkav t [options] <archive>                             test: decode and check every block's CRC" "\n"
    "  mkav l <archive>                                       list files and streams" "\n"
    "  mkav convert [level] [options] <archive>...            convert archives to .kav next to each input" "\n"
    "                                                         (pkg.zip -> pkg.kav); each result is checked" "\n"
    "                                                         against its original" "\n"
    "  mkav repair <archive> [<repaired archive>]             rebuild a damaged archive from its recovery" "\n"
    "                                                         record (default: name.repaired.kav beside it)" "\n"
    "" "\n"
    "pipes:" "\n"
    "  mkav c [level] [options] -si[=<name>] <archive>          compress standard input as one file (named" "\n"
    "                                                         as the archive, less .kav, if not given)" "\n"
    "  mkav d -so [options] <archive>                         write the archive's one file to standard output" "\n"
    "  <archive> as -                                         standard input (d, t, l) or output (c)" "\n"
    "  mkav [level] [options] [-d]                            a filter, as tar -I mkav runs it: standard" "\n"
    "                                                         input compressed (with -d, decompressed) to" "\n"
    "                                                         standard output; tar keeps owners and links" "\n"
    "  (standard input, and an archive for standard output, are held in a temporary file meanwhile: TMPDIR" "\n"
    "  on Linux, TEMP on Windows)" "\n"
    "" "\n"
    "levels (default -balanced):" "\n"
    "  -fast       fastest, largest archives" "\n"
    "  -balanced   the default: good size at good speed" "\n"
    "  -max        strongest compression, slowest" "\n"
    "" "\n"
    "options:" "\n"
    "  -M<MiB>          memory for blocks in flight, by the codecs' estimates (default: three quarters" "\n"
    "                   of the memory free); convert holds up to as much of an archive's contents in" "\n"
    "                   memory besides (default: a quarter of the memory free, or MKAV_CONVERT_MEMORY" "\n"
    "                   bytes) and extracts larger ones into a folder beside the new archive first;" "\n"
    "                   a unit may follow the number: K, M or G (or KB, MiB...; 1024-based, so -M2G" "\n"
    "                   is -M2048), and -M takes 1 MiB at least" "\n"
    "  -f               extract over existing files; compress over an existing default archive" "\n"
    "  -keepsetuid      extract files with the setuid, setgid and sticky bits the archive stores" "\n"
    "                   (default: cleared, so that no program from an archive runs with your rights)" "\n"
    "  -p               encrypt the archive with a password (asked for, twice); when reading, the" "\n"
    "                   password of an encrypted archive (.kav, zip), asked for if not given" "\n"
    "  -p<password>     the same with the password given (it stays in your shell's history)" "\n"
    "  -allcores        also use a hybrid processor's efficiency cores (default: the performance" "\n"
    "                   cores only, where the system tells them apart)" "\n"
    "  -motw=on|off     Windows: whether files extracted from a downloaded archive (and an archive" "\n"
    "                   converted from one) are marked as downloaded too, as the archive is (Mark of" "\n"
    "                   the Web; default on, unless settings.ini or an administrator's policy says)" "\n"
    "  -rr[=<N>%%]       add a recovery record: N%% of the archive's size in parity (default 3; 1-100)," "\n"
    "                   which repairs up to that much damage (mkav repair); -rr=0 for none when" "\n"
    "                   settings.ini asks for one" "\n"
    ;

// The most threads -T takes: more than any machine this runs on has, and few
// enough that starting them costs little (each takes memory of its own, and
// a hundred thousand ran out of it).
constexpr u64 kMaxThreads = 1024;

bool StartsWith(const std::string& word, const char* prefix) {
  return word.rfind(prefix, 0) == 0;
}

// The decimal number at the start of `text`, as atoi reads it without a
// sign; saturates instead of overflowing.
u64 LeadingNumber(const char* text) {
  u64 value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const u64 digit = static_cast<u64>(*text - '0');
    value = value > (kAllOnes - digit) / 10 ? kAllOnes : value * 10 + digit;
  }
  return value;
}

// The names -filter= takes, with their filter ids.
constexpr struct {
  const char* name;
  i32 id;
} kFilters[] = {{"auto", -1}, {"none", 0}, {"x86", 1},    {"x64", 2},   {"x64pe", 14},
                {"arm64", 4}, {"armt", 5}, {"arm", 6},    {"wav", 7},   {"bmp", 8},
                {"float", 9}, {"utf16", 10}, {"riscv", 11}};

// "auto, none, x86, ...": the names a refused -filter= could have given.
std::string FilterNames() {
  std::string names;
  for (const auto& f : kFilters) names += (names.empty() ? "" : ", ") + std::string(f.name);
  return names;
}

// Prints why an option word is refused (its line before the usage); false.
bool Refuse(const std::string& reason) {
  std::fprintf(stderr, "%s\n", reason.c_str());
  return false;
}

// The units a -M or -B size may end with, in any case, as users write them:
// each 1024-based, as the MiB of a bare number is.
constexpr struct {
  const char* name;
  int shift;
} kMemoryUnits[] = {{"k", 10}, {"kb", 10}, {"kib", 10}, {"m", 20},  {"mb", 20},
                    {"mib", 20}, {"g", 30}, {"gb", 30},  {"gib", 30}};

constexpr u64 kLeastSize = u64{1} << 20;
// The most a 64-bit processor's addresses reach with four levels of page
// tables (x86-64, ARM64): a larger memory size cannot be meant.
constexpr u64 kMostAddressable = u64{1} << 48;

// -M<size> or -B<size>: a whole number of MiB, or of a unit of
// kMemoryUnits, from 1 MiB to what this machine can address; false with
// the word and the reason printed.
bool SizeOption(const std::string& word, u64* bytes) {
  const std::string option = word.substr(0, 2);
  const std::string_view size = std::string_view(word).substr(2);
  const size_t digits = std::min(size.find_first_not_of("0123456789"), size.size());
  std::string unit(size.substr(digits));
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int shift = unit.empty() ? 20 : -1;
  for (const auto& u : kMemoryUnits) shift = unit == u.name ? u.shift : shift;
  const std::string form = ": " + option +
                           " takes a whole number of MiB, or one with K, M or G after it (as " +
                           option + "512 or " + option + "2G)";
  if (digits == 0) return Refuse(Printable(word) + ": not a memory size" + form);
  if (unit.rfind('.', 0) == 0 || unit.rfind(',', 0) == 0) {
    return Refuse(Printable(word) + ": not a whole number" + form);
  }
  if (shift < 0) {
    return Refuse(Printable(word) + ": " + Printable(size.substr(digits)) + " is not a unit" + form);
  }
  const u64 number = LeadingNumber(word.c_str() + 2);
  const u64 most = std::min<u64>(kMostAddressable, std::numeric_limits<std::size_t>::max());
  if (number > most >> shift) {
    return Refuse(Printable(word) + ": more memory than this machine can address");
  }
  *bytes = number << shift;
  if (*bytes < kLeastSize) {
    return Refuse(Printable(word) + ": less than 1 MiB, the least " + option + " takes");
  }
  return true;
}

// The filter id of a -filter= name; false for a name no filter bears.
bool FilterId(const std::string& name, i32* id) {
  for (const auto& f : kFilters) {
    if (name == f.name) {
      *id = f.id;
      return true;
    }
  }
  return false;
}

// -rr=<n>[%]: 0..100, nothing else after the number.
bool RecoveryPercent(const std::string& text, int* percent) {
  std::string number = text;
  if (!number.empty() && number.back() == '%') number.pop_back();
  if (number.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(number.c_str(), &end, 10);
  if (errno != 0 || end == number.c_str() || *end != '\0' || value < 0 || value > 100) {
    return false;
  }
  *percent = static_cast<int>(value);
  return true;
}

// One option word; false when it is refused (its message, if any, printed).
// `chosen` is set when a level or codec option names the compression.
bool ParseOption(const std::string& w, bool filter, Args& args, bool* chosen) {
  Settings& s = args.settings;
  if (w.size() > 1 && FindTier(w.substr(1)) != nullptr) {
    s.tier = FindTier(w.substr(1));
    *chosen = true;
  } else if (StartsWith(w, "-codec=")) {
    s.codec = w.substr(7);
    *chosen = true;
  } else if (StartsWith(w, "-B") && w.size() > 2) {
    if (!SizeOption(w, &s.block_size)) return false;
  } else if (StartsWith(w, "-T") && w.size() > 2) {
    const u64 threads = LeadingNumber(w.c_str() + 2);
    if (threads == 0 || threads > kMaxThreads) {
      return Refuse("-T takes a number of threads from 1 to " + std::to_string(kMaxThreads));
    }
    s.threads = static_cast<i32>(threads);
    args.threads_given = true;
  } else if (StartsWith(w, "-M") && w.size() > 2) {
    if (!SizeOption(w, &s.memory)) return false;
  } else if (StartsWith(w, "-filter=")) {
    if (!FilterId(w.substr(8), &s.filter)) {
      return Refuse("unknown filter " + Printable(w.substr(8)) + " (" + FilterNames() + ")");
    }
  } else if (w == "-v") {
    args.verbose = true;
  } else if (w == "-f") {
    args.force = true;
  } else if (w == "-keepsetuid") {
    args.keep_setuid = true;
  } else if (w == "-allcores") {
    args.all_cores = true;
  } else if (w == "-motw=on" || w == "-motw=off") {
    args.motw = w == "-motw=on" ? 1 : 0;
  } else if (w == "-rr") {
    args.recovery = 3;
  } else if (StartsWith(w, "-rr=")) {
    if (!RecoveryPercent(w.substr(4), &args.recovery)) {
      return Refuse("-rr takes a percentage from 1 to 100 (or 0 for none)");
    }
  } else if (w == "-si" || StartsWith(w, "-si=")) {
    args.stdin_input = true;
    args.stdin_name = w.size() > 4 ? w.substr(4) : "";
  } else if (w == "-so") {
    args.to_stdout = true;
  } else if (w == "-d" && filter) {
    args.decompress = true;
  } else if (w == "-p") {
    args.ask_password = true;
  } else if (StartsWith(w, "-p")) {
    args.password = w.substr(2);
    args.password_given = true;
  } else {
    return Refuse("unknown option " + Printable(w));
  }
  return true;
}

}  // namespace

Args::Args() { settings.tier = FindTier("balanced"); }

Args::~Args() { Wipe(password); }

std::string Args::Shown() const {
  if (!shown_name.empty()) return shown_name;
  if (!words.empty()) return words[0];
  return "stdin";
}

void Wipe(std::string& text) {
  if (!text.empty()) WipeBytes(text.data(), text.size());
}

bool ParseArgs(int argc, char** argv, bool bench, Args& args, int first, bool filter) {
  args.settings.tier = FindTier("balanced");
  bool chosen = false;
  for (int i = first; i < argc; ++i) {
    std::string word = argv[i];
    bool ok = true;
    if (bench && !args.words.empty()) {
      args.bench_configs.push_back(word);
    } else if (word.size() > 1 && word[0] == '-') {
      ok = ParseOption(word, filter, args, &chosen);
    } else if (filter) {
      std::fprintf(stderr, "the filter takes no files (%s): it reads standard input\n",
                   Printable(word).c_str());
      ok = false;
    } else {
      args.words.push_back(word);
    }
    Wipe(word);  // it may be -p<password>
    if (!ok) return false;
  }
  // The default tier is checked only where it compresses (the caller does
  // that), so that reading needs no compressing codec.
  if (chosen) {
    const std::string unknown = UnknownCodec(args.settings);
    if (!unknown.empty()) {
      std::fprintf(stderr, "unknown codec %s\n", Printable(unknown).c_str());
      return false;
    }
  }
  return filter || !args.words.empty();
}

int Usage() {
  std::fprintf(stderr, kUsage, kVersion);
  return 1;
}

}  // namespace mkav::cli
