#include "core/files/files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/files_system.h"
#include "core/files/fsutil.h"
#include "core/files/settings.h"
#include "core/files/utf16_text.h"

namespace mkav {
namespace fs = std::filesystem;

namespace {

constexpr u64 kChunk = 0x1000000;        // most bytes one system call moves
constexpr u64 kReserveFrom = 0x100000;   // staging files this large are reserved
constexpr u64 kMostReserved = 0x40000000;
constexpr i64 kTicksTo1970 = 116444736000000000;  // 100 ns ticks from 1601 to 1970
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Folders are held without FILE_SHARE_DELETE: while one is held, neither it
// nor any folder above it can be moved or removed.
constexpr DWORD kShareFolder = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kGenericNotADirectory = 20;
constexpr DWORD kGenericIsADirectory = 21;

HANDLE Native(const FileHandle& h) { return reinterpret_cast<HANDLE>(h.value()); }
std::intptr_t Value(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

// The errno values of the system's errors, as the callers test for them.
// The first error listed for a value is the one it usually stands for.
struct ErrnoFor {
  DWORD system;
  int error;
};
constexpr ErrnoFor kErrnos[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},        {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},         {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_NET_NAME, ENOENT},          {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},        {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_WRITE_PROTECT, EACCES},         {ERROR_PRIVILEGE_NOT_HELD, EACCES},
    {ERROR_SHARING_VIOLATION, EBUSY},      {ERROR_LOCK_VIOLATION, EBUSY},
    {ERROR_BUSY, EBUSY},                   {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_DIRECTORY, ENOTDIR},            {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},      {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_BUFFER_OVERFLOW, ENAMETOOLONG}, {ERROR_INVALID_NAME, EINVAL},
    {ERROR_INVALID_PARAMETER, EINVAL},     {ERROR_NOT_SUPPORTED, ENOTSUP},
    {ERROR_INVALID_FUNCTION, ENOTSUP},     {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},           {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
    {ERROR_NOT_SAME_DEVICE, EXDEV},
};

int ErrnoOf(DWORD system) {
  if (system == ERROR_SUCCESS) return 0;
  for (const ErrnoFor& e : kErrnos) {
    if (e.system == system) return e.error;
  }
  return EIO;
}

// The system's error an errno value usually stands for; 0 for none.
DWORD SystemErrorOf(int error) {
  for (const ErrnoFor& e : kErrnos) {
    if (e.error == error) return e.system;
  }
  return 0;
}

// This thread's last failure here, as errno and as the system's error
// behind it, so that its message can give the system's own words.
thread_local int t_failed_errno = 0;
thread_local DWORD t_failed_system = 0;

// Sets errno to `error`, caused by the system's error `system`; returns it.
int Failing(int error, DWORD system) {
  t_failed_errno = error;
  t_failed_system = system;
  errno = error;
  return error;
}

// Sets errno from the system's error `system` and returns it.
int SetErrnoFrom(DWORD system) { return Failing(ErrnoOf(system), system); }

// Sets errno from the last system error and returns it.
int SetErrno() { return SetErrnoFrom(GetLastError()); }

// A failure the system did not report, such as a file where a folder must be.
int SetErrno(int error) { return Failing(error, SystemErrorOf(error)); }

std::error_code LastError() { return std::error_code(SetErrno(), std::generic_category()); }

i64 FromFileTime(const FILETIME& t) {
  const i64 ticks = static_cast<i64>((static_cast<u64>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  const i64 since = ticks - kTicksTo1970;
  // Clamped both ways, as on POSIX: file times reach from 1601 to 30828.
  constexpr i64 kMost = std::numeric_limits<i64>::max() / 100;
  if (since > kMost) return std::numeric_limits<i64>::max();
  if (since < -kMost) return std::numeric_limits<i64>::min();
  return since * 100;
}

// Truncated toward zero, as the division does for times before 1970.
FILETIME ToFileTime(i64 ns) {
  const u64 ticks = static_cast<u64>(ns / 100 + kTicksTo1970);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

void SetLastWrite(HANDLE h, i64 ns) {
  const FILETIME t = ToFileTime(ns);
  (void)SetFileTime(h, nullptr, nullptr, &t);
}

// A name inside a held folder: one component, so never a stream (':') or a
// way out ('\' or '/').
bool PlainName(const std::wstring& name) {
  return !name.empty() && name != L"." && name != L".." &&
         name.find_first_of(L":\\/") == std::wstring::npos;
}

// The path of `name` in `dir`, or of the whole path `name` with `Here`;
// empty (errno EINVAL) for a name no folder can hold.
std::wstring Child(const FileHandle& dir, const std::string& name) {
  if (dir.path().empty()) return ExtendedPath(PathFromUtf8(name)).native();
  const std::wstring wide = PathFromUtf8(name).native();
  if (!PlainName(wide)) {
    SetErrno(EINVAL);
    return {};
  }
  std::wstring path = dir.path().native();
  if (path.empty() || path.back() != L'\\') path += L'\\';
  return path + wide;
}

// A reparse point is taken for a link when it is a symbolic link or a
// junction, or when the system gives no tag for it (wine shows a Unix link
// so); other kinds count as the files and folders they are.
bool IsLinkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT || tag == 0;
}

// The reparse tag of the path itself, 0 when it cannot be read.
DWORD ReparseTag(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileExW(path.c_str(), FindExInfoBasic, &data,
                                       FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return 0;
  FindClose(find);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
}

// The type of the path itself from its attributes: a symbolic link or a
// junction is a link, other reparse points count as what they are.
fs::file_type TypeFrom(const std::wstring& path, DWORD attributes, bool follow) {
  if (!follow && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsLinkTag(ReparseTag(path))) {
    return fs::file_type::symlink;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? fs::file_type::directory
                                                 : fs::file_type::regular;
}

// What a handle is: its attributes and reparse tag.
bool TagInfo(HANDLE h, FILE_ATTRIBUTE_TAG_INFO* info) {
  return GetFileInformationByHandleEx(h, FileAttributeTagInfo, info, sizeof *info) != 0;
}

// Opens `path` itself (never what a link points to) as a held folder.
// Invalid with errno: ELOOP for a reparse point, ENOTDIR for anything that
// is not a folder.
FileHandle OpenFolderItself(const std::wstring& path, DWORD access, DWORD share) {
  const HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetErrno();
    return {};
  }
  FileHandle held(Value(h), path);
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!TagInfo(h, &info)) {
    SetErrno();
    return {};
  }
  // The name is asked too: wine opens what a Unix link points to and shows
  // the link only in the name's attributes.
  const DWORD named = GetFileAttributesW(path.c_str());
  if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      (named != INVALID_FILE_ATTRIBUTES && (named & FILE_ATTRIBUTE_REPARSE_POINT))) {
    SetErrno(ELOOP);
    return {};
  }
  if (!(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    SetErrno(ENOTDIR);
    return {};
  }
  return held;
}

// Held folders are listed through their handle.
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// A locked folder is held with the right to delete it and without sharing
// that right: nobody else can open it to remove it while it is held.
constexpr DWORD kLockAccess = kFolderAccess | DELETE;

// Lists the folder `path`: every name but "." and ".." with its attributes
// and reparse tag, in the file system's order. False when it could not be
// read to its end (errno set).
bool List(const std::wstring& path, std::vector<WIN32_FIND_DATAW>* items) {
  items->clear();
  std::wstring pattern = path;
  if (pattern.empty() || pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    SetErrno();
    return false;
  }
  do {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") items->push_back(data);
  } while (FindNextFileW(find, &data));
  const DWORD error = GetLastError();
  FindClose(find);
  if (error != ERROR_NO_MORE_FILES) {
    SetErrnoFrom(error);
    return false;
  }
  return true;
}

// The names in the folder open as `h`, but "." and "..": a folder held
// with the right to delete it cannot be opened again to be listed.
bool ListHandle(HANDLE h, std::vector<std::wstring>* names) {
  names->clear();
  std::vector<u8> buffer(0x10000);
  FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(h, kind, buffer.data(), static_cast<DWORD>(buffer.size()))) {
      if (GetLastError() == ERROR_NO_MORE_FILES) return true;
      SetErrno();
      return false;
    }
    kind = FileFullDirectoryInfo;
    for (std::size_t at = 0;;) {
      const auto* item = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer.data() + at);
      const std::wstring name(item->FileName, item->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names->push_back(name);
      if (item->NextEntryOffset == 0) break;
      at += item->NextEntryOffset;
    }
  }
}

std::wstring Join(const std::wstring& folder, const wchar_t* name) {
  std::wstring path = folder;
  if (path.empty() || path.back() != L'\\') path += L'\\';
  return path + name;
}

// Removes the file or empty folder `path` itself; a link or junction goes,
// never what it points to, and a read-only file is made writable first.
bool RemoveItem(const std::wstring& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(path.c_str()) != 0;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    (void)SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  return DeleteFileW(path.c_str()) != 0;
}

// Removes everything inside the folder `path`; best effort.
void RemoveContentsOf(const std::wstring& path) {
  std::vector<WIN32_FIND_DATAW> items;
  List(path, &items);
  for (const WIN32_FIND_DATAW& item : items) {
    const std::wstring child = Join(path, item.cFileName);
    const DWORD a = item.dwFileAttributes;
    if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
      RemoveContentsOf(child);
    }
    (void)RemoveItem(child, a);
  }
}

// Sets (or clears) the delete disposition of the open file.
bool DeleteOnClose(HANDLE h, bool remove) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Gives the open file the name `target` (a whole path), never replacing
// anything there. 0, 1 when the name exists, 2 other failure; errno set.
int RenameHandle(HANDLE h, const std::wstring& target) {
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
  std::vector<u8> buffer(bytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(buffer.data() + offsetof(FILE_RENAME_INFO, FileName), target.data(),
              info->FileNameLength);
  if (SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(bytes))) return 0;
  const DWORD error = GetLastError();
  SetErrnoFrom(error);
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS || Exists(target) ? 1 : 2;
}

// A name for a file being made in a folder, used by no other thread or
// process.
std::wstring MakingName() {
  static std::atomic<u64> next{0};
  return L".mkav-making-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(next.fetch_add(1));
}

}  // namespace

FileHandle FileHandle::Here() { return FileHandle(0, {}, false); }

bool FileHandle::Close() {
  const std::intptr_t value = std::exchange(value_, kNone);
  path_.clear();
  return value == kNone || value == 0 || !owned_ ||
         CloseHandle(reinterpret_cast<HANDLE>(value)) != 0;
}

FileHandle OpenFolder(const fs::path& path, bool make, bool* created) {
  if (created != nullptr) *created = false;
  const fs::path full = ExtendedPath(path);
  bool made = false;
  if (make) {
    std::error_code ec;
    if (!MakeFolders(full, ec, &made)) {
      errno = ec.value();
      return {};
    }
  }
  const HANDLE h = CreateFileW(full.c_str(), kFolderAccess, kShareFolder, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetErrno();
    return {};
  }
  if (created != nullptr) *created = made;
  return FileHandle(Value(h), full);
}

FileHandle OpenFolders(const FileHandle& root, std::string_view rel, bool create, bool* created,
                       int* error) {
  if (created != nullptr) *created = false;
  *error = 0;
  if (rel.empty()) return root.Borrow();
  FileHandle current = root.Borrow();
  for (std::size_t start = 0;;) {
    std::size_t slash = rel.find('/', start);
    const bool last = slash == std::string_view::npos;
    if (last) slash = rel.size();
    const std::wstring path = Child(current, std::string(rel.substr(start, slash - start)));
    if (path.empty() || current.path().empty()) {
      *error = EINVAL;
      return {};
    }
    FileHandle next = OpenFolderItself(path, kFolderAccess, kShareFolder);
    if (!next.valid() && errno == ENOENT && create) {
      if (CreateDirectoryW(path.c_str(), nullptr)) {
        if (last && created != nullptr) *created = true;
      } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
        *error = SetErrno();
        return {};
      }
      next = OpenFolderItself(path, kFolderAccess, kShareFolder);
    }
    if (!next.valid()) {
      *error = errno;
      return {};
    }
    current = std::move(next);
    if (last) return current;
    start = slash + 1;
  }
}

