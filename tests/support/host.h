// What the test support needs from the system the tests run on: the one
// part of it that differs between Linux and Windows (host_posix.cpp,
// host_win32.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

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

// Whether `tool` is installed and can be run through std::system (false
// where ShellToolsRun is false).
bool HaveTool(const std::string& tool);

}  // namespace kavtest
