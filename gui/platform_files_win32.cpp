// Path separators, file facts and the few file operations of the
// application layer, the secret wipe and the list file.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/files/fsutil.h"
#include "gui/list_file.h"
#include "gui/platform_win32.h"

namespace plat {
namespace {

constexpr DWORD kPiece = 65536;

DWORD Attributes(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()); }

// `path` in the form that reaches past MAX_PATH ("\\?\" and the full path).
std::wstring LongPath(const std::wstring& path) { return mkav::ExtendedPath(std::filesystem::path(path)).native(); }

// The whole file, or false when it is no regular file, cannot be read or
// is over the limit.
bool ReadWhole(HANDLE file, std::string* bytes) {
  LARGE_INTEGER size;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size)) return false;
  if (static_cast<mkav::u64>(size.QuadPart) > kMaxListBytes) return false;
  std::string piece(kPiece, '\0');
  DWORD n = 0;
  while (ReadFile(file, piece.data(), kPiece, &n, nullptr) && n > 0) {
    bytes->append(piece.data(), n);
    if (bytes->size() > kMaxListBytes) return false;  // it grew while read
  }
  return true;
}

// A file's or folder's identity: its volume and its index on the volume,
// the same however its path is spelt.
struct Identity {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const Identity&) const = default;
};

bool IdentityOf(HANDLE handle, Identity* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  *id = Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

bool FolderIdentity(const std::wstring& folder, Identity* id) {
  HANDLE handle = CreateFileW(LongPath(folder).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool known = IdentityOf(handle, id);
  CloseHandle(handle);
  return known;
}

// The user's temporary folder, however long its path; empty when unknown.
std::wstring TemporaryFolder() {
  const DWORD needed = GetTempPathW(0, nullptr);
  if (needed == 0) return std::wstring();
  std::wstring folder(needed, L'\0');
  const DWORD n = GetTempPathW(needed, folder.data());
  if (n == 0 || n >= needed) return std::wstring();
  folder.resize(n);
  return folder;
}

// The name of the file at `path` as the file system holds it (its long
// name, its own letter case); empty when unknown.
std::wstring StoredName(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(path.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return std::wstring();
  FindClose(find);
  return found.cFileName;
}

// Whether the list file at `path` (full, in its long form), which is held
// open so that nobody can rename or delete it, is one the context menu
// wrote: named like the menu's list files and lying directly in the user's
// temporary folder. Both are judged by what the file and its folder are
// (the name as stored, whose letter case Windows ignores, and the folder's
// identity), not by how the command line spelt the path (short names, '/'
// separators, other letter case). Any other file named on a command line is
// the user's own and stays.
bool MenuListFile(const std::wstring& path) {
  const std::size_t cut = path.rfind(L'\\');
  if (cut == std::wstring::npos) return false;
  std::string leaf = Utf8(StoredName(path));
  for (char& c : leaf) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  Identity folder, temporary;
  return MenuFileName(leaf) && FolderIdentity(path.substr(0, cut), &folder) &&
         FolderIdentity(TemporaryFolder(), &temporary) && folder == temporary;
}

// Marks the open file for deletion when its handle closes: the file read,
// not whatever its name might lead to meanwhile.
void DeleteOnClose(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

}  // namespace

const char kSep[] = "\\";
const bool kRoundCorners = true;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsFolder(const std::string& path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool FileExists(const std::string& path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A link to a folder counts as itself: an extraction replaces it.
bool NameTaken(const std::string& path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES &&
         ((a & FILE_ATTRIBUTE_DIRECTORY) == 0 || (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
}

bool IsRegularFile(const std::string& path) {
  HANDLE file = CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool regular = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  CloseHandle(file);
  return regular;
}

bool NameFree(const std::string& path) {
  if (Attributes(path) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool CreateNew(const std::string& path) {
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

void RemoveFile(const std::string& path) { DeleteFileW(Wide(path).c_str()); }

Facts GetFacts(const std::string& path) {
  Facts facts;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return facts;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    facts.size = (mkav::u64{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  }
  FILETIME local;
  SYSTEMTIME t;
  if (FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) && FileTimeToSystemTime(&local, &t)) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
    facts.modified = text;
  }
  return facts;
}

bool LocalTime(std::time_t t, std::tm* local) { return localtime_s(local, &t) == 0; }

void SecureZero(void* buffer, mkav::u64 length) { SecureZeroMemory(buffer, static_cast<SIZE_T>(length)); }

// The file is opened for reading and deleting, and shared for reading
// only, so nobody renames or deletes it while it is read; a file this
// account may read but not delete is read alone.
std::vector<std::string> ReadList(const std::string& path) {
  const std::wstring wide = LongPath(Wide(path));
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  const bool read = ReadWhole(file, &bytes);
  if (MenuListFile(wide)) DeleteOnClose(file);
  CloseHandle(file);
  return read ? SplitLines(bytes) : std::vector<std::string>();
}

}  // namespace plat