fs::file_type TypeAt(const FileHandle& dir, const std::string& name) {
  const std::wstring path = Child(dir, name);
  const DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fs::file_type::not_found;
  return TypeFrom(path, attributes, false);
}

bool MakeFolderAt(const FileHandle& dir, const std::string& name) {
  const std::wstring path = Child(dir, name);
  if (path.empty()) return false;
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  SetErrno();
  return false;
}

// CREATE_NEW never opens what a link points to: any name there fails it.
FileHandle CreateFileAt(const FileHandle& dir, const std::string& name, u64 reserve, bool) {
  const std::wstring path = Child(dir, name);
  if (path.empty()) return {};
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll,
                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetErrno();
    return {};
  }
  if (reserve >= kReserveFrom) {
    FILE_ALLOCATION_INFO info{};
    info.AllocationSize.QuadPart = static_cast<LONGLONG>(std::min(reserve, kMostReserved));
    (void)SetFileInformationByHandle(h, FileAllocationInfo, &info, sizeof info);
  }
  return FileHandle(Value(h), path);
}

namespace {

// The open file `h` as a handle when it is a plain file (no folder, no
// reparse point when `itself`); else closed.
FileHandle IfRegular(HANDLE h, const std::wstring& path, bool itself) {
  if (h == INVALID_HANDLE_VALUE) {
    SetErrno();
    return {};
  }
  FileHandle file(Value(h), path);
  FILE_ATTRIBUTE_TAG_INFO info;
  if (GetFileType(h) != FILE_TYPE_DISK || !TagInfo(h, &info) ||
      (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return {};
  }
  // As for folders, the name is asked too (wine).
  const DWORD named = itself ? GetFileAttributesW(path.c_str()) : INVALID_FILE_ATTRIBUTES;
  if (itself && ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
                 (named != INVALID_FILE_ATTRIBUTES && (named & FILE_ATTRIBUTE_REPARSE_POINT)))) {
    return {};
  }
  return file;
}

}  // namespace

