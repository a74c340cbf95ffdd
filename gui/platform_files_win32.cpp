// Path separators, file facts and the few file operations of the
// application layer, the secret wipe and the list file.
#include <windows.h>

#include <cstdio>

#include "gui/list_file.h"
#include "gui/platform_win32.h"

namespace plat {
namespace {

constexpr DWORD kPiece = 65536;

DWORD Attributes(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()); }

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

// The menu's list files lie directly in the user's temporary folder; any
// other file named on the command line is the user's own and stays.
bool InTemporaryFolder(const std::wstring& path) {
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  wchar_t full[MAX_PATH];
  const DWORD m = GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
  if (n == 0 || n > MAX_PATH || m == 0 || m >= MAX_PATH) return false;
  const std::wstring folder = FolderOf(full);
  return CompareStringOrdinal(folder.c_str(), -1, temp, -1, TRUE) == CSTR_EQUAL &&
         MenuFileName(Utf8(full + folder.size()));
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

std::vector<std::string> ReadList(const std::string& path) {
  const std::wstring wide = Wide(path);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  const bool read = ReadWhole(file, &bytes);
  CloseHandle(file);
  if (InTemporaryFolder(wide)) DeleteFileW(wide.c_str());
  return read ? SplitLines(bytes) : std::vector<std::string>();
}

}  // namespace plat
