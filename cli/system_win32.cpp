#include "cli/system.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <psapi.h>
#include <shellapi.h>

#include <algorithm>
#include <climits>
#include <string_view>
#include <thread>
#include <vector>

#include "core/files/archive_file.h"
#include "core/files/utf16_text.h"

namespace mkav::cli {
namespace {

constexpr size_t kLongestLine = 4096;  // UTF-16 characters of a typed line
constexpr DWORD kConsoleRead = 256;    // characters asked of one console read
constexpr u64 kMostAtOnce = 1u << 30;  // bytes of one file read or write

// UTF-8 of UTF-16 text; empty when it is not valid UTF-16: a word or a
// line that has no exact UTF-8 form is not guessed at.
std::string Utf8(std::wstring_view text) { return StrictUtf8Text(text).value_or(std::string()); }

// The system handle of a descriptor.
HANDLE Handle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The console state to put back. The Ctrl+C handler runs on a thread of its
// own and reads it, so the mode is set before the flag that announces it.
DWORD g_input_mode = 0;  // the input mode before echo went off
volatile LONG g_echo_off = 0;

void RestoreConsole() {
  if (InterlockedExchange(&g_echo_off, 0) != 0) {
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), g_input_mode);
  }
}

// Puts the console back, removes an unfinished archive and lets the event
// take its usual course (the system's own handler ends the process).
BOOL WINAPI RestoreOnBreak(DWORD) {
  RestoreConsole();
  RemoveHeldSideFiles();
  return FALSE;
}

// Descriptors 1 and 2 that were the console when the program started, and
// that console's output. The C run-time writes a console through its code
// page a few bytes at a time, which splits UTF-8 characters; so these
// descriptors write into a pipe instead, and a thread hands whole
// characters to WriteConsoleW.
bool g_console_fd[3] = {};
HANDLE g_console = nullptr;

// The length of `bytes` less an unfinished UTF-8 character at its end.
size_t Finished(const std::string& bytes) {
  for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const unsigned char c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

// Writes the first `n` bytes of `bytes` to the console as UTF-16 (a byte
// that is not UTF-8 as U+FFFD) and drops them.
void WriteConsoleText(std::string& bytes, size_t n) {
  const std::wstring text = Utf16Text(std::string_view(bytes).substr(0, n));
  for (size_t done = 0; done < text.size();) {
    DWORD written = 0;
    if (!WriteConsoleW(g_console, text.data() + done, static_cast<DWORD>(text.size() - done), &written,
                       nullptr) ||
        written == 0) {
      break;
    }
    done += written;
  }
  bytes.erase(0, n);
}

// The pipe's bytes to the console, until every writer has closed it.
void PumpToConsole(HANDLE pipe) {
  std::string bytes;
  char piece[4096];
  DWORD got = 0;
  while (ReadFile(pipe, piece, sizeof(piece), &got, nullptr) && got > 0) {
    bytes.append(piece, got);
    WriteConsoleText(bytes, Finished(bytes));
  }
  WriteConsoleText(bytes, bytes.size());
  CloseHandle(pipe);
}

// The console's messages in UTF-8 for the whole run, and its input mode put
// back however the run ends.
class ConsoleSession {
 public:
  ConsoleSession() {
    SetConsoleCtrlHandler(RestoreOnBreak, TRUE);
    DWORD mode = 0;
    for (int fd : {kStdout, kStderr}) g_console_fd[fd] = GetConsoleMode(Handle(fd), &mode) != 0;
    const int first = g_console_fd[kStdout] ? kStdout : kStderr;
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!g_console_fd[first] ||
        !DuplicateHandle(GetCurrentProcess(), Handle(first), GetCurrentProcess(), &g_console, 0, FALSE,
                         DUPLICATE_SAME_ACCESS) ||
        !CreatePipe(&read, &write, nullptr, 0)) {
      return;
    }
    const int pipe = _open_osfhandle(reinterpret_cast<intptr_t>(write), _O_WRONLY | _O_TEXT);
    for (int fd : {kStdout, kStderr}) {
      if (g_console_fd[fd]) _dup2(pipe, fd);
    }
    _close(pipe);
    // Each message at once, as a terminal shows it, in the order written.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    reader_ = std::thread(PumpToConsole, read);
  }
  ~ConsoleSession() {
    RestoreConsole();
    if (!reader_.joinable()) return;
    std::fflush(stdout);
    std::fflush(stderr);
    // Both, as descriptor 1 may have become a copy of 2 for data on the
    // first standard output: the reader ends when no writer is left.
    _close(kStdout);
    _close(kStderr);
    reader_.join();
  }
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

 private:
  std::thread reader_;
};