FileHandle OpenRegularAt(const FileHandle& dir, const std::string& name) {
  const std::wstring path = Child(dir, name);
  if (path.empty()) return {};
  return IfRegular(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                   path, true);
}

FileHandle OpenRegularFile(const fs::path& path) {
  return IfRegular(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr),
                   path.native(), false);
}

bool HandleFacts(const FileHandle& file, u64* size, i64* mtime) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(Native(file), &info)) return false;
  *size = (static_cast<u64>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  *mtime = FromFileTime(info.ftLastWriteTime);
  return true;
}

int RemoveAt(const FileHandle& dir, const std::string& name) {
  const std::wstring path = Child(dir, name);
  if (path.empty()) return EINVAL;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || RemoveItem(path, attributes)) return 0;
  const int error = SetErrno();
  return error == ENOENT ? 0 : error;
}

// No links are made on Windows (`CanMakeLinks`).
bool MakeLinkAt(const FileHandle&, const std::string&, const std::string&) {
  SetErrno(ENOTSUP);
  return false;
}

void SetFolderMode(const FileHandle&, i32) {}

long NameLimit(const FileHandle& root, const fs::path&) {
  DWORD longest = 0;
  if (root.valid() && GetVolumeInformationByHandleW(Native(root), nullptr, 0, nullptr, &longest,
                                                    nullptr, nullptr, 0) &&
      longest > 0) {
    return static_cast<long>(longest);
  }
  return 255;
}

