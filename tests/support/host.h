// What the test support needs from the system the tests run on: the one
// part of it that differs between Linux and Windows (host_posix.cpp,
// host_win32.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kavtest {

// The id of this process, for names that parallel test processes must not share.
unsigned long ProcessId();

// Sets `name` to `value` in this process's environment, where the engine's
// std::getenv sees it; a null `value` removes it. On Windows an empty value
// removes it too (see EmptyEnvValuesKept).
void PutEnv(const char* name, const char* value);

// Whether a variable set to the empty string stays in the environment:
// false on Windows, whose C runtime removes it.
bool EmptyEnvValuesKept();

// The path of the running test program.
std::filesystem::path ProgramPath();

// Gives the owner the rights on `folder` and on everything below it that
// removing them needs (Linux: every right on the folders; Windows: no
// read-only attribute). Links are not followed.
void MakeRemovable(const std::filesystem::path& folder);

// A file of the Linux system the tests read samples from (the licence
// texts, wine's DLLs), given by its Linux path. On Windows it is reached
// through the folder named by KAV_HOST_ROOT (under wine "Z:", Linux's root).
std::filesystem::path HostFile(const std::string& linux_path);

// A read-only mapping of `size` zero bytes whose pages cost no memory until
// they are read: for the checks that refuse a buffer over a limit before
// reading it. data() is null when the mapping cannot be made.
class ZeroPages {
 public:
  explicit ZeroPages(std::uint64_t size);
  ~ZeroPages();
  ZeroPages(const ZeroPages&) = delete;
  ZeroPages& operator=(const ZeroPages&) = delete;

  const std::uint8_t* data() const { return data_; }

 private:
  std::uint64_t size_;
  const std::uint8_t* data_;
};

// Whether the Linux tools that make some fixtures (gzip, zip, 7z, cjpeg,
// gcab, wixl, the mingw-w64 compiler...) can be run through std::system:
// false on Windows, where the tests that need them are skipped.
bool ShellToolsRun();

// A fixture file that a Linux tool makes: `command` run through the shell
// in `folder`, then the file `name` it made there, into `bytes`; false when
// the command fails. With KAV_FIXTURES_OUT set, the file is also copied into
// that folder. Where the tools cannot run (Windows) the file is read instead
// from the folder KAV_FIXTURES names, where a Linux run of the same test
// left it; false when it is not there.
bool ToolFixture(const std::filesystem::path& folder, const std::string& command,
                 const std::string& name, std::vector<std::uint8_t>* bytes);

// Whether ToolFixture can give files: always on Linux, on Windows when
// KAV_FIXTURES names a folder.
bool ToolFixturesAvailable();

// Whether `tool` is installed and can be run through std::system (false
// where ShellToolsRun is false).
bool HaveTool(const std::string& tool);

// Whether a '\' or a ':' in a member's name is refused (Windows: a folder
// separator, a drive or a named stream); elsewhere both are ordinary bytes
// of a name.
bool BackslashesAndColonsRefused();

// Makes a FIFO (a named pipe in the file system) at `path`; false where the
// system has none (Windows) or it cannot be made there.
bool MakeFifo(const std::filesystem::path& path);

// Makes in `folder` a file, and a folder holding a file, whose names are no
// Unicode text (an unpaired surrogate, which only Windows names can hold);
// false where the system gives no such names back.
bool MakeNamesThatAreNoText(const std::filesystem::path& folder);

// Sets the modification time of the file `path` to `seconds` since
// 1970-01-01 UTC, also one that 64 bits of nanoseconds do not hold; false
// when the system refuses it or its file system keeps another time.
bool SetFileTimeInSeconds(const std::filesystem::path& path, std::int64_t seconds);

// Whether files keep all the POSIX permission bits: false on Windows, where
// only a read-only attribute is kept.
bool PermissionBitsKept();

// Whether this process reads and lists what permission bits refuse it (root
// on POSIX): tests of unreadable items are skipped then.
bool ReadsPastPermissions();

// Bytes the file system has given the file (a reservation shows here before
// any byte is written); -1 when unknown.
std::int64_t AllocatedBytes(const std::filesystem::path& path);

// Whether `folder` is held in memory (tmpfs), where a reservation really
// takes memory.
bool InMemoryFolder(const std::filesystem::path& folder);

// Threads this process runs now.
int ThreadCount();

// Closes the process's standard error descriptor (not the C stream), so
// that writes to it fail.
void CloseStandardError();

// How a child process ended.
struct ChildEnd {
  bool ran = false;     // false when no child could be started
  bool killed = false;  // ended by `KillSelf`
  int code = -1;        // the exit code when it was not killed
};

// Something a child process does, by a name every copy of the test program
// knows: it takes the arguments given to `RunChildAction` and returns the
// child's exit code.
using ChildAction = std::function<int(const std::vector<std::string>& args)>;

