/*
 * Does the tests' host work through the Win32 API, and answers false where the host has no
 * counterpart. Running a child action takes several parts: RunChildAction puts the name and
 * arguments into two environment variables and starts this same program with its tests filtered
 * out; in the child, a static initialiser sees the name and adds a googletest listener, which runs
 * the action and exits with its code. Fixtures are not built here but read from the folder that
 * KAV_FIXTURES names.
 */
#include "tests/support/host.h"

#include <windows.h>
#include <io.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/files/utf16_text.h"
#include "tests/support/samples.h"

namespace kavtest {
namespace fs = std::filesystem;

unsigned long ProcessId() { return GetCurrentProcessId(); }

// _putenv_s keeps the C runtime's copy, which std::getenv reads, and the
// process's own in step; an empty value removes the variable.
void PutEnv(const char* name, const char* value) { _putenv_s(name, value != nullptr ? value : ""); }

bool EmptyEnvValuesKept() { return false; }

fs::path ProgramPath() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // n leaves out the terminator; a failed call returns 0, which gives an empty path.
  path.resize(n);
  return path;
}

// Read-only files and folders cannot be removed on Windows; reparse points
// are not entered.
void MakeRemovable(const fs::path& folder) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(folder.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  // Files stop here, after their own read-only bit is cleared; folders go on to their entries.
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    MakeRemovable(it->path());
  }
}

// Committed pages start as zeros, and a write to them faults. The whole size counts against the
// system's commit limit, so a large one can fail and leave data_ null.
ZeroPages::ZeroPages(std::uint64_t size)
    : size_(size),
      data_(static_cast<const std::uint8_t*>(
          VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY))) {}

ZeroPages::~ZeroPages() {
  // MEM_RELEASE demands a size of 0 and the address VirtualAlloc returned; it frees the whole
  // reservation.
  if (data_ != nullptr) VirtualFree(const_cast<std::uint8_t*>(data_), 0, MEM_RELEASE);
}

fs::path HostFile(const std::string& linux_path) {
  const char* root = std::getenv("KAV_HOST_ROOT");
  // The prefix is joined as text: "Z:" and "/usr/bin/env" give "Z:/usr/bin/env". Unset, it leaves
  // the Linux path as it is.
  return std::string(root != nullptr ? root : "") + linux_path;
}

bool ToolFixture(const fs::path&, const std::string&, const std::string& name,
                 std::vector<std::uint8_t>* bytes) {
  const char* made = std::getenv("KAV_FIXTURES");
  *bytes = made != nullptr ? ReadFileBytes((fs::path(made) / name).string()) : Bytes{};
  // An empty fixture counts as not made, just like an unset KAV_FIXTURES.
  return !bytes->empty();
}

bool ToolFixturesAvailable() { return std::getenv("KAV_FIXTURES") != nullptr; }

bool ShellToolsRun() { return false; }

bool HaveTool(const std::string&) { return false; }

bool BackslashesAndColonsRefused() { return true; }

bool MakeFifo(const fs::path&) { return false; }

bool MakeNamesThatAreNoText(const fs::path& folder) {
  const std::wstring base = folder.native() + L"\\";
  // A high surrogate with no low one after it, and below a low one with no high one before it:
  // neither is valid UTF-16, so neither name has a UTF-8 form.
  const std::wstring file = base + L"file\xD800";
  const std::wstring inner = base + L"dir\xDC00";
  const auto make = [](const std::wstring& path) {
    // CREATE_NEW fails when the name exists, so a second call on the same folder returns false.
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    return h != INVALID_HANDLE_VALUE && CloseHandle(h);
  };
  // The file inside the odd folder gives a walk a path whose middle part is no text, not just its
  // last part.
  if (!make(file) || !CreateDirectoryW(inner.c_str(), nullptr) || !make(inner + L"\\x.txt")) {
    return false;
  }
  // The system may keep the name in another form (wine maps it to its host's).
  WIN32_FIND_DATAW found;
  const HANDLE h = FindFirstFileW(file.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return std::wstring(found.cFileName) == L"file\xD800";
}

bool SetFileTimeInSeconds(const fs::path& path, std::int64_t seconds) {
  constexpr std::int64_t kTicksTo1970 = 116444736000000000;  // 100 ns ticks from 1601
  // One second after 1970 becomes 116444736010000000 ticks.
  const std::int64_t ticks = seconds * 10000000 + kTicksTo1970;
  // FILETIME counts up from 1601, so an earlier moment has no valid value and is refused.
  if (ticks < 0) return false;
  const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder; sharing everything lets the
  // call work beside other open handles.
  const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILETIME kept{};
  // The time is read back and compared to the tick, so a file system that rounds it, as FAT does
  // to two seconds, can give false.
  const bool ok = SetFileTime(file, nullptr, nullptr, &time) &&
                  GetFileTime(file, nullptr, nullptr, &kept) &&
                  kept.dwLowDateTime == time.dwLowDateTime &&
                  kept.dwHighDateTime == time.dwHighDateTime;
  CloseHandle(file);
  return ok;
}

bool PermissionBitsKept() { return false; }

bool ReadsPastPermissions() { return false; }

std::int64_t AllocatedBytes(const fs::path& path) {
  const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  FILE_STANDARD_INFO info{};
  // AllocationSize is the space set aside on the volume, which can differ from the file's length.
  const bool read = GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info);
  CloseHandle(file);
  return read ? info.AllocationSize.QuadPart : -1;
}