bool WriteAll(const FileHandle& file, const void* data, u64 n) {
  auto* p = static_cast<const u8*>(data);
  while (n > 0) {
    DWORD done = 0;
    if (!WriteFile(Native(file), p, static_cast<DWORD>(std::min(n, kChunk)), &done, nullptr)) {
      SetErrno();
      return false;
    }
    if (done == 0) return false;
    p += done;
    n -= done;
  }
  return true;
}

// Each read names its offset, so reads on several threads need no shared
// position. An offset past the largest signed one is refused: the system
// would take it as a negative number, and -2 as "read at the file pointer".
bool ReadUpTo(const FileHandle& file, u64 offset, void* buffer, u64 n, u64* got) {
  constexpr u64 kMostOffset = static_cast<u64>(std::numeric_limits<i64>::max());
  auto* p = static_cast<u8*>(buffer);
  *got = 0;
  while (*got < n) {
    if (offset > kMostOffset) return false;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    if (!ReadFile(Native(file), p + *got, static_cast<DWORD>(std::min(n - *got, kChunk)), &done,
                  &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      SetErrno();
      return false;
    }
    if (done == 0) break;
    offset += done;
    *got += done;
  }
  return true;
}

// The mark is an alternate stream of the named file (`MarkNamed`); there
// are no mode bits.
void SetFileFacts(const FileHandle& file, const std::string& zone, i64 mtime, i32) {
  if (zone.empty() && mtime != 0) SetLastWrite(Native(file), mtime);
}

// The time is set again by name: writing the mark changes it, and a file
// opened again only to read could not set it.
void MarkNamed(const FileHandle& dir, const std::string& name, const std::string& zone,
               i64 mtime) {
  const std::wstring path = Child(dir, name);
  if (path.empty()) return;
  MarkZone(fs::path(path), zone);
  SetFileMTime(fs::path(path), mtime);
}

int MoveNoReplace(const FileHandle& from_dir, const std::string& from, const FileHandle& to_dir,
                  const std::string& to) {
  const std::wstring source = Child(from_dir, from);
  const std::wstring target = Child(to_dir, to);
  if (source.empty() || target.empty()) return EINVAL;
  if (MoveFileExW(source.c_str(), target.c_str(), 0)) return 0;
  const int error = SetErrno();
  return error != EEXIST && Exists(target) ? EEXIST : error;
}

// The file is made under a name of its own with its delete disposition set,
// so that the system removes it if the program ends before it is whole;
// only then is the disposition cleared and the file renamed onto `name`.
int MakeWhole(const FileHandle& dir, const std::string& name, std::span<const Piece> pieces,
              const std::string& zone, i64 mtime, i32 permissions, std::atomic<bool>& supported) {
  if (!supported.load()) return 2;
  const std::wstring path = Child(dir, name);
  if (path.empty()) return 2;
  if (Exists(path)) return 1;
  const std::wstring making = Join(dir.path().empty() ? path.substr(0, path.rfind(L'\\'))
                                                      : dir.path().native(),
                                   MakingName().c_str());
  const HANDLE h = CreateFileW(making.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 2;
  FileHandle file(Value(h), making);
  if (!DeleteOnClose(h, true)) {
    supported.store(false);
    file.Close();
    (void)DeleteFileW(making.c_str());
    return 2;
  }
  for (const Piece& piece : pieces) {
    if (!WriteAll(file, piece.first, piece.second)) return 2;
  }
  SetFileFacts(file, zone, mtime, permissions);
  if (!DeleteOnClose(h, false)) {
    supported.store(false);
    return 2;
  }
  const int renamed = RenameHandle(h, path);
  if (renamed != 0) {
    (void)DeleteOnClose(h, true);
    return renamed;
  }
  if (!file.Close()) {
    (void)DeleteFileW(path.c_str());
    return 2;
  }
  if (!zone.empty()) MarkNamed(dir, name, zone, mtime);
  return 0;
}

bool ListFolder(const FileHandle& dir, std::vector<std::string>* names) {
  names->clear();
  std::vector<std::wstring> wide;
  const bool whole = ListHandle(Native(dir), &wide);
  for (const std::wstring& name : wide) names->push_back(Utf8Name(fs::path(name)));
  return whole;
}

void RemoveContents(const FileHandle& dir) {
  std::vector<std::wstring> names;
  ListHandle(Native(dir), &names);
  for (const std::wstring& name : names) {
    const std::wstring child = Join(dir.path().native(), name.c_str());
    const DWORD a = GetFileAttributesW(child.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) continue;
    if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
      RemoveContentsOf(child);
    }
    (void)RemoveItem(child, a);
  }
}

FileHandle MakeLockedFolder(const FileHandle& dir, const std::string& name) {
  const std::wstring path = Child(dir, name);
  if (path.empty()) return {};
  if (!CreateDirectoryW(path.c_str(), nullptr)) {
    SetErrno();
    return {};
  }
  return OpenFolderItself(path, kLockAccess, kShareFolder);
}

bool RemoveStaleFolder(const FileHandle& dir, const std::string& name,
                       const std::function<bool(const FileHandle&)>& ours) {
  const std::wstring path = Child(dir, name);
  if (path.empty()) return false;
  // Fails with a sharing violation while its maker holds it.
  const FileHandle folder = OpenFolderItself(path, kLockAccess, kShareFolder);
  return folder.valid() && ours(folder) && RemoveLockedFolder(dir, name, folder);
}

// The folder goes when `locked` is closed: only a handle that may delete it
// can remove it while it is held.
bool RemoveLockedFolder(const FileHandle&, const std::string&, const FileHandle& locked) {
  RemoveContents(locked);
  if (DeleteOnClose(Native(locked), true)) return true;
  SetErrno();
  return false;
}

std::string ErrorText(int error) {
  const bool ours = error == t_failed_errno && t_failed_system != ERROR_SUCCESS;
  const DWORD system = ours ? t_failed_system : SystemErrorOf(error);
  std::string text = system != 0 ? SystemMessage(system) : std::string();
  return text.empty() ? std::generic_category().message(error) : text;
}

fs::file_status PathStatus(const fs::path& path, bool follow, std::error_code& ec) {
  ec.clear();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return fs::file_status(fs::file_type::not_found);
    }
    ec = std::error_code(SetErrnoFrom(error), std::generic_category());
    return fs::file_status(fs::file_type::none);
  }
  return fs::file_status(TypeFrom(path.native(), attributes, follow));
}