// A descriptor for data bound for standard output: a duplicate of it, or
// of the console itself when it was the console (its bytes are no text).
int DataDescriptor() {
  if (!g_console_fd[kStdout] || g_console == nullptr) return _dup(kStdout);
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), g_console, GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_WRONLY);
  if (fd < 0) CloseHandle(copy);
  return fd;
}

// Echo off for one line: line input and processed input (so Ctrl+C still
// interrupts), the other input modes as they were. The destructor puts the
// mode back on every way out; the Ctrl+C handler does it on a break.
class HiddenInput {
 public:
  HiddenInput() : input_(GetStdHandle(STD_INPUT_HANDLE)) {}
  bool Start() {
    DWORD mode = 0;
    if (!GetConsoleMode(input_, &mode)) return false;
    g_input_mode = mode;
    InterlockedExchange(&g_echo_off, 1);
    if (!SetConsoleMode(input_, (mode & ~DWORD{7}) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT)) {
      InterlockedExchange(&g_echo_off, 0);
      return false;
    }
    return true;
  }
  ~HiddenInput() {
    if (InterlockedExchange(&g_echo_off, 0) != 0) SetConsoleMode(input_, g_input_mode);
  }
  HANDLE input() const { return input_; }

 private:
  HANDLE input_;
};

// Console reads until the line holds a line feed; false on a failed or
// empty read or a line that does not fit.
bool ReadLine(HANDLE input, std::wstring* line) {
  wchar_t piece[kConsoleRead];
  bool ok = true;
  while (ok && line->find(L'\n') == std::wstring::npos) {
    DWORD got = 0;
    ok = ReadConsoleW(input, piece, kConsoleRead, &got, nullptr) && got > 0 &&
         line->size() + got <= line->capacity();
    if (ok) line->append(piece, got);
  }
  WipeBytes(piece, sizeof(piece));
  return ok;
}

// The system's text for an error code; its number when it has none.
std::string Reason(DWORD error) {
  std::string text = SystemMessage(error);
  return text.empty() ? "error " + std::to_string(error) : text;
}

// All `n` bytes at `offset` through ReadFile or WriteFile, at most
// kMostAtOnce bytes a call; false when a call fails or does nothing.
template <typename Buffer, typename Call>
bool Whole(int fd, Buffer data, u64 n, u64 offset, Call call) {
  while (n > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    if (!call(Handle(fd), data, static_cast<DWORD>(std::min(n, kMostAtOnce)), &done, &at) || done == 0) {
      return false;
    }
    data += done;
    offset += done;
    n -= done;
  }
  return true;
}

// The words of the wide command line, as the system's splitter makes them;
// the C run-time's words when it cannot. A word that is not valid UTF-16
// becomes empty.
std::vector<std::string> CommandWords(int argc, wchar_t** argv) {
  std::vector<std::string> words;
  int count = 0;
  wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
  if (split == nullptr) {
    split = argv;
    count = argc;
  }
  for (int i = 0; i < count; ++i) words.push_back(Utf8(split[i]));
  if (split != argv) LocalFree(split);
  return words;
}

}  // namespace