// Registers `action` as `name`; meant to initialise a namespace-scope
// constant, so that a child started afresh (Windows) knows it too. Returns
// true.
bool RegisterChildAction(const std::string& name, ChildAction action);

// The action registered as `name`; null when there is none.
const ChildAction* FindChildAction(const std::string& name);

// Runs the action registered as `name` with `args` in a child process and
// waits for it to end. Paths go in `args` as UTF-8 (mkav::Utf8Name), and
// none may hold a '\n'. POSIX: the child is a copy of this process made by
// fork. Windows: the child is this program started again, with a test
// filter that matches no case and the action's name and arguments in the
// environment (KAV_CHILD_ACTION, KAV_CHILD_ARGS joined by '\n'); it runs the
// action when googletest starts, once every registration is done.
ChildEnd RunChildAction(const std::string& name, const std::vector<std::string>& args);

// Ends this process at once, running nothing more, as a kill would: with
// SIGKILL on POSIX; on Windows by TerminateProcess with exit code
// `kKilledExitCode`, which is how `RunChildAction` tells it there.
[[noreturn]] void KillSelf();
inline constexpr unsigned kKilledExitCode = 0xC0DE0009;

// While it lives, files this process writes cannot grow past `bytes`:
// writes beyond it fail as on a full disk. `active()` is false where the
// system sets no such limit (Windows).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool active() const { return active_; }

 private:
  bool active_ = false;
  std::uint64_t old_limit_ = 0;
  void (*old_handler_)(int) = nullptr;
};

// Leaves this process `headroom` bytes of address space beyond what it
// uses now, so that larger allocations and thread starts fail; false where
// the system sets no such limit (Windows).
bool LimitAddressSpace(std::uint64_t headroom);

// Whether `LimitAddressSpace` can limit anything here.
bool AddressSpaceLimits();

// Makes the symbolic link `link` to `target` (a folder link when the
// target is a folder), as std::filesystem::create_symlink does, throwing
// std::filesystem::filesystem_error when it cannot.
void Symlink(const std::filesystem::path& target, const std::filesystem::path& link);

// Whether symbolic links can be made in `folder`, tried there: always on
// Linux; on Windows only with the right to make them, and never under wine,
// which reports them made and makes nothing.
bool SymlinksMade(const std::filesystem::path& folder);

// Runs `f` without the powers of root, which reads every folder whatever
// its permission bits: in a child process as the user "nobody" when this
// process is root (POSIX), else here. Returns what `f` returns.
std::string WithoutRoot(const std::function<std::string()>& f);

// The file time the system keeps for `ns` nanoseconds since 1970: itself on
// Linux; on Windows, whose times count 100 ns steps, rounded toward zero to
// one.
std::int64_t KeptFileTime(std::int64_t ns);

// Whether a name longer than the system takes is refused as too long
// (ENAMETOOLONG): on Linux; Windows and wine report such a name as missing
// or invalid instead.
bool LongNamesSayTooLong();

// Whether a file made in `folder` shows space reserved before a byte is
// written: always on Linux; on Windows tried there (wine does not
// implement the reservation call).
bool ReservationsShow(const std::filesystem::path& folder);

// Whether a path is the bytes of the name given, converted in no way and
// never made whole: on Linux; Windows takes UTF-16 text and gives whole
// paths the "\\?\" form.
bool NamesAreBytes();

// Whether "//" names the root folder, as on Linux; on Windows it begins a
// network path that names no server.
bool DoubleSlashIsTheRoot();

// The system's reason when a folder is written or replaced as a file: "Is a
// directory" on Linux; Windows only says that access is denied.
std::string FolderWriteReason();

// Win32 errors that tests name the system's words by (SystemWords).
inline constexpr unsigned long kWinFileNotFound = 2;
inline constexpr unsigned long kWinPathNotFound = 3;
inline constexpr unsigned long kWinAccessDenied = 5;
inline constexpr unsigned long kWinSharingViolation = 32;
inline constexpr unsigned long kWinDirectoryInvalid = 267;

// The system's words for a failure as the engine's messages give them:
// strerror's text for the errno value `error` on Linux; on Windows the
// system's own text for the Win32 error `windows` (FormatMessageW, in the
// system's language) without its closing period and line end.
std::string SystemWords(int error, unsigned long windows);

// Whether large pages come without the right to lock pages in memory:
// Linux's transparent huge pages need no right; Windows' large pages do.
bool LargePagesNeedNoRight();

// Whether a stream of the program's own functions can take the C stream
// stderr's place, so that one thread's writes can be dropped: glibc's
// fopencookie; the Windows C runtime has none.
bool StderrReplaceable();

}  // namespace kavtest