PathFacts FactsOf(const fs::path& path, bool follow) {
  PathFacts f;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    f.error = SetErrno();
    return f;
  }
  f.type = TypeFrom(path.native(), data.dwFileAttributes, follow);
  f.size = (static_cast<u64>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  f.mtime = FromFileTime(data.ftLastWriteTime);
  if (follow && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // The attributes are the link's own; the size and time are its target's.
    const FileHandle target = OpenRegularFile(path);
    if (target.valid()) HandleFacts(target, &f.size, &f.mtime);
  }
  return f;
}

bool MakeFolders(const fs::path& path, std::error_code& ec, bool* created) {
  ec.clear();
  if (created) *created = false;
  const std::wstring& text = path.native();
  if (CreateDirectoryW(text.c_str(), nullptr)) {
    if (created) *created = true;
    return true;
  }
  const auto is_folder = [](const std::wstring& p) {
    const DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
  };
  if (GetLastError() == ERROR_ALREADY_EXISTS && is_folder(text)) return true;
  // Where the path's own components begin.
  std::size_t start = 0;
  if (text.starts_with(L"\\\\?\\UNC\\")) {
    const std::size_t server = text.find(L'\\', 8);
    const std::size_t share = server == std::wstring::npos ? server : text.find(L'\\', server + 1);
    if (share == std::wstring::npos) return true;
    start = share + 1;
  } else if (text.starts_with(L"\\\\?\\") && text.size() > 6 && text[5] == L':') {
    start = 7;
  } else {
    const bool made = fs::create_directories(path, ec);
    if (created) *created = made;
    return !ec;
  }
  bool made = false;
  for (std::size_t end = text.find(L'\\', start);; end = text.find(L'\\', end + 1)) {
    const std::wstring prefix = text.substr(0, end);
    if (prefix.size() > start && prefix.back() != L'\\') {
      made = CreateDirectoryW(prefix.c_str(), nullptr) != 0;
      const DWORD refused = made ? ERROR_SUCCESS : GetLastError();
      if (!made && !is_folder(prefix)) {
        // Reported as one error whatever the system said; its words still
        // say why: a name that is there but no folder is the system's
        // invalid folder name, not a name that exists.
        Failing(static_cast<int>(kGenericNotADirectory),
                refused == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : refused);
        ec = std::error_code(static_cast<int>(kGenericNotADirectory), std::generic_category());
        return false;
      }
    }
    if (end == std::wstring::npos) break;
  }
  if (created) *created = made;
  return true;
}

