// On Windows a failure of the file layer is told in the system's own words
// (FormatMessageW's text for the system's error, in the system's language)
// and names its path as Windows writes paths, with '\' throughout. Each
// expected text is asked of the system here, for the error it gives the
// same call made by the test.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files/archive_file.h"
#include "core/files/disk_reader.h"
#include "core/files/disk_writer.h"
#include "core/files/files.h"
#include "core/files/fsutil.h"
#include "tests/support/host.h"
#include "tests/support/temp_folder.h"

namespace mkav {
namespace {

namespace fs = std::filesystem;

// The path as the messages should show it: whole, with '\' only.
std::string Windows(const fs::path& path) {
  std::wstring text = fs::absolute(path).native();
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  return ShownName(fs::path(text));
}

// A file held open without any sharing, as another program holds a file
// it is working on: while it lives nobody else opens, renames or removes it.
class HeldFile {
 public:
  explicit HeldFile(const fs::path& path)
      : handle_(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldFile() {
    if (held()) CloseHandle(handle_);
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

void Put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The text of a failure is the system's for the error that caused it, not
// only for the errno value it was reported as: a missing folder and a
// missing file both report ENOENT. On a thread that saw no failure the
// value stands for the error it usually means.
TEST(SystemWords, ErrorTextIsTheSystemsOwnForTheFailure) {
  const kavtest::TempFolder temp("words");
  struct Case {
    fs::path path;
    DWORD system;
  };
  const Case cases[] = {
      {temp.path() / "missing", ERROR_FILE_NOT_FOUND},
      {temp.path() / "no folder" / "x", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    errno = 0;
    EXPECT_FALSE(OpenRegularFile(ExtendedPath(c.path)).valid());
    ASSERT_EQ(errno, ENOENT);
    EXPECT_EQ(ErrorText(ENOENT), kavtest::SystemWords(ENOENT, c.system));
  }
  std::thread([] {
    EXPECT_EQ(ErrorText(ENOENT), kavtest::SystemWords(ENOENT, ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(ErrorText(EBUSY), kavtest::SystemWords(EBUSY, ERROR_SHARING_VIOLATION));
    EXPECT_EQ(ErrorText(EACCES), kavtest::SystemWords(EACCES, ERROR_ACCESS_DENIED));
  }).join();
}

// An archive that cannot be written: in a folder that is not there, or over
// an archive another program holds open.
TEST(SystemWords, AnArchiveThatCannotBeWritten) {
  const kavtest::TempFolder temp("words");
  {
    const fs::path archive = temp.path() / "missing" / "a.kav";
    ASSERT_EQ(CreateFileW((archive.native() + L".partial").c_str(), GENERIC_WRITE, 0, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);
    const DWORD missing = GetLastError();
    FileArchiveSink sink(Utf8Name(archive));
    EXPECT_FALSE(sink.is_open());
    EXPECT_EQ(sink.Failure(),
              "cannot write " + Windows(archive) + ": " + kavtest::SystemWords(ENOENT, missing));
  }
  const fs::path archive = temp.path() / "held.kav";
  Put(archive, "an archive another program reads");
  Put(temp.path() / "probe", "");
  const HeldFile held(archive);
  ASSERT_TRUE(held.held());
  ASSERT_FALSE(MoveFileExW((temp.path() / "probe").c_str(), archive.c_str(), MOVEFILE_REPLACE_EXISTING));
  const DWORD locked = GetLastError();
  FileArchiveSink sink(Utf8Name(archive));
  ASSERT_TRUE(sink.is_open());
  const u8 bytes[] = {1, 2, 3};
  EXPECT_TRUE(sink.Write(bytes, sizeof bytes));
  EXPECT_FALSE(sink.Commit());
  const std::string failure = sink.Failure();
  EXPECT_EQ(failure, "cannot write " + Windows(archive) + ": " + kavtest::SystemWords(0, locked));
  EXPECT_EQ(failure.find('/'), std::string::npos) << failure;
}

// An input another program holds open cannot be read: the reader says
// where it is and what the system said (each way of reading is tried in
// disk_reader_test.cpp).
TEST(SystemWords, AnInputHeldByAnotherProgram) {
  const kavtest::TempFolder temp("words");
  const fs::path input = temp.path() / "in.txt";
  Put(input, "words held elsewhere");
  const HeldFile held(input);
  ASSERT_TRUE(held.held());
  ASSERT_EQ(CreateFileW(input.c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
  const std::string expected =
      "cannot read " + Windows(input) + ": " + kavtest::SystemWords(EBUSY, GetLastError());
  const PathList paths = {ExtendedPath(input)};
  DiskReader reader(paths);
  u8 byte = 0;
  EXPECT_FALSE(reader.Read(0, 0, &byte, 1));
  EXPECT_EQ(reader.ReadFailure(0), expected);
}

struct Written {
  bool ok = false;
  std::string error;
  std::string left;
};

// Writes the files `names` (a few bytes each) with a disk writer into
// `folder`, one thread, as an extraction does.
Written WriteFiles(const std::string& folder, bool force, const std::vector<std::string>& names) {
  DiskWriter writer(folder, force);
  writer.set_threads(1);
  Written w;
  const u8 bytes[] = {'n', 'e', 'w'};
  w.ok = true;
  for (u64 id = 0; id < names.size() && w.ok; ++id) {
    Entry e;
    e.name = names[id];
    e.size = sizeof bytes;
    w.ok = writer.Open(id, e, &w.error) && writer.Write(id, bytes, sizeof bytes, &w.error) &&
           writer.Close(id, &w.error) && writer.Commit(id, &w.error);
  }
  w.ok = w.ok && writer.Finish(&w.error);
  w.left = writer.FilesLeft();
  return w;
}

// A drive letter no volume has.
std::string MissingDrive() {
  const DWORD drives = GetLogicalDrives();
  for (int letter = 'Q'; letter <= 'Y'; ++letter) {
    if (!(drives & (1u << (letter - 'A')))) return std::string(1, static_cast<char>(letter)) + ":";
  }
  return {};
}

// Where an extraction cannot write: a target on a drive that is not there
// (the system's error for making it), a target below a file (the system's
// error for a name that is not a folder), and a file another program holds
// that -f would replace (the file placed before it stays, and is said to).
TEST(SystemWords, AnExtractionThatCannotWrite) {
  const kavtest::TempFolder temp("words");
  Put(temp.path() / "file.txt", "a file, not a folder");
  const std::string drive = MissingDrive();
  ASSERT_FALSE(drive.empty());
  const fs::path nowhere = drive + "\\out";
  ASSERT_FALSE(CreateDirectoryW(ExtendedPath(nowhere).c_str(), nullptr));
  struct Case {
    fs::path target;
    DWORD system;
  };
  const Case cases[] = {
      {nowhere, GetLastError()},
      {temp.path() / "file.txt" / "sub", ERROR_DIRECTORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string());
    const Written w = WriteFiles(Utf8Name(c.target), false, {"a.txt"});
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error, "cannot write in " + Windows(c.target) + ": " +
                           kavtest::SystemWords(ENOTDIR, c.system));
  }

  const fs::path out = temp.path() / "out";
  fs::create_directories(out);
  Put(out / "b.txt", "old");
  const HeldFile held(out / "b.txt");
  ASSERT_TRUE(held.held());
  ASSERT_FALSE(DeleteFileW(ExtendedPath(out / "b.txt").c_str()));
  const DWORD locked = GetLastError();
  const Written w = WriteFiles(Utf8Name(out), true, {"a.txt", "b.txt"});
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.error, "cannot replace b.txt: " + kavtest::SystemWords(EBUSY, locked));
  EXPECT_EQ(w.left, "1 file stays in " + Windows(out));
}

}  // namespace
}  // namespace mkav