bool IsTerminal(int fd) {
  if ((fd == kStdout || fd == kStderr) && g_console_fd[fd]) return true;
  DWORD mode = 0;
  return GetConsoleMode(Handle(fd), &mode) != 0;
}

bool ReadHiddenLine(const std::string& prompt, std::string* out) {
  std::wstring line;
  line.reserve(kLongestLine);
  bool ok = false;
  {
    HiddenInput hidden;
    const bool hiding = hidden.Start();
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    if (hiding) ok = ReadLine(hidden.input(), &line);
  }
  if (ok) *out = Utf8(line);
  WipeBytes(line.data(), line.capacity() * sizeof(wchar_t));
  return ok && !out->empty();
}

std::FILE* OpenDataStream(bool filter) {
  std::fflush(stdout);
  const int data = DataDescriptor();
  if (data < 0) return nullptr;
  _setmode(data, _O_BINARY);
  const int target = filter ? _wopen(L"NUL", _O_WRONLY) : kStderr;
  const bool moved = target >= 0 && _dup2(target, kStdout) == 0;
  if (filter && target >= 0) _close(target);
  std::FILE* stream = moved ? _fdopen(data, "wb") : nullptr;
  if (stream == nullptr) _close(data);
  return stream;
}

i64 ReadStdin(u8* buffer, u64 n) {
  _setmode(kStdin, _O_BINARY);
  return _read(kStdin, buffer, static_cast<unsigned>(std::min<u64>(n, INT_MAX)));
}

u64 ProcessId() { return GetCurrentProcessId(); }

int CreateNewFile(const std::filesystem::path& path, bool* taken) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  const DWORD error = GetLastError();
  *taken = file == INVALID_HANDLE_VALUE && (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS);
  if (file == INVALID_HANDLE_VALUE) return -1;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
  if (fd < 0) CloseHandle(file);
  return fd;
}

void CloseFile(int fd) { _close(fd); }

bool WriteAt(int fd, const u8* data, u64 n, u64 offset) { return Whole(fd, data, n, offset, WriteFile); }

bool ReadAt(int fd, u8* buffer, u64 n, u64 offset) { return Whole(fd, buffer, n, offset, ReadFile); }

bool TruncateFile(int fd, u64 size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(Handle(fd), FileEndOfFileInfo, &end, sizeof(end)) != 0;
}

bool FileSize(int fd, u64* size) {
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(Handle(fd), &length)) return false;
  *size = static_cast<u64>(length.QuadPart);
  return true;
}

Opened TryOpen(const std::filesystem::path& path, std::string* reason) {
  // Backup semantics open a folder too, so that it can be named as one.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *reason = Reason(GetLastError());
    return Opened::kFailed;
  }
  BY_HANDLE_FILE_INFORMATION facts{};
  Opened opened = Opened::kFile;
  if (!GetFileInformationByHandle(file, &facts)) {
    *reason = Reason(GetLastError());
    opened = Opened::kFailed;
  } else if (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    opened = Opened::kFolder;
  } else if (GetFileType(file) != FILE_TYPE_DISK) {
    opened = Opened::kOther;
  }
  CloseHandle(file);
  return opened;
}

void WipeBytes(void* data, u64 n) { SecureZeroMemory(data, n); }

bool LocalTime(std::time_t when, std::tm* local) { return localtime_s(local, &when) == 0; }

double CpuSeconds() {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
  const auto ticks = [](const FILETIME& t) {
    return static_cast<double>((static_cast<u64>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) / 1e7;
}

double PeakMemoryMB() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return 0;
  return static_cast<double>(counters.PeakWorkingSetSize) / 1e6;
}

}  // namespace mkav::cli

// The words arrive as UTF-16 (-municode) and go on as UTF-8.
int wmain(int argc, wchar_t** argv) {
  mkav::cli::ConsoleSession console;
  std::vector<std::string> words = mkav::cli::CommandWords(argc, argv);
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return mkav::cli::Run(static_cast<int>(words.size()), pointers.data());
}
