/*
 * Splits a list file's bytes into paths and tests such a file's name, without touching the disk.
 */
#include "gui/list_file.h"

namespace plat {

std::vector<std::string> SplitLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    std::size_t n = end - at;
    if (n > 0 && bytes[at + n - 1] == '\r') --n;
    if (n > 0) lines.push_back(bytes.substr(at, n));
    at = end + 1;
  }
  return lines;
}

bool MenuFileName(const std::string& leaf) {
  // Seven is "kav" plus ".tmp", so the two cannot overlap and the suffix offset cannot wrap below
  // zero.
  return leaf.size() >= 7 && leaf.compare(0, 3, "kav") == 0 &&
         leaf.compare(leaf.size() - 4, 4, ".tmp") == 0;
}

}  // namespace plat