bool RemovePath(const fs::path& path, std::error_code& ec) {
  ec.clear();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  const BOOL ok = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                          : DeleteFileW(path.c_str());
  if (ok) return true;
  ec = LastError();
  return false;
}

namespace {

// What stands at `path` (a link itself), open to look at it and to delete
// it, sharing everything: the file may be open elsewhere in this process.
HANDLE OpenToDelete(const fs::path& path) {
  return CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool IdentityOfHandle(HANDLE h, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  *id = {info.dwVolumeSerialNumber, (static_cast<u64>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return true;
}

}  // namespace

bool IdentityOf(const fs::path& path, FileId* id) {
  const HANDLE h = OpenToDelete(path);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool known = IdentityOfHandle(h, id);
  CloseHandle(h);
  return known;
}

// The check and the deletion go through one handle, so no other file can
// take the name between them. A file open elsewhere goes when its last
// handle closes.
bool RemoveIfSame(const fs::path& path, const FileId& id) {
  const HANDLE h = OpenToDelete(path);
  if (h == INVALID_HANDLE_VALUE) return false;
  FileId now;
  bool removed = IdentityOfHandle(h, &now) && now == id;
  if (removed) {
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    removed = SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof(gone)) != 0;
  }
  CloseHandle(h);
  return removed;
}

void RemoveTree(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    RemoveContentsOf(path.native());
  }
  (void)RemoveItem(path.native(), attributes);
}

bool RenamePath(const fs::path& from, const fs::path& to, std::error_code& ec) {
  ec.clear();
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  ec = LastError();
  return false;
}

bool FileSize(const fs::path& path, u64& size, std::error_code& ec) {
  ec.clear();
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    ec = LastError();
    return false;
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    ec = std::error_code(static_cast<int>(kGenericIsADirectory), std::generic_category());
    return false;
  }
  size = (static_cast<u64>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

void MakeWritable(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) return;
  (void)SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
}

i64 FileMTime(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return FromFileTime(data.ftLastWriteTime);
}

void SetFileMTime(const fs::path& path, i64 ns) {
  if (ns == 0) return;
  const HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  SetLastWrite(h, ns);
  CloseHandle(h);
}

i32 FileMode(const fs::file_status&) { return -1; }

void SetFileMode(const fs::path&, i32) {}

bool CanMakeLinks() { return false; }

// Links are skipped, never read, on Windows.
fs::path LinkTarget(const fs::path&, std::error_code& ec) {
  ec = std::error_code(ENOTSUP, std::generic_category());
  return {};
}

bool MakeLink(const fs::path&, const fs::path&, std::error_code& ec) {
  ec = std::error_code(ENOTSUP, std::generic_category());
  return false;
}

bool ReadFileRange(const fs::path& path, u64 offset, void* buffer, u64 n) {
  const FileHandle file = OpenRegularFile(path);
  return file.valid() && ReadAll(file, offset, buffer, n);
}

bool WriteWholeFile(const fs::path& path, const void* data, u64 n) {
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  FileHandle file(Value(h), path);
  const bool written = WriteAll(file, data, n);
  return file.Close() && written;
}

namespace files_system {

// Links and junctions are neither reported nor followed.
bool ReadFolder(const fs::path& folder, bool, std::vector<FolderItem>* items) {
  items->clear();
  std::vector<WIN32_FIND_DATAW> found;
  if (!List(folder.native(), &found)) return false;
  for (const WIN32_FIND_DATAW& item : found) {
    const DWORD a = item.dwFileAttributes;
    if ((a & FILE_ATTRIBUTE_REPARSE_POINT) && IsLinkTag(item.dwReserved0)) continue;
    items->push_back({fs::path(Join(folder.native(), item.cFileName)),
                      (a & FILE_ATTRIBUTE_DIRECTORY) ? fs::file_type::directory
                                                     : fs::file_type::regular});
  }
  return true;
}

}  // namespace files_system

// File

namespace files_system {

// The file may be read, renamed or deleted by others while it is open.
std::FILE* OpenStream(const fs::path& path, const char* mode, bool write, bool plus,
                      bool exclusive) {
  DWORD access = write ? GENERIC_WRITE : GENERIC_READ;
  if (plus) access |= write ? GENERIC_READ : GENERIC_WRITE;
  const DWORD disposition = !write ? OPEN_EXISTING : exclusive ? CREATE_NEW : CREATE_ALWAYS;
  const HANDLE h = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetErrno();
    return nullptr;
  }
  const int fd =
      _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | (write || plus ? 0 : _O_RDONLY));
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  const std::string_view m = mode;
  std::FILE* stream = _wfdopen(fd, std::wstring(m.begin(), m.end()).c_str());
  if (stream == nullptr) _close(fd);
  return stream;
}

}  // namespace files_system