bool InMemoryFolder(const fs::path&) { return false; }

// File times have 100 ns steps, and the division drops the rest: 1234567 becomes 1234500. It
// rounds toward zero, so -150 becomes -100.
std::int64_t KeptFileTime(std::int64_t ns) { return ns / 100 * 100; }

bool LongNamesSayTooLong() { return false; }

bool NamesAreBytes() { return false; }

bool DoubleSlashIsTheRoot() { return false; }

std::string FolderWriteReason() { return SystemWords(EACCES, kWinAccessDenied); }

// Asked of the system here, not of the engine's own conversion.
std::string SystemWords(int, unsigned long windows) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system makes the buffer and stores its address through the cast
  // pointer, hence the LocalFree below. IGNORE_INSERTS leaves marks such as %1 alone, as no
  // arguments are passed.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, windows, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // On failure text is null and length 0, which gives empty words.
  std::wstring words(text != nullptr ? text : L"", length);
  LocalFree(text);
  // System messages end in a full stop and a line break: "Access is denied.\r\n" loses the break
  // here and one full stop after the loop.
  while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' || words.back() == L' ')) {
    words.pop_back();
  }
  if (!words.empty() && words.back() == L'.') words.pop_back();
  // The first call measures and the second fills; with the length passed in, no terminator is
  // counted.
  const int size = WideCharToMultiByte(CP_UTF8, 0, words.data(), static_cast<int>(words.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, words.data(), static_cast<int>(words.size()), utf8.data(), size,
                      nullptr, nullptr);
  return utf8;
}

bool ReservationsShow(const fs::path& folder) {
  const fs::path probe = folder / "reservation-probe";
  // FILE_FLAG_DELETE_ON_CLOSE needs the DELETE right and removes the probe when the handle closes,
  // on success and failure alike.
  const HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILE_ALLOCATION_INFO info{};
  info.AllocationSize.QuadPart = 1 << 20;
  // Asks for 1 MiB without writing any data; the answer is whether the call is accepted, not how
  // much space was set aside.
  const bool reserved = SetFileInformationByHandle(file, FileAllocationInfo, &info, sizeof info);
  CloseHandle(file);
  return reserved;
}

bool LargePagesNeedNoRight() { return false; }

bool StderrReplaceable() { return false; }

