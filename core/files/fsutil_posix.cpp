#include "core/files/fsutil.h"
#include "core/files/fsutil_system.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace mkav {
namespace {

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

}  // namespace

std::filesystem::path PathFromUtf8(const std::string& name) {
  return std::filesystem::path(name);
}

std::string Utf8Name(const std::filesystem::path& path) {
  return path.generic_string();
}

std::filesystem::path ExtendedPath(const std::filesystem::path& path) {
  return path;
}

std::string ShownName(const std::filesystem::path& path) { return Utf8Name(path); }

std::string FullName(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  return ShownName(ec ? path : full.lexically_normal());
}

// Nothing tells the folding of a Linux folder but trying it: a name of lower
// case letters, unique to this call, made and looked up in upper case.
bool FoldsCase(const std::filesystem::path& folder) {
  static std::atomic<unsigned> serial{0};
  const std::string name =
      ".mkav-case-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), AsciiUpper);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const int made =
      openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool folds = false;
  if (made >= 0) {
    close(made);
    struct stat st;
    folds = fstatat(dir, upper.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    (void)unlinkat(dir, name.c_str(), 0);
  }
  close(dir);
  return folds;
}

// Full Unicode upper case from the C.UTF-8 locale, made once so that every
// caller folds alike; plain ASCII upper case where that locale is missing.
char32_t fsutil_system::UpperCase(char32_t cp) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return cp < 0x80 ? AsciiUpper(static_cast<char>(cp)) : cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
}

}  // namespace mkav