namespace files_system {

bool SeekStream(std::FILE* stream, u64 position, int whence) {
  if (position > static_cast<u64>(std::numeric_limits<i64>::max())) return false;
  return _fseeki64(stream, static_cast<i64>(position), whence) == 0;
}

bool TruncateStream(std::FILE* stream, u64 n) {
  if (n > static_cast<u64>(std::numeric_limits<i64>::max())) return false;
  return _chsize_s(_fileno(stream), static_cast<i64>(n)) == 0;
}

bool SyncStream(std::FILE* stream) {
  return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)))) != 0;
}

}  // namespace files_system

// StagedFile

bool StagedFile::Create(const fs::path& path, u64 size) {
  Close();
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, kShareAll, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  file_ = FileHandle(Value(h), path);
  if (size >= kReserveFrom) {
    FILE_ALLOCATION_INFO info{};
    info.AllocationSize.QuadPart = static_cast<LONGLONG>(std::min(size, kMostReserved));
    (void)SetFileInformationByHandle(h, FileAllocationInfo, &info, sizeof info);
  }
  return true;
}

int StagedFile::Place(const fs::path& staging, const fs::path& final_path, const std::string& zone,
                      i64 mtime, i32 permissions, std::error_code& ec) {
  ec.clear();
  if (!file_.valid()) {
    const HANDLE h = CreateFileW(staging.c_str(), DELETE | SYNCHRONIZE | FILE_WRITE_ATTRIBUTES,
                                 kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      ec = LastError();
      return 2;
    }
    file_ = FileHandle(Value(h), staging);
  }
  SetFileFacts(file_, zone, mtime, permissions);
  const std::wstring& target = final_path.native();
  const int renamed = RenameHandle(Native(file_), target);
  if (renamed != 0) {
    ec = std::error_code(errno, std::generic_category());
    return renamed;
  }
  if (!Close()) {
    ec = LastError();
    (void)DeleteFileW(target.c_str());
    return 2;
  }
  MarkNamed(FileHandle::Here(), Utf8Name(final_path), zone, zone.empty() ? 0 : mtime);
  return 0;
}

int StagedFile::Make(const fs::path& final_path, std::span<const Piece> pieces,
                     const std::string& zone, i64 mtime, i32 permissions,
                     std::atomic<bool>& supported) {
  Close();
  return MakeWhole(FileHandle::Here(), Utf8Name(final_path), pieces, zone, mtime, permissions,
                   supported);
}

}  // namespace mkav