int ThreadCount() {
  // A thread snapshot covers the whole system whatever process id is given, so the loop picks out
  // this process by owner.
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  THREADENTRY32 entry{};
  // Thread32First fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

void CloseStandardError() { _close(2); }

namespace {

constexpr wchar_t kActionVariable[] = L"KAV_CHILD_ACTION";
constexpr wchar_t kArgsVariable[] = L"KAV_CHILD_ARGS";

std::wstring Utf16(const std::string& text) { return mkav::StrictUtf16Text(text).value_or(L""); }

// The variable's value as UTF-8; empty when it is not set.
std::string Variable(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  // The call returns 0 for an unset variable and the needed size for one that does not fit; both
  // end as an empty string.
  value.resize(n < value.size() ? n : 0);
  return mkav::StrictUtf8Text(value).value_or("");
}

std::vector<std::string> SplitArgs(const std::string& joined) {
  std::vector<std::string> args;
  if (joined.empty()) return args;
  std::size_t start = 0;
  // Undoes the joining in ChildVariables: "a\n\nb" gives "a", "" and "b". The newline is the
  // separator, so an argument must not contain one.
  for (std::size_t end; (end = joined.find('\n', start)) != std::string::npos; start = end + 1) {
    args.push_back(joined.substr(start, end - start));
  }
  args.push_back(joined.substr(start));
  return args;
}

// In a child started by RunChildAction: runs its action as googletest
// starts (every static registration done, the filter having left no case
// to run) and ends the process with the action's code (127 for a name
// it does not know).
class ChildActionRunner : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override {
    const ChildAction* action = FindChildAction(Variable(kActionVariable));
    // Buffered output goes out before the action starts, since the action may end the process
    // abruptly, as KillSelf does.
    std::fflush(nullptr);
    ExitProcess(action != nullptr ? (*action)(SplitArgs(Variable(kArgsVariable))) : 127);
  }
};

[[maybe_unused]] const bool kChildActionRunner = [] {
  // Asked with no buffer, the call returns the size needed, so 0 means unset: an ordinary test
  // run, which gets no listener. Append hands the listener over to googletest.
  if (GetEnvironmentVariableW(kActionVariable, nullptr, 0) == 0) return false;
  testing::UnitTest::GetInstance()->listeners().Append(new ChildActionRunner);
  return true;
}();

// Sets the child's variables in this process's environment, which the child
// inherits, for as long as it lives.
class ChildVariables {
 public:
  ChildVariables(const std::string& name, const std::vector<std::string>& args) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) joined += (i ? "\n" : "") + args[i];
    SetEnvironmentVariableW(kActionVariable, Utf16(name).c_str());
    SetEnvironmentVariableW(kArgsVariable, Utf16(joined).c_str());
  }
  ~ChildVariables() {
    // A null value removes the variable, so a program started later does not take itself for an
    // action's child.
    SetEnvironmentVariableW(kActionVariable, nullptr);
    SetEnvironmentVariableW(kArgsVariable, nullptr);
  }
  ChildVariables(const ChildVariables&) = delete;
  ChildVariables& operator=(const ChildVariables&) = delete;
};

}  // namespace

ChildEnd RunChildAction(const std::string& name, const std::vector<std::string>& args) {
  if (FindChildAction(name) == nullptr) return {};
  // The quotes keep a path with spaces in one piece, and the filter -* excludes every test.
  std::wstring command = L"\"" + ProgramPath().wstring() + L"\" --gtest_filter=-*";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  BOOL started;
  {
    // The child gets its copy of the environment at creation, so the variables can go as soon as
    // CreateProcessW returns.
    const ChildVariables variables(name, args);
    // CreateProcessW may write to the command line, so it gets a modifiable buffer.
    started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process);
  }
  ChildEnd end;
  if (!started) return end;
  CloseHandle(process.hThread);
  DWORD code = 0;
  if (WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(process.hProcess, &code)) {
    end.ran = true;
    // Windows has no signal status to ask for, so a kill is known by its exit code alone; an
    // action must not return kKilledExitCode itself.
    end.killed = code == kKilledExitCode;
    if (!end.killed) end.code = static_cast<int>(code);
  }
  CloseHandle(process.hProcess);
  return end;
}

void KillSelf() {
  // TerminateProcess skips the orderly shutdown that ExitProcess goes through, and its code is
  // what RunChildAction reads as killed.
  TerminateProcess(GetCurrentProcess(), kKilledExitCode);
  ExitProcess(kKilledExitCode);
}

FileSizeLimit::FileSizeLimit(std::uint64_t) {}

FileSizeLimit::~FileSizeLimit() = default;

bool LimitAddressSpace(std::uint64_t) { return false; }

void Symlink(const fs::path& target, const fs::path& link) {
  // A relative target counts from the link's folder, not the current one: link d/l with target x
  // is looked up as d/x. The link still stores the target as given.
  const fs::path seen = target.is_absolute() ? target : link.parent_path() / target;
  const DWORD attributes = GetFileAttributesW(seen.c_str());
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // Windows has separate link kinds for files and folders, so a folder must exist before its link
  // is made; a missing target gets a file link.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  }
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
    throw fs::filesystem_error("cannot make the link", target, link,
                               std::error_code(static_cast<int>(GetLastError()),
                                               std::system_category()));
  }
}

bool SymlinksMade(const fs::path& folder) {
  const fs::path link = folder / "kav-link-probe";
  // The target "." is the probe's own folder, so the link does not depend on another entry.
  if (!CreateSymbolicLinkW(link.c_str(), L".",
                           SYMBOLIC_LINK_FLAG_DIRECTORY |
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return false;
  }
  // Success of the call is not taken as proof: the new entry must also show as a reparse point.
  const DWORD attributes = GetFileAttributesW(link.c_str());
  const bool made = attributes != INVALID_FILE_ATTRIBUTES &&
                    (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // Removes the link itself, not the folder it points to.
  RemoveDirectoryW(link.c_str());
  return made;
}

std::string WithoutRoot(const std::function<std::string()>& f) { return f(); }

bool AddressSpaceLimits() { return false; }

}  // namespace kavtest
